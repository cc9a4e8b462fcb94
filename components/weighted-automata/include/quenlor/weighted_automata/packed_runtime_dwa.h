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
//  - the backed store: no copy at all; section-relative offsets into the
//    shared bytes of a loaded artifact, which it keeps alive, in a wide or a
//    narrow layout. When present it answers everything.
//
// No query allocates (except `transition_token_set_ids`) or fails: any
// stored index, offset or extent out of range answers none. The builders
// are the only writers; a built automaton is immutable and may be read from
// any number of threads.
#pragma once

#include <algorithm>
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
#include "quenlor/artifact_bytes/backing.h"
#include "quenlor/artifact_bytes/varint.h"
#include "quenlor/invariant/expected.h"
#include "quenlor/lexer/tokenizer/compressed_segment.h"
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
  // Borrowed bytes of a backed store, little-endian at any alignment.
  // (start u16, end u16) pairs; a trailing partial pair is ignored.
  struct NarrowRangeBytes {
    absl::Span<const std::uint8_t> bytes;
  };
  // u16 codes as in CompactRanges, and u16 overflow values.
  struct CompactRangeBytes {
    absl::Span<const std::uint8_t> codes;
    absl::Span<const std::uint8_t> overflows;
  };
  // `count` LEB128 (gap, span) pairs from the front of `bytes`, the gap
  // counted from the previous end + 1 (0 first). A malformed varint, or a
  // start or end past u32, ends the walk.
  struct VarintRanges {
    std::uint32_t count;
    absl::Span<const std::uint8_t> bytes;
  };
  using Data = std::variant<WideRanges, NarrowRanges, CompactRanges, SharedSet, NarrowRangeBytes, CompactRangeBytes,
                            VarintRanges>;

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

// The in-place store over one fast wire section ("DWF3" to "DWF8") of a
// loaded artifact. Shares the artifact bytes (they live as long as this
// store); every offset is relative to `section_start` and every record is
// read where it lies, checked against `section_len` and the backing first.
// Only the small index tables below are decoded into memory at load.
struct BackedPackedRuntimeDwa {
  artifact_bytes::BackingRef backing;
  std::size_t section_start = 0, section_len = 0;
  bool narrow = false;
  bool label_dedup = false;
  bool split_target_weight = false;
  bool direct_token_spans = false;
  bool compact_token_ranges = false;
  std::size_t compact_overflow_locations_start = 0, compact_overflow_values_start = 0, compact_overflow_count = 0;
  std::size_t token_set_count = 0;
  std::size_t token_locations_start = 0;
  std::size_t token_word_spans_start = 0;
  std::size_t token_body_start = 0, token_body_end = 0;
  std::vector<std::uint32_t> chunk_starts, chunk_lens;
  std::vector<std::uint32_t> geometry_offsets;
  std::vector<std::array<std::uint32_t, 2>> narrow_geometry_spans;  // (first pair, count)
  std::vector<std::array<std::uint16_t, 2>> narrow_geometry_pairs;
  std::size_t weights_start = 0, weight_count = 0;
  std::size_t weight_token_ids_start = 0, weight_token_id_count = 0;
  std::size_t label_values_start = 0, label_value_count = 0, label_spans_start = 0, label_span_count = 0;
  std::size_t target_values_start = 0, target_value_count = 0, target_spans_start = 0, target_span_count = 0;
  std::size_t weight_values_start = 0, weight_value_count = 0, weight_spans_start = 0, weight_span_count = 0;
  std::size_t rows_start = 0, row_count = 0;
  std::size_t states_start = 0, state_count = 0;

  struct Parsed;
  // Each checks the section's envelope and table extents (nothing inside the
  // tables) and records where the tables start; `backing` is shared, not
  // copied. parse_dwf7 expects its caller to have tested envelope and magic.
  static Expected<Parsed, std::string> parse_dwf3(artifact_bytes::BackingRef backing, std::size_t section_start,
                                                  std::size_t section_len);
  static Expected<Parsed, std::string> parse_dwf7(artifact_bytes::BackingRef backing, std::size_t section_start,
                                                  std::size_t section_len);
  static Expected<Parsed, std::string> parse_narrow(artifact_bytes::BackingRef backing, std::size_t section_start,
                                                    std::size_t section_len, bool label_dedup,
                                                    bool split_target_weight, bool compact_token_ranges);

