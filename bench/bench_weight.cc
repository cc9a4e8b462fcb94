// Token-set weights: interning throughput on one and eight threads, the
// two-way union (memo miss, memo hit, memo-free core) and the many-way unions
// on compile-sized shapes: thousands of TSIDs, token sets of a 128k-token
// vocabulary drawn from a pool (as terminal classes repeat), 10,000-weight
// unions, and the two-way intersection and difference. The token-set
// intersection strategy is fixed per process: run once per value of
// QUENLOR_EXPERIMENT_TOKEN_INTERSECTION (unset, "memo", "plain") to compare
// them; each intersection line names the strategy it ran under. One line per
// figure; nothing is asserted. Last, the weight pool of 10,000 such weights:
// pack, unpack, and building the in-place runtime pool.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "quenlor/weight/intern.h"
#include "quenlor/weight/pooled_codec.h"
#include "quenlor/weight/runtime_pool.h"
#include "quenlor/weight/token_union.h"
#include "quenlor/weight/weight.h"

namespace {

using namespace quenlor::weight;
using Clock = std::chrono::steady_clock;
using Rng = std::mt19937;

constexpr std::uint32_t kVocab = 128 * 1024;
constexpr std::uint32_t kTsids = 4096;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

TokenSet random_token_set(Rng& rng) {
  std::vector<U32Range> ranges;
  const std::uint32_t n = 1 + rng() % 60;
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint32_t s = rng() % kVocab;
    ranges.push_back({s, std::min<std::uint32_t>(kVocab - 1, s + rng() % 200)});
  }
  return TokenSet::from_ranges(ranges);
}

// Runs of 1..64 TSIDs over [0, kTsids), about half covered, each run with a
// set from the pool.
std::vector<WeightRangeEntry> random_runs(Rng& rng, const std::vector<SharedTokenSet>& pool,
                                          std::uint32_t max_runs) {
  std::vector<WeightRangeEntry> runs;
  std::uint32_t t = rng() % 256;
  for (std::uint32_t k = 0; k < max_runs && t < kTsids; ++k) {
    const std::uint32_t len = 1 + rng() % 64;
    runs.push_back({pool[rng() % pool.size()], t, std::min<std::uint32_t>(kTsids - 1, t + len - 1)});
    t += len + rng() % 64;
  }
  return runs;
}

void report(const char* name, std::size_t ops, double secs, int threads = 1) {
  std::printf("[bench] weight_%s threads=%d ops=%zu ns_per_op=%.1f\n", name, threads, ops, secs * 1e9 / ops);
}

void bench_interning(const std::vector<SharedTokenSet>& pool) {
  constexpr std::size_t kPerThread = 20000;
  // Contents are prepared outside the timed region; interning takes them by value.
  auto contents = [&](std::uint32_t seed) {
    Rng rng(seed);
    std::vector<std::pair<TokenSet, std::vector<WeightRangeEntry>>> out;
    for (std::size_t i = 0; i < kPerThread; ++i) out.emplace_back(random_token_set(rng), random_runs(rng, pool, 8));
    return out;
  };
  for (int threads : {1, 8}) {
    for (bool same : {false, true}) {
      std::vector<std::vector<std::pair<TokenSet, std::vector<WeightRangeEntry>>>> inputs;
      for (int t = 0; t < threads; ++t) inputs.push_back(contents(same ? 1 : 100 + t));
      std::vector<std::vector<Weight>> kept(threads);
      std::vector<std::vector<SharedTokenSet>> kept_sets(threads);
      const auto start = Clock::now();
      std::vector<std::thread> workers;
      for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
          for (auto& [tokens, runs] : inputs[t]) kept_sets[t].push_back(shared_rangeset(std::move(tokens)));
        });
      }
      for (auto& w : workers) w.join();
      const double set_secs = seconds_since(start);
      workers.clear();
      const auto weights_start = Clock::now();
      for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
          for (auto& [tokens, runs] : inputs[t]) kept[t].push_back(Weight::from_tsid_runs_shared(runs));
        });
      }
      for (auto& w : workers) w.join();
      const double weight_secs = seconds_since(weights_start);
      report(same ? "intern_token_sets_same" : "intern_token_sets_distinct", kPerThread * threads, set_secs, threads);
      report(same ? "intern_weights_same" : "intern_weights_distinct", kPerThread * threads, weight_secs, threads);
    }
    clear_stale_weights();
  }
}

