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
#include "absl/types/span.h"
#include "quenlor/weight/range_set.h"

namespace quenlor::weight {

inline constexpr std::uint32_t kSentinelId = 0xFFFFFFFFu;

// One entry lifted out of a weight, holding its own reference to the set.
struct WeightRangeEntry {
  SharedTokenSet set;
  std::uint32_t start;
  std::uint32_t end;  // inclusive
};
using CompactEntries = absl::InlinedVector<WeightRangeEntry, 16>;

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

// Keeps up to four sorted, distinct u64 values in `values[0..count)`.
void insert_boundary(std::uint64_t (&values)[4], std::size_t& count, std::uint64_t v);

// Builds a weight from TSID runs given in ascending order, extending a pending
// run while the next one touches it and carries an equal set.
class CompactRangeBuilder {
 public:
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
