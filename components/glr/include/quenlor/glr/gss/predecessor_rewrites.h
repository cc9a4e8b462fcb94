// The value below a top replaced in one rewrite: for the stacks whose top is
// `top`, that top is dropped and the value p under it becomes the value the
// caller chooses for p (a one-symbol reduction followed by a replacing
// shift). The nodes below p are reused as they are.
//
// Ownership: the input graph is borrowed and never changed.
#pragma once

#include <cstdint>
#include <optional>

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

}  // namespace quenlor::glr