void bench_pairwise(const std::vector<SharedTokenSet>& pool) {
  Rng rng(5);
  std::vector<Weight> weights;
  for (int i = 0; i < 2000; ++i) weights.push_back(Weight::from_tsid_runs_shared(random_runs(rng, pool, 64)));
  std::vector<Weight> kept;
  kept.reserve(weights.size() * 3);
  auto run = [&](const char* name, auto op) {
    const auto start = Clock::now();
    for (std::size_t i = 0; i + 1 < weights.size(); ++i) kept.push_back(op(weights[i], weights[i + 1]));
    report(name, weights.size() - 1, seconds_since(start));
  };
  run("union_uncached", [](const Weight& a, const Weight& b) { return Weight::union_uncached(a, b); });
  raise_weight_op_memo_generation();
  run("union_memo_miss", [](const Weight& a, const Weight& b) { return a.union_with(b); });
  run("union_memo_hit", [](const Weight& a, const Weight& b) { return a.union_with(b); });
  std::printf("[bench] weight_pairwise_shape weights=%zu avg_entries=%.1f\n", weights.size(), [&] {
    double n = 0;
    for (const Weight& w : weights) n += static_cast<double>(w.range_entries().size());
    return n / static_cast<double>(weights.size());
  }());
}

void bench_intersection_and_difference(const std::vector<SharedTokenSet>& pool) {
  static const char* const kModes[] = {"plain", "memo", "sweep"};
  const char* mode = kModes[static_cast<int>(token_intersection_mode())];
  Rng rng(6);
  std::vector<Weight> weights;
  // The shape of the union figures: neighbours overlap on part of their TSIDs.
  for (int i = 0; i < 2000; ++i) weights.push_back(Weight::from_tsid_runs_shared(random_runs(rng, pool, 64)));
  std::vector<Weight> kept;
  kept.reserve(weights.size() * 6);
  auto run = [&](const std::string& name, auto op) {
    const auto start = Clock::now();
    for (std::size_t i = 0; i + 1 < weights.size(); ++i) kept.push_back(op(weights[i], weights[i + 1]));
    report(name.c_str(), weights.size() - 1, seconds_since(start));
  };
  const std::string tag = std::string("_") + mode;
  raise_weight_op_memo_generation();
  run("intersection_uncached" + tag,
      [](const Weight& a, const Weight& b) { return Weight::intersection_uncached_impl(a, b); });
  raise_weight_op_memo_generation();
  run("intersection_memo_miss" + tag, [](const Weight& a, const Weight& b) { return a.intersection(b); });
  run("intersection_memo_hit" + tag, [](const Weight& a, const Weight& b) { return a.intersection(b); });
  std::vector<WeightIntersectionIndex> indexes;
  for (const Weight& w : weights) indexes.push_back(w.intersection_index());
  raise_weight_op_memo_generation();
  {
    const auto start = Clock::now();
    for (std::size_t i = 0; i + 1 < weights.size(); ++i) kept.push_back(weights[i].intersection_with_index(indexes[i + 1]));
    report(("intersection_with_index" + tag).c_str(), weights.size() - 1, seconds_since(start));
  }
  raise_weight_op_memo_generation();
  run("difference_uncached", [](const Weight& a, const Weight& b) { return Weight::difference_uncached(a, b); });
  raise_weight_op_memo_generation();
  run("difference_memo_miss", [](const Weight& a, const Weight& b) { return a.difference(b); });
  run("difference_memo_hit", [](const Weight& a, const Weight& b) { return a.difference(b); });
}

