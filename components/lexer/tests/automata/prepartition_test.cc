// Topological pre-partitions and the minimization paths built on them: the
// signature pre-partition's three outcomes (and the equivalent states it
// keeps apart in cyclic DFAs), the exact classes of acyclic single-group
// DFAs against table filling, and the minimization that keeps unreachable
// states, with and without its acyclic path.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "automata/lexer/minimize.h"
#include "quenlor/lexer/settings.h"
#include "automata_support.h"
#include "quenlor/invariant/testing/captured_lines.h"
#include "quenlor/invariant/testing/scoped_env.h"

namespace quenlor::lexer {
namespace {

using test_support::ScopedEnv;
using testing::groups;
using testing::make_dfa;

constexpr char kDisableAcyclic[] = "QUENLOR_DISABLE_FINITE_MASK_ACYCLIC_MINIMIZE";
constexpr char kProfile[] = "QUENLOR_PROFILE_TOKENIZER_TIMING";

TopologyPrerefinement prerefine(const DFA& dfa) {
  return topology_prerefine_partition(dfa, partition_by_finalizers(dfa).state_to_block);
}

// Single-group DFA with n states over "abc"; with `acyclic` every edge goes
// from a higher to a lower rank of a random order, so ids are not
// topological and unreachable parts are common.
DFA random_single_group_dfa(std::mt19937& rng, std::uint32_t n, bool acyclic) {
  auto pick = [&](std::uint32_t lo, std::uint32_t hi) {
    return std::uniform_int_distribution<std::uint32_t>(lo, hi)(rng);
  };
  std::vector<std::uint32_t> rank(n);
  for (std::uint32_t s = 0; s < n; ++s) rank[s] = s;
  std::shuffle(rank.begin(), rank.end(), rng);
  std::vector<testing::Edge> edges;
  std::map<std::uint32_t, std::vector<std::uint32_t>> accepts;
  for (std::uint32_t s = 0; s < n; ++s) {
    if (pick(0, 2) == 0) accepts[s] = {0};
    for (char c : std::string("abc")) {
      if (pick(0, 2) == 0) continue;
      if (!acyclic) {
        edges.push_back({s, c, pick(0, n - 1)});
      } else if (rank[s] > 0) {
        const std::uint32_t lower = pick(0, rank[s] - 1);
        edges.push_back({s, c, static_cast<std::uint32_t>(std::find(rank.begin(), rank.end(), lower) - rank.begin())});
      }
    }
  }
  return make_dfa(n, 1, edges, accepts);
}

using testing::reference_live;

TEST(TopologyPrerefine, Outcomes) {
  // 1 and 2 form a cycle; 1 and 3 accept the same strings but 1 sees its
  // target 2 by finalizer block and 3 sees it by class.
  DFA cyclic = make_dfa(4, 1, {{0, 'x', 1}, {0, 'y', 3}, {1, 'a', 2}, {2, 'b', 1}, {3, 'a', 2}}, {{2, {0}}});
  TopologyPrerefinement pre = prerefine(cyclic);
  ASSERT_TRUE(std::holds_alternative<TopologyFinal>(pre));
  EXPECT_EQ(std::get<TopologyFinal>(pre).blocks, (StateBlocks{{2}, {1}, {3}, {0}}));
  // Minimization takes it as final: four states, the block of 0 in front.
  auto [min, map] = cyclic.minimize_with_state_mapping();
  EXPECT_EQ(min.num_states(), 4u);
  EXPECT_EQ(map, (StateMap{0, 1, 3, 2}));
  EXPECT_EQ(DFA(cyclic).minimize_owned_reachable(), min);

  // Discrete with a self-loop: declined.
  DFA looping = make_dfa(2, 1, {{0, 'a', 1}, {1, 'b', 1}}, {{1, {0}}});
  EXPECT_TRUE(std::holds_alternative<TopologyDeclined>(prerefine(looping)));

  // Two cycles whose states agree by finalizer block inside their own
  // component share classes although their targets differ.
  DFA twin_cycles = make_dfa(5, 1, {{0, 'a', 1}, {0, 'b', 3}, {1, 'a', 2}, {2, 'a', 1}, {3, 'a', 4}, {4, 'a', 3}},
                             {{2, {0}}, {4, {0}}});
  pre = prerefine(twin_cycles);
  ASSERT_TRUE(std::holds_alternative<StatePartition>(pre));
  const StatePartition& refined = std::get<StatePartition>(pre);
  EXPECT_EQ(refined.state_to_block[1], refined.state_to_block[3]);
  EXPECT_EQ(refined.state_to_block[2], refined.state_to_block[4]);
  EXPECT_EQ(refined.blocks.size(), 3u);
  // Refined goes to Hopcroft, which merges the cycles.
  EXPECT_EQ(twin_cycles.minimize().num_states(), 3u);

  // Fewer classes than states with a self-loop: still refined.
  DFA looping_pair = make_dfa(3, 1, {{0, 'a', 1}, {0, 'b', 2}, {1, 'c', 1}, {2, 'c', 2}});
  EXPECT_TRUE(std::holds_alternative<StatePartition>(prerefine(looping_pair)));
}

TEST(TopologyPrerefine, DiscreteAcyclicMinimizeNumbersByPostOrder) {
  // Post-order 3, 2, 1, 0: state 0 and the first state exchange places.
  DFA chain = make_dfa(4, 1, {{0, 'a', 1}, {1, 'b', 2}, {2, 'c', 3}}, {{3, {0}}});
  auto [min, map] = chain.minimize_with_state_mapping();
  EXPECT_EQ(map, (StateMap{0, 2, 1, 3}));
  EXPECT_EQ(min.step(0, 'a'), 2u);
  EXPECT_EQ(min.step(2, 'b'), 1u);
  EXPECT_EQ(min.step(1, 'c'), 3u);
}

TEST(AcyclicSingleGroupPartition, CyclesAndClasses) {
  // A two-state cycle unreachable from 0 refuses.
  EXPECT_FALSE(acyclic_single_group_partition(make_dfa(4, 1, {{0, 'a', 1}, {2, 'a', 3}, {3, 'b', 2}}, {{1, {0}}})));

  // 1 and 3 accept without transitions (one class); 4 is unreachable and
  // equals 0; 2 is a dead end.
  DFA dfa = make_dfa(5, 1, {{0, 'a', 1}, {0, 'b', 2}, {4, 'a', 3}, {4, 'b', 2}}, {{1, {0}}, {3, {0}}});
  auto partition = acyclic_single_group_partition(dfa);
  ASSERT_TRUE(partition);
  EXPECT_EQ(partition->state_to_block, (std::vector<std::uint32_t>{0, 1, 2, 1, 0}));
  EXPECT_EQ(partition->representatives, (std::vector<std::uint32_t>{0, 1, 2}));
  EXPECT_EQ(partition->live, (std::vector<bool>{true, true, false, true, true}));
}

TEST(AcyclicSingleGroupPartition, RandomDfasAgainstTableFilling) {
  std::mt19937 rng(5);
  for (int round = 0; round < 300; ++round) {
    const DFA dfa = random_single_group_dfa(rng, 1 + round % 14, true);
    auto partition = acyclic_single_group_partition(dfa);
    ASSERT_TRUE(partition) << "round " << round;
    const std::size_t n = dfa.num_states();
    std::vector<std::vector<bool>> same(n, std::vector<bool>(n, false));
    for (std::size_t s = 0; s < n; ++s) same[s][s] = true;
    for (auto [p, q] : testing::indistinguishable_pairs(dfa)) same[p][q] = same[q][p] = true;
    for (std::size_t p = 0; p < n; ++p) {
      for (std::size_t q = 0; q < n; ++q) {
        ASSERT_EQ(partition->state_to_block[p] == partition->state_to_block[q], same[p][q])
            << "round " << round << " states " << p << ", " << q;
      }
    }
    for (std::size_t i = 0; i < partition->representatives.size(); ++i) {
      EXPECT_EQ(partition->state_to_block[partition->representatives[i]], i);
      if (i) EXPECT_LT(partition->representatives[i - 1], partition->representatives[i]);
    }
    EXPECT_EQ(partition->live, reference_live(dfa)) << "round " << round;
  }
}

TEST(PreserveUnreachable, EpsilonSmallAndUnreachable) {
  DFA epsilon = make_dfa(3, 1, {{0, 'a', 1}}, {{1, {0}}}, {{0, 2}});
  epsilon.set_possible_future_group_ids(2, groups(1, {0}));
  auto [same, identity] = DFA(epsilon).minimize_with_state_mapping_preserve_unreachable(AutomatonSettings::read());
  EXPECT_EQ(same, epsilon);
  EXPECT_EQ(identity, (StateMap{0, 1, 2}));
  auto [none, empty_map] = DFA(0).minimize_with_state_mapping_preserve_unreachable(AutomatonSettings::read());
  EXPECT_EQ(none.num_states(), 0u);
  EXPECT_TRUE(empty_map.empty());

  // 1 and 2 are unreachable; 2 and 4 accept, 1 equals 3; nothing is
  // removed. Both paths give the same result.
  DFA dfa = make_dfa(5, 1, {{0, 'a', 3}, {1, 'b', 2}, {3, 'b', 4}}, {{2, {0}}, {4, {0}}});
  for (const char* disabled : {static_cast<const char*>(nullptr), ""}) {
    ScopedEnv env(kDisableAcyclic, disabled);
    auto [min, map] = DFA(dfa).minimize_with_state_mapping_preserve_unreachable(AutomatonSettings::read());
    EXPECT_EQ(map, (StateMap{0, 1, 2, 1, 2}));
    ASSERT_EQ(min.num_states(), 3u);
    EXPECT_EQ(min.step(1, 'b'), 2u);
    // The accepting end state has an empty future of width 1.
    EXPECT_EQ(min.states()[2].possible_future_group_ids, groups(1, {}));
    EXPECT_EQ(min.states()[1].possible_future_group_ids, groups(1, {0}));
  }
}

TEST(PreserveUnreachable, AcyclicPathMatchesGeneralPath) {
  std::mt19937 rng(9);
  for (int round = 0; round < 300; ++round) {
    const bool acyclic = round % 3 != 0;
    const DFA dfa = random_single_group_dfa(rng, 1 + round % 16, acyclic);
    auto [fast, fast_map] = DFA(dfa).minimize_with_state_mapping_preserve_unreachable(AutomatonSettings::read());
    std::pair<DFA, StateMap> general;
    {
      ScopedEnv env(kDisableAcyclic, "1");
      general = DFA(dfa).minimize_with_state_mapping_preserve_unreachable(AutomatonSettings::read());
    }
    ASSERT_EQ(fast, general.first) << "round " << round;
    ASSERT_EQ(fast_map, general.second) << "round " << round;
    // Exact classes over all states, unreachable ones included; futures by
    // definition; representatives the smallest members.
    EXPECT_TRUE(testing::indistinguishable_pairs(fast).empty()) << "round " << round;
    EXPECT_EQ(testing::reference_futures(fast), [&] {
      std::vector<std::vector<std::uint32_t>> out;
      for (const DFAState& st : fast.states()) out.push_back(testing::members(st.possible_future_group_ids));
      return out;
    }()) << "round " << round;
    std::uint32_t next = 0;
    for (std::size_t s = 0; s < fast_map.size(); ++s) {
      ASSERT_LE(fast_map[s], next) << "round " << round;
      if (fast_map[s] == next) ++next;
      EXPECT_EQ(fast.states()[fast_map[s]].finalizers, dfa.states()[s].finalizers);
      for (const CharTransition& t : dfa.states()[s].transitions) {
        EXPECT_EQ(fast.step(fast_map[s], t.byte), fast_map[t.target]) << "round " << round;
      }
    }
    EXPECT_EQ(next, fast.num_states());
  }
}

TEST(PreserveUnreachable, ProfileLines) {
  // A 12-state chain with one accepting end.
  std::vector<testing::Edge> chain;
  for (std::uint32_t s = 0; s + 1 < 12; ++s) chain.push_back({s, 'a', s + 1});
  const DFA dfa = make_dfa(12, 1, chain, {{11, {0}}});
  auto lines = [](const DFA& input) {
    const std::string out = test_support::stderr_of([&] {
      DFA(input).minimize_with_state_mapping_preserve_unreachable(AutomatonSettings::read());
    });
    return out;
  };
  {
    ScopedEnv profile(kProfile, "");
    const std::string out = lines(dfa);
    EXPECT_EQ(out.rfind("[quenlor/profile][lexer_minimize_preserve_acyclic] states=12 partition_ms=", 0), 0u) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    {
      ScopedEnv disabled(kDisableAcyclic, "");
      const std::string general = lines(dfa);
      EXPECT_EQ(general.rfind("[quenlor/profile][lexer_minimize_preserve] states=12 partition_ms=", 0), 0u) << general;
      EXPECT_TRUE(test_support::contains_all(general, {" hopcroft_ms="}));
      EXPECT_EQ(std::count(general.begin(), general.end(), '\n'), 1) << general;
    }
    EXPECT_EQ(lines(make_dfa(1, 1, {}, {{0, {0}}})), "");
    EXPECT_EQ(lines(make_dfa(2, 1, {{0, 'a', 1}}, {}, {{0, 1}})), "");
    ::testing::internal::CaptureStderr();
    dfa.minimize();
    DFA(dfa).minimize_owned_reachable();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  }
  EXPECT_EQ(lines(dfa), "");
}

}  // namespace
}  // namespace quenlor::lexer
