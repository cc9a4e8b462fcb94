#include "runtime/static_mask/single_path.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "runtime/static_mask/queue_walk.h"
#include "runtime/static_mask/tests/static_fixture.h"

namespace quenlor::runtime::static_mask {
namespace {

using weight::Weight;
using weighted_automata::DWA;

TEST(SinglePathMask, ServesWhereItCanAndMatchesTheQueueWalk) {
  using namespace fixture;
  std::size_t served = 0, grouped = 0;
  for (std::uint32_t seed = 0; seed < 300; ++seed) {
    std::mt19937 rng(seed);
    Fixture f = random_fixture(rng, seed % 10 == 0 ? 400 : 1 + rng() % 8);
    // The road needs exactly one TSID per tokenizer state.
    f.tables.state_internal_tsid_offsets.clear();
    f.tables.state_to_internal_tsid = {0, 1, 0, 3, 2};
    if (seed % 3 == 0) {
      // Long repeated stacks, so that identical paths are walked once.
      std::vector<std::uint32_t> values;
      for (std::uint32_t k = 0, len = 40 + rng() % 20; k < len; ++k) values.push_back(rng() % kValues);
      f.states.clear();
      f.entries.clear();
      for (std::uint32_t ts = 0; ts < kTokenizerStates; ++ts) {
        RawStack stack{ts % 2 == 0 ? values : std::vector<std::uint32_t>(values.begin() + 1, values.end()),
                       glr::TerminalsDisallowed::from_pairs({{ts % kLexerStates, ts % kTerminals}})};
        f.states.insert(ts, ParserGss::from_single_stack(stack.values, stack.guards));
        f.entries.emplace_back(ts, std::vector<RawStack>{stack});
      }
    }
    const Bits expected = reference_internal(f);
    // Owned, packed, packed with a dense row for every set.
    for (int packed = 0; packed < 3; ++packed) {
      if (packed == 1) {
        auto built = weighted_automata::PackedRuntimeDwa::from_dwa(*f.tables.parser_dwa);
        ASSERT_TRUE(built);
        f.tables.packed_parser_dwa = std::make_shared<const weighted_automata::PackedRuntimeDwa>(std::move(*built));
      }
      if (packed == 2) pack_with_rows_for_every_set(f.tables, false);
      const auto got = try_single_path_internal(f.tables, f.states, {.accepting = true});
      if (!got) continue;
      ++served;
      grouped += got->grouped;
      ASSERT_EQ(bits_of(got->dense), expected) << "seed " << seed << " packed " << packed;
      ASSERT_EQ(got->dense, walk_static_queue(f.tables, f.states, MaskQueueMode::DepthMerge).dense);
    }
  }
  EXPECT_GT(served, 500u);
  EXPECT_GT(grouped, 0u);
}

// Final sets written straight into the caller's mask (small sets token by
// token, sets with a full or sparse caller's row whole) give exactly the
// mask of expanding the internal result.
TEST(SinglePathMask, DirectWritesGiveTheExpandedMask) {
  using namespace fixture;
  // Internal token x owns original ids 2x and 2x + 1.
  std::vector<std::vector<std::uint32_t>> groups(kTokens);
  std::vector<std::uint32_t> to_internal(2 * kTokens);
  for (std::uint32_t id = 0; id < 2 * kTokens; ++id) {
    groups[id / 2].push_back(id);
    to_internal[id] = id / 2;
  }
  const std::uint64_t width = (2 * kTokens - 1) / 32 + 1;
  TokenMaskCaches caches;
  rebuild_token_mask_derived_caches(caches, compute_buf_masks(groups, to_internal, true), width, false, false, {});
  auto expand = [&](const Words& dense) {
    std::vector<std::uint32_t> out(width, 0);
    caches.or_internal_dense_to_buf_fast(dense, out, true, nullptr);
    return out;
  };
  std::size_t direct = 0;
  for (std::uint32_t seed = 0; seed < 200; ++seed) {
    std::mt19937 rng(seed);
    Fixture f = random_fixture(rng, 1 + rng() % 8);
    f.tables.state_internal_tsid_offsets.clear();
    f.tables.state_to_internal_tsid = {0, 1, 0, 3, 2};
    for (const auto& state : f.tables.parser_dwa->states) {
      if (!state.final_weight || state.final_weight->is_full()) continue;
      for (std::uint32_t tsid = 0; tsid < kTsids; ++tsid) {
        const weight::SharedTokenSet* set = state.final_weight->token_set_for_tsid_ref(tsid);
        if (set == nullptr) continue;
        const weight::TokenSet* key = set->get();
        const auto row = f.tables.weight_token_dense_masks.find(key);
        switch (rng() % 4) {
          case 0: f.tables.direct_sparse_weight_token_sets.insert(key); break;
          case 1:
            if (row != f.tables.weight_token_dense_masks.end()) {
              f.tables.weight_token_buf_masks[key] = expand(*row->second);
            }
            break;
          case 2:
            if (row != f.tables.weight_token_dense_masks.end()) {
              f.tables.weight_token_sparse_buf_masks[key] = dense_buf_to_sparse_entries(expand(*row->second));
            }
            break;
          default: break;
        }
      }
    }
    const auto plain = try_single_path_internal(f.tables, f.states, {.accepting = true});
    if (!plain) continue;
    std::vector<std::uint32_t> mask(width, 0xFFFFFFFFu);
    const auto got =
        try_single_path_internal(f.tables, f.states, {.accepting = true, .direct_mask = mask, .caches = &caches});
    ASSERT_TRUE(got);
    caches.or_internal_dense_to_buf_fast(got->dense, mask, !got->direct_output, nullptr);
    ASSERT_EQ(mask, expand(plain->dense)) << "seed " << seed;
    direct += got->direct_output;
  }
  EXPECT_GT(direct, 20u);
}

// One DWA state looping on every value, final everywhere: every stack
// allows the whole universe.
StaticMaskTables looping_tables() {
  StaticMaskTables t;
  auto dwa = std::make_shared<DWA>();
  dwa->add_transition(0, kDefaultLabel, 0, Weight::all());
  dwa->set_final_weight(0, Weight::from_token_set_for_tsid(0, weight::TokenSet::from_ranges({{0, 9}})));
  t.parser_dwa = dwa;
  t.state_to_internal_tsid.assign(300, 0);
  t.internal_token_dense_words = 1;
  t.seed_universe_dense = std::make_shared<const Words>(Words{0xFFF});
  return t;
}

ParserGss path(std::uint32_t length) {
  return ParserGss::from_single_stack(std::vector<std::uint32_t>(length, 3), glr::DisallowAlternatives());
}

ParserGss stacks(std::uint32_t count, std::uint32_t length) {
  std::vector<ParserGss::Stack> all;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::vector<std::uint32_t> values(length, 3);
    values[0] = 100 + i;
    all.emplace_back(std::move(values), glr::DisallowAlternatives());
  }
  return ParserGss::from_stacks(all);
}

TEST(SinglePathMask, Bounds) {
  const StaticMaskTables t = looping_tables();
  auto map_of = [](std::uint32_t entries, auto&& graph) {
    ParserStateMap m;
    for (std::uint32_t s = 0; s < entries; ++s) m.insert(s, graph(s));
    return m;
  };
  struct Case {
    const char* name;
    ParserStateMap states;
    bool served;
  };
  const std::vector<Case> cases = {
      {"no entry", ParserStateMap(), false},
      {"128 single paths", map_of(128, [](std::uint32_t) { return path(2); }), true},
      {"129 single paths", map_of(129, [](std::uint32_t) { return path(2); }), false},
      {"64 levels", map_of(1, [](std::uint32_t) { return path(64); }), true},
      {"65 levels", map_of(1, [](std::uint32_t) { return path(65); }), false},
      {"16 stacks in an entry", map_of(1, [](std::uint32_t) { return stacks(16, 3); }), true},
      {"17 stacks in an entry", map_of(1, [](std::uint32_t) { return stacks(17, 3); }), false},
      {"1024 values", map_of(16, [](std::uint32_t) { return path(64); }), true},
      {"1025 values", map_of(17, [](std::uint32_t s) { return path(s == 16 ? 1 : 64); }), false},
      {"many entries, stacks counted first", map_of(64, [](std::uint32_t s) { return s == 3 ? stacks(2, 4) : path(4); }),
       true},
      {"many entries, too many values", map_of(64, [](std::uint32_t s) { return s == 3 ? stacks(2, 16) : path(16); }),
       false},
  };
  for (const Case& c : cases) {
    const auto got = try_single_path_internal(t, c.states, {});
    EXPECT_EQ(got.has_value(), c.served) << c.name;
    if (got) EXPECT_EQ(got->dense, Words{0x3FF}) << c.name;
  }
  ParserStateMap two;
  two.insert(0, stacks(2, 3));
  EXPECT_FALSE(try_single_path_internal(t, two, {.stacks_fallback = false}));
}

TEST(SinglePathMask, GroupsOnlyWhenDuplicatedWorkDominates) {
  StaticMaskTables t = looping_tables();
  auto same_stacks = [](std::uint32_t count) {
    ParserStateMap m;
    for (std::uint32_t s = 0; s < count; ++s) m.insert(s, path(50));
    return m;
  };
  const auto three = try_single_path_internal(t, same_stacks(3), {});
  ASSERT_TRUE(three);
  EXPECT_TRUE(three->grouped);
  EXPECT_EQ(three->plans, 1u);
  const auto two = try_single_path_internal(t, same_stacks(2), {});
  ASSERT_TRUE(two);
  EXPECT_FALSE(two->grouped);
  EXPECT_EQ(three->dense, two->dense);
}

TEST(SinglePathMask, NoFinalWeightDeclinesUnlessAccepting) {
  StaticMaskTables t = looping_tables();
  auto dwa = std::make_shared<DWA>();
  dwa->add_transition(0, kDefaultLabel, 0, Weight::all());
  t.parser_dwa = dwa;
  ParserStateMap m;
  m.insert(0, path(3));
  EXPECT_FALSE(try_single_path_internal(t, m, {}));
  const auto accepting = try_single_path_internal(t, m, {.accepting = true});
  ASSERT_TRUE(accepting);
  EXPECT_EQ(accepting->dense, Words{0});

  // A path whose guard blocks every seed token contributes nothing.
  t = looping_tables();
  t.static_exclusion_state = {0};
  t.seed_terminal_dense[{0, 1}] = t.seed_universe_dense;
  ParserStateMap blocked;
  blocked.insert(0, ParserGss::from_single_stack({3}, glr::TerminalsDisallowed::from_pairs({{0, 1}})));
  EXPECT_FALSE(try_single_path_internal(t, blocked, {}));
}

}  // namespace
}  // namespace quenlor::runtime::static_mask
