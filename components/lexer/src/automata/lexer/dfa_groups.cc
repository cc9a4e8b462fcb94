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

bool DFA::apply_group_exclusions(const GroupRelation& exclusions) {
  bool changed = false;
  std::vector<std::uint32_t> to_clear;
  for (DFAState& state : states_) {
    base::BitSet& accepted = state.finalizers;
    if (accepted.count_ones() <= 1) continue;
    to_clear.clear();
    for (const auto& [excluded, by] : exclusions) {
      if (!accepted.contains(excluded)) continue;
      for (std::uint32_t other : by) {
        if (accepted.contains(other)) {
          to_clear.push_back(excluded);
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
  if (changed) forget_finalizer_dependents();
  return changed;
}

bool DFA::apply_group_intersections(const GroupRelation& intersections) {
  bool changed = false;
  std::vector<std::uint32_t> to_clear;
  for (DFAState& state : states_) {
    base::BitSet& accepted = state.finalizers;
    to_clear.clear();
    for (const auto& [group, needs] : intersections) {
      if (!accepted.contains(group)) continue;
      for (std::uint32_t other : needs) {
        if (!accepted.contains(other)) {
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
