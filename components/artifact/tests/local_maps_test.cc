#include <gtest/gtest.h>

#include <random>

#include "quenlor/artifact/reconcile.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/invariant/testing/scoped_env.h"

#include "id_lists.h"

namespace quenlor::artifact {
namespace {

using testing::Ids;
using testing::U;
using weight::TokenSet;
using weight::U32Range;

TEST(LocalMaps, SpecialForms) {
  // An empty list: no target, no runs, neighbours still adjacent.
  const auto inj = InjectiveLocalMap::from_local_to_common({{0}, {}, {1}}, 2);
  ASSERT_TRUE(inj);
  EXPECT_EQ(inj->targets, (Ids{0, U, 1}));
  const auto gap = DisjointRunLocalMap::from_local_to_common({{0, 1}, {}, {2, 3}}, 4);
  ASSERT_TRUE(gap && gap->run_starts);
  EXPECT_EQ(*gap->run_starts, (Ids{0, 2, 2}));
  EXPECT_EQ(*gap->run_ends, (Ids{1, 1, 3}));
  // One common id for two local ids, or past the count: neither form.
  EXPECT_FALSE(InjectiveLocalMap::from_local_to_common({{1}, {1}}, 2));
  EXPECT_FALSE(DisjointRunLocalMap::from_local_to_common({{1}, {1}}, 2));
  EXPECT_FALSE(InjectiveLocalMap::from_local_to_common({{2}}, 2));
  const auto swapped = InjectiveLocalMap::from_local_to_common({{5}, {3}}, 6);
  ASSERT_TRUE(swapped);
  EXPECT_FALSE(swapped->order_preserving);
  const auto apart = DisjointRunLocalMap::from_local_to_common({{0, 1}, {3, 4}}, 5);
  ASSERT_TRUE(apart);
  EXPECT_TRUE(apart->order_preserving);
  EXPECT_FALSE(apart->run_starts);
  const auto split = DisjointRunLocalMap::from_local_to_common({{0, 2}}, 3);
  ASSERT_TRUE(split);
  EXPECT_EQ(split->runs[0], (std::vector<U32Range>{{0, 0}, {2, 2}}));
  EXPECT_FALSE(split->run_starts);
  const auto empty = DisjointRunLocalMap::from_local_to_common({}, 0);
  ASSERT_TRUE(empty && empty->run_starts && empty->run_starts->empty());

  // Contiguous arrays: a range maps to the span of the local ids inside it
  // that have common ids; a range of local ids without any maps to nothing.
  const auto holes = DisjointRunLocalMap::from_local_to_common({{}, {}, {}, {}, {}, {0}, {1, 2}, {}, {3}, {}, {}}, 4);
  ASSERT_TRUE(holes && holes->run_starts);
  EXPECT_EQ(remap_token_set_with_disjoint_runs_uncached(TokenSet::from_ranges({{4, 9}}), *holes),
            TokenSet::from_ranges({{0, 3}}));
  EXPECT_TRUE(remap_local_token_range_with_disjoint_runs(9, 10, *holes).empty());
  EXPECT_TRUE(remap_local_token_range_with_disjoint_runs(0, 4, *holes).empty());
}

TEST(LocalMaps, PrecomputedTablesMustCoverTheirSources) {
  const Weight w = Weight::from_uniform(0, 0, TokenSet::from_values({1}));
  const TokenSetRemap none;
  const auto inj = *InjectiveLocalMap::from_local_to_common({{0}, {1}}, 2);
  try {
    remap_weight_with_injective_maps(w, inj, inj, &none);
    ADD_FAILURE();
  } catch (const InternalInvariantViolation& e) {
    EXPECT_STREQ(e.what(), "precomputed token remap must cover every source token set");
  }
  try {
    remap_token_set_with_precomputed_local_ranges(TokenSet::from_values({1}), LocalRangeRemap());
    ADD_FAILURE();
  } catch (const InternalInvariantViolation& e) {
    EXPECT_STREQ(e.what(), "precomputed token-range remap must cover every source range");
  }
}

// Random maps of each shape: every special kernel gives what the general
// one gives, and so does the driver (also with its cache cross-check on).
LocalToCommonMap random_map(std::mt19937& rng, std::uint32_t local, std::uint32_t& common, int shape) {
  LocalToCommonMap map(local);
  std::uint32_t next = 0;
  for (auto& list : map) {
    const std::uint32_t n = shape == 0 ? rng() % 2 : rng() % 3;
    for (std::uint32_t k = 0; k < n; ++k) list.push_back(shape == 2 ? rng() % (local + 2) : next++);
    if (shape == 1 && rng() % 3 == 0) ++next;
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
  }
  common = shape == 2 ? local + 2 : next;
  if (shape == 0 && rng() % 2) {
    Ids perm(common);
    std::iota(perm.begin(), perm.end(), 0u);
    std::shuffle(perm.begin(), perm.end(), rng);
    for (auto& list : map)
      for (auto& c : list) c = perm[c];
  }
  return map;
}

TEST(LocalMaps, KernelsAgreeWithTheGeneralRemap) {
  std::mt19937 rng(105);
  test_support::ScopedEnv check("QUENLOR_VALIDATE_GLOBAL_TOKEN_REMAP_CACHE", "");
  for (int round = 0; round < 3000; ++round) {
    SCOPED_TRACE(round);
    const std::uint32_t lt = 1 + rng() % 8, lk = 1 + rng() % 8;
    std::uint32_t ct = 0, ck = 0;
    const LocalToCommonMap tsids = random_map(rng, lt, ct, rng() % 3);
    const LocalToCommonMap tokens = random_map(rng, lk, ck, rng() % 3);
    std::vector<Weight> ws;
    for (int i = 0; i < 4; ++i) {
      std::vector<std::pair<std::uint32_t, TokenSet>> points;
      for (std::uint32_t t = 0; t < lt; ++t) {
        Ids values;
        for (std::uint32_t k = 0; k < lk; ++k)
          if (rng() % 2) values.push_back(k);
        if (rng() % 2) points.emplace_back(t, TokenSet::from_values(values));
      }
      ws.push_back(Weight::from_per_tsid_token_sets(std::move(points)));
    }
    const auto tsid_inj = InjectiveLocalMap::from_local_to_common(tsids, ct);
    const auto tsid_runs = DisjointRunLocalMap::from_local_to_common(tsids, ct);
    const auto tok_inj = InjectiveLocalMap::from_local_to_common(tokens, ck);
    const auto tok_runs = DisjointRunLocalMap::from_local_to_common(tokens, ck);
    for (const Weight& w : ws) {
      const Weight expected = remap_weight_general(w, tsids, tokens, ct);
      if (tsid_inj && tok_inj) EXPECT_EQ(remap_weight_with_injective_maps(w, *tsid_inj, *tok_inj, nullptr), expected);
      for (int choice = 0; choice < 3; ++choice) {
        TokenKernels k{choice == 0 && tok_inj ? &*tok_inj : nullptr, choice == 1 && tok_runs ? &*tok_runs : nullptr,
                       nullptr, &tokens};
        if (tsid_runs) {
          const auto r = remap_weight_with_disjoint_tsid_runs(w, *tsid_runs, k);
          if (r) EXPECT_EQ(*r, expected);
        }
      }
    }
    std::vector<Weight> slots = ws;
    WeightListMut refs;
    for (auto& w : slots) refs.push_back(&w);
    remap_weights_with_maps(refs, tsids, tokens, ct);
    for (std::size_t i = 0; i < ws.size(); ++i) EXPECT_EQ(slots[i], remap_weight_general(ws[i], tsids, tokens, ct));
  }
}

// The whole-list token remap goes range by range only from 128 sets
// holding 8192 tokens at more than four tokens per range.
TEST(LocalMaps, RangeModeThresholds) {
  auto run = [](std::uint32_t sets, std::uint32_t ranges_per_set, std::uint32_t width) {
    const std::uint32_t span = ranges_per_set * (width + 1);
    LocalToCommonMap tokens(sets * span + 1), tsids(sets);
    for (std::uint32_t i = 0; i < tokens.size(); ++i) tokens[i] = {i + 1};
    for (std::uint32_t i = 0; i < sets; ++i) tsids[i] = {i};
    std::vector<Weight> ws;
    for (std::uint32_t s = 0; s < sets; ++s) {
      std::vector<U32Range> ranges;
      for (std::uint32_t r = 0; r < ranges_per_set; ++r) {
        const std::uint32_t lo = s * span + r * (width + 1);
        ranges.push_back({lo, lo + width - 1});
      }
      ws.push_back(Weight::from_uniform(s, s, TokenSet::from_ranges(ranges)));
    }
    std::vector<Weight> slots = ws;
    WeightListMut refs;
    for (auto& w : slots) refs.push_back(&w);
    const RemapReport report = remap_weights_with_maps(refs, tsids, tokens, sets);
    for (std::size_t i = 0; i < ws.size(); ++i) EXPECT_EQ(slots[i], remap_weight_general(ws[i], tsids, tokens, sets));
    EXPECT_TRUE(report.precomputed);
    return report.range_mode;
  };
  EXPECT_FALSE(run(127, 1, 1000));  // few sets, however large
  EXPECT_FALSE(run(128, 16, 4));    // 8192 tokens in 2048 ranges: four per range
  EXPECT_TRUE(run(128, 8, 8));      // 8192 tokens in 1024 ranges
  EXPECT_FALSE(run(128, 8, 7));     // fewer than 8192 tokens
}

}  // namespace
}  // namespace quenlor::artifact
