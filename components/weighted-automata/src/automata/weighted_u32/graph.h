// Kahn's test shared by both automaton kinds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace quenlor::weighted_automata {

// True when the graph over `n` states has no cycle. `for_each_target(state,
// visit)` calls visit(target) per edge; targets at or beyond n are ignored.
template <typename ForEachTarget>
bool kahn_acyclic(std::size_t n, ForEachTarget&& for_each_target) {
  if (n == 0) return true;
  std::vector<std::uint32_t> in_degree(n, 0);
  for (std::size_t s = 0; s < n; ++s) {
    for_each_target(static_cast<std::uint32_t>(s), [&](std::uint32_t t) {
      if (t < n) ++in_degree[t];
    });
  }
  std::deque<std::uint32_t> queue;
  for (std::size_t s = 0; s < n; ++s) {
    if (in_degree[s] == 0) queue.push_back(static_cast<std::uint32_t>(s));
  }
  std::size_t visited = 0;
  while (!queue.empty()) {
    const std::uint32_t s = queue.front();
    queue.pop_front();
    ++visited;
    for_each_target(s, [&](std::uint32_t t) {
      if (t < n && --in_degree[t] == 0) queue.push_back(t);
    });
  }
  return visited == n;
}

}  // namespace quenlor::weighted_automata
