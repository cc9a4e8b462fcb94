// Kahn's peel of a directed graph over the nodes 0..n-1: the nodes without
// an incoming edge are removed in ascending order, each removal freeing its
// successors, which are removed after them first in, first out. The nodes
// removed, in that order, are a topological order of all the graph's nodes
// exactly when it has no cycle; a node on a cycle or reachable from one is
// never removed. A queue, not recursion, so deep graphs stay off the call
// stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quenlor::base {

// `each_successor(u, visit)` calls `visit(v)` for every edge u -> v (v < n),
// multiplicities included, the same way on each of its two calls per node;
// edges it leaves out, such as self loops, are no part of the graph.
// The order written into `order`, with `incoming` as its scratch: a caller
// that peels many graphs keeps both buffers' room from one to the next.
template <class EachSuccessor>
void topological_order_into(std::size_t n, EachSuccessor each_successor, std::vector<std::size_t>& incoming,
                            std::vector<std::uint32_t>& order) {
  incoming.assign(n, 0);
  for (std::size_t u = 0; u < n; ++u) each_successor(u, [&](std::size_t v) { ++incoming[v]; });
  // Each node joins once, so the order itself is the queue.
  order.clear();
  for (std::size_t u = 0; u < n; ++u) {
    if (incoming[u] == 0) order.push_back(static_cast<std::uint32_t>(u));
  }
  for (std::size_t head = 0; head < order.size(); ++head) {
    each_successor(order[head], [&](std::size_t v) {
      if (--incoming[v] == 0) order.push_back(static_cast<std::uint32_t>(v));
    });
  }
}

template <class EachSuccessor>
std::vector<std::uint32_t> topological_order(std::size_t n, EachSuccessor each_successor) {
  std::vector<std::size_t> incoming;
  std::vector<std::uint32_t> order;
  order.reserve(n);
  topological_order_into(n, each_successor, incoming, order);
  return order;
}

// How many nodes the peel removes: n exactly when the graph has no cycle.
template <class EachSuccessor>
std::size_t topological_peel_count(std::size_t n, EachSuccessor each_successor) {
  return topological_order(n, each_successor).size();
}

// Whether the graph of successor lists has no cycle.
inline bool is_acyclic(const std::vector<std::vector<std::uint32_t>>& successors) {
  return topological_peel_count(successors.size(), [&](std::size_t u, auto visit) {
           for (const std::uint32_t v : successors[u]) visit(v);
         }) == successors.size();
}

}  // namespace quenlor::base
