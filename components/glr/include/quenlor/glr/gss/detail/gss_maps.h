// Accumulator maps: every accumulator of a graph through a caller's
// function, the upper levels rebuilt around the results and the lower nodes
// reused untouched.
//
// The function runs once per distinct accumulator (a per-call memo), in walk
// order: a node's own accumulator before its children's. Upper nodes are
// rebuilt once per distinct node (a per-call memo by node), so a node shared
// by many paths stays one node and the work stays proportional to the
// distinct nodes, not to the paths.
//
// A caller that maps the graphs of commit after commit with one function
// may keep the results of branch nodes across calls (UpperNodeMemo): the
// levels the next graph shares are then not walked again.
//
// A chain of one-child branches that no other node shares is rebuilt in one
// step over the result below it: promoted, it becomes one segment of the
// chain's values instead of a lower node per link, so that a long common top
// of stacks whose other readings die costs one run copy, not a node each.
#pragma once

#include <type_traits>

#include "absl/container/flat_hash_map.h"
#include "quenlor/glr/gss/leveled_gss.h"

namespace quenlor::glr {
namespace detail {

template <GssAccumulator A>
struct AccEq {
  bool operator()(const A& a, const A& b) const { return a == b; }
};

template <GssAccumulator A, typename R, typename F>
class AccMemo {
 public:
  explicit AccMemo(F& f) : f_(f) {}
  R operator()(const A& acc) {
    if (auto it = memo_.find(acc); it != memo_.end()) return it->second;
    R result = f_(acc);
    memo_.emplace(acc, result);
    return result;
  }

 private:
  F& f_;
  absl::flat_hash_map<A, R, AccHash<A>, AccEq<A>> memo_;
};

// Shared walk of the three maps. Mode decides what a node becomes:
//   Apply: A -> B for every stack;
//   Prune: A -> optional B, empty results (null) removed, branches promoted;
//   PruneNoPromote: A -> optional A, unchanged nodes returned as themselves;
//   PruneKeepUnchanged: as PruneNoPromote, and rebuilt branches promoted.
//     Unpromoted, a branch whose children's accumulators became equal again
//     keeps one level per depth under a shared top, and a commit after
//     commit grows them with the output.
enum class MapMode { Apply, Prune, PruneNoPromote, PruneKeepUnchanged };

template <GssAccumulator A, GssAccumulator B, MapMode M, typename Mapper>
struct MapOps {
  struct Task {
    UpperPtr<A> node;
  };
  struct Ctx {
    std::optional<B> end_acc;
    bool unchanged = true;
    // A chain of links from this node down: their values top first, and the
    // node under the last link (the one sub-task).
    std::vector<std::uint32_t> chain;
    UpperPtr<A> chain_end;
  };
  using Result = UpperPtr<B>;  // null: every stack removed
  static constexpr bool kKeepsUnchanged = M == MapMode::PruneNoPromote || M == MapMode::PruneKeepUnchanged;
  Mapper& map;
  absl::flat_hash_map<std::uintptr_t, std::pair<UpperPtr<A>, UpperPtr<B>>> memo;
  // Results of branch nodes kept across calls of the same map, if any.
  UpperNodeMemo<A, UpperPtr<B>>* across = nullptr;
  std::uint64_t across_tag = 0;
  // The depth of the mapped graph's top, which decides the nodes `across`
  // keeps.
  std::uint32_t across_top_depth = 0;

  static std::optional<B> as_optional(std::optional<B> v) { return v; }
  static std::optional<B> as_optional(B v) { return std::optional<B>(std::move(v)); }

