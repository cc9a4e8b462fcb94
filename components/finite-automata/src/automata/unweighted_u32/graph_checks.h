// Checks shared by the NFA and DFA: state-index bounds and the acyclicity
// test, which peels states of in-degree zero (Kahn's order) so that it needs
// no recursion however long the paths are.
#pragma once

#include <absl/strings/str_format.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "quenlor/finite_automata/types.h"
#include "quenlor/invariant/invariant.h"

namespace quenlor::finite_automata::detail {

inline void check_state_index(const char* operation, std::size_t index, std::size_t state_count) {
  QUENLOR_INVARIANT(index < state_count,
                    absl::StrFormat("%s: state index %d is out of range for %d states", operation,
                                    index, state_count));
}

// `for_each_edge(state, visit)` calls `visit(target)` once per edge leaving
// `state`, multiplicities included. Targets not below `state_count` are
// ignored.
template <typename ForEachEdge>
bool has_no_cycle(std::size_t state_count, const ForEachEdge& for_each_edge) {
  if (state_count == 0) return true;
  std::vector<std::uint32_t> in_degree(state_count, 0);
  for (std::size_t s = 0; s < state_count; ++s) {
    for_each_edge(s, [&](StateId target) {
      if (target < state_count) ++in_degree[target];
    });
  }
  // Each state joins the queue once, so a vector read from the front is the
  // first-in first-out queue.
  std::vector<StateId> ready;
  ready.reserve(state_count);
  for (std::size_t s = 0; s < state_count; ++s) {
    if (in_degree[s] == 0) ready.push_back(static_cast<StateId>(s));
  }
  std::size_t removed = 0;
  for (; removed < ready.size(); ++removed) {
    for_each_edge(ready[removed], [&](StateId target) {
      if (target < state_count && --in_degree[target] == 0) ready.push_back(target);
    });
  }
  return removed == state_count;
}

}  // namespace quenlor::finite_automata::detail