void bench_many_way(const std::vector<SharedTokenSet>& pool) {
  struct Shape {
    const char* name;
    std::uint32_t max_runs;
  };
  for (const Shape& shape : {Shape{"points", 0}, Shape{"few_runs", 3}, Shape{"many_runs", 40}}) {
    Rng rng(9);
    std::vector<Weight> weights;
    for (int i = 0; i < 10000; ++i) {
      if (shape.max_runs == 0) {
        weights.push_back(Weight::from_per_tsid_shared({{static_cast<std::uint32_t>(rng() % kTsids), pool[rng() % pool.size()]}}));
      } else {
        weights.push_back(Weight::from_tsid_runs_shared(random_runs(rng, pool, shape.max_runs)));
      }
    }
    auto run = [&](const char* variant, auto op) {
      raise_weight_op_memo_generation();
      const auto start = Clock::now();
      const Weight result = op();
      const double secs = seconds_since(start);
      std::printf("[bench] weight_union_many_%s_%s inputs=%zu ms=%.2f result_entries=%zu\n", shape.name, variant,
                  weights.size(), secs * 1e3, result.range_entries().size());
    };
    run("union_all", [&] { return Weight::union_all(weights); });
    run("direct", [&] { return Weight::union_all_direct(weights); });
    run("reconstruction", [&] { return Weight::union_all_reconstruction(weights); });
    run("pairwise_fold", [&] {
      Weight acc;
      for (const Weight& w : weights) acc = acc.union_with(w);
      return acc;
    });
  }
}

void bench_pool_codec(const std::vector<SharedTokenSet>& pool) {
  Rng rng(7);
  std::vector<Weight> weights;
  for (int i = 0; i < 10000; ++i) {
    std::vector<WeightRangeEntry> runs;
    std::uint32_t tsid = rng() % 16;
    for (int k = 1 + rng() % 12; k > 0 && tsid < kTsids; --k) {
      const std::uint32_t end = std::min(kTsids - 1, tsid + static_cast<std::uint32_t>(rng() % 40));
      runs.push_back({pool[rng() % pool.size()], tsid, end});
      tsid = end + 1 + rng() % 30;
    }
    weights.push_back(i % 50 == 0 ? Weight::all() : Weight::from_tsid_runs_shared(runs));
  }
  auto start = Clock::now();
  const std::vector<std::uint8_t> bytes = pack_pooled_weights(weights);
  const double pack_ms = seconds_since(start) * 1000;
  start = Clock::now();
  auto back = unpack_pooled_weights(bytes);
  const double unpack_ms = seconds_since(start) * 1000;
  start = Clock::now();
  auto runtime = PackedRuntimeWeightPool::from_packed_bytes(bytes);
  const double pool_ms = seconds_since(start) * 1000;
  std::printf("[bench] weight_pool weights=%zu bytes=%zu pack_ms=%.3f unpack_ms=%.3f runtime_pool_ms=%.3f ok=%d\n",
              weights.size(), bytes.size(), pack_ms, unpack_ms, pool_ms,
              back.has_value() && *back == weights && runtime.has_value() ? 1 : 0);
}

}  // namespace

int main() {
  Rng rng(1);
  std::vector<SharedTokenSet> pool;
  for (int i = 0; i < 64; ++i) pool.push_back(shared_rangeset(random_token_set(rng)));
  WeightInternerCleanupDeferral compile_like;  // as during a compilation
  bench_interning(pool);
  bench_pairwise(pool);
  bench_intersection_and_difference(pool);
  bench_many_way(pool);
  bench_pool_codec(pool);
  const WeightCacheStats stats = weight_cache_stats();
  std::printf("[bench] weight_cache token_sets=%llu weights=%llu\n",
              static_cast<unsigned long long>(stats.live_token_set_entries),
              static_cast<unsigned long long>(stats.live_weight_entries));
  return 0;
}
