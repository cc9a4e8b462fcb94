// Automaton rule bodies: the four emissions, their failures, and the
// ahead-of-time determinization, checked by exact shapes where the shape is
// the point and against brute-force languages otherwise.
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <cstdlib>

#include "grammar/ast/lowerer.h"
#include "language_reference.h"
#include "named_rules.h"
#include "quenlor/grammar/expr_nfa.h"
#include "quenlor/grammar/lower.h"
#include "quenlor/invariant/testing/scoped_env.h"

namespace quenlor::grammar {
namespace {

using G = GrammarExpr;
using testing::Lang;
using testing::lit;
using testing::nt;

NamedGrammar grammar_from_first_rule(std::vector<NamedRule> rules) {
  NamedGrammar g;
  g.rules = std::move(rules);
  g.start = g.rules.front().name;
  return g;
}

using ::quenlor::test_support::ScopedEnv;

enum class Mode { DirectRegular, NfaRules, CachedDfa, Determinized };

// (a|b)* c  with a nullable d? before the loop, built with an epsilon edge.
ExprNFA sample_nfa() {
  ExprNfaBuilder b;
  const auto loop = b.add_state();
  const auto end = b.add_state();
  b.add_epsilon(0, loop);
  b.add_transition(0, lit("d"), loop);
  b.add_transition(loop, G::choice({lit("a"), lit("b")}), loop);
  b.add_transition(loop, G::sequence({lit("c"), lit("e")}), end);
  b.nfa().states[end].is_accepting = true;
  return std::move(b).build();
}

ExprNFA with_mode(ExprNFA a, Mode mode) {
  switch (mode) {
    case Mode::DirectRegular:
      a.emit_without_determinization = a.direct_regular = true;
      break;
    case Mode::NfaRules:
      a.emit_without_determinization = true;
      break;
    case Mode::CachedDfa:
      a = std::move(a).into_determinized_and_minimized();
      break;
    case Mode::Determinized:
      break;
  }
  return a;
}

// Strings up to length k of a direct-regular automaton over literal terminals.
Lang direct_regular_language(const GrammarDef& def, std::size_t k) {
  const DirectRegularAutomaton& a = *def.direct_regular_automaton;
  std::vector<Lang> at(a.states.size());
  for (auto s : a.start_states) at[s].insert("");
  for (bool changed = true; changed;) {
    changed = false;
    for (std::size_t q = 0; q < at.size(); ++q) {
      for (auto t : a.states[q].epsilons) {
        for (const std::string& s : Lang(at[q])) changed |= at[t].insert(s).second;
      }
      for (const auto& [terminal, targets] : a.states[q].transitions) {
        const auto* lit = def.terminals[terminal].as<Terminal::Literal>();
        const Lang l = testing::concat(at[q], Lang{lit->bytes}, k);
        for (auto t : targets) {
          for (const std::string& s : l) changed |= at[t].insert(s).second;
        }
      }
    }
  }
  Lang out;
  for (std::size_t q = 0; q < at.size(); ++q) {
    if (a.states[q].is_accepting) out.insert(at[q].begin(), at[q].end());
  }
  return out;
}

// d? (a|b) (ce | c), acyclic, so that a cached DFA is emitted as it is.
ExprNFA acyclic_nfa() {
  ExprNfaBuilder b;
  const auto mid = b.add_state();
  const auto end = b.add_state();
  const auto tail = b.add_state();
  b.add_transition(0, G::repeat(lit("d"), Quantifier::optional()), mid);
  b.add_transition(mid, G::choice({lit("a"), lit("b")}), end);
  b.add_transition(end, lit("c"), tail);
  b.add_transition(end, G::sequence({lit("c"), lit("e")}), tail);
  b.nfa().states[tail].is_accepting = true;
  return std::move(b).build();
}

TEST(ExprNfaEmit, EveryModeDerivesTheAutomatonsLanguage) {
  for (ExprNFA (*make)() : {&sample_nfa, &acyclic_nfa}) {
    const NamedGrammar plain = grammar_from_first_rule({nt("s", G::expr_nfa(make()))});
    const Lang expected = testing::NamedLanguage(plain, 7).of("s");
    ASSERT_GE(expected.size(), 4u);
    for (Mode mode : {Mode::DirectRegular, Mode::NfaRules, Mode::CachedDfa, Mode::Determinized}) {
      auto def = lower(grammar_from_first_rule({nt("s", G::expr_nfa(with_mode(make(), mode)))}));
      ASSERT_TRUE(def.has_value()) << def.error().to_string();
      if (mode == Mode::DirectRegular) {
        EXPECT_TRUE(def->rules.empty());
        EXPECT_EQ(direct_regular_language(*def, 7), expected);
      } else {
        EXPECT_FALSE(def->direct_regular_automaton.has_value());
        EXPECT_EQ(testing::flat_language(*def, 7), expected) << static_cast<int>(mode);
      }
    }
  }
  EXPECT_TRUE(testing::NamedLanguage(grammar_from_first_rule({nt("s", G::expr_nfa(sample_nfa()))}), 7).of("s").contains("dabce"));
}

TEST(ExprNfaEmit, NfaRulesShape) {
  // Two start states, an epsilon edge and a spliced sequence label:
  // N[s] -> eps per start, N[t] -> N[j] per epsilon, N[w] -> N[j] S per edge.
  ExprNfaBuilder b;
  const auto q1 = b.add_state();
  const auto q2 = b.add_state();
  b.nfa().start_states.push_back(q1);
  b.add_epsilon(q1, q2);
  b.add_transition(0, G::sequence({lit("x"), lit("y")}), q2);
  b.nfa().states[q2].is_accepting = true;
  ExprNFA a = std::move(b).build();
  a.emit_without_determinization = true;
  auto def = lower(grammar_from_first_rule({nt("s", G::expr_nfa(std::move(a)))}));
  ASSERT_TRUE(def.has_value()) << def.error().to_string();
  using S = Symbol;
  const std::vector<Rule> expected{{1, {}},
                                   {2, {}},
                                   {3, {S::nonterminal(1), S::terminal(0), S::terminal(1)}},
                                   {3, {S::nonterminal(2)}},
                                   {0, {S::nonterminal(3)}}};
  EXPECT_EQ(def->rules, expected);
}

TEST(ExprNfaEmit, CachedDfaSkipsEdgesOutOfRange) {
  ExprNfaBuilder b;
  const auto end = b.add_state();
  b.add_transition(0, lit("a"), end);
  b.nfa().states[end].is_accepting = true;
  ExprNFA a = std::move(b).build().into_determinized_and_minimized();
  ExprNFA broken = a;
  broken.minimized_dfa->states[broken.minimized_dfa->start_state].transitions[1] = 99;
  broken.symbols.push_back(lit("z"));
  auto def = lower(grammar_from_first_rule({nt("s", G::expr_nfa(std::move(broken)))}));
  ASSERT_TRUE(def.has_value()) << def.error().to_string();
  EXPECT_EQ(testing::flat_language(*def, 3), (Lang{"a"}));
}

TEST(ExprNfaEmit, Failures) {
  auto nfa_with = [](auto&& edit, Mode mode) {
    ExprNfaBuilder b;
    const auto end = b.add_state();
    b.add_transition(0, lit("a"), end);
    b.nfa().states[end].is_accepting = true;
    ExprNFA a = with_mode(std::move(b).build(), mode);
    edit(a);
    return G::expr_nfa(std::move(a));
  };
  auto negative = [](ExprNFA& a) {
    a.nfa.states[0].transitions[-1].push_back(1);
    if (a.minimized_dfa) a.minimized_dfa->states[a.minimized_dfa->start_state].transitions[-1] = 0;
  };
  auto past_symbols = [](ExprNFA& a) { a.nfa.states[0].transitions[5].push_back(1); };
  auto no_starts = [](ExprNFA& a) { a.nfa.start_states.clear(); };
  auto bad_start = [](ExprNFA& a) { a.nfa.start_states.push_back(7); };
  auto bad_epsilon = [](ExprNFA& a) { a.nfa.states[1].epsilons.push_back(9); };
  auto bad_target = [](ExprNFA& a) { a.nfa.states[0].transitions[0].push_back(9); };
  auto nested = [](ExprNFA& a) { a.symbols[0] = G::separated_sequence({{lit("x"), std::nullopt}}, lit(","), false); };
  auto nonterminal_ref = [](ExprNFA& a) { a.symbols[0] = G::ref("s"); };
  auto keep = [](ExprNFA&) {};

  const std::pair<NamedGrammar, std::string> cases[] = {
      {grammar_from_first_rule({nt("s", nfa_with(negative, Mode::DirectRegular))}), "ExprNFA transition label -1 is negative"},
      {grammar_from_first_rule({nt("s", nfa_with(negative, Mode::NfaRules))}), "ExprNFA transition label -1 is negative"},
      {grammar_from_first_rule({nt("s", nfa_with(negative, Mode::CachedDfa))}), "ExprNFA transition label -1 is not a valid symbol index"},
      {grammar_from_first_rule({nt("s", nfa_with(negative, Mode::Determinized))}),
       "ExprNFA transition label -1 is not a valid symbol index"},
      {grammar_from_first_rule({nt("s", nfa_with(past_symbols, Mode::DirectRegular))}),
       "ExprNFA transition label 5 is not a valid symbol index"},
      {grammar_from_first_rule({nt("s", nfa_with(past_symbols, Mode::NfaRules))}),
       "ExprNFA transition label 5 is not a valid symbol index"},
      {grammar_from_first_rule({nt("s", nfa_with(no_starts, Mode::NfaRules))}),
       "ExprNFA direct emission requires at least one start state"},
      {grammar_from_first_rule({nt("s", nfa_with(bad_start, Mode::NfaRules))}), "ExprNFA start state 7 is out of range for 2 states"},
      {grammar_from_first_rule({nt("s", nfa_with(bad_epsilon, Mode::NfaRules))}),
       "ExprNFA epsilon transition from state 1 targets out-of-range state 9"},
      {grammar_from_first_rule({nt("s", nfa_with(bad_target, Mode::NfaRules))}),
       "ExprNFA transition from state 0 targets out-of-range state 9"},
      {grammar_from_first_rule({nt("s", nfa_with(nested, Mode::DirectRegular))}), "unsupported nested expression in direct regular edge"},
      {grammar_from_first_rule({nt("s", nfa_with(nonterminal_ref, Mode::DirectRegular))}),
       "direct regular edge references nonterminal rule s"},
      {grammar_from_first_rule({nt("s", nfa_with(keep, Mode::DirectRegular)), nt("t", nfa_with(keep, Mode::DirectRegular))}),
       "multiple direct regular parser automata in one grammar"},
  };
  for (const auto& [g, message] : cases) {
    auto r = lower(g);
    ASSERT_FALSE(r.has_value()) << message;
    EXPECT_EQ(r.error(), Error::grammar_parse(message));
  }

  // Mode 4 refuses a DFA edge past the state count.
  fa::DFA dfa;
  dfa.states[0].transitions[0] = 3;
  detail::Lowerer l;
  l.max_rules = 100;
  ExprNFA a(fa::NFA(), {lit("a")});
  try {
    l.emit_expr_dfa_leftlinear(0, a, dfa);
    ADD_FAILURE() << "no failure";
  } catch (const detail::LoweringFailure& f) {
    EXPECT_EQ(f.message, "ExprNFA transition from state 0 targets out-of-range state 3");
  }
}

TEST(ExprNfaEmit, DirectRegularWithoutStartStates) {
  ExprNfaBuilder b;
  b.nfa().states[0].is_accepting = true;
  ExprNFA a = with_mode(std::move(b).build(), Mode::DirectRegular);
  a.nfa.start_states.clear();
  auto def = lower(grammar_from_first_rule({nt("s", G::expr_nfa(std::move(a)))}));
  ASSERT_TRUE(def.has_value()) << def.error().to_string();
  ASSERT_TRUE(def->direct_regular_automaton.has_value());
  EXPECT_TRUE(def->direct_regular_automaton->start_states.empty());
  EXPECT_EQ(def->direct_regular_automaton->states.size(), 1u);
}

DirectRegularAutomaton direct_regular_of(G edge) {
  ExprNfaBuilder b;
  const auto end = b.add_state();
  b.add_transition(0, std::move(edge), end);
  b.nfa().states[end].is_accepting = true;
  auto def = lower(grammar_from_first_rule({nt("s", G::expr_nfa(with_mode(std::move(b).build(), Mode::DirectRegular)))}));
  EXPECT_TRUE(def.has_value()) << def.error().to_string();
  return def.has_value() ? *def->direct_regular_automaton : DirectRegularAutomaton{};
}

TEST(ExprNfaEmit, DirectRegularRangeEdges) {
  // {2,}: 0 -a-> 2 -a-> 3, then at 3 an epsilon to the end and a loop through 4.
  const DirectRegularAutomaton at_least_two = direct_regular_of(G::repeat(lit("a"), Quantifier::range(2, std::nullopt)));
  ASSERT_EQ(at_least_two.states.size(), 5u);
  EXPECT_EQ(at_least_two.states[0].transitions, (std::map<std::uint32_t, std::vector<std::uint32_t>>{{0, {2}}}));
  EXPECT_EQ(at_least_two.states[2].transitions, (std::map<std::uint32_t, std::vector<std::uint32_t>>{{0, {3}}}));
  EXPECT_EQ(at_least_two.states[3].transitions, (std::map<std::uint32_t, std::vector<std::uint32_t>>{{0, {4}}}));
  EXPECT_EQ(at_least_two.states[3].epsilons, (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(at_least_two.states[4].epsilons, (std::vector<std::uint32_t>{3}));
  EXPECT_TRUE(at_least_two.states[1].is_accepting);

  const DirectRegularAutomaton none = direct_regular_of(G::repeat(lit("a"), Quantifier::range(0, 0)));
  ASSERT_EQ(none.states.size(), 2u);
  EXPECT_EQ(none.states[0].epsilons, (std::vector<std::uint32_t>{1}));
  EXPECT_TRUE(none.states[0].transitions.empty());

  // Languages of the other range shapes and repeats.
  const std::pair<G, Lang> cases[] = {
      {G::repeat(lit("a"), Quantifier::range(1, 3)), {"a", "aa", "aaa"}},
      {G::repeat(lit("a"), Quantifier::range(3, 1)), {}},
      {G::repeat(lit("a"), Quantifier::range(0, std::nullopt)), {"", "a", "aa", "aaa", "aaaa"}},
      {G::repeat(lit("a"), Quantifier::one_or_more()), {"a", "aa", "aaa", "aaaa"}},
      {G::repeat(G::sequence({lit("a"), lit("b")}), Quantifier::optional()), {"", "ab"}},
      {G::choice({G::sequence({}), lit("b"), G::epsilon()}), {"", "b"}},
  };
  for (const auto& [edge, expected] : cases) {
    ExprNfaBuilder b;
    const auto end = b.add_state();
    b.add_transition(0, edge, end);
    b.nfa().states[end].is_accepting = true;
    auto def = lower(grammar_from_first_rule({nt("s", G::expr_nfa(with_mode(std::move(b).build(), Mode::DirectRegular)))}));
    ASSERT_TRUE(def.has_value()) << def.error().to_string();
    EXPECT_EQ(direct_regular_language(*def, 4), expected);
  }
}

TEST(ExprNfaEmit, DirectRegularEdgeThroughTerminalRules) {
  // An edge naming a terminal rule lowered before it reuses its id; one
  // lowered after it registers the rule under its own name.
  ExprNfaBuilder b;
  const auto end = b.add_state();
  b.add_transition(0, G::sequence({G::ref("EARLY"), G::ref("LATE")}), end);
  b.nfa().states[end].is_accepting = true;
  NamedGrammar g = grammar_from_first_rule({NamedRule{"EARLY", lit("e"), true, false},
                            nt("s", G::expr_nfa(with_mode(std::move(b).build(), Mode::DirectRegular))),
                            NamedRule{"LATE", lit("l"), true, false}});
  g.start = "s";
  auto def = lower(g);
  ASSERT_TRUE(def.has_value()) << def.error().to_string();
  EXPECT_EQ(def->terminal_names.at(0), "EARLY");
  EXPECT_EQ(def->terminal_names.at(1), "LATE");
  EXPECT_EQ(def->direct_regular_automaton->states[0].transitions.begin()->first, 0u);
}

TEST(ExprNfaEmit, ParallelAndSequentialDeterminizationAgree) {
  std::vector<NamedRule> rules{nt("s", G::sequence({G::ref("r0"), G::ref("r1"), G::ref("r2"), G::ref("r3"), G::ref("r4")}))};
  for (int i = 0; i < 5; ++i) {
    ExprNfaBuilder b;
    std::vector<fa::StateId> states{0};
    for (int k = 0; k <= i + 2; ++k) states.push_back(b.add_state());
    for (std::size_t k = 0; k + 1 < states.size(); ++k) {
      b.add_transition(states[k], lit(std::string(1, static_cast<char>('a' + k))), states[k + 1]);
      b.add_transition(states[k], lit("x"), states[(k * 7 + static_cast<std::size_t>(i)) % states.size()]);
    }
    b.nfa().states[states.back()].is_accepting = true;
    rules.push_back(nt("r" + std::to_string(i), G::expr_nfa(std::move(b).build())));
  }
  const NamedGrammar g = grammar_from_first_rule(std::move(rules));
  tbb::task_arena arena(4);
  auto lower_with = [&](const char* min_candidates) {
    ScopedEnv c("QUENLOR_AST_LOWER_EXPR_DFA_PARALLEL_MIN_CANDIDATES", min_candidates);
    ScopedEnv w("QUENLOR_AST_LOWER_EXPR_DFA_PARALLEL_MIN_WORK", "1000000");
    return arena.execute([&] {
      EXPECT_EQ(detail::determinize_expr_dfas_in_parallel(5, 100, detail::Settings::read()), std::string(min_candidates) == "0");
      return lower(g);
    });
  };
  auto sequential = lower_with("1000000");
  auto parallel = lower_with("0");
  ASSERT_TRUE(sequential.has_value() && parallel.has_value());
  EXPECT_EQ(*sequential, *parallel);
}

TEST(ExprNfaEmit, ParallelThresholds) {
  tbb::task_arena pool(2);
  tbb::task_arena single(1);
  auto decide = [](tbb::task_arena& arena, std::size_t candidates, std::size_t work) {
    return arena.execute([&] { return detail::determinize_expr_dfas_in_parallel(candidates, work, detail::Settings::read()); });
  };
  {
    ScopedEnv w("QUENLOR_AST_LOWER_EXPR_DFA_PARALLEL_MIN_WORK", nullptr);
    ScopedEnv c("QUENLOR_AST_LOWER_EXPR_DFA_PARALLEL_MIN_CANDIDATES", nullptr);
    EXPECT_FALSE(decide(pool, 1, 511));
    EXPECT_TRUE(decide(pool, 1, 512));
    EXPECT_TRUE(decide(pool, 4, 0));
    EXPECT_FALSE(decide(single, 4, 512));
  }
  {
    ScopedEnv w("QUENLOR_AST_LOWER_EXPR_DFA_PARALLEL_MIN_WORK", " +100 ");
    EXPECT_TRUE(decide(pool, 1, 511));
    EXPECT_FALSE(decide(pool, 1, 99));
    EXPECT_FALSE(decide(single, 1, 511));
  }
  for (const char* fallback : {"-1", "", "+", "1x", "99999999999999999999999"}) {
    ScopedEnv w("QUENLOR_AST_LOWER_EXPR_DFA_PARALLEL_MIN_WORK", fallback);
    EXPECT_FALSE(decide(pool, 1, 511)) << fallback;
    EXPECT_TRUE(decide(pool, 1, 512)) << fallback;
  }
}

}  // namespace
}  // namespace quenlor::grammar
