// The "DWP6" writer: the byte stage after the pooled parts (packed_pooled.h).
//
// Token sets keep their order of first use below 1024 sets; from 1024 on
// they are sorted by their range lists, which makes neighbouring sets of a
// chunk share long prefixes. The sort is stable (equal lists keep their
// pooled order), so the bytes never depend on the thread count. Weight
// geometries and, in row mode 1, the label, target and weight-id columns of
// the rows are pooled by content. Every body is built on its own and
// appended with its length.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <numeric>

#include "absl/container/flat_hash_set.h"
#include "automata/switches.h"
#include "absl/hash/hash.h"
#include "automata/packed/pool_sizing.h"
#include "oneapi/tbb/blocked_range.h"
#include "oneapi/tbb/parallel_for.h"
#include "oneapi/tbb/parallel_sort.h"
#include "quenlor/artifact_bytes/varint.h"
#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/invariant/elapsed.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/weighted_automata/packed_dwp6.h"
#include "quenlor/weighted_automata/packed_pooled.h"

namespace quenlor::weighted_automata {
namespace dwp6_writer {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;
using Ranges = std::vector<weight::U32Range>;

constexpr std::size_t kSortedSetsFrom = 1024;
constexpr std::size_t kParallelSortFrom = 4096;
constexpr std::size_t kSetsPerChunk = 64;
constexpr std::size_t kParallelSequencesFrom = 1024;

using artifact_bytes::put_var;
using artifact_bytes::zigzag;

std::uint32_t fit_u32(std::size_t n) {
  QUENLOR_INVARIANT(n <= 0xFFFFFFFFu, "packed DWA counts and lengths must fit u32");
  return static_cast<std::uint32_t>(n);
}

void put_body(Bytes& out, const Bytes& body) {
  put_var(out, fit_u32(body.size()));
  out.insert(out.end(), body.begin(), body.end());
}

// Ranges as (gap, span) after `next`.
void put_ranges(Bytes& out, absl::Span<const weight::U32Range> ranges, std::uint64_t next) {
  for (const weight::U32Range& r : ranges) {
    put_var(out, r.start - next);
    put_var(out, r.end - r.start);
    next = std::uint64_t{r.end} + 1;
  }
}

bool list_less(const Ranges& a, const Ranges& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](const weight::U32Range& x, const weight::U32Range& y) {
                                        return x.start != y.start ? x.start < y.start : x.end < y.end;
                                      });
}

// One chunk body: each set as its shared prefix with the previous set and
// its fresh ranges.
template <typename RangesOf>
Bytes chunk_body(std::size_t first, std::size_t end, const RangesOf& ranges_of) {
  Bytes body;
  put_var(body, end - first);
  absl::Span<const weight::U32Range> prev;
  for (std::size_t i = first; i < end; ++i) {
    const absl::Span<const weight::U32Range> cur = ranges_of(i);
    std::size_t shared = 0;
    while (shared < prev.size() && shared < cur.size() && prev[shared] == cur[shared]) ++shared;
    put_var(body, shared);
    put_var(body, cur.size() - shared);
    put_ranges(body, cur.subspan(shared), shared == 0 ? 0 : std::uint64_t{cur[shared - 1].end} + 1);
    prev = cur;
  }
  return body;
}

// Sequences pooled by content, numbered by first use. The table holds
// indices into the list, so a lookup needs no copy of the sequence.
template <typename T>
class SequencePool {
 public:
  SequencePool() : ids_(0, Hash{&list_}, Eq{&list_}) {}
  SequencePool(const SequencePool&) = delete;
  SequencePool& operator=(const SequencePool&) = delete;

  std::uint32_t intern(absl::Span<const T> seq) {
    auto it = ids_.find(seq);
    if (it != ids_.end()) return *it;
    const std::uint32_t id = fit_u32(list_.size());
    list_.emplace_back(seq.begin(), seq.end());
    ids_.insert(id);
    return id;
  }
  const std::vector<std::vector<T>>& list() const { return list_; }

 private:
  using List = std::vector<std::vector<T>>;
  struct Hash {
    using is_transparent = void;
    const List* list;
    std::size_t operator()(absl::Span<const T> s) const { return absl::Hash<absl::Span<const T>>{}(s); }
    std::size_t operator()(std::uint32_t id) const { return (*this)(absl::Span<const T>((*list)[id])); }
  };
  struct Eq {
    using is_transparent = void;
    const List* list;
    absl::Span<const T> at(absl::Span<const T> s) const { return s; }
    absl::Span<const T> at(std::uint32_t id) const { return (*list)[id]; }
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const {
      const absl::Span<const T> x = at(a), y = at(b);
      return std::equal(x.begin(), x.end(), y.begin(), y.end());
    }
  };
  List list_;
  absl::flat_hash_set<std::uint32_t, Hash, Eq> ids_;
};

