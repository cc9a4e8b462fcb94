#include "quenlor/artifact/compaction.h"

#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "quenlor/artifact/testing/meaning_check.h"
#include "quenlor/invariant/testing/captured_lines.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "quenlor/artifact/settings.h"
#include "quenlor/fork_safe/fork_safe.h"

#include "id_lists.h"

namespace quenlor::artifact {
namespace {

using testing::Classes;
using testing::Ids;
using testing::U;
using test_support::ScopedEnv;
using testing::expand_all;

Weight uniform(std::uint32_t a, std::uint32_t b, std::initializer_list<weight::U32Range> ranges) {
  return Weight::from_uniform(a, b, TokenSet::from_ranges(ranges));
}

TEST(CompactionPieces, SmallCases) {
  EXPECT_EQ(build_profile_merge_permutation({{3}, {}, {3, 7}, {3}}), (std::pair<Ids, std::uint32_t>{{1, 0, 2, 1}, 3}));
  EXPECT_EQ(build_profile_merge_permutation({}), (std::pair<Ids, std::uint32_t>{{}, 0}));
  EXPECT_EQ(build_exact_token_merge_permutation({uniform(0, 0, {{1, 2}})}, 5),
            (std::pair<Ids, std::uint32_t>{{0, 1, 1, 0, 0}, 2}));
  // A range past K is cut; one starting past K adds nothing.
  EXPECT_EQ(build_exact_token_merge_permutation({uniform(0, 0, {{3, 100}}), uniform(1, 1, {{7, 9}})}, 5),
            (std::pair<Ids, std::uint32_t>{{0, 0, 0, 1, 1}, 2}));
  EXPECT_EQ(build_exact_token_merge_permutation({}, 3), (std::pair<Ids, std::uint32_t>{{0, 0, 0}, 1}));
  EXPECT_EQ(build_exact_token_merge_permutation({Weight::all()}, 0), (std::pair<Ids, std::uint32_t>{{}, 0}));
  EXPECT_EQ(permutation_runs({0, 0, 1, 1, 1, 0}), (std::vector<PermRun>{{0, 1, 0}, {2, 4, 1}, {5, 5, 0}}));
  EXPECT_EQ(compose_group_layout({1, 0, 1}, {1, 0}), (Ids{0, 1, 0}));
  EXPECT_EQ(permute_rangeset_with_runs(TokenSet::from_ranges({{0, 1}, {3, 3}}), permutation_runs({2, 2, 0, 1})),
            TokenSet::from_ranges({{1, 2}}));
  EXPECT_EQ(permute_rangeset_with_runs(TokenSet::from_ranges({{1, 9}}), permutation_runs({0, 3})),
            TokenSet::from_values({3}));
}

TEST(CompactionPieces, WeightsThroughMaps) {
  const TokenSetCache none;
  const Weight w = uniform(0, 1, {{4, 4}});
  // Swapped TSIDs carrying one set stay one entry.
  EXPECT_EQ(permute_weight_with_caches(w, PermutationContext({1, 0}, {0, 1, 2, 3, 4}), none, none), w);
  // Merged TSIDs unite their sets.
  const Weight two = Weight::from_per_tsid_token_sets(std::vector<std::pair<std::uint32_t, TokenSet>>{
      {0, TokenSet::from_values({1})}, {1, TokenSet::from_values({3})}});
  EXPECT_EQ(permute_weight_with_caches(two, PermutationContext({0, 0}, {0, 1, 2, 3}), none, none),
            uniform(0, 0, {{1, 1}, {3, 3}}));
  for (const Weight& fixed : {Weight::all(), Weight::empty()}) {
    EXPECT_EQ(permute_weight_with_caches(fixed, PermutationContext({0, 0}, {0, 0}), none, none), fixed);
  }
}

TEST(CompactionApply, DeferredTokensAndSingletonMerges) {
  InternalIdMap map;
  map.deferred_vocab_singleton_original_ids = std::make_shared<const Ids>(Ids{7, 3, 9});
  CompactPlan plan{{}, {1, 0, 1}, std::make_shared<PrecomputedTokenCompaction>(), 0, 2};
  apply_compaction_plan_to_weight_refs({}, map, false, plan);
  EXPECT_FALSE(map.deferred_vocab_singleton_original_ids);
  Ids forward(10, U);
  forward[7] = forward[9] = 1;
  forward[3] = 0;
  EXPECT_EQ(map.vocab_tokens.original_to_internal, forward);
  EXPECT_EQ(map.vocab_tokens.internal_to_originals, (Classes{{3}, {7, 9}}));
  EXPECT_EQ(map.vocab_tokens.representative_original_ids, (Ids{3, 7}));

  // An identity plan leaves a deferred list deferred.
  InternalIdMap kept;
  kept.deferred_vocab_singleton_original_ids = std::make_shared<const Ids>(Ids{4, 1});
  apply_compaction_plan_to_weight_refs({}, kept, false, {{}, {0, 1}, nullptr, 0, 2});
  EXPECT_TRUE(kept.deferred_vocab_singleton_original_ids);

  auto singles = ManyToOneIdMap::from_singleton_original_to_internal_with_representatives({U, U, U, U, U, 0, U, U, U, 2, 1}, {5, 10, 9});
  singles.original_to_internal[10] = 1;
  apply_perm_to_id_map(singles, {0, 1, 0}, 2);
  EXPECT_EQ(singles.internal_to_originals, (Classes{{5, 9}, {10}}));
  EXPECT_EQ(singles.representative_original_ids, (Ids{5, 10}));
}

TEST(CompactionApply, StatisticsStopAtFourThousandNinetySixReferences) {
  DWA dwa;
  for (int i = 0; i < 4096; ++i) dwa.add_transition(0, i, 0, uniform(0, 1, {{0, 0}}));
  InternalIdMap map;
  map.tokenizer_states = ManyToOneIdMap::from_original_to_internal_allowing_unmapped({0, 1}, 2);
  map.vocab_tokens = ManyToOneIdMap::from_original_to_internal_allowing_unmapped({0, 1}, 2);
  MappedArtifact<DWA> m{dwa, map};
  const auto report = compact_dimensions_fast(m, true);
  ASSERT_TRUE(report.stats);
  EXPECT_EQ(*report.stats, (CompactStats{2, 1, 2, 2, 1, 1}));
  {
    test_support::ScopedEnv profile("QUENLOR_PROFILE_COMPILE", "on");
    MappedArtifact<DWA> again{dwa, map};
    const std::string lines = test_support::stderr_of([&] { compact_dimensions_fast(again); });
    EXPECT_TRUE(test_support::contains_all(lines, {
        "[quenlor/profile][mapped_compaction_plan] weights=4096 unique_weights=1 tsids_before=2 "
        "tsids_after=1 tokens_before=2 tokens_after=2 expensive_layout=false unique_ms=",
        "[quenlor/profile][mapped_compaction_default_detail] unique_weights=1 num_tsids=2 "
        "num_tokens=2 merged_tokens=2 merged_tsids=1 fused_token_compaction=false token_merge_ms=",
        " materialized_token_weights=true total_ms="}));
    // The token map is the identity: no set is rewritten, no remap line.
    EXPECT_EQ(lines.find("mapped_compaction_token_remap"), std::string::npos) << lines;
    // Token 1 alone is used, so its group moves first and its set is rewritten.
    DWA one;
    one.set_final_weight(0, uniform(0, 0, {{1, 1}}));
    MappedArtifact<DWA> swapped{one, map};
    const std::string remap = test_support::stderr_of([&] { compact_dimensions_fast(swapped); });
    EXPECT_TRUE(test_support::contains_all(remap, {
        "[quenlor/profile][mapped_compaction_token_remap] token_sets=1 source_ranges=1 perm_runs=2 "
        "overlap_runs=1 output_ranges=1 remap_ms="}));
    EXPECT_TRUE(test_support::contains_all(lines, {
        "[quenlor/profile][mapped_compaction_apply] weights=4096 unique_weights=1 tsids_before=2 "
        "tsids_after=1 tokens_before=2 tokens_after=2 storage_before_ms="}));
  }
  MappedArtifact<DWA> big{dwa, map};
  big.artifact.add_transition(0, 4096, 0, Weight::all());
  EXPECT_FALSE(compact_dimensions_fast(big, true).stats);
  EXPECT_TRUE(big.artifact.states[0].transitions.view().at(4096).weight.is_full());
}

// Every compaction keeps each weight's and each word's meaning; the fast
// one leaves no two ids that no weight tells apart (checked where weights
// name no id past the map: such entries count while planning and vanish
// when applied); the l1 one keeps the TSIDs as they are.
TEST(Compaction, KeepsMeaningAndReduces) {
  std::mt19937 rng(107);
  for (int round = 0; round < 1200; ++round) {
    SCOPED_TRACE(round);
    const InternalIdMap map = testing::random_id_map(rng, 1 + rng() % 9, 1 + rng() % 9);
    const bool in_range = round % 2 == 0;
    const DWA dwa = testing::random_dwa(rng, map, in_range);
    const auto meanings = expand_all(dwa, map);
    const auto words = testing::word_meanings(dwa, map);
    for (int op = 0; op < 4; ++op) {
      SCOPED_TRACE(op);
      MappedArtifact<DWA> m{dwa, map};
      const CompactReport report = op == 0   ? compact_dimensions_fast(m)
                                   : op == 1 ? compact_dimensions_fast_l1(m)
                                   : op == 2 ? compact_dimensions_merge_only_fast(m)
                                             : compact_dimensions(m);
      EXPECT_EQ(expand_all(m.artifact, m.id_map), meanings);
      EXPECT_EQ(testing::word_meanings(m.artifact, m.id_map), words);
      // The map alone, the weights untouched, is the fast compaction's.
      if (op == 0) EXPECT_EQ(compacted_id_map_fast(MappedArtifact<DWA>{dwa, map}), m.id_map);
      if (op == 1) {
        EXPECT_EQ(report.tsid_map, testing::identity_ids(map.num_tsids()));
        EXPECT_EQ(m.id_map.tokenizer_states, map.tokenizer_states);
      }
      if (op != 0 || !in_range) continue;
      const WeightList ws = weight_refs(m.artifact);
      for (std::uint32_t a = 0; a < m.id_map.num_tsids(); ++a)
        for (std::uint32_t b = a + 1; b < m.id_map.num_tsids(); ++b)
          EXPECT_TRUE(std::any_of(ws.begin(), ws.end(), [&](const Weight* w) {
            return w->tokens_for_tsid(a) != w->tokens_for_tsid(b);
          })) << a << " " << b;
      const auto k = static_cast<std::uint32_t>(m.id_map.num_internal_tokens());
      for (std::uint32_t a = 0; a < k; ++a)
        for (std::uint32_t b = a + 1; b < k; ++b)
          EXPECT_TRUE(std::any_of(ws.begin(), ws.end(), [&](const Weight* w) {
            for (const auto& e : w->range_entries())
              if (e.set->contains(a) != e.set->contains(b)) return true;
            return false;
          })) << a << " " << b;
    }
  }
}

// The layouts renumber only: every weight's and word's meaning stays, and
// so do both id counts where weights name no id past the map (entries past
// it vanish when applied; the exact path, profiling TSIDs over the weights
// already rewritten, may merge TSIDs such entries alone told apart).
TEST(Compaction, SwitchesChangeNoResult) {
  for (const char* layout : {"QUENLOR_FORCE_EXACT_PROFILE_LAYOUT", "QUENLOR_GLOBALLY_EXACT_COMPACTION",
                             "QUENLOR_ALMOST_OPTIMAL_COMPACTION"}) {
    std::mt19937 rng(3);
    for (int round = 0; round < 200; ++round) {
      const InternalIdMap map = testing::random_id_map(rng, 1 + rng() % 9, 1 + rng() % 9);
      const bool in_range = round % 2 == 0;
      const DWA dwa = testing::random_dwa(rng, map, in_range);
      const auto meanings = expand_all(dwa, map);
      const auto words = testing::word_meanings(dwa, map);
      MappedArtifact<DWA> plain{dwa, map};
      compact_dimensions(plain);
      ScopedEnv force(layout, "1");
      MappedArtifact<DWA> laid{dwa, map};
      ::testing::internal::CaptureStderr();
      compact_dimensions(laid);
      (void)::testing::internal::GetCapturedStderr();
      EXPECT_EQ(expand_all(laid.artifact, laid.id_map), meanings) << layout << " " << round;
      EXPECT_EQ(testing::word_meanings(laid.artifact, laid.id_map), words) << layout << " " << round;
      if (!in_range) continue;
      EXPECT_EQ(laid.id_map.num_tsids(), plain.id_map.num_tsids()) << layout << " " << round;
      EXPECT_EQ(laid.id_map.num_internal_tokens(), plain.id_map.num_internal_tokens()) << layout << " " << round;
    }
  }
}

TEST(CompactionSettings, SwitchAndThreadTables) {
  const struct {
    const char* value;
    bool on;
  } flags[] = {{"no", true}, {"off", true}, {"1", true}, {"False", false}, {" 0 ", false}, {"", false}, {nullptr, false}};
  for (const auto& f : flags) {
    ScopedEnv e("QUENLOR_FORCE_EXACT_PROFILE_LAYOUT", f.value);
    EXPECT_EQ(Settings::read().force_exact_profile_layout, f.on) << (f.value ? f.value : "unset");
  }
  const auto p = static_cast<std::size_t>(fork_safe::default_concurrency());
  const std::optional<std::size_t> fallback =
      p >= 2 ? std::optional<std::size_t>(std::min<std::size_t>(p, 16)) : std::nullopt;
  const struct {
    const char* value;
    std::optional<std::size_t> threads;
  } counts[] = {{"1", std::nullopt}, {"64", 64}, {" +3 ", 3}, {"0", fallback}, {"x", fallback}, {nullptr, fallback}};
  for (const auto& c : counts) {
    ScopedEnv e("QUENLOR_COMPACTION_THREADS", c.value);
    EXPECT_EQ(compaction_thread_count(), c.threads) << (c.value ? c.value : "unset");
  }
}

// A cache entry never answers for a set or weight allocated after its
// source was freed, whatever address the new object gets.
TEST(CompactionCaches, FreedSourcesAreNeverTakenForNewObjects) {
  TokenSetCache sets;
  WeightCache weights;
  for (int round = 0; round < 64; ++round) {
    auto set = std::make_shared<const TokenSet>(TokenSet::from_values({static_cast<std::uint32_t>(round)}));
    sets.insert(set, set);
    ASSERT_NE(sets.find(set), nullptr);
    Weight w = Weight::from_uniform(0, 0, TokenSet::from_values({1000u + round}));
    weights.insert(w, Weight::empty());
    ASSERT_NE(weights.find(w), nullptr);
    set.reset();
    w = Weight();
    const auto fresh = std::make_shared<const TokenSet>(TokenSet::from_values({7}));
    EXPECT_EQ(sets.find(fresh), nullptr);
    const Weight other = Weight::from_uniform(0, 0, TokenSet::from_values({5000u + round}));
    EXPECT_EQ(weights.find(other), nullptr);
  }
}

TEST(CompactionLayouts, LocalTwoOptKeepsMeaningAndReadsItsSettings) {
  // Four token groups, every pair of groups in one set: no gain, no reversal.
  const std::vector<Weight> ws{Weight::from_uniform(0, 0, TokenSet::from_values({0, 1})),
                               Weight::from_uniform(0, 0, TokenSet::from_values({2, 3})),
                               Weight::from_uniform(1, 1, TokenSet::from_values({1, 2}))};
  test_support::ScopedEnv on("QUENLOR_LOCAL_PROFILE_2OPT", "yes");
  test_support::ScopedEnv window("QUENLOR_LOCAL_PROFILE_2OPT_WINDOW", "1");
  test_support::ScopedEnv passes("QUENLOR_LOCAL_PROFILE_2OPT_PASSES", "0");
  test_support::ScopedEnv profile("QUENLOR_PROFILE_COMPILE", "1");
  ::testing::internal::CaptureStderr();
  const Ids map = order_token_groups_sketch(ws, {0, 1, 2, 3}, 4);
  const std::string line = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(line.rfind("[quenlor/profile][local_profile_2opt] groups=4 window=32 passes=2 reversals=", 0), 0u)
      << line;
  Ids sorted = map;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (Ids{0, 1, 2, 3}));

