// The in-place fast wire reader: "DWF3" to "DWF8" become a backed runtime
// DWA over the loaded artifact bytes, without copying its pools.
//
// Loading walks the section once, front to back: it reads each table's
// count, checks that the table lies inside the section and records where it
// starts. Only the per-chunk and per-geometry index tables (and the narrow
// geometry pairs) are decoded into memory; the few cross-counts the forms
// carry are compared, and nothing inside the tables is examined: the queries
// bound-check every record they read. The envelope, truncation, offset and
// trailing-bytes messages of the narrow family name "DWF4" whichever of its
// four forms is read.
#include <cstring>
#include <string>

#include "quenlor/weighted_automata/packed_runtime_dwa.h"

namespace quenlor::weighted_automata {
namespace backed_wire_reader {

using Err = Unexpected<std::string>;
using Parsed = BackedPackedRuntimeDwa::Parsed;

constexpr std::uint64_t kU32Limit = std::uint64_t{1} << 32;

// Field reads and table skips over one section, with the form's messages.
class SectionCursor {
 public:
  SectionCursor(const std::uint8_t* data, std::size_t len, const char* tag) : data_(data), len_(len), tag_(tag) {}

  Expected<std::uint32_t, std::string> read(std::size_t offset, std::size_t width, const char* kind) const {
    if (offset > SIZE_MAX - width || offset + width > len_) return Err(std::string("truncated ") + tag_ + " " + kind);
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < width; ++i) v |= std::uint32_t{data_[offset + i]} << (8 * i);
    return v;
  }
  Expected<std::uint32_t, std::string> read_u32(std::size_t offset) const { return read(offset, 4, "u32"); }
  Expected<std::uint32_t, std::string> read_u16(std::size_t offset) const { return read(offset, 2, "u16"); }
  Expected<std::uint32_t, std::string> read_u24(std::size_t offset) const { return read(offset, 3, "u24"); }

  // Advances `cursor` past `bytes` and returns where the table starts.
  Expected<std::size_t, std::string> skip(std::size_t& cursor, std::uint64_t bytes, const char* label) const {
    if (bytes > SIZE_MAX - cursor) return Err(std::string("overflowing ") + tag_ + " " + label + " range");
    const std::size_t start = cursor;
    cursor += bytes;
    if (cursor > len_) return Err(std::string("truncated ") + tag_ + " " + label);
    return start;
  }
  // A u32 count at the cursor, then `count` records of `width` bytes.
  Expected<void, std::string> table(std::size_t& cursor, std::size_t width, const char* label, std::size_t& start,
                                    std::size_t& count) const {
    auto n = read_u32(cursor);
    if (!n) return Err(std::move(n.error()));
    cursor += 4;
    auto at = skip(cursor, std::uint64_t{*n} * width, label);
    if (!at) return Err(std::move(at.error()));
    start = *at;
    count = *n;
    return {};
  }

  std::size_t len() const { return len_; }

