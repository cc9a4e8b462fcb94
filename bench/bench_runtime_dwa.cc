// Runtime packed DWA: build time of the pooled road and of the shared-rows
// road (the row sharing before it timed apart) for DWAs of 50,000 and
// 500,000 states; the fast wire form each writes, its bytes, write time and
// read time (owned reader, and in place over a backing); and nanoseconds per
// `transition` and per `token_set_for_tsid` for each token store, the
// backed wide and narrow stores of the loaded forms included. One line per
// figure; nothing is asserted.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "quenlor/artifact_bytes/backing.h"
#include "quenlor/weight/intern.h"
#include "quenlor/weighted_automata/packed_runtime_dwa.h"

namespace {

using namespace quenlor::weighted_automata;
using quenlor::weight::TokenSet;
using quenlor::weight::U32Range;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

// Parser-like weights: a few TSID ranges over 400 tokenizer states, each
// carrying one of a pool of token sets of one to six ranges below
// `max_token`.
std::vector<Weight> weight_pool(std::mt19937& rng, std::size_t n, std::uint32_t max_token) {
  std::vector<quenlor::weight::SharedTokenSet> sets;
  for (int i = 0; i < 3000; ++i) {
    std::vector<U32Range> rs;
    const int k = 1 + static_cast<int>(rng() % 6);
    for (int j = 0; j < k; ++j) {
      const std::uint32_t s = rng() % max_token;
      rs.push_back({s, std::min(max_token, s + static_cast<std::uint32_t>(rng() % 40))});
    }
    sets.push_back(quenlor::weight::shared_rangeset(TokenSet::from_ranges(rs)));
  }
  std::vector<Weight> out = {Weight::all()};
  while (out.size() < n) {
    std::vector<quenlor::weight::WeightRangeEntry> runs;
    std::uint32_t t = rng() % 20;
    const int k = 1 + static_cast<int>(rng() % 4);
    for (int j = 0; j < k && t < 400; ++j) {
      const std::uint32_t e = t + rng() % 30;
      runs.push_back({sets[rng() % sets.size()], t, e});
      t = e + 2 + rng() % 40;
    }
    out.push_back(Weight::from_tsid_runs_shared(runs));
  }
  return out;
}

// One to six labels below 300 per state; rows drawn from 5,000 templates so
// that rows repeat as in parser automata.
DWA parser_like(std::uint32_t states, std::uint32_t max_token, std::uint32_t seed) {
  std::mt19937 rng(seed);
  const std::vector<Weight> weights = weight_pool(rng, 4000, max_token);
  std::vector<DwaRowMap> templates(5000);
  for (DwaRowMap& row : templates) {
    const int k = 1 + static_cast<int>(rng() % 6);
    for (int j = 0; j < k; ++j) {
      row.insert_or_assign(static_cast<std::int32_t>(rng() % 300), DwaArc{static_cast<std::uint32_t>(rng() % states), weights[rng() % weights.size()]});
    }
  }
  DWA d;
  d.states.resize(states);
  for (DWAState& s : d.states) {
    s.transitions = DwaTransitionMap(templates[rng() % templates.size()]);
    if (rng() % 4 == 0) s.final_weight = weights[rng() % weights.size()];
  }
  d.invalidate_graph_caches();
  return d;
}

const char* store_name(const PackedRuntimeDwa& p) {
  if (p.backed) return p.backed->narrow ? "backed_narrow" : "backed_wide";
  if (p.owned_narrow) return "owned_narrow";
  if (p.materialized_token_sets) return "materialized";
  if (p.flat_token_ranges_u16) return "flat_u16";
  return "chunks";
}

void measure_queries(const char* road, const PackedRuntimeDwa& p, const DWA& d) {
  std::mt19937 rng(5);
  struct Q {
    std::uint32_t state;
    std::int32_t label;
  };
  std::vector<Q> qs;
  while (qs.size() < 1000000) {
    const auto s = static_cast<std::uint32_t>(rng() % d.states.size());
    const DwaRowMap& row = d.states[s].transitions.view();
    if (row.empty()) continue;
    auto it = row.begin();
    std::advance(it, rng() % row.size());
    qs.push_back({s, it->first});
  }
  std::uint64_t sink = 0;
  auto timed_transitions = [&] {
    const auto t0 = Clock::now();
    for (const Q& q : qs) {
      auto r = p.transition(q.state, q.label);
      sink += r->target + r->weight.weight;
    }
    return ms_since(t0) * 1e6 / qs.size();
  };
  timed_transitions();  // warm-up
  const double transition_ns = timed_transitions();
  // The same lookups in the DWA's own row maps, for scale.
  auto t = Clock::now();
  for (const Q& q : qs) sink += d.states[q.state].transitions.view().find(q.label)->second.target;
  const double dwa_ns = ms_since(t) * 1e6 / qs.size();
  std::vector<PackedRuntimeWeightRef> refs;
  refs.reserve(qs.size());
  for (const Q& q : qs) refs.push_back(p.transition(q.state, q.label)->weight);
  std::vector<std::uint32_t> tsids(refs.size());
  for (auto& x : tsids) x = rng() % 400;
  t = Clock::now();
  std::size_t hits = 0;
  for (std::size_t i = 0; i < refs.size(); ++i) {
    if (auto v = refs[i].token_set_for_tsid(tsids[i])) {
      ++hits;
      sink += v->word_spans();
    }
  }
  const double tsid_ns = ms_since(t) * 1e6 / refs.size();
  std::printf("runtime_dwa_query road=%s store=%s states=%zu transition_ns=%.1f dwa_row_map_ns=%.1f token_set_for_tsid_ns=%.1f hits=%zu sink=%llu\n",
              road, store_name(p), d.states.size(), transition_ns, dwa_ns, tsid_ns, hits,
              static_cast<unsigned long long>(sink));
}

// Writes `p` in its fast wire form, reads it back both ways, and times the
// queries of the in-place store when the form has one.
void measure_wire(const char* road, const PackedRuntimeDwa& p, const DWA& d) {
  auto t = Clock::now();
  const std::vector<std::uint8_t> bytes = p.fast_wire_bytes();
  const double write_ms = ms_since(t);
  t = Clock::now();
  auto owned = PackedRuntimeDwa::from_fast_wire_bytes(bytes);
  const double read_ms = ms_since(t);
  auto backing = quenlor::artifact_bytes::ArtifactBacking::from_vector(bytes);
  t = Clock::now();
  auto backed = PackedRuntimeDwa::from_fast_wire_bytes_backed(absl::MakeConstSpan(backing->data(), backing->size()),
                                                              backing, 0);
  const double read_backed_ms = ms_since(t);
  if (!owned || !backed) {
    std::printf("runtime_dwa_wire road=%s failed\n", road);
    return;
  }
  std::printf("runtime_dwa_wire road=%s store=%s states=%zu form=%.4s bytes=%zu write_ms=%.2f read_ms=%.2f "
              "read_backed_ms=%.2f\n",
              road, store_name(p), d.states.size(), reinterpret_cast<const char*>(bytes.data()), bytes.size(),
              write_ms, read_ms, read_backed_ms);
  if (backed->backed) measure_queries(road, *backed, d);
}

void run(std::uint32_t states, std::uint32_t max_token) {
  DWA d = parser_like(states, max_token, states + max_token);
  auto t = Clock::now();
  auto pooled = PackedRuntimeDwa::from_dwa(d);
  const double pooled_ms = ms_since(t);
  DWA copy = d;
  t = Clock::now();
  DWA shared = std::move(copy).share_exact_transition_rows_owned();
  const double share_ms = ms_since(t);
  t = Clock::now();
  auto direct = PackedRuntimeDwa::from_dwa(shared);
  const double shared_ms = ms_since(t);
  if (!pooled || !direct) {
    std::printf("runtime_dwa_build failed\n");
    return;
  }
  std::printf("runtime_dwa_build states=%u max_token=%u pooled_ms=%.1f share_rows_ms=%.1f shared_rows_ms=%.1f shared_store=%s rows=%zu weights=%zu token_sets=%zu\n",
              states, max_token, pooled_ms, share_ms, shared_ms, store_name(*direct), direct->row_count(),
              direct->weight_count(), direct->token_set_count());
  measure_queries("pooled", *pooled, d);
  measure_queries("shared_rows", *direct, shared);
  measure_wire("pooled", *pooled, d);
  measure_wire("shared_rows", *direct, shared);
}

}  // namespace

int main() {
  // 8,000 tokens: compact codes fit; 60,000: u16 pairs; 100,000: shared sets.
  for (std::uint32_t states : {50000u, 500000u}) {
    for (std::uint32_t max_token : {8000u, 60000u, 100000u}) run(states, max_token);
  }
  return 0;
}
