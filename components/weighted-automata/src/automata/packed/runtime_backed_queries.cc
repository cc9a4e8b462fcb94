// Queries of the backed runtime DWA: every record is read where it lies in
// the shared artifact bytes.
//
// The section was checked once at load (envelope, table extents, a few
// cross-counts); the records themselves were not. So every read here first
// checks that its field lies inside the section and inside the backing, and
// a failed check answers none. Reads are unaligned little-endian loads. The
// wide layout holds 32-bit records; the narrow layout packs states, rows,
// weights and transitions into 16- and 24-bit fields (label 0xFFFF stands for
// the reserved label), with three flags choosing its variant.
#include <cstring>

#include "quenlor/artifact_bytes/varint.h"
#include "quenlor/weighted_automata/packed_runtime_dwa.h"

namespace quenlor::weighted_automata {
namespace backed_queries {

std::int32_t backed_narrow_label(std::uint32_t code) {
  return code == 0xFFFFu ? kReservedLabel : static_cast<std::int32_t>(code);
}

// Where one pool's value sits in a narrow transition: its own field of the
// 7-byte split record, else the low 17 or high 15 bits of the word the
// target and weight pools share.
struct NarrowPoolField {
  std::uint64_t split_offset;
  std::size_t split_width;
  bool high_bits;
};

// Value `index` of the target or weight pool at `start`; the caller checked
// the pool's count.
std::optional<std::uint32_t> pool_value(const BackedPackedRuntimeDwa& b, std::uint64_t start, std::uint64_t index,
                                        NarrowPoolField field) {
  std::uint32_t v;
  if (!b.narrow) return b.read(start + 4 * index, 4, v) ? std::optional(v) : std::nullopt;
  if (b.split_target_weight) {
    return b.read(start + 7 * index + field.split_offset, field.split_width, v) ? std::optional(v) : std::nullopt;
  }
  if (!b.read(start + (b.label_dedup ? 4 * index : 6 * index + 2), 4, v)) return std::nullopt;
  return field.high_bits ? v >> 17 : v & 0x1FFFFu;
}

}  // namespace backed_queries

bool BackedPackedRuntimeDwa::read(std::uint64_t offset, std::size_t width, std::uint32_t& out) const {
  if (offset > section_len || section_len - offset < width || backing == nullptr) return false;
  const std::uint64_t at = std::uint64_t{section_start} + offset;
  if (at > backing->size() || backing->size() - at < width) return false;
  const std::uint8_t* p = backing->data() + at;
  switch (width) {
    case 1:
      out = p[0];
      return true;
    case 2:
      out = artifact_bytes::load_le<std::uint16_t>(p);
      return true;
    case 3:
      out = std::uint32_t{artifact_bytes::load_le<std::uint16_t>(p)} | std::uint32_t{p[2]} << 16;
      return true;
    default:
      out = artifact_bytes::load_le<std::uint32_t>(p);
      return true;
  }
}

std::optional<absl::Span<const std::uint8_t>> BackedPackedRuntimeDwa::section_bytes() const {
  if (backing == nullptr || section_start > backing->size() || backing->size() - section_start < section_len) {
    return std::nullopt;
  }
  return absl::MakeConstSpan(backing->data() + section_start, section_len);
}

std::optional<PackedRuntimeState> BackedPackedRuntimeDwa::state_record(std::uint32_t state) const {
  if (state >= state_count) return std::nullopt;
  if (narrow) {
    std::uint32_t v;
    if (!read(states_start + std::uint64_t{state} * 4, 4, v)) return std::nullopt;
    const std::uint32_t final_plus_one = v >> 16;
    return PackedRuntimeState{v & 0xFFFFu, final_plus_one == 0 ? kNoFinalWeight : final_plus_one - 1};
  }
  std::uint32_t row, final_weight;
  const std::uint64_t at = states_start + std::uint64_t{state} * 8;
  if (!read(at, 4, row) || !read(at + 4, 4, final_weight)) return std::nullopt;
  return PackedRuntimeState{row, final_weight};
}

std::optional<PackedRuntimeWeight> BackedPackedRuntimeDwa::weight_record(std::uint32_t weight) const {
  if (weight >= weight_count) return std::nullopt;
  PackedRuntimeWeight w;
  if (narrow) {
    const std::uint64_t at = weights_start + std::uint64_t{weight} * 6;
    if (!read(at, 2, w.geometry) || !read(at + 2, 3, w.token_ids_start) || !read(at + 5, 1, w.full)) {
      return std::nullopt;
    }
    return w;
  }
  const std::uint64_t at = weights_start + std::uint64_t{weight} * 12;
  if (!read(at, 4, w.geometry) || !read(at + 4, 4, w.token_ids_start) || !read(at + 8, 4, w.full)) {
    return std::nullopt;
  }
  return w;
}

std::optional<std::uint32_t> BackedPackedRuntimeDwa::target_value_at(std::size_t index) const {
  if (index >= target_value_count) return std::nullopt;
  return backed_queries::pool_value(*this, target_values_start, index, {2, 3, false});
}

std::optional<std::uint32_t> BackedPackedRuntimeDwa::weight_value_at(std::size_t index) const {
  if (index >= weight_value_count) return std::nullopt;
  return backed_queries::pool_value(*this, weight_values_start, index, {5, 2, true});
}

std::optional<std::uint32_t> BackedPackedRuntimeDwa::weight_token_id_at(std::size_t index) const {
  if (index >= weight_token_id_count) return std::nullopt;
  std::uint32_t v;
  const std::uint64_t i = index;
  if (!read(weight_token_ids_start + (narrow ? 2 * i : 4 * i), narrow ? 2 : 4, v)) return std::nullopt;
  return v;
}

std::optional<std::int32_t> BackedPackedRuntimeDwa::label_at(std::uint64_t index) const {
  if (index >= label_value_count) return std::nullopt;
  std::uint32_t v;
  if (!narrow) {
    if (!read(label_values_start + 4 * index, 4, v)) return std::nullopt;
    return static_cast<std::int32_t>(v);
  }
  const std::uint64_t stride = label_dedup ? 2 : split_target_weight ? 7 : 6;
  if (!read(label_values_start + stride * index, 2, v)) return std::nullopt;
  return backed_queries::backed_narrow_label(v);
}

std::optional<BackedPackedRuntimeDwa::Spans> BackedPackedRuntimeDwa::row_spans(std::uint32_t row) const {
  if (row >= row_count) return std::nullopt;
  if (!narrow) {
    std::uint32_t ids[3];
    const std::uint64_t at = rows_start + std::uint64_t{row} * 12;
    for (int k = 0; k < 3; ++k) {
      if (!read(at + 4 * k, 4, ids[k])) return std::nullopt;
    }
    if (ids[0] >= label_span_count || ids[1] >= target_span_count || ids[2] >= weight_span_count) return std::nullopt;
    std::uint32_t f[6];
    if (!read(label_spans_start + std::uint64_t{ids[0]} * 8, 4, f[0]) ||
        !read(label_spans_start + std::uint64_t{ids[0]} * 8 + 4, 4, f[1]) ||
        !read(target_spans_start + std::uint64_t{ids[1]} * 8, 4, f[2]) ||
        !read(target_spans_start + std::uint64_t{ids[1]} * 8 + 4, 4, f[3]) ||
        !read(weight_spans_start + std::uint64_t{ids[2]} * 8, 4, f[4]) ||
        !read(weight_spans_start + std::uint64_t{ids[2]} * 8 + 4, 4, f[5])) {
      return std::nullopt;
    }
    return Spans{f[0], f[1], f[2], f[3], f[4], f[5]};
  }
  std::uint32_t label_span_id = row;
  if (label_dedup && !read(rows_start + std::uint64_t{row} * 2, 2, label_span_id)) return std::nullopt;
  std::uint32_t label_span, span;
  if (label_span_id >= label_span_count || row >= target_span_count ||
      !read(label_spans_start + std::uint64_t{label_span_id} * 4, 4, label_span) ||
      !read(target_spans_start + std::uint64_t{row} * 4, 4, span)) {
    return std::nullopt;
  }
  return Spans{label_span >> 10, label_span & 1023u, span >> 10, span & 1023u, span >> 10, span & 1023u};
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> BackedPackedRuntimeDwa::transition(std::uint32_t state,
                                                                                         std::int32_t label) const {
  auto rec = state_record(state);
  if (!rec) return std::nullopt;
  auto spans = row_spans(rec->row);
  if (!spans || spans->label_count == 0) return std::nullopt;
  std::uint64_t lo = 0, hi = spans->label_count;
  while (lo < hi) {
    const std::uint64_t mid = lo + (hi - lo) / 2;
    auto stored = label_at(spans->label_start + mid);
    if (!stored) return std::nullopt;
    if (label < *stored) {
      hi = mid;
    } else if (label > *stored) {
      lo = mid + 1;
    } else {
      if (mid >= spans->target_count || mid >= spans->weight_count) return std::nullopt;
      std::uint32_t target, weight;
      if (narrow) {
        // Target and weight id share one record in every narrow variant.
        const std::uint64_t i = spans->target_start + mid;
        if (i >= target_value_count || i >= weight_value_count) return std::nullopt;
        if (split_target_weight) {
          if (!read(target_values_start + 7 * i + 2, 3, target) || !read(target_values_start + 7 * i + 5, 2, weight)) {
            return std::nullopt;
          }
        } else {
          std::uint32_t packed;
          if (!read(target_values_start + (label_dedup ? 4 * i : 6 * i + 2), 4, packed)) return std::nullopt;
          target = packed & 0x1FFFFu;
          weight = packed >> 17;
        }
      } else {
        auto t = target_value_at(spans->target_start + mid);
        auto w = weight_value_at(spans->weight_start + mid);
        if (!t || !w) return std::nullopt;
        target = *t;
        weight = *w;
      }
      if (!weight_record(weight)) return std::nullopt;
      return std::pair{target, weight};
    }
  }
  return std::nullopt;
}

std::optional<std::uint32_t> BackedPackedRuntimeDwa::geometry_size(std::uint32_t g) const {
  if (narrow) {
    if (g >= narrow_geometry_spans.size()) return std::nullopt;
    return narrow_geometry_spans[g][1];
  }
  if (g >= geometry_offsets.size()) return std::nullopt;
  std::uint32_t n;
  if (!read(geometry_offsets[g], 4, n)) return std::nullopt;
  return n;
}

std::optional<std::array<std::uint32_t, 2>> BackedPackedRuntimeDwa::geometry_range(std::uint32_t g,
                                                                                    std::uint32_t k) const {
  if (narrow) {
    if (g >= narrow_geometry_spans.size() || k >= narrow_geometry_spans[g][1]) return std::nullopt;
    const std::uint64_t i = std::uint64_t{narrow_geometry_spans[g][0]} + k;
    if (i >= narrow_geometry_pairs.size()) return std::nullopt;
    return std::array<std::uint32_t, 2>{narrow_geometry_pairs[i][0], narrow_geometry_pairs[i][1]};
  }
  auto n = geometry_size(g);
  if (!n || k >= *n) return std::nullopt;
  std::uint32_t s, e;
  const std::uint64_t at = std::uint64_t{geometry_offsets[g]} + 4 + std::uint64_t{k} * 8;
  if (!read(at, 4, s) || !read(at + 4, 4, e)) return std::nullopt;
  return std::array<std::uint32_t, 2>{s, e};
}

std::optional<PackedRuntimeTokenSetView> BackedPackedRuntimeDwa::token_set(std::uint32_t id) const {
  using View = PackedRuntimeTokenSetView;
  if (id >= token_set_count) return std::nullopt;
  auto section = section_bytes();
  if (!section) return std::nullopt;
  const std::uint64_t i = id;
  if (direct_token_spans) {
    std::uint32_t start, len, word_spans;
    const std::uint64_t at = token_locations_start + 12 * i;
    if (!read(at, 4, start) || !read(at + 4, 4, len) || !read(at + 8, 4, word_spans)) return std::nullopt;
    const std::uint64_t begin = token_body_start + 4 * std::uint64_t{start};
    const std::uint64_t end = begin + 4 * std::uint64_t{len};
    if (end > token_body_end || end > section->size()) return std::nullopt;
    return View(id, word_spans, View::NarrowRangeBytes{section->subspan(begin, end - begin)});
  }
  if (token_body_start > token_body_end || token_body_end > section->size()) return std::nullopt;
  const std::uint64_t body_len = token_body_end - token_body_start;
  const auto body = section->subspan(token_body_start, body_len);
  if (split_target_weight) {
    std::uint32_t q, p = static_cast<std::uint32_t>(std::min<std::uint64_t>(body_len, 0xFFFFFFFFu)), word_spans;
    if (!read(token_locations_start + 3 * i, 3, q) || !read(token_word_spans_start + 2 * i, 2, word_spans)) {
      return std::nullopt;
    }
    if (i + 1 < token_set_count && !read(token_locations_start + 3 * (i + 1), 3, p)) return std::nullopt;
    const bool pairs = !compact_token_ranges || (q & 1u) != 0;
    if (compact_token_ranges) {
      q &= ~1u;
      p &= ~1u;
    }
    if (q > p || p > body_len) return std::nullopt;
    const auto bytes = body.subspan(q, p - q);
    if (pairs) {
      if (bytes.size() % 4 != 0) return std::nullopt;
      return View(id, word_spans, View::NarrowRangeBytes{bytes});
    }
    std::uint32_t y, z = static_cast<std::uint32_t>(std::min<std::uint64_t>(compact_overflow_count, 0xFFFFFFFFu));
    if (!read(compact_overflow_locations_start + 3 * i, 3, y)) return std::nullopt;
    if (i + 1 < token_set_count && !read(compact_overflow_locations_start + 3 * (i + 1), 3, z)) return std::nullopt;
    if (y > z || z > compact_overflow_count) return std::nullopt;
    const std::uint64_t o0 = compact_overflow_values_start + 2 * std::uint64_t{y};
    const std::uint64_t o1 = compact_overflow_values_start + 2 * std::uint64_t{z};
    if (o1 > section->size()) return std::nullopt;
    return View(id, word_spans, View::CompactRangeBytes{bytes, section->subspan(o0, o1 - o0)});
  }
  std::span<const std::uint8_t> varints;
  std::uint32_t word_spans;
  if (narrow) {
    std::uint32_t g;
    if (!read(token_locations_start + 3 * i, 3, g) || !read(token_word_spans_start + 2 * i, 2, word_spans) ||
        g >= body_len) {
      return std::nullopt;
    }
    varints = std::span<const std::uint8_t>(body.data() + g, body_len - g);
  } else {
    std::uint32_t location;
    if (!read(token_locations_start + 4 * i, 4, location) || !read(token_word_spans_start + 4 * i, 4, word_spans)) {
      return std::nullopt;
    }
    const std::uint32_t chunk = location >> 24, offset = location & 0xFFFFFFu;
    if (chunk >= chunk_starts.size() || chunk >= chunk_lens.size() || offset >= chunk_lens[chunk]) return std::nullopt;
    const std::uint64_t begin = std::uint64_t{chunk_starts[chunk]} + offset;
    const std::uint64_t end = std::uint64_t{chunk_starts[chunk]} + chunk_lens[chunk];
    if (end > section->size()) return std::nullopt;
    varints = std::span<const std::uint8_t>(section->data() + begin, end - begin);
  }
  std::size_t pos = 0;
  std::uint32_t count;
  if (artifact_bytes::take_var_u32(varints, pos, count) != artifact_bytes::VarRead::Ok) return std::nullopt;
  return View(id, word_spans, View::VarintRanges{count, absl::MakeConstSpan(varints.data() + pos, varints.size() - pos)});
}

}  // namespace quenlor::weighted_automata