 private:
  const std::uint8_t* data_;
  std::size_t len_;
  const char* tag_;
};

#define QUENLOR_BACKED_TRY(var, expr) \
  auto var = (expr);                  \
  if (!var) return Err(std::move(var.error()))
#define QUENLOR_BACKED_CHECK(expr)                 \
  do {                                             \
    auto ok_ = (expr);                             \
    if (!ok_) return Err(std::move(ok_.error()));  \
  } while (0)

// Section `len` bytes at `start` of the backing, or the envelope message.
Expected<const std::uint8_t*, std::string> envelope(const artifact_bytes::BackingRef& backing, std::size_t start,
                                                    std::size_t len, const char* tag) {
  if (start > SIZE_MAX - len) return Err(std::string("overflowing ") + tag + " backing range");
  if (backing == nullptr || start + len > backing->size()) {
    return Err(std::string(tag) + " section is outside artifact backing");
  }
  return backing->data() + start;
}

// The geometry list of the wide forms: a u32 pair count and u32 pairs each.
Expected<void, std::string> wide_geometries(const SectionCursor& c, std::size_t& cursor, BackedPackedRuntimeDwa& b,
                                            const char* offset_message) {
  QUENLOR_BACKED_TRY(count, c.read_u32(cursor));
  cursor += 4;
  b.geometry_offsets.reserve(std::min<std::size_t>(*count, (c.len() - cursor) / 4));
  for (std::uint32_t g = 0; g < *count; ++g) {
    if (cursor >= kU32Limit) return Err(offset_message);
    b.geometry_offsets.push_back(static_cast<std::uint32_t>(cursor));
    QUENLOR_BACKED_TRY(n, c.read_u32(cursor));
    cursor += 4;
    QUENLOR_BACKED_CHECK(c.skip(cursor, std::uint64_t{*n} * 8, "geometry ranges"));
  }
  return {};
}

// The ten tables after the geometries of "DWF3" and "DWF7".
Expected<void, std::string> wide_tables(const SectionCursor& c, std::size_t& cursor, BackedPackedRuntimeDwa& b,
                                        const char* span_message) {
  QUENLOR_BACKED_CHECK(c.table(cursor, 12, "weights", b.weights_start, b.weight_count));
  QUENLOR_BACKED_CHECK(c.table(cursor, 4, "weight token ids", b.weight_token_ids_start, b.weight_token_id_count));
  QUENLOR_BACKED_CHECK(c.table(cursor, 4, "label values", b.label_values_start, b.label_value_count));
  QUENLOR_BACKED_CHECK(c.table(cursor, 8, "label spans", b.label_spans_start, b.label_span_count));
  QUENLOR_BACKED_CHECK(c.table(cursor, 4, "target values", b.target_values_start, b.target_value_count));
  QUENLOR_BACKED_CHECK(c.table(cursor, 8, "target spans", b.target_spans_start, b.target_span_count));
  QUENLOR_BACKED_CHECK(c.table(cursor, 4, "weight-id values", b.weight_values_start, b.weight_value_count));
  QUENLOR_BACKED_CHECK(c.table(cursor, 8, "weight-id spans", b.weight_spans_start, b.weight_span_count));
  if (b.label_span_count != b.target_span_count || b.label_span_count != b.weight_span_count) {
    return Err(span_message);
  }
  QUENLOR_BACKED_CHECK(c.table(cursor, 12, "rows", b.rows_start, b.row_count));
  QUENLOR_BACKED_CHECK(c.table(cursor, 8, "states", b.states_start, b.state_count));
  return {};
}

// The closing checks of every form: nothing after the states, then a start
// state below the state count (any start when there are no states).
Expected<void, std::string> closing(std::size_t cursor, std::size_t len, std::uint32_t start_state,
                                    std::size_t states, const char* tag) {
  if (cursor != len) return Err(std::string("trailing bytes in ") + tag + " runtime DWA");
  if (start_state > static_cast<std::uint32_t>(states - 1)) return Err(std::string("invalid ") + tag + " start state");
  return {};
}

BackedPackedRuntimeDwa base_store(artifact_bytes::BackingRef backing, std::size_t start, std::size_t len) {
  BackedPackedRuntimeDwa b;
  b.backing = std::move(backing);
  b.section_start = start;
  b.section_len = len;
  return b;
}

}  // namespace backed_wire_reader

