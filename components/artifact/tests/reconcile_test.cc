#include "quenlor/artifact/reconcile.h"

#include <gtest/gtest.h>

#include <random>

#include <tbb/task_arena.h>

#include "quenlor/artifact/testing/meaning_check.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/invariant/testing/captured_lines.h"
#include "quenlor/invariant/testing/scoped_env.h"

#include "id_lists.h"

namespace quenlor::artifact {
namespace {

using testing::Classes;
using testing::Ids;
using testing::U;
using testing::expand_all;
using testing::Pairs;
using weight::TokenSet;

ManyToOneIdMap dim(Ids forward, std::uint32_t k) {
  return ManyToOneIdMap::from_original_to_internal_allowing_unmapped(std::move(forward), k);
}
InternalIdMap idmap(ManyToOneIdMap states, ManyToOneIdMap tokens) { return {std::move(states), std::move(tokens), {}}; }

TEST(CommonIdMap, ClassesFollowKeyOrderInEveryForm) {
  const ManyToOneIdMap left = dim({1, 1, 0, 0, U, U, 1}, 2);
  const ManyToOneIdMap right = dim({0, 1, 0, U, 1, U}, 2);
  // keys: 0:(1,0) 1:(1,1) 2:(0,0) 3:(0,U) 4:(U,1) 5:(U,U) 6:(1,U)
  const ManyToOneIdMap preserving = build_common_many_to_one_id_map({&left, &right}, 7, true);
  EXPECT_EQ(preserving.original_to_internal, (Ids{2, 3, 0, 1, 5, U, 4}));
  EXPECT_EQ(preserving.internal_to_originals, (Classes{{2}, {3}, {0}, {1}, {6}, {4}}));
  const ManyToOneIdMap dense = build_common_many_to_one_id_map({&left, &right}, 7, false);
  EXPECT_EQ(dense.original_to_internal, (Ids{2, 3, 0, 1, 5, 6, 4}));
  // Every switch combination and the reference check give the same map.
  for (const char* sparse : {"1", " FALSE "}) {
    for (const char* direct : {"no", "0"}) {
      test_support::ScopedEnv a("QUENLOR_SPARSE_UNMAPPED_COMMON_PAIR_MAP", sparse);
      test_support::ScopedEnv b("QUENLOR_DIRECT_SPARSE_COMMON_PAIR_MAP", direct);
      test_support::ScopedEnv c("QUENLOR_VALIDATE_DIRECT_SPARSE_COMMON_PAIR_MAP", "");
      EXPECT_EQ(build_common_many_to_one_id_map({&left, &right}, 7, true), preserving);
    }
  }
  // One input: its classes with members, renumbered densely; unmapped last.
  const ManyToOneIdMap one = build_common_many_to_one_id_map({&right}, 6, false);
  EXPECT_EQ(one.original_to_internal, (Ids{0, 1, 0, 2, 1, 2}));
  // No inputs: nothing.
  EXPECT_EQ(common_internal_id_map({}), InternalIdMap{});
}

// The direct road against the reference over random pairs where whole
// classes of one side fall into one class (or none) of the other, as a few
// large vocabulary classes do, beside classes the other side splits.
TEST(CommonIdMap, DirectPairMatchesTheReferenceOnUnsplitAndSplitClasses) {
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    const std::size_t n = 1 + rng() % 300;
    const std::uint32_t coarse = 1 + rng() % 4, fine = 1 + rng() % 40;
    Ids l(n), r(n);
    for (std::size_t i = 0; i < n; ++i) {
      l[i] = rng() % 5 == 0 ? U : static_cast<std::uint32_t>(rng() % fine);
      // Mostly a function of the left class, so that most left classes
      // stay whole; sometimes random or unmapped.
      const std::uint32_t pick = rng() % 10;
      r[i] = pick == 0 ? U : pick == 1 || l[i] == U ? static_cast<std::uint32_t>(rng() % coarse) : l[i] % coarse;
    }
    const ManyToOneIdMap left = dim(l, fine), right = dim(r, coarse);
    const ManyToOneIdMap direct = build_common_many_to_one_id_map({&left, &right}, n, true);
    const ManyToOneIdMap swapped = build_common_many_to_one_id_map({&right, &left}, n, true);
    test_support::ScopedEnv reference("QUENLOR_DIRECT_SPARSE_COMMON_PAIR_MAP", "0");
    ASSERT_EQ(direct, build_common_many_to_one_id_map({&left, &right}, n, true)) << "round " << round;
    ASSERT_EQ(swapped, build_common_many_to_one_id_map({&right, &left}, n, true)) << "round " << round;
    // The packed two-input keys against the keys of any count: a third map
    // that maps nothing changes neither the order nor what stays unmapped.
    const ManyToOneIdMap none = dim(Ids(n, U), 0);
    for (const bool preserve : {true, false}) {
      ASSERT_EQ(build_common_many_to_one_id_map({&left, &right}, n, preserve),
                build_common_many_to_one_id_map({&left, &right, &none}, n, preserve))
          << "round " << round << " preserve " << preserve;
    }
  }
  // Right classes wholly left-mapped (0), wholly left-unmapped (1) and
  // partly so (2), with empty classes on both sides.
  {
    const ManyToOneIdMap left = dim({1, 1, U, U, 3, U, 1}, 4), right = dim({0, 0, 1, 1, 2, 2, U}, 4);
    const ManyToOneIdMap direct = build_common_many_to_one_id_map({&left, &right}, 7, true);
    EXPECT_EQ(direct.internal_to_originals, (Classes{{0, 1}, {6}, {4}, {2, 3}, {5}}));
    test_support::ScopedEnv reference("QUENLOR_DIRECT_SPARSE_COMMON_PAIR_MAP", "0");
    EXPECT_EQ(direct, build_common_many_to_one_id_map({&left, &right}, 7, true));
  }
  // Member lists out of order or with a repeat read as the sorted set.
  ManyToOneIdMap unsorted = dim({0, 0, 1, 0, 1}, 2);
  unsorted.internal_to_originals = {{3, 0, 1, 3}, {4, 2}};
  const ManyToOneIdMap other = dim({0, U, 1, 1, 1}, 2);
  const ManyToOneIdMap direct = build_common_many_to_one_id_map({&unsorted, &other}, 5, true);
  test_support::ScopedEnv reference("QUENLOR_DIRECT_SPARSE_COMMON_PAIR_MAP", "0");
  EXPECT_EQ(direct, build_common_many_to_one_id_map({&unsorted, &other}, 5, true));
}

TEST(CommonIdMap, EqualPartitionsFollowTheFirstNumberingAndTokensStayPreserved) {
  const InternalIdMap a = idmap(dim({0, 1, 1, U}, 2), dim({1, U, 0}, 2));
  const InternalIdMap b = idmap(dim({1, 0, 0, U}, 2), dim({0, U, 1}, 2));
  const InternalIdMap c = common_internal_id_map({&a, &b});
  EXPECT_EQ(c.tokenizer_states.original_to_internal, (Ids{0, 1, 1, 2}));
  EXPECT_EQ(c.vocab_tokens.original_to_internal, (Ids{1, U, 0}));
  EXPECT_EQ(build_common_internal_id_map_preserving_unmapped_tokenizer({&a, &b}).tokenizer_states.original_to_internal,
            (Ids{0, 1, 1, U}));
}

TEST(CommonIdMap, Refinement) {
  const ManyToOneIdMap coarse = dim({0, 0, 1, U}, 2);
  const struct {
    Ids fine;
    std::uint32_t k;
    bool allow_unmapped;
    bool refines;
  } cases[] = {
      {{0, 1, 2}, 3, true, false},         // shorter than the coarse vector
      {{0, 1, 2, 3}, 4, false, true},      // strictly finer
      {{0, 0, 1, U}, 2, false, false},     // one unmapped fine original
      {{0, 0, 1, U}, 2, true, true},       // ... allowed when unmapped on both sides
      {{0, 0, 1, 2, 2}, 3, true, true},    // a class entirely outside the coarse map
      {{0, 1, 0, 2}, 3, true, false},      // a class split over two coarse classes
      {{0, 0, 1, 1}, 2, true, false},      // a class partly outside the coarse map
  };
  for (const auto& c : cases) {
    EXPECT_EQ(many_to_one_id_map_refines(dim(c.fine, c.k), coarse.original_to_internal, c.allow_unmapped), c.refines)
        << ::testing::PrintToString(c.fine);
  }
}

// Random maps and artifacts: every operation keeps every weight's and every
// word's meaning in source coordinates.
TEST(Reconcile, OperationsKeepEveryExpansion) {
  std::mt19937 rng(64);
  for (int round = 0; round < 1500; ++round) {
    const std::uint32_t states = 1 + rng() % 7, tokens = 1 + rng() % 7;
    std::vector<MappedArtifact<DWA>> inputs;
    std::vector<std::vector<Pairs>> meanings, words;
    const int n = 1 + rng() % 3;
    for (int i = 0; i < n; ++i) {
      InternalIdMap map = testing::random_id_map(rng, states, tokens);
      if (i > 0 && rng() % 4 == 0) {
        // The first input's partition under other class numbers.
        map = inputs[0].id_map;
        const std::uint32_t seed = rng() | 1;
        auto key = [seed](std::uint32_t rep) { return (rep * seed) >> 29; };
        map.tokenizer_states.reorder_internal_by_representative_key(key);
        map.vocab_tokens.reorder_internal_by_representative_key(key);
      }
      // Weights name only ids of their map: the identity shortcuts keep an id
      // past the map as it is, and the common space may give it a meaning.
      DWA dwa = testing::random_dwa(rng, map, true);
      meanings.push_back(expand_all(dwa, map));
      words.push_back(testing::word_meanings(dwa, map));
      inputs.push_back({std::move(dwa), std::move(map)});
    }
    const auto copy = inputs;
    SCOPED_TRACE(round);

    // The first dwas.size() inputs, in order.
    auto check = [&](const std::vector<DWA>& dwas, const InternalIdMap& map, const char* what) {
      SCOPED_TRACE(what);
      ASSERT_LE(dwas.size(), meanings.size());
      for (std::size_t i = 0; i < dwas.size(); ++i) {
        EXPECT_EQ(expand_all(dwas[i], map), meanings[i]);
        EXPECT_EQ(testing::word_meanings(dwas[i], map), words[i]);
      }
    };
    auto merged = reconcile_vec(copy);
    check(merged.artifact, merged.id_map, "reconcile_vec");
    auto preserving = reconcile_vec_preserving_unmapped_tokenizer(copy);
    check(preserving.artifact, preserving.id_map, "preserving");

    // The same weights as NWAs inside terminal automata.
    std::vector<MappedArtifact<TerminalAutomaton>> nwas;
    for (const auto& in : copy) nwas.push_back({TerminalAutomaton::nwa(in.artifact.to_nwa()), in.id_map});
    auto merged_nwas = reconcile_vec(std::move(nwas));
    for (std::size_t i = 0; i < merged_nwas.artifact.size(); ++i) {
      EXPECT_EQ(expand_all(merged_nwas.artifact[i], merged_nwas.id_map), meanings[i]);
    }

    // Into a space that refines the input's own.
    auto target = merged.id_map;
    auto moved = remap_into_existing_common(copy[0], target);
    check({moved.artifact}, moved.id_map, "existing");

    if (n >= 2) {
      auto forced = pair_forced_common(copy[0], copy[1]);
      check({forced.left, forced.right}, forced.id_map, "forced");
      auto joined = join_pair(copy[0], copy[1]);
      check({joined.artifact.first, joined.artifact.second}, joined.id_map, "join");
      test_support::ScopedEnv serial("QUENLOR_PARALLEL_FORCED_COMMON_REMAP", "0");
      auto forced_serial = pair_forced_common(copy[0], copy[1]);
      EXPECT_EQ(forced_serial.id_map, forced.id_map);
    }
  }
}

TEST(Reconcile, ShortcutsTouchNoWeight) {
  const InternalIdMap map = idmap(dim({0, 1, 0}, 2), dim({1, 0}, 2));
  DWA dwa;
  dwa.set_final_weight(0, Weight::from_uniform(0, 1, TokenSet::from_values({0, 1})));
  const Weight before = *dwa.states[0].final_weight;

  auto one = reconcile_vec(std::vector<MappedArtifact<DWA>>{{dwa, map}});
  EXPECT_EQ(one.artifact.size(), 1u);
  EXPECT_EQ(one.id_map, map);
  EXPECT_EQ(one.artifact[0].states[0].final_weight->ptr_key(), before.ptr_key());

  // Same forward vectors, other representatives: the artifact keeps its map.
  InternalIdMap other_reps = map;
  other_reps.tokenizer_states.representative_original_ids[0] = 2;
  auto kept = remap_into_existing_common(MappedArtifact<DWA>{dwa, map}, other_reps);
  EXPECT_EQ(kept.id_map, map);
  EXPECT_EQ(kept.artifact.states[0].final_weight->ptr_key(), before.ptr_key());

  auto pair = pair_forced_common(MappedArtifact<DWA>{dwa, map}, MappedArtifact<DWA>{dwa, other_reps});
  EXPECT_EQ(pair.id_map, map);
  EXPECT_EQ(pair.right.states[0].final_weight->ptr_key(), before.ptr_key());

  try {
    reconcile_vec(std::vector<MappedArtifact<DWA>>{});
    ADD_FAILURE();
  } catch (const InternalInvariantViolation& e) {
    EXPECT_STREQ(e.what(), "MappedArtifact::reconcile_vec called with empty inputs");
  }
}

TEST(Reconcile, EqualMapsWithUnmappedStatesBuildTheCommonMap) {
  const InternalIdMap map = idmap(dim({0, U, 1}, 2), dim({0, 0}, 1));
  const Weight w = Weight::from_uniform(0, 1, TokenSet::from_values({0}));
  Weight left = w, right = w;
  InternalIdMap l = map, r = map;
  reconcile_weight_id_maps({&left}, l, {&right}, r);
  EXPECT_EQ(l, r);
  EXPECT_EQ(l.tokenizer_states.original_to_internal, (Ids{0, 2, 1}));
  EXPECT_EQ(left, w);
  EXPECT_EQ(right, w);
}

TEST(Remap, TwoSlotsOfOneWeightShareOneResultWhileSourcesAreFreed) {
  const InternalIdMap local = idmap(dim({0, 0}, 1), dim({0, 0}, 1));
  const InternalIdMap common = idmap(dim({0, 1}, 2), dim({1, 0}, 2));
  // Slot 0's source dies once its slot is written; any weight allocated
  // afterwards must not be taken for it.
  std::vector<Weight> slots;
  for (std::uint32_t t = 0; t < 40; ++t) slots.push_back(Weight::from_uniform(0, 0, TokenSet::from_values({0})));
  slots.push_back(Weight::from_uniform(0, 0, TokenSet::from_ranges({{0, 0}})));
  WeightListMut refs;
  for (auto& w : slots) refs.push_back(&w);
  remap_weights_into_existing_common(refs, local, common);
  const Weight expected = Weight::from_uniform(0, 1, TokenSet::from_values({0, 1}));
  for (const auto& w : slots) {
    EXPECT_EQ(w, expected);
    EXPECT_EQ(w.ptr_key(), slots[0].ptr_key());
  }
}

}  // namespace
}  // namespace quenlor::artifact

