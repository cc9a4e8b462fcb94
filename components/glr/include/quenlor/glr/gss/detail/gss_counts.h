// Size measures of a graph that work on its shared nodes, never stack by
// stack: node statistics, node and path counts stopped at a cap, the one
// accumulator of all stacks, and the split of a graph by accumulator.
#pragma once

#include <deque>
#include <limits>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "quenlor/glr/gss/leveled_gss.h"

namespace quenlor::glr {
namespace detail {

inline std::size_t capped_add(std::size_t a, std::size_t b, std::size_t cap) {
  const std::size_t sum = a > std::numeric_limits<std::size_t>::max() - b ? std::numeric_limits<std::size_t>::max() : a + b;
  return sum < cap ? sum : cap;
}

// Stack counts per node, memoised by node, capped.
template <GssAccumulator A>
struct PathCountOps {
  struct Task {
    const UpperNode<A>* upper;
    const LowerNode* lower;
  };
  struct Ctx {};
  using Result = std::size_t;
  std::size_t cap;
  absl::flat_hash_map<std::uintptr_t, std::size_t> memo;

  static std::uintptr_t key(const Task& t) {
    return t.upper ? reinterpret_cast<std::uintptr_t>(t.upper) : reinterpret_cast<std::uintptr_t>(t.lower);
  }

  std::optional<Result> enter(const Task& t, Ctx& ctx, std::vector<Task>& subtasks) {
    if (auto it = memo.find(key(t)); it != memo.end()) return it->second;
    const auto push_lower = [&](const LowerPtr& child) { subtasks.push_back({nullptr, child.get()}); };
    if (t.upper) {
      for_each_below(
          *t.upper, [&](const UpperPtr<A>& child) { subtasks.push_back({child.get(), nullptr}); }, push_lower);
    } else {
      for_each_below(*t.lower, push_lower);
    }
    if (subtasks.empty()) return exit(t, ctx, {});
    return std::nullopt;
  }

