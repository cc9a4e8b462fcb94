// The owned fast wire reader: "DWF1" and "DWF2" decoded into owned pools.
//
// After the header and the chunk table, two independent halves follow: the
// token sets (LEB128 chunk bodies) and the tail (geometries, weights, the
// three sequence pools, rows, states, all 32-bit records taken over by one
// copy each). They run as the two sides of one fork-join when the pool has
// two threads; both always run to their end and the token half's error wins.
// "DWF2" declares each chunk's set and range counts, so its flat tables are
// sized once and the chunks fill disjoint windows of them in parallel. Every
// reservation from a count read off the wire is capped by the bytes that
// could hold it, so a hostile count fails with its message instead of
// reserving memory. The in-place forms are handed to the backed reader over
// a private copy.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "automata/packed/pool_sizing.h"
#include "automata/switches.h"
#include "oneapi/tbb/parallel_for.h"
#include "oneapi/tbb/parallel_invoke.h"
#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/invariant/elapsed.h"
#include "quenlor/weighted_automata/packed_runtime_dwa.h"
#include "quenlor/weighted_automata/packed_varint.h"

namespace quenlor::weighted_automata {
namespace owned_wire_reader {

using Clock = std::chrono::steady_clock;
using Err = Unexpected<std::string>;
using Bytes = absl::Span<const std::uint8_t>;

constexpr std::size_t kParallelDecodeChunksFrom = 4;

bool is_in_place_magic(Bytes b) {
  return b.size() >= 4 && b[0] == 'D' && b[1] == 'W' && b[2] == 'F' && b[3] >= '3' && b[3] <= '8';
}

Expected<std::uint32_t, std::string> take_fixed_u32(Bytes bytes, std::size_t& cursor) {
  if (cursor > SIZE_MAX - 4) return Err("overflowing fast DWA offset");
  if (cursor + 4 > bytes.size()) return Err("truncated fast DWA u32");
  std::uint32_t v;
  std::memcpy(&v, bytes.data() + cursor, 4);
  cursor += 4;
  return v;
}

Expected<Bytes, std::string> take_fixed_bytes(Bytes bytes, std::size_t& cursor, std::size_t len) {
  if (cursor > SIZE_MAX - len) return Err("overflowing fast DWA fixed-section offset");
  if (cursor + len > bytes.size()) return Err("truncated fast DWA fixed section");
  Bytes out = bytes.subspan(cursor, len);
  cursor += len;
  return out;
}

struct TakerMessages {
  const char* length;
  const char* offset;
  const char* truncated;
};

template <typename T>
Expected<std::vector<T>, std::string> take_records(Bytes bytes, std::size_t& cursor, std::size_t count,
                                                   const TakerMessages& m) {
  if (count > SIZE_MAX / sizeof(T)) return Err(m.length);
  const std::size_t len = count * sizeof(T);
  if (cursor > SIZE_MAX - len) return Err(m.offset);
  if (cursor + len > bytes.size()) return Err(m.truncated);
  std::vector<T> out(count);
  if (len != 0) std::memcpy(out.data(), bytes.data() + cursor, len);
  cursor += len;
  return out;
}

constexpr TakerMessages kStates = {"overflowing fast DWA state vector length", "overflowing fast DWA state vector offset",
                                   "truncated fast DWA state vector"};
constexpr TakerMessages kI32 = {"overflowing fast DWA i32 vector length", "overflowing fast DWA i32 vector offset",
                                "truncated fast DWA i32 vector"};
constexpr TakerMessages kU32 = {"overflowing fast DWA vector length", "overflowing fast DWA vector offset",
                                "truncated fast DWA u32 vector"};
constexpr TakerMessages kWeights = {"overflowing fast DWA Weight vector length",
                                    "overflowing fast DWA Weight vector offset", "truncated fast DWA Weight vector"};
constexpr TakerMessages kPairs = {"overflowing fast DWA pair vector length", "overflowing fast DWA pair vector offset",
                                  "truncated fast DWA pair vector"};
constexpr TakerMessages kRows = {"overflowing fast DWA row vector length", "overflowing fast DWA row vector offset",
                                 "truncated fast DWA row vector"};

Expected<std::vector<PackedRuntimeState>, std::string> take_states(Bytes b, std::size_t& c, std::size_t n) {
  return take_records<PackedRuntimeState>(b, c, n, kStates);
}
Expected<std::vector<std::int32_t>, std::string> take_i32_vec(Bytes b, std::size_t& c, std::size_t n) {
  return take_records<std::int32_t>(b, c, n, kI32);
}
Expected<std::vector<std::uint32_t>, std::string> take_u32_vec(Bytes b, std::size_t& c, std::size_t n) {
  return take_records<std::uint32_t>(b, c, n, kU32);
}
Expected<std::vector<PackedRuntimeWeight>, std::string> take_weights(Bytes b, std::size_t& c, std::size_t n) {
  return take_records<PackedRuntimeWeight>(b, c, n, kWeights);
}
Expected<std::vector<std::array<std::uint32_t, 2>>, std::string> take_u32_pairs(Bytes b, std::size_t& c, std::size_t n) {
  return take_records<std::array<std::uint32_t, 2>>(b, c, n, kPairs);
}
Expected<std::vector<PackedRuntimeRow>, std::string> take_rows(Bytes b, std::size_t& c, std::size_t n) {
  return take_records<PackedRuntimeRow>(b, c, n, kRows);
}

// One range: the two-byte fast path when both values are single bytes.
Expected<void, std::string> take_range(Bytes body, std::size_t& pos, std::uint64_t& base, std::uint32_t& words,
                                       RangeU32& out) {
  std::uint64_t gap;
  std::uint32_t len;
  if (body.size() - pos >= 2 && body[pos] < 0x80 && body[pos + 1] < 0x80) {
    gap = body[pos];
    len = body[pos + 1];
    pos += 2;
  } else {
    auto g = take_var_u32(body, pos);
    if (!g) return Err(std::move(g.error()));
    auto l = take_var_u32(body, pos);
    if (!l) return Err(std::move(l.error()));
    gap = *g;
    len = *l;
  }
  const std::uint64_t start = base + gap;
  if (start > 0xFFFFFFFFu) return Err("overflowing fast DWA token start");
  if (std::uint64_t{len} + start > 0xFFFFFFFFu) return Err("overflowing fast DWA token end");
  const auto s = static_cast<std::uint32_t>(start), e = static_cast<std::uint32_t>(start + len);
  out = {s, e};
  words = add_word_spans(words, s, e);
  base = std::uint64_t{e} + 1;
  return {};
}

// "DWF1": one chunk with its own range and span arrays.
Expected<PackedRuntimeTokenSetChunk, std::string> decode_token_chunk(Bytes body) {
  std::size_t pos = 0;
  auto sets = take_var_u32(body, pos);
  if (!sets) return Err(std::move(sets.error()));
  PackedRuntimeTokenSetChunk chunk;
  // A set takes at least one byte and a range at least two.
  chunk.ranges.reserve(body.size() / 2);
  chunk.spans.reserve(std::min<std::size_t>(*sets, body.size()));
  for (std::uint32_t k = 0; k < *sets; ++k) {
    auto count = take_var_u32(body, pos);
    if (!count) return Err(std::move(count.error()));
    const std::size_t first = chunk.ranges.size();
    if (first > 0xFFFFFFFFu) return Err("fast DWA token chunk exceeds u32 offsets");
    std::uint64_t base = 0;
    std::uint32_t words = 0;
    for (std::uint32_t i = 0; i < *count; ++i) {
      RangeU32 r;
      if (auto ok = take_range(body, pos, base, words, r); !ok) return Err(std::move(ok.error()));
      chunk.ranges.push_back(r);
    }
    chunk.spans.push_back({static_cast<std::uint32_t>(first), *count, words});
  }
  if (pos != body.size()) return Err("trailing bytes in fast DWA token chunk");
  chunk.ranges.shrink_to_fit();
  chunk.spans.shrink_to_fit();
  return chunk;
}

// "DWF2": one chunk written straight into its windows of the flat tables.
Expected<void, std::string> decode_token_chunk_into(Bytes body, std::size_t declared_sets, std::uint64_t range_offset,
                                                    absl::Span<RangeU32> ranges, std::size_t declared_ranges,
                                                    absl::Span<PackedRuntimeTokenSetSpan> spans) {
  std::size_t pos = 0;
  auto sets = take_var_u32(body, pos);
  if (!sets) return Err(std::move(sets.error()));
  // The windows are exactly the declared counts, or (for a declaration its
  // body cannot hold) what the body can: a set takes a byte, a range two.
  if (*sets != declared_sets) return Err("fast DWA token chunk set-count mismatch");
  std::uint64_t index = 0;
  for (std::uint32_t k = 0; k < *sets; ++k) {
    auto count = take_var_u32(body, pos);
    if (!count) return Err(std::move(count.error()));
    const std::uint64_t sum = index + *count;
    if (sum < index) return Err("fast DWA token range count overflow");
    if (sum > declared_ranges) return Err("fast DWA token chunk exceeds declared range count");
    std::uint64_t base = 0;
    std::uint32_t words = 0;
    for (std::uint32_t i = 0; i < *count; ++i) {
      RangeU32 r;
      if (auto ok = take_range(body, pos, base, words, r); !ok) return Err(std::move(ok.error()));
      if (index + i >= ranges.size()) return Err(kVarintTruncated);
      ranges[index + i] = r;
    }
    if (range_offset + index > 0xFFFFFFFFu) return Err("fast DWA token range slab exceeds u32");
    if (k >= spans.size()) return Err(kVarintTruncated);
    spans[k] = {static_cast<std::uint32_t>(range_offset + index), *count, words};
    index = sum;
  }
  if (index != declared_ranges) return Err("fast DWA token chunk used fewer ranges than declared");
  if (pos != body.size()) return Err("trailing bytes in fast DWA token chunk");
  return {};
}

struct ChunkTable {
  std::vector<Bytes> bodies;
  std::vector<std::size_t> set_counts, range_counts;  // "DWF2" only
};

struct DecodedFastTokenSets {
  std::vector<PackedRuntimeTokenSetChunk> chunks;  // "DWF1"
  std::vector<RangeU32> flat_ranges;               // "DWF2"
  std::vector<PackedRuntimeTokenSetSpan> flat_spans;
  std::size_t sets = 0, ranges = 0;
  double ms = 0;
};

// Runs `decode(c)` for every chunk, in parallel from four chunks; the first
// error in chunk order is kept (in parallel, some failing chunk's).
template <typename F>
std::optional<std::string> for_each_chunk(std::size_t chunks, F&& decode) {
  std::vector<std::optional<std::string>> errors(chunks);
  if (chunks >= kParallelDecodeChunksFrom && pool_is_parallel()) {
    fork_safe::parallel_for(std::size_t{0}, chunks, [&](std::size_t c) { errors[c] = decode(c); });
  } else {
    for (std::size_t c = 0; c < chunks; ++c) {
      if (auto e = decode(c)) return e;
    }
    return std::nullopt;
  }
  for (auto& e : errors) {
    if (e) return std::move(e);
  }
  return std::nullopt;
}

Expected<DecodedFastTokenSets, std::string> decode_token_half(const ChunkTable& table, bool dwf2) {
  const auto t0 = Clock::now();
  DecodedFastTokenSets half;
  const std::size_t n = table.bodies.size();
  if (!dwf2) {
    std::vector<std::optional<PackedRuntimeTokenSetChunk>> built(n);
    auto error = for_each_chunk(n, [&](std::size_t c) -> std::optional<std::string> {
      auto chunk = decode_token_chunk(table.bodies[c]);
      if (!chunk) return std::move(chunk.error());
      built[c] = std::move(*chunk);
      return std::nullopt;
    });
    if (error) return Err(std::move(*error));
    half.chunks.reserve(n);
    for (auto& c : built) {
      half.sets += c->spans.size();
      half.ranges += c->ranges.size();
      half.chunks.push_back(std::move(*c));
    }
    half.ms = ms_since(t0);
    return half;
  }
  std::uint64_t sets = 0, ranges = 0;
  for (std::size_t c = 0; c < n; ++c) {
    if (table.set_counts[c] > UINT64_MAX - sets) return Err("fast DWA token-set count overflow");
    sets += table.set_counts[c];
  }
  for (std::size_t c = 0; c < n; ++c) {
    if (table.range_counts[c] > UINT64_MAX - ranges) return Err("fast DWA token-range count overflow");
    ranges += table.range_counts[c];
  }
  // Every set takes at least one body byte and every range two, so larger
  // declarations cannot decode. Rather than reserve them, decode each chunk
  // into scratch windows of what its body could hold, in order: the first
  // failing chunk reports what the full decode would.
  std::size_t body_bytes = 0;
  for (Bytes b : table.bodies) body_bytes += b.size();
  if (sets > body_bytes || ranges > body_bytes / 2) {
    std::uint64_t offset = 0;
    for (std::size_t c = 0; c < n; ++c) {
      const Bytes b = table.bodies[c];
      std::vector<RangeU32> r(std::min<std::size_t>(table.range_counts[c], b.size() / 2));
      std::vector<PackedRuntimeTokenSetSpan> sp(std::min<std::size_t>(table.set_counts[c], b.size()));
      auto ok = decode_token_chunk_into(b, table.set_counts[c], offset, absl::MakeSpan(r), table.range_counts[c],
                                        absl::MakeSpan(sp));
      if (!ok) return Err(std::move(ok.error()));
      offset += table.range_counts[c];
    }
    return Err("fast DWA token chunk used fewer ranges than declared");
  }
  half.flat_ranges.resize(ranges);
  half.flat_spans.resize(sets);
  std::vector<std::uint64_t> range_base(n + 1, 0), set_base(n + 1, 0);
  for (std::size_t c = 0; c < n; ++c) {
    range_base[c + 1] = range_base[c] + table.range_counts[c];
    set_base[c + 1] = set_base[c] + table.set_counts[c];
  }
  auto error = for_each_chunk(n, [&](std::size_t c) -> std::optional<std::string> {
    auto ok = decode_token_chunk_into(
        table.bodies[c], table.set_counts[c], range_base[c],
        absl::MakeSpan(half.flat_ranges.data() + range_base[c], table.range_counts[c]), table.range_counts[c],
        absl::MakeSpan(half.flat_spans.data() + set_base[c], table.set_counts[c]));
    if (!ok) return std::move(ok.error());
    return std::nullopt;
  });
  if (error) return Err(std::move(*error));
  half.sets = sets;
  half.ranges = ranges;
  half.ms = ms_since(t0);
  return half;
}

struct TailHalf {
  std::vector<PackedRuntimeDwa::Geometry> geometries;
  std::vector<PackedRuntimeWeight> weights;
  std::vector<std::uint32_t> weight_token_ids;
  std::vector<std::int32_t> label_values;
  std::vector<std::array<std::uint32_t, 2>> label_spans, target_spans, weight_spans;
  std::vector<std::uint32_t> target_values, weight_values;
  std::vector<PackedRuntimeRow> rows;
  std::vector<PackedRuntimeState> states;
  double ms = 0;
};

#define QUENLOR_FW_TRY(var, expr)                  \
  auto var = (expr);                               \
  if (!var) return Err(std::move(var.error()))

Expected<TailHalf, std::string> decode_tail_half(Bytes bytes, std::size_t cursor, std::uint32_t start_state,
                                                 bool profile) {
  const auto t0 = Clock::now();
  TailHalf h;
  QUENLOR_FW_TRY(g_count, take_fixed_u32(bytes, cursor));
  // A geometry takes at least its 4-byte count.
  h.geometries.reserve(std::min<std::size_t>(*g_count, (bytes.size() - cursor) / 4));
  std::size_t geometry_ranges = 0;
  for (std::uint32_t g = 0; g < *g_count; ++g) {
    QUENLOR_FW_TRY(n, take_fixed_u32(bytes, cursor));
    PackedRuntimeDwa::Geometry geo;
    geo.reserve(std::min<std::size_t>(*n, (bytes.size() - cursor) / 8));
    for (std::uint32_t k = 0; k < *n; ++k) {
      QUENLOR_FW_TRY(s, take_fixed_u32(bytes, cursor));
      QUENLOR_FW_TRY(e, take_fixed_u32(bytes, cursor));
      geo.push_back({*s, *e});
    }
    geometry_ranges += geo.size();
    h.geometries.push_back(std::move(geo));
  }
  const double geometry_ms = ms_since(t0);
  auto t = Clock::now();
  QUENLOR_FW_TRY(w_count, take_fixed_u32(bytes, cursor));
  QUENLOR_FW_TRY(weights, take_weights(bytes, cursor, *w_count));
  for (const PackedRuntimeWeight& w : *weights) {
    if (w.full == 0 && w.geometry >= *g_count) return Err("invalid fast DWA Weight geometry");
  }
  h.weights = std::move(*weights);
  QUENLOR_FW_TRY(id_count, take_fixed_u32(bytes, cursor));
  QUENLOR_FW_TRY(ids, take_u32_vec(bytes, cursor, *id_count));
  h.weight_token_ids = std::move(*ids);
  const double weights_ms = ms_since(t);

  t = Clock::now();
  Bytes runs[6];
  std::uint32_t counts[6];
  for (int k = 0; k < 6; ++k) {
    QUENLOR_FW_TRY(c, take_fixed_u32(bytes, cursor));
    counts[k] = *c;
    QUENLOR_FW_TRY(run, take_fixed_bytes(bytes, cursor, std::size_t{*c} * (k % 2 ? 8 : 4)));
    runs[k] = *run;
  }
  if (counts[1] != counts[3] || counts[1] != counts[5]) return Err("mismatched fast DWA row-pool spans");
  {
    std::size_t c = 0;
    QUENLOR_FW_TRY(lv, take_i32_vec(runs[0], c, counts[0]));
    c = 0;
    QUENLOR_FW_TRY(ls, take_u32_pairs(runs[1], c, counts[1]));
    c = 0;
    QUENLOR_FW_TRY(tv, take_u32_vec(runs[2], c, counts[2]));
    c = 0;
    QUENLOR_FW_TRY(ts, take_u32_pairs(runs[3], c, counts[3]));
    c = 0;
    QUENLOR_FW_TRY(wv, take_u32_vec(runs[4], c, counts[4]));
    c = 0;
    QUENLOR_FW_TRY(ws, take_u32_pairs(runs[5], c, counts[5]));
    h.label_values = std::move(*lv);
    h.label_spans = std::move(*ls);
    h.target_values = std::move(*tv);
    h.target_spans = std::move(*ts);
    h.weight_values = std::move(*wv);
    h.weight_spans = std::move(*ws);
  }
  const double pools_ms = ms_since(t);

  t = Clock::now();
  QUENLOR_FW_TRY(r_count, take_fixed_u32(bytes, cursor));
  QUENLOR_FW_TRY(rows, take_rows(bytes, cursor, *r_count));
  h.rows = std::move(*rows);
  QUENLOR_FW_TRY(s_count, take_fixed_u32(bytes, cursor));
  if (*s_count != 0 && start_state >= *s_count) return Err("invalid fast DWA start state");
  QUENLOR_FW_TRY(states, take_states(bytes, cursor, *s_count));
  for (const PackedRuntimeState& s : *states) {
    if (s.row >= *r_count || (s.final_weight != kNoFinalWeight && s.final_weight >= *w_count)) {
      return Err("invalid fast DWA state row/final Weight");
    }
  }
  h.states = std::move(*states);
  if (cursor != bytes.size()) return Err("trailing bytes in fast runtime DWA");
  const double rows_states_ms = ms_since(t);
  h.ms = ms_since(t0);
  if (profile) {
    std::fprintf(stderr,
                 "[quenlor/profile][packed_runtime_dwa_fast_load_other] geometry_ms=%.3f weights_ms=%.3f "
                 "pools_ms=%.3f rows_states_ms=%.3f geometries=%zu geometry_ranges=%zu label_values=%zu spans=%zu "
                 "weights=%zu states=%zu\n",
                 geometry_ms, weights_ms, pools_ms, rows_states_ms, h.geometries.size(), geometry_ranges,
                 h.label_values.size(), h.label_spans.size(), h.weights.size(), h.states.size());
  }
  return h;
}

#undef QUENLOR_FW_TRY

}  // namespace owned_wire_reader

Expected<PackedRuntimeDwa, std::string> PackedRuntimeDwa::from_fast_wire_bytes(absl::Span<const std::uint8_t> bytes) {
  using namespace owned_wire_reader;
  if (is_in_place_magic(bytes)) {
    auto backing = artifact_bytes::ArtifactBacking::from_vector(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    const Bytes copy = absl::MakeConstSpan(backing->data(), backing->size());
    return from_fast_wire_bytes_backed(copy, std::move(backing), 0);
  }
  const bool profile = PackedSettings::read().profile_runtime;
  const auto t_total = Clock::now();
  if (bytes.size() < 4 || bytes[0] != 'D' || bytes[1] != 'W' || bytes[2] != 'F' || (bytes[3] != '1' && bytes[3] != '2')) {
    return Err("invalid fast runtime DWA header");
  }
  const bool dwf2 = bytes[3] == '2';
  std::size_t cursor = 4;
  auto start_state = take_fixed_u32(bytes, cursor);
  if (!start_state) return Err(std::move(start_state.error()));
  const auto t_scan = Clock::now();
  auto chunk_total = take_fixed_u32(bytes, cursor);
  if (!chunk_total) return Err(std::move(chunk_total.error()));
  ChunkTable table;
  // A chunk record takes at least 4 (or 12) bytes.
  const std::size_t record_min = dwf2 ? 12 : 4;
  const std::size_t cap = std::min<std::size_t>(*chunk_total, (bytes.size() - cursor) / record_min);
  table.bodies.reserve(cap);
  if (dwf2) {
    table.set_counts.reserve(cap);
    table.range_counts.reserve(cap);
  }
  for (std::uint32_t c = 0; c < *chunk_total; ++c) {
    auto len = take_fixed_u32(bytes, cursor);
    if (!len) return Err(std::move(len.error()));
    if (dwf2) {
      auto sets = take_fixed_u32(bytes, cursor);
      if (!sets) return Err(std::move(sets.error()));
      auto ranges = take_fixed_u32(bytes, cursor);
      if (!ranges) return Err(std::move(ranges.error()));
      table.set_counts.push_back(*sets);
      table.range_counts.push_back(*ranges);
    }
    if (cursor > SIZE_MAX - *len) return Err("overflowing fast DWA token-chunk length");
    if (cursor + *len > bytes.size()) return Err("truncated fast DWA token chunk");
    table.bodies.push_back(bytes.subspan(cursor, *len));
    cursor += *len;
  }

  std::optional<Expected<DecodedFastTokenSets, std::string>> tokens;
  std::optional<Expected<TailHalf, std::string>> tail;
  auto token_side = [&] { tokens.emplace(decode_token_half(table, dwf2)); };
  auto tail_side = [&] { tail.emplace(decode_tail_half(bytes, cursor, *start_state, profile)); };
  if (pool_is_parallel()) {
    fork_safe::parallel_invoke(token_side, tail_side);
  } else {
    token_side();
    tail_side();
  }
  if (!*tokens) return Err(std::move(tokens->error()));
  if (!*tail) return Err(std::move(tail->error()));
  DecodedFastTokenSets& tk = **tokens;
  TailHalf& tl = **tail;

  PackedRuntimeDwa out;
  out.start_state = *start_state;
  if (dwf2) {
    out.flat_token_ranges = SharedTable<RangeU32>(std::move(tk.flat_ranges));
    out.flat_token_spans = SharedTable<PackedRuntimeTokenSetSpan>(std::move(tk.flat_spans));
  } else {
    out.token_set_locations.reserve(tk.sets);
    for (std::size_t c = 0; c < tk.chunks.size(); ++c) {
      for (std::size_t j = 0; j < tk.chunks[c].spans.size(); ++j) {
        out.token_set_locations.push_back({static_cast<std::uint32_t>(c), static_cast<std::uint32_t>(j)});
      }
    }
    out.token_set_chunks = std::move(tk.chunks);
  }
  const std::size_t weight_total = tl.weights.size(), row_total = tl.rows.size(), state_total = tl.states.size();
  out.geometries = std::move(tl.geometries);
  out.weights = SharedTable<PackedRuntimeWeight>(std::move(tl.weights));
  out.weight_token_ids = SharedTable<std::uint32_t>(std::move(tl.weight_token_ids));
  out.label_pool = {SharedTable<std::int32_t>(std::move(tl.label_values)),
                    SharedTable<std::array<std::uint32_t, 2>>(std::move(tl.label_spans))};
  out.target_pool = {SharedTable<std::uint32_t>(std::move(tl.target_values)),
                     SharedTable<std::array<std::uint32_t, 2>>(std::move(tl.target_spans))};
  out.weight_id_pool = {SharedTable<std::uint32_t>(std::move(tl.weight_values)),
                        SharedTable<std::array<std::uint32_t, 2>>(std::move(tl.weight_spans))};
  out.rows = SharedTable<PackedRuntimeRow>(std::move(tl.rows));
  out.states = SharedTable<PackedRuntimeState>(std::move(tl.states));
  if (profile) {
    std::fprintf(stderr,
                 "[quenlor/profile][packed_runtime_dwa_fast_load] token_ms=%.3f other_ms=%.3f scan_inclusive_ms=%.3f "
                 "total_ms=%.3f bytes=%zu states=%zu token_sets=%zu token_ranges=%zu weights=%zu rows=%zu\n",
                 tk.ms, tl.ms, ms_since(t_scan), ms_since(t_total), bytes.size(), state_total, tk.sets, tk.ranges,
                 weight_total, row_total);
  }
  return out;
}

}  // namespace quenlor::weighted_automata
