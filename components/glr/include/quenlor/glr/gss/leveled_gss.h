// `LeveledGSS`: the immutable, shared graph of all live parser stacks of one
// tokenizer state, with one accumulator per stack.
//
// The graph is a handle to its top `Upper` node. Its stacks are the walks
// from the top down to a stack end (upper.h, lower.h); every node has a depth,
// the length of its longest stack, and children under one value are keyed by
// their depth. Operations are pure: they return a new graph that shares every
// unchanged node with the input, and the very input when nothing changes, so
// callers may test "unchanged" by comparing top pointers.
//
// Ownership: copying a graph copies one counted pointer; graphs may be read
// from many threads at once. Nothing here changes a node in place.
//
// Popping past the bottom: a stack of h values popped by n keeps its n top
// values off when h >= n, becomes the empty stack (with its accumulator) when
// h = n - 1, and drops out when h <= n - 2. Every road (the single-path road,
// the memoised general road, virtual stacks) follows this one rule.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "quenlor/glr/gss/lower.h"
#include "quenlor/glr/gss/disallow_alternatives.h"
#include "quenlor/glr/gss/terminals_disallowed.h"
#include "quenlor/glr/gss/upper.h"

namespace quenlor::glr {

template <GssAccumulator A>
class VirtualStack;

// Node statistics of a graph; shared nodes count once.
struct LeveledGSSSummary {
  std::size_t top_values_count = 0;
  std::size_t upperbranch_nodes = 0;
  std::size_t interface_nodes = 0;
  std::size_t lower_nodes = 0;
  std::size_t lower_general_nodes = 0;
  std::size_t lower_segment_nodes = 0;
  std::size_t total_unique_nodes = 0;
  std::size_t total_edges = 0;
  std::size_t accumulator_instances = 0;
  std::uint32_t max_depth = 0;

  friend bool operator==(const LeveledGSSSummary&, const LeveledGSSSummary&) = default;
  std::string debug_string() const;
};

// Switch QUENLOR_DISABLE_PARTIAL_SEGMENT_POP (presence, read once): when set,
// the single-path road of popn declines at a pop ending inside a segment.
bool partial_segment_pop_enabled();

template <GssAccumulator A>
class LeveledGSS {
 public:
  using Stack = std::pair<std::vector<std::uint32_t>, A>;  // values bottom first

  // The empty graph (no stack); allocates nothing after the thread's first
  // of its accumulator type (empty_upper, upper.h).
  LeveledGSS() : top_(empty_upper<A>()) {}
  explicit LeveledGSS(UpperPtr<A> top) : top_(std::move(top)) {}

  const UpperPtr<A>& top() const { return top_; }
  // Exchanges the two graphs' handles: no count changes, so a slide of
  // thousands of graphs by one slot costs a pointer exchange each.
  void swap(LeveledGSS& other) noexcept { top_.swap(other.top_); }
  // The empty-graph form: a branch with no children and no end accumulator.
  bool is_empty() const { return is_empty_branch(*top_); }
  std::uint32_t max_depth() const { return upper_depth(*top_); }

  // ---- Building from plain stacks and back.

  // Equal stacks become one whose accumulator is the left-to-right merge of
  // theirs. Children come out in ascending value order, so the result does
  // not depend on the input order.
  static LeveledGSS from_stacks(std::span<const Stack> stacks);
  // Takes the values without copying.
  static LeveledGSS from_single_stack(std::vector<std::uint32_t> values, A acc);
  // Up to 16 stacks (values bottom first) carrying one accumulator; the
  // common bottom run becomes one segment. None for no slice or more than 16.
  template <typename Slices>
  static std::optional<LeveledGSS> from_small_stack_slices_shared_prefix(const Slices& slices, A acc);
  // Nothing when the graph holds more than `limit` stacks (paths).
  std::optional<std::vector<Stack>> to_stacks(std::size_t limit) const;

  // ---- Union and equality.

