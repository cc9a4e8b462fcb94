// Token-set weights: immutable sets of (tokenizer-state id, token id) pairs.
//
// A `Weight` is a handle to a shared, immutable `TsidMap` from TSID ranges to
// interned token sets. Copying a handle shares the map; the map's address is
// the weight's identity (`ptr_key`), and since every constructor finishes its
// map through the process-wide interner (intern.h), equal weights are normally
// one object. Two weights are distinguished: the empty weight (no entry) and
// the full weight, a sentinel whose single entry maps TSID 0xFFFFFFFF to the
// token set {0xFFFFFFFF}; the algebra treats it as "every pair". Weights and
// token sets are safe to share between threads.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <ranges>
#include <type_traits>
#include <ostream>
#include <utility>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "absl/functional/function_ref.h"
#include "absl/types/span.h"
#include "quenlor/weight/range_set.h"

namespace quenlor::weight {

inline constexpr std::uint32_t kSentinelId = 0xFFFFFFFFu;

class WeightIntersectionIndex;
struct WeightSerde;

// One entry lifted out of a weight, holding its own reference to the set.
struct WeightRangeEntry {
  SharedTokenSet set;
  std::uint32_t start;
  std::uint32_t end;  // inclusive
};
using CompactEntries = absl::InlinedVector<WeightRangeEntry, 16>;

// Rewrites of a weight, each list in the order stated at its use.
using TsidPointOverride = std::pair<std::uint32_t, SharedTokenSet>;
struct TsidRangeOverride {
  std::uint32_t start;
  std::uint32_t end;  // inclusive
  SharedTokenSet set;
};
// Output TSIDs [start, end] take the set the source weight holds at `source`.
struct CoordinateRun {
  std::uint32_t start;
  std::uint32_t end;  // inclusive
  std::uint32_t source;
};

// A shared handle: copies share one immutable map, and nothing ever changes
// a map once a weight holds it. A moved-from weight may only be assigned or
// destroyed.
class Weight {
 public:
  // The empty weight.
  Weight();

  static Weight all();
  static Weight empty();
  // The empty weight for an empty set or start > end; otherwise `tokens`
  // (interned) over the whole range.
  static Weight from_uniform(std::uint32_t start, std::uint32_t end, TokenSet tokens);
  static Weight from_token_set_for_tsid(std::uint32_t tsid, TokenSet tokens);
  // The sequence constructors take any range. Per-TSID elements are pairs
  // (TSID, set) in ascending, distinct TSID order; runs are entries in
  // ascending, non-overlapping order. Elements with empty sets contribute
  // nothing. Owned token sets are moved out of the elements when the range
  // yields rvalues or is an owning container passed as an rvalue; otherwise
  // they are copied.
  template <typename Range>
  static Weight from_per_tsid_shared(Range&& pairs);
  static Weight from_per_tsid_shared(std::initializer_list<std::pair<std::uint32_t, SharedTokenSet>> pairs) {
    return from_per_tsid_shared<decltype(pairs)&>(pairs);
  }
  template <typename Range>
  static Weight from_per_tsid_token_sets(Range&& pairs);
  template <typename Range>
  static Weight from_tsid_runs_shared(Range&& runs);
  static Weight from_tsid_runs_shared(std::initializer_list<WeightRangeEntry> runs) {
    return from_tsid_runs_shared<decltype(runs)&>(runs);
  }

  bool is_full() const;
  bool is_empty() const { return map_->empty(); }

  // Owned copy of the set at `tsid`; {0xFFFFFFFF} on the full weight; empty
  // when not covered.
  TokenSet tokens_for_tsid(std::uint32_t tsid) const;
  // Borrowed set at `tsid` or null (plain lookup: the full weight covers only
  // TSID 0xFFFFFFFF).
  const SharedTokenSet* token_set_for_tsid_ref(std::uint32_t tsid) const;
  // The set at `tsid`; the sentinel set on the full weight; the shared empty
  // set when not covered.
  SharedTokenSet shared_tokens_for_tsid(std::uint32_t tsid) const;
  // One set per listed TSID in list order. Ascending lists are answered in
  // one pass; any other list by point lookups.
  std::vector<SharedTokenSet> shared_tokens_for_sorted_tsids(absl::Span<const std::uint32_t> tsids) const;
  // None on the full weight.
  std::optional<RangeSet> tsid_coverage() const;
  std::optional<std::uint64_t> tsid_coverage_len() const;
  // (tsid, set) when the weight is one entry over one TSID other than the
  // sentinel id.
  std::optional<std::pair<std::uint32_t, SharedTokenSet>> single_tsid_shared_entry() const;
  // The entry when there is exactly one (the full weight's sentinel included).
  std::optional<WeightRangeEntry> single_compact_entry_parts() const;
  // None on the full weight.
  std::optional<CompactEntries> compact_entries() const;
  // The entries in TSID order, borrowed (the full weight yields its sentinel).
  absl::Span<const TsidMapEntry> range_entries() const { return map_->entries(); }

