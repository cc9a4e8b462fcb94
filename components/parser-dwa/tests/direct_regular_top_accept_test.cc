// Direct-regular top-accept parts: where the sparse product declines, and
// what the parts hold, against the regular automaton read by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "quenlor/invariant/invariant.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "quenlor/parser_dwa/direct_regular_top_accept.h"

namespace quenlor::parser_dwa {
namespace {

using grammar::DirectRegularAutomaton;
using grammar::DirectRegularState;
using weight::Weight;
using weighted_automata::DWA;
using weighted_automata::TerminalAutomaton;

Weight tokens(std::vector<std::uint32_t> ids) {
  return Weight::from_token_set_for_tsid(0, weight::TokenSet::from_values(ids));
}

// a b*: 0 -a-> 1, 1 -b-> 1.
DirectRegularAutomaton a_then_bs() {
  return {{DirectRegularState{false, {{0, {1}}}, {}}, DirectRegularState{true, {{1, {1}}}, {}}}, {0}};
}

glr::AnalyzedGrammar analysis_of(std::optional<DirectRegularAutomaton> automaton, std::uint32_t terminals = 2) {
  glr::AnalyzedGrammar g;
  g.num_terminals = terminals;
  g.direct_regular_automaton = std::move(automaton);
  return g;
}

glr::GLRTable table_of(std::uint32_t states, glr::AdmissionPolicy policy = glr::AdmissionPolicy::RowPresenceExact) {
  glr::GLRTable t;
  t.num_states = states;
  t.admission_policy = policy;
  return t;
}

// Token 0 lexes as "a", token 1 as "b", token 2 as "a b", token 3 as "b a".
TerminalAutomaton lexing(bool start_final = false) {
  DWA dwa;
  const auto after_a = dwa.add_state(), after_b = dwa.add_state(), after_ab = dwa.add_state(),
             after_ba = dwa.add_state();
  dwa.add_transition(0, 0, after_a, tokens({0, 2}));
  dwa.add_transition(0, 1, after_b, tokens({1, 3}));
  dwa.add_transition(after_a, 1, after_ab, tokens({2}));
  dwa.add_transition(after_b, 0, after_ba, tokens({3}));
  dwa.set_final_weight(after_a, tokens({0}));
  dwa.set_final_weight(after_b, tokens({1}));
  dwa.set_final_weight(after_ab, tokens({2}));
  dwa.set_final_weight(after_ba, tokens({3}));
  if (start_final) dwa.set_final_weight(0, tokens({7}));
  return TerminalAutomaton::dwa(std::move(dwa));
}

std::vector<std::uint32_t> accepted(const DirectRegularTopAcceptParts& parts, std::int32_t state) {
  auto it = parts.find(state);
  if (it == parts.end()) return {};
  std::vector<std::uint32_t> out;
  const Weight all = Weight::union_all(it->second);
  for (std::uint32_t token = 0; token < 8; ++token) {
    if (all.tokens_for_tsid(0).contains(token)) out.push_back(token);
  }
  return out;
}

TEST(DirectRegularTopAccept, DeclinesWhereTheProductDoesNotApply) {
  auto bad_terminal = a_then_bs();
  bad_terminal.states[1].transitions[2] = {1};  // terminal 2 of a 2-terminal grammar
  auto bad_target = a_then_bs();
  bad_target.states[0].transitions[0] = {5};
  auto empty_targets = a_then_bs();
  empty_targets.states[0].transitions[0] = {};
  struct Case {
    const char* name;
    glr::AnalyzedGrammar analysis;
    glr::GLRTable table;
  };
  const std::vector<Case> cases = {
      {"no automaton", analysis_of(std::nullopt), table_of(3)},
      {"exact simulation", analysis_of(a_then_bs()), table_of(3, glr::AdmissionPolicy::ExactSimulation)},
      {"state count other than R + 1", analysis_of(a_then_bs()), table_of(4)},
      {"terminal at the terminal count", analysis_of(bad_terminal), table_of(3)},
      {"target beyond the automaton", analysis_of(bad_target), table_of(3)},
      {"empty target list", analysis_of(empty_targets), table_of(3)},
  };
  for (const Case& k : cases) {
    EXPECT_FALSE(try_build_direct_regular_parser_top_accept_parts(lexing(), k.analysis, k.table).has_value())
        << k.name;
  }
}

TEST(DirectRegularTopAccept, PartsHoldTheTokensWhoseWordsTheStateCanRead) {
  const auto parts = try_build_direct_regular_parser_top_accept_parts(lexing(), analysis_of(a_then_bs()), table_of(3));
  ASSERT_TRUE(parts.has_value());
  // Start (0): "a", "a b". Regular state 0 (1): the same. State 1 (2): "b".
  EXPECT_EQ(accepted(*parts, 0), (std::vector<std::uint32_t>{0, 2}));
  EXPECT_EQ(accepted(*parts, 1), (std::vector<std::uint32_t>{0, 2}));
  EXPECT_EQ(accepted(*parts, 2), (std::vector<std::uint32_t>{1}));

  // b* from state 1; state 0 only reaches it by an epsilon; state 2 reads
  // nothing and gets no entry. A final start state puts its weight into
  // every entry.
  const DirectRegularAutomaton only_b{{DirectRegularState{false, {}, {1}}, DirectRegularState{true, {{1, {1}}}, {}},
                                       DirectRegularState{true, {}, {}}},
                                      {1}};
  const auto b_parts =
      try_build_direct_regular_parser_top_accept_parts(lexing(), analysis_of(only_b), table_of(4));
  ASSERT_TRUE(b_parts.has_value());
  EXPECT_EQ(accepted(*b_parts, 0), (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(accepted(*b_parts, 1), (std::vector<std::uint32_t>{1}));  // over its epsilon to state 1
  EXPECT_EQ(accepted(*b_parts, 2), (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(b_parts->count(3), 0u);
  const auto with_start =
      try_build_direct_regular_parser_top_accept_parts(lexing(true), analysis_of(a_then_bs()), table_of(3));
  ASSERT_TRUE(with_start.has_value());
  for (std::int32_t k = 0; k < 3; ++k) {
    const auto got = accepted(*with_start, k);
    EXPECT_NE(std::find(got.begin(), got.end(), 7u), got.end()) << k;
  }
}

TEST(DirectRegularTopAccept, ProductBeyondTheLimitIsAResourceLimit) {
  // 5 terminal states x 3 slots.
  {
    test_support::ScopedEnv limit(kDirectRegularProductMaxStatesVariable, "14");
    try {
      try_build_direct_regular_parser_top_accept_parts(lexing(), analysis_of(a_then_bs()), table_of(3));
      ADD_FAILURE() << "no limit";
    } catch (const CompilationResourceLimit& e) {
      EXPECT_EQ(std::string(e.what()),
                "direct-regular acceptance product would exceed 14 states (QUENLOR_DIRECT_REGULAR_PRODUCT_MAX_STATES)");
    }
  }
  test_support::ScopedEnv limit(kDirectRegularProductMaxStatesVariable, "15");
  EXPECT_TRUE(try_build_direct_regular_parser_top_accept_parts(lexing(), analysis_of(a_then_bs()), table_of(3)));
}

}  // namespace
}  // namespace quenlor::parser_dwa