  // Record reads; none when the record leaves the section or the backing.
  std::optional<PackedRuntimeState> state_record(std::uint32_t state) const;
  std::optional<PackedRuntimeWeight> weight_record(std::uint32_t weight) const;
  std::optional<std::uint32_t> target_value_at(std::size_t index) const;
  std::optional<std::uint32_t> weight_value_at(std::size_t index) const;
  std::optional<std::uint32_t> weight_token_id_at(std::size_t index) const;
  std::optional<std::uint32_t> geometry_size(std::uint32_t g) const;
  std::optional<std::array<std::uint32_t, 2>> geometry_range(std::uint32_t g, std::uint32_t k) const;
  // (target, weight id) under `label`; the weight record is known to exist.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> transition(std::uint32_t state, std::int32_t label) const;
  std::optional<PackedRuntimeTokenSetView> token_set(std::uint32_t id) const;
  // Calls f(weight id) for every transition of row r that can be read.
  template <typename F>
  void for_each_row_weight(std::uint32_t row, F&& f) const;
  // The section's bytes; none when it no longer lies inside the backing.
  std::optional<absl::Span<const std::uint8_t>> section_bytes() const;

  struct Spans {
    std::uint64_t label_start, label_count, target_start, target_count, weight_start, weight_count;
  };
  std::optional<Spans> row_spans(std::uint32_t row) const;
  std::optional<std::int32_t> label_at(std::uint64_t index) const;
  // Little-endian field of `width` bytes (1 to 4) at a section offset.
  bool read(std::uint64_t offset, std::size_t width, std::uint32_t& out) const;
};

struct BackedPackedRuntimeDwa::Parsed {
  std::uint32_t start_state = 0;
  BackedPackedRuntimeDwa store;
};

class PackedRuntimeDwa {
 public:
  using Geometry = std::vector<std::array<std::uint32_t, 2>>;

  std::uint32_t start_state = 0;
  std::optional<BackedPackedRuntimeDwa> backed;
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

  // Fast wire forms. The readers return plain messages and nothing partial.
  // from_fast_wire_bytes decodes "DWF1"/"DWF2" into owned pools and reads
  // "DWF3".."DWF8" in place over a private copy; nothing refers to `bytes`
  // afterwards. from_fast_wire_bytes_backed takes `bytes` as a sub-slice of
  // `backing` at `section_start` and shares the backing (released on
  // failure, and for the owned forms, which it hands to the first reader).
  // QUENLOR_PROFILE_DWA_RUNTIME (presence, per call) prints the owned
  // reader's phase lines.
  static Expected<PackedRuntimeDwa, std::string> from_fast_wire_bytes(absl::Span<const std::uint8_t> bytes);
  static Expected<PackedRuntimeDwa, std::string> from_fast_wire_bytes_backed(absl::Span<const std::uint8_t> bytes,
                                                                             artifact_bytes::BackingRef backing,
                                                                             std::size_t section_start);

