// The in-place union (quenlor/glr/gss/upper_merge_into.h): a branch that the
// accumulating graph alone holds takes the other side's stacks where it is;
// the rest is `merge_upper`'s own post-order steps.
#include "quenlor/glr/gss/upper_merge_into.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "quenlor/glr/gss/detail/post_order.h"
#include "quenlor/glr/gss/disallow_alternatives.h"
#include "quenlor/glr/gss/terminals_disallowed.h"

namespace quenlor::glr {

namespace detail {

template <typename A>
struct MergeUpperIntoOps {
  // `a` is a branch changed in place when `in_place`; the right side is `b`,
  // or, with `b` null, the interface of `b_lower` carrying `*b_acc`.
  // Tasks not in place are `merge_upper`'s own, run by the same driver.
  struct Task {
    UpperPtr<A> a, b;
    LowerPtr b_lower;
    const A* b_acc = nullptr;
    bool in_place = false;
  };
  using PairTask = typename MergeUpperOps<A>::Task;
  struct Ctx {
    UpperPtr<A> lifted;  // a lifted or built right side, kept alive
    absl::InlinedVector<std::uint32_t, 4> slots;
    // A pair task's own context, apart so that the in-place frames the
    // driver moves stay small.
    std::unique_ptr<typename MergeUpperOps<A>::Ctx> pair;
  };
  using Result = UpperPtr<A>;

  MergeUpperOps<A> pairs;
  std::vector<PairTask> pair_subtasks;

  std::optional<Result> enter_pair(const Task& t, Ctx& ctx, std::vector<Task>& subtasks) {
    ctx.lifted = right_interface(t);
    pair_subtasks.clear();
    ctx.pair = std::make_unique<typename MergeUpperOps<A>::Ctx>();
    std::optional<Result> now = pairs.enter(PairTask{t.a, ctx.lifted}, *ctx.pair, pair_subtasks);
    for (PairTask& sub : pair_subtasks) subtasks.push_back(Task{std::move(sub.a), std::move(sub.b), {}, nullptr, false});
    return now;
  }

  // The interface `merge_upper` would have lifted for the right side.
  UpperPtr<A> right_interface(const Task& t) { return t.b ? t.b : pairs.interface_for(t.b_lower, *t.b_acc); }

  static bool changes_in_place(const UpperPtr<A>& node) { return node.unique() && node->is_branch(); }

  std::optional<Result> enter(const Task& t, Ctx& ctx, std::vector<Task>& subtasks) {
    if (!t.in_place) return enter_pair(t, ctx, subtasks);
    if (t.b && t.a == t.b) return t.a;
    auto& node = const_cast<UpperBranchNode<A>&>(t.a->branch());
    if (t.b && t.b->is_branch()) {
      enter_branch(node, t.b->branch(), ctx, subtasks);
    } else if (t.b) {
      enter_lower(node, t.b->interface().lower, t.b->interface().acc, subtasks, ctx);
    } else {
      enter_lower(node, t.b_lower, *t.b_acc, subtasks, ctx);
    }
    if (subtasks.empty()) return try_promote(t.a);
    return std::nullopt;
  }

  static void merge_end_acc(UpperBranchNode<A>& node, const std::optional<A>& right) {
    if (!right) return;
    node.end_acc = node.end_acc ? node.end_acc->merge(*right) : *right;
  }

  // The child a subtask merges into under `value`, or none when the group
  // holds several (its merged child is a new node, so not changed in place).
  // The map is unshared first: a child of an array that another node's map
  // shares is counted once for both.
  static const UpperPtr<A>* lone_child(UpperBranchNode<A>& node, std::uint32_t value) {
    const UpperGroup<A>* group = node.children.find_mut(value);
    if (group == nullptr || group->size() != 1) return nullptr;
    return &group->front().second;
  }

  // `merge_upper`'s branch step: the right side's values the node lacks are
  // taken as they are, the others merged below.
  void enter_branch(UpperBranchNode<A>& node, const UpperBranchNode<A>& right, Ctx& ctx, std::vector<Task>& subtasks) {
    merge_end_acc(node, right.end_acc);
    if (right.depth > node.depth) node.depth = right.depth;
    if (node.children.shares_storage_with(right.children)) return;
    for (const auto& [value, right_group] : right.children) {
      if (!node.children.contains(value)) {
        node.children.insert(value, right_group);
        continue;
      }
      push_child(node, value, MergeUpperOps<A>::group_child(right_group), {}, nullptr, ctx, subtasks);
    }
  }

