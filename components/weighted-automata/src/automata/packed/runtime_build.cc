// The two builders of the runtime DWA: from the pooled parts of a DWA, and
// straight from the rows of a DWA whose rows are shared.
#include <chrono>
#include <cstdio>
#include <optional>

#include "absl/container/flat_hash_map.h"
#include "automata/packed/pool_sizing.h"
#include "automata/switches.h"
#include "oneapi/tbb/blocked_range.h"
#include "oneapi/tbb/parallel_for.h"
#include "oneapi/tbb/parallel_reduce.h"
#include "oneapi/tbb/task_arena.h"
#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/invariant/elapsed.h"
#include "quenlor/weight/fx_hash.h"
#include "quenlor/weighted_automata/packed_runtime_dwa.h"

namespace quenlor::weighted_automata {
namespace {

using Clock = std::chrono::steady_clock;
using Err = Unexpected<std::string>;

constexpr std::uint64_t kU32Max = 0xFFFFFFFFu;
constexpr std::size_t kParallelChunksAbove = 2047;
bool profiling() { return PackedSettings::read().profile_runtime_build; }
struct GeometryHash {
  std::size_t operator()(const PackedRuntimeDwa::Geometry& g) const {
    weight::FxHasher h;
    h.add(g.size());
    for (const auto& r : g) h.add(std::uint64_t{r[0]} << 32 | r[1]);
    return h.finish();
  }
};

// Geometry 0 is the empty list; others are numbered by first use.
class GeometryPool {
 public:
  explicit GeometryPool(std::vector<PackedRuntimeDwa::Geometry>& out) : out_(out) {
    out_.emplace_back();
    ids_.emplace(PackedRuntimeDwa::Geometry{}, 0);
  }
  Expected<std::uint32_t, std::string> intern(PackedRuntimeDwa::Geometry g) {
    auto it = ids_.find(g);
    if (it != ids_.end()) return it->second;
    if (out_.size() > kU32Max) return Err("packed runtime DWA has too many weight geometries");
    const auto id = static_cast<std::uint32_t>(out_.size());
    out_.push_back(g);
    ids_.emplace(std::move(g), id);
    return id;
  }