Expected<BackedPackedRuntimeDwa::Parsed, std::string> BackedPackedRuntimeDwa::parse_dwf3(artifact_bytes::BackingRef backing,
                                                                 std::size_t section_start, std::size_t section_len) {
  using namespace backed_wire_reader;
  QUENLOR_BACKED_TRY(data, envelope(backing, section_start, section_len, "DWF3"));
  if (section_len < 16 || std::memcmp(*data, "DWF3", 4) != 0) return Err("invalid backed runtime DWA header");
  const SectionCursor c(*data, section_len, "DWF3");
  Parsed out{0, base_store(std::move(backing), section_start, section_len)};
  BackedPackedRuntimeDwa& b = out.store;
  QUENLOR_BACKED_TRY(start_state, c.read_u32(4));
  QUENLOR_BACKED_TRY(chunks, c.read_u32(8));
  QUENLOR_BACKED_TRY(sets, c.read_u32(12));
  out.start_state = *start_state;
  b.token_set_count = *sets;
  if (16 + std::uint64_t{*chunks} * 8 > section_len) return Err("truncated DWF3 chunk descriptors");
  std::size_t cursor = 16 + std::size_t{*chunks} * 8;
  QUENLOR_BACKED_TRY(locations, c.skip(cursor, std::uint64_t{*sets} * 4, "token locations"));
  b.token_locations_start = *locations;
  QUENLOR_BACKED_TRY(word_spans, c.skip(cursor, std::uint64_t{*sets} * 4, "token word spans"));
  b.token_word_spans_start = *word_spans;
  b.chunk_starts.reserve(*chunks);
  b.chunk_lens.reserve(*chunks);
  std::size_t set_total = 0;
  for (std::uint32_t i = 0; i < *chunks; ++i) {
    QUENLOR_BACKED_TRY(len, c.read_u32(16 + std::size_t{i} * 8));
    QUENLOR_BACKED_TRY(count, c.read_u32(20 + std::size_t{i} * 8));
    if (*count > SIZE_MAX - set_total) return Err("overflowing DWF3 token-set count");
    set_total += *count;
    if (cursor >= kU32Limit) return Err("DWF3 chunk offset exceeds u32");
    b.chunk_starts.push_back(static_cast<std::uint32_t>(cursor));
    b.chunk_lens.push_back(*len);
    cursor += *len;
    if (cursor > section_len) return Err("truncated DWF3 chunk body");
  }
  if (set_total != *sets) return Err("DWF3 token-set count mismatch");
  QUENLOR_BACKED_CHECK(wide_geometries(c, cursor, b, "DWF3 geometry offset exceeds u32"));
  QUENLOR_BACKED_CHECK(wide_tables(c, cursor, b, "DWF3 row-pool span counts do not match"));
  QUENLOR_BACKED_CHECK(closing(cursor, section_len, out.start_state, b.state_count, "DWF3"));
  return out;
}

Expected<BackedPackedRuntimeDwa::Parsed, std::string> BackedPackedRuntimeDwa::parse_dwf7(artifact_bytes::BackingRef backing,
                                                                 std::size_t section_start, std::size_t section_len) {
  using namespace backed_wire_reader;
  if (backing == nullptr || section_start > backing->size() || backing->size() - section_start < section_len ||
      section_len < 16) {
    return Err("invalid DWF7 runtime DWA header");
  }
  const SectionCursor c(backing->data() + section_start, section_len, "DWF7");
  Parsed out{0, base_store(std::move(backing), section_start, section_len)};
  BackedPackedRuntimeDwa& b = out.store;
  QUENLOR_BACKED_TRY(start_state, c.read_u32(4));
  QUENLOR_BACKED_TRY(sets, c.read_u32(8));
  QUENLOR_BACKED_TRY(pairs, c.read_u32(12));
  out.start_state = *start_state;
  b.direct_token_spans = true;
  b.token_set_count = *sets;
  std::size_t cursor = 16;
  QUENLOR_BACKED_TRY(spans, c.skip(cursor, std::uint64_t{*sets} * 12, "token spans"));
  b.token_locations_start = *spans;
  QUENLOR_BACKED_TRY(body, c.skip(cursor, std::uint64_t{*pairs} * 4, "token ranges"));
  b.token_body_start = *body;
  b.token_body_end = cursor;
  for (std::uint32_t i = 0; i < *sets; ++i) {
    QUENLOR_BACKED_TRY(start, c.read_u32(16 + std::size_t{i} * 12));
    QUENLOR_BACKED_TRY(len, c.read_u32(20 + std::size_t{i} * 12));
    if (std::uint64_t{*start} + *len > *pairs) return Err("DWF7 token span is outside range slab");
  }
  QUENLOR_BACKED_CHECK(wide_geometries(c, cursor, b, "DWF7 geometry offset exceeds u32"));
  QUENLOR_BACKED_CHECK(wide_tables(c, cursor, b, "DWF7 row-pool span counts do not match"));
  QUENLOR_BACKED_CHECK(closing(cursor, section_len, out.start_state, b.state_count, "DWF7"));
  return out;
}

