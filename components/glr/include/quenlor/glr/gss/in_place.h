// In-place rewrites of a lone stack, for the commit step that advances one
// stack terminal by terminal.
//
// Lower nodes are hash-consed and never change while another holder can
// see them; the Interface root is not, so a root that this handle alone
// holds may take a new lower node and accumulator instead of a new root
// being built, and a segment and run it alone holds are rewritten where
// they are (the allocation-free commit write-backs). Each operation refuses,
// changing nothing, when the root is shared, is no Interface over a segment,
// or (for the replacement) the graph is more than one stack; the caller
// then uses the building operations. The new lower node is built before
// the root is touched, so an exception (a depth limit) leaves the graph as
// it was, and a second handle on the same root always sees the old stacks.
#pragma once

#include <cstdint>
#include <span>

#include "quenlor/glr/gss/leveled_gss.h"

namespace quenlor::glr {

namespace detail {

template <GssAccumulator A>
InterfaceNode<A>* lone_interface_over_segment(const LeveledGSS<A>& graph) {
  const auto& root = graph.top();
  if (!root.unique() || !root->is_interface() || !root->interface().lower->is_segment()) return nullptr;
  return &static_cast<InterfaceNode<A>&>(*root);
}

}  // namespace detail

// Whether `graph` is one stack whose root this handle alone holds, so that
// it may be overwritten by `values` (at least one).
template <GssAccumulator A>
bool can_replace_single_path_state_in_place(const LeveledGSS<A>& graph, std::span<const std::uint32_t> values) {
  return !values.empty() && detail::lone_interface_over_segment(graph) != nullptr &&
         graph.single_path_terminal_floor() != nullptr;
}

// The graph becomes the one stack `values` (bottom first) over its floor,
// carrying `acc`; false, with the graph unchanged, when it cannot.
template <GssAccumulator A>
bool try_replace_single_path_state_in_place(LeveledGSS<A>& graph, std::span<const std::uint32_t> values, A acc) {
  if (!can_replace_single_path_state_in_place(graph, values)) return false;
  LowerPtr floor = graph.single_path_terminal_floor();
  InterfaceNode<A>& root = *detail::lone_interface_over_segment(graph);
  if (root.lower->segment().below != floor || !try_rewrite_segment_in_place(root.lower, values)) {
    // A content some graph already holds is taken as it is; otherwise a
    // roomy run, so that the next rewrite of this graph can be in place.
    LowerPtr run = find_live_segment(values, floor);
    if (!run) run = new_segment(DynStackVec::from_vec_roomy(values), std::move(floor));
    root.lower = std::move(run);
  }
  root.acc = std::move(acc);
  return true;
}

// The one stack `values` (bottom first) carrying `acc`, in a graph whose
// root, segment and run (room for kRunChunk values) are its own: a spare of
// the in-place commits, whose first rewrite then allocates nothing. Its
// segment is outside the unique table until that rewrite (or a release)
// settles it, so the graph must wait in a pool, met by no other graph.
template <GssAccumulator A>
LeveledGSS<A> new_rewritable_single_stack(std::span<const std::uint32_t> values, A acc) {
  return LeveledGSS<A>(new_interface<A>(new_unshared_segment(DynStackVec::from_vec_roomy(values), new_end_lower()),
                                        std::move(acc)));
}

// Every stack of the graph pops `pop` values and pushes `pushes` (bottom
// first), all within the top segment, which must keep a value; whatever
// lies below that segment (it may branch) and the accumulator stay.
template <GssAccumulator A>
bool try_apply_single_segment_stack_effect_in_place(LeveledGSS<A>& graph, std::size_t pop,
                                                    std::span<const std::uint32_t> pushes) {
  InterfaceNode<A>* root = detail::lone_interface_over_segment(graph);
  if (root == nullptr) return false;
  const SegmentNode& segment = root->lower->segment();
  const std::size_t length = segment.values.size();
  if (pop > length || length - pop + pushes.size() == 0) return false;
  DynStackVec run = segment.values.take(length - pop);
  for (std::uint32_t value : pushes) run.push(value);
  LowerPtr rewritten = new_segment(std::move(run), segment.below);
  root->lower = std::move(rewritten);
  return true;
}

}  // namespace quenlor::glr
