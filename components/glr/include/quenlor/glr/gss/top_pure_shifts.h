// Top-value rewrites: a batch of pure shifts applied to the top level of a
// graph in one call.
//
// A pure shift (from, to, replace) gives every stack whose top is `from` the
// value `to`, pushed over `from` or, with `replace`, in its place. Stacks
// whose top no entry names (and the empty stacks) are dropped. A graph whose
// root is one `Interface` (the common case: one accumulator) is rebuilt at
// its top level only, one new node per pushing entry; a branch root applies
// each entry on its own (isolate, pop one when replacing, push) and unites
// the results in balanced pairwise passes, so no partial result is merged
// more than about log2(entries) times. As a set of stacks the result does
// not depend on the batch order.
//
// Ownership: the input graph is borrowed and never changed; the result
// shares every node below the rewritten top level with it.
#pragma once

#include <cstdint>
#include <optional>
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

namespace detail {

// The node of the stacks under top value `from` of a lower node (the one
// child of its group); null when no stack has that top.
inline LowerPtr lower_child_under(const LowerNode& node, std::uint32_t from) {
  if (node.is_segment()) return segment_top_value(node) == from ? segment_rest_arc(node) : LowerPtr();
  const LowerGroup* group = node.general().children.find(from);
  return group == nullptr ? LowerPtr() : lower_group_child(*group);
}

// Adds `child` under `value`, uniting it with a child already there.
inline void add_lower_child(LowerChildren& children, std::uint32_t value, LowerPtr child) {
  if (LowerGroup* group = children.find_mut(value)) {
    LowerPtr merged = merge_lower(lower_group_child(*group), child);
    *group = single_lower_group(std::move(merged));
    return;
  }
  children.insert(value, single_lower_group(std::move(child)));
}

// The stacks of `child` with `value` pushed on each.
inline LowerPtr lower_with_top(std::uint32_t value, LowerPtr child) {
  return new_segment(DynStackVec::unit(value), std::move(child));
}

// An `Interface` root rewritten in one rebuild of its top level: the nodes
// under each named top are reused as they are (replace) or under one new
// node per entry (push); every unnamed top and an empty stack at the root
// level drop out.
template <GssAccumulator A, typename Batch>
LeveledGSS<A> rewrite_interface_top(const InterfaceNode<A>& root, const Batch& batch) {
  LowerChildren children;
  for (const PureShift& entry : batch) {
    LowerPtr child = lower_child_under(*root.lower, entry.from);
    if (!child) continue;
    add_lower_child(children, entry.to, entry.replace ? std::move(child) : lower_with_top(entry.from, std::move(child)));
  }
  if (children.empty()) return LeveledGSS<A>();
  return LeveledGSS<A>(new_interface<A>(new_lower(std::move(children), false), root.acc));
}

template <GssAccumulator A, typename Batch>
LeveledGSS<A> apply_top_pure_shifts_per_entry(const LeveledGSS<A>& graph, const Batch& batch) {
  std::vector<LeveledGSS<A>> parts;
  for (const PureShift& entry : batch) {
    LeveledGSS<A> part = graph.isolate(entry.from);
    if (part.is_empty()) continue;
    if (entry.replace) part = part.popn(1);
    parts.push_back(part.push(entry.to));
  }
  return merge_balanced(std::move(parts));
}

}  // namespace detail

// Every stack whose top an entry names takes that entry's shift; the others
// are dropped. An `Interface` root is rebuilt at its top level only; a
// branch root unites the per-entry results (isolate, pop one when replacing,
// push).
template <GssAccumulator A>
LeveledGSS<A> apply_top_pure_shifts(const LeveledGSS<A>& graph, std::span<const PureShift> batch) {
  if (batch.empty() || graph.is_empty()) return LeveledGSS<A>();
  if (graph.top()->is_interface()) return detail::rewrite_interface_top(graph.top()->interface(), batch);
  return detail::apply_top_pure_shifts_per_entry(graph, batch);
}

// Constant work for one entry on an `Interface` root over a `General` node:
// the other tops are dropped without rebuilding the children map. None for
// any other batch or shape (nothing done); `apply_top_pure_shifts` then
// gives the same stacks.
template <GssAccumulator A>
std::optional<LeveledGSS<A>> try_apply_selective_top_pure_shifts(const LeveledGSS<A>& graph,
                                                                 std::span<const PureShift> batch) {
  if (batch.size() != 1 || !graph.top()->is_interface()) return std::nullopt;
  const InterfaceNode<A>& root = graph.top()->interface();
  if (!root.lower->is_general()) return std::nullopt;
  const PureShift& entry = batch.front();
  const LowerGroup* group = root.lower->general().children.find(entry.from);
  if (group == nullptr) return std::nullopt;
  LowerPtr child = lower_group_child(*group);
  if (!entry.replace) child = detail::lower_with_top(entry.from, std::move(child));
  return LeveledGSS<A>(new_interface<A>(detail::lower_with_top(entry.to, std::move(child)), root.acc));
}

// Pushes only: (from, to) pairs, each `from` at most once per batch. One
// pair naming the only top (no empty stack beside it) is a plain push.
template <GssAccumulator A>
LeveledGSS<A> remap_top_values(const LeveledGSS<A>& graph, std::span<const std::pair<std::uint32_t, std::uint32_t>> pairs) {
  if (pairs.empty() || graph.is_empty()) return LeveledGSS<A>();
  if (pairs.size() == 1 && graph.single_exclusive_top_value() == pairs.front().first) {
    return graph.push(pairs.front().second);
  }
  absl::InlinedVector<PureShift, 8> batch;
  for (const auto& [from, to] : pairs) batch.push_back(PureShift{from, to, false});
  if (graph.top()->is_interface()) return detail::rewrite_interface_top(graph.top()->interface(), batch);
  return detail::apply_top_pure_shifts_per_entry(graph, batch);
}

// The consuming form. Lower nodes are hash-consed (one live node per
// content), so none is taken apart in place: the batch is read from the
// graph and the caller's handle released with it.
template <GssAccumulator A>
LeveledGSS<A> remap_top_values_owned(LeveledGSS<A> graph, std::span<const std::pair<std::uint32_t, std::uint32_t>> pairs) {
  return remap_top_values(graph, pairs);
}

}  // namespace quenlor::glr
