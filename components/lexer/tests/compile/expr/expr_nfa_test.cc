// Expression-to-NFA construction and the whole road from an expression to a
// minimal DFA: fragment shapes where they are fixed, the lowering failures,
// the NFA size limit, and random expressions checked against a brute-force
// matcher for language, per-state finalizers, minimality (acyclic results)
// and futures.
#include "quenlor/lexer/compile/expr/expr_nfa.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "quenlor/invariant/testing/scoped_env.h"
#include "quenlor/lexer/settings.h"
#include "automata_support.h"
#include "settings_support.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/regex.h"
#include "quenlor/lexer/compile/expr/single_expr.h"

namespace quenlor::lexer {
namespace {

using testing::byte;

// Start 0 and end 1, then the expression between them.
NFA laid(const Expr& expr) {
  NFA nfa;
  nfa.states = build_states(2);
  append_compiled_expr(expr, nfa, 0, 1);
  return nfa;
}

std::size_t count_label(const NFA& nfa, const base::U8Set& label) {
  std::size_t n = 0;
  for (const NFAState& s : nfa.states) {
    for (const NFATransition& t : s.transitions) n += t.label == label;
  }
  return n;
}

TEST(ExprNfa, FragmentShapes) {
  NFA ab = laid(Expr::u8seq("ab"));
  ASSERT_EQ(ab.states.size(), 3u);
  EXPECT_EQ(ab.states[0].transitions, (std::vector<NFATransition>{{byte('a'), 2}}));
  EXPECT_EQ(ab.states[2].transitions, (std::vector<NFATransition>{{byte('b'), 1}}));

  for (const Expr& empty : {Expr::u8seq(""), Expr::seq({}), Expr::epsilon(),
                            Expr::repeat(Expr::u8seq("a"), 0, 0)}) {
    NFA nfa = laid(empty);
    EXPECT_EQ(nfa.states.size(), 2u) << empty;
    EXPECT_EQ(nfa.states[0].epsilon_targets, (std::vector<std::uint32_t>{1})) << empty;
    EXPECT_TRUE(nfa.states[0].transitions.empty()) << empty;
  }

  // The empty language lays nothing: max below min, and an empty choice.
  for (const Expr& nothing : {Expr::repeat(Expr::u8seq("a"), 3, 2), Expr::choice({})}) {
    EXPECT_EQ(laid(nothing).states, build_states(2)) << nothing;
  }

  // Nullable body under a star: 0 -> L, L -> end, L -body-> N, N -> L, N -> end.
  NFA star = laid(Expr::repeat(Expr::choice({Expr::u8seq("a"), Expr::u8seq("")}), 0, std::nullopt));
  ASSERT_EQ(star.states.size(), 4u);
  EXPECT_EQ(star.states[0].epsilon_targets, (std::vector<std::uint32_t>{2}));
  EXPECT_EQ(star.states[2].epsilon_targets, (std::vector<std::uint32_t>{1, 3}));
  EXPECT_EQ(star.states[2].transitions, (std::vector<NFATransition>{{byte('a'), 3}}));
  EXPECT_EQ(star.states[3].epsilon_targets, (std::vector<std::uint32_t>{2, 1}));

  // a{2,}: 0 -a-> s1 -a-> s2, s2 -> end, s2 -a-> N, N -> s2.
  NFA plus = laid(Expr::repeat(Expr::u8seq("a"), 2, std::nullopt));
  ASSERT_EQ(plus.states.size(), 5u);
  EXPECT_EQ(plus.states[0].transitions, (std::vector<NFATransition>{{byte('a'), 2}}));
  EXPECT_EQ(plus.states[2].transitions, (std::vector<NFATransition>{{byte('a'), 3}}));
  EXPECT_EQ(plus.states[3].epsilon_targets, (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(plus.states[3].transitions, (std::vector<NFATransition>{{byte('a'), 4}}));
  EXPECT_EQ(plus.states[4].epsilon_targets, (std::vector<std::uint32_t>{3}));

  // Counted copies: a{3} lays three; a{0,5} = upto(3) | a{4}.upto(1), where
  // the memo shares upto(1) and its two-copy prefix: 1 + 2 + 2 copies.
  EXPECT_EQ(count_label(laid(Expr::repeat(Expr::u8seq("a"), 3, 3)), byte('a')), 3u);
  EXPECT_EQ(count_label(laid(Expr::repeat(Expr::u8seq("a"), 0, 5)), byte('a')), 5u);
}

TEST(ExprNfa, DfaLeaf) {
  DFA leaf(3);
  leaf.ensure_group_capacity(2);
  leaf.add_transition(0, 'x', 1);
  leaf.add_transition(0, 'w', 2);
  leaf.add_transition(0, 'y', 1);
  leaf.add_transition(1, 'z', 2);
  leaf.overwrite_state_metadata(1, testing::groups(2, {1}), base::BitSet(2));
  leaf.overwrite_state_metadata(2, testing::groups(2, {0}), base::BitSet(2));
  NFA nfa = laid(Expr::dfa(std::make_shared<const DFA>(leaf)));
  ASSERT_EQ(nfa.states.size(), 5u);
  EXPECT_EQ(nfa.states[0].epsilon_targets, (std::vector<std::uint32_t>{2}));
  // One edge per target with all its bytes, in the order of first bytes.
  EXPECT_EQ(nfa.states[2].transitions,
            (std::vector<NFATransition>{{byte('w'), 4}, {base::U8Set::from_bytes("xy"), 3}}));
  EXPECT_EQ(nfa.states[3].epsilon_targets, (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(nfa.states[4].epsilon_targets, (std::vector<std::uint32_t>{1}));
  EXPECT_TRUE(nfa.states[1].finalizers.empty());
}

TEST(ExprNfa, Failures) {
  auto message = [](const Expr& expr) {
    try {
      (void)laid(expr);
    } catch (const InternalInvariantViolation& e) {
      return e.message();
    }
    return std::string();
  };
  EXPECT_EQ(message(Expr::seq({Expr::u8seq("a"), Expr::intersect(Expr::u8seq("a"), Expr::u8seq("b"))})),
            "internal error: entered unreachable code: nested Expr::Intersect must be lowered before NFA compilation");
  EXPECT_EQ(message(Expr::repeat(Expr::exclude(Expr::u8seq("a"), Expr::u8seq("b")), 0, std::nullopt)),
            "internal error: entered unreachable code: nested Expr::Exclude must be lowered before NFA compilation");

  const test_support::ScopedEnv limit(kLexerNfaMaxStatesVariable, "100");
  try {
    (void)laid(Expr::repeat(Expr::u8seq("ab"), 1000, 1000));
    ADD_FAILURE() << "no limit raised";
  } catch (const CompilationResourceLimit& e) {
    EXPECT_EQ(e.message(), "lexer NFA construction exceeded 100 states (raise QUENLOR_LEXER_NFA_MAX_STATES)");
  }
}

// The primitives handed an automaton value take its limit, whatever the
// environment says, on every road that lays an expression.
TEST(ExprNfa, PassedSettingsDecideTheLimit) {
  const Expr big = Expr::repeat(Expr::u8seq("ab"), 1000, 1000);
  AutomatonSettings small;
  small.nfa_max_states = 100;
  const std::string refused = "lexer NFA construction exceeded 100 states (raise QUENLOR_LEXER_NFA_MAX_STATES)";
  const testing::SettingsRoads roads = {
      {"append_compiled_expr",
       [&](const AutomatonSettings& s) {
         NFA nfa;
         nfa.states = build_states(2);
         append_compiled_expr(big, nfa, 0, 1, s);
       }},
      {"append_prefix_shared_expressions",
       [&](const AutomatonSettings& s) {
         NFA nfa;
         nfa.states = build_states(1);
         append_prefix_shared_expressions(nfa, {{0, Expr::seq({Expr::u8seq("x"), big})}}, s);
       }},
      {"compile_expr_to_dfa", [&](const AutomatonSettings& s) { (void)compile_expr_to_dfa(big, s); }},
  };
  testing::expect_passed_settings_decide(kLexerNfaMaxStatesVariable, "100", small, refused, roads);
}

TEST(ExprToDfa, ClassicExample) {
  const Expr expr = parse_regex("(a|b)*abb", false);
  const DFA dfa = testing::compile_expr(expr);
  ASSERT_EQ(dfa.num_states(), 4u);
  EXPECT_EQ(dfa.num_groups(), 1u);
  EXPECT_EQ(dfa.min_match_byte_len(), 3u);
  EXPECT_FALSE(dfa.has_epsilon_transitions());
  for (std::uint32_t s = 0; s < 4; ++s) {
    EXPECT_TRUE(dfa.step(s, 'a') && dfa.step(s, 'b')) << s;
    EXPECT_EQ(dfa.transitions(s).size(), 2u) << "every other byte is the dead state";
    EXPECT_EQ(dfa.states()[s].possible_future_group_ids, testing::groups(1, {0}));
  }
  for (const std::string& s : testing::all_strings("abc", 7)) {
    const bool expected = s.size() >= 3 && s.ends_with("abb") && s.find('c') == std::string::npos;
    EXPECT_EQ(!testing::dfa_groups(dfa, s).empty(), expected) << s;
  }
  EXPECT_TRUE(testing::indistinguishable_pairs(dfa).empty());
}

TEST(ExprToDfa, RandomExpressionsAgainstBruteForce) {
  testing::RandomExpr random(2024);
  const auto inputs = testing::all_strings("abc", 5);
  for (int round = 0; round < 250; ++round) {
    std::vector<Expr> exprs;
    const int count = round % 4 == 0 ? 3 : 1;
    for (int i = 0; i < count; ++i) exprs.push_back(random(3));
    const NFA nfa = testing::build_nfa(exprs);
    const DFA dfa = testing::compile_exprs(exprs);
    EXPECT_EQ(dfa.states().empty(), false);
    for (const std::string& s : inputs) {
      std::vector<std::uint32_t> expected;
      for (std::size_t g = 0; g < exprs.size(); ++g) {
        if (testing::expr_matches(exprs[g], s)) expected.push_back(static_cast<std::uint32_t>(g));
      }
      ASSERT_EQ(testing::nfa_groups(nfa, s), expected) << "round " << round << " input '" << s << "'\n" << exprs[0];
      ASSERT_EQ(testing::dfa_groups(dfa, s), expected) << "round " << round << " input '" << s << "'\n" << exprs[0];
    }
    // Minimal when acyclic; with cycles the topological pre-partition may
    // keep equivalent states apart, and only the language is checked.
    if (!testing::has_byte_cycle(dfa)) EXPECT_TRUE(testing::indistinguishable_pairs(dfa).empty()) << "round " << round;
    EXPECT_EQ(testing::reference_futures(dfa), [&] {
      std::vector<std::vector<std::uint32_t>> out;
      for (const DFAState& st : dfa.states()) out.push_back(testing::members(st.possible_future_group_ids));
      return out;
    }()) << "round " << round;
  }
}

}  // namespace
}  // namespace quenlor::lexer
