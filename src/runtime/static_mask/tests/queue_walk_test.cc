#include "runtime/static_mask/queue_walk.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "runtime/static_mask/tests/static_fixture.h"

namespace quenlor::runtime::static_mask {
namespace {

using weight::Weight;
using weighted_automata::DWA;

// A value that moves on from every DWA state, under the full weight or a
// random one, so that a walk reads a run of it down to the bottoms.
std::uint32_t add_run_value(fixture::Fixture& f, std::mt19937& rng, bool full) {
  const std::uint32_t value = rng() % fixture::kValues;
  auto dwa = std::make_shared<DWA>(*f.tables.parser_dwa);
  for (std::uint32_t s = 0; s < dwa->states.size(); ++s) {
    dwa->add_transition(s, static_cast<std::int32_t>(value), (s + 1) % dwa->states.size(),
                        full ? Weight::all() : fixture::random_weight(rng));
  }
  f.tables.parser_dwa = dwa;
  return value;
}

TEST(StaticQueueWalk, EveryModeMatchesTheStackByStackReference) {
  using namespace fixture;
  for (std::uint32_t seed = 0; seed < 300; ++seed) {
    std::mt19937 rng(seed);
    const std::uint32_t states = seed % 10 == 0 ? 400 : 1 + rng() % 8;
    Fixture f = random_fixture(rng, states);
    const Bits expected = reference_internal(f);
    // The DWA read as maps, as fast rows, as fast rows over shared rows,
    // in packed form, and packed with a dense row for every set.
    for (int form = 0; form < 5; ++form) {
      if (form == 1) f.tables.dwa_fast_transitions = build_fast_dwa_transitions(*f.tables.parser_dwa);
      if (form == 2) {
        auto shared = std::make_shared<DWA>(DWA(*f.tables.parser_dwa).share_exact_transition_rows_owned());
        f.tables.dwa_fast_transitions = build_fast_dwa_transitions(*shared);
        ASSERT_EQ(f.tables.dwa_fast_transitions->shared, states > 1);
        f.tables.parser_dwa = shared;
      }
      if (form == 3) {
        auto built = weighted_automata::PackedRuntimeDwa::from_dwa(*f.tables.parser_dwa);
        ASSERT_TRUE(built) << built.error();
        f.tables.packed_parser_dwa = std::make_shared<const weighted_automata::PackedRuntimeDwa>(std::move(*built));
      }
      if (form == 4) pack_with_rows_for_every_set(f.tables, false);
      for (MaskQueueMode mode : kModes) {
        const QueueWalkResult got = walk_static_queue(f.tables, f.states, mode);
        ASSERT_EQ(bits_of(got.dense), expected)
            << "seed " << seed << " form " << form << " mode " << mask_queue_mode_name(mode);
      }
    }
  }
}

// Rows of all tokens in place of the packed DWA's sets change the mask: the
// walk reads the rows, not the sets' ranges.
TEST(StaticQueueWalk, PackedDwaReadsItsDenseRows) {
  using namespace fixture;
  int changed = 0;
  for (std::uint32_t seed = 0; seed < 40; ++seed) {
    std::mt19937 rng(seed);
    Fixture f = random_fixture(rng, 384);
    const Bits expected = reference_internal(f);
    pack_with_rows_for_every_set(f.tables, true);
    changed += bits_of(walk_static_queue(f.tables, f.states, MaskQueueMode::DepthMerge).dense) != expected;
  }
  EXPECT_GT(changed, 0);
}

TEST(StaticQueueWalk, EdgeCases) {
  using namespace fixture;
  std::mt19937 rng(7);
  Fixture f = random_fixture(rng, 3);
  // No stacks: nothing allowed.
  EXPECT_EQ(walk_static_queue(f.tables, ParserStateMap(), MaskQueueMode::DepthMerge).dense, Words(3, 0));

  // One empty stack: exactly the start final weight, nothing queued.
  StaticMaskTables& t = f.tables;
  t.parser_start_final_override.reset();
  t.state_internal_tsid_offsets.clear();
  auto dwa = std::make_shared<DWA>(*t.parser_dwa);
  dwa->set_final_weight(0, Weight::from_token_set_for_tsid(0, weight::TokenSet::from_ranges({{3, 5}, {100, 100}})));
  dwa->add_transition(0, 1, 1, Weight::all());
  t.parser_dwa = dwa;
  t.seed_universe_dense = std::make_shared<const Words>(Words{~0ull, ~0ull, ~0ull});
  ParserStateMap one;
  one.insert(0, ParserGss::from_single_stack({}, glr::DisallowAlternatives()));
  QueueWalkResult got = walk_static_queue(t, one, MaskQueueMode::DepthMerge);
  EXPECT_EQ(got.dense, (Words{0x38, 1ull << 36, 0}));
  EXPECT_EQ(got.counters.enqueue_calls, 0u);

  // An empty override silences the start state.
  t.parser_start_final_override = Weight::empty();
  EXPECT_EQ(walk_static_queue(t, one, MaskQueueMode::DepthMerge).dense, Words(3, 0));

  // Every token blocked: not even the start final weight contributes.
  t.parser_start_final_override.reset();
  t.seed_terminal_dense[{0, 0}] = t.seed_universe_dense;
  ParserStateMap blocked;
  blocked.insert(0, ParserGss::from_single_stack({}, glr::TerminalsDisallowed::from_pairs({{0, 0}})));
  EXPECT_EQ(walk_static_queue(t, blocked, MaskQueueMode::DepthMerge).dense, Words(3, 0));
}

TEST(StaticQueueWalk, TwoTokenizerStatesMeetingOneDwaStateExpandOnce) {
  StaticMaskTables t;
  auto dwa = std::make_shared<DWA>();
  dwa->add_state();
  dwa->add_transition(0, 1, 1, Weight::all());
  dwa->add_transition(0, 2, 1, Weight::all());
  dwa->set_final_weight(1, Weight::all());
  t.parser_dwa = dwa;
  t.state_to_internal_tsid = {0, 1};
  t.internal_token_dense_words = 1;
  t.seed_universe_dense = std::make_shared<const Words>(Words{0xFF});
  ParserStateMap states;
  states.insert(0, ParserGss::from_single_stack({5, 1}, glr::DisallowAlternatives()));
  states.insert(1, ParserGss::from_single_stack({5, 2}, glr::DisallowAlternatives()));
  const QueueWalkResult got = walk_static_queue(t, states, MaskQueueMode::DepthMerge);
  EXPECT_EQ(got.dense, Words{0xFF});
  EXPECT_EQ(got.counters.popped_items, 1u);
  EXPECT_EQ(got.counters.merge_hits, 1u);
}

// A state's walks keep conversions and narrowings of deep graphs from mask
// to mask. Here one deep graph sits under every tokenizer state, and each
// round pushes a value, or a value and 0, over the last round's graph, so
// its nodes are met again under other tokenizer states and through other
// transitions: each walk must give what a walk keeping nothing gives.
TEST(StaticQueueWalk, KeptWalksAreThoseOfAWalkKeepingNothing) {
  using namespace fixture;
  for (std::uint32_t seed = 0; seed < 40; ++seed) {
    std::mt19937 rng(seed);
    Fixture f = random_fixture(rng, 2 + seed % 7);
    // Value 0 moves on under the full weight, so the graph under it is
    // narrowed again in the next DWA state, by the same values.
    auto dwa = std::make_shared<DWA>(*f.tables.parser_dwa);
    for (std::uint32_t s = 0; s < dwa->states.size(); ++s) {
      dwa->add_transition(s, 0, (s + 1) % dwa->states.size(), Weight::all());
    }
    f.tables.parser_dwa = dwa;
    std::vector<ParserGss::Stack> stacks;
    for (std::uint32_t i = 0; i < 6; ++i) {
      std::vector<std::uint32_t> values;
      for (std::uint32_t k = 0, len = QueueWalkMemos::kRememberedDepth + rng() % 8; k < len; ++k) {
        values.push_back(rng() % kValues);
      }
      std::vector<glr::StateTerminal> pairs;
      for (std::uint32_t k = 0, n = rng() % 3; k < n; ++k) pairs.emplace_back(rng() % kLexerStates, rng() % kTerminals);
      stacks.emplace_back(std::move(values),
                          glr::DisallowAlternatives::from_records({glr::TerminalsDisallowed::from_pairs(pairs)}));
    }
    ParserGss graph = ParserGss::from_stacks(stacks);
    // Every mode, each with its own memos: a mode that merges what meets in
    // one DWA state builds new nodes there, where the others meet kept ones.
    std::vector<QueueWalkMemos> memos(std::size(kModes));
    for (int round = 0; round < 12; ++round) {
      const ParserGss pushed = graph.push(rng() % kValues);
      graph = round % 2 == 0 ? pushed : pushed.merge(graph.push(0));
      ASSERT_TRUE(graph.top()->is_branch());
      ParserStateMap states;
      for (std::uint32_t ts = 0; ts < kTokenizerStates; ++ts) states.insert(ts, graph);
      for (std::size_t m = 0; m < memos.size(); ++m) {
        const QueueWalkResult kept =
            walk_static_queue(f.tables, states, kModes[m], {}, false, nullptr, nullptr, {}, &memos[m]);
        const QueueWalkResult fresh = walk_static_queue(f.tables, states, kModes[m]);
        const auto where = testing::Message() << "seed " << seed << " round " << round << " mode "
                                              << mask_queue_mode_name(kModes[m]);
        ASSERT_EQ(kept.dense, fresh.dense) << where;
        ASSERT_EQ(std::pair(kept.some_final, kept.nothing_met), std::pair(fresh.some_final, fresh.nothing_met))
            << where;
      }
    }
  }
}

// A counted run past its bound: the stacks of two tokenizer states share
// a run that grows by one value a mask over bottoms of their own, so their
// seeds meet in one DWA state and each mask's union finds last mask's pair
// one level down in the kept unions. Every walk must give the stack-by-stack
// reference, with the kept unions and without.
TEST(StaticQueueWalk, KeptUnionsOfAGrowingSharedRunAreThoseOfAWalkKeepingNothing) {
  using namespace fixture;
  for (std::uint32_t seed = 0; seed < 30; ++seed) {
    std::mt19937 rng(seed);
    Fixture f = random_fixture(rng, 2 + seed % 5);
    const std::uint32_t run_value = add_run_value(f, rng, seed % 2 == 0);
    // Bottoms per tokenizer state, one or two stacks each, all as deep, so
    // the seeds meet at one depth.
    std::vector<std::vector<RawStack>> bottoms;
    for (std::uint32_t ts = 0; ts < 3; ++ts) {
      std::vector<RawStack> stacks;
      for (std::uint32_t i = 0, n = 1 + rng() % 2; i < n; ++i) {
        RawStack stack;
        for (std::uint32_t k = 0; k < 1 + seed % 6; ++k) stack.values.push_back(rng() % kValues);
        std::vector<glr::StateTerminal> pairs;
        for (std::uint32_t k = 0, m = rng() % 3; k < m; ++k) pairs.emplace_back(rng() % kLexerStates, rng() % kTerminals);
        stack.guards = glr::DisallowAlternatives::from_records({glr::TerminalsDisallowed::from_pairs(pairs)});
        stacks.push_back(std::move(stack));
      }
      bottoms.push_back(std::move(stacks));
    }
    std::vector<QueueWalkMemos> memos(std::size(kModes));
    std::size_t run = 0;
    for (int round = 0; round < 40; ++round) {
      run += 1 + (round % 7 == 3);
      f.entries.clear();
      f.states = ParserStateMap();
      for (std::uint32_t ts = 0; ts < bottoms.size(); ++ts) {
        std::vector<RawStack> stacks = bottoms[ts];
        std::vector<ParserGss::Stack> for_graph;
        for (RawStack& stack : stacks) {
          stack.values.insert(stack.values.end(), run, run_value);
          for_graph.emplace_back(stack.values, stack.guards);
        }
        f.states.insert(ts, ParserGss::from_stacks(for_graph));
        f.entries.emplace_back(ts, std::move(stacks));
      }
      const Bits expected = reference_internal(f);
      for (std::size_t m = 0; m < memos.size(); ++m) {
        const QueueWalkResult kept =
            walk_static_queue(f.tables, f.states, kModes[m], {}, false, nullptr, nullptr, {}, &memos[m]);
        const auto where = testing::Message() << "seed " << seed << " round " << round << " mode "
                                              << mask_queue_mode_name(kModes[m]);
        ASSERT_EQ(bits_of(kept.dense), expected) << where;
        ASSERT_EQ(kept.dense, walk_static_queue(f.tables, f.states, kModes[m]).dense) << where;
      }
    }
    // The merging modes kept unions: the road under test was taken.
    EXPECT_GT(memos[2].unions.size(), 0u) << "seed " << seed;
  }
}

// Deep ambiguous runs: per tokenizer state, stacks of one long run (as
// deep as the queue holds graphs apart at, or deeper) over bottoms of their
// own, under a few accumulators or more than a seed is split into, some of
// different depths, some empty. The walk that holds deep graphs of one
// accumulator apart, and splits deep seeds by accumulator, must give the
// stack-by-stack reference, and the uniting walk's flags, in every mode,
// with kept memos and without.
TEST(StaticQueueWalk, DeepGraphsHeldApartReadAsUnited) {
  using namespace fixture;
  bool split = false, held = false;
  for (std::uint32_t seed = 0; seed < 60; ++seed) {
    std::mt19937 rng(seed);
    Fixture f = random_fixture(rng, 2 + seed % 5);
    const std::uint32_t run_value = add_run_value(f, rng, seed % 3 != 0);
    // 1..12 distinct guards: a seed splits into at most eight parts.
    std::vector<glr::DisallowAlternatives> guards;
    for (std::uint32_t i = 0, n = 1 + seed % 12; i < n; ++i) {
      guards.push_back(glr::DisallowAlternatives::from_records(
          {glr::TerminalsDisallowed::from_pairs({{i % kLexerStates, i % kTerminals}, {(i / 3) % kLexerStates, 3}})}));
    }
    std::vector<QueueWalkMemos> memos(std::size(kModes));
    std::uint32_t run = MaskQueue::kApartDepth - 2 + seed % 5;
    for (int round = 0; round < 3; ++round, run += 1 + rng() % 40) {
      f.entries.clear();
      f.states = ParserStateMap();
      for (std::uint32_t ts = 0; ts < kTokenizerStates; ++ts) {
        std::vector<RawStack> stacks;
        std::vector<ParserGss::Stack> for_graph;
        for (std::uint32_t i = 0, n = 1 + rng() % 10; i < n; ++i) {
          RawStack stack;
          if (rng() % 9 != 0) {
            for (std::uint32_t k = 0, m = rng() % 4; k < m; ++k) stack.values.push_back(rng() % kValues);
            stack.values.insert(stack.values.end(), run + (seed % 2 == 0 ? 0 : rng() % 3), run_value);
            for (std::uint32_t k = 0, m = rng() % 3; k < m; ++k) stack.values.push_back(rng() % kValues);
          }
          stack.guards = guards[rng() % guards.size()];
          for_graph.emplace_back(stack.values, stack.guards);
          stacks.push_back(std::move(stack));
        }
        f.states.insert(ts, ParserGss::from_stacks(for_graph));
        f.entries.emplace_back(ts, std::move(stacks));
      }
      const Bits expected = reference_internal(f);
      for (std::size_t m = 0; m < memos.size(); ++m) {
        const auto where = testing::Message() << "seed " << seed << " round " << round << " mode "
                                              << mask_queue_mode_name(kModes[m]);
        const QueueWalkResult united = walk_static_queue(f.tables, f.states, kModes[m]);
        ASSERT_EQ(bits_of(united.dense), expected) << where;
        for (QueueWalkMemos* kept : {static_cast<QueueWalkMemos*>(nullptr), &memos[m]}) {
          const QueueWalkResult apart =
              walk_static_queue(f.tables, f.states, kModes[m], {}, false, nullptr, nullptr, {}, kept, true);
          ASSERT_EQ(apart.dense, united.dense) << where << " kept " << (kept != nullptr);
          ASSERT_EQ(std::pair(apart.some_final, apart.nothing_met), std::pair(united.some_final, united.nothing_met))
              << where;
          split |= apart.counters.seed_decompose_callbacks > united.counters.seed_decompose_callbacks;
          held |= kModes[m] == MaskQueueMode::DepthMerge && apart.counters.popped_items > united.counters.popped_items;
        }
      }
    }
  }
  // Both roads under test were taken.
  EXPECT_TRUE(split);
  EXPECT_TRUE(held);
}

// Deep seeds that grow by a value a walk, as a commit pushes one over the
// last mask's stacks: per tokenizer state a comb of one run's readings
// under two or three guards, now and then replaced by one under guards
// never met before, so the kept parts meet their own nodes one level down
// and their accumulators' tags are given out again. Walks keeping memos and
// holding graphs apart must give the reference and the uniting walk's flags.
TEST(StaticQueueWalk, KeptPartsOfGrowingDeepSeedsAreThoseOfAWalkKeepingNothing) {
  using namespace fixture;
  bool reused = false;
  for (std::uint32_t seed = 0; seed < 12; ++seed) {
    std::mt19937 rng(seed);
    Fixture f = random_fixture(rng, 2 + seed % 5);
    // The run stays in the state it reaches, so the tokens depend on the
    // bottoms under it.
    const std::uint32_t run_value = rng() % kValues;
    auto dwa = std::make_shared<DWA>(*f.tables.parser_dwa);
    for (std::uint32_t s = 0; s < dwa->states.size(); ++s) {
      dwa->add_transition(s, static_cast<std::int32_t>(run_value), s, Weight::all());
    }
    f.tables.parser_dwa = dwa;
    std::uint32_t fresh = 0;
    auto comb = [&](std::vector<RawStack>& stacks) {
      stacks.clear();
      // Each guard's stacks over bottoms of their own, so that a part read
      // under another part's accumulator changes the tokens.
      std::vector<RawStack> bottoms;
      for (std::uint32_t i = 0, n = 2 + rng() % 2; i < n; ++i, ++fresh) {
        bottoms.push_back({{rng() % kValues, rng() % kValues},
                           glr::DisallowAlternatives::from_records({glr::TerminalsDisallowed::from_pairs(
                               {{fresh % kLexerStates, fresh % kTerminals},
                                {(fresh / 12) % kLexerStates, (fresh / 3) % kTerminals}})})});
      }
      for (std::uint32_t depth = MaskQueue::kApartDepth; depth < MaskQueue::kApartDepth + 40; depth += 1 + rng() % 12) {
        RawStack stack = bottoms[rng() % bottoms.size()];
        stack.values.insert(stack.values.end(), depth, run_value);
        stacks.push_back(std::move(stack));
      }
    };
    std::vector<std::vector<RawStack>> stacks(kTokenizerStates);
    std::vector<ParserGss> graphs(kTokenizerStates);
    QueueWalkMemos memos;
    for (int round = 0; round < 40; ++round) {
      f.entries.clear();
      f.states = ParserStateMap();
      for (std::uint32_t ts = 0; ts < kTokenizerStates; ++ts) {
        if (round == 0 || rng() % 6 == 0) {
          comb(stacks[ts]);
          std::vector<ParserGss::Stack> for_graph;
          for (const RawStack& stack : stacks[ts]) for_graph.emplace_back(stack.values, stack.guards);
          graphs[ts] = ParserGss::from_stacks(for_graph);
        } else {
          for (RawStack& stack : stacks[ts]) stack.values.push_back(run_value);
          graphs[ts] = graphs[ts].push(run_value);
        }
        f.states.insert(ts, graphs[ts]);
        f.entries.emplace_back(ts, stacks[ts]);
      }
      const auto where = testing::Message() << "seed " << seed << " round " << round;
      const QueueWalkResult united = walk_static_queue(f.tables, f.states, MaskQueueMode::DepthMerge);
      ASSERT_EQ(bits_of(united.dense), reference_internal(f)) << where;
      const std::size_t tags = memos.part_accs.size();
      const QueueWalkResult apart = walk_static_queue(f.tables, f.states, MaskQueueMode::DepthMerge, {}, false,
                                                      nullptr, nullptr, {}, &memos, true);
      ASSERT_EQ(apart.dense, united.dense) << where;
      ASSERT_EQ(std::pair(apart.some_final, apart.nothing_met), std::pair(united.some_final, united.nothing_met))
          << where;
      reused |= memos.part_accs.size() < tags;
    }
    EXPECT_GT(memos.parts.size(), 0u) << "seed " << seed;
  }
  // The tags were given out again at least once.
  EXPECT_TRUE(reused);
}

TEST(StaticQueueWalk, MaskExpandsInternalTokensToOriginalIds) {
  using namespace fixture;
  std::mt19937 rng(11);
  Fixture f = random_fixture(rng, 6);
  // Original id 2x and 2x+1 belong to internal token x; every third id to none.
  std::vector<std::vector<std::uint32_t>> groups(kTokens);
  std::vector<std::uint32_t> to_internal(2 * kTokens, 0xFFFFFFFFu);
  for (std::uint32_t id = 0; id < 2 * kTokens; ++id) {
    if (id % 3 == 0) continue;
    groups[id / 2].push_back(id);
    to_internal[id] = id / 2;
  }
  TokenMaskCaches caches;
  const std::uint64_t width = (2 * kTokens - 1) / 32 + 1;
  rebuild_token_mask_derived_caches(caches, compute_buf_masks(groups, to_internal, true), width, false, false, {});
  std::vector<std::uint32_t> body(width, 0xFFFFFFFFu);
  const QueueWalkResult got = fill_static_queue_mask(f.tables, caches, f.states, MaskQueueMode::DepthMerge, body);
  const Bits internal = reference_internal(f);
  std::vector<std::uint32_t> expected(width, 0);
  for (std::uint32_t x = 0; x < kTokens; ++x) {
    if (!internal[x]) continue;
    for (std::uint32_t id : groups[x]) expected[id / 32] |= 1u << (id % 32);
  }
  EXPECT_EQ(body, expected);
  EXPECT_EQ(bits_of(got.dense), internal);
}

}  // namespace
}  // namespace quenlor::runtime::static_mask
