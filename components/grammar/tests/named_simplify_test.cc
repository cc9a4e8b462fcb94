// Named-grammar simplification: the rewrite table, idempotence, and language
// preservation on random grammars against the brute-force reference.
#include <gtest/gtest.h>

#include <random>

#include "language_reference.h"
#include "named_rules.h"
#include "quenlor/grammar/named_simplify.h"

namespace quenlor::grammar {
namespace {

using G = GrammarExpr;
using testing::alt;
using testing::lit;
using testing::range;
using testing::seq;

G rep(G x, Quantifier q) { return G::repeat(std::move(x), q); }
G star(G x) { return rep(std::move(x), Quantifier::zero_or_more()); }
G plus(G x) { return rep(std::move(x), Quantifier::one_or_more()); }
G opt(G x) { return rep(std::move(x), Quantifier::optional()); }
const G eps = G::epsilon();
const G none = alt({});

TEST(NamedSimplify, RewriteTable) {
  struct Case {
    const char* name;
    G input;
    G expected;
  };
  const G a = lit("a"), b = lit("b"), c = lit("c");
  const std::vector<Case> cases = {
      {"sequence drops epsilons", seq({eps, a, eps}), a},
      {"empty sequence", seq({}), eps},
      {"sequence with nothing", seq({a, none, b}), none},
      {"nothing inside a nested item", seq({a, seq({b, none})}), none},
      {"choice drops nothing", alt({none, a}), a},
      {"choice of nothings", alt({none, none}), none},
      {"choice keeps epsilon", alt({eps, a}), alt({eps, a})},
      {"choice keeps duplicates", alt({a, alt({a, b})}), alt({a, a, b})},
      {"sequence of one choice", seq({eps, alt({a, b})}), alt({a, b})},
      {"nested sequences flatten in order", seq({a, seq({b, seq({c, a}), b}), c}), seq({a, b, c, a, b, c})},
      {"(a*)*", star(star(a)), star(a)},
      {"(a?)+", plus(opt(a)), star(a)},
      {"(a+)?", opt(plus(a)), star(a)},
      {"(a*)+", plus(star(a)), star(a)},
      {"(a+)*", star(plus(a)), star(a)},
      {"(a+)+", plus(plus(a)), plus(a)},
      {"(a?)?", opt(opt(a)), opt(a)},
      {"(a?)*", star(opt(a)), star(a)},
      {"range 0..1", range(a, 0, 1), opt(a)},
      {"range 0..1 of a+", range(plus(a), 0, 1), star(a)},
      {"range 1..1", range(seq({a, eps}), 1, 1), a},
      {"range 0..0", range(a, 0, 0), eps},
      {"range 0.. stays", range(a, 0, std::nullopt), range(a, 0, std::nullopt)},
      {"range 1.. stays", range(a, 1, std::nullopt), range(a, 1, std::nullopt)},
      {"range 2..3 stays", range(a, 2, 3), range(a, 2, 3)},
      {"range inside * stays wrapped", star(range(a, 2, 3)), star(range(a, 2, 3))},
      {"range inside ? stays wrapped", opt(range(a, 0, std::nullopt)), opt(range(a, 0, std::nullopt))},
      {"range of nothing from 0", range(none, 0, 4), eps},
      {"range of nothing from 1", range(none, 1, 4), none},
      {"+ of nothing", plus(none), none},
      {"* of nothing", star(none), eps},
      {"? of nothing", opt(none), eps},
      {"+ of epsilon", plus(seq({})), eps},
      {"* of epsilon", star(eps), eps},
      {"group is not entered", G::group(seq({a})), G::group(seq({a}))},
      {"operands of - and &", G::subtract(seq({a}), alt({b, none})), G::subtract(a, b)},
      {"intersect operands", G::intersect(opt(opt(a)), seq({eps})), G::intersect(opt(a), eps)},
      {"separated sequence keeps its shape",
       G::separated_sequence({{seq({a}), Quantifier::optional()}, {alt({none, b}), std::nullopt}}, seq({eps, c}), true),
       G::separated_sequence({{a, Quantifier::optional()}, {b, std::nullopt}}, c, true)},
      {"leaves", G::ref("x"), G::ref("x")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(simplify_expr(c.input), c.expected) << c.name;
    EXPECT_EQ(simplify_expr(simplify_expr(c.input)), c.expected) << c.name << " (twice)";
  }
  EXPECT_EQ(simplify_optional(seq({a})), opt(a));
  EXPECT_EQ(simplify_optional(star(a)), star(a));
  EXPECT_EQ(simplify_optional(seq({none})), eps);
}

TEST(NamedSimplify, AutomatonSymbolsSimplifyInPlace) {
  ExprNfaBuilder builder;
  const auto s0 = builder.add_state();
  const auto s1 = builder.add_state();
  builder.add_transition(s0, seq({lit("a")}), s1);
  builder.add_transition(s1, alt({lit("a"), none}), s1);
  G e = G::expr_nfa(std::move(builder).build());
  G out = simplify_expr(e);
  const ExprNFA& before = *e.as<G::ExprNFA>()->automaton;
  const ExprNFA& after = *out.as<G::ExprNFA>()->automaton;
  EXPECT_EQ(after.nfa, before.nfa);
  ASSERT_EQ(after.symbols.size(), 2u);  // equal symbols are not merged
  EXPECT_EQ(after.symbols[0], lit("a"));
  EXPECT_EQ(after.symbols[1], lit("a"));
}

TEST(NamedSimplify, GrammarPassTouchesOnlyBodies) {
  NamedGrammar g;
  g.rules = {{"s", seq({G::ref("t"), eps}), false, false}, {"t", alt({lit("x"), none}), true, true}};
  g.start = "s";
  g.ignore = "t";
  g.terminal_lexer_partitions = {{"t", "p"}};
  NamedGrammar expected = g;
  expected.rules[0].expr = G::ref("t");
  expected.rules[1].expr = lit("x");
  simplify_named_grammar_expressions(g);
  EXPECT_EQ(g, expected);
}

TEST(NamedSimplify, TooDeepTreeIsLeftAsItCame) {
  G deep = lit("a");
  for (std::size_t i = 0; i < kMaxGrammarExprDepth + 10; ++i) deep = seq({std::move(deep)});
  const G copy = deep;
  EXPECT_EQ(simplify_expr(std::move(deep)), copy);
  G shallow = lit("a");
  for (std::size_t i = 0; i + 1 < kMaxGrammarExprDepth; ++i) shallow = seq({std::move(shallow)});
  EXPECT_EQ(simplify_expr(std::move(shallow)), lit("a"));
}

// Random trees over two literals, three rules and every construction the
// pass rewrites, with epsilons and empty choices planted often.
class RandomGrammar {
 public:
  explicit RandomGrammar(std::uint32_t seed) : rng_(seed) {}

  NamedGrammar make() {
    NamedGrammar g;
    for (const char* name : {"s", "r1", "r2"}) g.rules.push_back({name, expr(4), false, false});
    g.start = "s";
    return g;
  }

 private:
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

  G expr(int depth) {
    const std::size_t kind = depth <= 0 ? pick(5) : pick(15);
    switch (kind) {
      case 0: return lit(pick(2) ? "a" : "b");
      case 1: return pick(3) ? lit("ab") : eps;
      case 2: return pick(3) ? lit("a") : none;
      case 3: case 4: return G::ref(pick(2) ? "r1" : "r2");
      case 5: case 6: case 7: {
        std::vector<G> items;
        for (std::size_t i = pick(4); i > 0; --i) items.push_back(expr(depth - 1));
        return kind == 7 ? alt(std::move(items)) : seq(std::move(items));
      }
      case 8: case 13: case 14: return alt({expr(depth - 1), expr(depth - 1)});
      case 9: return G::group(expr(depth - 1));
      case 10: {
        static const Quantifier quantifiers[] = {Quantifier::optional(), Quantifier::zero_or_more(),
                                                 Quantifier::one_or_more()};
        return rep(expr(depth - 1), quantifiers[pick(3)]);
      }
      case 11: {
        const std::uint64_t min = pick(3);
        const std::optional<std::uint64_t> max = pick(3) ? std::optional<std::uint64_t>(min + pick(3)) : std::nullopt;
        return range(expr(depth - 1), min, max);
      }
      default: return rep(rep(expr(depth - 2), Quantifier::optional()), Quantifier::one_or_more());
    }
  }

  std::mt19937 rng_;
};

TEST(NamedSimplify, RandomGrammarsKeepTheirLanguages) {
  constexpr std::size_t kMaxLength = 6;
  std::size_t rich = 0, changed = 0;
  for (std::uint32_t seed = 1; seed <= 400; ++seed) {
    const NamedGrammar original = RandomGrammar(seed).make();
    NamedGrammar once = original;
    simplify_named_grammar_expressions(once);
    NamedGrammar twice = once;
    simplify_named_grammar_expressions(twice);
    EXPECT_EQ(twice, once) << "seed " << seed;

    changed += once != original;
    testing::NamedLanguage before(original, kMaxLength), after(once, kMaxLength);
    rich += before.of("s").size() >= 3;
    for (const char* name : {"s", "r1", "r2"}) {
      EXPECT_EQ(after.of(name), before.of(name)) << "seed " << seed << " rule " << name;
    }
  }
  // The generator must exercise the pass: most grammars change, many derive
  // several sentences.
  EXPECT_GE(changed, 250u);
  EXPECT_GE(rich, 150u);
}

}  // namespace
}  // namespace quenlor::grammar
