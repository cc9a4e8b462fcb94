#include "quenlor/terminal_dwa/single_terminal.h"

#include <gtest/gtest.h>

#include "grammar_symbols.h"
#include "quenlor/terminal_dwa/settings.h"

namespace quenlor::terminal_dwa {
namespace {

using namespace testing::grammar_words;

TEST(SingleTerminal, RuleLanguages) {
  struct Case {
    const char* what;
    std::vector<Rule> rules;
    std::uint32_t nonterminals;
    std::uint32_t start;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"S -> A A, A -> x | ()", {Rule{0, {n(1), n(1)}}, Rule{1, {t(0)}}, Rule{1, {}}}, 2, 0, false},
      {"S -> x | ()", {Rule{0, {t(0)}}, Rule{0, {}}}, 1, 0, true},
      {"S -> S x | x", {Rule{0, {n(0), t(0)}}, Rule{0, {t(0)}}}, 1, 0, false},
      {"no rules", {}, 1, 0, true},
      {"start out of range", {Rule{0, {t(0)}}}, 1, 1, false},
      {"rhs nonterminal out of range", {Rule{0, {n(3)}}}, 1, 0, false},
      {"two terminals in an unreachable rule", {Rule{0, {t(0)}}, Rule{1, {t(0), t(0)}}}, 2, 0, true},
      {"S -> A, A -> B x, B -> ()", {Rule{0, {n(1)}}, Rule{1, {n(2), t(0)}}, Rule{2, {}}}, 3, 0, true},
      {"S -> A, A -> B x, B -> x", {Rule{0, {n(1)}}, Rule{1, {n(2), t(0)}}, Rule{2, {t(0)}}}, 3, 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cfg_language_uses_at_most_one_terminal(c.rules, c.nonterminals, c.start), c.expected) << c.what;
  }
}

TEST(SingleTerminal, DirectRegularLanguages) {
  auto chain = [](std::size_t states) {
    DirectRegularAutomaton a;
    a.states.resize(states);
    a.start_states = {0};
    return a;
  };
  DirectRegularAutomaton one = chain(2);
  one.states[0].transitions[0] = {1};
  one.states[1].is_accepting = true;
  EXPECT_TRUE(direct_regular_language_uses_at_most_one_terminal(one));

  DirectRegularAutomaton two = chain(3);
  two.states[0].transitions[0] = {1};
  two.states[1].transitions[0] = {2};
  two.states[2].is_accepting = true;
  EXPECT_FALSE(direct_regular_language_uses_at_most_one_terminal(two));
  // Reading two terminals towards a state that never accepts is harmless.
  two.states[2].is_accepting = false;
  EXPECT_TRUE(direct_regular_language_uses_at_most_one_terminal(two));

  DirectRegularAutomaton epsilon = chain(3);
  epsilon.states[0].transitions[0] = {1};
  epsilon.states[1].epsilons = {2};
  epsilon.states[2].is_accepting = true;
  EXPECT_TRUE(direct_regular_language_uses_at_most_one_terminal(epsilon));
  epsilon.states[1].transitions[0] = {1};
  epsilon.states[1].is_accepting = true;
  EXPECT_FALSE(direct_regular_language_uses_at_most_one_terminal(epsilon));

  DirectRegularAutomaton out_of_range = chain(1);
  out_of_range.start_states = {4};
  EXPECT_FALSE(direct_regular_language_uses_at_most_one_terminal(out_of_range));
  out_of_range.start_states.clear();
  EXPECT_TRUE(direct_regular_language_uses_at_most_one_terminal(out_of_range));
}

TEST(SingleTerminal, GlobalRoad) {
  GrammarDef g;
  g.terminals.push_back(Terminal::literal(0, "x"));
  g.rules = {Rule{0, {t(0)}}, Rule{0, {}}};
  EXPECT_TRUE(grammar_def_uses_global_single_terminal_l1(g));
  GrammarDef ignored = g;
  ignored.ignore_terminal = 0;
  EXPECT_FALSE(grammar_def_uses_global_single_terminal_l1(ignored));
  GrammarDef special = g;
  special.terminals[0] = Terminal::special_token(0, 7);
  EXPECT_FALSE(grammar_def_uses_global_single_terminal_l1(special));
  GrammarDef two = g;
  two.terminals.push_back(Terminal::literal(1, "y"));
  EXPECT_FALSE(grammar_def_uses_global_single_terminal_l1(two));
  // The automaton, when present, decides over the rules.
  GrammarDef automaton = g;
  automaton.direct_regular_automaton.emplace();
  automaton.direct_regular_automaton->states.resize(2);
  automaton.direct_regular_automaton->start_states = {0};
  automaton.direct_regular_automaton->states[0].transitions[0] = {0};
  automaton.direct_regular_automaton->states[0].is_accepting = true;
  EXPECT_FALSE(grammar_def_uses_global_single_terminal_l1(automaton));
}

}  // namespace
}  // namespace quenlor::terminal_dwa
