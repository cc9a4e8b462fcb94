// The value below a top replaced in one rewrite: for the stacks whose top is
// `top`, that top is dropped and the value p under it becomes the value the
// caller chooses for p (a one-symbol reduction followed by a replacing
// shift). The nodes below p are reused as they are. The second form rewrites
// every (top, predecessor) pair into a run of values the caller chooses.
//
// Ownership: the input graph is borrowed and never changed.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "absl/container/inlined_vector.h"

#include "quenlor/glr/gss/top_pure_shifts.h"

namespace quenlor::glr {

// What becomes of the stacks with predecessor p: dropped, replaced with
// `value` in place of p, or none of the two (the rewrite is abandoned).
struct PredecessorChoice {
  enum Kind : std::uint8_t { Drop, Replace, Abandon } kind = Drop;
  std::uint32_t value = 0;
};

// None when the root is not an Interface (several accumulators) or `choose`
// abandons; the empty graph when no stack survives. A stack made of `top`
// alone has no predecessor and is dropped.
template <GssAccumulator A, typename Choose>
std::optional<LeveledGSS<A>> try_replace_predecessors_below_top(const LeveledGSS<A>& graph, std::uint32_t top,
                                                                 Choose&& choose) {
  if (!graph.top()->is_interface()) return std::nullopt;
  const InterfaceNode<A>& root = graph.top()->interface();
  const LowerPtr below = detail::lower_child_under(*root.lower, top);
  if (!below) return LeveledGSS<A>();
  LowerChildren children;
  auto take = [&](std::uint32_t predecessor, LowerPtr rest) {
    const PredecessorChoice choice = choose(predecessor);
    if (choice.kind == PredecessorChoice::Abandon) return false;
    if (choice.kind == PredecessorChoice::Replace) detail::add_lower_child(children, choice.value, std::move(rest));
    return true;
  };
  if (below->is_segment()) {
    if (!take(segment_top_value(*below), segment_rest_arc(*below))) return std::nullopt;
  } else {
    for (const auto& [predecessor, group] : below->general().children) {
      if (!take(predecessor, lower_group_child(group))) return std::nullopt;
    }
  }
  if (children.empty()) return LeveledGSS<A>();
  return LeveledGSS<A>(new_interface<A>(new_lower(std::move(children), false), root.acc));
}

// What becomes of the stacks [.., p, t]: dropped, the pair replaced by
// `values` (bottom first, the last the new top), or none of the two.
struct SequenceChoice {
  enum Kind : std::uint8_t { Drop, Replace, Abandon } kind = Drop;
  absl::InlinedVector<std::uint32_t, 4> values;
};

namespace detail {

// Up to `count` values below a predecessor, top first, read from `node`
// down while every stack through it agrees: the read stops where a stack
// ends or the graph branches.
inline void lookahead_below(const LowerPtr& node, std::size_t count, absl::InlinedVector<std::uint32_t, 8>& out) {
  out.clear();
  LowerPtr at = node;
  while (out.size() < count) {
    if (at->is_segment()) {
      out.push_back(segment_top_value(*at));
      at = segment_rest_arc(*at);
      continue;
    }
    const GeneralNode& general = at->general();
    if (general.is_end || general.children.size() != 1) return;
    const auto& [value, group] = general.children.front();
    out.push_back(value);
    if (group.size() != 1) return;
    at = group.front().second;
  }
}

// Calls f(value, node below it) for each top value of `node`; a segment has
// one. False when `node` ends a stack (that stack has no such value).
template <typename F>
bool for_each_value_below(const LowerNode& node, F&& f) {
  if (node.is_segment()) return f(segment_top_value(node), segment_rest_arc(node));
  if (node.general().is_end) return false;
  for (const auto& [value, group] : node.general().children) {
    if (!f(value, lower_group_child(group))) return false;
  }
  return true;
}

}  // namespace detail

// Every stack [.., x, p, t] becomes [.., x, s1, .., sk], the run that
// `choose(t, p, below)` names, where `below` holds up to `lookahead` values
// under p, top first, as far as every stack through p agrees on them. None
// when the root is not an Interface, some stack holds fewer than two values
// (it has no pair to rewrite), or `choose` abandons or names an empty run;
// the empty graph when every pair is dropped.
template <GssAccumulator A, typename Choose>
std::optional<LeveledGSS<A>> try_replace_top_predecessors_with_sequences(const LeveledGSS<A>& graph,
                                                                          std::size_t lookahead, Choose&& choose) {
  if (!graph.top()->is_interface()) return std::nullopt;
  const InterfaceNode<A>& root = graph.top()->interface();
  LowerChildren children;
  absl::InlinedVector<std::uint32_t, 8> below;
  const bool complete = detail::for_each_value_below(*root.lower, [&](std::uint32_t top, const LowerPtr& under_top) {
    return detail::for_each_value_below(*under_top, [&](std::uint32_t predecessor, const LowerPtr& rest) {
      detail::lookahead_below(rest, lookahead, below);
      SequenceChoice choice = choose(top, predecessor, std::span<const std::uint32_t>(below.data(), below.size()));
      if (choice.kind == SequenceChoice::Drop) return true;
      if (choice.kind == SequenceChoice::Abandon || choice.values.empty()) return false;
      const std::uint32_t new_top = choice.values.back();
      choice.values.pop_back();
      detail::add_lower_child(children, new_top,
                              choice.values.empty() ? rest : new_segment(DynStackVec::from_vec(choice.values), rest));
      return true;
    });
  });
  if (!complete) return std::nullopt;
  if (children.empty()) return LeveledGSS<A>();
  return LeveledGSS<A>(new_interface<A>(new_lower(std::move(children), false), root.acc));
}

}  // namespace quenlor::glr