  LeveledGSS merge(const LeveledGSS& other) const;
  // `*this = merge(other)`, changing in place the nodes this handle alone
  // holds: a graph that unions arrive into one by one stays cheap to grow.
  // With `across`, unions of pairs are looked up and kept there.
  void merge_in(const LeveledGSS& other, UpperUnionMemo<A>* across = nullptr);
  // Structural equality (pointer short cuts); graphs of the same stacks built
  // by different routes may differ. Stack-set equality is semantic keys.
  friend bool operator==(const LeveledGSS& a, const LeveledGSS& b) {
    return a.top_ == b.top_ || upper_equal(*a.top_, *b.top_);
  }
  // LeveledGSS { top_values: [..], max_depth: d, .. }
  std::string debug_string() const;

  // ---- Stack operations.

  LeveledGSS push(std::uint32_t value) const;
  // This graph's stacks united with `other.push(value)`. When both roots are
  // Interfaces with equal accumulators and this handle holds its root alone,
  // the root is rewritten in place (its lower node swapped for the union);
  // otherwise a new root is built. Nodes of `other` are only shared.
  static LeveledGSS absorb_push_same_acc(LeveledGSS self, std::uint32_t value, const LeveledGSS& other);
  // Pops n values from every stack (the rule at the top of this file); n <= 0
  // returns the graph itself.
  LeveledGSS popn(std::int64_t n) const;
  // The stacks whose top is `value`, with that value popped.
  LeveledGSS pop_top_value(std::uint32_t value) const;
  // With a value: the stacks whose top is that value. Without: the stacks
  // that end at the top (the empty stacks).
  LeveledGSS isolate(std::optional<std::uint32_t> top) const;
  // The accumulator of the empty stack (the one `isolate(std::nullopt)`
  // keeps), or null when there is none; it lives in the top node, so it is
  // valid while this graph is.
  const A* empty_stack_acc() const;
  // Within the top `depth` levels (every level when absent), all children of
  // one value merge into one child. depth <= 0 returns the graph itself.
  LeveledGSS fuse(std::optional<std::int64_t> depth) const;
  // A flat view of the top segment when the top is an Interface over one.
  std::optional<VirtualStack<A>> try_virtual_stack() const;

  // ---- Enumeration (depth first, a stack ending at a node before those
  // through its children, children in map order; counts paths).

  // f(span of values, top first; const A&). False, after `bound` calls, when
  // there are more stacks than `bound`.
  template <typename F>
  bool for_each_stack_top_first_bounded(std::size_t bound, F&& f) const;
  template <typename F>
  bool for_each_stack_len_bounded(std::size_t bound, F&& f) const;
  // Appends the single stack's values, top first, and returns its
  // accumulator; nothing when the graph is not exactly one stack.
  template <std::size_t N>
  std::optional<A> single_path_top_first_and_acc(absl::InlinedVector<std::uint32_t, N>& buffer) const;

  // ---- Single-path queries.

  LowerPtr single_path_terminal_floor() const;
  std::optional<A> single_path_acc() const;
  // Writes the single stack bottom first into `buffer` without growing it.
  bool copy_single_path_stack_into(std::vector<std::uint32_t>& buffer) const;
  std::optional<Stack> try_single_stack_bounded(std::size_t bound) const;
  // True when the root is an Interface over a segment: the root is then held
  // by this handle alone (copied when shared), so the top run can be
  // rewritten by swapping the root's lower node. A run needs no room
  // reserved: a push claims the next free slot of its chunk, and a full
  // chunk chains a new one without copying the run.
  bool reserve_single_segment_capacity(std::size_t capacity);
  std::optional<std::uint32_t> single_top_value() const;
  std::optional<std::uint32_t> single_exclusive_top_value() const;

  // ---- Traversals.

  // Every accumulator held by a distinct node, once, parent before children.
  template <typename F>
  void for_each_acc(F&& f) const;
  template <typename F>
  void for_each_top_value(F&& f) const;
  template <typename P>
  bool all_accs_satisfy(P&& pred) const;
  // The same, taking and keeping the answers of branch nodes in `across`,
  // which serves this one predicate only.
  template <typename P>
  bool all_accs_satisfy(P&& pred, UpperNodeMemo<A, bool>& across) const;
  // A fold over the accumulators under each branch node, post-order: an
  // interface answers `leaf(acc)`; a branch starts from `unit`, then
  // `combine(answer, part)` takes `leaf` of its end accumulator and each
  // child's answer, children last to first (the order in which
  // `partition_by_accumulator_at_most` meets accumulators). An answer for which `stops` holds is the
  // answer of every node above it, so the walk ends there. Branch answers
  // are taken from and kept in `across` (one fold per memo; only the levels
  // it keeps below the top are stored); the steps count
  // against the operation budget under `operation`.
  template <typename R, typename Leaf, typename Combine, typename Stops>
  R fold_accs(UpperNodeMemo<A, R>& across, const R& unit, Leaf&& leaf, Combine&& combine, Stops&& stops,
              const char* operation) const;
  // f(top value, graph of the stacks under it with that value removed).
  template <typename F>
  void for_each_decomposed(F&& f) const;

