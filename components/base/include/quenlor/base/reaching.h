// The nodes of a directed graph over 0..n-1 from which a marked node can be
// reached (the marked ones included): a walk back along reversed edges
// from the marks, on an explicit stack, so deep graphs stay off the call
// stack. For automata, with the accepting states marked: the states some
// accepted text still leaves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace quenlor::base {

// `each_successor(u, visit)` calls `visit(v)` for every edge u -> v (v < n),
// the same way on each of its two calls per node. `marked` has n entries.
template <class EachSuccessor>
std::vector<bool> nodes_reaching(std::size_t n, std::vector<bool> marked, EachSuccessor each_successor) {
  // Reversed edges as one array: node v's sources at into[v] .. into[v + 1].
  std::vector<std::uint32_t> into(n + 1, 0);
  for (std::size_t u = 0; u < n; ++u) each_successor(u, [&](std::size_t v) { ++into[v + 1]; });
  for (std::size_t v = 0; v < n; ++v) into[v + 1] += into[v];
  std::vector<std::uint32_t> sources(into[n]);
  std::vector<std::uint32_t> fill(into.begin(), into.begin() + static_cast<std::ptrdiff_t>(n));
  for (std::size_t u = 0; u < n; ++u) {
    each_successor(u, [&](std::size_t v) { sources[fill[v]++] = static_cast<std::uint32_t>(u); });
  }
  std::vector<std::uint32_t> stack;
  for (std::size_t u = 0; u < n; ++u) {
    if (marked[u]) stack.push_back(static_cast<std::uint32_t>(u));
  }
  while (!stack.empty()) {
    const std::uint32_t v = stack.back();
    stack.pop_back();
    for (std::uint32_t k = into[v]; k < into[v + 1]; ++k) {
      if (!marked[sources[k]]) {
        marked[sources[k]] = true;
        stack.push_back(sources[k]);
      }
    }
  }
  return marked;
}

}  // namespace quenlor::base
