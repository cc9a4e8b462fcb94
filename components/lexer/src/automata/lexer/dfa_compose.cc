// Component append: adding a component DFA's states after a target's states
// under global group ids.
//
// Component state k becomes target state offset + k, where offset is the
// target's state count; local group i becomes the caller's global group
// table[i]. The target's existing states are never touched, and futures are
// remapped rather than recomputed. Large components are rebased on the
// data-parallel pool; every state is rebased from its own record and the
// table alone, so the parallel result equals the serial one state for state.
#include <cstdlib>
#include <string>
#include <vector>

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/lexer/settings.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/dfa.h"

namespace quenlor::lexer {
namespace {

constexpr std::size_t kParallelRebaseStates = 4096;
constexpr std::uint64_t kMaxId = 0xFFFFFFFFull;

bool rebase_in_parallel(std::size_t component_states) {
  if (component_states < kParallelRebaseStates) return false;
  if (fork_safe::max_concurrency() < 2) return false;
  return !TokenizerSettings::read().serial_append_rebase;
}

base::BitSet remap_groups(const base::BitSet& set, std::span<const std::uint64_t> table, std::uint64_t global_groups) {
  base::BitSet mapped(global_groups);
  for (std::uint64_t local : set.iter_ones()) {
    if (local >= table.size()) continue;
    if (table[local] < global_groups) mapped.set(table[local]);
  }
  return mapped;
}

// Shifts every target of the state and moves its group sets to global ids.
void rebase_state(DFAState& state, std::uint32_t offset, bool identity, std::span<const std::uint64_t> table,
                  std::uint64_t global_groups) {
  for (CharTransition& t : state.transitions.entries_mut()) {
    std::uint64_t shifted = std::uint64_t{t.target} + offset;
    QUENLOR_INVARIANT(shifted <= kMaxId, "lexer DFA transition target overflow");
    t.target = static_cast<std::uint32_t>(shifted);
  }
  for (std::uint32_t& t : state.epsilon_targets) {
    std::uint64_t shifted = std::uint64_t{t} + offset;
    QUENLOR_INVARIANT(shifted <= kMaxId, "lexer DFA epsilon target overflow");
    t = static_cast<std::uint32_t>(shifted);
  }
  if (!identity) {
    state.finalizers = remap_groups(state.finalizers, table, global_groups);
    state.possible_future_group_ids = remap_groups(state.possible_future_group_ids, table, global_groups);
  }
}

}  // namespace

template <bool kOwned>
std::uint32_t DFA::append_rebased(const DFA* borrowed, DFA* owned, std::span<const std::uint64_t> table) {
  const DFA& component = kOwned ? *owned : *borrowed;
  forget_all();
  const std::size_t local_groups = component.num_groups();
  if (table.size() != local_groups) {
    fail_internal_invariant("assertion `left == right` failed: one global group ID is required per component group\n"
                            "  left: " + std::to_string(local_groups) + "\n right: " + std::to_string(table.size()));
  }
  QUENLOR_INVARIANT(states_.size() <= kMaxId, "lexer DFA state ID overflow");
  const auto offset = static_cast<std::uint32_t>(states_.size());
  const std::uint64_t global_groups = num_groups();
  for (std::size_t i = 0; i < local_groups; ++i) {
    QUENLOR_INVARIANT(table[i] < global_groups, "global lexer group ID is out of range");
    group_id_to_u8set_[table[i]] = component.group_id_to_u8set_[i];
  }
  bool identity = table.size() == global_groups;
  for (std::size_t i = 0; identity && i < table.size(); ++i) identity = table[i] == i;

  const std::size_t count = component.states_.size();
  const bool parallel = rebase_in_parallel(count);
  if constexpr (kOwned) {
    std::vector<DFAState>& states = owned->states_;
    if (parallel) {
      fork_safe::parallel_for(tbb::blocked_range<std::size_t>(0, count), [&](const tbb::blocked_range<std::size_t>& r) {
        for (std::size_t k = r.begin(); k != r.end(); ++k) rebase_state(states[k], offset, identity, table, global_groups);
      });
    } else {
      for (DFAState& state : states) rebase_state(state, offset, identity, table, global_groups);
    }
    states_.reserve(states_.size() + count);
    for (DFAState& state : states) states_.push_back(std::move(state));
    owned->states_.clear();
    owned->forget_all();
  } else {
    if (count < kParallelRebaseStates) {
      states_.reserve(states_.size() + count);
      for (const DFAState& state : component.states_) {
        DFAState copy = state;
        rebase_state(copy, offset, identity, table, global_groups);
        states_.push_back(std::move(copy));
      }
    } else {
      std::vector<DFAState> rebased(component.states_.begin(), component.states_.end());
      auto rebase_range = [&](const tbb::blocked_range<std::size_t>& r) {
        for (std::size_t k = r.begin(); k != r.end(); ++k) rebase_state(rebased[k], offset, identity, table, global_groups);
      };
      if (parallel) {
        fork_safe::parallel_for(tbb::blocked_range<std::size_t>(0, count), rebase_range);
      } else {
        rebase_range(tbb::blocked_range<std::size_t>(0, count));
      }
      states_.reserve(states_.size() + count);
      for (DFAState& state : rebased) states_.push_back(std::move(state));
    }
  }
  return offset;
}

std::uint32_t DFA::append_rebased_component(DFA component, std::span<const std::uint64_t> global_group_ids) {
  return append_rebased<true>(nullptr, &component, global_group_ids);
}

std::uint32_t DFA::append_rebased_component_ref(const DFA& component, std::span<const std::uint64_t> global_group_ids) {
  return append_rebased<false>(&component, nullptr, global_group_ids);
}

std::optional<std::vector<std::uint32_t>> DFA::append_rebased_single_group_component_refs_batch(
    std::span<const std::pair<const DFA*, std::uint64_t>> components) {
  if (components.empty()) return std::vector<std::uint32_t>{};
  forget_all();
  if (states_.size() > kMaxId) return std::nullopt;
  const std::uint64_t global_groups = num_groups();
  std::vector<std::uint32_t> offsets;
  offsets.reserve(components.size());
  std::uint64_t running = states_.size();
  for (const auto& [component, group] : components) {
    if (group >= global_groups || component->num_groups() != 1) return std::nullopt;
    offsets.push_back(static_cast<std::uint32_t>(running));
    const std::uint64_t count = component->states_.size();
    if (count > kMaxId || running + count > kMaxId) return std::nullopt;
    running += count;
    group_id_to_u8set_[group] = component->group_id_to_u8set_[0];
  }

  // Each component's states are rebuilt from the component alone, so the
  // outcome does not depend on scheduling.
  std::vector<std::vector<DFAState>> rebased(components.size());
  auto one_group = [&](const base::BitSet& local, std::uint64_t group) {
    base::BitSet global(global_groups);
    if (local.contains(0)) global.set(group);
    return global;
  };
  fork_safe::parallel_for(std::size_t{0}, components.size(), [&](std::size_t k) {
    const DFA& component = *components[k].first;
    const std::uint64_t group = components[k].second;
    std::vector<DFAState>& out = rebased[k];
    out.reserve(component.states_.size());
    for (const DFAState& state : component.states_) {
      DFAState copy;
      copy.transitions = state.transitions;
      copy.epsilon_targets = state.epsilon_targets;
      rebase_state(copy, offsets[k], true, {}, global_groups);
      copy.finalizers = one_group(state.finalizers, group);
      copy.possible_future_group_ids = one_group(state.possible_future_group_ids, group);
      out.push_back(std::move(copy));
    }
  });
  states_.reserve(running);
  for (auto& part : rebased) {
    for (DFAState& state : part) states_.push_back(std::move(state));
  }
  return offsets;
}

}  // namespace quenlor::lexer
