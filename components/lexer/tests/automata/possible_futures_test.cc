// Possible-future sets: the listed small cases on each of the three routes,
// and random DFAs against the definition computed by plain search.
#include <gtest/gtest.h>

#include <random>

#include "automata_support.h"
#include "quenlor/lexer/dfa.h"

namespace quenlor::lexer {
namespace {

using testing::make_dfa;
using testing::members;
using Futures = std::vector<std::vector<std::uint32_t>>;

Futures futures_of(const DFA& dfa) {
  Futures out;
  for (const DFAState& s : dfa.states()) out.push_back(members(s.possible_future_group_ids));
  return out;
}

TEST(PossibleFutures, Cases) {
  struct Case {
    const char* name;
    DFA dfa;
    Futures expected;
  };
  // Groups 0 and 1 stand for g and h; G = 2 takes the component route,
  // G = 1 the boolean route, epsilon edges the fixpoint route.
  for (Case& c : std::vector<Case>{
           {"chain", make_dfa(3, 2, {{0, 'a', 1}, {1, 'b', 2}}, {{2, {0}}}), {{0}, {0}, {}}},
           {"self loop keeps own group", make_dfa(1, 2, {{0, 'a', 0}}, {{0, {0}}}), {{0}}},
           {"cycle shares", make_dfa(2, 2, {{0, 'a', 1}, {1, 'b', 0}}, {{0, {0}}, {1, {1}}}), {{0, 1}, {0, 1}}},
           {"accepting dead end", make_dfa(1, 2, {}, {{0, {0}}}), {{}}},
           {"one group, dead target", make_dfa(2, 1, {{0, 'a', 1}}), {{}, {}}},
           {"one group, accepting target", make_dfa(2, 1, {{0, 'a', 1}}, {{1, {0}}}), {{0}, {}}},
           {"one group, cycle", make_dfa(3, 1, {{0, 'a', 1}, {1, 'a', 0}, {1, 'b', 2}}, {{0, {0}}}), {{0}, {0}, {}}},
           // Every move to a lower id: liveness needs more sweeps than the
           // boolean route takes before it searches backwards.
           {"one group, backward chain",
            make_dfa(6, 1, {{1, 'a', 0}, {2, 'a', 1}, {3, 'a', 2}, {4, 'a', 3}, {5, 'a', 4}}, {{0, {0}}}),
            {{}, {0}, {0}, {0}, {0}, {0}}},
           // The accepting start gains its future only once the backward
           // search has made its successor live.
           {"one group, backward chain back to the start",
            make_dfa(6, 1, {{0, 'b', 5}, {1, 'a', 0}, {2, 'a', 1}, {3, 'a', 2}, {4, 'a', 3}, {5, 'a', 4}}, {{0, {0}}}),
            {{0}, {0}, {0}, {0}, {0}, {0}}},
           {"epsilon before byte", make_dfa(3, 2, {{1, 'a', 2}}, {{2, {0}}}, {{0, 1}}), {{0}, {0}, {}}},
           {"epsilon only acceptance", make_dfa(2, 2, {}, {{0, {0}}}, {{0, 1}}), {{}, {}}},
           {"epsilon after byte", make_dfa(3, 2, {{0, 'a', 1}}, {{2, {0}}}, {{1, 2}}), {{0}, {}, {}}},
           {"no groups", make_dfa(2, 0, {{0, 'a', 1}, {1, 'a', 1}}), {{}, {}}},
       }) {
    c.dfa.recompute_possible_futures();
    EXPECT_EQ(futures_of(c.dfa), c.expected) << c.name;
    for (const DFAState& s : c.dfa.states()) EXPECT_EQ(s.possible_future_group_ids.len(), c.dfa.num_groups()) << c.name;
  }
}

TEST(PossibleFutures, EmptyDfaAndCaches) {
  DFA empty(0);
  empty.recompute_possible_futures();
  EXPECT_EQ(empty.num_states(), 0u);

  DFA dfa = make_dfa(3, 2, {{0, 'a', 1}, {1, 'b', 2}}, {{2, {1}}});
  const std::uint64_t before = dfa.structural_hash();
  dfa.recompute_possible_futures();
  const DFA once = dfa;
  EXPECT_NE(dfa.structural_hash(), before);
  dfa.recompute_possible_futures();
  EXPECT_EQ(dfa, once);
  EXPECT_EQ(dfa.structural_hash(), once.structural_hash());
}

TEST(PossibleFutures, RandomAgainstDefinition) {
  std::mt19937 rng(7);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  for (int round = 0; round < 300; ++round) {
    // Every fifth round: more states and groups past one 64-bit word.
    const bool wide = round % 5 == 4;
    const auto n = static_cast<std::uint32_t>(wide ? pick(12, 40) : pick(1, 12));
    const auto g = static_cast<std::uint32_t>(wide ? pick(60, 70) : pick(0, 3));
    std::vector<testing::Edge> edges;
    for (int e = pick(0, 2 * static_cast<int>(n)); e > 0; --e) {
      edges.push_back({static_cast<std::uint32_t>(pick(0, n - 1)), static_cast<char>('a' + pick(0, 2)),
                       static_cast<std::uint32_t>(pick(0, n - 1))});
    }
    std::map<std::uint32_t, std::vector<std::uint32_t>> accepts;
    if (g > 0) {
      for (std::uint32_t s = 0; s < n; ++s) {
        if (pick(0, 3) == 0) accepts[s] = {static_cast<std::uint32_t>(pick(0, g - 1))};
      }
    }
    std::vector<std::pair<std::uint32_t, std::uint32_t>> epsilons;
    if (round % 3 == 0) {
      for (int e = pick(0, 3); e > 0; --e) {
        epsilons.emplace_back(pick(0, n - 1), pick(0, n - 1));
      }
    }
    DFA dfa = make_dfa(n, g, edges, accepts, epsilons);
    dfa.recompute_possible_futures();
    EXPECT_EQ(futures_of(dfa), testing::reference_futures(dfa)) << "round " << round;
  }
}

}  // namespace
}  // namespace quenlor::lexer
