// The read-optimised form of a DWA that the engine queries on every commit
// and mask step.
//
// States point to rows; a row is a run of (label, target, weight id) in
// three value pools; a weight is a geometry (sorted TSID ranges, pooled)
// plus one token-set id per range; token sets are stored once, by id.
// Two stores answer the queries:
//  - the owned store: flat pools, with the token sets in 1024-set chunks,
//    in one flat table of u16 or u32 pairs, or as the shared sets themselves
//    (the first of materialized, u16 pairs, u32 pairs, chunks present wins);
//  - the owned narrow store: byte-packed states (4 bytes), transitions
//    (7 bytes: label u16, target u24, weight u16; label 0xFFFF stands for
//    the reserved label 0x7FFFFFFE), weights (6 bytes) and a u16 token-range
//    stream in pair or compact-code form; geometries stay in the owned pool.
//    When present it answers everything but geometries.
//
// No query allocates (except `transition_token_set_ids`) or fails: any
// stored index, offset or extent out of range answers none. The builders
// are the only writers; a built automaton is immutable and may be read from
// any number of threads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "absl/types/span.h"
#include "quenlor/invariant/expected.h"
#include "quenlor/lexer/compressed_segment.h"
#include "quenlor/weight/weight.h"
#include "quenlor/weighted_automata/dwa.h"
#include "quenlor/weighted_automata/packed_pooled.h"

namespace quenlor::weighted_automata {

using lexer::SharedTable;

inline constexpr std::int32_t kReservedLabel = 0x7FFFFFFE;
inline constexpr std::uint32_t kNoFinalWeight = 0xFFFFFFFFu;
inline constexpr std::size_t kTokenSetChunkSize = 1024;

// Mask words of 64 tokens touched by the ranges, counted per range,
// saturating at 2^32 - 1.
std::uint32_t add_word_spans(std::uint32_t acc, std::uint32_t start, std::uint32_t end);

struct PackedRuntimeTokenSetSpan {
  std::uint32_t start = 0;
  std::uint32_t len = 0;
  std::uint32_t word_spans = 0;
  friend bool operator==(const PackedRuntimeTokenSetSpan&, const PackedRuntimeTokenSetSpan&) = default;
};

using RangeU32 = std::array<std::uint32_t, 2>;

struct PackedRuntimeTokenSetChunk {
  std::vector<RangeU32> ranges;
  std::vector<PackedRuntimeTokenSetSpan> spans;  // start/len count ranges
  friend bool operator==(const PackedRuntimeTokenSetChunk&, const PackedRuntimeTokenSetChunk&) = default;
};

struct PackedRuntimeTokenSetLocation {
  std::uint32_t chunk = 0;
  std::uint32_t local = 0;
  friend bool operator==(const PackedRuntimeTokenSetLocation&, const PackedRuntimeTokenSetLocation&) = default;
};

// Sequences of one element type; spans are (start, length) into `values`.
template <typename T>
struct PackedRuntimeSeqPool {
  SharedTable<T> values;
  SharedTable<std::array<std::uint32_t, 2>> spans;

