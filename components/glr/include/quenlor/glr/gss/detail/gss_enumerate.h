// Walks that read a graph without changing it: bounded enumeration of its
// stacks, the single-path queries, and the accumulator and top-value
// traversals. Every walk keeps its own explicit stack of frames, so a graph
// of any depth is walked in a loop.
#pragma once

#include <algorithm>
#include <optional>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "quenlor/glr/gss/leveled_gss.h"

namespace quenlor::glr {
namespace detail {

// The set of node addresses a traversal has entered: 32 inline, then hashed.
class VisitedPtrs {
 public:
  bool insert(std::uintptr_t address) {
    if (large_) return set_.insert(address).second;
    if (std::find(small_.begin(), small_.end(), address) != small_.end()) return false;
    if (small_.size() < 32) {
      small_.push_back(address);
      return true;
    }
    set_.reserve(64);
    set_.insert(small_.begin(), small_.end());
    set_.insert(address);
    large_ = true;
    return true;
  }
  bool is_large() const { return large_; }

 private:
  absl::InlinedVector<std::uintptr_t, 32> small_;
  absl::flat_hash_set<std::uintptr_t> set_;
  bool large_ = false;
};

// Depth-first, top-first walk of every path; report(path, acc) returns false
// to stop the walk.
template <GssAccumulator A, typename Report>
bool walk_stacks_top_first(const UpperNode<A>& top, absl::InlinedVector<std::uint32_t, 64>& path, Report&& report) {
  struct Frame {
    const UpperNode<A>* upper;  // set while in the upper levels
    const LowerNode* lower;
    const A* acc;
    std::size_t path_len;
    std::size_t entry = 0, child = 0;
    bool entered = false;
  };
  std::vector<Frame> frames;
  frames.push_back(Frame{&top, nullptr, nullptr, path.size()});
  while (!frames.empty()) {
    Frame& f = frames.back();
    if (!f.entered) {
      f.entered = true;
      f.path_len = path.size();
      if (f.upper != nullptr && f.upper->is_interface()) {
        f.acc = &f.upper->interface().acc;
        f.lower = f.upper->interface().lower.get();
        f.upper = nullptr;
      }
      if (f.upper != nullptr) {
        if (f.upper->branch().end_acc && !report(path, *f.upper->branch().end_acc)) return false;
      } else if (f.lower->is_segment()) {
        f.lower->segment().values.for_each_value_top_first([&](std::uint32_t v) {
          path.push_back(v);
          return true;
        });
        const LowerNode* below = f.lower->segment().below.get();
        const A* acc = f.acc;
        // The frame stays to restore the path once the run's stacks are done.
        f.entry = 1;
        frames.push_back(Frame{nullptr, below, acc, path.size()});
        continue;
      } else if (f.lower->general().is_end && !report(path, *f.acc)) {
        return false;
      }
    }
    if (f.upper == nullptr && f.lower->is_segment()) {
      path.resize(f.path_len);
      frames.pop_back();
      continue;
    }
    path.resize(f.path_len);
    // Moves the frame's cursor to its next child and enters it; false once
    // none is left. Entering pushes a frame, which may move `f`: nothing
    // reads it after.
    const auto step = [&f, &path](const auto& children, auto enter) {
      while (f.entry < children.size()) {
        const auto& [value, group] = children.entries()[f.entry];
        if (f.child < group.size()) {
          const auto* next = group.entries()[f.child].second.get();
          ++f.child;
          path.push_back(value);
          enter(next);
          return true;
        }
        ++f.entry;
        f.child = 0;
      }
      return false;
    };
    const bool pushed =
        f.upper != nullptr
            ? step(f.upper->branch().children,
                   [&](const UpperNode<A>* next) { frames.push_back(Frame{next, nullptr, nullptr, path.size()}); })
            : step(f.lower->general().children, [&, acc = f.acc](const LowerNode* next) {
                frames.push_back(Frame{nullptr, next, acc, path.size()});
              });
    if (!pushed) frames.pop_back();
  }
  return true;
}

// Single-path walk of the lower part; appends values top first.
template <typename Buffer>
bool push_lower_path(const LowerNode* node, Buffer& buffer) {
  while (true) {
    while (node->is_segment()) {
      node->segment().values.for_each_value_top_first([&](std::uint32_t v) {
        buffer.push_back(v);
        return true;
      });
      node = node->segment().below.get();
    }
    const GeneralNode& g = node->general();
    if (g.is_end) return g.children.empty();
    if (g.children.size() != 1 || g.children.front().second.size() != 1) return false;
    buffer.push_back(g.children.front().first);
    node = g.children.front().second.front().second.get();
  }
}

}  // namespace detail

template <GssAccumulator A>
template <typename F>
bool LeveledGSS<A>::for_each_stack_top_first_bounded(std::size_t bound, F&& f) const {
  absl::InlinedVector<std::uint32_t, 64> path;
  std::size_t count = 0;
  return detail::walk_stacks_top_first<A>(*top_, path, [&](const auto& p, const A& acc) {
    if (count >= bound) return false;
    ++count;
    f(std::span<const std::uint32_t>(p.data(), p.size()), acc);
    return true;
  });
}

template <GssAccumulator A>
template <typename F>
bool LeveledGSS<A>::for_each_stack_len_bounded(std::size_t bound, F&& f) const {
  return for_each_stack_top_first_bounded(bound, [&](std::span<const std::uint32_t> p, const A&) { f(p.size()); });
}

template <GssAccumulator A>
template <std::size_t N>
std::optional<A> LeveledGSS<A>::single_path_top_first_and_acc(absl::InlinedVector<std::uint32_t, N>& buffer) const {
  const UpperNode<A>* node = top_.get();
  while (node->is_branch()) {
    const UpperBranchNode<A>& br = node->branch();
    if (br.end_acc || br.children.size() != 1 || br.children.front().second.size() != 1) return std::nullopt;
    buffer.push_back(br.children.front().first);
    node = br.children.front().second.front().second.get();
  }
  if (!detail::push_lower_path(node->interface().lower.get(), buffer)) return std::nullopt;
  return node->interface().acc;
}

template <GssAccumulator A>
LowerPtr LeveledGSS<A>::single_path_terminal_floor() const {
  if (!top_->is_interface()) return nullptr;
  const LowerPtr* node = &top_->interface().lower;
  while (true) {
    if ((*node)->is_segment()) {
      node = &(*node)->segment().below;
      continue;
    }
    const GeneralNode& g = (*node)->general();
    if (g.is_end) return g.children.empty() ? *node : nullptr;
    if (g.children.size() != 1 || g.children.front().second.size() != 1) return nullptr;
    node = &g.children.front().second.front().second;
  }
}

template <GssAccumulator A>
std::optional<A> LeveledGSS<A>::single_path_acc() const {
  if (!single_path_terminal_floor()) return std::nullopt;
  return top_->interface().acc;
}

template <GssAccumulator A>
bool LeveledGSS<A>::copy_single_path_stack_into(std::vector<std::uint32_t>& buffer) const {
  if (!top_->is_interface()) return false;
  buffer.clear();
  const std::size_t capacity = buffer.capacity();
  const LowerNode* node = top_->interface().lower.get();
  auto fail = [&] {
    buffer.clear();
    return false;
  };
  while (true) {
    if (node->is_segment()) {
      const DynStackVec& run = node->segment().values;
      if (buffer.size() + run.size() > capacity) return fail();
      run.for_each_value_top_first([&](std::uint32_t v) {
        buffer.push_back(v);
        return true;
      });
      node = node->segment().below.get();
      continue;
    }
    const GeneralNode& g = node->general();
    if (g.is_end) {
      if (!g.children.empty()) return fail();
      break;
    }
    if (g.children.size() != 1 || g.children.front().second.size() != 1) return fail();
    if (buffer.size() == capacity) return fail();
    buffer.push_back(g.children.front().first);
    node = g.children.front().second.front().second.get();
  }
  std::reverse(buffer.begin(), buffer.end());
  return !buffer.empty();
}

template <GssAccumulator A>
bool LeveledGSS<A>::reserve_single_segment_capacity(std::size_t) {
  if (!top_->is_interface() || !top_->interface().lower->is_segment()) return false;
  if (!top_.unique()) top_ = new_interface<A>(top_->interface().lower, top_->interface().acc);
  return true;
}

template <GssAccumulator A>
std::optional<typename LeveledGSS<A>::Stack> LeveledGSS<A>::try_single_stack_bounded(std::size_t bound) const {
  if (bound < max_depth()) return std::nullopt;
  absl::InlinedVector<std::uint32_t, 16> values;
  std::optional<A> acc = single_path_top_first_and_acc(values);
  if (!acc) return std::nullopt;
  return Stack(std::vector<std::uint32_t>(values.rbegin(), values.rend()), std::move(*acc));
}

template <GssAccumulator A>
std::optional<std::uint32_t> LeveledGSS<A>::single_top_value() const {
  return single_child_key(*top_);
}

template <GssAccumulator A>
std::optional<std::uint32_t> LeveledGSS<A>::single_exclusive_top_value() const {
  return single_child_key_without_empty(*top_);
}

// The same pre-order walk as `all_accs_satisfy`, never stopping early.
template <GssAccumulator A>
template <typename F>
void LeveledGSS<A>::for_each_acc(F&& f) const {
  (void)all_accs_satisfy([&](const A& acc) {
    f(acc);
    return true;
  });
}

template <GssAccumulator A>
template <typename F>
void LeveledGSS<A>::for_each_top_value(F&& f) const {
  for (std::uint32_t v : children_keys(*top_)) f(v);
}

// Every accumulator of every path; a node whose accumulators all passed is
// not tested again when another path reaches it (the predicate is pure).
template <GssAccumulator A>
template <typename P>
bool LeveledGSS<A>::all_accs_satisfy(P&& pred) const {
  detail::VisitedPtrs visited;
  // Inline: the commit paths ask this of small graphs on every commit.
  absl::InlinedVector<const UpperNode<A>*, 16> work{top_.get()};
  while (!work.empty()) {
    const UpperNode<A>* node = work.back();
    work.pop_back();
    if (!visited.insert(reinterpret_cast<std::uintptr_t>(node))) continue;
    if (node->is_interface()) {
      if (!pred(node->interface().acc)) return false;
      continue;
    }
    const UpperBranchNode<A>& br = node->branch();
    if (br.end_acc && !pred(*br.end_acc)) return false;
    auto entries = br.children.entries();
    for (std::size_t i = entries.size(); i-- > 0;) {
      auto group = entries[i].second.entries();
      for (std::size_t j = group.size(); j-- > 0;) work.push_back(group[j].second.get());
    }
  }
  return true;
}

// A failing accumulator fails every node on the path to it.
template <GssAccumulator A>
template <typename P>
bool LeveledGSS<A>::all_accs_satisfy(P&& pred, UpperNodeMemo<A, bool>& across) const {
  return fold_accs(
      across, true, pred, [](bool& answer, bool part) { answer = answer && part; },
      [](bool answer) { return !answer; }, "all_accs_satisfy");
}

// The path from the top is kept as frames, each with its children listed on
// entry; a branch answered in this walk is found again by its address, one
// answered in an earlier walk in `across`.
template <GssAccumulator A>
template <typename R, typename Leaf, typename Combine, typename Stops>
R LeveledGSS<A>::fold_accs(UpperNodeMemo<A, R>& across, const R& unit, Leaf&& leaf, Combine&& combine, Stops&& stops,
                           const char* operation) const {
  struct Frame {
    const UpperPtr<A>* node;
    absl::InlinedVector<const UpperPtr<A>*, 4> children;
    std::size_t next = 0;
    R answer;
  };
  absl::flat_hash_map<std::uintptr_t, R> answered;
  auto known = [&](const UpperPtr<A>& node) -> std::optional<R> {
    if (node->is_interface()) return leaf(node->interface().acc);
    if (auto it = answered.find(node.address()); it != answered.end()) return it->second;
    if (const R* hit = across.find(node, 0)) return *hit;
    return std::nullopt;
  };
  if (std::optional<R> answer = known(top_)) return std::move(*answer);
  detail::StepBudget budget(operation);
  const std::uint32_t top_depth = upper_depth(*top_);
  auto keep = [&](const UpperPtr<A>& node, const R& answer) {
    if (across.keeps(upper_depth(*node), top_depth)) across.store(node, 0, answer);
  };
  std::vector<Frame> path;
  auto enter = [&](const UpperPtr<A>& node) {
    Frame frame{&node, {}, 0, unit};
    const UpperBranchNode<A>& br = node->branch();
    for (const auto& [value, group] : br.children) {
      for (const auto& [depth, child] : group) frame.children.push_back(&child);
    }
    std::reverse(frame.children.begin(), frame.children.end());
    if (br.end_acc) combine(frame.answer, leaf(*br.end_acc));
    path.push_back(std::move(frame));
  };
  enter(top_);
  while (true) {
    budget.step();
    Frame& frame = path.back();
    if (stops(frame.answer)) {
      R answer = std::move(frame.answer);
      for (std::size_t i = path.size(); i-- > 0;) keep(*path[i].node, answer);
      return answer;
    }
    if (frame.next < frame.children.size()) {
      const UpperPtr<A>& child = *frame.children[frame.next++];
      if (std::optional<R> answer = known(child)) {
        combine(frame.answer, *answer);
      } else {
        enter(child);
      }
      continue;
    }
    Frame finished = std::move(frame);
    path.pop_back();
    keep(*finished.node, finished.answer);
    if (path.empty()) return std::move(finished.answer);
    combine(path.back().answer, finished.answer);
    answered.emplace(finished.node->address(), std::move(finished.answer));
  }
}

template <GssAccumulator A>
template <typename F>
void LeveledGSS<A>::for_each_decomposed(F&& f) const {
  if (top_->is_interface()) {
    const InterfaceNode<A>& iface = top_->interface();
    const LowerNode& lower = *iface.lower;
    if (lower.is_segment()) {
      LowerPtr rest = segment_rest_arc(lower);
      if (!lower_holds_no_stack(*rest)) f(segment_top_value(lower), LeveledGSS(new_interface<A>(rest, iface.acc)));
      return;
    }
    for (const auto& [value, group] : lower.general().children) {
      QUENLOR_INVARIANT(!group.empty(), "for_each_decomposed: empty child group");
      LowerPtr rest = group.front().second;
      for (std::size_t i = 1; i < group.size(); ++i) rest = merge_lower(rest, group.entries()[i].second);
      if (lower_holds_no_stack(*rest)) continue;
      f(value, LeveledGSS(new_interface<A>(std::move(rest), iface.acc)));
    }
    return;
  }
  for (const auto& [value, group] : top_->branch().children) {
    QUENLOR_INVARIANT(!group.empty(), "for_each_decomposed: empty child group");
    UpperPtr<A> rest = group.front().second;
    for (std::size_t i = 1; i < group.size(); ++i) rest = merge_upper(rest, group.entries()[i].second);
    if (rest->is_branch()) rest = try_promote(rest);
    if (is_empty_branch(*rest)) continue;
    f(value, LeveledGSS(std::move(rest)));
  }
}

}  // namespace quenlor::glr
