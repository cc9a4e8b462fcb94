// Push, pop, isolate and fuse on whole graphs.
//
// popn first tries to walk one path down from a top Interface without any
// table; where the graph branches it pops through memoised post-order
// workers, keyed by (node, count to pop), so every shared node is popped once
// per count and stays shared in the result. fuse works the same way keyed by
// (node, remaining depth). Both return the very input node wherever nothing
// under it changes.
#pragma once

#include <limits>

#include "absl/container/flat_hash_map.h"
#include "quenlor/glr/gss/leveled_gss.h"

namespace quenlor::glr {
namespace detail {

using NodeCountKey = std::pair<std::uintptr_t, std::int64_t>;

template <typename Ptr>
struct KeptResult {
  Ptr input;  // keeps the key's address from being reused
  Ptr result;
};

template <typename Ptr>
using CountMemo = absl::flat_hash_map<NodeCountKey, KeptResult<Ptr>>;

// Lists every child of a General node or a branch as a task with count `n`.
template <typename Children, typename Task>
void push_children(const Children& children, std::int64_t n, std::vector<Task>& subtasks) {
  for (const auto& [value, group] : children) {
    for (const auto& [depth, child] : group) subtasks.push_back({child, n});
  }
}

// A task of the pop and fuse workers: a node and a count (values left to
// pop, or depth left to fuse).
template <typename Ptr>
struct CountTask {
  Ptr node;
  std::int64_t n;
};
template <GssAccumulator A>
using UpperTask = CountTask<UpperPtr<A>>;
struct NoCtx {};

// The frame the four pop and fuse workers share: a count of 0 or less leaves
// the node as it is, and each (node, count) is answered once through `memo`.
// The worker's `enter_node` answers a node at once or lists its subtasks; a
// node with none is answered by the worker's `exit` on no results.
template <typename Worker, typename Ptr>
struct CountedWalk {
  using Task = CountTask<Ptr>;
  using Ctx = NoCtx;
  using Result = Ptr;
  CountMemo<Ptr>& memo;

  std::optional<Result> enter(const Task& t, Ctx& ctx, std::vector<Task>& subtasks) {
    if (t.n <= 0) return t.node;
    if (auto it = memo.find(NodeCountKey(t.node.address(), t.n)); it != memo.end()) return it->second.result;
    Worker& worker = static_cast<Worker&>(*this);
    if (std::optional<Result> now = worker.enter_node(t, subtasks)) return remember(t, *std::move(now));
    if (subtasks.empty()) return worker.exit(t, ctx, {});
    return std::nullopt;
  }

  Result remember(const Task& t, Result result) {
    memo.insert_or_assign(NodeCountKey(t.node.address(), t.n), KeptResult<Ptr>{t.node, result});
    return result;
  }
};

struct PopLowerOps : CountedWalk<PopLowerOps, LowerPtr> {
  std::optional<Result> enter_node(const Task& t, std::vector<Task>& subtasks) {
    const LowerNode& node = *t.node;
    if (node.is_segment()) {
      const SegmentNode& seg = node.segment();
      const auto k = static_cast<std::int64_t>(seg.values.size());
      if (t.n < k) return new_segment(seg.values.take(static_cast<std::size_t>(k - t.n)), seg.below);
      subtasks.push_back({seg.below, t.n - k});
      return std::nullopt;
    }
    push_children(node.general().children, t.n - 1, subtasks);
    return std::nullopt;
  }

  Result exit(const Task& t, Ctx&, std::span<Result> results) {
    if (t.node->is_segment()) return remember(t, std::move(results[0]));
    LowerPtr running;
    for (LowerPtr& r : results) {
      if (lower_holds_no_stack(*r)) continue;
      running = running ? merge_lower(running, r) : std::move(r);
    }
    if (t.n == 1 && t.node->general().is_end) running = running ? merge_lower(running, new_end_lower()) : new_end_lower();
    return remember(t, running ? running : new_empty_lower());
  }
};

inline LowerPtr popn_lower(const LowerPtr& node, std::int64_t n, CountMemo<LowerPtr>& memo) {
  PopLowerOps ops{{memo}};
  return run_post_order(ops, PopLowerOps::Task{node, n}, "popn");
}

// The memos of one pop or fuse of a whole graph: its upper nodes', and those
// of the lower graphs below its Interfaces.
template <GssAccumulator A>
struct CountMemos {
  CountMemo<UpperPtr<A>> upper;
  CountMemo<LowerPtr> lower;
};

// An upper worker hands the lower graph of each Interface to its lower
// worker, which shares `lower_memo` over the whole graph.
template <typename Worker, GssAccumulator A>
struct UpperCountedWalk : CountedWalk<Worker, UpperPtr<A>> {
  CountMemo<LowerPtr>& lower_memo;
};

template <GssAccumulator A>
struct PopUpperOps : UpperCountedWalk<PopUpperOps<A>, A> {
  std::optional<UpperPtr<A>> enter_node(const UpperTask<A>& t, std::vector<UpperTask<A>>& subtasks) {
    if (t.node->is_interface()) {
      const InterfaceNode<A>& iface = t.node->interface();
      LowerPtr popped = popn_lower(iface.lower, t.n, this->lower_memo);
      if (lower_holds_no_stack(*popped)) return empty_upper<A>();
      return new_interface<A>(std::move(popped), iface.acc);
    }
    push_children(t.node->branch().children, t.n - 1, subtasks);
    return std::nullopt;
  }

