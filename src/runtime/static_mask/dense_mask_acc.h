// `DenseMaskAcc`: the accumulator the static mask roads carry along parser
// paths. Per TSID it holds the internal tokens still allowed on the path as
// dense u64 words (token t is bit t % 64 of word t / 64; a missing word is
// zero). Word vectors are immutable once shared and held by counted
// handles, so copying an accumulator never copies words and identity
// comparisons stay cheap.
//
// Entries are kept in ascending TSID order with distinct TSIDs; vectors of
// one accumulator may differ in length. Operations that can leave nothing
// answer none: no internal token is allowed for any TSID.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>

#include "runtime/constraint/runtime_refs.h"

namespace quenlor::runtime::static_mask {

inline bool all_zero(std::span<const std::uint64_t> words) {
  return std::all_of(words.begin(), words.end(), [](std::uint64_t w) { return w == 0; });
}

using Words = std::vector<std::uint64_t>;
using SharedWords = std::shared_ptr<const Words>;

// Dense internal-token rows of shared range sets, by the set's address; an
// empty map means no rows were precomputed.
using DenseRowMap = absl::flat_hash_map<const weight::TokenSet*, SharedWords>;

struct PackedDwaDenseWeightMaskCache;
struct PackedFinalMaskCache;

// Where the walks find a set's dense row instead of reading its ranges:
// shared sets by address, the sets of a packed parser DWA by their id, and
// pooled sets of the non-DWA weight pool by their pool index.
struct DenseRows {
  const DenseRowMap* shared = nullptr;
  const PackedDwaDenseWeightMaskCache* packed = nullptr;
  const PackedFinalMaskCache* pooled = nullptr;

  DenseRows() = default;
  DenseRows(const DenseRowMap& map) : shared(&map) {}  // NOLINT(google-explicit-constructor)
  DenseRows(const DenseRowMap& map, const PackedDwaDenseWeightMaskCache* packed_rows,
            const PackedFinalMaskCache* pooled_rows = nullptr)
      : shared(&map), packed(packed_rows), pooled(pooled_rows) {}

  // The set's row; none when it has no precomputed row.
  std::optional<std::span<const std::uint64_t>> find(const RuntimeTokenSetRef& set) const;
};

// Identity of a token set within one computation: its encoding tag and the
// address and length of the storage it reads. Two sets with one key are the
// same set.
struct RuntimeTokenSetKey {
  std::uint32_t tag = 0;
  const void* data = nullptr;
  std::size_t size = 0;
  bool operator==(const RuntimeTokenSetKey&) const = default;
  static RuntimeTokenSetKey of(const RuntimeTokenSetRef& set);
};

// Remembers up to 8 (input vector, set) intersections of one computation,
// matched by vector identity; later pairs are computed but not kept.
struct SmallIntersectionCache {
  static constexpr std::size_t kEntries = 8;
  struct Entry {
    SharedWords input;
    RuntimeTokenSetKey key;
    SharedWords result;  // null: the intersection is empty
  };
  absl::InlinedVector<Entry, kEntries> entries;
};

class DenseMaskAcc {
 public:
  struct Entry {
    std::uint32_t tsid = 0;
    SharedWords words;
  };
  using Entries = absl::InlinedVector<Entry, 2>;

  DenseMaskAcc() = default;
  explicit DenseMaskAcc(Entries entries) : entries_(std::move(entries)) {}

  const Entries& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }

  // None when every word is zero.
  static std::optional<DenseMaskAcc> from_dense(std::uint32_t tsid, Words words);
  // One entry per TSID, in list order, all sharing `words`; none for no
  // TSID or an all-zero vector.
  static std::optional<DenseMaskAcc> from_dense_arc_for_tsids(std::span<const std::uint32_t> tsids,
                                                              const SharedWords& words);

  // self := self ∪ other, TSID by TSID; vectors of other holders are never
  // written (a changed entry gets a new vector).
  void merge_in_place(const DenseMaskAcc& other);
  // The union as a new accumulator (the stack graph's join).
  DenseMaskAcc merge(const DenseMaskAcc& other) const;
  // Whether every token of `other` is in this accumulator under its TSID.
  bool subsumes(const DenseMaskAcc& other) const;
  std::size_t hash() const;
  friend bool operator==(const DenseMaskAcc& a, const DenseMaskAcc& b);

  // out[w] |= words[w] of every entry over the shorter length; TSIDs ignored.
  void or_into_merged(std::span<std::uint64_t> out) const;

  // Narrows every entry by the weight's set for its TSID (a full weight
  // keeps the accumulator); an entry without a set, or left without a
  // token, drops. Results are new vectors, remembered in `cache`.
  std::optional<DenseMaskAcc> intersect_with_runtime_weight_small_cached(const RuntimeWeightRef& weight,
                                                                         const DenseRows& rows,
                                                                         SmallIntersectionCache& cache) const;

  // dense ∩ set with the length of `dense`; none when nothing is left.
  static SharedWords intersect_dense_with_runtime_token_set(std::span<const std::uint64_t> dense,
                                                            const RuntimeTokenSetRef& set, const DenseRows& rows);
  // out |= dense ∩ set over the words both have.
  static void or_dense_and_runtime_token_set_into(std::span<const std::uint64_t> dense,
                                                  const RuntimeTokenSetRef& set, const DenseRows& rows,
                                                  std::span<std::uint64_t> out);
  // f(word index, in-range bits) per word a range of the set overlaps
  // within the first `word_count` words.
  template <typename F>
  static void for_each_runtime_token_range_word(const RuntimeTokenSetRef& set, std::size_t word_count, F&& f);

 private:
  Entries entries_;
};

// The shared range set behind a token-set view, when it has one (the only
// form the dense-row map keys).
const weight::TokenSet* shared_range_set(const RuntimeTokenSetRef& set);

template <typename F>
void DenseMaskAcc::for_each_runtime_token_range_word(const RuntimeTokenSetRef& set, std::size_t word_count, F&& f) {
  const std::uint64_t limit = word_count > (UINT64_MAX / 64) ? UINT64_MAX : std::uint64_t{word_count} * 64;
  set.for_each_range([&](std::uint32_t lo, std::uint32_t hi) {
    if (lo >= limit || hi < lo) return;
    const std::uint64_t last = std::min<std::uint64_t>(hi, limit - 1);
    const std::size_t first_word = lo / 64;
    const std::size_t last_word = static_cast<std::size_t>(last / 64);
    for (std::size_t i = first_word; i <= last_word; ++i) {
      std::uint64_t m = ~std::uint64_t{0};
      if (i == first_word) m &= ~std::uint64_t{0} << (lo % 64);
      if (i == last_word && last % 64 != 63) m &= (std::uint64_t{1} << (last % 64 + 1)) - 1;
      f(i, m);
    }
  });
}

}  // namespace quenlor::runtime::static_mask