  // The inline record value (weight_serde.h).
  WeightSerde to_serde() const;

  std::uintptr_t ptr_key() const { return reinterpret_cast<std::uintptr_t>(map_.get()); }
  const std::shared_ptr<const TsidMap>& shared_map() const { return map_; }

  // Content hash (equal weights hash alike); the cached form memoises it per
  // thread by identity.
  std::uint64_t structural_hash() const;
  std::uint64_t structural_hash_cached() const;

  // Union. The full weight absorbs, the empty weight is neutral, and a
  // result equal to an operand is that operand's own handle. Memoised per
  // thread by operand identity.
  Weight union_with(const Weight& other) const;
  // The same without the memo and without recognising the full weight:
  // neither operand may be full.
  static Weight union_uncached(const Weight& a, const Weight& b);
  // Unions of any number of weights, given as a range of `Weight` lvalues
  // or of pointers to weights (the weights must outlive the call). A full input returns the full weight at
  // once; no input gives the empty weight. `union_all` folds small lists
  // pairwise and hands five or more distinct inputs to the multiway union;
  // `union_all_direct` always takes the multiway path; the reconstruction
  // variant also merges the TSID ranges of repeated sets first.
  template <typename Range>
  static Weight union_all(const Range& weights);
  template <typename Range>
  static Weight union_all_direct(const Range& weights);
  static Weight union_all_reconstruction(absl::Span<const Weight> weights);
  // Maps every listed TSID to the union of the sets listed for it; pairs may
  // come in any order.
  static Weight union_single_tsid_shared_entries(absl::Span<const std::pair<std::uint32_t, SharedTokenSet>> pairs);
  // The same for pairs sorted by TSID (pairs of one TSID adjacent); sets
  // without tokens are skipped.
  static Weight union_sorted_point_entries(absl::Span<const std::pair<std::uint32_t, SharedTokenSet>> pairs);

  // Intersection. The full weight is neutral, the empty weight absorbs, and
  // a result equal to an operand is that operand's handle. `intersection`
  // goes through the per-thread public intersection memo (shared with
  // `intersection_with_index`); `intersection_uncached` takes the same short
  // cuts without it; the core `intersection_uncached_impl` takes no short
  // cut and requires operands that are not full.
  Weight intersection(const Weight& other) const;
  Weight intersection_uncached(const Weight& other) const;
  static Weight intersection_uncached_impl(const Weight& a, const Weight& b);
  // self ∩ ([start, end] x set); self must not be full.
  Weight intersect_single_parts(std::uint32_t start, std::uint32_t end, const SharedTokenSet& set) const;
  // A flat copy of the entries for intersecting this weight with many others.
  WeightIntersectionIndex intersection_index() const;
  Weight intersection_with_index(const WeightIntersectionIndex& index) const;

  // Difference, complement and the two set tests follow the sentinel
  // algebra: a weight does not know the universe of pairs, so the full
  // weight is only "everything" by convention. Hence full - W stays full for
  // any W that is neither empty nor full, W - full is empty, and the
  // complement is two-point: full <-> empty, and every other weight maps to
  // empty. Callers that really subtract from the universe handle full
  // themselves. Determinisation relies on this two-point complement.
  Weight difference(const Weight& other) const;
  // Neither operand may be full.
  static Weight difference_uncached(const Weight& a, const Weight& b);
  Weight complement() const;
  bool is_disjoint(const Weight& other) const;
  // The full weight is a subset only of itself.
  bool is_subset(const Weight& other) const;

