// `VirtualStack`: one stack whose top part is held flat, for deterministic
// stretches of parsing that push and pop without building graph nodes.
//
// It stands for the stacks of `below`, each with `values` (bottom first) and
// then `pending_top` on top, all carrying `acc`. A push only records the
// pending top; the value is written into `values` at the next push or when
// the stack turns back into a graph. Between operations, an empty flat part
// never sits over a segment: `pop` loads the segment's run instead.
//
// Ownership: the virtual stack owns its handle on `values` (whose chunks graph
// nodes may share; a push only claims slots no other run sees) and shares
// `below` with graphs. It belongs to one thread; nodes it builds are ordinary
// immutable graph nodes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "quenlor/glr/gss/leveled_gss.h"

namespace quenlor::glr {

template <GssAccumulator A>
class VirtualStack {
 public:
  VirtualStack(DynStackVec values, A acc, LowerPtr below)
      : values_(std::move(values)), acc_(std::move(acc)), below_(std::move(below)) {}

  const DynStackVec& values() const { return values_; }
  std::optional<std::uint32_t> pending_top() const { return pending_top_; }
  const A& acc() const { return acc_; }
  const LowerPtr& below() const { return below_; }
  // Flat values, the pending top, and the run of a segment directly below.
  std::size_t visible_depth() const {
    std::size_t depth = values_.size() + (pending_top_ ? 1 : 0);
    if (below_->is_segment()) depth += below_->segment().run_len;
    return depth;
  }

  void push(std::uint32_t value) {
    if (pending_top_) realize_push(*pending_top_);
    pending_top_ = value;
  }

  // Removes up to n values; returns how many could not be popped because a
  // General node was reached (the caller pops those on the graph).
  std::size_t pop(std::size_t n) {
    if (n > 0 && pending_top_) {
      pending_top_.reset();
      --n;
    }
    while (n > 0) {
      const std::size_t k = n < values_.size() ? n : values_.size();
      values_.truncate(values_.size() - k);
      n -= k;
      if (n == 0 || !below_->is_segment()) break;
      load_below();
    }
    if (values_.empty() && !pending_top_ && below_->is_segment()) load_below();
    return n;
  }

  // Makes `value` the top in place of the current top; false when the flat
  // part holds no top.
  bool replace_top(std::uint32_t value) {
    if (!pending_top_) {
      if (values_.empty()) return false;
      values_.truncate(values_.size() - 1);
    }
    pending_top_ = value;
    return true;
  }

  // The value at depth i (0 is the top) among the flat values, the pending
  // top and the segment runs below; none below them.
  std::optional<std::uint32_t> value_at_depth(std::size_t i) const { return value_at(i); }

  // Writes `value` at the end of the flat run.
  void realize_push(std::uint32_t value) { values_.push(value); }

  LeveledGSS<A> into_gss() && {
    realize_pending();
    if (values_.empty()) return LeveledGSS<A>(new_interface<A>(std::move(below_), std::move(acc_)));
    return LeveledGSS<A>(new_interface<A>(new_segment(std::move(values_), std::move(below_)), std::move(acc_)));
  }

  LeveledGSS<A> into_gss_after_popping(std::size_t n) && {
    realize_pending();
    const std::size_t left = pop(n);
    LeveledGSS<A> graph = std::move(*this).into_gss();
    return left == 0 ? graph : graph.popn(static_cast<std::int64_t>(left));
  }

  // Pops n, then pushes each sequence (bottom first) as one alternative
  // continuation; none when the pop leaves the flat part or a sequence is
  // empty.
  template <typename Branches>
  std::optional<LeveledGSS<A>> into_gss_after_popping_and_pushing_branches(std::size_t n, const Branches& branches) && {
    LowerPtr base;
    if (!pop_to_base(n, base)) return std::nullopt;
    LowerChildren children;
    for (const auto& branch : branches) {
      std::span<const std::uint32_t> seq(branch);
      if (seq.empty()) return std::nullopt;
      LowerPtr node = base;
      for (std::size_t i = 0; i + 1 < seq.size(); ++i) node = new_segment(DynStackVec::unit(seq[i]), std::move(node));
      const std::uint32_t top = seq.back();
      if (const LowerGroup* group = children.find(top)) node = merge_lower(lower_group_child(*group), node);
      children.insert(top, single_lower_group(std::move(node)));
    }
    if (children.empty()) return LeveledGSS<A>(new_interface<A>(std::move(base), std::move(acc_)));
    return LeveledGSS<A>(new_interface<A>(new_lower(std::move(children), false), std::move(acc_)));
  }

  // Each top value is one continuation of one value; repeats are skipped.
  std::optional<LeveledGSS<A>> into_gss_after_popping_and_pushing_single_branches(
      std::size_t n, std::span<const std::uint32_t> tops) && {
    return std::move(*this).single_branches(n, tops, false);
  }

