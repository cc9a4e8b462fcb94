// Single-group futures from sparse-row class graphs against the DFA's own
// future recomputation, the longest-continuation table on its cases, and the
// k-bounded state map against minimization and brute-force reading.
#include "quenlor/lexer/compile/expr/single_group_analysis.h"
#include "quenlor/lexer/settings.h"

#include <gtest/gtest.h>

#include <random>

#include "automata_support.h"
#include "quenlor/invariant/invariant.h"
#include "state_map_support.h"

namespace quenlor::lexer {
namespace {

using testing::Edge;
using testing::make_dfa;
using testing::map_reads_alike;

bool bit0(const base::BitSet& s) { return s.len() > 0 && s.contains(0); }

// The edges and accepting states of a random single-group DFA over a, b, c:
// a state accepts with odds 1 in `accept_odds`, and each byte leaves it with
// odds 1 - 1 / `edge_odds` for a random target.
std::pair<std::vector<Edge>, std::map<std::uint32_t, std::vector<std::uint32_t>>> random_single_group_parts(
    std::mt19937& rng, std::uint32_t n, std::uint32_t accept_odds, std::uint32_t edge_odds) {
  std::vector<Edge> edges;
  std::map<std::uint32_t, std::vector<std::uint32_t>> accepts;
  for (std::uint32_t s = 0; s < n; ++s) {
    if (rng() % accept_odds == 0) accepts[s] = {0};
    for (char b : {'a', 'b', 'c'}) {
      if (rng() % edge_odds) edges.push_back({s, b, static_cast<std::uint32_t>(rng() % n)});
    }
  }
  return {std::move(edges), std::move(accepts)};
}

TEST(SingleGroupAnalysis, CsrFuturesMatchRecomputedFutures) {
  std::mt19937 rng(30112);
  for (int round = 0; round < 200; ++round) {
    const std::uint32_t n = 1 + rng() % 12;
    const auto [edges, accepts] = random_single_group_parts(rng, n, 4, 2);
    DFA reference = make_dfa(n, 1, edges, accepts);
    reference.recompute_possible_futures();
    // Rows in DFA order; every target twice, to exercise duplicate edges.
    std::vector<std::uint32_t> offsets{0}, targets;
    for (std::uint32_t s = 0; s < n; ++s) {
      for (const CharTransition& t : reference.transitions(s)) {
        targets.push_back(t.target);
        targets.push_back(t.target);
      }
      offsets.push_back(static_cast<std::uint32_t>(targets.size()));
    }
    DFA dfa = make_dfa(n, 1, edges, accepts);
    set_single_group_futures_from_class_graph_csr(dfa, 0, offsets, targets, 0);
    for (std::uint32_t s = 0; s < n; ++s) {
      ASSERT_EQ(bit0(dfa.states()[s].possible_future_group_ids), bit0(reference.states()[s].possible_future_group_ids))
          << "round " << round << " state " << s;
      ASSERT_EQ(single_group_dfa_state_is_live(dfa, s),
                bit0(reference.states()[s].finalizers) || bit0(reference.states()[s].possible_future_group_ids));
    }
  }
}

TEST(SingleGroupAnalysis, CsrFuturesEdgeCases) {
  // 0 accepts and leads only to the dead state 1: no future.
  const bool accepting[] = {true, false};
  const std::uint32_t offsets[] = {0, 1, 1};
  const std::uint32_t targets[] = {1};
  EXPECT_EQ(compute_single_group_futures_from_class_graph_csr(accepting, offsets, targets, 0),
            (std::vector<bool>{false, false}));
  const std::uint32_t bad_targets[] = {2};
  EXPECT_THROW(compute_single_group_futures_from_class_graph_csr(accepting, offsets, bad_targets, 0),
               InternalInvariantViolation);
}

TEST(SingleGroupAnalysis, MaxRemaining) {
  // 0 -a-> 1 -b-> 2(acc) -c-> 3(acc); 0 -x-> 3; 4 dead.
  DFA dfa = make_dfa(5, 1, {{0, 'a', 1}, {1, 'b', 2}, {2, 'c', 3}, {0, 'x', 3}, {3, 'd', 4}}, {{2, {0}}, {3, {0}}});
  dfa.recompute_possible_futures();
  auto table = single_group_dfa_max_remaining(dfa);
  ASSERT_TRUE(table);
  EXPECT_EQ(*table, (std::vector<std::optional<std::uint32_t>>{3, 2, 1, 0, std::nullopt}));

  // A live cycle makes the table absent; a cycle among dead states does not.
  DFA cyclic = make_dfa(2, 1, {{0, 'a', 1}, {1, 'a', 0}}, {{1, {0}}});
  cyclic.recompute_possible_futures();
  EXPECT_FALSE(single_group_dfa_max_remaining(cyclic));
  DFA dead_cycle = make_dfa(3, 1, {{0, 'a', 1}, {0, 'b', 2}, {2, 'a', 2}}, {{1, {0}}});
  dead_cycle.recompute_possible_futures();
  EXPECT_EQ(single_group_dfa_max_remaining(dead_cycle),
            (std::vector<std::optional<std::uint32_t>>{1, 0, std::nullopt}));
  EXPECT_EQ(single_group_dfa_max_remaining(DFA()), std::vector<std::optional<std::uint32_t>>{});
}

DFA random_single_group_dfa(std::mt19937& rng, std::uint32_t n) {
  const auto [edges, accepts] = random_single_group_parts(rng, n, 3, 3);
  DFA dfa = make_dfa(n, 1, edges, accepts);
  dfa.recompute_possible_futures();
  return dfa;
}

// Onto its own minimization (unreachable states kept) a DFA always has a
// map, and at a depth that separates every minimal state it is the
// minimization's map. Onto an unrelated DFA, any map found must read every
// short string alike.
TEST(SingleGroupAnalysis, KBoundedMapAgainstMinimizationAndBruteForce) {
  std::mt19937 rng(9112);
  const std::vector<std::uint8_t> bytes{'c', 'a', 'b', 'a'};  // unsorted, with a duplicate
  int unrelated_maps = 0;
  for (int round = 0; round < 300; ++round) {
    const std::uint32_t n = 1 + rng() % 10;
    const DFA full = random_single_group_dfa(rng, n);
    auto [minimal, classes] = DFA(full).minimize_with_state_mapping_preserve_unreachable(AutomatonSettings::read());
    auto exact = exact_kbounded_single_group_state_map(full, minimal, n, bytes);
    ASSERT_TRUE(exact) << round;
    EXPECT_EQ(*exact, classes) << round;
    for (std::uint64_t depth : {0, 1, 3}) {
      auto shallow = exact_kbounded_single_group_state_map(full, minimal, depth, bytes);
      ASSERT_TRUE(shallow);
      EXPECT_TRUE(map_reads_alike(full, minimal, *shallow, bytes, depth, 200, rng)) << round;
    }
    const DFA other = random_single_group_dfa(rng, 1 + rng() % 6);
    for (std::uint64_t depth : {0, 1, 2, 4}) {
      if (auto map = exact_kbounded_single_group_state_map(full, other, depth, bytes)) {
        ++unrelated_maps;
        ASSERT_TRUE(map_reads_alike(full, other, *map, bytes, depth, 200, rng)) << round << " depth " << depth;
      }
    }
  }
  EXPECT_GT(unrelated_maps, 50);
}

TEST(SingleGroupAnalysis, KBoundedMapEdgeCases) {
  const std::vector<std::uint8_t> ab{'a', 'b'};
  // a^4 against a^2 (state 2 and later accept): alike for one byte only.
  DFA four = make_dfa(5, 1, {{0, 'a', 1}, {1, 'a', 2}, {2, 'a', 3}, {3, 'a', 4}}, {{4, {0}}});
  four.recompute_possible_futures();
  DFA two = make_dfa(3, 1, {{0, 'a', 1}, {1, 'a', 2}}, {{2, {0}}});
  two.recompute_possible_futures();
  EXPECT_EQ(exact_kbounded_single_group_state_map(four, two, 1, ab), (std::vector<std::uint32_t>{0, 0, 0, 1, 2}));
  EXPECT_FALSE(exact_kbounded_single_group_state_map(four, two, 2, ab));
  // Without bytes only (finalizers, futures) decide, at any depth.
  EXPECT_EQ(exact_kbounded_single_group_state_map(four, two, 7, {}), (std::vector<std::uint32_t>{1, 1, 1, 1, 2}));

  // Several synthesized states of one class: the highest is chosen.
  DFA twins = make_dfa(4, 1, {{0, 'a', 3}, {1, 'a', 3}, {2, 'a', 3}}, {{3, {0}}});
  twins.recompute_possible_futures();
  EXPECT_EQ(exact_kbounded_single_group_state_map(two, twins, 0, ab), (std::vector<std::uint32_t>{2, 2, 3}));
  DFA one = make_dfa(2, 1, {{0, 'a', 1}}, {{1, {0}}});
  one.recompute_possible_futures();
  EXPECT_EQ(exact_kbounded_single_group_state_map(one, twins, 1, ab), (std::vector<std::uint32_t>{2, 3}));

  // A pair of sets no synthesized state has: absent even at depth 0.
  DFA accepting_start = make_dfa(1, 1, {{0, 'a', 0}}, {{0, {0}}});
  accepting_start.recompute_possible_futures();
  EXPECT_FALSE(exact_kbounded_single_group_state_map(accepting_start, two, 0, ab));
  // Different group counts never map.
  DFA wide = make_dfa(3, 2, {{0, 'a', 1}, {1, 'a', 2}}, {{2, {0}}});
  wide.recompute_possible_futures();
  EXPECT_FALSE(exact_kbounded_single_group_state_map(two, wide, 0, ab));
  EXPECT_EQ(exact_kbounded_single_group_state_map(two, two, 3, ab), (std::vector<std::uint32_t>{0, 1, 2}));
}

}  // namespace
}  // namespace quenlor::lexer
