// Id-space work on weighted artifacts: reconciling two DWAs built in
// crossing id spaces, moving one into an existing common space, and
// planning and applying a dimension compaction. Realistic shapes: thousands
// of TSIDs over twice as many raw states, a 128k-token vocabulary merged
// into internal tokens, a few thousand distinct weights of a few entries
// whose token sets are a handful of ranges.
//
// Usage: bench_artifact [states...]   (default 10000 100000)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "quenlor/artifact/compaction.h"
#include "quenlor/artifact/reconcile.h"

using namespace quenlor;
using artifact::InternalIdMap;
using artifact::ManyToOneIdMap;
using artifact::MappedArtifact;
using weighted_automata::DWA;
using weight::TokenSet;
using weight::U32Range;
using weight::Weight;

namespace {

constexpr std::uint32_t kRawStates = 6000, kTsids = 3000, kVocab = 128000, kTokens = 20000, kWeights = 3000;

double ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

// Originals grouped into `k` classes of neighbouring ids, shifted by
// `offset` so that two maps cross.
ManyToOneIdMap banded(std::uint32_t n, std::uint32_t k, std::uint32_t offset) {
  std::vector<std::uint32_t> forward(n);
  for (std::uint32_t i = 0; i < n; ++i) forward[i] = static_cast<std::uint32_t>((std::uint64_t{(i + offset) % n} * k) / n);
  return ManyToOneIdMap::from_original_to_internal_allowing_unmapped(std::move(forward), k);
}

InternalIdMap id_map(std::uint32_t offset) { return {banded(kRawStates, kTsids, offset), banded(kVocab, kTokens, offset * 7), {}}; }

std::vector<Weight> weight_pool(std::mt19937& rng) {
  std::vector<Weight> pool;
  for (std::uint32_t i = 0; i < kWeights; ++i) {
    std::vector<weight::WeightRangeEntry> runs;
    std::uint32_t t = rng() % 200;
    for (int e = 0, n = 1 + rng() % 4; e < n && t < kTsids; ++e) {
      std::vector<U32Range> ranges;
      for (int r = 0, m = 1 + rng() % 6; r < m; ++r) {
        const std::uint32_t lo = rng() % kTokens;
        ranges.push_back({lo, std::min(kTokens - 1, lo + static_cast<std::uint32_t>(rng() % 400))});
      }
      const std::uint32_t end = std::min(kTsids - 1, t + static_cast<std::uint32_t>(rng() % 50));
      runs.push_back({weight::shared_rangeset(TokenSet::from_ranges(ranges)), t, end});
      t = end + 1 + rng() % 300;
    }
    pool.push_back(Weight::from_tsid_runs_shared(std::move(runs)));
  }
  return pool;
}

DWA dwa_of(std::mt19937& rng, const std::vector<Weight>& pool, std::uint32_t states) {
  DWA dwa;
  for (std::uint32_t s = 1; s < states; ++s) dwa.add_state();
  for (std::uint32_t s = 0; s + 1 < states; ++s) {
    for (int l = 0, n = 1 + rng() % 3; l < n; ++l) {
      dwa.add_transition(s, l, s + 1 + rng() % std::min<std::uint32_t>(8, states - s - 1), pool[rng() % pool.size()]);
    }
    if (rng() % 4 == 0) dwa.set_final_weight(s, pool[rng() % pool.size()]);
  }
  return dwa;
}

std::size_t ranges_of(const DWA& dwa) {
  return artifact::count_unique_storage_for_weight_refs(artifact::weight_refs(dwa)).second;
}

void run(std::uint32_t states) {
  std::mt19937 rng(states);
  const auto pool = weight_pool(rng);
  MappedArtifact<DWA> a{dwa_of(rng, pool, states), id_map(0)};
  MappedArtifact<DWA> b{dwa_of(rng, pool, states), id_map(11)};
  const InternalIdMap target = artifact::common_internal_id_map({&a.id_map, &b.id_map});

  auto t = std::chrono::steady_clock::now();
  auto moved = artifact::remap_into_existing_common(a, target);
  const double remap_ms = ms_since(t);

  std::vector<MappedArtifact<DWA>> both{std::move(a), std::move(b)};
  const std::size_t ranges_before = ranges_of(both[0].artifact);
  t = std::chrono::steady_clock::now();
  auto merged = artifact::reconcile_vec(std::move(both));
  const double reconcile_ms = ms_since(t);

  // The same artifact compacted without reordering, for comparison.
  MappedArtifact<DWA> merge_only{merged.artifact[0], merged.id_map};
  t = std::chrono::steady_clock::now();
  artifact::compact_dimensions_merge_only_fast(merge_only);
  const double merge_only_ms = ms_since(t);

  // And with the expensive layouts (exact profiles: weights are referenced
  // more than four times each on average).
  MappedArtifact<DWA> expensive{merged.artifact[0], merged.id_map};
  t = std::chrono::steady_clock::now();
  artifact::compact_dimensions(expensive);
  const double expensive_ms = ms_since(t);

  MappedArtifact<DWA> c{std::move(merged.artifact[0]), merged.id_map};
  const std::size_t tsids = c.id_map.num_tsids(), tokens = c.id_map.num_internal_tokens();
  const std::size_t ranges_common = ranges_of(c.artifact);
  t = std::chrono::steady_clock::now();
  const auto plan = artifact::plan_compaction_for_weight_refs(artifact::weight_refs(c.artifact), c.id_map,
                                                              {false, true, false, false});
  const double plan_ms = ms_since(t);
  t = std::chrono::steady_clock::now();
  artifact::apply_compaction_plan_to_weight_refs(artifact::weight_refs_mut(c.artifact), c.id_map, false, plan);
  const double apply_ms = ms_since(t);
  std::printf(
      "states=%u weights=%u reconcile_ms=%.1f bulk_remap_ms=%.1f plan_ms=%.1f apply_ms=%.1f "
      "local_ranges=%zu common_tsids=%zu common_tokens=%zu common_ranges=%zu compact_tsids=%zu compact_tokens=%zu "
      "compact_ranges=%zu merge_only_ms=%.1f merge_only_ranges=%zu expensive_ms=%.1f expensive_ranges=%zu "
      "moved_tsids=%zu\n",
      states, kWeights, reconcile_ms, remap_ms, plan_ms, apply_ms, ranges_before, tsids, tokens, ranges_common,
      c.id_map.num_tsids(), c.id_map.num_internal_tokens(), ranges_of(c.artifact), merge_only_ms,
      ranges_of(merge_only.artifact), expensive_ms, ranges_of(expensive.artifact), moved.id_map.num_tsids());
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::uint32_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(static_cast<std::uint32_t>(std::strtoul(argv[i], nullptr, 10)));
  if (sizes.empty()) sizes = {10000, 100000};
  for (std::uint32_t s : sizes) run(s);
}
