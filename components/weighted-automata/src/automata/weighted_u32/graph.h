// The acyclicity test shared by both automaton kinds.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quenlor/base/topological_peel.h"

namespace quenlor::weighted_automata {

// True when the graph over `n` states has no cycle. `for_each_target(state,
// visit)` calls visit(target) per edge; targets at or beyond n are ignored.
template <typename ForEachTarget>
bool kahn_acyclic(std::size_t n, ForEachTarget&& for_each_target) {
  return base::topological_peel_count(n, [&](std::size_t s, auto visit) {
           for_each_target(static_cast<std::uint32_t>(s), [&](std::uint32_t t) {
             if (t < n) visit(t);
           });
         }) == n;
}

}  // namespace quenlor::weighted_automata
