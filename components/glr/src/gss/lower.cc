// Canonical construction of the lower (accumulator-free) levels. Every
// constructor keeps the canonical shape: runs without branching are one
// segment, no segment sits on a segment, and a value has one child. That
// last rule makes the levels a deterministic trie of stacks read top down:
// every stack has exactly one path, so stack sets nested at different
// heights cost the nodes of their distinct suffix sets, not one route per
// height (routes that multiply level by level). Each built node goes through
// the unique table, which makes equal nodes one node. The set operations on
// these nodes are in lower_set_ops.cc.
#include "quenlor/glr/gss/lower.h"

#include <vector>

#include "absl/container/inlined_vector.h"
#include "gss/lower_runs.h"
#include "gss/lower_unique_table.h"
#include "quenlor/invariant/invariant.h"

namespace quenlor::glr {
namespace {

LowerPtr make_general(LowerChildren children, bool is_end) {
  const std::uint32_t depth = max_depth_of_children(children);
  check_stack_depth(depth);
  auto* node = new GeneralNode();
  node->depth = depth;
  node->children = std::move(children);
  node->is_end = is_end;
  return intern_lower(node);
}

const SegmentNode& require_segment(const LowerNode& node, const char* message) {
  if (!node.is_segment()) fail_internal_invariant(message);
  return node.segment();
}

}  // namespace

void LowerNode::rc_destroy(LowerNode* node) { release_interned_lower(node); }

SegmentNode::~SegmentNode() {
  if (LowerNode* cached = rest.load(std::memory_order_acquire)) LowerPtr::adopt(cached).reset();
}

LowerPtr new_end_lower() { return make_general(LowerChildren(), true); }
LowerPtr new_empty_lower() { return make_general(LowerChildren(), false); }

bool lower_holds_no_stack(const LowerNode& node) {
  return node.is_general() && node.general().children.empty() && !node.general().is_end;
}

std::uint32_t segment_top_value(const LowerNode& node) {
  return require_segment(node, "segment_top_value called on General").values.top();
}

const LowerPtr& segment_next(const LowerNode& node) {
  return require_segment(node, "segment_next called on General").below;
}

LowerPtr segment_rest_arc(const LowerNode& node) {
  const SegmentNode& seg = require_segment(node, "segment_rest_arc called on General");
  const std::size_t len = seg.values.size();
  QUENLOR_INVARIANT(len > 0, "segment without values");
  if (len == 1) return seg.below;
  if (LowerNode* cached = seg.rest.load(std::memory_order_acquire)) return LowerPtr(cached);
  auto* rest = new SegmentNode();
  rest->values = seg.values.take(len - 1);
  rest->run_hash = rest->values.hash();
  rest->below = seg.below;
  rest->run_len = seg.run_len - 1;
  rest->depth = seg.depth - 1;
  LowerPtr built = intern_lower(rest);
  LowerNode* expected = nullptr;
  // The cell owns one reference; a racing builder that loses drops its node
  // and returns the winner's, so every caller sees the same node.
  LowerNode* raw = built.get();
  LowerPtr owned_by_cell = built;
  if (seg.rest.compare_exchange_strong(expected, raw, std::memory_order_acq_rel)) {
    owned_by_cell.release_raw();
    return built;
  }
  return LowerPtr(expected);
}

LowerChildren lower_children(const LowerNode& node) {
  if (node.is_general()) return node.general().children;
  LowerPtr rest = segment_rest_arc(node);
  LowerGroup group;
  const std::uint32_t depth = rest->depth;
  group.insert(depth, std::move(rest));
  LowerChildren children;
  children.insert(segment_top_value(node), std::move(group));
  return children;
}

bool lower_children_contains_key(const LowerNode& node, std::uint32_t value) {
  if (node.is_general()) return node.general().children.contains(value);
  return segment_top_value(node) == value;
}

std::tuple<LowerChildren, bool, std::uint32_t> lower_into_parts(const LowerPtr& node) {
  if (node->is_general()) {
    const GeneralNode& g = node->general();
    return {g.children, g.is_end, g.depth};
  }
  const SegmentNode& seg = node->segment();
  LowerPtr rest = segment_prefix(seg, seg.values.size() - 1);
  LowerGroup group;
  const std::uint32_t depth = rest->depth;
  group.insert(depth, std::move(rest));
  LowerChildren children;
  children.insert(seg.values.top(), std::move(group));
  return {std::move(children), false, seg.depth};
}

// Nodes are unique by content (lower_unique_table.h): equal means the same.
bool lower_equal(const LowerNode& a, const LowerNode& b) { return &a == &b; }

LowerPtr segment_prefix(const SegmentNode& seg, std::size_t n) {
  if (n == 0) return seg.below;
  const std::size_t len = seg.values.size();
  if (n >= len) return new_segment(seg.values.take(n), seg.below);
  auto* prefix = new SegmentNode();
  prefix->values = seg.values.take(n);
  prefix->run_hash = prefix->values.hash();
  prefix->below = seg.below;
  prefix->run_len = n;
  prefix->depth = prefix->below->depth + static_cast<std::uint32_t>(n);
  return intern_lower(prefix);
}

LowerPtr new_segment(DynStackVec values, LowerPtr below) {
  QUENLOR_INVARIANT(!values.empty(), "new_segment of an empty run");
  check_stack_depth(std::uint64_t{below->depth} + values.size());
  auto* seg = new SegmentNode();
  if (below->is_segment()) {
    const SegmentNode& under = below->segment();
    seg->values = under.values.try_append(values);
    seg->below = under.below;
  } else {
    seg->values = std::move(values);
    seg->below = std::move(below);
  }
  seg->run_hash = seg->values.hash();
  seg->run_len = seg->values.size();
  seg->depth = seg->below->depth + static_cast<std::uint32_t>(seg->values.size());
  return intern_lower(seg);
}

LowerPtr new_unshared_segment(DynStackVec values, LowerPtr below) {
  QUENLOR_INVARIANT(!values.empty() && !below->is_segment(), "new_unshared_segment over a segment or of an empty run");
  check_stack_depth(std::uint64_t{below->depth} + values.size());
  auto* seg = new SegmentNode();
  seg->values = std::move(values);
  seg->below = std::move(below);
  seg->run_hash = seg->values.hash();
  seg->run_len = seg->values.size();
  seg->depth = seg->below->depth + static_cast<std::uint32_t>(seg->values.size());
  key_lower_content(*seg);
  return LowerPtr(seg);
}

LowerPtr new_lower_precanonicalized(LowerChildren children, bool is_end) {
  if (!is_end && children.size() == 1 && children.front().second.size() == 1) {
    const std::uint32_t value = children.front().first;
    LowerPtr child = children.front().second.front().second;
    return new_segment(DynStackVec::unit(value), std::move(child));
  }
  return make_general(std::move(children), is_end);
}

LowerGroup single_lower_group(LowerPtr child) {
  LowerGroup group;
  const std::uint32_t depth = child->depth;
  group.insert(depth, std::move(child));
  return group;
}

LowerPtr lower_group_child(const LowerGroup& group) {
  QUENLOR_INVARIANT(!group.empty(), "empty lower child group");
  LowerPtr merged;
  for (const auto& [depth, child] : group) merged = merged ? merge_lower(merged, child) : child;
  return merged;
}

LowerPtr new_lower(LowerChildren children, bool is_end) {
  absl::InlinedVector<std::uint32_t, 4> crowded;
  for (const auto& [value, group] : children) {
    if (group.size() > 1) crowded.push_back(value);
  }
  for (std::uint32_t value : crowded) {
    LowerPtr merged = lower_group_child(*children.find(value));
    children.insert(value, single_lower_group(std::move(merged)));
  }
  return new_lower_precanonicalized(std::move(children), is_end);
}

std::optional<std::pair<std::uint32_t, LowerPtr>> nonempty_deterministic_top_step(const LowerPtr& node) {
  if (node->is_segment()) return std::pair(segment_top_value(*node), segment_rest_arc(*node));
  const GeneralNode& g = node->general();
  if (g.is_end || g.children.size() != 1 || g.children.front().second.size() != 1) return std::nullopt;
  return std::pair(g.children.front().first, g.children.front().second.front().second);
}

SharedPrefix shared_nonempty_deterministic_prefix(const LowerPtr& a, const LowerPtr& b) {
  SharedPrefix out;
  LowerPtr x = a, y = b;
  while (true) {
    if (x->is_segment() && y->is_segment()) {
      // Whole runs at once: stepping value by value through rest caches
      // would cost a copy of the run per value.
      const SegmentNode& sx = x->segment();
      const SegmentNode& sy = y->segment();
      const std::size_t p = common_top_run(sx.values, sy.values);
      if (p == 0) break;
      std::size_t left = p;
      sx.values.for_each_value_top_first([&](std::uint32_t v) {
        out.prefix.push_back(v);
        return --left > 0;
      });
      LowerPtr nx = segment_prefix(sx, sx.values.size() - p);
      LowerPtr ny = segment_prefix(sy, sy.values.size() - p);
      x = std::move(nx);
      y = std::move(ny);
      continue;
    }
    auto sx = nonempty_deterministic_top_step(x);
    if (!sx) break;
    auto sy = nonempty_deterministic_top_step(y);
    if (!sy || sx->first != sy->first) break;
    out.prefix.push_back(sx->first);
    x = std::move(sx->second);
    y = std::move(sy->second);
  }
  out.left_rest = std::move(x);
  out.right_rest = std::move(y);
  return out;
}

}  // namespace quenlor::glr
