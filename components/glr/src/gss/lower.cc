// Canonical construction, equality and union of the lower (accumulator-free)
// levels. Every function keeps the canonical shape: runs without branching
// are one segment, no segment sits on a segment, equal children of one node
// are one node. A union also drops a child whose stacks a deeper child of
// the same value already holds, so nested sets keep one route per stack.
// Equality and union walk with explicit stacks, so a stack of any depth is
// handled without deep recursion.
#include "quenlor/glr/gss/lower.h"

#include <algorithm>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "quenlor/glr/gss/detail/post_order.h"
#include "quenlor/invariant/invariant.h"

namespace quenlor::glr {
namespace {

LowerPtr make_general(LowerChildren children, bool is_end) {
  auto* node = new GeneralNode();
  node->depth = max_depth_of_children(children);
  node->children = std::move(children);
  node->is_end = is_end;
  return LowerPtr(node);
}

const SegmentNode& require_segment(const LowerNode& node, const char* message) {
  if (!node.is_segment()) fail_internal_invariant(message);
  return node.segment();
}

// The first `n` values of a segment over its `below` (n >= 1), or `below`
// itself for n = 0. Built afresh; the rest cache is left alone.
LowerPtr segment_prefix(const SegmentNode& seg, std::size_t n) {
  if (n == 0) return seg.below;
  return new_segment(seg.values.take(n), seg.below);
}

// Number of equal values at the tops of two runs.
std::size_t common_top_run(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b) {
  std::size_t p = 0;
  const std::size_t limit = std::min(a.size(), b.size());
  while (p < limit && a[a.size() - 1 - p] == b[b.size() - 1 - p]) ++p;
  return p;
}

DynStackVec top_run(const DynStackVec& values, std::size_t p) {
  auto v = values.values();
  return DynStackVec::of_variant(values.variant(), std::vector<std::uint32_t>(v.end() - static_cast<std::ptrdiff_t>(p), v.end()));
}

}  // namespace

void LowerNode::rc_destroy(LowerNode* node) {
  if (node->is_general()) {
    delete static_cast<GeneralNode*>(node);
  } else {
    delete static_cast<SegmentNode*>(node);
  }
}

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
  rest->below = seg.below;
  rest->run_len = seg.run_len - 1;
  rest->depth = seg.depth - 1;
  LowerPtr built(rest);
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

bool lower_equal(const LowerNode& a, const LowerNode& b) {
  using Pair = std::pair<const LowerNode*, const LowerNode*>;
  std::vector<Pair> work{{&a, &b}};
  absl::flat_hash_set<Pair> seen;
  std::size_t steps = 0;
  auto push = [&](const LowerPtr& x, const LowerPtr& y) {
    if (x == y) return true;
    // Small comparisons skip the seen set; larger ones need it so that shared
    // sub-graphs are compared once.
    if (steps > 64 && !seen.insert(Pair(x.get(), y.get())).second) return true;
    work.emplace_back(x.get(), y.get());
    return true;
  };
  while (!work.empty()) {
    auto [x, y] = work.back();
    work.pop_back();
    ++steps;
    if (x == y) continue;
    if (x->kind != y->kind || x->depth != y->depth) return false;
    if (x->is_segment()) {
      const SegmentNode& sx = x->segment();
      const SegmentNode& sy = y->segment();
      if (sx.run_len != sy.run_len || !(sx.values == sy.values)) return false;
      push(sx.below, sy.below);
    } else {
      const GeneralNode& gx = x->general();
      const GeneralNode& gy = y->general();
      if (gx.is_end != gy.is_end) return false;
      if (!children_maps_equal(gx.children, gy.children, push)) return false;
    }
  }
  return true;
}

LowerPtr new_segment(DynStackVec values, LowerPtr below) {
  QUENLOR_INVARIANT(!values.empty(), "new_segment of an empty run");
  auto* seg = new SegmentNode();
  if (below->is_segment()) {
    const SegmentNode& under = below->segment();
    seg->values = under.values.try_append(values);
    seg->below = under.below;
  } else {
    seg->values = std::move(values);
    seg->below = std::move(below);
  }
  seg->run_len = seg->values.size();
  seg->depth = seg->below->depth + static_cast<std::uint32_t>(seg->values.size());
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

void canonicalize_lower_children(LowerChildren& children) {
  struct Replacement {
    std::uint32_t value, depth;
    LowerPtr node;
  };
  std::vector<std::pair<std::uint32_t, const LowerPtr*>> registry;
  std::vector<Replacement> replacements;
  for (const auto& [value, group] : children) {
    for (const auto& [depth, child] : group) {
      bool matched = false;
      for (const auto& [rdepth, rnode] : registry) {
        if (rdepth != depth) continue;
        if (*rnode == child) {
          matched = true;
          break;
        }
        if (lower_equal(**rnode, *child)) {
          replacements.push_back({value, depth, *rnode});
          matched = true;
          break;
        }
      }
      if (!matched) registry.emplace_back(depth, &child);
    }
  }
  for (auto& r : replacements) {
    LowerPtr shared = std::move(r.node);
    *children.find_mut(r.value)->find_mut(r.depth) = std::move(shared);
  }
}

LowerPtr new_lower(LowerChildren children, bool is_end) {
  if (children.size() >= 2) canonicalize_lower_children(children);
  return new_lower_precanonicalized(std::move(children), is_end);
}

LowerPtr find_equal_lower_child(const LowerChildren& children, std::uint32_t depth, const LowerPtr& candidate) {
  for (const auto& [value, group] : children) {
    if (const LowerPtr* r = group.find(depth)) {
      if (*r == candidate || lower_equal(**r, *candidate)) return *r;
    }
  }
  return nullptr;
}

void insert_lower_child_shared(LowerChildren& children, std::uint32_t value, std::uint32_t depth, LowerPtr child) {
  if (LowerPtr existing = find_equal_lower_child(children, depth, child)) child = std::move(existing);
  LowerGroup* group = children.find_mut(value);
  if (group == nullptr) {
    LowerGroup fresh;
    fresh.insert(depth, std::move(child));
    children.insert(value, std::move(fresh));
    return;
  }
  LowerPtr* slot = group->find_mut(depth);
  if (slot == nullptr) {
    group->insert(depth, std::move(child));
    return;
  }
  LowerPtr merged = merge_lower(*slot, child);
  if (LowerPtr existing = find_equal_lower_child(children, merged->depth, merged)) merged = std::move(existing);
  *children.find_mut(value)->find_mut(depth) = std::move(merged);
}

namespace {

// A place in a lower graph: a node, and for a segment how many of its top
// values lie above the place. A segment passed completely is its `below`, so
// the place never needs a rest node built.
struct LowerPlace {
  const LowerNode* node = nullptr;
  std::uint32_t passed = 0;

  static LowerPlace at(const LowerNode* node, std::uint32_t passed) {
    if (node->is_segment() && passed == node->segment().values.size()) return {node->segment().below.get(), 0};
    return {node, passed};
  }
  std::uint32_t depth() const { return node->depth - passed; }
  bool is_end() const { return node->is_general() && node->general().is_end; }
  // The values of a segment place still to come, bottom first (top last).
  std::span<const std::uint32_t> run() const {
    auto v = node->segment().values.values();
    return v.first(v.size() - passed);
  }
  friend bool operator==(const LowerPlace&, const LowerPlace&) = default;
  template <typename H>
  friend H AbslHashValue(H h, const LowerPlace& p) {
    return H::combine(std::move(h), p.node, p.passed);
  }
};

// Whether every stack of `small` is also a stack of `big`. Pairs of places
// are matched top down: each child of the small side must lie in the one
// child of the big side under the same value that is deep enough to hold it
// (or be that very node). Where the big side offers several such children
// the answer is false, as it is when `budget` pairs were not enough: false
// only means "not shown", so callers drop nothing they are unsure of.
bool lower_stacks_contained(const LowerNode& small, const LowerNode& big, std::size_t budget) {
  using Pair = std::pair<LowerPlace, LowerPlace>;
  std::vector<Pair> work{{LowerPlace{&small, 0}, LowerPlace{&big, 0}}};
  absl::flat_hash_set<Pair> seen;
  std::size_t steps = 0;
  auto push = [&](LowerPlace x, LowerPlace y) {
    if (x == y) return;
    // Short walks skip the seen set; longer ones need it so that pairs
    // reached along several routes are walked once.
    if (steps > 64 && !seen.insert(Pair(x, y)).second) return;
    work.emplace_back(x, y);
  };
  while (!work.empty()) {
    if (++steps > budget) return false;
    auto [x, y] = work.back();
    work.pop_back();
    if (x.depth() > y.depth()) return false;
    if (x.is_end() && !y.is_end()) return false;
    if (x.node->is_segment() && y.node->is_segment()) {
      // Whole runs at once.
      auto rx = x.run(), ry = y.run();
      const std::size_t n = std::min(rx.size(), ry.size());
      if (common_top_run(rx, ry) < n) return false;
      push(LowerPlace::at(x.node, x.passed + static_cast<std::uint32_t>(n)),
           LowerPlace::at(y.node, y.passed + static_cast<std::uint32_t>(n)));
      continue;
    }
    // The one child of y under `value` that can hold the small child c.
    auto match = [&](std::uint32_t value, LowerPlace c) -> std::optional<LowerPlace> {
      if (y.node->is_segment()) {
        if (y.run().back() != value) return std::nullopt;
        return LowerPlace::at(y.node, y.passed + 1);
      }
      const LowerGroup* group = y.node->general().children.find(value);
      if (group == nullptr) return std::nullopt;
      std::optional<LowerPlace> found;
      for (const auto& [depth, child] : *group) {
        const LowerPlace candidate{child.get(), 0};
        if (candidate == c) return candidate;
        if (depth < c.depth()) continue;
        if (found) return std::nullopt;
        found = candidate;
      }
      return found;
    };
    if (x.node->is_segment()) {
      const auto next = match(x.run().back(), LowerPlace::at(x.node, x.passed + 1));
      if (!next) return false;
      push(LowerPlace::at(x.node, x.passed + 1), *next);
      continue;
    }
    for (const auto& [value, group] : x.node->general().children) {
      for (const auto& [depth, child] : group) {
        const LowerPlace c{child.get(), 0};
        const auto next = match(value, c);
        if (!next) return false;
        push(c, *next);
      }
    }
  }
  return true;
}

// Drops from the group of `value` every child whose stacks a deeper sibling
// already holds. Children of one value are kept apart by depth, so a union
// of nested sets of different heights would otherwise keep a route to the
// shared stacks through each of them, and the routes multiply level by
// level. The stacks stay the same; only redundant routes go.
void drop_contained_children(LowerChildren& children, std::uint32_t value) {
  const LowerGroup* group = children.find(value);
  if (group == nullptr || group->size() < 2) return;
  const auto entries = group->entries();  // ascending depth
  absl::InlinedVector<bool, 4> keep(entries.size(), true);
  bool dropped = false;
  for (std::size_t i = 0; i + 1 < entries.size(); ++i) {
    const LowerNode& shallow = *entries[i].second;
    // Enough pairs for a walk down the shallow side's levels.
    const std::size_t budget = 64 + 8 * static_cast<std::size_t>(shallow.depth);
    for (std::size_t j = entries.size(); j-- > i + 1;) {
      if (lower_stacks_contained(shallow, *entries[j].second, budget)) {
        keep[i] = false;
        dropped = true;
        break;
      }
    }
  }
  if (!dropped) return;
  LowerGroup kept;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (keep[i]) kept.insert(entries[i].first, entries[i].second);
  }
  children.insert(value, std::move(kept));
}

// merge_lower as a post-order computation over pairs of nodes, memoised by
// the pair so that shared sub-graphs are merged once.
struct MergeLowerOps {
  struct Task {
    LowerPtr a, b;
  };
  struct Slot {
    std::uint32_t value, depth;
  };
  struct Ctx {
    bool run_over_child = false;  // else: rebuild a General from `children`
    LowerChildren children;
    bool is_end = false;
    DynStackVec run;
    std::vector<Slot> slots;
    // Values whose group gained a child next to children of other depths.
    absl::InlinedVector<std::uint32_t, 2> crowded;
    void note_crowded(std::uint32_t value) {
      if (std::find(crowded.begin(), crowded.end(), value) == crowded.end()) crowded.push_back(value);
    }
  };
  using Result = LowerPtr;
  struct Memo {
    LowerPtr a, b, result;
  };
  absl::flat_hash_map<std::pair<std::uintptr_t, std::uintptr_t>, Memo> memo;

  std::optional<Result> enter(const Task& t, Ctx& ctx, std::vector<Task>& subtasks) {
    if (t.a == t.b) return t.a;
    if (auto it = memo.find(std::pair(t.a.address(), t.b.address())); it != memo.end()) return it->second.result;
    const LowerNode& a = *t.a;
    const LowerNode& b = *t.b;
    if (a.is_segment() && b.is_segment()) {
      const SegmentNode& sa = a.segment();
      const SegmentNode& sb = b.segment();
      if (sa.below == sb.below && sa.values == sb.values) return remember(t, t.a);
      const std::size_t p = common_top_run(sa.values.values(), sb.values.values());
      if (p == 0) {
        LowerPtr ra = segment_rest_arc(a), rb = segment_rest_arc(b);
        LowerChildren children;
        LowerGroup ga, gb;
        const std::uint32_t da = ra->depth, db = rb->depth;
        ga.insert(da, std::move(ra));
        gb.insert(db, std::move(rb));
        children.insert(sa.values.top(), std::move(ga));
        children.insert(sb.values.top(), std::move(gb));
        return remember(t, new_lower(std::move(children), false));
      }
      // A common top run: merge what lies under it, then put the run back on
      // top (which joins it to a segment result).
      ctx.run_over_child = true;
      ctx.run = top_run(sa.values, p);
      subtasks.push_back({segment_prefix(sa, sa.values.size() - p), segment_prefix(sb, sb.values.size() - p)});
      return std::nullopt;
    }
    if (a.is_general() && b.is_general()) {
      const GeneralNode& ga = a.general();
      const GeneralNode& gb = b.general();
      ctx.is_end = ga.is_end || gb.is_end;
      ctx.children = ga.children;
      if (!ga.children.shares_storage_with(gb.children)) {
        for (const auto& [value, right_group] : gb.children) {
          LowerGroup* left_group = ctx.children.find_mut(value);
          if (left_group == nullptr) {
            ctx.children.insert(value, right_group);
            continue;
          }
          for (const auto& [depth, right_child] : right_group) {
            const LowerPtr* left_child = left_group->find(depth);
            if (left_child == nullptr) {
              left_group->insert(depth, right_child);
              ctx.note_crowded(value);
            } else if (!(*left_child == right_child)) {
              ctx.slots.push_back({value, depth});
              subtasks.push_back({*left_child, right_child});
              if (left_group->size() > 1) ctx.note_crowded(value);
            }
          }
        }
      }
    } else {
      const bool a_general = a.is_general();
      const GeneralNode& g = a_general ? a.general() : b.general();
      const LowerNode& s = a_general ? b : a;
      const std::uint32_t top = segment_top_value(s);
      LowerPtr rest = segment_rest_arc(s);
      const std::uint32_t depth = rest->depth;
      ctx.is_end = g.is_end;
      ctx.children = g.children;
      LowerGroup* group = ctx.children.find_mut(top);
      if (group == nullptr) {
        LowerGroup fresh;
        fresh.insert(depth, std::move(rest));
        ctx.children.insert(top, std::move(fresh));
      } else if (const LowerPtr* existing = group->find(depth)) {
        ctx.slots.push_back({top, depth});
        subtasks.push_back({*existing, std::move(rest)});
        if (group->size() > 1) ctx.note_crowded(top);
      } else {
        group->insert(depth, std::move(rest));
        ctx.note_crowded(top);
      }
    }
    if (subtasks.empty()) return remember(t, rebuild(ctx));
    return std::nullopt;
  }

  Result exit(const Task& t, Ctx& ctx, std::span<Result> results) {
    if (ctx.run_over_child) return remember(t, new_segment(std::move(ctx.run), std::move(results[0])));
    for (std::size_t i = 0; i < ctx.slots.size(); ++i) {
      *ctx.children.find_mut(ctx.slots[i].value)->find_mut(ctx.slots[i].depth) = std::move(results[i]);
    }
    return remember(t, rebuild(ctx));
  }

  static LowerPtr rebuild(Ctx& ctx) {
    for (std::uint32_t value : ctx.crowded) drop_contained_children(ctx.children, value);
    return new_lower(std::move(ctx.children), ctx.is_end);
  }

  LowerPtr remember(const Task& t, LowerPtr result) {
    memo.insert_or_assign(std::pair(t.a.address(), t.b.address()), Memo{t.a, t.b, result});
    return result;
  }
};

}  // namespace

LowerPtr merge_lower(const LowerPtr& a, const LowerPtr& b) {
  if (a == b) return a;
  MergeLowerOps ops;
  return detail::run_post_order(ops, MergeLowerOps::Task{a, b}, "merge_lower");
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
      const std::size_t p = common_top_run(sx.values.values(), sy.values.values());
      if (p == 0) break;
      auto run = sx.values.values();
      for (std::size_t i = 0; i < p; ++i) out.prefix.push_back(run[run.size() - 1 - i]);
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