Expected<BackedPackedRuntimeDwa::Parsed, std::string> BackedPackedRuntimeDwa::parse_narrow(artifact_bytes::BackingRef backing,
                                                                   std::size_t section_start, std::size_t section_len,
                                                                   bool label_dedup, bool split_target_weight,
                                                                   bool compact_token_ranges) {
  using namespace backed_wire_reader;
  QUENLOR_BACKED_TRY(data, envelope(backing, section_start, section_len, "DWF4"));
  const char* magic = compact_token_ranges  ? "DWF8"
                      : split_target_weight ? "DWF6"
                      : label_dedup         ? "DWF5"
                                            : "DWF4";
  if (section_len < 16 || std::memcmp(*data, magic, 4) != 0) return Err("invalid backed narrow runtime DWA header");
  const SectionCursor c(*data, section_len, "DWF4");
  Parsed out{0, base_store(std::move(backing), section_start, section_len)};
  BackedPackedRuntimeDwa& b = out.store;
  b.narrow = true;
  b.label_dedup = label_dedup;
  b.split_target_weight = split_target_weight;
  b.compact_token_ranges = compact_token_ranges;
  QUENLOR_BACKED_TRY(start_state, c.read_u32(4));
  QUENLOR_BACKED_TRY(sets, c.read_u32(8));
  QUENLOR_BACKED_TRY(body_len, c.read_u32(12));
  out.start_state = *start_state;
  b.token_set_count = *sets;
  if (16 + std::uint64_t{*sets} * 3 > section_len) return Err("truncated DWF4 token locations");
  b.token_locations_start = 16;
  std::size_t cursor = 16 + std::size_t{*sets} * 3;
  if (compact_token_ranges) {
    QUENLOR_BACKED_TRY(at, c.skip(cursor, std::uint64_t{*sets} * 3, "compact overflow locations"));
    b.compact_overflow_locations_start = *at;
  }
  QUENLOR_BACKED_TRY(word_spans, c.skip(cursor, std::uint64_t{*sets} * 2, "token word spans"));
  b.token_word_spans_start = *word_spans;
  QUENLOR_BACKED_TRY(body, c.skip(cursor, *body_len, "token body"));
  b.token_body_start = *body;
  b.token_body_end = cursor;
  if (compact_token_ranges) {
    if (*body_len % 2 != 0) return Err("DWF8 compact token body is not u16-aligned");
    QUENLOR_BACKED_TRY(overflows, c.read_u32(cursor));
    cursor += 4;
    QUENLOR_BACKED_TRY(values, c.skip(cursor, std::uint64_t{*overflows} * 2, "compact overflow stream"));
    b.compact_overflow_values_start = *values;
    b.compact_overflow_count = *overflows;
    std::uint32_t prev_location = 0, prev_overflow = 0;
    for (std::uint32_t i = 0; i < *sets; ++i) {
      QUENLOR_BACKED_TRY(location, c.read_u24(16 + std::size_t{i} * 3));
      QUENLOR_BACKED_TRY(overflow, c.read_u24(b.compact_overflow_locations_start + std::size_t{i} * 3));
      const std::uint32_t at = *location & ~1u;
      if (*overflow > *overflows || at > *body_len || at < prev_location || *overflow < prev_overflow) {
        return Err("invalid DWF8 compact token offsets");
      }
      prev_location = at;
      prev_overflow = *overflow;
    }
  }
  QUENLOR_BACKED_TRY(geometries, c.read_u32(cursor));
  cursor += 4;
  const std::size_t geometry_cap = std::min<std::size_t>(*geometries, (section_len - cursor) / 2);
  b.geometry_offsets.reserve(geometry_cap);
  b.narrow_geometry_spans.reserve(geometry_cap);
  for (std::uint32_t g = 0; g < *geometries; ++g) {
    if (cursor >= kU32Limit) return Err("DWF4 geometry offset exceeds u32");
    b.geometry_offsets.push_back(static_cast<std::uint32_t>(cursor));
    QUENLOR_BACKED_TRY(n, c.read_u16(cursor));
    cursor += 2;
    const std::size_t first = b.narrow_geometry_pairs.size();
    for (std::uint32_t k = 0; k < *n; ++k) {
      QUENLOR_BACKED_TRY(s, c.read_u16(cursor + std::size_t{k} * 4));
      QUENLOR_BACKED_TRY(e, c.read_u16(cursor + std::size_t{k} * 4 + 2));
      b.narrow_geometry_pairs.push_back({static_cast<std::uint16_t>(*s), static_cast<std::uint16_t>(*e)});
    }
    if (first >= kU32Limit) return Err("DWF4 geometry pair offset exceeds u32");
    b.narrow_geometry_spans.push_back({static_cast<std::uint32_t>(first), *n});
    QUENLOR_BACKED_CHECK(c.skip(cursor, std::uint64_t{*n} * 4, "geometry ranges"));
  }
  QUENLOR_BACKED_CHECK(c.table(cursor, 6, "weights", b.weights_start, b.weight_count));
  QUENLOR_BACKED_CHECK(c.table(cursor, 2, "weight token ids", b.weight_token_ids_start, b.weight_token_id_count));
  std::size_t entries_start, entries, spans_start, spans;
  if (label_dedup) {
    QUENLOR_BACKED_CHECK(c.table(cursor, 2, "label values", b.label_values_start, b.label_value_count));
    QUENLOR_BACKED_CHECK(c.table(cursor, 4, "label spans", b.label_spans_start, b.label_span_count));
    QUENLOR_BACKED_CHECK(c.table(cursor, 2, "row label ids", b.rows_start, b.row_count));
    QUENLOR_BACKED_CHECK(c.table(cursor, 4, "target-weight entries", entries_start, entries));
    QUENLOR_BACKED_CHECK(c.table(cursor, 4, "transition spans", spans_start, spans));
    if (b.row_count != spans) return Err("DWF5 row/span count mismatch");
  } else {
    QUENLOR_BACKED_CHECK(c.table(cursor, split_target_weight ? 7 : 6, "transition entries", entries_start, entries));
    QUENLOR_BACKED_CHECK(c.table(cursor, 4, "transition spans", spans_start, spans));
    b.label_values_start = entries_start;
    b.label_value_count = entries;
    b.label_spans_start = spans_start;
    b.label_span_count = spans;
    b.rows_start = 0;
    b.row_count = spans;
  }
  b.target_values_start = b.weight_values_start = entries_start;
  b.target_value_count = b.weight_value_count = entries;
  b.target_spans_start = b.weight_spans_start = spans_start;
  b.target_span_count = b.weight_span_count = spans;
  QUENLOR_BACKED_CHECK(c.table(cursor, 4, "states", b.states_start, b.state_count));
  QUENLOR_BACKED_CHECK(closing(cursor, section_len, out.start_state, b.state_count, "DWF4"));
  return out;
}

