// Group decisions and projection: exclusions and intersections between
// groups, decided state by state, and the cut down to the visible groups.
//
// A terminal built as an intersection or exclusion of other terminals gets
// one group per operand in a single DFA; acceptance is then decided between
// groups in every state, and the operand groups (numbered after the visible
// ones) are projected away. Decisions read a state's finalizer set as it was
// before any bit of that state is cleared, so the outcome never depends on
// the order in which groups are visited. Only finalizers change; futures are
// cut by the projection but recomputed only by the caller.
#include <span>
#include <vector>

#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/dfa.h"

namespace quenlor::lexer {

base::BitSet project_bitset(const base::BitSet& set, std::uint64_t n) {
  base::BitSet result(n);
  for (std::uint64_t id : set.iter_ones()) {
    if (id >= n) break;
    result.set(id);
  }
  return result;
}

base::BitSet resized_bitset(const base::BitSet& set, std::uint64_t n) { return project_bitset(set, n); }

namespace {

// Clears, in each state accepting at least `min_groups` groups, every group
// of `relation` that one of its others decides away: `decides(accepted,
// other)`. Decisions read the set before the state's first clear.
template <typename Decides>
bool clear_decided_groups(std::span<DFAState> states, const GroupRelation& relation, std::uint64_t min_groups,
                          const Decides& decides) {
  bool changed = false;
  std::vector<std::uint32_t> to_clear;
  for (DFAState& state : states) {
    base::BitSet& accepted = state.finalizers;
    if (min_groups > 0 && accepted.count_ones() < min_groups) continue;
    to_clear.clear();
    for (const auto& [group, others] : relation) {
      if (!accepted.contains(group)) continue;
      for (std::uint32_t other : others) {
        if (decides(accepted, other)) {
          to_clear.push_back(group);
          break;
        }
      }
    }
    for (std::uint32_t g : to_clear) {
      if (accepted.contains(g)) {
        accepted.clear(g);
        changed = true;
      }
    }
  }
  return changed;
}

}  // namespace

// An accepted group loses to any accepted group that excludes it; a state
// accepting one group has nothing to decide.
bool DFA::apply_group_exclusions(const GroupRelation& exclusions) {
  const bool changed = clear_decided_groups(
      states_, exclusions, 2, [](const base::BitSet& accepted, std::uint32_t by) { return accepted.contains(by); });
  if (changed) forget_finalizer_dependents();
  return changed;
}

// An accepted group stays only while every group it needs is accepted too.
bool DFA::apply_group_intersections(const GroupRelation& intersections) {
  const bool changed = clear_decided_groups(states_, intersections, 0, [](const base::BitSet& accepted,
                                                                         std::uint32_t needed) {
    return !accepted.contains(needed);
  });
  if (changed) forget_finalizer_dependents();
  return changed;
}

DFA DFA::project_groups(std::uint32_t n) const {
  QUENLOR_INVARIANT(n <= num_groups(), "assertion failed: num_groups <= self.num_groups()");
  DFA result(static_cast<std::uint32_t>(states_.size()));
  result.ensure_group_capacity(n);
  for (std::size_t i = 0; i < states_.size(); ++i) {
    const DFAState& source = states_[i];
    DFAState& state = result.states_[i];
    state.transitions = source.transitions;
    state.epsilon_targets = source.epsilon_targets;
    state.finalizers = project_bitset(source.finalizers, n);
    state.possible_future_group_ids = project_bitset(source.possible_future_group_ids, n);
  }
  for (std::uint32_t g = 0; g < n; ++g) result.group_id_to_u8set_[g] = group_id_to_u8set_[g];
  result.forget_all();
  return result;
}

void DFA::project_groups_in_place(std::uint32_t n) {
  QUENLOR_INVARIANT(n <= num_groups(), "assertion failed: num_groups <= self.num_groups()");
  forget_all();
  for (DFAState& state : states_) {
    state.finalizers.truncate(n);
    state.possible_future_group_ids.truncate(n);
  }
  group_id_to_u8set_.resize(n);
}

}  // namespace quenlor::lexer