  // ---- Accumulator maps (f runs once per distinct accumulator).

  template <GssAccumulator B, typename F>
  LeveledGSS<B> apply(F&& f) const;
  // f returns std::optional<B>; stacks mapped to nothing are removed.
  template <GssAccumulator B, typename F>
  LeveledGSS<B> apply_and_prune(F&& f) const;
  // f returns std::optional<A>; unchanged nodes come back as themselves and
  // rebuilt branches are not promoted.
  template <typename F>
  LeveledGSS apply_and_prune_no_promote(F&& f) const;
  // The two above, taking and keeping the results of branch nodes in
  // `across` under `tag`: the caller gives one tag to every call with the
  // same f (as for apply_and_prune_keeping_unchanged below).
  template <GssAccumulator B, typename F>
  LeveledGSS<B> apply_and_prune(F&& f, UpperNodeMemo<A, UpperPtr<B>>& across, std::uint64_t tag) const;
  template <typename F>
  LeveledGSS apply_and_prune_no_promote(F&& f, UpperNodeMemo<A, UpperPtr<A>>& across, std::uint64_t tag) const;
  // The same, and rebuilt branches promoted: what a commit keeps, so that
  // branches whose accumulators became equal fold back into one node.
  template <typename F>
  LeveledGSS apply_and_prune_keeping_unchanged(F&& f) const;
  // The same, taking and keeping the results of branch nodes in `across`
  // under `tag`: the caller gives one tag to every call with the same f.
  template <typename F>
  LeveledGSS apply_and_prune_keeping_unchanged(F&& f, UpperNodeMemo<A, UpperPtr<A>>& across,
                                               std::uint64_t tag) const;

  // ---- Counts and partitions.

  LeveledGSSSummary summary() const;
  std::size_t node_count_at_most(std::size_t cap) const;
  std::size_t path_count_at_most(std::size_t cap) const;
  std::optional<A> uniform_accumulator() const;
  std::optional<LeveledGSS> with_uniform_accumulator(A acc) const;
  std::optional<std::vector<std::pair<LeveledGSS<UnitAcc>, A>>> partition_by_accumulator_at_most(
      std::size_t max_parts, std::size_t max_upper_nodes) const;

 private:
  std::optional<LeveledGSS> popn_single_interface_path(std::int64_t n) const;

  UpperPtr<A> top_;
};

}  // namespace quenlor::glr

#include "quenlor/glr/gss/detail/gss_build.h"
#include "quenlor/glr/gss/detail/gss_enumerate.h"
#include "quenlor/glr/gss/detail/gss_stack_ops.h"
#include "quenlor/glr/gss/detail/gss_maps.h"
#include "quenlor/glr/gss/detail/gss_counts.h"
#include "quenlor/glr/gss/virtual_stack.h"

namespace quenlor::glr {
extern template class LeveledGSS<TerminalsDisallowed>;
extern template class LeveledGSS<DisallowAlternatives>;
extern template class LeveledGSS<UnitAcc>;
extern template class SortedChildMap<LowerPtr, 2>;
extern template class SortedChildMap<LowerGroup, 4>;
extern template class SortedChildMap<UpperPtr<DisallowAlternatives>, 2>;
extern template class SortedChildMap<UpperGroup<DisallowAlternatives>, 4>;
extern template UpperPtr<DisallowAlternatives> merge_upper(const UpperPtr<DisallowAlternatives>&,
                                                           const UpperPtr<DisallowAlternatives>&);
extern template UpperPtr<UnitAcc> merge_upper(const UpperPtr<UnitAcc>&, const UpperPtr<UnitAcc>&);
}  // namespace quenlor::glr