Bytes label_sequence_body(const std::vector<std::int32_t>& labels) {
  Bytes body;
  put_var(body, labels.size());
  std::int64_t prev = 0;
  for (std::int32_t l : labels) {
    put_var(body, zigzag(std::int64_t{l} - prev));
    prev = l;
  }
  return body;
}

// Delta mode only when strictly shorter than plain.
Bytes u32_sequence_body(const std::vector<std::uint32_t>& values) {
  const auto [plain, delta] = artifact_bytes::var_sequence_sizes(values);
  const bool deltas = delta < plain;
  Bytes body;
  body.reserve(1 + artifact_bytes::var_length(values.size()) + std::min(plain, delta));
  body.push_back(deltas ? 1 : 0);
  put_var(body, values.size());
  std::int64_t prev = 0;
  for (std::uint32_t v : values) {
    put_var(body, deltas ? zigzag(std::int64_t{v} - prev) : v);
    prev = v;
  }
  return body;
}

void put_u32_group(Bytes& out, const std::vector<std::vector<std::uint32_t>>& seqs) {
  put_var(out, fit_u32(seqs.size()));
  if (seqs.size() >= kParallelSequencesFrom && pool_is_parallel()) {
    std::vector<Bytes> bodies(seqs.size());
    fork_safe::parallel_for(tbb::blocked_range<std::size_t>(0, seqs.size()), [&](const tbb::blocked_range<std::size_t>& r) {
      for (std::size_t i = r.begin(); i != r.end(); ++i) bodies[i] = u32_sequence_body(seqs[i]);
    });
    for (const Bytes& b : bodies) put_body(out, b);
    return;
  }
  for (const auto& s : seqs) put_body(out, u32_sequence_body(s));
}

double since(Clock::time_point& t) {
  const double ms = ms_since(t);
  t = Clock::now();
  return ms;
}

// The writer's working state; the sections are appended to `out` in the
// order DWA::to_packed_bytes calls them, each timed from the previous one.
struct Writer {
  PackedPooledParts parts;
  Clock::time_point t;
  Bytes out;
  Bytes scratch;
  std::size_t set_count = 0;
  // The range lists in written order, filled only when sets are sorted.
  std::vector<Ranges> lists;
  SequencePool<std::array<std::uint32_t, 2>> geometries;
  std::vector<std::uint32_t> geometry_of;
  std::uint64_t total_ranges = 0, weight_entries = 0;
  double materialize_ms = 0, sort_ms = 0, geometry_ms = 0, token_set_encode_ms = 0, geometry_encode_ms = 0,
         weight_encode_ms = 0, row_encode_ms = 0, state_encode_ms = 0;
  std::size_t token_set_bytes = 0, geometry_bytes = 0, weight_bytes = 0, row_bytes = 0, state_bytes = 0;

  Writer(PackedPooledParts parts, Clock::time_point t)
      : parts(std::move(parts)), t(t), set_count(this->parts.token_sets.size()) {}

  absl::Span<const weight::U32Range> ranges_of(std::size_t i) const {
    if (!lists.empty()) return lists[i];
    return parts.token_sets[i]->ranges();
  }

  // From kSortedSetsFrom sets on, sets go in the order of their range lists.
  void order_token_sets() {
    if (set_count < kSortedSetsFrom) return;
    lists.resize(set_count);
    auto materialize = [&](std::size_t i) {
      const auto r = parts.token_sets[i]->ranges();
      lists[i].assign(r.begin(), r.end());
    };
    if (pool_is_parallel()) {
      fork_safe::parallel_for(tbb::blocked_range<std::size_t>(0, set_count), [&](const tbb::blocked_range<std::size_t>& r) {
        for (std::size_t i = r.begin(); i != r.end(); ++i) materialize(i);
      });
    } else {
      for (std::size_t i = 0; i < set_count; ++i) materialize(i);
    }
    materialize_ms = since(t);
    std::vector<std::uint32_t> order(set_count);
    std::iota(order.begin(), order.end(), 0u);
    // Ties go to the pooled order, so the parallel sort is a stable one.
    auto less = [&](std::uint32_t a, std::uint32_t b) {
      if (list_less(lists[a], lists[b])) return true;
      if (list_less(lists[b], lists[a])) return false;
      return a < b;
    };
    if (set_count >= kParallelSortFrom && pool_is_parallel()) {
      fork_safe::parallel_sort(order.begin(), order.end(), less);
    } else {
      std::sort(order.begin(), order.end(), less);
    }
    std::vector<std::uint32_t> new_index(set_count);
    std::vector<Ranges> sorted(set_count);
    for (std::size_t k = 0; k < set_count; ++k) {
      new_index[order[k]] = static_cast<std::uint32_t>(k);
      sorted[k] = std::move(lists[order[k]]);
    }
    lists = std::move(sorted);
    for (WeightPoolEntry& w : parts.weights) {
      for (WeightPoolRange& e : w.entries) e.token_set = new_index[e.token_set];
    }
    sort_ms = since(t);
  }