  friend std::ostream& operator<<(std::ostream& os, const PackedRuntimeSeqPool& p) {
    os << "PackedRuntimeSeqPool { values: [";
    for (std::size_t i = 0; i < p.values.size(); ++i) os << (i ? ", " : "") << p.values[i];
    os << "], spans: [";
    for (std::size_t i = 0; i < p.spans.size(); ++i) os << (i ? ", " : "") << "[" << p.spans[i][0] << ", " << p.spans[i][1] << "]";
    return os << "] }";
  }
};

struct PackedRuntimeRow {
  std::uint32_t labels = 0, targets = 0, weights = 0;
};

struct PackedRuntimeState {
  std::uint32_t row = 0;
  std::uint32_t final_weight = kNoFinalWeight;
  friend bool operator==(const PackedRuntimeState&, const PackedRuntimeState&) = default;
};

struct PackedRuntimeWeight {
  std::uint32_t geometry = 0;
  std::uint32_t token_ids_start = 0;
  std::uint32_t full = 0;
  friend bool operator==(const PackedRuntimeWeight&, const PackedRuntimeWeight&) = default;
};

struct OwnedNarrowPackedRuntimeDwa {
  SharedTable<std::uint16_t> token_ranges;
  // start = 2 * offset in `token_ranges` + form bit (1: pairs, 0: codes).
  SharedTable<PackedRuntimeTokenSetSpan> token_spans;
  SharedTable<std::uint32_t> token_range_overflow_starts;
  SharedTable<std::uint16_t> token_range_overflows;
  SharedTable<std::uint8_t> transitions;  // 7 bytes each
  SharedTable<std::uint32_t> spans;       // per row: start * 1024 + count
  SharedTable<std::uint8_t> states;       // 4 bytes each: row, final + 1
  SharedTable<std::uint8_t> weights;      // 6 bytes each
  SharedTable<std::uint16_t> weight_token_ids;
};

// Borrowed view of one stored token set, in its stored encoding.
class PackedRuntimeTokenSetView {
 public:
  struct WideRanges {
    absl::Span<const RangeU32> ranges;
  };
  // Start and end of each range, one after the other.
  struct NarrowRanges {
    absl::Span<const std::uint16_t> bounds;
  };
  // Code c: start = c & 0x1FFF; length - 1 = c >> 13 below 0xE000, else the
  // next overflow value.
  struct CompactRanges {
    absl::Span<const std::uint16_t> codes;
    absl::Span<const std::uint16_t> overflows;
  };
  struct SharedSet {
    const weight::TokenSet* set;
  };
  using Data = std::variant<WideRanges, NarrowRanges, CompactRanges, SharedSet>;

  PackedRuntimeTokenSetView(std::uint32_t id, std::uint32_t word_spans, Data data)
      : id_(id), word_spans_(word_spans), data_(data) {}

  std::uint32_t id() const { return id_; }
  std::uint32_t word_spans() const { return word_spans_; }
  const Data& data() const { return data_; }

  // Calls f(start, end) for each inclusive range in order. A compact set
  // whose overflow values run out stops before the range that needs one.
  template <typename F>
  void for_each_range(F&& f) const;
  std::vector<weight::U32Range> to_ranges() const;

 private:
  std::uint32_t id_;
  std::uint32_t word_spans_;
  Data data_;
};

class PackedRuntimeDwa;
class PackedRuntimeWeightEntries;

// A weight of one automaton, by id; borrows the automaton.
struct PackedRuntimeWeightRef {
  const PackedRuntimeDwa* dwa = nullptr;
  std::uint32_t weight = 0;

  // None for a full weight, a missing weight or a TSID outside its ranges.
  std::optional<PackedRuntimeTokenSetView> token_set_for_tsid(std::uint32_t tsid) const;
  PackedRuntimeWeightEntries entries() const;
};

struct PackedRuntimeWeightEntry {
  std::uint32_t first_tsid;
  std::uint32_t last_tsid;
  PackedRuntimeTokenSetView tokens;
};

// (TSID range, token set) per geometry range; nothing for a full or missing
// weight; ends at the first lookup that fails.
class PackedRuntimeWeightEntries {
 public:
  std::optional<PackedRuntimeWeightEntry> next();

 private:
  friend struct PackedRuntimeWeightRef;
  const PackedRuntimeDwa* dwa_ = nullptr;
  std::uint32_t index_ = 0, count_ = 0, geometry_ = 0, token_ids_start_ = 0;
};

struct PackedRuntimeTransition {
  std::uint32_t target;
  PackedRuntimeWeightRef weight;
};

class PackedRuntimeDwa {
 public:
  using Geometry = std::vector<std::array<std::uint32_t, 2>>;

  std::uint32_t start_state = 0;
  std::optional<OwnedNarrowPackedRuntimeDwa> owned_narrow;
  std::vector<PackedRuntimeTokenSetChunk> token_set_chunks;
  std::vector<PackedRuntimeTokenSetLocation> token_set_locations;
  std::optional<SharedTable<RangeU32>> flat_token_ranges;
  // Start and end of every range, two values per range (spans count ranges).
  std::optional<SharedTable<std::uint16_t>> flat_token_ranges_u16;
  std::optional<SharedTable<PackedRuntimeTokenSetSpan>> flat_token_spans;
  std::optional<std::vector<weight::SharedTokenSet>> materialized_token_sets;
  std::optional<SharedTable<std::uint32_t>> materialized_token_word_spans;
  std::vector<Geometry> geometries;
  SharedTable<PackedRuntimeWeight> weights;
  SharedTable<std::uint32_t> weight_token_ids;
  PackedRuntimeSeqPool<std::int32_t> label_pool;
  PackedRuntimeSeqPool<std::uint32_t> target_pool;
  PackedRuntimeSeqPool<std::uint32_t> weight_id_pool;
  SharedTable<PackedRuntimeRow> rows;
  SharedTable<PackedRuntimeState> states;

