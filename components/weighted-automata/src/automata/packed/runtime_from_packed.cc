// "DWP6" bytes read straight into the owned runtime form, without a DWA.
//
// A sequential scan frames everything once: the header, every byte group
// cut into item slices, the row triples and the state records. The decoding
// pass then turns the slices into runtime pools in three parts that share
// nothing (token-set chunks; geometries and flat weight records; row
// sequence pools), as fork-join halves when the pool has two threads or
// more. The error of the earliest failing part in the order token sets,
// weights, rows wins whatever ran first, so the outcome never depends on
// scheduling. Token sets keep the format's 64-set chunk layout.
#include <chrono>
#include <cstdio>
#include <cstring>

#include "automata/packed/pool_sizing.h"
#include "automata/switches.h"
#include "oneapi/tbb/parallel_invoke.h"
#include "automata/packed/token_set_chunk_walk.h"
#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/invariant/elapsed.h"
#include "quenlor/invariant/ordered_decode.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/weight/pooled_codec.h"
#include "quenlor/weighted_automata/packed_dwp6.h"
#include "quenlor/weighted_automata/packed_runtime_dwa.h"
#include "quenlor/weighted_automata/packed_varint.h"

namespace quenlor::weighted_automata {
namespace runtime_from_packed {

using Err = Unexpected<std::string>;
using Clock = std::chrono::steady_clock;
using Span = std::array<std::uint32_t, 2>;

constexpr std::uint64_t kRtU32Max = 0xFFFFFFFFu;
constexpr std::size_t kParallelChunksFrom = 16;
constexpr std::size_t kParallelGeometriesFrom = 1024;

std::int64_t unzig(std::uint64_t v) { return static_cast<std::int64_t>(v >> 1) ^ -static_cast<std::int64_t>(v & 1); }

void profile_line(bool on, const char* key, Clock::time_point since) {
  if (on) std::fprintf(stderr, "[quenlor/profile][packed_runtime_dwa] %s=%.3f\n", key, ms_since(since));
}

Expected<PackedRuntimeTokenSetChunk, std::string> decode_packed_runtime_token_set_chunk(PackedBytes body) {
  PackedRuntimeTokenSetChunk chunk;
  auto walked = walk_token_set_chunk(body, [&](absl::Span<const RangeU32> ranges, std::uint32_t spans) {
    if (chunk.ranges.size() > kRtU32Max) return std::optional<std::string>("packed runtime token-set chunk exceeds u32 offsets");
    if (ranges.size() > kRtU32Max) return std::optional<std::string>("packed runtime token set exceeds u32 ranges");
    chunk.spans.push_back({static_cast<std::uint32_t>(chunk.ranges.size()), static_cast<std::uint32_t>(ranges.size()),
                           spans});
    chunk.ranges.insert(chunk.ranges.end(), ranges.begin(), ranges.end());
    return std::optional<std::string>();
  });
  if (!walked) return Err(std::move(walked.error()));
  chunk.ranges.shrink_to_fit();
  chunk.spans.shrink_to_fit();
  return chunk;
}

struct FlatWeights {
  std::vector<PackedRuntimeWeight> records;
  std::vector<std::uint32_t> token_ids;
};

Expected<FlatWeights, std::string> decode_packed_runtime_weights_flat(absl::Span<const PackedBytes> bodies,
                                                                     absl::Span<const PackedRuntimeDwa::Geometry> geometries,
                                                                     std::uint32_t set_count) {
  // Sizing pass, capped by the bytes the ids could occupy.
  std::uint64_t ids = 0, body_bytes = 0;
  for (PackedBytes b : bodies) {
    body_bytes += b.size();
    if (b.empty() || b[0] != 0) continue;
    std::size_t pos = 1;
    auto g = take_var_u32(b, pos);
    if (g && *g < geometries.size()) ids += geometries[*g].size();
  }
  FlatWeights out;
  out.token_ids.reserve(static_cast<std::size_t>(std::min(ids, body_bytes)));
  out.records.reserve(bodies.size());
  for (PackedBytes b : bodies) {
    if (b.empty()) return Err("truncated packed DWA weight tag");
    const auto start = static_cast<std::uint32_t>(out.token_ids.size());
    if (b[0] == 1) {
      if (b.size() != 1) return Err("trailing bytes in packed DWA full weight");
      out.records.push_back({0, start, 1});
      continue;
    }
    if (b[0] != 0) return Err("invalid packed DWA weight tag");
    std::size_t pos = 1;
    auto g = take_var_u32(b, pos);
    if (!g) return Err(std::move(g.error()));
    if (*g >= geometries.size()) return Err("invalid packed DWA weight-geometry index");
    if (out.token_ids.size() > kRtU32Max) return Err("packed runtime Weight token ids exceed u32");
    for (std::size_t k = 0; k < geometries[*g].size(); ++k) {
      auto id = take_var_u32(b, pos);
      if (!id) return Err(std::move(id.error()));
      if (*id >= set_count) return Err("invalid packed DWA token-set index");
      out.token_ids.push_back(*id);
    }
    if (pos != b.size()) return Err("trailing bytes in packed DWA weight body");
    out.records.push_back({*g, start, 0});
  }
  return out;
}

// At most one value per body byte.
std::size_t pool_values_room(absl::Span<const PackedBytes> bodies) {
  std::size_t n = 0;
  for (PackedBytes b : bodies) n += b.size();
  return n;
}

template <typename T>
struct SeqPool {
  std::vector<T> values;
  std::vector<Span> spans;
};

Expected<SeqPool<std::int32_t>, std::string> decode_packed_runtime_label_pool(absl::Span<const PackedBytes> bodies) {
  SeqPool<std::int32_t> pool;
  pool.spans.reserve(bodies.size());
  pool.values.reserve(pool_values_room(bodies));
  for (PackedBytes b : bodies) {
    std::size_t pos = 0;
    auto count = take_var_u32(b, pos);
    if (!count) return Err(std::move(count.error()));
    if (pool.values.size() > kRtU32Max) return Err("packed runtime label pool exceeds u32");
    const auto start = static_cast<std::uint32_t>(pool.values.size());
    std::int64_t prev = 0;
    for (std::uint32_t i = 0; i < *count; ++i) {
      auto d = take_var_u64(b, pos);
      if (!d) return Err(std::move(d.error()));
      if (__builtin_add_overflow(prev, unzig(*d), &prev) || prev < INT32_MIN || prev > INT32_MAX) {
        return Err("overflowing packed DWA label sequence");
      }
      // The queries binary-search a row's labels.
      if (i > 0 && pool.values.back() >= prev) return Err("packed DWA transition labels are not strictly increasing");
      pool.values.push_back(static_cast<std::int32_t>(prev));
    }
    if (pos != b.size()) return Err("trailing bytes in packed DWA label sequence");
    pool.spans.push_back({start, *count});
  }
  pool.values.shrink_to_fit();
  return pool;
}

Expected<SeqPool<std::uint32_t>, std::string> decode_packed_runtime_u32_pool(absl::Span<const PackedBytes> bodies,
                                                                            const char* kind) {
  const std::string k(kind);
  SeqPool<std::uint32_t> pool;
  pool.spans.reserve(bodies.size());
  pool.values.reserve(pool_values_room(bodies));
  for (PackedBytes b : bodies) {
    if (b.empty()) return Err("truncated packed DWA " + k + " sequence mode");
    const std::uint8_t mode = b[0];
    std::size_t pos = 1;
    auto count = take_var_u32(b, pos);
    if (!count) return Err(std::move(count.error()));
    if (pool.values.size() > kRtU32Max) return Err("packed runtime " + k + " pool exceeds u32");
    if (mode > 1) return Err("invalid packed DWA " + k + " sequence mode");
    const auto start = static_cast<std::uint32_t>(pool.values.size());
    std::int64_t prev = 0;
    for (std::uint32_t i = 0; i < *count; ++i) {
      if (mode == 0) {
        auto v = take_var_u32(b, pos);
        if (!v) return Err(std::move(v.error()));
        pool.values.push_back(*v);
        continue;
      }
      auto d = take_var_u64(b, pos);
      if (!d) return Err(std::move(d.error()));
      if (__builtin_add_overflow(prev, unzig(*d), &prev) || prev < 0 || prev > static_cast<std::int64_t>(kRtU32Max)) {
        return Err("overflowing packed DWA " + k + " sequence");
      }
      pool.values.push_back(static_cast<std::uint32_t>(prev));
    }
    if (pos != b.size()) return Err("trailing bytes in packed DWA " + k + " sequence");
    pool.spans.push_back({start, *count});
  }
  pool.values.shrink_to_fit();
  return pool;
}

struct RowPools {
  SeqPool<std::int32_t> labels;
  SeqPool<std::uint32_t> targets, weight_ids;
  std::vector<PackedRuntimeRow> rows;
};

Expected<RowPools, std::string> decode_packed_runtime_direct_row_pools(absl::Span<const PackedBytes> bodies,
                                                                      std::uint32_t weight_count) {
  RowPools out;
  out.rows.reserve(bodies.size());
  // An entry takes at least three bytes; reserved once, not per row, so the
  // pools grow geometrically.
  const std::size_t room = pool_values_room(bodies) / 3;
  out.labels.values.reserve(room);
  out.targets.values.reserve(room);
  out.weight_ids.values.reserve(room);
  for (std::size_t r = 0; r < bodies.size(); ++r) {
    const PackedBytes b = bodies[r];
    std::size_t pos = 0;
    auto m = take_var_u32(b, pos);
    if (!m) return Err(std::move(m.error()));
    const auto start = static_cast<std::uint32_t>(out.labels.values.size());
    if (out.labels.values.size() > kRtU32Max) return Err("packed runtime label pool exceeds u32");
    std::int64_t label = 0;
    for (std::uint32_t i = 0; i < *m; ++i) {
      auto d = take_var_u64(b, pos);
      if (!d) return Err(std::move(d.error()));
      std::int64_t next;
      if (__builtin_add_overflow(label, unzig(*d), &next) || next < INT32_MIN || next > INT32_MAX) {
        return Err("overflowing packed DWA label");
      }
      if (i > 0 && next <= label) return Err("packed DWA transition labels are not strictly increasing");
      label = next;
      auto target = take_var_u32(b, pos);
      if (!target) return Err(std::move(target.error()));
      auto w = take_var_u32(b, pos);
      if (!w) return Err(std::move(w.error()));
      if (*w >= weight_count) return Err("invalid packed DWA weight index");
      out.labels.values.push_back(static_cast<std::int32_t>(label));
      out.targets.values.push_back(*target);
      out.weight_ids.values.push_back(*w);
    }
    if (pos != b.size()) return Err("trailing bytes in packed DWA transition-row body");
    out.labels.spans.push_back({start, *m});
    out.targets.spans.push_back({start, *m});
    out.weight_ids.spans.push_back({start, *m});
    const auto id = static_cast<std::uint32_t>(r);
    out.rows.push_back({id, id, id});
  }
  out.labels.values.shrink_to_fit();
  out.targets.values.shrink_to_fit();
  out.weight_ids.values.shrink_to_fit();
  return out;
}

// What the scan hands to the decoding pass.
struct Scan {
  std::uint32_t start = 0;
  std::uint32_t set_count = 0;
  std::vector<PackedBytes> chunks, geometries, weights;
  bool pooled_rows = false;
  std::vector<PackedBytes> rows, label_seqs, target_seqs, weight_id_seqs;
  std::vector<std::array<std::uint32_t, 3>> triples;
  std::uint32_t row_count = 0;
  std::vector<PackedRuntimeState> states;
};

Expected<Scan, std::string> scan(PackedBytes bytes) {
  if (bytes.size() < 4 || std::memcmp(bytes.data(), "DWP6", 4) != 0) return Err("invalid packed runtime DWA header");
  Scan s;
  std::size_t pos = 4;
  auto group = [&](const char* kind, std::vector<PackedBytes>& into) -> Expected<void, std::string> {
    auto n = take_var_u32(bytes, pos);
    if (!n) return Err(std::move(n.error()));
    auto items = take_length_prefixed_slices(bytes, pos, *n, kind);
    if (!items) return Err(std::move(items.error()));
    into = std::move(*items);
    return {};
  };
  auto start = take_var_u32(bytes, pos);
  if (!start) return Err(std::move(start.error()));
  s.start = *start;
  auto sets = take_var_u32(bytes, pos);
  if (!sets) return Err(std::move(sets.error()));
  s.set_count = *sets;
  for (auto [kind, into] : {std::pair{"token-set chunk", &s.chunks}, std::pair{"weight geometry", &s.geometries},
                            std::pair{"weight", &s.weights}}) {
    if (auto ok = group(kind, *into); !ok) return Err(std::move(ok.error()));
  }
  if (pos >= bytes.size()) return Err("truncated packed DWA row mode");
  const std::uint8_t mode = bytes[pos++];
  if (mode == 0) {
    if (auto ok = group("transition row", s.rows); !ok) return Err(std::move(ok.error()));
    s.row_count = static_cast<std::uint32_t>(s.rows.size());
  } else if (mode == 1) {
    s.pooled_rows = true;
    for (auto [kind, into] : {std::pair{"label sequence", &s.label_seqs}, std::pair{"target sequence", &s.target_seqs},
                              std::pair{"weight-id sequence", &s.weight_id_seqs}}) {
      if (auto ok = group(kind, *into); !ok) return Err(std::move(ok.error()));
    }
    auto r = take_var_u32(bytes, pos);
    if (!r) return Err(std::move(r.error()));
    s.row_count = *r;
    // A triple takes at least three bytes.
    s.triples.reserve(std::min<std::size_t>(*r, (bytes.size() - pos) / 3));
    for (std::uint32_t i = 0; i < *r; ++i) {
      std::array<std::uint32_t, 3> t;
      for (std::uint32_t& v : t) {
        auto x = take_var_u32(bytes, pos);
        if (!x) return Err(std::move(x.error()));
        v = *x;
      }
      s.triples.push_back(t);
    }
  } else {
    return Err("invalid packed DWA row mode");
  }
  auto state_count = take_var_u32(bytes, pos);
  if (!state_count) return Err(std::move(state_count.error()));
  if (*state_count >= 1 && s.start >= *state_count) return Err("invalid packed DWA start state");
  // A state record takes at least two bytes.
  s.states.reserve(std::min<std::size_t>(*state_count, (bytes.size() - pos) / 2));
  for (std::uint32_t i = 0; i < *state_count; ++i) {
    auto row = take_var_u32(bytes, pos);
    if (!row) return Err(std::move(row.error()));
    if (*row >= s.row_count) return Err("invalid packed DWA transition-row index");
    auto k = take_var_u32(bytes, pos);
    if (!k) return Err(std::move(k.error()));
    if (*k != 0 && *k - 1 >= s.weights.size()) return Err("invalid packed DWA final-weight index");
    s.states.push_back({*row, *k == 0 ? kNoFinalWeight : *k - 1});
  }
  if (pos != bytes.size()) return Err("trailing bytes in packed runtime DWA");
  return s;
}

template <typename T>
PackedRuntimeSeqPool<T> to_runtime(SeqPool<T> p) {
  p.spans.shrink_to_fit();
  return {SharedTable<T>(std::move(p.values)), SharedTable<Span>(std::move(p.spans))};
}

// The pooled row form: three pools, then the triples checked in row order.
Expected<RowPools, std::string> decode_pooled_rows(const Scan& s) {
  std::optional<Expected<SeqPool<std::int32_t>, std::string>> labels;
  std::optional<Expected<SeqPool<std::uint32_t>, std::string>> targets, ids;
  fork_safe::parallel_invoke([&] { labels.emplace(decode_packed_runtime_label_pool(s.label_seqs)); },
                       [&] {
                         fork_safe::parallel_invoke(
                             [&] { targets.emplace(decode_packed_runtime_u32_pool(s.target_seqs, "target")); },
                             [&] { ids.emplace(decode_packed_runtime_u32_pool(s.weight_id_seqs, "weight-id")); });
                       });
  if (!*labels) return Err(std::move(labels->error()));
  if (!*targets) return Err(std::move(targets->error()));
  if (!*ids) return Err(std::move(ids->error()));
  RowPools out{std::move(**labels), std::move(**targets), std::move(**ids), {}};
  out.rows.reserve(s.triples.size());
  for (const auto& [l, t, w] : s.triples) {
    if (l >= out.labels.spans.size() || t >= out.targets.spans.size() || w >= out.weight_ids.spans.size()) {
      return Err("invalid packed DWA row-component index");
    }
    const Span ls = out.labels.spans[l], ts = out.targets.spans[t], ws = out.weight_ids.spans[w];
    if (ls[1] != ts[1] || ls[1] != ws[1]) return Err("mismatched packed DWA row-component lengths");
    QUENLOR_INVARIANT(std::uint64_t{ls[0]} + ls[1] <= out.labels.values.size(), "validated packed DWA label pool id");
    QUENLOR_INVARIANT(std::uint64_t{ts[0]} + ts[1] <= out.targets.values.size(), "validated packed DWA target pool id");
    QUENLOR_INVARIANT(std::uint64_t{ws[0]} + ws[1] <= out.weight_ids.values.size(), "validated packed DWA weight pool id");
    for (std::uint32_t i = 0; i < ws[1]; ++i) {
      if (out.weight_ids.values[ws[0] + i] >= s.weights.size()) return Err("invalid packed DWA weight index");
    }
    out.rows.push_back({l, t, w});
  }
  return out;
}

}  // namespace runtime_from_packed

Expected<PackedRuntimeDwa, std::string> PackedRuntimeDwa::from_packed_bytes(absl::Span<const std::uint8_t> bytes) {
  using namespace runtime_from_packed;
  const bool profile = PackedSettings::read().profile_runtime;
  const auto t_call = Clock::now();
  auto scanned = scan(bytes);
  if (!scanned) return Err(std::move(scanned.error()));
  const Scan& s = *scanned;
  const double scan_ms = ms_since(t_call);
  const bool parallel = pool_is_parallel();

  std::optional<Expected<std::vector<PackedRuntimeTokenSetChunk>, std::string>> chunks;
  std::optional<Expected<std::vector<Geometry>, std::string>> geometries;
  std::optional<Expected<FlatWeights, std::string>> weights;
  std::optional<Expected<RowPools, std::string>> rows;
  auto token_part = [&] {
    const auto t = Clock::now();
    chunks.emplace(decode_items_in_order<PackedRuntimeTokenSetChunk, PackedBytes>(
        s.chunks, parallel && s.chunks.size() >= kParallelChunksFrom, decode_packed_runtime_token_set_chunk));
    profile_line(profile, "token_sets_ms", t);
  };
  auto weight_part = [&] {
    const auto t = Clock::now();
    geometries.emplace(decode_items_in_order<Geometry, PackedBytes>(
        s.geometries, parallel && s.geometries.size() >= kParallelGeometriesFrom, decode_packed_weight_geometry));
    if (!*geometries) return;
    weights.emplace(decode_packed_runtime_weights_flat(s.weights, **geometries, s.set_count));
    if (*weights) profile_line(profile, "geometry_weights_ms", t);
  };
  auto row_part = [&] {
    const auto t = Clock::now();
    if (s.pooled_rows) {
      rows.emplace(decode_pooled_rows(s));
      if (*rows) profile_line(profile, "rows_ms", t);
    } else {
      rows.emplace(decode_packed_runtime_direct_row_pools(s.rows, static_cast<std::uint32_t>(s.weights.size())));
      profile_line(profile, "rows_ms", t);
    }
  };
  if (parallel) {
    fork_safe::parallel_invoke(token_part, [&] { fork_safe::parallel_invoke(weight_part, row_part); });
  } else {
    token_part();
    if (*chunks) weight_part();
    if (*chunks && *geometries && *weights) row_part();
  }
  if (!*chunks) return Err(std::move(chunks->error()));
  if (!*geometries) return Err(std::move(geometries->error()));
  if (!*weights) return Err(std::move(weights->error()));
  if (!*rows) return Err(std::move(rows->error()));

  PackedRuntimeDwa out;
  out.start_state = s.start;
  out.token_set_chunks = std::move(**chunks);
  std::size_t located = 0;
  for (const PackedRuntimeTokenSetChunk& c : out.token_set_chunks) located += c.spans.size();
  if (located != s.set_count) return Err("invalid packed DWA token-set count");
  out.token_set_locations.reserve(located);
  for (std::size_t c = 0; c < out.token_set_chunks.size(); ++c) {
    for (std::size_t k = 0; k < out.token_set_chunks[c].spans.size(); ++k) {
      out.token_set_locations.push_back({static_cast<std::uint32_t>(c), static_cast<std::uint32_t>(k)});
    }
  }
  RowPools& r = **rows;
  for (std::uint32_t target : r.targets.values) {
    if (target >= s.states.size()) return Err("invalid packed DWA target state");
  }
  out.geometries = std::move(**geometries);
  out.weights = SharedTable<PackedRuntimeWeight>(std::move((*weights)->records));
  out.weight_token_ids = SharedTable<std::uint32_t>(std::move((*weights)->token_ids));
  out.label_pool = to_runtime(std::move(r.labels));
  out.target_pool = to_runtime(std::move(r.targets));
  out.weight_id_pool = to_runtime(std::move(r.weight_ids));
  r.rows.shrink_to_fit();
  out.rows = SharedTable<PackedRuntimeRow>(std::move(r.rows));
  out.states = SharedTable<PackedRuntimeState>(std::vector<PackedRuntimeState>(s.states.begin(), s.states.end()));
  if (profile) {
    std::fprintf(stderr, "[quenlor/profile][packed_runtime_dwa] scan_ms=%.3f total_ms=%.3f\n", scan_ms,
                 ms_since(t_call));
  }
  return out;
}

}  // namespace quenlor::weighted_automata
