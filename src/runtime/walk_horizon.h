// Roots of walks over tables cut at a byte horizon.
//
// The eager determinization of the mask tokenizer and the dense subset
// tables are breadth-first subset constructions that stop expanding at a
// depth bound (the longest token): a state first reached there keeps an
// empty row although its members can still read bytes. Such a state is cut.
// A walk that reads up to `horizon` bytes is exact from a state only when
// no cut state lies fewer than `horizon` bytes ahead of it. The states the
// construction started from always qualify; a state found later by its
// subset (merged walk roots) may lie deeper and often does not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <vector>

namespace quenlor::runtime {

// One flag per state of an `n`-state table: true when every state within
// fewer than `horizon` bytes of it is uncut. `is_cut(s)` names the cut
// states; `for_each_target(s, f)` calls f(t) for every byte target t of s
// (repeats allowed). Linear in states and edges.
template <typename IsCut, typename ForEachTarget>
std::vector<bool> horizon_root_states(std::uint32_t n, std::size_t horizon, const IsCut& is_cut,
                                      const ForEachTarget& for_each_target) {
  // Predecessor lists in compressed rows.
  std::vector<std::uint32_t> offsets(std::size_t{n} + 1, 0);
  for (std::uint32_t s = 0; s < n; ++s) for_each_target(s, [&](std::uint32_t t) { ++offsets[t + 1]; });
  for (std::uint32_t s = 0; s < n; ++s) offsets[s + 1] += offsets[s];
  std::vector<std::uint32_t> fill(offsets.begin(), offsets.end() - 1);
  std::vector<std::uint32_t> predecessors(offsets[n]);
  for (std::uint32_t s = 0; s < n; ++s) for_each_target(s, [&](std::uint32_t t) { predecessors[fill[t]++] = s; });

  // Backwards, breadth-first from the cut states, no further than the
  // horizon: a state never reached is at least that far from every cut.
  constexpr std::size_t kFar = std::numeric_limits<std::size_t>::max();
  std::vector<std::size_t> distance(n, kFar);
  std::deque<std::uint32_t> queue;
  for (std::uint32_t s = 0; s < n; ++s) {
    if (is_cut(s)) {
      distance[s] = 0;
      queue.push_back(s);
    }
  }
  while (!queue.empty()) {
    const std::uint32_t s = queue.front();
    queue.pop_front();
    if (distance[s] + 1 >= horizon) continue;
    for (std::uint32_t i = offsets[s]; i < offsets[s + 1]; ++i) {
      const std::uint32_t p = predecessors[i];
      if (distance[p] != kFar) continue;
      distance[p] = distance[s] + 1;
      queue.push_back(p);
    }
  }
  std::vector<bool> roots(n);
  for (std::uint32_t s = 0; s < n; ++s) roots[s] = distance[s] == kFar || distance[s] >= horizon;
  return roots;
}

}  // namespace quenlor::runtime
