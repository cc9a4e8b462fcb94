// Brute-force reference for the repeat radii: the least death cost of a
// terminal-side automaton run beside a slice automaton from (d0, slice
// start), trying every byte (Dijkstra over (terminal state, slice state)).
// `step(d, byte)` gives the live successor of d, or none when the terminal
// dies there; the result is kSliceNeverDies when no slice text kills it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <queue>
#include <tuple>
#include <utility>
#include <vector>

#include "quenlor/lexer/vocab_partition.h"
#include "runtime/artifact/slices/slice_radii.h"

namespace quenlor::runtime::testing {

inline constexpr std::uint64_t kSliceNeverDies = ~std::uint64_t{0};

template <typename Step>
std::uint64_t forward_slice_death(const lexer::VocabPartitionDfa& slice, std::uint32_t d0, Step&& step) {
  const std::vector<std::uint32_t> mi = artifact::slice_completion_distances(slice);
  using Item = std::tuple<std::uint64_t, std::uint32_t, std::uint32_t>;
  std::priority_queue<Item, std::vector<Item>, std::greater<Item>> queue;
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint64_t> best{{{d0, 0}, 0}};
  queue.push({0, d0, 0});
  std::uint64_t x = kSliceNeverDies;
  while (!queue.empty()) {
    const auto [g, d, a] = queue.top();
    queue.pop();
    if (best[{d, a}] != g) continue;
    for (int b = 0; b < 256; ++b) {
      const std::uint32_t t = slice.step(a, static_cast<std::uint8_t>(b));
      if (t == lexer::VocabPartitionDfa::kNoState || !slice.can_reach_accepting[t]) continue;
      const std::uint64_t g2 = g + slice.accepting[t];
      const std::optional<std::uint32_t> e = step(d, static_cast<std::uint8_t>(b));
      if (!e) {
        x = std::min(x, g2 + mi[t]);
        continue;
      }
      auto it = best.find({*e, t});
      if (it == best.end() || g2 < it->second) {
        best[{*e, t}] = g2;
        queue.push({g2, *e, t});
      }
    }
  }
  return x;
}

}  // namespace quenlor::runtime::testing