  UpperPtr<A> exit(const UpperTask<A>& t, NoCtx&, std::span<UpperPtr<A>> results) {
    UpperPtr<A> running;
    for (UpperPtr<A>& r : results) {
      if (is_empty_branch(*r)) continue;
      running = running ? merge_upper(running, r) : std::move(r);
    }
    const UpperBranchNode<A>& br = t.node->branch();
    if (t.n == 1 && br.end_acc) {
      UpperPtr<A> end = new_interface<A>(new_end_lower(), *br.end_acc);
      running = running ? merge_upper(running, end) : std::move(end);
    }
    return this->remember(t, running ? try_promote(running) : empty_upper<A>());
  }
};

inline constexpr std::int64_t kNoDepthLimit = std::numeric_limits<std::int64_t>::max();

inline std::int64_t child_limit(std::int64_t limit, std::int64_t used) {
  return limit == kNoDepthLimit ? limit : limit - used;
}

// Whether fusing a node keeps it: every child came back as itself (the
// results in child order) and no value has children at two depths.
template <typename Children, typename Results>
bool fuses_to_itself(const Children& children, const Results& results) {
  std::size_t i = 0;
  for (const auto& [value, group] : children) {
    if (group.size() > 1) return false;
    for (const auto& [depth, child] : group) {
      if (!(results[i++] == child)) return false;
    }
  }
  return true;
}

struct FuseLowerOps : CountedWalk<FuseLowerOps, LowerPtr> {
  std::optional<Result> enter_node(const Task& t, std::vector<Task>& subtasks) {
    const LowerNode& node = *t.node;
    if (node.is_segment()) {
      const auto k = static_cast<std::int64_t>(node.segment().values.size());
      const std::int64_t below_limit = child_limit(t.n, k);
      if (below_limit <= 0) return t.node;
      subtasks.push_back({node.segment().below, below_limit});
      return std::nullopt;
    }
    push_children(node.general().children, child_limit(t.n, 1), subtasks);
    return std::nullopt;
  }

  Result exit(const Task& t, Ctx&, std::span<Result> results) {
    const LowerNode& node = *t.node;
    if (node.is_segment()) {
      const SegmentNode& seg = node.segment();
      if (results[0] == seg.below) return remember(t, t.node);
      return remember(t, new_segment(seg.values, std::move(results[0])));
    }
    if (fuses_to_itself(node.general().children, results)) return remember(t, t.node);
    LowerChildren children;
    std::size_t i = 0;
    for (const auto& [value, group] : node.general().children) {
      LowerPtr merged;
      for (std::size_t j = 0; j < group.size(); ++j, ++i) {
        merged = merged ? merge_lower(merged, results[i]) : std::move(results[i]);
      }
      LowerGroup fused;
      const std::uint32_t depth = merged->depth;
      fused.insert(depth, std::move(merged));
      children.insert(value, std::move(fused));
    }
    return remember(t, new_lower(std::move(children), node.general().is_end));
  }
};

template <GssAccumulator A>
struct FuseUpperOps : UpperCountedWalk<FuseUpperOps<A>, A> {
  std::optional<UpperPtr<A>> enter_node(const UpperTask<A>& t, std::vector<UpperTask<A>>& subtasks) {
    if (t.node->is_interface()) {
      const InterfaceNode<A>& iface = t.node->interface();
      FuseLowerOps lower_ops{{this->lower_memo}};
      LowerPtr fused = run_post_order(lower_ops, FuseLowerOps::Task{iface.lower, t.n}, "fuse");
      if (fused == iface.lower) return t.node;
      return new_interface<A>(std::move(fused), iface.acc);
    }
    push_children(t.node->branch().children, child_limit(t.n, 1), subtasks);
    return std::nullopt;
  }