  // The set at each listed TSID replaced (removed when the override's set is
  // empty, added where self had none); TSIDs ascending and distinct. The
  // full weight is returned unchanged.
  Weight with_sparse_tsid_overrides(absl::Span<const TsidPointOverride> overrides) const;
  // self with each range (sorted, disjoint) given the override's set, then
  // intersected with `other`. A full self is intersected without overrides.
  Weight with_sparse_tsid_range_overrides_intersection(absl::Span<const TsidRangeOverride> overrides,
                                                       const Weight& other) const;
  // Runs have non-decreasing sources and disjoint outputs; a run whose
  // source TSID self does not cover yields nothing.
  Weight lift_sorted_coordinate_runs(absl::Span<const CoordinateRun> runs) const;
  // Every set replaced by `remap(set)` (a function of the set alone returning
  // a shared set, possibly empty), TSID ranges kept; touching ranges with
  // equal results merge. Empty and full weights are returned unchanged.
  template <typename F>
  Weight remap_token_sets_preserving_tsid_ranges(F&& remap) const;

  friend bool operator==(const Weight& a, const Weight& b);
  friend std::ostream& operator<<(std::ostream& os, const Weight& w) { return os << "Weight(" << *w.map_ << ")"; }
  template <typename H>
  friend H AbslHashValue(H h, const Weight& w) {
    return H::combine(std::move(h), w.structural_hash_cached());
  }

 private:
  // The interners and the artifact-local finishers wrap finished maps.
  friend struct WeightAccess;
  explicit Weight(std::shared_ptr<const TsidMap> map) : map_(std::move(map)) {}

  std::shared_ptr<const TsidMap> map_;
};

// All entries of `w` in TSID order, each with its own reference to its set.
CompactEntries compact_entries(const Weight& w);

// The shared empty token set.
const SharedTokenSet& empty_rangeset();

// Interns a token set; see intern.h.
SharedTokenSet shared_rangeset(TokenSet tokens);

// The interned a ∩ b, an operand's own handle when the intersection equals
// it; null when the intersection is empty. The strategy is fixed per process
// by QUENLOR_EXPERIMENT_TOKEN_INTERSECTION (see `token_intersection_mode`).
SharedTokenSet shared_token_intersection(const SharedTokenSet& a, const SharedTokenSet& b);
// The memo-first strategies: containment tests then a merge, or (`sweep`) a
// single two-cursor pass whose count decides operand reuse.
SharedTokenSet shared_token_intersection_cached(const SharedTokenSet& a, const SharedTokenSet& b, bool sweep);
enum class TokenIntersectionMode : std::uint8_t { kPlain = 0, kMemo = 1, kSweep = 2 };
// Read once: "memo" and "sweep" exactly as written select those; unset (or
// not UTF-8) selects the sweep; anything else, the empty value included,
// the plain strategy.
TokenIntersectionMode token_intersection_mode();

// Keeps up to four sorted, distinct u64 values in `values[0..count)`.
void insert_boundary(std::uint64_t (&values)[4], std::size_t& count, std::uint64_t v);

// Builds a weight from TSID runs given in ascending order, extending a pending
// run while the next one touches it and carries an equal set.
// Its map comes from a small pool of the thread's and goes back there, so
// that the map grows once over many builds; the interner copies it, at its
// size, only when the weight is new.
class CompactRangeBuilder {
 public:
  CompactRangeBuilder();
  ~CompactRangeBuilder();
  CompactRangeBuilder(const CompactRangeBuilder&) = delete;
  CompactRangeBuilder& operator=(const CompactRangeBuilder&) = delete;
  void push(std::uint32_t start, std::uint32_t end, SharedTokenSet set);
  // Inserts the pending run into the map (nothing pending afterwards).
  void flush();
  // Interned result; the empty weight when nothing was pushed.
  Weight finish() &&;

 private:
  struct Pending {
    SharedTokenSet set;
    std::uint32_t start;
    std::uint32_t end;
  };
  TsidMap map_;
  std::optional<Pending> pending_;
};

template <typename Range>
Weight Weight::from_per_tsid_shared(Range&& pairs) {
  CompactRangeBuilder builder;
  for (const auto& [tsid, set] : pairs) {
    if (!set->empty()) builder.push(tsid, tsid, set);
  }
  return std::move(builder).finish();
}

template <typename Range>
Weight Weight::from_per_tsid_token_sets(Range&& pairs) {
  constexpr bool consume = !std::is_lvalue_reference_v<std::ranges::range_reference_t<Range>> ||
                           (!std::is_lvalue_reference_v<Range> && !std::ranges::view<std::remove_cvref_t<Range>>);
  CompactRangeBuilder builder;
  for (auto&& element : pairs) {
    auto& [tsid, tokens] = element;
    if (tokens.empty()) continue;
    if constexpr (consume) {
      builder.push(tsid, tsid, shared_rangeset(std::move(tokens)));
    } else {
      builder.push(tsid, tsid, shared_rangeset(TokenSet(tokens)));
    }
  }
  return std::move(builder).finish();
}

template <typename Range>
Weight Weight::from_tsid_runs_shared(Range&& runs) {
  CompactRangeBuilder builder;
  for (const WeightRangeEntry& run : runs) {
    if (!run.set->empty()) builder.push(run.start, run.end, run.set);
  }
  return std::move(builder).finish();
}

// Immutable flat copy of one weight's entries; keeps the weight alive.
class WeightIntersectionIndex {
 public:
  explicit WeightIntersectionIndex(const Weight& w) : entries_(weight::compact_entries(w)), weight_(w) {}
  absl::Span<const WeightRangeEntry> entries() const { return entries_; }
  const Weight& weight() const { return weight_; }

