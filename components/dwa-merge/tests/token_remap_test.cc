#include "quenlor/dwa_merge/token_remap.h"

#include <gtest/gtest.h>

#include <random>

#include "merge_fixtures.h"

namespace quenlor::dwa_merge {
namespace {

using testing::stop_message;
using weight::TokenSet;

TokenSet toks(std::initializer_list<std::uint32_t> v) { return TokenSet::from_values(std::vector<std::uint32_t>(v)); }

TEST(TokenRemap, EmptyFullAndOutOfRangeIds) {
  const TsidLists tsids{{0}, {1, 2}};
  TokenSetCache sets;
  const TokenRemap table{TokenTable{{3}, {}, {4, 5}}};
  const Weight empty = Weight::empty();
  EXPECT_EQ(remap_weight_with_token_remap(empty, tsids, table, 3, sets).ptr_key(), empty.ptr_key());
  EXPECT_EQ(remap_weight_with_token_remap(Weight::all(), tsids, table, 3, sets),
            Weight::from_uniform(0, 2, toks({3, 4, 5})));
  EXPECT_TRUE(remap_weight_with_token_remap(Weight::all(), tsids, table, 0, sets).is_empty());
  EXPECT_TRUE(remap_weight_with_token_remap(Weight::all(), tsids, TokenRemap{TokenTable{{}}}, 3, sets).is_empty());
  EXPECT_TRUE(remap_weight_with_token_remap(Weight::all(), tsids, TokenRemap{TokenOffset{7, 0}}, 3, sets).is_empty());
  // Token 9 lies past the table; local TSID 5 past the lists; global TSID 2
  // at the global count.
  const Weight w = Weight::from_per_tsid_token_sets(
      std::vector<std::pair<std::uint32_t, TokenSet>>{{0, toks({0, 9})}, {1, toks({2})}, {5, toks({0})}});
  EXPECT_EQ(remap_weight_with_token_remap(w, tsids, table, 2, sets),
            Weight::from_per_tsid_token_sets(std::vector<std::pair<std::uint32_t, TokenSet>>{
                {0, toks({3})}, {1, toks({4, 5})}}));
}

TEST(TokenRemap, OffsetOverflowStops) {
  const TokenRemap off{TokenOffset{0xFFFFFFF0u, 4}};
  TokenSetCache sets;
  EXPECT_EQ(off.map_tokens(1, toks({1, 2}), sets)->ranges().front().start, 0xFFFFFFF1u);
  EXPECT_EQ(stop_message([&] { off.map_tokens(2, toks({0x10}), sets); }), "global token offset overflow");
  EXPECT_EQ(stop_message([] { TokenRemap{TokenOffset{0xFFFFFFF0u, 0x20}}.all_global_tokens(); }),
            "global token offset overflow");
  EXPECT_EQ(off.all_global_tokens(), TokenSet::from_ranges({{0xFFFFFFF0u, 0xFFFFFFF3u}}));
}

TEST(TokenRemap, RunsAndConsecutiveOffsets) {
  const auto runs = build_local_to_global_tsid_runs({{5, 6, 7, 9}, {}, {0xFFFFFFFEu, 0xFFFFFFFFu}});
  EXPECT_EQ(runs[0].size(), 2u);
  EXPECT_EQ(runs[0][0], (TsidRun{5, 7}));
  EXPECT_EQ(runs[0][1], (TsidRun{9, 9}));
  EXPECT_TRUE(runs[1].empty());
  EXPECT_EQ(runs[2][0], (TsidRun{0xFFFFFFFEu, 0xFFFFFFFFu}));

  EXPECT_EQ(consecutive_offset({5, 6, 7})->offset, 5u);
  EXPECT_FALSE(consecutive_offset({5, 7}));
  EXPECT_FALSE(consecutive_offset({kUnmapped, 0}));
  EXPECT_FALSE(consecutive_offset({}));

  // Two local TSIDs whose runs touch and carry equal sets give one range.
  const TsidLists lists{{0, 1}, {2}};
  WeightCache weights;
  TokenSetCache sets;
  const Weight w = Weight::from_per_tsid_token_sets(
      std::vector<std::pair<std::uint32_t, TokenSet>>{{0, toks({1})}, {1, toks({1})}});
  const Weight out = remap_weight_cached_with_tsid_runs(w, lists, build_local_to_global_tsid_runs(lists),
                                                        TokenRemap{TokenOffset{10, 2}}, 3, weights, sets);
  EXPECT_EQ(out.range_entries().size(), 1u);
  EXPECT_EQ(out, Weight::from_uniform(0, 2, toks({11})));
}

TEST(TokenRemap, BlocksDropEntriesReachingPastThem) {
  const TsidBlocks blocks{{0, 1}, {2, 4}};
  WeightCache weights;
  TokenSetCache sets;
  const TokenRemap remap{TokenOffset{3, 2}};
  const Weight inside = Weight::from_uniform(0, 1, toks({0}));
  EXPECT_EQ(remap_weight_with_contiguous_tsid_blocks_cached(inside, blocks, remap, weights, sets),
            Weight::from_uniform(0, 4, toks({3})));
  const Weight past = Weight::from_uniform(1, 2, toks({0}));
  EXPECT_TRUE(remap_weight_with_contiguous_tsid_blocks_cached(past, blocks, remap, weights, sets).is_empty());
  EXPECT_EQ(remap_weight_with_contiguous_tsid_blocks_cached(Weight::all(), blocks, remap, weights, sets),
            Weight::from_uniform(0, 4, toks({3, 4})));
}

// The run path (overlapping runs fall back) and the general path against a
// pair-by-pair expansion, on random lists with shared global TSIDs.
TEST(TokenRemap, RandomRunAndGeneralPathsMatchTheExpansion) {
  for (std::uint32_t seed = 0; seed < 300; ++seed) {
    std::mt19937 rng(seed);
    const std::uint32_t locals = 1 + rng() % 5, globals = 1 + rng() % 8, ltoks = 1 + rng() % 5;
    TsidLists lists(locals);
    for (auto& l : lists) {
      for (std::uint32_t g = 0; g < globals + 1; ++g)
        if (rng() % 3 == 0) l.push_back(g);  // sometimes at the global count
    }
    TokenTable table(ltoks);
    for (auto& row : table)
      for (std::uint32_t g = 0; g < 6; ++g)
        if (rng() % 3 == 0) row.push_back(g);
    std::vector<std::pair<std::uint32_t, TokenSet>> points;
    for (std::uint32_t j = 0; j < locals + 1; ++j) {
      std::vector<std::uint32_t> v;
      for (std::uint32_t t = 0; t < ltoks + 1; ++t)
        if (rng() % 2) v.push_back(t);
      points.emplace_back(j, TokenSet::from_values(v));
    }
    const Weight w = Weight::from_per_tsid_token_sets(points);
    std::map<std::uint32_t, std::vector<std::uint32_t>> want;
    for (const auto& [j, set] : points) {
      if (j >= locals) continue;
      for (std::uint32_t g : lists[j]) {
        if (g >= globals) continue;
        for (const auto& r : set.ranges())
          for (std::uint32_t t = r.start; t <= r.end; ++t)
            if (t < table.size()) want[g].insert(want[g].end(), table[t].begin(), table[t].end());
      }
    }
    std::vector<std::pair<std::uint32_t, TokenSet>> want_points;
    for (auto& [g, v] : want) want_points.emplace_back(g, TokenSet::from_values(v));
    const Weight expected = Weight::from_per_tsid_token_sets(want_points);
    const TokenRemap remap{table};
    TokenSetCache sets;
    WeightCache weights;
    EXPECT_EQ(remap_weight_with_token_remap(w, lists, remap, globals, sets), expected) << seed;
    EXPECT_EQ(remap_weight_cached_with_tsid_runs(w, lists, build_local_to_global_tsid_runs(lists), remap, globals,
                                                 weights, sets),
              expected)
        << seed;
  }
}

TEST(TokenRemap, AutomatonRemapsLeaveNoEmptyWeight) {
  const TsidLists tsids{{0}, {}};
  const TokenRemap remap{TokenTable{{1}}};
  const Weight dead = Weight::from_uniform(1, 1, toks({0}));
  const Weight live = Weight::from_uniform(0, 0, toks({0}));
  DWA dwa;
  dwa.add_state();
  dwa.add_transition(0, 1, 1, dead);
  dwa.add_transition(0, 2, 1, live);
  dwa.set_final_weight(1, dead);
  NWA nwa = dwa.to_nwa();
  nwa.add_epsilon(0, 1, dead);
  remap_dwa_with_token_remap(dwa, tsids, remap, 1, false);
  EXPECT_EQ(dwa.num_transitions(), 1u);
  EXPECT_FALSE(dwa.states[1].final_weight);
  remap_nwa_with_maps(nwa, tsids, remap, 1);
  EXPECT_EQ(nwa.states()[0].transitions.size(), 1u);
  EXPECT_TRUE(nwa.states()[0].epsilons.empty());
  EXPECT_FALSE(nwa.states()[1].final_weight);
  EXPECT_EQ(nwa.states()[0].transitions.at(2).front().weight, Weight::from_uniform(0, 0, toks({1})));
}

}  // namespace
}  // namespace quenlor::dwa_merge
