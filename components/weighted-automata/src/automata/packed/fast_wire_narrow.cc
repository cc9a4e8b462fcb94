// The narrow appender: "DWF5" or "DWF6" at the end of a growing buffer.
//
// Both forms keep every record in 16- and 24-bit fields and are read in
// place after load. "DWF5" (the chunk road) fits automata whose targets and
// weight ids pack into one u32 (17 + 15 bits): token sets as LEB128 chunk
// bodies reached through u24 locations, and label sequences stored once each.
// "DWF6" (the pair road) keeps the u16 range pairs as they are and 7-byte
// transitions. Every limit is checked and the label dedup done before the
// first byte is appended, so a refusal leaves the buffer as it was.
#include <cstring>

#include "absl/container/flat_hash_map.h"
#include "automata/packed/fast_wire_encode.h"
#include "quenlor/artifact_bytes/varint.h"
#include "quenlor/weight/fx_hash.h"

namespace quenlor::weighted_automata {
namespace narrow_wire_writer {

using namespace fast_wire;

constexpr std::size_t kMaxTokenBody = std::size_t{1} << 24;
constexpr std::uint32_t kMaxSpanStart = 4194303;

struct LabelSeqHash {
  std::size_t operator()(absl::Span<const std::int32_t> s) const {
    weight::FxHasher h;
    h.add(s.size());
    for (std::int32_t v : s) h.add(static_cast<std::uint32_t>(v));
    return h.finish();
  }
};
struct LabelSeqEq {
  bool operator()(absl::Span<const std::int32_t> a, absl::Span<const std::int32_t> b) const { return a == b; }
};

std::uint32_t narrow_label_code(std::int32_t label) {
  return label == kReservedLabel ? 0xFFFFu : static_cast<std::uint32_t>(label);
}

// Token part of either road, computed before anything is written.
struct NarrowTokens {
  std::vector<std::uint32_t> locations;
  std::vector<std::uint32_t> word_spans;
  std::vector<std::vector<std::uint8_t>> chunks;  // chunk road
  std::size_t body_len = 0;
};

// The word spans of token sets 0 .. n - 1; none when one does not resolve.
std::optional<std::vector<std::uint32_t>> collect_token_word_spans(const PackedRuntimeDwa& p, std::size_t n) {
  std::vector<std::uint32_t> out;
  out.reserve(n);
  for (std::size_t id = 0; id < n; ++id) {
    auto view = p.token_set(static_cast<std::uint32_t>(id));
    if (!view) return std::nullopt;
    out.push_back(view->word_spans());
  }
  return out;
}

std::optional<NarrowTokens> chunk_road_tokens(const PackedRuntimeDwa& p, std::size_t sets) {
  NarrowTokens t;
  auto chunks = encode_token_chunks(p, sets, false);
  if (!chunks) return std::nullopt;
  t.chunks = std::move(*chunks);
  if (p.materialized_token_word_spans) {
    t.word_spans.assign(p.materialized_token_word_spans->begin(), p.materialized_token_word_spans->end());
  } else {
    auto collected = collect_token_word_spans(p, sets);
    if (!collected) return std::nullopt;
    t.word_spans = std::move(*collected);
  }
  if (t.word_spans.size() != sets) return std::nullopt;
  for (const auto& c : t.chunks) t.body_len += c.size();
  if (t.body_len > kMaxTokenBody) return std::nullopt;
  t.locations.reserve(sets);
  std::size_t base = 0;
  for (const auto& c : t.chunks) {
    const std::span<const std::uint8_t> body(c);
    std::size_t pos = 0;
    std::uint32_t count;
    if (artifact_bytes::take_var_u32(body, pos, count) != artifact_bytes::VarRead::Ok) return std::nullopt;
    for (std::uint32_t k = 0; k < count; ++k) {
      if (base + pos >= kMaxTokenBody) return std::nullopt;
      t.locations.push_back(static_cast<std::uint32_t>(base + pos));
      std::uint32_t ranges;
      if (artifact_bytes::take_var_u32(body, pos, ranges) != artifact_bytes::VarRead::Ok) return std::nullopt;
      for (std::uint32_t r = 0; r < ranges; ++r) {
        std::uint64_t gap;
        std::uint32_t span;
        if (artifact_bytes::take_var<std::uint64_t, 10>(body, pos, gap, 0x01) != artifact_bytes::VarRead::Ok ||
            artifact_bytes::take_var_u32(body, pos, span) != artifact_bytes::VarRead::Ok) {
          return std::nullopt;
        }
      }
    }
    if (pos != body.size()) return std::nullopt;
    base += body.size();
  }
  if (t.locations.size() != sets) return std::nullopt;
  return t;
}

std::optional<NarrowTokens> pair_road_tokens(const PackedRuntimeDwa& p, std::size_t sets) {
  if (!p.flat_token_ranges_u16 || !p.flat_token_spans) return std::nullopt;
  const auto& spans = *p.flat_token_spans;
  if (spans.size() != sets) return std::nullopt;
  NarrowTokens t;
  t.body_len = 4 * (p.flat_token_ranges_u16->size() / 2);
  if (t.body_len > kMaxTokenBody) return std::nullopt;
  t.locations.reserve(sets);
  t.word_spans.reserve(sets);
  for (const PackedRuntimeTokenSetSpan& s : spans) {
    if (s.start > kMaxSpanStart) return std::nullopt;
    t.locations.push_back(4 * s.start);
    t.word_spans.push_back(s.word_spans);
  }
  return t;
}

bool identity_rows(const PackedRuntimeDwa& p) {
  const auto& ls = p.label_pool.spans;
  const auto& ts = p.target_pool.spans;
  const auto& ws = p.weight_id_pool.spans;
  const std::size_t n = ls.size();
  if (ts.size() != n || ws.size() != n || p.rows.size() != n) return false;
  if (p.target_pool.values.size() != p.label_pool.values.size() ||
      p.weight_id_pool.values.size() != p.label_pool.values.size()) {
    return false;
  }
  for (std::size_t k = 0; k < n; ++k) {
    if (ts[k] != ls[k] || ws[k] != ls[k]) return false;
    const PackedRuntimeRow& r = p.rows[k];
    if (r.labels != k || r.targets != k || r.weights != k) return false;
  }
  return true;
}

bool values_fit(const PackedRuntimeDwa& p, bool chunk_road) {
  if (p.geometries.size() > 65536) return false;
  for (const auto& g : p.geometries) {
    if (g.size() > 0xFFFF) return false;
    for (const auto& r : g) {
      if (r[0] > 0xFFFF || r[1] > 0xFFFF) return false;
    }
  }
  if (p.weights.size() > 0xFFFF) return false;
  for (const PackedRuntimeWeight& w : p.weights) {
    if (w.geometry > 0xFFFF || w.token_ids_start > 0xFFFFFF || w.full > 255) return false;
  }
  for (std::uint32_t id : p.weight_token_ids) {
    if (id > 0xFFFF) return false;
  }
  for (std::int32_t l : p.label_pool.values) {
    if (l != kReservedLabel && static_cast<std::uint32_t>(l) > 0xFFFE) return false;
  }
  if (!identity_rows(p) || p.label_pool.spans.size() > 65536) return false;
  for (const auto& s : p.label_pool.spans) {
    if (s[0] > kMaxSpanStart || s[1] > 1023) return false;
  }
  const std::uint32_t target_limit = chunk_road ? 1u << 17 : 1u << 24;
  const std::uint32_t weight_limit = chunk_road ? 1u << 15 : 1u << 16;
  for (std::uint32_t v : p.target_pool.values) {
    if (v >= target_limit) return false;
  }
  for (std::uint32_t v : p.weight_id_pool.values) {
    if (v >= weight_limit) return false;
  }
  if (p.states.size() > (std::size_t{1} << 24)) return false;
  for (const PackedRuntimeState& s : p.states) {
    if (s.row > 0xFFFF || (s.final_weight != kNoFinalWeight && s.final_weight > 0xFFFE)) return false;
  }
  return true;
}

bool fits_packed_target_weight(const PackedRuntimeDwa& p) {
  if (p.states.size() > 131072) return false;
  for (std::uint32_t v : p.target_pool.values) {
    if (v > 0x1FFFF) return false;
  }
  for (std::uint32_t v : p.weight_id_pool.values) {
    if (v > 0x7FFF) return false;
  }
  return true;
}

struct LabelDedup {
  std::vector<std::uint16_t> stream;
  std::vector<std::array<std::uint32_t, 2>> sequences;  // (start, length) in the stream
  std::vector<std::uint16_t> row_ids;
};

std::optional<LabelDedup> dedup_labels(const PackedRuntimeDwa& p) {
  LabelDedup d;
  const auto values = p.label_pool.values.span();
  absl::flat_hash_map<absl::Span<const std::int32_t>, std::uint16_t, LabelSeqHash, LabelSeqEq> ids;
  ids.reserve(std::min<std::size_t>(p.label_pool.spans.size(), 65535));
  d.row_ids.reserve(p.label_pool.spans.size());
  for (const auto& s : p.label_pool.spans) {
    if (s[0] > values.size() || values.size() - s[0] < s[1]) return std::nullopt;
    const absl::Span<const std::int32_t> seq(values.data() + s[0], s[1]);
    auto it = ids.find(seq);
    if (it == ids.end()) {
      if (d.sequences.size() > 0xFFFF || d.stream.size() > kMaxSpanStart || seq.size() > 1023) return std::nullopt;
      it = ids.emplace(seq, static_cast<std::uint16_t>(d.sequences.size())).first;
      d.sequences.push_back({static_cast<std::uint32_t>(d.stream.size()), static_cast<std::uint32_t>(seq.size())});
      for (std::int32_t l : seq) d.stream.push_back(static_cast<std::uint16_t>(narrow_label_code(l)));
    }
    d.row_ids.push_back(it->second);
  }
  return d;
}

void put_u24(std::vector<std::uint8_t>& out, std::uint32_t v) { append_le_bytes(out, v, 3); }

// The fixed-width elements, each into a slot of exactly its width.
void put_narrow_u16(std::uint8_t* slot, std::uint32_t value) { store_le_bytes(slot, value, 2); }
void put_narrow_transition(std::uint8_t* slot, std::int32_t label, std::uint32_t target, std::uint32_t weight) {
  store_le_bytes(slot, narrow_label_code(label), 2);
  store_le_bytes(slot + 2, target, 3);
  store_le_bytes(slot + 5, weight, 2);
}
void put_target_weight_word(std::uint8_t* slot, std::uint32_t target, std::uint32_t weight) {
  store_le_bytes(slot, target | weight << 17, 4);
}
void put_narrow_state(std::uint8_t* slot, const PackedRuntimeState& state) {
  store_le_bytes(slot, state.row, 2);
  store_le_bytes(slot + 2, state.final_weight == kNoFinalWeight ? 0 : state.final_weight + 1, 2);
}
void put_span(std::vector<std::uint8_t>& out, const std::array<std::uint32_t, 2>& span) {
  append_le_bytes(out, span[0] * 1024 + span[1], 4);
}

// Grows `out` by count * width zero bytes and fills them record by record.
template <typename F>
void append_filled_records(std::vector<std::uint8_t>& out, std::size_t count, std::size_t width, F&& fill) {
  const std::size_t at = out.size();
  out.resize(at + count * width, 0);
  fill_records(out.data() + at, count, width, fill);
}

}  // namespace narrow_wire_writer

std::optional<std::size_t> PackedRuntimeDwa::try_append_narrow_backed_fast_wire_bytes(
    std::vector<std::uint8_t>& out, std::size_t tail_room) const {
  using namespace narrow_wire_writer;
  if (backed) return std::nullopt;
  const std::size_t sets = token_set_count();
  const bool chunk_road = fits_packed_target_weight(*this);
  // The token limits first: they are cheap and bound the work below.
  if (sets > 65536) return std::nullopt;
  auto tokens = chunk_road ? chunk_road_tokens(*this, sets) : pair_road_tokens(*this, sets);
  if (!tokens) return std::nullopt;
  for (std::uint32_t ws : tokens->word_spans) {
    if (ws > 0xFFFF) return std::nullopt;
  }
  if (!values_fit(*this, chunk_road)) return std::nullopt;
  std::optional<LabelDedup> dedup;
  if (chunk_road) {
    dedup = dedup_labels(*this);
    if (!dedup) return std::nullopt;
  }

  const std::size_t ng = geometries.size();
  std::size_t q = 0;
  for (const auto& g : geometries) q += g.size();
  const std::size_t w = weights.size(), nt = weight_token_ids.size(), e = label_pool.values.size();
  const std::size_t r = rows.size(), s = states.size();
  std::size_t len = 16 + 5 * sets + tokens->body_len + (4 + 2 * ng + 4 * q) + (4 + 6 * w) + (4 + 2 * nt) + (4 + 4 * r) +
                    (4 + 4 * s);
  if (chunk_road) {
    len += (4 + 2 * dedup->stream.size()) + (4 + 4 * dedup->sequences.size()) + (4 + 2 * r) + (4 + 4 * e);
  } else {
    len += 4 + 7 * e;
  }
  const std::size_t before = out.size();
  out.reserve(before + len + tail_room);

  out.insert(out.end(), {std::uint8_t{'D'}, std::uint8_t{'W'}, std::uint8_t{'F'}, std::uint8_t(chunk_road ? '5' : '6')});
  append_le_bytes(out, start_state, 4);
  append_le_bytes(out, static_cast<std::uint32_t>(sets), 4);
  append_le_bytes(out, static_cast<std::uint32_t>(tokens->body_len), 4);
  for (std::uint32_t loc : tokens->locations) put_u24(out, loc);
  for (std::uint32_t ws : tokens->word_spans) append_le_bytes(out, ws, 2);
  if (chunk_road) {
    for (const auto& c : tokens->chunks) append_raw(out, c.data(), c.size());
  } else {
    append_raw(out, flat_token_ranges_u16->data(), tokens->body_len);
  }
  append_le_bytes(out, static_cast<std::uint32_t>(ng), 4);
  for (const auto& g : geometries) {
    append_le_bytes(out, static_cast<std::uint32_t>(g.size()), 2);
    for (const auto& range : g) {
      append_le_bytes(out, range[0], 2);
      append_le_bytes(out, range[1], 2);
    }
  }
  append_le_bytes(out, static_cast<std::uint32_t>(w), 4);
  for (const PackedRuntimeWeight& rec : weights) {
    append_le_bytes(out, rec.geometry, 2);
    put_u24(out, rec.token_ids_start);
    append_le_bytes(out, rec.full, 1);
  }
  append_le_bytes(out, static_cast<std::uint32_t>(nt), 4);
  append_filled_records(out, nt, 2, [&](std::uint8_t* slot, std::size_t i) { put_narrow_u16(slot, weight_token_ids[i]); });

  const auto& labels = label_pool.values;
  const auto& targets = target_pool.values;
  const auto& weight_ids = weight_id_pool.values;
  if (chunk_road) {
    append_le_bytes(out, static_cast<std::uint32_t>(dedup->stream.size()), 4);
    append_raw(out, dedup->stream.data(), 2 * dedup->stream.size());
    append_le_bytes(out, static_cast<std::uint32_t>(dedup->sequences.size()), 4);
    for (const auto& seq : dedup->sequences) put_span(out, seq);
    append_le_bytes(out, static_cast<std::uint32_t>(r), 4);
    append_raw(out, dedup->row_ids.data(), 2 * r);
    append_le_bytes(out, static_cast<std::uint32_t>(e), 4);
    append_filled_records(out, e, 4, [&](std::uint8_t* slot, std::size_t i) {
      put_target_weight_word(slot, targets[i], weight_ids[i]);
    });
  } else {
    append_le_bytes(out, static_cast<std::uint32_t>(e), 4);
    append_filled_records(out, e, 7, [&](std::uint8_t* slot, std::size_t i) {
      put_narrow_transition(slot, labels[i], targets[i], weight_ids[i]);
    });
  }
  append_le_bytes(out, static_cast<std::uint32_t>(r), 4);
  for (const auto& span : target_pool.spans) put_span(out, span);
  append_le_bytes(out, static_cast<std::uint32_t>(s), 4);
  append_filled_records(out, s, 4, [&](std::uint8_t* slot, std::size_t i) { put_narrow_state(slot, states[i]); });
  return out.size() - before;
}

}  // namespace quenlor::weighted_automata
