// The position-tracking Hopcroft worker against the marking one: the same
// canonical blocks, and the minimization that keeps unreachable states (its
// one caller) gives the DFA and state map a rebuild from the marking
// worker's blocks gives. Small fixtures, then a random sweep that also checks
// the classes against table filling.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>

#include "automata/lexer/minimize.h"
#include "quenlor/lexer/settings.h"
#include "automata_support.h"
#include "quenlor/invariant/testing/scoped_env.h"

namespace quenlor::lexer {
namespace {

using test_support::ScopedEnv;
using testing::make_dfa;

StateBlocks refine_by_positions(const DFA& dfa) {
  StatePartition p0 = partition_by_finalizers(dfa);
  const InverseTransitions inverse = InverseTransitions::build(dfa);
  return hopcroft_refine_partition_by_positions_for_state_count(dfa.num_states(), std::move(p0.state_to_block),
                                                                std::move(p0.blocks), inverse);
}

using testing::reference_live;

// The general path of the unreachable-preserving minimization, with the
// marking worker in place of the position worker.
std::pair<DFA, StateMap> preserve_with_marking(const DFA& dfa) {
  DFA copy = dfa;
  clear_possible_futures_for_minimization(copy);
  StateBlocks blocks = hopcroft_refine_partition(copy, partition_by_finalizers(copy));
  canonicalize_partition_blocks(blocks);
  if (copy.num_groups() != 1) return std::move(copy).rebuild_owned_from_blocks_with_mapping_impl(blocks, std::nullopt);
  const std::vector<bool> live = reference_live(copy);
  const std::unique_ptr<bool[]> flags(new bool[live.size()]);
  std::copy(live.begin(), live.end(), flags.get());
  return std::move(copy).rebuild_owned_from_blocks_with_mapping_impl(blocks,
                                                                     std::span<const bool>(flags.get(), live.size()));
}

// Both workers and both minimizations agree; `what` names the DFA.
void expect_variants_agree(const DFA& dfa, const std::string& what) {
  StateBlocks by_positions = refine_by_positions(dfa);
  StateBlocks by_marking = hopcroft_refine_partition(dfa, partition_by_finalizers(dfa));
  ASSERT_EQ(by_positions.size(), by_marking.size()) << what;
  canonicalize_partition_blocks(by_positions);
  canonicalize_partition_blocks(by_marking);
  ASSERT_EQ(by_positions, by_marking) << what;
  if (dfa.num_states() < 2) return;
  // Force the general path: single-group acyclic DFAs would take the
  // acyclic partition instead.
  ScopedEnv general("QUENLOR_DISABLE_FINITE_MASK_ACYCLIC_MINIMIZE", "");
  auto [min, map] = DFA(dfa).minimize_with_state_mapping_preserve_unreachable(AutomatonSettings::read());
  auto [reference, reference_map] = preserve_with_marking(dfa);
  EXPECT_EQ(map, reference_map) << what;
  EXPECT_EQ(min, reference) << what;
}

TEST(PositionRefinement, FixturesMatchMarkingRefinement) {
  std::vector<testing::Edge> chain;
  for (std::uint32_t s = 0; s + 1 < 200; ++s) chain.push_back({s, s % 3 ? 'a' : 'b', s + 1});
  std::vector<testing::Edge> ring;
  for (std::uint32_t s = 0; s < 12; ++s) ring.push_back({s, 'a', (s + 1) % 12});
  const std::vector<std::pair<std::string, DFA>> fixtures{
      {"no states", DFA(0)},
      {"one state", make_dfa(1, 1, {}, {{0, {0}}})},
      {"no transitions", make_dfa(3, 1, {})},
      {"distinct finalizers", make_dfa(3, 3, {{0, 'a', 1}, {1, 'a', 2}}, {{0, {0}}, {1, {1}}, {2, {2}}})},
      {"halves", make_dfa(5, 1, {{0, 'a', 4}, {1, 'a', 4}}, {{4, {0}}})},
      // Two of three states marked: the unmarked one leaves.
      {"unmarked smaller", make_dfa(5, 1, {{2, 'a', 3}, {0, 'a', 4}}, {{3, {0}}, {4, {0}}})},
      {"targets differ", make_dfa(4, 2, {{0, 'a', 1}, {2, 'a', 3}}, {{1, {0}}, {3, {1}}})},
      {"targets equivalent", make_dfa(4, 1, {{0, 'a', 1}, {2, 'a', 3}}, {{1, {0}}, {3, {0}}})},
      {"dead end versus missing", make_dfa(4, 1, {{0, 'a', 1}, {0, 'b', 3}, {2, 'b', 3}}, {{3, {0}}})},
      {"cycle kept apart by the pre-partition",
       make_dfa(4, 1, {{0, 'x', 1}, {0, 'y', 3}, {1, 'a', 2}, {2, 'b', 1}, {3, 'a', 2}}, {{2, {0}}})},
      {"unreachable and self-loop", make_dfa(5, 1, {{0, 'a', 3}, {1, 'b', 2}, {2, 'b', 2}, {3, 'b', 4}}, {{2, {0}}, {4, {0}}})},
      {"ring of 12, every third accepting", make_dfa(12, 1, ring, {{0, {0}}, {3, {0}}, {6, {0}}, {9, {0}}})},
      {"200-state chain", make_dfa(200, 1, chain, {{199, {0}}})},
  };
  for (const auto& [name, dfa] : fixtures) expect_variants_agree(dfa, name);

  // Where the orders differ: a marked half leaves block {0, 1, 2, 3} by
  // swap-removal, so the rest is [3, 2] where the marking worker keeps [2, 3].
  const DFA halves = make_dfa(5, 1, {{0, 'a', 4}, {1, 'a', 4}}, {{4, {0}}});
  EXPECT_EQ(refine_by_positions(halves), (StateBlocks{{3, 2}, {4}, {0, 1}}));
  EXPECT_EQ(hopcroft_refine_partition(halves, partition_by_finalizers(halves)), (StateBlocks{{2, 3}, {4}, {0, 1}}));
  // The unmarked state 1 leaves; the block keeps 2 and 0 in marking order
  // (the splitter {3, 4} lists 3's predecessor first).
  const DFA unmarked = make_dfa(5, 1, {{2, 'a', 3}, {0, 'a', 4}}, {{3, {0}}, {4, {0}}});
  EXPECT_EQ(refine_by_positions(unmarked), (StateBlocks{{2, 0}, {3, 4}, {1}}));
}

// 1 to `max_states` states over 1-3 groups; each byte of `alphabet` leaves a
// state with probability 2/3 (self-loops and unreachable states included).
DFA random_grouped_dfa(std::mt19937& rng, std::uint32_t max_states, const std::string& alphabet, std::uint32_t accept_one_in) {
  auto pick = [&](std::uint32_t lo, std::uint32_t hi) {
    return std::uniform_int_distribution<std::uint32_t>(lo, hi)(rng);
  };
  const std::uint32_t n = pick(1, max_states), g = pick(1, 3);
  std::vector<testing::Edge> edges;
  for (std::uint32_t s = 0; s < n; ++s) {
    for (char c : alphabet) {
      if (pick(0, 2)) edges.push_back({s, c, pick(0, n - 1)});
    }
  }
  std::map<std::uint32_t, std::vector<std::uint32_t>> accepts;
  for (std::uint32_t s = 0; s < n; ++s) {
    if (pick(0, accept_one_in - 1) == 0) accepts[s] = {pick(0, g - 1)};
  }
  return make_dfa(n, g, edges, accepts);
}

TEST(PositionRefinement, RandomDfasMatchMarkingRefinementAndTableFilling) {
  std::mt19937 rng(30);
  for (int round = 0; round < 600; ++round) {
    const bool large = round % 10 == 0;
    const DFA dfa = random_grouped_dfa(rng, large ? 400 : 30, round % 2 ? "ab" : "abcd", round % 3 == 0 ? 2 : 5);
    const std::string what = "round " + std::to_string(round);
    expect_variants_agree(dfa, what);
    if (large) continue;
    // Two states share a block exactly when no byte string tells them apart.
    std::set<std::pair<std::uint32_t, std::uint32_t>> together;
    for (const auto& block : refine_by_positions(dfa)) {
      for (std::uint32_t p : block) {
        for (std::uint32_t q : block) {
          if (p < q) together.emplace(p, q);
        }
      }
    }
    const auto pairs = testing::indistinguishable_pairs(dfa);
    const std::set<std::pair<std::uint32_t, std::uint32_t>> expected(pairs.begin(), pairs.end());
    EXPECT_EQ(together, expected) << what;
  }
}

}  // namespace
}  // namespace quenlor::lexer
