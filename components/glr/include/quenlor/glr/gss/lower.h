// The accumulator-free lower levels of the graph-structured stack.
//
// A `Lower` node is a `General` node (children: value -> child group keyed
// by child depth, and an end flag) or a `Segment` (a run of values, bottom
// first, over a `General` node `below`). The constructors keep the levels
// canonical: a node whose stacks all start with one value and continue in
// one child is a segment, a segment never sits on a segment, equal children
// of one node are one shared node, and every child group holds exactly one
// child (children arriving under one value are merged, whatever their
// depths), so each stack has one path. A stack set then has one canonical
// form, and no two live nodes have the same content: every constructor
// returns the live node equal to what it built when there is one (the unique
// table, src/gss/lower_unique_table.h). Equal nodes are the same pointer.
//
// Ownership: nodes are immutable once built and shared through counted
// pointers by any number of graphs and threads; the only lazily written
// field is a segment's rest cache, filled once. Every function here borrows
// its node arguments (callers keep them alive) and returns new references;
// a result may be an input node itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <tuple>
#include <utility>

#include "absl/container/inlined_vector.h"
#include "quenlor/glr/gss/compact_map.h"
#include "quenlor/glr/gss/rc.h"
#include "quenlor/glr/gss/stack_vec.h"

namespace quenlor::glr {

struct LowerNode;
using LowerPtr = Rc<LowerNode>;
using LowerGroup = CompactOrdMap<LowerPtr>;
using LowerChildren = CompactMap<LowerPtr>;

enum class LowerKind : std::uint8_t { General, Segment };

struct GeneralNode;
struct SegmentNode;

struct LowerNode : RcCounted {
  LowerKind kind;
  std::uint32_t depth = 0;
  // A hash of the content built from the children's keys, not their
  // addresses: the same in every process and whatever was built before, for
  // the caches whose slots decide how much work a request does. Set with
  // content_hash.
  std::uint32_t stable_key = 0;
  std::size_t content_hash = 0;  // set when the node is registered

  bool is_general() const { return kind == LowerKind::General; }
  bool is_segment() const { return kind == LowerKind::Segment; }
  const GeneralNode& general() const;
  const SegmentNode& segment() const;
  static void rc_destroy(LowerNode* node);

