// Kahn's peel of a directed graph over the nodes 0..n-1: nodes without a
// remaining incoming edge are removed first to last, each removal freeing its
// successors, and the count of nodes removed is returned. It is n exactly
// when the graph has no cycle. A queue, not recursion, so deep graphs stay off
// the call stack: the grammar normalizers, the direct-regular profile and
// the bounded-code oracle's acyclicity test share it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace quenlor::base {

// `each_successor(u, visit)` calls `visit(v)` for every edge u -> v (v < n);
// edges it leaves out, such as self loops, are not part of the graph.
template <class EachSuccessor>
std::size_t topological_peel_count(std::size_t n, EachSuccessor each_successor) {
  std::vector<std::size_t> incoming(n, 0);
  for (std::size_t u = 0; u < n; ++u) each_successor(u, [&](std::size_t v) { ++incoming[v]; });
  std::deque<std::size_t> queue;
  for (std::size_t u = 0; u < n; ++u) {
    if (incoming[u] == 0) queue.push_back(u);
  }
  std::size_t removed = 0;
  while (!queue.empty()) {
    const std::size_t u = queue.front();
    queue.pop_front();
    ++removed;
    each_successor(u, [&](std::size_t v) {
      if (--incoming[v] == 0) queue.push_back(v);
    });
  }
  return removed;
}

// Whether the graph of successor lists has no cycle.
inline bool is_acyclic(const std::vector<std::vector<std::uint32_t>>& successors) {
  return topological_peel_count(successors.size(), [&](std::size_t u, auto visit) {
           for (const std::uint32_t v : successors[u]) visit(v);
         }) == successors.size();
}

}  // namespace quenlor::base