  std::optional<Result> enter(const Task& t, Ctx& ctx, std::vector<Task>& subtasks) {
    if (auto it = memo.find(t.node.address()); it != memo.end()) return it->second.second;
    if (across != nullptr && t.node->is_branch()) {
      if (const UpperPtr<B>* hit = across->find(t.node, across_tag)) return *hit;
    }
    if (t.node->is_interface()) {
      const InterfaceNode<A>& iface = t.node->interface();
      std::optional<B> mapped = as_optional(map(iface.acc));
      if (!mapped) return remember(t, nullptr);
      if constexpr (kKeepsUnchanged) {
        if (*mapped == iface.acc) return remember(t, t.node);
      }
      return remember(t, new_interface<B>(iface.lower, std::move(*mapped)));
    }
    if constexpr (M == MapMode::PruneKeepUnchanged) {
      if (enter_chain(t, ctx)) {
        subtasks.push_back({ctx.chain_end});
        return std::nullopt;
      }
    }
    const UpperBranchNode<A>& br = t.node->branch();
    if (br.end_acc) {
      ctx.end_acc = as_optional(map(*br.end_acc));
      if constexpr (kKeepsUnchanged) ctx.unchanged = ctx.end_acc && *ctx.end_acc == *br.end_acc;
    }
    for (const auto& [value, group] : br.children) {
      for (const auto& [depth, child] : group) subtasks.push_back({child});
    }
    if (subtasks.empty()) return remember(t, finish(t, ctx, {}));
    return std::nullopt;
  }

  Result exit(const Task& t, Ctx& ctx, std::span<Result> results) { return remember(t, finish(t, ctx, results)); }

  // A branch with one child and no stack ending at it: its child, else null.
  static const UpperPtr<A>* link_child(const UpperNode<A>& node) {
    if (!node.is_branch()) return nullptr;
    const UpperBranchNode<A>& br = node.branch();
    if (br.end_acc || br.children.size() != 1 || br.children.front().second.size() != 1) return nullptr;
    return &br.children.front().second.front().second;
  }

  // Follows links below this one while each is held by its parent alone (so
  // no other path needs its own result); true when the chain has two links
  // or more.
  static bool enter_chain(const Task& t, Ctx& ctx) {
    const UpperPtr<A>* below = link_child(*t.node);
    if (below == nullptr || !below->unique()) return false;
    const UpperPtr<A>* next = link_child(**below);
    if (next == nullptr) return false;
    ctx.chain.push_back(t.node->branch().children.front().first);
    do {
      ctx.chain.push_back((*below)->branch().children.front().first);
      below = next;
      next = below->unique() ? link_child(**below) : nullptr;
    } while (next != nullptr);
    ctx.chain_end = *below;
    return true;
  }

  // What rebuilding the chain link by link gives: each link over a promoted
  // result promotes too, so an interface below ends as one interface over a
  // segment of the chain's values; a branch below keeps a branch per link.
  static UpperPtr<B> finish_chain(const Task& t, Ctx& ctx, UpperPtr<B>& below) {
    if (!below) return nullptr;
    if (below == ctx.chain_end) return t.node;
    if (below->is_interface()) {
      const std::vector<std::uint32_t> bottom_first(ctx.chain.rbegin(), ctx.chain.rend());
      return new_interface<B>(new_segment(DynStackVec::from_vec(bottom_first), below->interface().lower),
                              below->interface().acc);
    }
    UpperPtr<B> node = std::move(below);
    for (auto value = ctx.chain.rbegin(); value != ctx.chain.rend(); ++value) {
      UpperChildren<B> children;
      insert_upper_child(children, *value, std::move(node));
      node = new_branch<B>(std::move(children), std::nullopt);
    }
    return node;
  }