  // The pooled road for automata whose rows are not shared, the shared-rows
  // road otherwise. Errors are plain messages; only counts past 32 bits or
  // inconsistent pooled parts produce them. QUENLOR_PROFILE_DWA_RUNTIME_BUILD
  // (presence, read per call) prints the build's phase lines.
  static Expected<PackedRuntimeDwa, std::string> from_dwa(const DWA& dwa);
  static Expected<PackedRuntimeDwa, std::string> from_pooled_parts(PackedPooledParts parts, std::uint32_t start_state);
  static Expected<PackedRuntimeDwa, std::string> from_shared_dwa_direct(const DWA& dwa);
  // Reads "DWP6" bytes (packed_dwp6.h) straight into the owned store, token
  // sets in the format's 64-set chunks. QUENLOR_PROFILE_DWA_RUNTIME
  // (presence, read per call) prints the phase lines.
  static Expected<PackedRuntimeDwa, std::string> from_packed_bytes(absl::Span<const std::uint8_t> bytes);

  std::optional<PackedRuntimeTransition> transition(std::uint32_t state, std::int32_t label) const;
  std::optional<PackedRuntimeWeightRef> final_weight(std::uint32_t state) const;
  std::optional<PackedRuntimeState> state_record(std::uint32_t state) const;
  std::optional<PackedRuntimeWeight> weight_record(std::uint32_t weight) const;
  std::optional<std::uint32_t> target_value_at(std::size_t index) const;
  std::optional<std::uint32_t> weight_value_at(std::size_t index) const;
  std::optional<std::uint32_t> weight_token_id_at(std::size_t index) const;
  std::optional<PackedRuntimeTokenSetView> token_set(std::uint32_t id) const;
  // Ascending ids of the token sets that transition weights (not final
  // weights alone) refer to.
  std::vector<std::uint32_t> transition_token_set_ids() const;

  std::size_t state_count() const;
  std::size_t row_count() const;
  std::size_t weight_count() const;
  std::size_t token_set_count() const;
  // Range count of geometry g, and its k-th range.
  std::optional<std::uint32_t> geometry_size(std::uint32_t g) const;
  std::optional<std::array<std::uint32_t, 2>> geometry_range(std::uint32_t g, std::uint32_t k) const;

 private:
  struct RowSpans {
    std::uint32_t label_start, count;
    std::uint32_t target_start, target_count;
    std::uint32_t weight_start, weight_count;
  };
  std::optional<RowSpans> row_spans(std::uint32_t row) const;
};

// Ids whose flag is set, ascending; indices past 32 bits are skipped.
std::vector<std::uint32_t> collect_used_ids(absl::Span<const bool> used);

template <typename F>
void PackedRuntimeTokenSetView::for_each_range(F&& f) const {
  if (const auto* w = std::get_if<WideRanges>(&data_)) {
    for (const RangeU32& r : w->ranges) f(r[0], r[1]);
  } else if (const auto* n = std::get_if<NarrowRanges>(&data_)) {
    for (std::size_t i = 0; i + 1 < n->bounds.size(); i += 2) f(std::uint32_t{n->bounds[i]}, std::uint32_t{n->bounds[i + 1]});
  } else if (const auto* c = std::get_if<CompactRanges>(&data_)) {
    std::size_t next_overflow = 0;
    for (std::uint16_t code : c->codes) {
      const std::uint32_t start = code & 0x1FFFu;
      if (code < 0xE000u) {
        f(start, start + (code >> 13));
      } else {
        if (next_overflow >= c->overflows.size()) return;
        f(start, start + c->overflows[next_overflow++]);
      }
    }
  } else {
    for (const weight::U32Range& r : std::get<SharedSet>(data_).set->ranges()) f(r.start, r.end);
  }
}

}  // namespace quenlor::weighted_automata