  void pool_geometries() {
    PackedGeometry geometry;
    geometry_of.assign(parts.weights.size(), 0xFFFFFFFFu);
    for (std::size_t w = 0; w < parts.weights.size(); ++w) {
      if (parts.weights[w].full) continue;
      geometry.clear();
      for (const WeightPoolRange& e : parts.weights[w].entries) geometry.push_back({e.first_tsid, e.last_tsid});
      geometry_of[w] = geometries.intern(geometry);
    }
    geometry_ms = since(t);
  }

  void put_token_sets(std::uint32_t start_state) {
    out.insert(out.end(), {'D', 'W', 'P', '6'});
    put_var(out, start_state);
    put_var(out, fit_u32(set_count));
    const std::size_t chunk_count = (set_count + kSetsPerChunk - 1) / kSetsPerChunk;
    put_var(out, chunk_count);
    for (std::size_t i = 0; i < set_count; ++i) total_ranges += ranges_of(i).size();
    const bool parallel_chunks = pool_is_parallel() && total_ranges >= (set_count < kSortedSetsFrom
                                                                            ? std::uint64_t{16384}
                                                                            : std::uint64_t{1000000});
    auto chunk = [&](std::size_t c) {
      return chunk_body(c * kSetsPerChunk, std::min(set_count, (c + 1) * kSetsPerChunk),
                        [this](std::size_t i) { return ranges_of(i); });
    };
    if (parallel_chunks) {
      std::vector<Bytes> bodies(chunk_count);
      fork_safe::parallel_for(tbb::blocked_range<std::size_t>(0, chunk_count), [&](const tbb::blocked_range<std::size_t>& r) {
        for (std::size_t c = r.begin(); c != r.end(); ++c) bodies[c] = chunk(c);
      });
      for (const Bytes& b : bodies) put_body(out, b);
    } else {
      for (std::size_t c = 0; c < chunk_count; ++c) put_body(out, chunk(c));
    }
    token_set_bytes = out.size() - 4;
    token_set_encode_ms = since(t);
  }

  void put_geometries() {
    const std::size_t mark = out.size();
    put_var(out, fit_u32(geometries.list().size()));
    for (const PackedGeometry& g : geometries.list()) {
      scratch.clear();
      put_var(scratch, g.size());
      std::uint64_t next = 0;
      for (const auto& [first, last] : g) {
        put_var(scratch, first - next);
        put_var(scratch, last - first);
        next = std::uint64_t{last} + 1;
      }
      put_body(out, scratch);
    }
    geometry_bytes = out.size() - mark;
    geometry_encode_ms = since(t);
  }

  void put_weights() {
    const std::size_t mark = out.size();
    put_var(out, fit_u32(parts.weights.size()));
    for (std::size_t w = 0; w < parts.weights.size(); ++w) {
      scratch.clear();
      if (parts.weights[w].full) {
        scratch.push_back(1);
      } else {
        scratch.push_back(0);
        put_var(scratch, geometry_of[w]);
        for (const WeightPoolRange& e : parts.weights[w].entries) put_var(scratch, e.token_set);
        weight_entries += parts.weights[w].entries.size();
      }
      put_body(out, scratch);
    }
    weight_bytes = out.size() - mark;
    weight_encode_ms = since(t);
  }

  // Row mode 0: each row's entries in its own body.
  void put_owned_rows() {
    put_var(out, fit_u32(parts.rows.size()));
    for (const auto& row : parts.rows) {
      scratch.clear();
      put_var(scratch, row.size());
      std::int64_t prev = 0;
      for (const PooledRowEntry& e : row) {
        put_var(scratch, zigzag(std::int64_t{e.label} - prev));
        put_var(scratch, e.target);
        put_var(scratch, e.weight);
        prev = e.label;
      }
      put_body(out, scratch);
    }
  }