  UpperPtr<B> finish(const Task& t, Ctx& ctx, std::span<Result> results) {
    if constexpr (M == MapMode::PruneKeepUnchanged) {
      if (!ctx.chain.empty()) return finish_chain(t, ctx, results[0]);
    }
    const UpperBranchNode<A>& br = t.node->branch();
    std::size_t i = 0;
    if constexpr (kKeepsUnchanged) {
      if (br.children.size() == 1 && br.children.front().second.size() == 1 && !ctx.end_acc) {
        UpperPtr<B>& only = results[0];
        if (!only) return nullptr;
        if (ctx.unchanged && only == br.children.front().second.front().second) return t.node;
        UpperChildren<B> children;
        insert_upper_child(children, br.children.front().first, std::move(only));
        return rebuilt(new_branch<B>(std::move(children), std::nullopt));
      }
    }
    UpperChildren<B> children;
    for (const auto& [value, group] : br.children) {
      for (const auto& [depth, child] : group) {
        UpperPtr<B>& r = results[i++];
        if constexpr (kKeepsUnchanged) ctx.unchanged &= (r == child);
        if (!r) continue;
        insert_upper_child(children, value, std::move(r));  // merges with a sibling already there
      }
      if constexpr (kKeepsUnchanged) {
        const UpperGroup<B>* kept = children.find(value);
        ctx.unchanged &= kept != nullptr && kept->size() == group.size();
      }
    }
    if (children.empty() && !ctx.end_acc) return nullptr;
    if constexpr (kKeepsUnchanged) {
      if (ctx.unchanged && children.size() == br.children.size()) return t.node;
      return rebuilt(new_branch<B>(std::move(children), std::move(ctx.end_acc)));
    } else {
      return try_promote(new_branch<B>(std::move(children), std::move(ctx.end_acc)));
    }
  }

  static UpperPtr<B> rebuilt(UpperPtr<B> node) {
    if constexpr (M == MapMode::PruneKeepUnchanged) return try_promote(node);
    return node;
  }