 private:
  CompactEntries entries_;
  Weight weight_;
};

// entry ∩ w; w must not be full.
Weight intersect_single_entry_with_weight(const WeightRangeEntry& entry, const Weight& w);
// w ∩ the weight whose entries (ascending) are given.
Weight intersect_weight_with_index(const Weight& w, absl::Span<const WeightRangeEntry> entries);

// See intern.h.
Weight finalize_weight_map(TsidMap map);

template <typename F>
Weight Weight::remap_token_sets_preserving_tsid_ranges(F&& remap) const {
  if (is_empty() || is_full()) return *this;
  TsidMap map;
  std::optional<TsidMapEntry> pending;
  for (const TsidMapEntry& e : range_entries()) {
    SharedTokenSet m = remap(e.set);
    if (m->empty()) continue;
    if (pending && pending->end != kSentinelId && pending->end + 1 == e.start && same_shared_token_set(pending->set, m)) {
      pending->end = e.end;
      continue;
    }
    if (pending) map.insert(pending->start, pending->end, std::move(pending->set));
    pending = TsidMapEntry{e.start, e.end, std::move(m)};
  }
  if (pending) map.insert(pending->start, pending->end, std::move(pending->set));
  return finalize_weight_map(std::move(map));
}

using WeightRefs = absl::InlinedVector<const Weight*, 8>;

// The union when every input is one entry over one non-sentinel TSID; none
// as soon as one is not. Inputs are neither empty nor full.
std::optional<Weight> union_all_single_tsid_entries(absl::Span<const Weight* const> weights);

namespace detail {

// Reads `weights` in order into `refs`, skipping empty ones; false as soon as
// a full weight is met (the rest is not read).
template <typename Range>
bool collect_union_inputs(const Range& weights, WeightRefs& refs) {
  using Element = std::ranges::range_reference_t<const Range>;
  constexpr bool kPointers = std::is_pointer_v<std::remove_cvref_t<Element>>;
  static_assert(kPointers || std::is_lvalue_reference_v<Element>,
                "the many-way unions keep pointers to the inputs: pass Weight lvalues or pointers");
  for (const auto& w : weights) {
    const Weight* weight;
    if constexpr (kPointers) {
      weight = w;
    } else {
      weight = &static_cast<const Weight&>(w);
    }
    if (weight->is_full()) return false;
    if (!weight->is_empty()) refs.push_back(weight);
  }
  return true;
}

Weight union_all_collected(WeightRefs& refs, bool coalesce);
// The same steps with the caller's two-way and multiway unions.
using PairUnion = absl::FunctionRef<Weight(const Weight&, const Weight&)>;
using MultiwayUnion = absl::FunctionRef<Weight(absl::Span<const Weight* const>)>;
Weight union_all_collected_with(WeightRefs& refs, PairUnion pair_union, MultiwayUnion multiway);
Weight union_all_direct_collected(WeightRefs& refs);

}  // namespace detail

template <typename Range>
Weight Weight::union_all(const Range& weights) {
  WeightRefs refs;
  if (!detail::collect_union_inputs(weights, refs)) return all();
  return detail::union_all_collected(refs, false);
}

template <typename Range>
Weight Weight::union_all_direct(const Range& weights) {
  WeightRefs refs;
  if (!detail::collect_union_inputs(weights, refs)) return all();
  return detail::union_all_direct_collected(refs);
}

}  // namespace quenlor::weight

template <>
struct std::hash<quenlor::weight::Weight> {
  std::size_t operator()(const quenlor::weight::Weight& w) const { return w.structural_hash_cached(); }
};