  // Row mode 1: the three columns pooled by content, then one triple a row.
  void put_pooled_rows() {
    SequencePool<std::int32_t> labels;
    SequencePool<std::uint32_t> targets, weight_ids;
    std::vector<std::array<std::uint32_t, 3>> triples;
    triples.reserve(parts.rows.size());
    std::vector<std::int32_t> l;
    std::vector<std::uint32_t> tg, wi;
    for (const auto& row : parts.rows) {
      l.clear();
      tg.clear();
      wi.clear();
      for (const PooledRowEntry& e : row) {
        l.push_back(e.label);
        tg.push_back(e.target);
        wi.push_back(e.weight);
      }
      triples.push_back({labels.intern(l), targets.intern(tg), weight_ids.intern(wi)});
    }
    put_var(out, fit_u32(labels.list().size()));
    for (const auto& seq : labels.list()) put_body(out, label_sequence_body(seq));
    put_u32_group(out, targets.list());
    put_u32_group(out, weight_ids.list());
    put_var(out, fit_u32(triples.size()));
    for (const auto& [a, b, c] : triples) {
      put_var(out, a);
      put_var(out, b);
      put_var(out, c);
    }
  }

  void put_rows(bool direct_artifact_rows) {
    const std::size_t mark = out.size();
    std::size_t row_entries = 0;
    for (const auto& row : parts.rows) row_entries += row.size();
    const bool pooled_rows = row_entries >= kPooledRowEntriesFrom && !direct_artifact_rows;
    out.push_back(pooled_rows ? 1 : 0);
    if (pooled_rows) {
      put_pooled_rows();
    } else {
      put_owned_rows();
    }
    row_bytes = out.size() - mark;
    row_encode_ms = since(t);
  }

  void put_states() {
    const std::size_t mark = out.size();
    put_var(out, fit_u32(parts.states.size()));
    for (const PooledStateRecord& s : parts.states) {
      put_var(out, s.row);
      put_var(out, s.has_final ? std::uint64_t{s.final_weight} + 1 : 0);
    }
    state_bytes = out.size() - mark;
    state_encode_ms = since(t);
  }

  void report(double pooled_ms, Clock::time_point t_total) const {
    std::fprintf(stderr,
                 "[quenlor/profile][dwa_packed_phases] pooled_ms=%.3f token_set_materialize_ms=%.3f "
                 "token_set_sort_remap_ms=%.3f geometry_ms=%.3f token_set_encode_ms=%.3f geometry_encode_ms=%.3f "
                 "weight_encode_ms=%.3f row_encode_ms=%.3f state_encode_ms=%.3f total_ms=%.3f\n",
                 pooled_ms, materialize_ms, sort_ms, geometry_ms, token_set_encode_ms, geometry_encode_ms,
                 weight_encode_ms, row_encode_ms, state_encode_ms, ms_since(t_total));
    std::fprintf(stderr,
                 "[quenlor/profile][dwa_packed] bytes=%zu token_set_bytes=%zu weight_geometry_bytes=%zu "
                 "weight_bytes=%zu row_bytes=%zu state_ref_bytes=%zu states=%zu unique_rows=%zu transitions=%zu "
                 "weights=%zu weight_geometries=%zu weight_entries=%llu token_sets=%zu token_ranges=%llu\n",
                 out.size(), token_set_bytes, geometry_bytes, weight_bytes, row_bytes, state_bytes,
                 parts.states.size(), parts.rows.size(), parts.transition_count, parts.weights.size(),
                 geometries.list().size(), static_cast<unsigned long long>(weight_entries), set_count,
                 static_cast<unsigned long long>(total_ranges));
  }
};

}  // namespace dwp6_writer

std::vector<std::uint8_t> DWA::artifact_packed_bytes() const { return to_packed_bytes(); }

std::vector<std::uint8_t> DWA::to_packed_bytes() const {
  using namespace dwp6_writer;
  const PackedSettings settings = PackedSettings::read();
  const bool profile = settings.profile_serialization;
  const auto t_total = Clock::now();
  auto t = t_total;
  PackedPooledParts parts = packed_pooled_parts(*this);
  const double pooled_ms = since(t);

  Writer writer(std::move(parts), t);
  writer.order_token_sets();
  writer.pool_geometries();
  writer.put_token_sets(start_state);
  writer.put_geometries();
  writer.put_weights();
  writer.put_rows(settings.direct_artifact_rows);
  writer.put_states();
  if (profile) writer.report(pooled_ms, t_total);
  return std::move(writer.out);
}

}  // namespace quenlor::weighted_automata
