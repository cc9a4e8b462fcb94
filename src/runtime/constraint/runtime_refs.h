// Allocation-free views of a weight and of one internal-token set, whatever
// form they are stored in: an owned `Weight`, a weight of a packed run-time
// DWA, or a weight given as TSID ranges over pooled token sets. The mask
// computation and the cache builders read weights only through these
// views, so the hot paths never materialise a weight or a range set.
//
// A token set is ascending inclusive ranges in one of ten encodings (the
// tag); the byte encodings are read in place from artifact bytes and never
// fail: input that does not decode ends the set where it stops decoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "quenlor/weight/range_set.h"
#include "quenlor/weight/runtime_pool.h"
#include "quenlor/weight/weight.h"
#include "quenlor/weighted_automata/packed_runtime_dwa.h"

namespace quenlor::runtime {

class RuntimeTokenSetRef {
 public:
  // 0: (u32 first, u32 last) pairs.
  struct U32Pairs {
    std::span<const std::array<std::uint32_t, 2>> pairs;
  };
  // 1: u16 bounds, first and last of each range one after the other.
  struct U16Pairs {
    std::span<const std::uint16_t> bounds;
  };
  // 2: little-endian (u16 first, u16 last) pairs, 4 bytes each; a trailing
  // remainder is ignored.
  struct U16PairBytes {
    std::span<const std::uint8_t> bytes;
  };
  // 3: run codes: first = c & 0x1FFF; last = first + (c >> 13) below
  // 0xE000, else first + the next long length (none left ends the set).
  struct RunCodes {
    std::span<const std::uint16_t> codes;
    std::span<const std::uint16_t> long_lengths;
  };
  // 4: the same as little-endian bytes; no range when the code bytes are
  // shorter than two per code.
  struct RunCodeBytes {
    std::uint32_t count = 0;
    std::span<const std::uint8_t> codes;
    std::span<const std::uint8_t> long_lengths;
  };
  // 5: `count` LEB128 (gap u64, length u32) ranges: first = previous last
  // + 1 + gap (0 + gap for the first), last = first + length.
  struct LebRanges {
    std::uint32_t count = 0;
    std::span<const std::uint8_t> bytes;
  };
  // 6: an optional borrowed set (absent = empty).
  struct OptionalSet {
    const weight::TokenSet* set = nullptr;
  };
  // 7: the shared set held by a `Weight`.
  struct SharedSet {
    const weight::TokenSet* set = nullptr;
  };
  // 8: a borrowed set.
  struct BorrowedSet {
    const weight::TokenSet* set = nullptr;
  };
  // 9: a pooled set: LEB128 range count, then ranges as in tag 5.
  struct Pooled {
    std::span<const std::uint8_t> bytes;
    std::uint32_t index = 0;
  };
  using Data = std::variant<U32Pairs, U16Pairs, U16PairBytes, RunCodes, RunCodeBytes, LebRanges, OptionalSet,
                            SharedSet, BorrowedSet, Pooled>;

  // From any one encoding.
  template <typename T>
    requires std::is_constructible_v<Data, T>
  RuntimeTokenSetRef(T encoding) : data_(encoding) {}  // NOLINT(google-explicit-constructor)
  // The packed DWA's own view, encoding for encoding; its shared sets are
  // tag 7. The view keeps the set's id in the DWA's set store, which keys
  // the DWA's precomputed dense rows.
  static RuntimeTokenSetRef from_packed(const weighted_automata::PackedRuntimeTokenSetView& view);

  std::size_t tag() const { return data_.index(); }
  const Data& data() const { return data_; }
  // The id of a set read from a packed DWA; none for every other source.
  std::optional<std::uint32_t> packed_set_id() const {
    if (packed_set_id_ == kNoPackedSet) return std::nullopt;
    return packed_set_id_;
  }

  // f(first, last) per inclusive range, ascending, without allocating.
  template <typename F>
  void for_each_range(F&& f) const;
  bool is_empty() const;
  weight::TokenSet to_range_set() const;