  // The writers read the automaton only and never fail on it: "DWF8" from
  // an owned narrow store, "DWF7" for large automata held as u16 pairs,
  // "DWF5"/"DWF6" when every value fits the narrow widths, else "DWF2".
  // A broken invariant (a token-set id that does not resolve) raises.
  // QUENLOR_PROFILE_DWA_LAYOUT and QUENLOR_PROFILE_DWA_FAST_WIRE (presence,
  // per call) print the layout and emit lines.
  std::vector<std::uint8_t> fast_wire_bytes() const;
  // Appends a complete form at the end of `out`; earlier bytes stay. When
  // `out` must grow, it grows once, with room for `tail_room` more bytes.
  void append_fast_wire_bytes(std::vector<std::uint8_t>& out, std::size_t tail_room = 0) const;
  // The section length of a backed automaton, the "DWF8" or "DWF7" length
  // when one of them applies, else none.
  std::optional<std::size_t> fast_wire_len() const;
  std::optional<std::size_t> direct_fast_wire_len() const;
  // Fill exactly out.size() bytes; false (maybe partly written) when the
  // form does not apply or the length differs.
  bool write_direct_fast_wire_bytes(absl::Span<std::uint8_t> out) const;
  bool write_owned_narrow_fast_wire_bytes(absl::Span<std::uint8_t> out) const;
  bool write_runtime_shaped_fast_wire_bytes(absl::Span<std::uint8_t> out) const;
  std::optional<std::size_t> owned_narrow_fast_wire_len() const;
  std::optional<std::size_t> runtime_shaped_fast_wire_len() const;
  // The conditional appenders: either a complete form or `out` unchanged.
  std::pair<bool, std::size_t> try_append_runtime_shaped_fast_wire_bytes(std::vector<std::uint8_t>& out,
                                                                         std::size_t tail_room = 0) const;
  std::optional<std::size_t> try_append_narrow_backed_fast_wire_bytes(std::vector<std::uint8_t>& out,
                                                                   std::size_t tail_room = 0) const;
  // The "DWF2" length with these chunk bodies.
  std::size_t fast_wire_len_for_chunks(absl::Span<const std::vector<std::uint8_t>> chunks) const;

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

template <typename F>
void BackedPackedRuntimeDwa::for_each_row_weight(std::uint32_t row, F&& f) const {
  auto spans = row_spans(row);
  if (!spans || spans->weight_start >= weight_value_count) return;
  // Values past the pool cannot be read, so a stored count is no bound.
  const std::uint64_t n = std::min({spans->label_count, spans->weight_count, weight_value_count - spans->weight_start});
  for (std::uint64_t k = 0; k < n; ++k) {
    if (auto w = weight_value_at(spans->weight_start + k)) f(*w);
  }
}

// Ids whose flag is set, ascending; indices past 32 bits are skipped.
std::vector<std::uint32_t> collect_used_ids(absl::Span<const bool> used);

// The compact code walk over either store: `codes` codes and `overflows`
// overflow values read through the two accessors.
template <typename Code, typename Overflow, typename F>
void walk_compact_codes(std::size_t codes, Code code_at, std::size_t overflows, Overflow overflow_at, F& f) {
  std::size_t next_overflow = 0;
  for (std::size_t i = 0; i < codes; ++i) {
    const std::uint16_t code = code_at(i);
    const std::uint32_t start = code & 0x1FFFu;
    if (code < 0xE000u) {
      f(start, start + (code >> 13));
    } else {
      if (next_overflow >= overflows) return;
      f(start, start + overflow_at(next_overflow++));
    }
  }
}

template <typename F>
void PackedRuntimeTokenSetView::for_each_range(F&& f) const {
  if (const auto* w = std::get_if<WideRanges>(&data_)) {
    for (const RangeU32& r : w->ranges) f(r[0], r[1]);
  } else if (const auto* n = std::get_if<NarrowRanges>(&data_)) {
    for (std::size_t i = 0; i + 1 < n->bounds.size(); i += 2) f(std::uint32_t{n->bounds[i]}, std::uint32_t{n->bounds[i + 1]});
  } else if (const auto* c = std::get_if<CompactRanges>(&data_)) {
    walk_compact_codes(
        c->codes.size(), [&](std::size_t i) { return c->codes[i]; }, c->overflows.size(),
        [&](std::size_t j) { return c->overflows[j]; }, f);
  } else if (const auto* s = std::get_if<SharedSet>(&data_)) {
    for (const weight::U32Range& r : s->set->ranges()) f(r.start, r.end);
  } else if (const auto* nb = std::get_if<NarrowRangeBytes>(&data_)) {
    for (std::size_t i = 0; i + 4 <= nb->bytes.size(); i += 4) {
      f(std::uint32_t{artifact_bytes::load_le<std::uint16_t>(nb->bytes.data() + i)},
        std::uint32_t{artifact_bytes::load_le<std::uint16_t>(nb->bytes.data() + i + 2)});
    }
  } else if (const auto* cb = std::get_if<CompactRangeBytes>(&data_)) {
    walk_compact_codes(
        cb->codes.size() / 2, [&](std::size_t i) { return artifact_bytes::load_le<std::uint16_t>(cb->codes.data() + 2 * i); },
        cb->overflows.size() / 2,
        [&](std::size_t j) { return artifact_bytes::load_le<std::uint16_t>(cb->overflows.data() + 2 * j); }, f);
  } else {
    const VarintRanges& v = std::get<VarintRanges>(data_);
    const std::span<const std::uint8_t> bytes(v.bytes.data(), v.bytes.size());
    std::size_t pos = 0;
    std::uint64_t next = 0;
    for (std::uint32_t k = 0; k < v.count; ++k) {
      std::uint64_t gap;
      std::uint32_t span;
      if (artifact_bytes::take_var<std::uint64_t, 10>(bytes, pos, gap, 0x01) != artifact_bytes::VarRead::Ok ||
          artifact_bytes::take_var_u32(bytes, pos, span) != artifact_bytes::VarRead::Ok) {
        return;
      }
      if (gap > 0xFFFFFFFFu || next + gap > 0xFFFFFFFFu) return;
      const std::uint64_t start = next + gap;
      const std::uint64_t end = start + span;
      if (end > 0xFFFFFFFFu) return;
      f(static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(end));
      next = end + 1;
    }
  }
}

}  // namespace quenlor::weighted_automata
