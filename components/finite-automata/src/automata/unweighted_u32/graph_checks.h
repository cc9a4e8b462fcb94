// Checks shared by the NFA and DFA: state-index bounds and the acyclicity
// test, which peels states of in-degree zero (Kahn's order) so that it needs
// no recursion however long the paths are.
#pragma once

#include <absl/strings/str_format.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "quenlor/base/topological_peel.h"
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
  return base::topological_peel_count(state_count, [&](std::size_t s, auto visit) {
           for_each_edge(s, [&](StateId target) {
             if (target < state_count) visit(target);
           });
         }) == state_count;
}

}  // namespace quenlor::finite_automata::detail
