// The accepted tokens of acyclic DWAs: the batched summary and the plain
// support against the union over every accepting word, the projection to
// model tokens, and the automata the summary declines.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "compiler/boundary/crossing/terminal_summary.h"
#include "compiler/boundary/crossing/accepted_pairs.h"
#include "quenlor/invariant/invariant.h"
#include "compiler/tests/test_env.h"

namespace quenlor::compiler::boundary_terminal_summary {
namespace {

using weight::RangeSet;
using weight::Weight;
using weighted_automata::DWA;

Weight random_weight(std::mt19937& rng) {
  if (rng() % 5 == 0) return Weight::all();
  const std::uint32_t lo = rng() % 6;
  const auto hi = static_cast<std::uint32_t>(lo + rng() % 4);
  const auto from = static_cast<std::uint32_t>(rng() % 8);
  return Weight::from_token_set_for_tsid(rng() % 3, RangeSet::from_ranges({{lo, hi}}))
      .union_with(Weight::from_token_set_for_tsid(rng() % 3, RangeSet::from_ranges({{from, 8}})));
}

DWA random_acyclic(std::mt19937& rng) {
  DWA dwa;
  const std::uint32_t n = 1 + rng() % 8;
  for (std::uint32_t s = 1; s < n; ++s) dwa.add_state();
  for (std::uint32_t s = 0; s + 1 < n; ++s) {
    for (std::int32_t label = 0; label < 3; ++label) {
      if (rng() % 2 == 0) dwa.add_transition(s, label, s + 1 + rng() % (n - 1 - s), random_weight(rng));
    }
  }
  for (std::uint32_t s = 0; s < n; ++s) {
    if (rng() % 3 == 0) dwa.set_final_weight(s, random_weight(rng));
  }
  return dwa;
}

// The union of eval_word over every path from the start.
Weight brute(const DWA& dwa) {
  Weight out = Weight::empty();
  std::vector<std::pair<std::uint32_t, std::vector<std::int32_t>>> stack{{dwa.start_state, {}}};
  while (!stack.empty()) {
    auto [q, word] = stack.back();
    stack.pop_back();
    out = out.union_with(dwa.eval_word(word));
    for (const auto& [label, arc] : dwa.states[q].transitions.view()) {
      auto next = word;
      next.push_back(label);
      stack.emplace_back(arc.target, std::move(next));
    }
  }
  return out;
}

TEST(BoundaryTerminalSummary, MatchesEveryAcceptingWord) {
  testing::ScopedEnv validate("QUENLOR_VALIDATE_BOUNDARY_BATCHED_TOKEN_SUPPORT", "1");
  std::mt19937 rng(3);
  artifact::InternalIdMap map;
  // Internal token i holds the model tokens 10 i and 10 i + 1; six of them.
  std::vector<std::uint32_t> forward(60, artifact::kUnmapped);
  for (std::uint32_t i = 0; i < 6; ++i) forward[10 * i] = forward[10 * i + 1] = i;
  map.vocab_tokens = artifact::ManyToOneIdMap::from_original_to_internal_allowing_unmapped(forward, 6);
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    const DWA dwa = random_acyclic(rng);
    const Weight expect = brute(dwa);
    const std::optional<Weight> batched = accepted_weight(dwa);
    ASSERT_TRUE(batched);
    EXPECT_EQ(*batched, expect);
    EXPECT_EQ(constraint_compose::accepted_weight_support(dwa), expect);
    std::set<std::uint32_t> tokens;
    for (std::uint32_t i = 0; i < 6; ++i) {
      for (std::uint32_t tsid = 0; tsid < 3; ++tsid) {
        if (expect.tokens_for_tsid(tsid).contains(i)) tokens.insert({10 * i, 10 * i + 1});
      }
    }
    EXPECT_EQ(accepted_tokens(dwa, map, BoundarySettings::read()), tokens);
    EXPECT_EQ(constraint_compose::accepted_original_tokens(dwa, map), tokens);
  }
}

TEST(BoundaryTerminalSummary, EdgeCases) {
  artifact::InternalIdMap map;
  map.deferred_vocab_singleton_original_ids = std::make_shared<const std::vector<std::uint32_t>>(
      std::vector<std::uint32_t>{7, 3, 9});
  // Only the start state, final with tokens 1..5 of which 1..2 exist.
  DWA start_only;
  start_only.set_final_weight(0, Weight::from_token_set_for_tsid(0, RangeSet::from_ranges({{1, 5}})));
  EXPECT_EQ(accepted_tokens(start_only, map, BoundarySettings{}), (std::set<std::uint32_t>{3, 9}));
  // A path whose weights do not meet contributes nothing.
  DWA disjoint;
  disjoint.add_state();
  disjoint.add_state();
  disjoint.add_transition(0, 0, 1, Weight::from_token_set_for_tsid(0, RangeSet::from_ranges({{0, 0}})));
  disjoint.add_transition(1, 0, 2, Weight::from_token_set_for_tsid(0, RangeSet::from_ranges({{1, 1}})));
  disjoint.set_final_weight(2, Weight::all());
  EXPECT_EQ(accepted_tokens(disjoint, map, BoundarySettings{}), std::set<std::uint32_t>{});
  // A cycle in an unreachable part: the summary declines, the plain support stops.
  DWA cyclic = disjoint;
  const std::uint32_t a = cyclic.add_state();
  const std::uint32_t b = cyclic.add_state();
  cyclic.add_transition(a, 0, b, Weight::all());
  cyclic.add_transition(b, 0, a, Weight::all());
  EXPECT_FALSE(accepted_tokens(cyclic, map, BoundarySettings{}));
  EXPECT_THROW((void)constraint_compose::accepted_weight_support(cyclic), InternalInvariantViolation);
  DWA no_finals;
  no_finals.add_state();
  no_finals.add_transition(0, 1, 1, Weight::all());
  EXPECT_EQ(constraint_compose::accepted_original_tokens(no_finals, map), std::set<std::uint32_t>{});
}

}  // namespace
}  // namespace quenlor::compiler::boundary_terminal_summary
