// The future-template prune-potential counts on hand-made summaries, and
// the line of a real parser NWA build only when a GLR table is given.
#include "parser_dwa/future_prune.h"

#include <gtest/gtest.h>

#include <string>

#include "quenlor/invariant/testing/scoped_env.h"
#include "quenlor/parser_dwa/parser_nwa.h"

namespace quenlor::parser_dwa {
namespace {

using finite_automata::DFA;
using glr::Action;
using glr::ActionRow;

constexpr std::int32_t fp_push(std::uint32_t s) { return static_cast<std::int32_t>(s | 0x80000000u); }

Weight fp_tokens(std::uint32_t lo, std::uint32_t hi) {
  return Weight::from_uniform(0, 3, weight::TokenSet::from_ranges({{lo, hi}}));
}

// Parser states 0 and 1; terminal 1 has an action only in state 0.
glr::GLRTable fp_table() {
  glr::GLRTable t;
  t.num_states = 2;
  t.num_terminals = 3;
  t.action = {ActionRow::from_pairs({{1, Action::shift(1, false)}}), ActionRow()};
  return t;
}

// Terminal 0 pushes state 0 (allowed), state 1 (no action for what follows)
// and state 7 (beyond the table) into accepting states; terminal 2 has no
// template.
templates::Templates fp_push_templates() {
  DFA dfa({}, 0);
  for (int i = 0; i < 3; ++i) dfa.add_state();
  dfa.states[1].is_accepting = true;
  dfa.states[0].transitions = {{fp_push(0), 1}, {fp_push(1), 1}, {fp_push(7), 1}, {fp_push(2), 2}};
  templates::Templates t;
  t.dfas.emplace(0, dfa);
  return t;
}

// State 0 --{0: w, 2: w}--> state 1 --{1: all}--> state 2; state 1's final
// weight decides how the invalid edges' weights are cut.
StateSummaries fp_summaries(std::optional<Weight> final_weight, bool epsilons) {
  StateSummaries s;
  s.states.resize(3);
  s.bundles = {{{0, fp_tokens(0, 9)}, {2, fp_tokens(0, 9)}}, {{1, Weight::all()}}};
  s.accepting = {1, 1};
  s.states[0].edges = {{0, 1}};
  s.states[1].edges = {{1, 2}};
  s.states[1].final_weight = final_weight;
  if (epsilons) {
    for (auto& state : s.states) state.epsilons.emplace_back(2, Weight::all());
  }
  s.start_states = {0};
  return s;
}

TEST(FutureTemplatePrune, CountsAndWeightCuts) {
  const glr::GLRTable t = fp_table();
  struct Case {
    const char* name;
    std::optional<Weight> final_weight;
    std::uint64_t prunable, restricted, unchanged, restricted_ranges;
  };
  const Case cases[] = {
      {"no final weight", std::nullopt, 2, 0, 0, 0},
      {"final weight holds w", fp_tokens(0, 20), 0, 0, 2, 2},
      {"final weight cuts w", fp_tokens(5, 20), 0, 2, 0, 2},
      {"final weight misses w", fp_tokens(10, 20), 2, 0, 0, 0},
  };
  for (const Case& c : cases) {
    const FuturePruneCounts n = count_future_template_prune_potential(fp_summaries(c.final_weight, false), fp_push_templates(), t);
    // Edge 0 -> 1 follows into terminal 1; edge 1 -> 2 follows into nothing.
    EXPECT_EQ(n.contexts, 1u) << c.name;
    EXPECT_EQ(n.future_terminals, 1u) << c.name;
    EXPECT_EQ(n.allowed_tops, 1u) << c.name;
    // Both terminals of the bundle count; only terminal 0 has a template.
    EXPECT_EQ(n.current_terminal_refs, 2u) << c.name;
    EXPECT_EQ(n.accepting_negative_edges, 3u) << c.name;
    // State 1 lacks an action for terminal 1; state 7 is no parser state.
    EXPECT_EQ(n.future_invalid_edges, 2u) << c.name;
    EXPECT_EQ(n.fully_prunable_weighted_edges, c.prunable) << c.name;
    EXPECT_EQ(n.restricted_weighted_edges, c.restricted) << c.name;
    EXPECT_EQ(n.unchanged_weighted_edges, c.unchanged) << c.name;
    EXPECT_EQ(n.original_outer_ranges, 2u) << c.name;
    EXPECT_EQ(n.restricted_outer_ranges, c.restricted_ranges) << c.name;
  }
}

TEST(FutureTemplatePrune, EpsilonTargetsGiveNoContext) {
  const glr::GLRTable t = fp_table();
  const FuturePruneCounts n = count_future_template_prune_potential(fp_summaries(std::nullopt, true), fp_push_templates(), t);
  EXPECT_EQ(n.skipped_epsilon, 2u);
  EXPECT_EQ(n.contexts, 0u);
  ::testing::internal::CaptureStderr();
  print_future_template_prune_potential(n, t);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[quenlor/profile][future_template_prune_potential] contexts=0 skipped_epsilon=2 current_terminal_refs=0 "
            "avg_future_terminals=0.00 avg_allowed_tops=0.00 parser_states=2 accepting_negative_edges=0 "
            "future_invalid_edges=0 fully_prunable_weighted_edges=0 restricted_weighted_edges=0 "
            "unchanged_weighted_edges=0 original_outer_ranges=0 restricted_outer_ranges=0\n");
}

TEST(FutureTemplatePrune, OnlyTheBuildWithATablePrints) {
  const test_support::ScopedEnv env("QUENLOR_PROFILE_FUTURE_TEMPLATE_PRUNE", "");
  weighted_automata::DWA dwa;
  const std::uint32_t end = dwa.add_state();
  dwa.add_transition(0, 0, end, fp_tokens(0, 9));
  dwa.set_final_weight(end, Weight::all());
  const TerminalAutomaton automaton = TerminalAutomaton::dwa(dwa);
  const glr::GLRTable t = fp_table();
  for (const bool with_table : {false, true}) {
    ::testing::internal::CaptureStderr();
    (void)build_parser_nwa_from_terminal_dwa_for_terminal_count(automaton, 3, templates::Templates(),
                                                                with_table ? &t : nullptr, false, nullptr, false);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("[quenlor/profile][future_template_prune_potential]") != std::string::npos, with_table) << err;
  }
}

}  // namespace
}  // namespace quenlor::parser_dwa
