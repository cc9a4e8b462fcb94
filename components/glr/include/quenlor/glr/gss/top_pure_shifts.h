// Top-value rewrites: a batch of pure shifts applied to the top level of a
// graph in one call.
//
// A pure shift (from, to, replace) gives every stack whose top is `from` the
// value `to`, pushed over `from` or, with `replace`, in its place. Stacks
// whose top no entry names (and the empty stacks) are dropped. Each entry is
// applied on its own (isolate, pop one when replacing, push) and the results
// are united in balanced pairwise passes, so no partial result is merged
// more than about log2(entries) times. Entries apply in batch order; as a set
// of stacks the result does not depend on that order.
//
// Ownership: the input graph is borrowed and never changed; the result
// shares every node below the rewritten top level with it.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "quenlor/glr/gss/leveled_gss.h"

namespace quenlor::glr {

struct PureShift {
  std::uint32_t from = 0;
  std::uint32_t to = 0;
  bool replace = false;
  friend bool operator==(const PureShift&, const PureShift&) = default;
};

// The union of the graphs, merged pairwise pass after pass.
template <GssAccumulator A>
LeveledGSS<A> merge_balanced(std::vector<LeveledGSS<A>> parts) {
  if (parts.empty()) return LeveledGSS<A>();
  while (parts.size() > 1) {
    std::vector<LeveledGSS<A>> next;
    next.reserve((parts.size() + 1) / 2);
    for (std::size_t i = 0; i + 1 < parts.size(); i += 2) next.push_back(parts[i].merge(parts[i + 1]));
    if (parts.size() % 2 == 1) next.push_back(std::move(parts.back()));
    parts = std::move(next);
  }
  return std::move(parts.front());
}

template <GssAccumulator A>
LeveledGSS<A> apply_top_pure_shifts(const LeveledGSS<A>& graph, std::span<const PureShift> batch) {
  std::vector<LeveledGSS<A>> parts;
  parts.reserve(batch.size());
  for (const PureShift& entry : batch) {
    LeveledGSS<A> part = graph.isolate(entry.from);
    if (part.is_empty()) continue;
    if (entry.replace) part = part.popn(1);
    parts.push_back(part.push(entry.to));
  }
  return merge_balanced(std::move(parts));
}

// Pushes only: (from, to) pairs, each `from` at most once per batch.
template <GssAccumulator A>
LeveledGSS<A> remap_top_values(const LeveledGSS<A>& graph, std::span<const std::pair<std::uint32_t, std::uint32_t>> pairs) {
  std::vector<LeveledGSS<A>> parts;
  parts.reserve(pairs.size());
  for (const auto& [from, to] : pairs) {
    LeveledGSS<A> part = graph.isolate(from);
    if (!part.is_empty()) parts.push_back(part.push(to));
  }
  return merge_balanced(std::move(parts));
}

// The consuming form; the caller's handle is released once the batch is read.
template <GssAccumulator A>
LeveledGSS<A> remap_top_values_owned(LeveledGSS<A> graph, std::span<const std::pair<std::uint32_t, std::uint32_t>> pairs) {
  LeveledGSS<A> out = remap_top_values(graph, pairs);
  return out;
}

}  // namespace quenlor::glr