 private:
  std::vector<PackedRuntimeDwa::Geometry>& out_;
  absl::flat_hash_map<PackedRuntimeDwa::Geometry, std::uint32_t, GeometryHash> ids_;
};

Expected<PackedRuntimeTokenSetChunk, std::string> build_chunk(absl::Span<const weight::SharedTokenSet> sets) {
  PackedRuntimeTokenSetChunk chunk;
  chunk.spans.reserve(sets.size());
  std::uint64_t r = 0;
  for (const weight::SharedTokenSet& set : sets) {
    if (r > kU32Max) return Err("packed runtime token-set chunk exceeds u32 offsets");
    std::uint32_t word_spans = 0;
    for (const weight::U32Range& range : set->ranges()) {
      chunk.ranges.push_back({range.start, range.end});
      word_spans = add_word_spans(word_spans, range.start, range.end);
    }
    const std::uint64_t n = set->range_count();
    if (n > kU32Max) return Err("packed runtime token set exceeds u32 ranges");
    chunk.spans.push_back({static_cast<std::uint32_t>(r), static_cast<std::uint32_t>(n), word_spans});
    r += n;
  }
  chunk.ranges.shrink_to_fit();
  return chunk;
}

Expected<std::vector<PackedRuntimeTokenSetChunk>, std::string> build_chunks(
    const std::vector<weight::SharedTokenSet>& sets) {
  const std::size_t n = sets.size();
  const std::size_t chunks = (n + kTokenSetChunkSize - 1) / kTokenSetChunkSize;
  auto slice = [&](std::size_t c) {
    const std::size_t first = c * kTokenSetChunkSize;
    return absl::MakeConstSpan(sets).subspan(first, std::min(kTokenSetChunkSize, n - first));
  };
  std::vector<std::optional<Expected<PackedRuntimeTokenSetChunk, std::string>>> built(chunks);
  if (n > kParallelChunksAbove && pool_is_parallel()) {
    fork_safe::parallel_for(tbb::blocked_range<std::size_t>(0, chunks, 1), [&](const tbb::blocked_range<std::size_t>& r) {
      for (std::size_t c = r.begin(); c != r.end(); ++c) built[c].emplace(build_chunk(slice(c)));
    });
  } else {
    for (std::size_t c = 0; c < chunks; ++c) {
      built[c].emplace(build_chunk(slice(c)));
      if (!*built[c]) break;
    }
  }
  std::vector<PackedRuntimeTokenSetChunk> out;
  out.reserve(chunks);
  for (auto& b : built) {
    if (!*b) return Err(std::move(b->error()));
    out.push_back(std::move(**b));
  }
  return out;
}

// (ranges, sum of end * 2^17 + start), wrapping.
std::pair<std::uint64_t, std::uint64_t> range_iteration_measure(const std::vector<weight::SharedTokenSet>& sets) {
  using Pair = std::pair<std::uint64_t, std::uint64_t>;
  auto measure = [&](std::size_t begin, std::size_t end, Pair acc) {
    for (std::size_t i = begin; i < end; ++i) {
      for (const weight::U32Range& r : sets[i]->ranges()) {
        acc.first += 1;
        acc.second += (std::uint64_t{r.end} << 17) + r.start;
      }
    }
    return acc;
  };
  if (sets.size() >= 2048 && pool_is_parallel()) {
    return fork_safe::parallel_reduce(
        tbb::blocked_range<std::size_t>(0, sets.size()), Pair{0, 0},
        [&](const tbb::blocked_range<std::size_t>& r, Pair acc) { return measure(r.begin(), r.end(), acc); },
        [](Pair a, Pair b) { return Pair{a.first + b.first, a.second + b.second}; });
  }
  return measure(0, sets.size(), Pair{0, 0});
}

struct BuildRowPools {
  std::vector<std::int32_t> labels;
  std::vector<std::uint32_t> targets;
  std::vector<std::uint32_t> weights;
  std::vector<std::array<std::uint32_t, 2>> spans;
  std::vector<PackedRuntimeRow> rows;