 protected:
  explicit LowerNode(LowerKind k) : kind(k) {}
};

struct GeneralNode final : LowerNode {
  GeneralNode() : LowerNode(LowerKind::General) {}
  LowerChildren children;
  bool is_end = false;
};

struct SegmentNode final : LowerNode {
  SegmentNode() : LowerNode(LowerKind::Segment) {}
  ~SegmentNode();
  DynStackVec values;
  LowerPtr below;
  std::uint64_t run_len = 0;
  // Hash of `values` (src/gss/run_hash.h), kept by every constructor.
  std::uint64_t run_hash = 0;
  // Owns one reference to the cached segment rest once filled.
  mutable std::atomic<LowerNode*> rest{nullptr};
};

inline const GeneralNode& LowerNode::general() const { return static_cast<const GeneralNode&>(*this); }
inline const SegmentNode& LowerNode::segment() const { return static_cast<const SegmentNode&>(*this); }

// Values one stack may hold: QUENLOR_GSS_MAX_STACK_DEPTH (number rule, read
// once), default 10,000,000. A deep stack costs a few bytes per value; the
// limit stops runaway nesting long before memory does.
std::uint64_t gss_max_stack_depth();
// Raises the resource limit when `depth` is past it.
void check_stack_depth(std::uint64_t depth);

// The end node (holds only the empty stack).
LowerPtr new_end_lower();
// The node that holds no stack.
LowerPtr new_empty_lower();
// A `General` node with no children and no end flag.
bool lower_holds_no_stack(const LowerNode& node);

// Calls `f` on each node one step below `node`: a Segment's rest, or every
// child of a General node.
template <typename F>
void for_each_below(const LowerNode& node, F&& f) {
  if (node.is_segment()) {
    f(node.segment().below);
    return;
  }
  for (const auto& [value, group] : node.general().children) {
    for (const auto& [depth, child] : group) f(child);
  }
}

// Segment accessors; on a `General` node they raise "segment_top_value called
// on General", "segment_rest_arc called on General", "segment_next called on
// General".
std::uint32_t segment_top_value(const LowerNode& node);
// The node of the stacks under the top value: `below` for a one-value
// segment, else a shorter segment built once and cached.
LowerPtr segment_rest_arc(const LowerNode& node);
const LowerPtr& segment_next(const LowerNode& node);

// A copy of the node's children; a segment gives {top -> {depth(rest) -> rest}}.
LowerChildren lower_children(const LowerNode& node);
bool lower_children_contains_key(const LowerNode& node, std::uint32_t value);
// (children, is_end, depth); a segment's rest is built, not read from its cache.
std::tuple<LowerChildren, bool, std::uint32_t> lower_into_parts(const LowerPtr& node);

// Structural equality: with unique nodes, pointer identity.
bool lower_equal(const LowerNode& a, const LowerNode& b);

// The group holding just `child`, under its depth.
LowerGroup single_lower_group(LowerPtr child);
// The one child of a group; a group handed in with several is merged.
LowerPtr lower_group_child(const LowerGroup& group);

// Canonical constructors. `values` is never empty. `new_lower` merges the
// children of a group that holds several; `new_lower_precanonicalized`
// trusts its caller that every group holds one child.
LowerPtr new_segment(DynStackVec values, LowerPtr below);
// Makes `slot` the segment of `values` (not empty) over the node it sits on.
// When `slot` alone holds its segment and run and the run has room, the
// node itself is rewritten: it leaves the unique table while nobody else
// can reach it and comes back with its new content (or gives way to a live
// node of that content). False otherwise, `slot` still holding the same
// stacks; the depth limit is checked before anything changes.
bool try_rewrite_segment_in_place(LowerPtr& slot, std::span<const std::uint32_t> values);
// The live segment of `values` (not empty) over `below`, if one exists; it
// builds nothing, so a write-back whose content is already in some graph
// takes that node without allocating.
LowerPtr find_live_segment(std::span<const std::uint32_t> values, const LowerPtr& below);
// A segment of `values` over `below` that is outside the unique table and
// held by the caller alone: the spare graphs of the in-place commits own
// one each, so that their first rewrite needs no allocation (the rewrite
// enters it into the table). Until then no other graph may meet it.
LowerPtr new_unshared_segment(DynStackVec values, LowerPtr below);
LowerPtr new_lower(LowerChildren children, bool is_end);
LowerPtr new_lower_precanonicalized(LowerChildren children, bool is_end);

// Union of two lower graphs; the result may be `a` itself. Children under
// one value are merged into one, whatever their depths.
LowerPtr merge_lower(const LowerPtr& a, const LowerPtr& b);

// The stacks of `a` that are not stacks of `b`; a node that holds no stack
// when there are none.
LowerPtr lower_difference(const LowerPtr& a, const LowerPtr& b);
// {R E^i : i = 0..n} for R = `root` and E = `frame`, when the stacks of R
// that start with E are, E taken off, stacks of R too (R the union of a
// counted run's depths, or no stack of R starting with E); null otherwise.
// Then the union's E-child at every level is the level below, R's own
// E-child being inside it, so each level is R's top node with that one
// child swapped: n nodes, not n merges each as deep as R. A stack set has
// one canonical node, so this is the node the merges give. An open scope's
// owner keeps the last ladder (as many levels as the highest asked, its
// graphs already that deep): the count roots of one run ask for one R.
LowerPtr lower_chain_ladder(const LowerPtr& root, std::uint32_t frame, std::size_t n);
// Both remember earlier pairs in the caches of the open scope, else in this
// thread's default caches (lower_set_caches.h).
//
// Empties this thread's default caches of earlier unions and differences
// (they keep the nodes they remember alive until their slots are reused).
void clear_lower_set_caches();

// (top value, child) when every stack starts with one value and continues in
// one node, none ending here.
std::optional<std::pair<std::uint32_t, LowerPtr>> nonempty_deterministic_top_step(const LowerPtr& node);
struct SharedPrefix {
  absl::InlinedVector<std::uint32_t, 8> prefix;  // top value first
  LowerPtr left_rest;
  LowerPtr right_rest;
};
SharedPrefix shared_nonempty_deterministic_prefix(const LowerPtr& a, const LowerPtr& b);

template <typename T>
std::uint32_t max_depth_of_children(const CompactMap<T>& children) {
  std::uint32_t best = 0;
  bool any = false;
  for (const auto& [value, group] : children) {
    for (const auto& [depth, child] : group) {
      (void)child;
      best = any ? (depth > best ? depth : best) : depth;
      any = true;
    }
  }
  return any ? best + 1 : 0;
}

}  // namespace quenlor::glr