  UpperPtr<A> exit(const UpperTask<A>& t, NoCtx&, std::span<UpperPtr<A>> results) {
    const UpperBranchNode<A>& br = t.node->branch();
    if (fuses_to_itself(br.children, results)) return this->remember(t, t.node);
    UpperChildren<A> children;
    std::size_t i = 0;
    for (const auto& [value, group] : br.children) {
      UpperPtr<A> merged;
      for (std::size_t j = 0; j < group.size(); ++j, ++i) {
        merged = merged ? merge_upper(merged, results[i]) : std::move(results[i]);
      }
      insert_upper_child(children, value, std::move(merged));
    }
    return this->remember(t, try_promote(new_branch<A>(std::move(children), br.end_acc)));
  }
};

}  // namespace detail

template <GssAccumulator A>
LeveledGSS<A> LeveledGSS<A>::push(std::uint32_t value) const {
  if (top_->is_interface()) {
    const InterfaceNode<A>& iface = top_->interface();
    return LeveledGSS(new_interface<A>(new_segment(DynStackVec::unit(value), iface.lower), iface.acc));
  }
  if (is_empty()) return *this;
  UpperChildren<A> children;
  insert_upper_child(children, value, top_);
  return LeveledGSS(new_branch<A>(std::move(children), std::nullopt));
}

template <GssAccumulator A>
LeveledGSS<A> LeveledGSS<A>::absorb_push_same_acc(LeveledGSS self, std::uint32_t value, const LeveledGSS& other) {
  if (other.is_empty()) return self;
  if (self.top_->is_interface() && other.top_->is_interface() &&
      self.top_->interface().acc == other.top_->interface().acc) {
    LowerPtr pushed = new_segment(DynStackVec::unit(value), other.top_->interface().lower);
    if (self.top_.unique()) {
      // Interfaces are not hash-consed: one holder may rewrite its own. The
      // union is built first, so an exception leaves the root as it was.
      auto& root = static_cast<InterfaceNode<A>&>(*self.top_);
      root.lower = merge_lower(root.lower, pushed);
      return self;
    }
    const InterfaceNode<A>& root = self.top_->interface();
    return LeveledGSS(new_interface<A>(merge_lower(root.lower, pushed), root.acc));
  }
  if (self.is_empty()) return other.push(value);
  return LeveledGSS(merge_upper(self.top_, other.push(value).top_));
}

template <GssAccumulator A>
std::optional<LeveledGSS<A>> LeveledGSS<A>::popn_single_interface_path(std::int64_t n) const {
  const InterfaceNode<A>& iface = top_->interface();
  LowerPtr at = iface.lower;
  const LowerNode* passed = nullptr;  // the node the last step left
  std::int64_t remaining = n;
  while (remaining > 0) {
    const LowerNode& node = *at;
    if (node.is_segment()) {
      const SegmentNode& seg = node.segment();
      const auto k = static_cast<std::int64_t>(seg.values.size());
      if (remaining < k) {
        if (!partial_segment_pop_enabled()) return std::nullopt;
        return LeveledGSS(new_interface<A>(
            new_segment(seg.values.take(static_cast<std::size_t>(k - remaining)), seg.below), iface.acc));
      }
      passed = &node;
      remaining -= k;
      at = seg.below;
      continue;
    }
    const GeneralNode& g = node.general();
    if (g.children.empty()) {
      if (remaining >= 2) return LeveledGSS();
      passed = &node;
      at = new_empty_lower();
      remaining = 0;
      break;
    }
    if (g.children.size() != 1 || g.children.front().second.size() != 1) return std::nullopt;
    passed = &node;
    at = g.children.front().second.front().second;
    remaining -= 1;
  }
  // A stack ending where one value was left to pop survives as the empty
  // stack; the step that left `passed` consumed exactly that one value only
  // when `passed` is a General node.
  if (passed != nullptr && passed->is_general() && passed->general().is_end) at = merge_lower(at, new_end_lower());
  if (lower_holds_no_stack(*at)) return LeveledGSS();
  return LeveledGSS(new_interface<A>(std::move(at), iface.acc));
}

template <GssAccumulator A>
LeveledGSS<A> LeveledGSS<A>::popn(std::int64_t n) const {
  if (n <= 0 || is_empty()) return *this;
  if (top_->is_interface()) {
    if (auto fast = popn_single_interface_path(n)) return *std::move(fast);
  }
  detail::CountMemos<A> memos;
  detail::PopUpperOps<A> ops{{{memos.upper}, memos.lower}};
  return LeveledGSS(detail::run_post_order(ops, detail::UpperTask<A>{top_, n}, "popn"));
}

template <GssAccumulator A>
LeveledGSS<A> LeveledGSS<A>::pop_top_value(std::uint32_t value) const {
  if (top_->is_branch()) return isolate(value).popn(1);
  const InterfaceNode<A>& iface = top_->interface();
  const LowerNode& lower = *iface.lower;
  LowerPtr rest;
  if (lower.is_segment()) {
    if (segment_top_value(lower) != value) return LeveledGSS();
    rest = segment_rest_arc(lower);
  } else {
    const LowerGroup* group = lower.general().children.find(value);
    if (group == nullptr || group->empty()) return LeveledGSS();
    for (const auto& [depth, child] : *group) rest = rest ? merge_lower(rest, child) : child;
  }
  if (lower_holds_no_stack(*rest)) return LeveledGSS();
  return LeveledGSS(new_interface<A>(std::move(rest), iface.acc));
}

template <GssAccumulator A>
const A* LeveledGSS<A>::empty_stack_acc() const {
  if (top_->is_interface()) {
    const LowerNode& lower = *top_->interface().lower;
    return lower.is_general() && lower.general().is_end ? &top_->interface().acc : nullptr;
  }
  const auto& end = top_->branch().end_acc;
  return end ? &*end : nullptr;
}

template <GssAccumulator A>
LeveledGSS<A> LeveledGSS<A>::isolate(std::optional<std::uint32_t> top) const {
  if (!top) {
    const A* acc = empty_stack_acc();
    if (acc == nullptr) return LeveledGSS();
    const bool only_empty_stack =
        top_->is_branch() ? top_->branch().children.empty() : top_->interface().lower->general().children.empty();
    if (only_empty_stack) return *this;
    // What promoting a branch of the empty stack alone gives.
    return LeveledGSS(new_interface<A>(new_end_lower(), *acc));
  }
  if (top_->is_interface()) {
    const InterfaceNode<A>& iface = top_->interface();
    const LowerNode& lower = *iface.lower;
    if (lower.is_segment()) return segment_top_value(lower) == *top ? *this : LeveledGSS();
    const GeneralNode& g = lower.general();
    if (!g.is_end && g.children.size() == 1 && g.children.front().first == *top) return *this;
    const LowerGroup* group = g.children.find(*top);
    if (group == nullptr) return LeveledGSS();
    LowerChildren children;
    children.insert(*top, *group);
    return LeveledGSS(new_interface<A>(new_lower(std::move(children), false), iface.acc));
  }
  const UpperBranchNode<A>& br = top_->branch();
  if (!br.end_acc && br.children.size() == 1 && br.children.front().first == *top) return *this;
  const UpperGroup<A>* group = br.children.find(*top);
  if (group == nullptr) return LeveledGSS();
  UpperChildren<A> children;
  children.insert(*top, *group);
  return LeveledGSS(try_promote(new_branch<A>(std::move(children), std::nullopt)));
}

template <GssAccumulator A>
LeveledGSS<A> LeveledGSS<A>::fuse(std::optional<std::int64_t> depth) const {
  const std::int64_t limit = depth ? *depth : detail::kNoDepthLimit;
  if (limit <= 0) return *this;
  if (limit == 1) {
    const LowerNode* lower = top_->is_interface() ? top_->interface().lower.get() : nullptr;
    if (lower != nullptr && lower->is_segment()) return *this;
    bool several = false;
    auto scan = [&](const auto& children) {
      for (const auto& entry : children) several |= entry.second.size() > 1;
    };
    if (lower != nullptr) {
      scan(lower->general().children);
    } else {
      scan(top_->branch().children);
    }
    if (!several) return *this;
  }
  detail::CountMemos<A> memos;
  detail::FuseUpperOps<A> ops{{{memos.upper}, memos.lower}};
  UpperPtr<A> fused = detail::run_post_order(ops, detail::UpperTask<A>{top_, limit}, "fuse");
  if (fused == top_) return *this;
  return LeveledGSS(std::move(fused));
}

}  // namespace quenlor::glr