 private:
  static constexpr std::uint32_t kNoPackedSet = 0xFFFFFFFF;
  Data data_;
  std::uint32_t packed_set_id_ = kNoPackedSet;
};

// A pooled weight with its entries decoded once: TSID ranges naming the
// pool's token sets by index. Shares the pool, so it may outlive the record
// it was decoded for.
struct PackedWeightIndex {
  struct Entry {
    std::uint32_t first_tsid;
    std::uint32_t last_tsid;
    std::uint32_t set;
  };
  std::shared_ptr<const weight::PackedRuntimeWeightPool> pool;
  std::vector<Entry> entries;  // ascending by TSID

  // The tag-9 view of the pool's set `set`, none when the index or its
  // bytes are invalid.
  std::optional<RuntimeTokenSetRef> set_ref(std::uint32_t set) const;
};

class RuntimeWeightRef {
 public:
  struct Owned {
    const weight::Weight* weight;
  };
  struct PackedDwa {
    const weighted_automata::PackedRuntimeDwa* dwa;
    std::uint32_t weight;
  };
  struct TsidTable {
    const PackedWeightIndex* index;
  };
  // Weight `index` of a weight pool, read in place.
  struct Pooled {
    const weight::PackedRuntimeWeightPool* pool;
    std::uint32_t index;
  };
  using Data = std::variant<Owned, PackedDwa, TsidTable, Pooled>;

  template <typename T>
    requires std::is_constructible_v<Data, T>
  RuntimeWeightRef(T form) : data_(form) {}  // NOLINT(google-explicit-constructor)
  static RuntimeWeightRef owned(const weight::Weight& w) { return Owned{&w}; }
  static RuntimeWeightRef packed(const weighted_automata::PackedRuntimeWeightRef& w) {
    return PackedDwa{w.dwa, w.weight};
  }
  static RuntimeWeightRef tsid_table(const PackedWeightIndex& index) { return TsidTable{&index}; }
  // `index` must be below the pool's weight count.
  static RuntimeWeightRef pooled(const weight::PackedRuntimeWeightPool& pool, std::uint32_t index) {
    return Pooled{&pool, index};
  }

  // The set the weight gives the TSID; none without an entry for it.
  std::optional<RuntimeTokenSetRef> token_set_for_tsid(std::uint32_t tsid) const;
  bool is_full() const;
  // f(first TSID, last TSID, set) per stored entry, in stored order; the
  // full weight has none.
  template <typename F>
  void for_each_entry(F&& f) const;
  weight::Weight to_weight() const;

 private:
  Data data_;
};

// ORs the set's tokens into `words` (clipped at the last bit).
void fill_dense_words_from_runtime_token_set(std::span<std::uint64_t> words, const RuntimeTokenSetRef& set);
// `word_count` zeroed words filled from the set.
std::shared_ptr<const std::vector<std::uint64_t>> dense_words_from_runtime_token_set(const RuntimeTokenSetRef& set,
                                                                                     std::size_t word_count);

// ---- Implementation of the templates.

namespace detail {
// One LEB128 range after `prev_end` (the previous last + 1); false when the
// bytes do not decode or the range leaves u32.
bool next_leb_range(std::span<const std::uint8_t> bytes, std::size_t& pos, std::uint64_t& prev_end,
                    std::uint32_t& first, std::uint32_t& last);
// The leading range count of a pooled set, none when it does not decode.
std::optional<std::uint32_t> pooled_count(std::span<const std::uint8_t> bytes, std::size_t& pos);
inline std::span<const std::uint8_t> pooled_span(absl::Span<const std::uint8_t> body) {
  return {body.data(), body.size()};
}
inline std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

template <typename Codes, typename Longs, typename F>
void for_each_run_code(std::size_t count, Codes&& code_at, std::size_t long_count, Longs&& long_at, F&& f) {
  std::size_t next_long = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint16_t c = code_at(i);
    const std::uint32_t first = c & 0x1FFFu;
    if (c < 0xE000u) {
      f(first, first + (c >> 13));
    } else {
      if (next_long >= long_count) return;
      f(first, first + long_at(next_long++));
    }
  }
}

template <typename F>
void for_each_leb_range(std::span<const std::uint8_t> bytes, std::size_t pos, std::uint32_t count, F&& f) {
  std::uint64_t prev_end = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t first = 0, last = 0;
    if (!next_leb_range(bytes, pos, prev_end, first, last)) return;
    f(first, last);
  }
}
}  // namespace detail