  // Opens row r (the next one) with `len` entries.
  Expected<void, std::string> open(std::size_t r, std::uint64_t len) {
    if (labels.size() > kU32Max) return Err("packed runtime DWA row pool exceeds u32 offsets");
    if (len > kU32Max) return Err("packed runtime DWA row exceeds u32 entries");
    if (r > kU32Max) return Err("packed runtime DWA has too many rows");
    spans.push_back({static_cast<std::uint32_t>(labels.size()), static_cast<std::uint32_t>(len)});
    rows.push_back({static_cast<std::uint32_t>(r), static_cast<std::uint32_t>(r), static_cast<std::uint32_t>(r)});
    return {};
  }
  void install(PackedRuntimeDwa& out) {
    SharedTable<std::array<std::uint32_t, 2>> shared_spans(std::move(spans));
    out.label_pool = {SharedTable<std::int32_t>(std::move(labels)), shared_spans};
    out.target_pool = {SharedTable<std::uint32_t>(std::move(targets)), shared_spans};
    out.weight_id_pool = {SharedTable<std::uint32_t>(std::move(weights)), shared_spans};
    out.rows = SharedTable<PackedRuntimeRow>(std::move(rows));
  }
};

void put_le(std::vector<std::uint8_t>& out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

namespace {

// `t_total` and `pooled_ms` cover the pooling done before, when there was.
Expected<PackedRuntimeDwa, std::string> build_from_pooled(PackedPooledParts parts, std::uint32_t start_state,
                                                          bool profile, Clock::time_point t_total,
                                                          double pooled_ms) {
  using Geometry = PackedRuntimeDwa::Geometry;
  PackedRuntimeDwa out;
  out.start_state = start_state;

  auto t = Clock::now();
  auto chunks = build_chunks(parts.token_sets);
  if (!chunks) return Err(std::move(chunks.error()));
  out.token_set_chunks = std::move(*chunks);
  out.token_set_locations.reserve(parts.token_sets.size());
  for (std::size_t i = 0; i < parts.token_sets.size(); ++i) {
    out.token_set_locations.push_back(
        {static_cast<std::uint32_t>(i / kTokenSetChunkSize), static_cast<std::uint32_t>(i % kTokenSetChunkSize)});
  }
  const double token_ms = ms_since(t);

  t = Clock::now();
  GeometryPool geometries(out.geometries);
  std::vector<PackedRuntimeWeight> weights;
  std::vector<std::uint32_t> weight_token_ids;
  weights.reserve(parts.weights.size());
  for (const WeightPoolEntry& w : parts.weights) {
    if (w.full) {
      weights.push_back({0, static_cast<std::uint32_t>(weight_token_ids.size()), 1});
      continue;
    }
    Geometry g;
    g.reserve(w.entries.size());
    for (const WeightPoolRange& e : w.entries) g.push_back({e.first_tsid, e.last_tsid});
    auto gid = geometries.intern(std::move(g));
    if (!gid) return Err(std::move(gid.error()));
    if (weight_token_ids.size() > kU32Max) return Err("packed runtime DWA weight token ids exceed u32 offsets");
    const auto start = static_cast<std::uint32_t>(weight_token_ids.size());
    for (const WeightPoolRange& e : w.entries) {
      if (e.token_set >= parts.token_sets.size()) return Err("invalid direct packed-runtime token-set id");
      weight_token_ids.push_back(e.token_set);
    }
    weights.push_back({*gid, start, 0});
  }
  const double weights_ms = ms_since(t);

  t = Clock::now();
  BuildRowPools pools;
  std::size_t row_entries = 0;
  for (std::size_t r = 0; r < parts.rows.size(); ++r) {
    const std::vector<PooledRowEntry>& row = parts.rows[r];
    if (auto ok = pools.open(r, row.size()); !ok) return Err(std::move(ok.error()));
    for (const PooledRowEntry& e : row) {
      if (e.weight >= weights.size()) return Err("invalid direct packed-runtime Weight id");
      pools.labels.push_back(e.label);
      pools.targets.push_back(e.target);
      pools.weights.push_back(e.weight);
    }
    row_entries += row.size();
  }
  const double rows_ms = ms_since(t);

  t = Clock::now();
  std::vector<PackedRuntimeState> states;
  states.reserve(parts.states.size());
  for (const PooledStateRecord& s : parts.states) {
    if (s.row >= parts.rows.size()) return Err("invalid direct packed-runtime row id");
    std::uint32_t final_weight = kNoFinalWeight;
    if (s.has_final && s.final_weight != kNoFinalWeight) {
      if (s.final_weight >= weights.size()) return Err("invalid direct packed-runtime final Weight id");
      final_weight = s.final_weight;
    }
    states.push_back({s.row, final_weight});
  }
  const double states_ms = ms_since(t);

  std::size_t token_ranges = 0;
  for (const PackedRuntimeTokenSetChunk& c : out.token_set_chunks) token_ranges += c.ranges.size();
  const std::size_t weight_total = weights.size(), row_total = parts.rows.size(), state_total = states.size();
  out.weights = SharedTable<PackedRuntimeWeight>(std::move(weights));
  out.weight_token_ids = SharedTable<std::uint32_t>(std::move(weight_token_ids));
  pools.install(out);
  out.states = SharedTable<PackedRuntimeState>(std::move(states));
  if (profile) {
    std::fprintf(stderr,
                 "[quenlor/profile][packed_runtime_dwa_from_dwa] pooled_ms=%.3f token_ms=%.3f weights_ms=%.3f "
                 "rows_ms=%.3f states_ms=%.3f total_ms=%.3f token_sets=%zu token_ranges=%zu weights=%zu "
                 "geometries=%zu rows=%zu row_entries=%zu states=%zu\n",
                 pooled_ms, token_ms, weights_ms, rows_ms, states_ms, ms_since(t_total), parts.token_sets.size(),
                 token_ranges, weight_total, out.geometries.size(), row_total, row_entries, state_total);
    const auto t_iter = Clock::now();
    const auto [ranges, checksum] = range_iteration_measure(parts.token_sets);
    std::fprintf(stderr, "[quenlor/profile][packed_runtime_dwa_range_iter] ms=%.3f ranges=%llu checksum=%llu\n",
                 ms_since(t_iter), static_cast<unsigned long long>(ranges), static_cast<unsigned long long>(checksum));
  }
  return out;
}

}  // namespace

Expected<PackedRuntimeDwa, std::string> PackedRuntimeDwa::from_dwa(const DWA& dwa) {
  if (dwa.shared_transition_rows) return from_shared_dwa_direct(dwa);
  const bool profile = profiling();
  const auto t_total = Clock::now();
  PackedPooledParts parts = packed_pooled_parts(dwa);
  return build_from_pooled(std::move(parts), dwa.start_state, profile, t_total, ms_since(t_total));
}

Expected<PackedRuntimeDwa, std::string> PackedRuntimeDwa::from_pooled_parts(PackedPooledParts parts,
                                                                            std::uint32_t start_state) {
  return build_from_pooled(std::move(parts), start_state, profiling(), Clock::now(), 0.0);
}

namespace {

// The working state of a build straight from shared rows; the steps run in
// the order from_shared_dwa_direct calls them.
struct SharedRowsBuild {
  using Geometry = PackedRuntimeDwa::Geometry;
  const DWA& dwa;
  std::size_t n;
  PackedRuntimeDwa& out;

  std::vector<std::uint32_t> row_of, reps;
  absl::flat_hash_map<std::uintptr_t, std::uint32_t> weight_ids;
  std::vector<const Weight*> weight_list;
  BuildRowPools pools;
  bool targets_fit_17 = true, weights_fit_15 = true;
  std::vector<PackedRuntimeState> states;
  std::vector<PackedRuntimeWeight> weights;
  std::vector<std::uint32_t> weight_token_ids;
  std::vector<weight::SharedTokenSet> sets;

  std::size_t token_ranges = 0;
  std::vector<std::uint32_t> word_spans;
  std::vector<std::uint16_t> pairs;
  std::vector<PackedRuntimeTokenSetSpan> pair_spans;
  bool pair_form = true, starts_fit_13 = true;

  std::optional<std::vector<std::uint16_t>> stream;
  std::vector<std::uint16_t> overflows;
  std::vector<std::uint32_t> overflow_starts;
  std::vector<PackedRuntimeTokenSetSpan> stream_spans;

  SharedRowsBuild(const DWA& dwa, PackedRuntimeDwa& out) : dwa(dwa), n(dwa.states.size()), out(out) {}

  double row_classes_ms = 0, rows_ms = 0, states_ms = 0, weight_pool_ms = 0, token_stats_ms = 0;

  // The timed steps in order, then the compact stream.
  Expected<void, std::string> run() {
    using Step = Expected<void, std::string> (SharedRowsBuild::*)();
    const std::pair<Step, double*> steps[] = {{&SharedRowsBuild::classify_rows, &row_classes_ms},
                                              {&SharedRowsBuild::build_rows, &rows_ms},
                                              {&SharedRowsBuild::build_states, &states_ms},
                                              {&SharedRowsBuild::pool_weights, &weight_pool_ms},
                                              {&SharedRowsBuild::measure_token_sets, &token_stats_ms}};
    for (const auto& [step, ms] : steps) {
      const auto t = Clock::now();
      if (auto ok = (this->*step)(); !ok) return ok;
      *ms = ms_since(t);
    }
    return build_compact_stream();
  }

  // Row classes: a shared or packed row by its object, an owned row alone.
  Expected<void, std::string> classify_rows() {
    row_of.resize(n);
    absl::flat_hash_map<std::uintptr_t, std::uint32_t> ids;
    ids.reserve(std::min(n, kMaxReservedSlots));
    for (std::size_t s = 0; s < n; ++s) {
      const DwaTransitionMap& row = dwa.states[s].transitions;
      const std::uintptr_t key = row_identity(row);
      if (key == 0) {
        row_of[s] = static_cast<std::uint32_t>(reps.size());
        reps.push_back(static_cast<std::uint32_t>(s));
        continue;
      }
      auto [it, fresh] = ids.try_emplace(key, static_cast<std::uint32_t>(reps.size()));
      if (fresh) reps.push_back(static_cast<std::uint32_t>(s));
      row_of[s] = it->second;
    }
    return {};
  }

  std::uint32_t weight_id(const Weight& w) {
    auto [it, fresh] = weight_ids.try_emplace(w.ptr_key(), static_cast<std::uint32_t>(weight_list.size()));
    if (fresh) weight_list.push_back(&w);
    return it->second;
  }

  Expected<void, std::string> build_rows() {
    weight_ids.reserve(kMaxReservedSlots);
    for (std::size_t r = 0; r < reps.size(); ++r) {
      const DwaTransitionMap& row = dwa.states[reps[r]].transitions;
      if (auto ok = pools.open(r, row.len()); !ok) return Err(std::move(ok.error()));
      auto it = row.entries();
      while (auto e = it.next()) {
        const std::uint32_t w = weight_id(*e->weight);
        pools.labels.push_back(e->label);
        pools.targets.push_back(e->target);
        pools.weights.push_back(w);
        targets_fit_17 &= e->target <= 0x1FFFFu;
        weights_fit_15 &= w < 0x8000u;
      }
    }
    return {};
  }

  Expected<void, std::string> build_states() {
    states.reserve(n);
    for (std::size_t s = 0; s < n; ++s) {
      const auto& f = dwa.states[s].final_weight;
      states.push_back({row_of[s], f ? weight_id(*f) : kNoFinalWeight});
    }
    return {};
  }

  Expected<void, std::string> pool_weights() {
    GeometryPool geometries(out.geometries);
    absl::flat_hash_map<const weight::TokenSet*, std::uint32_t> set_ids;
    set_ids.reserve(std::max<std::size_t>(65536, weight_list.size() * 4));
    weights.reserve(weight_list.size());
    for (const Weight* w : weight_list) {
      if (w->is_full()) {
        weights.push_back({0, static_cast<std::uint32_t>(weight_token_ids.size()), 1});
        continue;
      }
      if (weight_token_ids.size() > kU32Max) return Err("packed runtime DWA weight token ids exceed u32 offsets");
      const auto start = static_cast<std::uint32_t>(weight_token_ids.size());
      Geometry g;
      for (const weight::TsidMapEntry& e : w->range_entries()) {
        g.push_back({e.start, e.end});
        auto [it, fresh] = set_ids.try_emplace(e.set.get(), static_cast<std::uint32_t>(sets.size()));
        if (fresh) {
          if (sets.size() > kU32Max) return Err("packed runtime DWA has too many token sets");
          sets.push_back(e.set);
        }
        weight_token_ids.push_back(it->second);
      }
      auto gid = geometries.intern(std::move(g));
      if (!gid) return Err(std::move(gid.error()));
      weights.push_back({*gid, start, 0});
    }
    return {};
  }

  // Word spans of every set, and u16 pairs while every end fits.
  Expected<void, std::string> measure_token_sets() {
    for (const auto& s : sets) token_ranges += s->range_count();
    word_spans.assign(sets.size(), 0);
    pairs.reserve(2 * token_ranges);
    pair_spans.reserve(sets.size());
    for (std::size_t i = 0; i < sets.size(); ++i) {
      const std::size_t before = pairs.size();
      for (const weight::U32Range& r : sets[i]->ranges()) {
        word_spans[i] = add_word_spans(word_spans[i], r.start, r.end);
        starts_fit_13 &= r.start <= 8191;
        if (pair_form && r.end > 0xFFFFu) {
          pair_form = false;
          std::vector<std::uint16_t>().swap(pairs);
          std::vector<PackedRuntimeTokenSetSpan>().swap(pair_spans);
        }
        if (pair_form) {
          pairs.push_back(static_cast<std::uint16_t>(r.start));
          pairs.push_back(static_cast<std::uint16_t>(r.end));
        }
      }
      if (pair_form) {
        if (before / 2 > kU32Max) return Err("packed runtime token range slab exceeds u32");
        if (sets[i]->range_count() > kU32Max) return Err("packed runtime token set exceeds u32 ranges");
        pair_spans.push_back({static_cast<std::uint32_t>(before / 2),
                              static_cast<std::uint32_t>(sets[i]->range_count()), word_spans[i]});
      }
    }
    return {};
  }

  // Compact stream: codes for sets of at most 320 ranges, pairs above.
  Expected<void, std::string> build_compact_stream() {
    if (!(pair_form && starts_fit_13)) return {};
    stream.emplace();
    for (std::size_t i = 0; i < sets.size(); ++i) {
      if (overflows.size() > kU32Max) return Err("compact runtime overflow stream exceeds u32");
      overflow_starts.push_back(static_cast<std::uint32_t>(overflows.size()));
      const std::size_t before = stream->size();
      const bool as_pairs = sets[i]->range_count() > 320;
      for (const weight::U32Range& r : sets[i]->ranges()) {
        if (as_pairs) {
          stream->push_back(static_cast<std::uint16_t>(r.start));
          stream->push_back(static_cast<std::uint16_t>(r.end));
          continue;
        }
        const std::uint32_t extra = r.end - r.start;
        stream->push_back(static_cast<std::uint16_t>(r.start | std::min<std::uint32_t>(extra, 7) << 13));
        if (extra >= 7) overflows.push_back(static_cast<std::uint16_t>(extra));
      }
      if (before > 0x7FFFFFFFu) return Err("compact runtime token stream exceeds u32");
      stream_spans.push_back({static_cast<std::uint32_t>(2 * before + (as_pairs ? 1 : 0)),
                              static_cast<std::uint32_t>(sets[i]->range_count()), word_spans[i]});
    }
    if (stream->size() > 8388607) stream.reset();
    return {};
  }

  bool narrow_fits() const {
    const bool packed_layout_fits = n <= 131072 && targets_fit_17 && weights_fit_15;
    if (!stream || packed_layout_fits || overflows.size() > 0xFFFFFF) return false;
    if (sets.size() > 65536 || weights.size() > 65534 || out.geometries.size() > 65536) return false;
    for (std::uint32_t ws : word_spans) {
      if (ws > 0xFFFF) return false;
    }
    for (const Geometry& g : out.geometries) {
      if (g.size() >= 65536) return false;
      for (const auto& r : g) {
        if (r[1] > 0xFFFF) return false;
      }
    }
    for (std::uint32_t id : weight_token_ids) {
      if (id > 0xFFFF) return false;
    }
    for (const PackedRuntimeWeight& w : weights) {
      if (w.geometry > 0xFFFF || w.token_ids_start > 0xFFFFFF || w.full > 255) return false;
    }
    for (std::int32_t l : pools.labels) {
      if (l != kReservedLabel && static_cast<std::uint32_t>(l) > 0xFFFE) return false;
    }
    for (std::uint32_t v : pools.targets) {
      if (v > 0xFFFFFF) return false;
    }
    for (std::uint32_t v : pools.weights) {
      if (v > 0xFFFF) return false;
    }
    for (const auto& s : pools.spans) {
      if (s[0] > 4194303 || s[1] > 1023) return false;
    }
    for (const PackedRuntimeState& s : states) {
      if (s.row > 0xFFFF || (s.final_weight != kNoFinalWeight && s.final_weight > 0xFFFE)) return false;
    }
    return true;
  }

  void install_narrow() {
    OwnedNarrowPackedRuntimeDwa narrow;
    std::vector<std::uint8_t> bytes;
    bytes.reserve(pools.labels.size() * 7);
    for (std::size_t i = 0; i < pools.labels.size(); ++i) {
      const std::int32_t l = pools.labels[i];
      put_le(bytes, l == kReservedLabel ? 0xFFFFu : static_cast<std::uint32_t>(l), 2);
      put_le(bytes, pools.targets[i], 3);
      put_le(bytes, pools.weights[i], 2);
    }
    narrow.transitions = SharedTable<std::uint8_t>(std::move(bytes));
    std::vector<std::uint32_t> spans;
    spans.reserve(pools.spans.size());
    for (const auto& s : pools.spans) spans.push_back(s[0] * 1024 + s[1]);
    narrow.spans = SharedTable<std::uint32_t>(std::move(spans));
    bytes.clear();
    for (const PackedRuntimeState& s : states) {
      put_le(bytes, s.row, 2);
      put_le(bytes, s.final_weight == kNoFinalWeight ? 0 : s.final_weight + 1, 2);
    }
    narrow.states = SharedTable<std::uint8_t>(std::move(bytes));
    bytes.clear();
    for (const PackedRuntimeWeight& w : weights) {
      put_le(bytes, w.geometry, 2);
      put_le(bytes, w.token_ids_start, 3);
      put_le(bytes, w.full, 1);
    }
    narrow.weights = SharedTable<std::uint8_t>(std::move(bytes));
    std::vector<std::uint16_t> ids(weight_token_ids.begin(), weight_token_ids.end());
    narrow.weight_token_ids = SharedTable<std::uint16_t>(std::move(ids));
    narrow.token_ranges = SharedTable<std::uint16_t>(std::move(*stream));
    narrow.token_spans = SharedTable<PackedRuntimeTokenSetSpan>(std::move(stream_spans));
    narrow.token_range_overflow_starts = SharedTable<std::uint32_t>(std::move(overflow_starts));
    narrow.token_range_overflows = SharedTable<std::uint16_t>(std::move(overflows));
    out.owned_narrow = std::move(narrow);
  }

  void install_token_sets() {
    if (narrow_fits()) {
      install_narrow();
    } else if (pair_form) {
      out.flat_token_ranges_u16 = SharedTable<std::uint16_t>(std::move(pairs));
      out.flat_token_spans = SharedTable<PackedRuntimeTokenSetSpan>(std::move(pair_spans));
    } else {
      out.materialized_token_word_spans = SharedTable<std::uint32_t>(word_spans);
      out.materialized_token_sets = sets;
    }
  }

  void install_tables() {
    out.weights = SharedTable<PackedRuntimeWeight>(std::move(weights));
    out.weight_token_ids = SharedTable<std::uint32_t>(std::move(weight_token_ids));
    pools.install(out);
    out.states = SharedTable<PackedRuntimeState>(std::move(states));
  }
};

}  // namespace

Expected<PackedRuntimeDwa, std::string> PackedRuntimeDwa::from_shared_dwa_direct(const DWA& dwa) {
  const bool profile = profiling();
  const auto t_total = Clock::now();
  PackedRuntimeDwa out;
  out.start_state = dwa.start_state;
  SharedRowsBuild build(dwa, out);

  if (auto ok = build.run(); !ok) return Err(std::move(ok.error()));
  build.install_token_sets();
  if (profile) {
    std::fprintf(stderr,
                 "[quenlor/profile][packed_runtime_dwa_from_shared_dwa] row_classes_ms=%.3f rows_ms=%.3f "
                 "states_ms=%.3f weight_pool_ms=%.3f token_stats_ms=%.3f total_ms=%.3f token_sets=%zu "
                 "token_ranges=%zu weight_entries=%zu weights=%zu geometries=%zu rows=%zu row_entries=%zu "
                 "states=%zu\n",
                 build.row_classes_ms, build.rows_ms, build.states_ms, build.weight_pool_ms, build.token_stats_ms,
                 ms_since(t_total), build.sets.size(), build.token_ranges, build.weight_token_ids.size(),
                 build.weights.size(), out.geometries.size(), build.reps.size(), build.pools.labels.size(),
                 build.states.size());
  }
  build.install_tables();
  return out;
}

}  // namespace quenlor::weighted_automata