namespace quenlor::artifact {
namespace {

TEST(Remap, IdentityMapsTouchNothingAndIdentityTsidsKeepTheFullWeight) {
  const Weight w = Weight::from_uniform(0, 1, weight::TokenSet::from_values({1}));
  Weight slot = w, full = Weight::all();
  test_support::ScopedEnv profile("QUENLOR_PROFILE_COMPILE_SUMMARY", "0");
  ::testing::internal::CaptureStderr();
  remap_weights_with_maps({&slot, &full}, {{0}, {1}}, {{0}, {1}}, 2);
  EXPECT_EQ(::testing::internal::GetCapturedStderr().rfind(
                "[quenlor/profile][token_run_reconcile] weights=2 identity_tsids=true identity_tokens=true "
                "action=skip total_ms=",
                0),
            0u);
  EXPECT_EQ(slot.ptr_key(), w.ptr_key());
  ::testing::internal::CaptureStderr();
  remap_weights_with_maps({&slot, &full}, {{0}, {1}}, {{1}, {0}}, 2);
  EXPECT_EQ(::testing::internal::GetCapturedStderr().rfind(
                "[quenlor/profile][token_run_reconcile] weights=2 unique_weights=2 token_set_refs=2 "
                "unique_token_sets=2 unique_local_tokens=2 unique_local_ranges=2 identity_tsids=true tsid_map=true "
                "tsid_run_map=true token_map=true token_run_map=true precomputed_token_sets=1 precompute_ms=",
                0),
            0u);
  EXPECT_EQ(slot, Weight::from_uniform(0, 1, weight::TokenSet::from_values({0})));
  EXPECT_TRUE(full.is_full());
}

// Above the parallel thresholds, one and four threads give the same maps
// and the same weights.
TEST(Reconcile, ThreadCountChangesNoResult) {
  std::mt19937 rng(9);
  std::vector<MappedArtifact<DWA>> inputs;
  for (int i = 0; i < 2; ++i) {
    InternalIdMap map = testing::random_id_map(rng, 40, 60);
    map.materialize_deferred_vocab_singletons();
    DWA dwa;
    for (int s = 0; s < 300; ++s) dwa.add_transition(0, s, 0, testing::random_weight(rng, map, true));
    inputs.push_back({std::move(dwa), std::move(map)});
  }
  auto run = [&](int threads) {
    tbb::task_arena arena(threads);
    return arena.execute([&] {
      auto out = reconcile_vec(inputs);
      std::vector<Weight> ws;
      for (const Weight* w : weight_refs(out.artifact)) ws.push_back(*w);
      return std::make_pair(out.id_map, ws);
    });
  };
  const auto one = run(1);
  const auto four = run(4);
  EXPECT_EQ(one.first, four.first);
  EXPECT_EQ(one.second, four.second);
}

}  // namespace
}  // namespace quenlor::artifact

namespace quenlor::artifact {
namespace {

TEST(Reconcile, ForcedCommonProfileLine) {
  const InternalIdMap a = idmap(dim({0, 0, 1}, 2), dim({0, 0}, 1));
  const InternalIdMap b = idmap(dim({0, 1, 1}, 2), dim({0, 1}, 2));
  Weight left = Weight::from_uniform(0, 1, TokenSet::from_values({0})), right = left;
  test_support::ScopedEnv on("QUENLOR_PROFILE_COMPOSE", "");
  const std::string line = test_support::stderr_of([&] {
    reconcile_weight_id_maps_into_forced_common({&left}, a, {&right}, b);
  });
  // After the two sides' own remap lines.
  EXPECT_TRUE(test_support::contains_all(line, {
      "\n[quenlor/profile][forced_common_reconcile] left_weights=1 right_weights=1 left_tsids=2 "
      "right_tsids=2 common_tsids=3 left_tokens=1 right_tokens=2 common_tokens=2 build_ms=",
      " left_tsid_fanout=3/1/2 right_tsid_fanout=3/1/2 left_token_fanout=2/1/2 "
      "right_token_fanout=2/0/1\n"}));
}

}  // namespace
}  // namespace quenlor::artifact