  // As above; the caller guarantees the values are distinct.
  std::optional<LeveledGSS<A>> into_gss_after_popping_and_pushing_unique_single_branches(
      std::size_t n, std::span<const std::uint32_t> tops) && {
    return std::move(*this).single_branches(n, tops, true);
  }

  // The value v when this stack is `other` with exactly v pushed on top.
  std::optional<std::uint32_t> single_top_extension_of(const VirtualStack& other) const {
    const std::size_t depth = visible_depth();
    const std::size_t other_depth = other.visible_depth();
    if (depth != other_depth + 1) return std::nullopt;
    for (std::size_t i = 1; i <= other_depth; ++i) {
      auto mine = value_at(i);
      auto theirs = other.value_at(i - 1);
      if (!mine || !theirs || *mine != *theirs) return std::nullopt;
    }
    return value_at(0);
  }

 private:
  void realize_pending() {
    if (pending_top_) {
      const std::uint32_t value = *pending_top_;
      pending_top_.reset();
      realize_push(value);
    }
  }

  void load_below() {
    LowerPtr segment = std::move(below_);
    values_ = segment->segment().values;
    below_ = segment->segment().below;
  }

  bool pop_to_base(std::size_t n, LowerPtr& base) {
    realize_pending();
    if (pop(n) != 0) return false;
    base = values_.empty() ? below_ : new_segment(std::move(values_), below_);
    return true;
  }

  std::optional<LeveledGSS<A>> single_branches(std::size_t n, std::span<const std::uint32_t> tops, bool unique) && {
    LowerPtr base;
    if (!pop_to_base(n, base)) return std::nullopt;
    if (tops.empty()) return LeveledGSS<A>(new_interface<A>(std::move(base), std::move(acc_)));
    const std::uint32_t depth = base->depth;
    std::vector<std::pair<std::uint32_t, LowerGroup>> entries;
    entries.reserve(tops.size());
    LowerGroup group;
    group.insert(depth, base);
    for (std::uint32_t v : tops) {
      if (!unique && std::any_of(entries.begin(), entries.end(), [v](const auto& e) { return e.first == v; })) continue;
      entries.emplace_back(v, group);
    }
    if (!unique) {
      LowerChildren children = LowerChildren::from_entries_inline(std::move(entries));
      return LeveledGSS<A>(new_interface<A>(new_lower(std::move(children), false), std::move(acc_)));
    }
    LowerChildren children = LowerChildren::from_entries_inline(std::move(entries));
    return LeveledGSS<A>(new_interface<A>(new_lower_precanonicalized(std::move(children), false), std::move(acc_)));
  }

  // The value at position i from the top (0 is the top), or none when it
  // lies below the segment chain.
  std::optional<std::uint32_t> value_at(std::size_t i) const {
    if (pending_top_) {
      if (i == 0) return *pending_top_;
      --i;
    }
    if (i < values_.size()) return values_.at(values_.size() - 1 - i);
    i -= values_.size();
    const LowerNode* node = below_.get();
    while (node->is_segment()) {
      const DynStackVec& run = node->segment().values;
      if (i < run.size()) return run.at(run.size() - 1 - i);
      i -= run.size();
      node = node->segment().below.get();
    }
    return std::nullopt;
  }

  DynStackVec values_;
  std::optional<std::uint32_t> pending_top_;
  A acc_;
  LowerPtr below_;
};

// The stacks of `graph` united with those of `stack`, which callers hold
// right after a push (a stack with no value leaves the graph as it is). With
// an Interface root of an equal accumulator the top value goes over the
// stack's rest as one edge, in place when the graph holds its root alone.
template <GssAccumulator A>
LeveledGSS<A> absorb_vstack_same_acc_owned(LeveledGSS<A> graph, VirtualStack<A> stack) {
  if (!stack.pending_top() && stack.values().empty()) return graph;
  if (graph.is_empty()) return std::move(stack).into_gss();
  if (!graph.top()->is_interface() || !(graph.top()->interface().acc == stack.acc())) {
    return graph.merge(std::move(stack).into_gss());
  }
  const std::uint32_t top = stack.pending_top() ? *stack.pending_top() : stack.values().top();
  stack.pop(1);  // the pending top or the last flat value
  LowerPtr rest = stack.values().empty() ? stack.below() : new_segment(stack.values(), stack.below());
  return LeveledGSS<A>::absorb_push_same_acc(std::move(graph), top, LeveledGSS<A>(new_interface<A>(std::move(rest), stack.acc())));
}

template <GssAccumulator A>
std::optional<VirtualStack<A>> LeveledGSS<A>::try_virtual_stack() const {
  if (!top_->is_interface() || !top_->interface().lower->is_segment()) return std::nullopt;
  const SegmentNode& seg = top_->interface().lower->segment();
  return VirtualStack<A>(seg.values, top_->interface().acc, seg.below);
}

// Declared here, after the definition, so that this header compiles whether
// it or leveled_gss.h (which includes it at its end) comes first.
extern template class VirtualStack<DisallowAlternatives>;

}  // namespace quenlor::glr