template <typename F>
void RuntimeTokenSetRef::for_each_range(F&& f) const {
  std::visit(
      [&](const auto& d) {
        using T = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<T, U32Pairs>) {
          for (const auto& p : d.pairs) f(p[0], p[1]);
        } else if constexpr (std::is_same_v<T, U16Pairs>) {
          for (std::size_t i = 0; i + 1 < d.bounds.size(); i += 2) {
            f(std::uint32_t{d.bounds[i]}, std::uint32_t{d.bounds[i + 1]});
          }
        } else if constexpr (std::is_same_v<T, U16PairBytes>) {
          for (std::size_t i = 0; i + 4 <= d.bytes.size(); i += 4) {
            f(std::uint32_t{detail::le16(&d.bytes[i])}, std::uint32_t{detail::le16(&d.bytes[i + 2])});
          }
        } else if constexpr (std::is_same_v<T, RunCodes>) {
          detail::for_each_run_code(
              d.codes.size(), [&](std::size_t i) { return d.codes[i]; }, d.long_lengths.size(),
              [&](std::size_t i) { return d.long_lengths[i]; }, f);
        } else if constexpr (std::is_same_v<T, RunCodeBytes>) {
          if (d.codes.size() / 2 < d.count) return;
          detail::for_each_run_code(
              d.count, [&](std::size_t i) { return detail::le16(&d.codes[2 * i]); }, d.long_lengths.size() / 2,
              [&](std::size_t i) { return detail::le16(&d.long_lengths[2 * i]); }, f);
        } else if constexpr (std::is_same_v<T, LebRanges>) {
          detail::for_each_leb_range(d.bytes, 0, d.count, f);
        } else if constexpr (std::is_same_v<T, Pooled>) {
          std::size_t pos = 0;
          if (const auto count = detail::pooled_count(d.bytes, pos)) detail::for_each_leb_range(d.bytes, pos, *count, f);
        } else {
          if (d.set != nullptr) {
            for (const weight::U32Range& r : d.set->ranges()) f(r.start, r.end);
          }
        }
      },
      data_);
}

template <typename F>
void RuntimeWeightRef::for_each_entry(F&& f) const {
  if (const auto* o = std::get_if<Owned>(&data_)) {
    if (o->weight->is_full()) return;
    for (const weight::TsidMapEntry& e : o->weight->range_entries()) {
      if (e.set) f(e.start, e.end, RuntimeTokenSetRef(RuntimeTokenSetRef::SharedSet{e.set.get()}));
    }
  } else if (const auto* p = std::get_if<PackedDwa>(&data_)) {
    weighted_automata::PackedRuntimeWeightEntries entries = weighted_automata::PackedRuntimeWeightRef{p->dwa, p->weight}.entries();
    while (const auto e = entries.next()) f(e->first_tsid, e->last_tsid, RuntimeTokenSetRef::from_packed(e->tokens));
  } else if (const auto* t = std::get_if<TsidTable>(&data_)) {
    const PackedWeightIndex& index = *t->index;
    for (const PackedWeightIndex::Entry& e : index.entries) {
      if (const auto set = index.set_ref(e.set)) f(e.first_tsid, e.last_tsid, *set);
    }
  } else {
    const Pooled& p = std::get<Pooled>(data_);
    for (const weight::PackedRuntimePoolEntry& e : p.pool->weight(p.index).entries()) {
      f(e.start, e.end, RuntimeTokenSetRef(RuntimeTokenSetRef::Pooled{detail::pooled_span(e.tokens.body()), e.tokens.index()}));
    }
  }
}

}  // namespace quenlor::runtime