  UpperPtr<B> remember(const Task& t, UpperPtr<B> result) {
    memo.insert_or_assign(t.node.address(), std::pair(t.node, result));
    if (across != nullptr && t.node->is_branch() && across->keeps(t.node->branch().depth, across_top_depth)) {
      across->store(t.node, across_tag, result);
    }
    return result;
  }
};

}  // namespace detail

template <GssAccumulator A>
template <GssAccumulator B, typename F>
LeveledGSS<B> LeveledGSS<A>::apply(F&& f) const {
  detail::AccMemo<A, B, F> memo(f);
  detail::MapOps<A, B, detail::MapMode::Apply, decltype(memo)> ops{memo, {}};
  return LeveledGSS<B>(detail::run_post_order(ops, typename decltype(ops)::Task{top_}, "apply"));
}

namespace detail {

template <GssAccumulator B, GssAccumulator A, typename F>
LeveledGSS<B> prune_to(const LeveledGSS<A>& self, F& f, std::type_identity_t<UpperNodeMemo<A, UpperPtr<B>>>* across,
                       std::uint64_t tag) {
  const UpperPtr<A>& top = self.top();
  // A top whose stacks carry one accumulator maps it alone, as the walk
  // would: no memo, and no node at all when nothing is left.
  if (self.is_empty()) return LeveledGSS<B>();
  if (top->is_interface()) {
    std::optional<B> mapped = f(top->interface().acc);
    if (!mapped) return LeveledGSS<B>();
    return LeveledGSS<B>(new_interface<B>(top->interface().lower, std::move(*mapped)));
  }
  if (top->branch().children.empty()) {
    std::optional<B> mapped = f(*top->branch().end_acc);
    if (!mapped) return LeveledGSS<B>();
    return LeveledGSS<B>(new_interface<B>(new_end_lower(), std::move(*mapped)));
  }
  AccMemo<A, std::optional<B>, F> memo(f);
  MapOps<A, B, MapMode::Prune, decltype(memo)> ops{memo, {}};
  ops.across = across;
  ops.across_tag = tag;
  ops.across_top_depth = upper_depth(*top);
  UpperPtr<B> result = run_post_order(ops, typename decltype(ops)::Task{top}, "apply_and_prune");
  return result ? LeveledGSS<B>(std::move(result)) : LeveledGSS<B>();
}

}  // namespace detail

template <GssAccumulator A>
template <GssAccumulator B, typename F>
LeveledGSS<B> LeveledGSS<A>::apply_and_prune(F&& f) const {
  return detail::prune_to<B>(*this, f, nullptr, 0);
}

template <GssAccumulator A>
template <GssAccumulator B, typename F>
LeveledGSS<B> LeveledGSS<A>::apply_and_prune(F&& f, UpperNodeMemo<A, UpperPtr<B>>& across, std::uint64_t tag) const {
  return detail::prune_to<B>(*this, f, &across, tag);
}

namespace detail {

template <MapMode M, GssAccumulator A, typename F>
LeveledGSS<A> prune_keeping_unchanged(const LeveledGSS<A>& self, F&& f, const char* name,
                                      UpperNodeMemo<A, UpperPtr<A>>* across = nullptr, std::uint64_t tag = 0) {
  const UpperPtr<A>& top = self.top();
  // One accumulator at the top, mapped alone as in prune_to.
  if (self.is_empty()) return LeveledGSS<A>();
  if (top->is_interface()) {
    std::optional<A> mapped = f(top->interface().acc);
    if (!mapped) return LeveledGSS<A>();
    if (*mapped == top->interface().acc) return self;
    return LeveledGSS<A>(new_interface<A>(top->interface().lower, std::move(*mapped)));
  }
  if (const auto& end = top->branch().end_acc; top->branch().children.empty()) {
    std::optional<A> mapped = f(*end);
    if (!mapped) return LeveledGSS<A>();
    if (*mapped == *end) return self;
    UpperPtr<A> rebuilt = new_branch<A>(UpperChildren<A>(), std::move(mapped));
    if constexpr (M == MapMode::PruneKeepUnchanged) rebuilt = try_promote(rebuilt);
    return LeveledGSS<A>(std::move(rebuilt));
  }
  AccMemo<A, std::optional<A>, F> memo(f);
  MapOps<A, A, M, decltype(memo)> ops{memo, {}};
  ops.across = across;
  ops.across_tag = tag;
  ops.across_top_depth = upper_depth(*top);
  UpperPtr<A> result = run_post_order(ops, typename decltype(ops)::Task{top}, name);
  return result ? LeveledGSS<A>(std::move(result)) : LeveledGSS<A>();
}

}  // namespace detail

template <GssAccumulator A>
template <typename F>
LeveledGSS<A> LeveledGSS<A>::apply_and_prune_no_promote(F&& f) const {
  return detail::prune_keeping_unchanged<detail::MapMode::PruneNoPromote>(*this, f, "apply_and_prune_no_promote");
}

template <GssAccumulator A>
template <typename F>
LeveledGSS<A> LeveledGSS<A>::apply_and_prune_no_promote(F&& f, UpperNodeMemo<A, UpperPtr<A>>& across,
                                                        std::uint64_t tag) const {
  return detail::prune_keeping_unchanged<detail::MapMode::PruneNoPromote>(*this, f, "apply_and_prune_no_promote",
                                                                          &across, tag);
}

template <GssAccumulator A>
template <typename F>
LeveledGSS<A> LeveledGSS<A>::apply_and_prune_keeping_unchanged(F&& f) const {
  return detail::prune_keeping_unchanged<detail::MapMode::PruneKeepUnchanged>(*this, f,
                                                                               "apply_and_prune_keeping_unchanged");
}

template <GssAccumulator A>
template <typename F>
LeveledGSS<A> LeveledGSS<A>::apply_and_prune_keeping_unchanged(F&& f, UpperNodeMemo<A, UpperPtr<A>>& across,
                                                               std::uint64_t tag) const {
  return detail::prune_keeping_unchanged<detail::MapMode::PruneKeepUnchanged>(
      *this, f, "apply_and_prune_keeping_unchanged", &across, tag);
}

}  // namespace quenlor::glr