  // The branch step against the interface of `lower` carrying `acc`, read
  // from the lower node's children.
  void enter_lower(UpperBranchNode<A>& node, const LowerPtr& lower, const A& acc, std::vector<Task>& subtasks,
                   Ctx& ctx) {
    if (lower->is_segment()) {
      LowerPtr rest = segment_rest_arc(*lower);
      if (rest->depth + 1 > node.depth) node.depth = rest->depth + 1;
      add_lower_child(node, segment_top_value(*lower), std::move(rest), acc, ctx, subtasks);
      return;
    }
    const GeneralNode& general = lower->general();
    for (const auto& [value, group] : general.children) {
      if (group.size() != 1) {
        // A group of several is not canonical: lifted whole, as `merge_upper`
        // lifts it.
        ctx.lifted = pairs.lift(InterfaceNode<A>(lower, acc));
        enter_branch(node, ctx.lifted->branch(), ctx, subtasks);
        return;
      }
    }
    if (general.is_end) merge_end_acc(node, acc);
    const std::uint32_t depth = max_depth_of_children(general.children);
    if (depth > node.depth) node.depth = depth;
    for (const auto& [value, group] : general.children) {
      add_lower_child(node, value, group.front().second, acc, ctx, subtasks);
    }
  }

  void add_lower_child(UpperBranchNode<A>& node, std::uint32_t value, LowerPtr child, const A& acc, Ctx& ctx,
                       std::vector<Task>& subtasks) {
    if (!node.children.contains(value)) {
      Task t{nullptr, nullptr, std::move(child), &acc, false};
      node.children.insert(value, single_upper_group(right_interface(t)));
      return;
    }
    push_child(node, value, nullptr, std::move(child), &acc, ctx, subtasks);
  }

  void push_child(UpperBranchNode<A>& node, std::uint32_t value, UpperPtr<A> right, LowerPtr right_lower,
                  const A* right_acc, Ctx& ctx, std::vector<Task>& subtasks) {
    const UpperPtr<A>* lone = lone_child(node, value);
    // Counted before the task takes its own reference: one holder means the
    // node's group alone.
    const bool in_place = lone != nullptr && changes_in_place(*lone);
    UpperPtr<A> left = lone ? *lone : MergeUpperOps<A>::group_child(*node.children.find(value));
    if (right && left == right) return;
    ctx.slots.push_back(value);
    subtasks.push_back(Task{std::move(left), std::move(right), std::move(right_lower), right_acc, in_place});
  }

  Result exit(const Task& t, Ctx& ctx, std::span<Result> results) {
    if (!t.in_place) return pairs.exit(PairTask{t.a, ctx.lifted}, *ctx.pair, results);
    auto& node = const_cast<UpperBranchNode<A>&>(t.a->branch());
    for (std::size_t i = 0; i < ctx.slots.size(); ++i) {
      node.children.insert(ctx.slots[i], single_upper_group(std::move(results[i])));
    }
    return try_promote(t.a);
  }
};

}  // namespace detail

template <typename A>
void merge_upper_into(UpperPtr<A>& target, const UpperPtr<A>& other, UpperUnionMemo<A>* across) {
  if (target == other) return;
  if (!(target.unique() && target->is_branch())) {
    target = across != nullptr ? merge_upper(target, other, *across) : merge_upper(target, other);
    return;
  }
  detail::MergeUpperIntoOps<A> ops;
  ops.pairs.across = across;
  UpperPtr<A> root = std::move(target);
  target = detail::run_post_order(ops, typename detail::MergeUpperIntoOps<A>::Task{std::move(root), other, {}, nullptr, true},
                                  "merge_upper");
}

template void merge_upper_into(UpperPtr<TerminalsDisallowed>&, const UpperPtr<TerminalsDisallowed>&,
                               UpperUnionMemo<TerminalsDisallowed>*);
template void merge_upper_into(UpperPtr<DisallowAlternatives>&, const UpperPtr<DisallowAlternatives>&,
                               UpperUnionMemo<DisallowAlternatives>*);
template void merge_upper_into(UpperPtr<UnitAcc>&, const UpperPtr<UnitAcc>&, UpperUnionMemo<UnitAcc>*);

}  // namespace quenlor::glr
