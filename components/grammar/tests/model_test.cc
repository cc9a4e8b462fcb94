// The named and flat grammar models, expression NFAs and choice factoring.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include <absl/hash/hash.h>

#include "named_rules.h"
#include "quenlor/grammar/expr_nfa.h"
#include "quenlor/grammar/factoring.h"
#include "quenlor/grammar/grammar_def.h"
#include "quenlor/grammar/named_grammar.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/dfa.h"

namespace quenlor::grammar {
namespace {

using G = GrammarExpr;
using namespace testing;

// ---- named grammar model ----

TEST(NamedGrammarModel, EqualityAndHashing) {
  auto dfa_a = std::make_shared<lexer::DFA>(2);
  auto dfa_b = std::make_shared<lexer::DFA>(2);  // distinct object, equal content
  struct Case {
    G a, b;
    bool equal;
  };
  const Case cases[] = {
      {G::repeat(lit("a"), Quantifier::range(2, std::nullopt)), G::repeat(lit("a"), Quantifier::range(2, 2)), false},
      {G::repeat(lit("a"), Quantifier::range(2, 2)), G::repeat(lit("a"), Quantifier::range(2, 2)), true},
      {G::separated_sequence({{lit("a"), std::nullopt}}, lit(","), true),
       G::separated_sequence({{lit("a"), std::nullopt}}, lit(","), false), false},
      {G::lexer_dfa(dfa_a), G::lexer_dfa(dfa_b), true},
      {G::group(lit("a")), lit("a"), false},
      {ref("ab"), seq({ref("a"), ref("b")}), false},
      {alt({ref("a"), ref("b")}), seq({ref("a"), ref("b")}), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.a == c.b, c.equal);
    if (c.equal) {
      EXPECT_EQ(absl::HashOf(c.a), absl::HashOf(c.b));
      EXPECT_EQ(c.a.fast_hash(), c.b.fast_hash());
    } else {
      EXPECT_NE(c.a.fast_hash(), c.b.fast_hash());
    }
  }
  const G original = G::lexer_dfa(dfa_a);
  const G copy = original;  // NOLINT: the copy is the point
  EXPECT_EQ(copy.as<G::LexerDfa>()->dfa.get(), dfa_a.get());
}

TEST(NamedGrammarModel, Queries) {
  ExprNfaBuilder b;
  b.add_transition(0, lit("in_nfa"), 0);
  NamedGrammar g;
  g.rules = {nt("s", seq({lit("x"), G::subtract(lit("sub"), lit("y")), G::intersect(lit("int"), lit("z")), lit("x"),
                          lit(""), G::separated_sequence({{lit("item"), std::nullopt}}, lit("sep"), false)})),
             nt("f", G::expr_nfa(std::move(b).build())), t("term", lit("in_terminal")),
             NamedRule{"hidden", lit("q"), true, true}};
  EXPECT_EQ(g.emitted_anonymous_literals(), (std::set<std::string>{"in_nfa", "item", "sep", "x"}));
  const auto names = g.terminal_names_set();
  EXPECT_EQ(names.size(), 2u);
  EXPECT_TRUE(names.contains("hidden"));

  g.set_literal_lexer_partition("p1", {});
  EXPECT_TRUE(g.literal_lexer_partitions.empty());
  g.set_literal_lexer_partition("p1", {"a", "b"});
  g.set_literal_lexer_partition("p2", {"b"});
  EXPECT_EQ(g.literal_lexer_partitions, (std::map<std::string, std::string>{{"a", "p1"}, {"b", "p2"}}));
}

TEST(NamedGrammarModel, ErrorForms) {
  const Error e = Error::grammar_parse("bad \"x\"\n");
  EXPECT_EQ(e.to_string(), "Grammar parse error: bad \"x\"\n");
  EXPECT_EQ(e.debug_string(), "GrammarParse(\"bad \\\"x\\\"\\n\")");
}

TEST(NamedGrammarModel, DeepTreesDestroyAndMeasureWithoutRecursion) {
  G deep = lit("a");
  for (int i = 0; i < 200000; ++i) deep = G::repeat(std::move(deep), Quantifier::optional());
  EXPECT_EQ(grammar_expr_depth(deep), kMaxGrammarExprDepth + 1);
  EXPECT_EQ(grammar_expr_depth(G::sequence({lit("a"), G::group(lit("b"))})), 3u);
}

// ---- flat grammar model ----

TEST(GrammarDefModel, Queries) {
  GrammarDef def;
  def.terminals = {Terminal::literal(0, "\xFF" "a"), Terminal::pattern(1, "a*", false), Terminal::literal(2, ""),
                   Terminal::special_token(3, 9)};
  EXPECT_EQ(def.terminal_display_name(0), "\xEF\xBF\xBD" "a");
  EXPECT_EQ(def.terminal_display_name(3), "@token(9)");
  EXPECT_EQ(def.terminal_display_name(7), "T7");
  def.terminal_names[3] = "special";
  EXPECT_EQ(def.terminal_display_name(3), "special");
  EXPECT_EQ(def.num_nonterminals(), 0u);
  EXPECT_FALSE(def.start_is_nullable());

  using S = Symbol;
  struct Case {
    std::vector<Rule> rules;
    bool nullable;
  };
  const Case cases[] = {
      {{{0, {S::nonterminal(1), S::nonterminal(1)}}, {1, {}}}, true},                  // S -> A A, A -> eps
      {{{0, {S::terminal(1), S::terminal(2)}}}, true},                                  // nullable terminals
      {{{0, {S::nonterminal(1), S::terminal(0)}}, {1, {}}}, false},                     // a non-nullable terminal
      {{{0, {S::nonterminal(1)}}, {1, {S::nonterminal(0)}}}, false},                    // only cycles
      {{{0, {S::nonterminal(5)}}, {5, {S::terminal(3)}}, {5, {S::nonterminal(6)}}, {6, {}}}, true},
  };
  for (const Case& c : cases) {
    def.rules = c.rules;
    EXPECT_EQ(def.start_is_nullable(), c.nullable);
  }
  def.rules = {{0, {S::nonterminal(9)}}};
  EXPECT_EQ(def.num_nonterminals(), 10u);

  def.rules.clear();
  def.direct_regular_automaton = DirectRegularAutomaton{{DirectRegularState{false, {{1, {1}}}, {}},
                                                         DirectRegularState{true, {}, {}}},
                                                        {0, 42}};
  EXPECT_TRUE(def.start_is_nullable());  // through nullable terminal 1; state 42 ignored
  EXPECT_TRUE(Terminal::pattern(0, "a*", true).is_nullable());
  EXPECT_FALSE(Terminal::special_token(0, 1).is_nullable());
}

// A terminal's own language is empty, as far as its structure decides.
TEST(GrammarDef, TerminalMatchesNothingAgreesWithEnumeration) {
  using E = lexer::Expr;
  const E a = E::u8seq("a"), b = E::u8seq("b");
  struct Case {
    Terminal terminal;
    bool empty;
  };
  const Case cases[] = {
      {Terminal::literal(0, ""), false},
      {Terminal::special_token(0, 7), false},
      {Terminal::pattern(0, "[^\\x00-\\U0010FFFF]", true), true},
      {Terminal::pattern(0, "a|[^\\x00-\\xff]", false), false},
      {Terminal::expr(0, E::u8class(base::U8Set{})), true},
      {Terminal::expr(0, E::choice({})), true},
      {Terminal::expr(0, E::seq({a, E::u8class(base::U8Set{})})), true},
      {Terminal::expr(0, E::repeat(E::u8class(base::U8Set{}), 0, 3)), false},  // the empty text
      {Terminal::expr(0, E::repeat(E::u8class(base::U8Set{}), 1, std::nullopt)), true},
      {Terminal::expr(0, E::intersect(a, E::u8class(base::U8Set{}))), true},
      {Terminal::expr(0, E::intersect(a, b)), false},  // undecided without an automaton
      {Terminal::expr(0, E::intersect(E::repeat(a, 0, std::nullopt), E::repeat(a, 2, 2))), false},
      {Terminal::expr(0, E::exclude(a, a)), true},
      {Terminal::expr(0, E::exclude(E::repeat(a, 0, 1), E::epsilon())), false},
      {Terminal::expr(0, E::exclude(E::epsilon(), E::epsilon())), true},
      {Terminal::expr(0, E::exclude(E::epsilon(), a)), false},
      {Terminal::expr(0, E::shared(E::exclude(a, a))), true},
  };
  for (const Case& c : cases) EXPECT_EQ(c.terminal.matches_nothing(), c.empty) << c.terminal.name();
}

TEST(GrammarDef, ProductiveRulesSkipDeadTerminalsAndCycles) {
  using S = Symbol;
  const std::vector<Rule> rules = {
      {0, {S::terminal(0)}},                       // live
      {0, {S::terminal(1), S::nonterminal(1)}},    // a dead terminal
      {1, {S::terminal(0)}},                       // live, though only a dead rule names it
      {2, {S::nonterminal(2), S::terminal(0)}},    // a cycle with no way out
      {3, {S::nonterminal(1), S::nonterminal(1)}}, // both occurrences released
  };
  EXPECT_EQ(productive_rules(rules, {false, true}), (std::vector<bool>{true, false, true, false, true}));
  EXPECT_EQ(productive_rules(rules, {}), (std::vector<bool>{true, true, true, false, true}));
}

// ---- expression NFAs ----

TEST(ExprNfa, BuilderInternsSymbols) {
  ExprNfaBuilder b;
  EXPECT_EQ(b.add_symbol(lit("a")), 0u);
  EXPECT_EQ(b.add_symbol(lit("b")), 1u);
  EXPECT_EQ(b.add_symbol(lit("a")), 0u);
  const ExprNFA nfa = std::move(b).build();
  EXPECT_EQ(nfa.symbols.size(), 2u);
  EXPECT_EQ(nfa.nfa.start_states, std::vector<fa::StateId>{0});
  ExprNFA flagged = nfa;
  flagged.direct_regular = true;
  flagged = std::move(flagged).with_state_names({"start"});
  EXPECT_EQ(flagged, nfa);
  EXPECT_EQ(absl::HashOf(G::expr_nfa(flagged)), absl::HashOf(G::expr_nfa(nfa)));
}

fa::NFA make_nfa(std::size_t n, std::vector<fa::StateId> starts,
                 std::vector<std::tuple<fa::StateId, fa::Label, fa::StateId>> edges,
                 std::vector<std::pair<fa::StateId, fa::StateId>> epsilons, std::vector<fa::StateId> accepting) {
  fa::NFA nfa({}, std::move(starts));
  for (std::size_t i = 0; i < n; ++i) nfa.add_state();
  for (auto [from, label, to] : edges) nfa.add_transition(from, label, to);
  for (auto [from, to] : epsilons) nfa.add_epsilon(from, to);
  for (auto s : accepting) nfa.states[s].is_accepting = true;
  return nfa;
}

TEST(ExprNfa, Determinization) {
  // No states or no start states: one non-accepting state.
  EXPECT_EQ(determinize_nfa(fa::NFA({}, {})), fa::DFA());
  EXPECT_EQ(determinize_nfa(make_nfa(2, {}, {{0, 1, 1}}, {}, {1})), fa::DFA());

  // Two starts: state 0 is their union; a cycle is fine here.
  const fa::NFA two = make_nfa(3, {0, 1}, {{0, 0, 2}, {1, 1, 2}, {2, 0, 2}}, {}, {2});
  fa::DFA expected({}, 0);
  expected.add_state();
  expected.add_state();
  expected.add_transition(0, 0, 1);
  expected.add_transition(0, 1, 1);
  expected.add_transition(1, 0, 1);
  expected.states[1].is_accepting = true;
  EXPECT_EQ(determinize_nfa(two), expected);

  // Labels 0 and 5000 (ordered maps) and 0 and 4095 (dense area) number
  // alike; out-of-range targets give no transition.
  for (fa::Label big : {5000, 4095}) {
    const fa::NFA nfa = make_nfa(3, {0}, {{0, 0, 1}, {0, big, 2}, {0, 0, 2}, {1, 7, 9}}, {{1, 2}}, {2});
    const fa::DFA dfa = determinize_nfa(nfa);
    ASSERT_EQ(dfa.states.size(), 3u) << big;
    EXPECT_EQ(dfa.states[0].transitions.at(0), 1u);
    EXPECT_EQ(dfa.states[0].transitions.at(big), 2u);
    EXPECT_TRUE(dfa.states[1].transitions.empty());
    EXPECT_TRUE(dfa.states[1].is_accepting);
  }
}

TEST(ExprNfa, DeterminizeAndMinimize) {
  ExprNfaBuilder b;  // a* b, written with a redundant copy of the loop
  const auto s1 = b.add_state(), s2 = b.add_state();
  b.add_transition(0, lit("a"), 0);
  b.add_epsilon(0, s1);
  b.add_transition(s1, lit("a"), s1);
  b.add_transition(s1, lit("b"), s2);
  b.nfa().states[s2].is_accepting = true;
  const fa::DFA cyclic = std::move(b).build().determinize_and_minimize();
  EXPECT_EQ(cyclic.states.size(), 2u);

  ExprNfaBuilder f;  // a | b, finite
  const auto end = f.add_state();
  f.add_transition(0, lit("a"), end);
  f.add_transition(0, lit("b"), end);
  f.nfa().states[end].is_accepting = true;
  const ExprNFA finite = std::move(f).build();
  const ExprNFA minimized = ExprNFA(finite).into_determinized_and_minimized();
  EXPECT_TRUE(minimized.from_minimized_dfa);
  EXPECT_EQ(minimized.nfa.start_states.size(), 1u);
  EXPECT_EQ(minimized.determinize_and_minimize(), *minimized.minimized_dfa);
  EXPECT_EQ(minimized.nfa.states.size(), 2u);
}

TEST(ExprNfa, ClosureGenerationWraps) {
  const fa::NFA nfa = make_nfa(3, {0}, {}, {{0, 1}, {1, 0}}, {});
  EpsilonClosureCache cache(nfa);
  cache.generation = std::numeric_limits<std::uint32_t>::max();
  cache.stamps.assign(3, 1);
  EXPECT_EQ(cache.union_({0, 2, 7}), (std::vector<fa::StateId>{0, 1, 2}));
  EXPECT_EQ(cache.generation, 1u);
}

// Closures and their unions against a naive fixpoint, on random epsilon
// graphs with cycles, self loops and states without epsilon edges.
TEST(ExprNfa, ClosuresMatchTheNaiveFixpoint) {
  std::mt19937 rng(5);
  for (int round = 0; round < 200; ++round) {
    const std::size_t n = 1 + rng() % 12;
    std::vector<std::pair<fa::StateId, fa::StateId>> epsilons;
    for (std::size_t e = 0, count = rng() % (2 * n); e < count; ++e) {
      epsilons.emplace_back(static_cast<fa::StateId>(rng() % n), static_cast<fa::StateId>(rng() % n));
    }
    const fa::NFA nfa = make_nfa(n, {0}, {}, epsilons, {});
    EpsilonClosureCache cache(nfa);
    std::vector<fa::StateId> sources;
    for (std::size_t k = 0, count = rng() % 4; k < count; ++k) sources.push_back(static_cast<fa::StateId>(rng() % n));
    std::set<fa::StateId> naive(sources.begin(), sources.end());
    for (bool grew = true; grew;) {
      grew = false;
      for (auto [from, to] : epsilons) {
        if (naive.contains(from)) grew = naive.insert(to).second || grew;
      }
    }
    EXPECT_EQ(cache.union_(sources), std::vector<fa::StateId>(naive.begin(), naive.end())) << "round " << round;
  }
}

// ---- choice factoring ----

TEST(Factoring, FastPathAndMerging) {
  NamedGrammar unchanged;
  unchanged.rules = {nt("s", alt({lit("a"), lit("b")})), nt("_x", alt({G::regex("a"), lit("b")})), t("_t", lit("c"))};
  EXPECT_EQ(factor_named_grammar(unchanged), unchanged);

  NamedGrammar dup;
  dup.rules = {nt("s", alt({lit("x"), lit("w")})), nt("other", lit("o")), nt("s", lit("y")), nt("s", lit("z"))};
  const NamedGrammar merged = factor_named_grammar(dup);
  ASSERT_EQ(merged.rules.size(), 2u);
  EXPECT_EQ(merged.rules[0], nt("s", alt({lit("x"), lit("w"), lit("y"), lit("z")})));
}

TEST(Factoring, KeyValueAlternatives) {
  NamedGrammar g;
  g.rules = {nt("_u", alt({seq({lit("K1"), lit(":"), ref("V")}), seq({lit("K2"), lit(":"), ref("V")}), lit("N")})),
             nt("V", alt({lit("v"), seq({lit("["), ref("V"), lit("]")})})), nt("___u_keys", lit("taken"))};
  const NamedGrammar out = factor_named_grammar(g);
  ASSERT_EQ(out.rules.size(), 4u);
  EXPECT_EQ(out.rules[0], nt("___u_keys_1", alt({lit("K1"), lit("K2")})));
  EXPECT_EQ(out.rules[1], nt("_u", alt({lit("N"), seq({ref("___u_keys_1"), lit(":"), ref("V")})})));

  NamedGrammar safe;
  safe.rules = {nt("_a", alt({lit("x"), lit("y")})), nt("_b", alt({lit("x"), lit("y")}))};
  const NamedGrammar shared = factor_named_grammar(safe);
  ASSERT_EQ(shared.rules.size(), 3u);
  EXPECT_EQ(shared.rules[0], nt("___a_safe", alt({lit("x"), lit("y")})));
  EXPECT_EQ(shared.rules[1], nt("_a", ref("___a_safe")));
  EXPECT_EQ(shared.rules[2], nt("_b", ref("___a_safe")));
}

}  // namespace
}  // namespace quenlor::grammar
