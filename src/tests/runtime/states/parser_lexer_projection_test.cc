// Narrowing lexer configurations to the terminals a parser node admits: the
// scan cache's restricted configurations, the narrow token-boundary test,
// and masks of the configuration kernel with and without the narrowing
// against trial commits.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "quenlor/invariant/testing/scoped_env.h"
#include "runtime/dynamic_mask/config_transitions.h"
#include "runtime/token_space/nfa_scan_cache.h"
#include "runtime/state/constraint_state.h"
#include "tests/runtime/states/union_fixture.h"

namespace quenlor::runtime {
namespace {

using dynamic_mask::FullWalkConfigTransitions;
using test_fixtures::compile_union;
using test_fixtures::Pairs;

// Seventeen keywords and a word terminal: the lexer's start joins one
// partition per terminal under epsilon moves.
std::string keywords_source(int count) {
  std::string source = "start: (";
  for (int i = 0; i < count; ++i) source += (i ? " | \"k" : "\"k") + std::string(1, static_cast<char>('a' + i)) + "\"";
  return source + ")+ \"z\"\n";
}

const Pairs kTokens = {{0, "k"}, {1, "ka"}, {2, "kb"}, {3, "kq"}, {4, "z"}, {5, "kaz"}, {6, "kz"}, {7, "a"}};

base::BitSet terminals_of(const lexer::Tokenizer& tok, std::initializer_list<std::uint32_t> ids) {
  base::BitSet set(tok.num_terminals());
  for (const std::uint32_t t : ids) set.set(t);
  return set;
}

TEST(ParserLexerProjection, RestrictedConfigurationsKeepOnlyAdmittedTerminals) {
  const auto constraint = compile_union(keywords_source(17), kTokens).shared_constraint(0);
  const lexer::Tokenizer& tok = *constraint->tokenizer;
  ASSERT_TRUE(tok.has_epsilon_transitions());
  ASSERT_GE(tok.num_terminals(), 3u);
  for (const bool projection : {true, false}) {
    DynamicNfaScanCache scan(tok, projection, true);
    const std::uint32_t plain = scan.config_for_raw_start(0).value();
    const auto narrowed = scan.config_for_parser_admitted(0, terminals_of(tok, {0}));
    ASSERT_TRUE(narrowed.has_value()) << narrowed.error();
    ASSERT_TRUE(narrowed->has_value());
    EXPECT_NE(**narrowed, plain);
    for (const std::uint32_t m : scan.physical_states_for_config(**narrowed)) {
      EXPECT_FALSE(tok.possible_future_terminals(m).is_disjoint(terminals_of(tok, {0})));
    }
    EXPECT_EQ(scan.config_future(**narrowed).to_u32_vec(), std::vector<std::uint32_t>{0}) << projection;
    // The same set again is the same configuration; an empty set narrows nothing.
    EXPECT_EQ(*scan.config_for_parser_admitted(0, terminals_of(tok, {0})).value(), **narrowed);
    EXPECT_FALSE(scan.config_for_parser_admitted(0, terminals_of(tok, {})).value().has_value());
  }
}

TEST(ParserLexerProjection, SmallFutureListsFollowTheSwitchAndTheCount) {
  const auto constraint = compile_union(keywords_source(17), kTokens).shared_constraint(0);
  const lexer::Tokenizer& tok = *constraint->tokenizer;
  struct Case {
    bool projection;
    bool own;
    bool listed;
  };
  for (const Case c : {Case{true, true, true}, Case{false, true, false}, Case{true, false, false}}) {
    DynamicNfaScanCache scan(tok, c.projection, c.own);
    FullWalkConfigTransitions table(scan);
    // The start can still produce every terminal: more than 16, never listed.
    EXPECT_FALSE(table.small_future_terminals(scan.config_for_raw_start(0).value()).has_value());
    // After "z" only the "z" terminal has ended: nothing is left to produce,
    // and a listed empty set refuses every token end.
    const auto after = scan.step_config(scan.config_for_raw_start(0).value(), 'z').value();
    ASSERT_TRUE(after.has_value());
    const auto listed = table.small_future_terminals(*after);
    EXPECT_EQ(listed.has_value(), c.listed);
    if (listed) EXPECT_TRUE(listed->empty());
  }
}

// Masks on the configuration road (scalar dispatch off), with the
// narrowing and without it, against trial commits. One constraint per road,
// so no result cache mixes them.
TEST(ParserLexerProjection, ConfigurationRoadMasksMatchTrialCommits) {
  std::mt19937 rng(3917);
  const std::vector<std::string> sources = {
      keywords_source(17), keywords_source(16), keywords_source(3),
      "start: (A | B | W)+\nA: \"a\"\nB: \"ab\"\nW: /[ab]+c/\n%ignore \" \"\n",
      "start: x+\nx: \"k\" | \"ka\" \"z\" | \"kz\" | /a+/\n"};
  const Pairs tokens = {{0, "k"}, {1, "ka"}, {2, "kb"}, {3, "kq"}, {4, "z"},  {5, "kaz"}, {6, "kz"},
                        {7, "a"}, {8, "ab"}, {9, "b"},  {10, "c"}, {11, " "}, {12, "abc"}, {13, "aa"}};
  int checked = 0;
  for (const std::string& source : sources) {
    for (const char* projection : {static_cast<const char*>(nullptr), ""}) {
      const test_support::ScopedEnv projection_switch("QUENLOR_DISABLE_PARSER_LEXER_PROJECTION", projection);
      const test_support::ScopedEnv no_dispatch("QUENLOR_DISABLE_SCALAR_DISPATCH_FULL_WALK", "");
      const auto constraint = compile_union(source, tokens).shared_constraint(0);
      ConstraintState state = start_dynamic(constraint);
      const std::size_t len = mask_len(*constraint);
      for (int step = 0; step < 8 && !state.terminated(); ++step) {
        ++checked;
        const std::string where =
            source + " step " + std::to_string(step) + (projection ? " (projection off)" : "");
        if (!test_fixtures::checked_random_step(state, len, tokens, rng, where)) break;
      }
    }
  }
  EXPECT_GT(checked, 40);
}

}  // namespace
}  // namespace quenlor::runtime