  Result exit(const Task& t, Ctx&, std::span<Result> results) {
    std::size_t count = 0;
    if (t.upper && t.upper->is_branch() && t.upper->branch().end_acc) count = 1;
    if (t.lower && t.lower->is_general() && t.lower->general().is_end) count = 1;
    for (std::size_t r : results) count = capped_add(count, r, cap);
    count = count < cap ? count : cap;
    memo.emplace(key(t), count);
    return count;
  }
};

}  // namespace detail

template <GssAccumulator A>
LeveledGSSSummary LeveledGSS<A>::summary() const {
  LeveledGSSSummary s;
  absl::flat_hash_set<const void*> seen_upper, seen_lower;
  std::deque<const UpperNode<A>*> upper_queue{top_.get()};
  std::deque<const LowerNode*> lower_queue;
  while (!upper_queue.empty()) {
    const UpperNode<A>* node = upper_queue.front();
    upper_queue.pop_front();
    if (!seen_upper.insert(node).second) continue;
    if (node->is_interface()) {
      ++s.interface_nodes;
      ++s.accumulator_instances;
      ++s.total_edges;
      lower_queue.push_back(node->interface().lower.get());
      continue;
    }
    ++s.upperbranch_nodes;
    if (node->branch().end_acc) ++s.accumulator_instances;
    for (const auto& [value, group] : node->branch().children) {
      s.total_edges += group.size();
      for (const auto& [depth, child] : group) upper_queue.push_back(child.get());
    }
  }
  while (!lower_queue.empty()) {
    const LowerNode* node = lower_queue.front();
    lower_queue.pop_front();
    while (node != nullptr && seen_lower.insert(node).second) {
      ++s.lower_nodes;
      if (node->is_segment()) {
        ++s.lower_segment_nodes;
        ++s.total_edges;
        node = node->segment().below.get();
        continue;
      }
      ++s.lower_general_nodes;
      for (const auto& [value, group] : node->general().children) {
        s.total_edges += group.size();
        for (const auto& [depth, child] : group) lower_queue.push_back(child.get());
      }
      node = nullptr;
    }
  }
  s.top_values_count = children_keys(*top_).size();
  s.max_depth = max_depth();
  s.total_unique_nodes = s.upperbranch_nodes + s.interface_nodes + s.lower_nodes;
  return s;
}

template <GssAccumulator A>
std::size_t LeveledGSS<A>::node_count_at_most(std::size_t cap) const {
  if (cap == 0 || is_empty()) return 0;
  absl::flat_hash_set<const void*> seen;
  std::vector<const UpperNode<A>*> upper{top_.get()};
  std::vector<const LowerNode*> lower;
  std::size_t n = 0;
  while (!upper.empty()) {
    const UpperNode<A>* node = upper.back();
    upper.pop_back();
    if (!seen.insert(node).second) continue;
    if (++n == cap) return cap;
    for_each_below(
        *node, [&](const UpperPtr<A>& child) { upper.push_back(child.get()); },
        [&](const LowerPtr& child) { lower.push_back(child.get()); });
  }
  while (!lower.empty()) {
    const LowerNode* node = lower.back();
    lower.pop_back();
    if (!seen.insert(node).second) continue;
    if (++n == cap) return cap;
    for_each_below(*node, [&](const LowerPtr& child) { lower.push_back(child.get()); });
  }
  return n;
}

template <GssAccumulator A>
std::size_t LeveledGSS<A>::path_count_at_most(std::size_t cap) const {
  if (cap == 0 || is_empty()) return 0;
  detail::PathCountOps<A> ops{cap, {}};
  return detail::run_post_order(ops, typename detail::PathCountOps<A>::Task{top_.get(), nullptr}, "path_count_at_most");
}

template <GssAccumulator A>
std::optional<A> LeveledGSS<A>::uniform_accumulator() const {
  std::optional<A> first;
  bool uniform = true;
  for_each_acc([&](const A& acc) {
    if (!first) {
      first = acc;
    } else if (!(*first == acc)) {
      uniform = false;
    }
  });
  if (!uniform) return std::nullopt;
  return first;
}

template <GssAccumulator A>
std::optional<LeveledGSS<A>> LeveledGSS<A>::with_uniform_accumulator(A acc) const {
  if (!top_->is_interface()) return std::nullopt;
  return LeveledGSS(new_interface<A>(top_->interface().lower, std::move(acc)));
}

template <GssAccumulator A>
std::optional<std::vector<std::pair<LeveledGSS<UnitAcc>, A>>> LeveledGSS<A>::partition_by_accumulator_at_most(
    std::size_t max_parts, std::size_t max_upper_nodes) const {
  std::vector<A> accs;
  absl::flat_hash_set<const void*> seen;
  std::vector<const UpperNode<A>*> work{top_.get()};
  auto offer = [&](const A& acc) {
    for (const A& known : accs) {
      if (known == acc) return true;
    }
    if (accs.size() >= max_parts) return false;
    accs.push_back(acc);
    return true;
  };
  while (!work.empty()) {
    const UpperNode<A>* node = work.back();
    work.pop_back();
    if (!seen.insert(node).second) continue;
    if (seen.size() > max_upper_nodes) return std::nullopt;
    if (node->is_interface()) {
      if (!offer(node->interface().acc)) return std::nullopt;
      continue;
    }
    if (node->branch().end_acc && !offer(*node->branch().end_acc)) return std::nullopt;
    for (const auto& [value, group] : node->branch().children) {
      for (const auto& [depth, child] : group) work.push_back(child.get());
    }
  }
  std::vector<std::pair<LeveledGSS<UnitAcc>, A>> parts;
  for (const A& acc : accs) {
    parts.emplace_back(apply_and_prune<UnitAcc>([&](const A& x) -> std::optional<UnitAcc> {
                         if (x == acc) return UnitAcc{};
                         return std::nullopt;
                       }),
                       acc);
  }
  return parts;
}

}  // namespace quenlor::glr
