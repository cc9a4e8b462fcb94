// The accumulator-free lower levels of the graph-structured stack.
//
// A `Lower` node is a `General` node (children: value -> child group keyed
// by child depth, and an end flag) or a `Segment` (a run of values, bottom
// first, over a `General` node `below`). The constructors keep the levels
// canonical: a node whose stacks all start with one value and continue in
// one child is a segment, a segment never sits on a segment, and equal
// children of one node are one shared node.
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
  // Owns one reference to the cached segment rest once filled.
  mutable std::atomic<LowerNode*> rest{nullptr};
};

inline const GeneralNode& LowerNode::general() const { return static_cast<const GeneralNode&>(*this); }
inline const SegmentNode& LowerNode::segment() const { return static_cast<const SegmentNode&>(*this); }

// A new end node (holds only the empty stack); there is no shared singleton.
LowerPtr new_end_lower();
// A new node that holds no stack.
LowerPtr new_empty_lower();
// A `General` node with no children and no end flag.
bool lower_holds_no_stack(const LowerNode& node);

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
// (children, is_end, depth); a segment's rest is built afresh, not cached.
std::tuple<LowerChildren, bool, std::uint32_t> lower_into_parts(const LowerPtr& node);

// Structural equality with pointer short cuts (no recursion).
bool lower_equal(const LowerNode& a, const LowerNode& b);

// Canonical constructors. `values` is never empty.
LowerPtr new_segment(DynStackVec values, LowerPtr below);
LowerPtr new_lower(LowerChildren children, bool is_end);
LowerPtr new_lower_precanonicalized(LowerChildren children, bool is_end);
void canonicalize_lower_children(LowerChildren& children);
LowerPtr find_equal_lower_child(const LowerChildren& children, std::uint32_t depth, const LowerPtr& candidate);
void insert_lower_child_shared(LowerChildren& children, std::uint32_t value, std::uint32_t depth, LowerPtr child);

// Union of two lower graphs; the result may be `a` itself. Where a union
// puts children of different depths under one value, a child whose stacks
// a deeper one provably holds is dropped (same stacks, fewer paths).
LowerPtr merge_lower(const LowerPtr& a, const LowerPtr& b);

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