#undef QUENLOR_BACKED_CHECK
#undef QUENLOR_BACKED_TRY

Expected<PackedRuntimeDwa, std::string> PackedRuntimeDwa::from_fast_wire_bytes_backed(
    absl::Span<const std::uint8_t> bytes, artifact_bytes::BackingRef backing, std::size_t section_start) {
  using namespace backed_wire_reader;
  if (section_start > SIZE_MAX - bytes.size()) return Err("overflowing backed DWA section range");
  if (backing == nullptr || section_start + bytes.size() > backing->size()) {
    return Err("backed DWA section is outside artifact");
  }
  if (bytes.data() != backing->data() + section_start) return Err("backed DWA section does not match artifact backing");
  const bool in_place = bytes.size() >= 4 && std::memcmp(bytes.data(), "DWF", 3) == 0 && bytes[3] >= '3' &&
                        bytes[3] <= '8';
  if (!in_place) {
    // Decoded while the bytes are still held; the result keeps none of them.
    auto owned = from_fast_wire_bytes(bytes);
    backing.reset();
    return owned;
  }
  const std::size_t len = bytes.size();
  Expected<BackedPackedRuntimeDwa::Parsed, std::string> parsed = Err("invalid fast runtime DWA header");
  switch (bytes[3]) {
    case '8':
      parsed = BackedPackedRuntimeDwa::parse_narrow(std::move(backing), section_start, len, false, true, true);
      break;
    case '7':
      parsed = BackedPackedRuntimeDwa::parse_dwf7(std::move(backing), section_start, len);
      break;
    case '6':
      parsed = BackedPackedRuntimeDwa::parse_narrow(std::move(backing), section_start, len, false, true, false);
      break;
    case '5':
      parsed = BackedPackedRuntimeDwa::parse_narrow(std::move(backing), section_start, len, true, false, false);
      break;
    case '4':
      parsed = BackedPackedRuntimeDwa::parse_narrow(std::move(backing), section_start, len, false, false, false);
      break;
    default:
      parsed = BackedPackedRuntimeDwa::parse_dwf3(std::move(backing), section_start, len);
      break;
  }
  if (!parsed) return Err(std::move(parsed.error()));
  PackedRuntimeDwa out;
  out.start_state = parsed->start_state;
  out.backed = std::move(parsed->store);
  return out;
}

}  // namespace quenlor::weighted_automata