  std::mt19937 rng(2);
  for (int round = 0; round < 200; ++round) {
    const InternalIdMap m = testing::random_id_map(rng, 1 + rng() % 9, 1 + rng() % 30);
    const DWA dwa = testing::random_dwa(rng, m, true);
    MappedArtifact<DWA> mapped{dwa, m};
    ::testing::internal::CaptureStderr();
    compact_dimensions_fast(mapped);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(expand_all(mapped.artifact, mapped.id_map), expand_all(dwa, m));
  }
}

// Beyond 64 sets the sweep and the dense profile rows give one grouping.
TEST(CompactionPieces, TokenMergeSweepMatchesDenseRows) {
  std::mt19937 rng(65);
  for (int round = 0; round < 20; ++round) {
    std::vector<Weight> ws;
    const std::uint32_t k = 50 + rng() % 200;
    for (std::uint32_t i = 0; i < 65 + rng() % 70; ++i) {
      std::vector<weight::U32Range> ranges;
      for (int r = 0; r < 3; ++r) {
        const std::uint32_t lo = rng() % (k + 20);
        ranges.push_back({lo, lo + static_cast<std::uint32_t>(rng() % 30)});
      }
      ws.push_back(Weight::from_uniform(i, i, TokenSet::from_ranges(ranges)));
    }
    const auto sweep = build_exact_token_merge_permutation(ws, k);
    test_support::ScopedEnv dense("QUENLOR_EXACT_TOKEN_MERGE_SWEEP", "0");
    EXPECT_EQ(build_exact_token_merge_permutation(ws, k), sweep);
  }
}

// The l1 plan records each set's image while merging tokens; the images
// are the sets rewritten through the token map, and applying keeps meaning.
TEST(CompactionPlan, FusedTokenImagesMatchTheRewrittenSets) {
  std::mt19937 rng(52);
  InternalIdMap map;
  map.tokenizer_states = ManyToOneIdMap::from_original_to_internal_allowing_unmapped(testing::identity_ids(100), 100);
  map.vocab_tokens = ManyToOneIdMap::from_original_to_internal_allowing_unmapped(testing::identity_ids(300), 300);
  DWA dwa;
  for (std::uint32_t i = 0; i < 90; ++i) {
    std::vector<weight::U32Range> ranges;
    for (int r = 0; r < 2; ++r) {
      const std::uint32_t lo = rng() % 320;
      ranges.push_back({lo, lo + static_cast<std::uint32_t>(rng() % 40)});
    }
    dwa.add_transition(0, static_cast<std::int32_t>(i), 0, Weight::from_uniform(i, i + rng() % 3, TokenSet::from_ranges(ranges)));
  }
  const WeightList refs = weight_refs(dwa);
  const CompactPlan plan = plan_compaction_for_weight_refs(refs, map, {false, false, true, true});
  const auto runs = permutation_runs(plan.token_map);
  std::size_t checked = 0;
  for (const Weight* w : refs) {
    for (const auto& e : w->range_entries()) {
      const SharedTokenSet* image = plan.precomputed->token_sets.find(e.set);
      ASSERT_NE(image, nullptr);
      EXPECT_EQ(**image, permute_rangeset_with_runs(*e.set, runs));
      ++checked;
    }
  }
  EXPECT_GE(checked, 90u);
  MappedArtifact<DWA> m{dwa, map};
  compact_dimensions_fast_l1(m);
  EXPECT_EQ(expand_all(m.artifact, m.id_map), expand_all(dwa, map));
  EXPECT_EQ(m.id_map.tokenizer_states, map.tokenizer_states);
}

}  // namespace
}  // namespace quenlor::artifact
