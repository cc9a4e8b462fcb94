// Length bounds, short-text match ends and the terminal simplification.
#include <gtest/gtest.h>

#include "json_schema/lower/lower.h"
#include "quenlor/lexer/dfa.h"
#include "quenlor/lexer/compile/expr/single_expr.h"

namespace quenlor::json_schema {
namespace {

using lexer::Expr;
using G = GrammarExpr;

Expr a() { return Expr::u8seq("a"); }
Expr dfa_expr() { return Expr::dfa(std::make_shared<const lexer::DFA>(lexer::compile_single_expr_dfa(a()))); }

TEST(TerminalExpr, ByteLengthBounds) {
  EXPECT_EQ(expr_max_byte_len(Expr::repeat(Expr::epsilon(), 0, std::nullopt)), 0u);
  EXPECT_EQ(expr_max_byte_len(Expr::repeat(a(), 0, std::nullopt)), std::nullopt);
  EXPECT_EQ(expr_max_byte_len(Expr::choice({a(), dfa_expr()})), std::nullopt);
  EXPECT_EQ(expr_max_byte_len(Expr::repeat(Expr::u8seq("ab"), 1, 3)), 6u);
  EXPECT_EQ(expr_max_byte_len(Expr::intersect(Expr::repeat(a(), 0, std::nullopt), Expr::u8seq("aa"))), 2u);
  EXPECT_EQ(expr_max_byte_len(Expr::repeat(a(), 0, std::numeric_limits<std::uint64_t>::max() / 2 + 1)),
            std::numeric_limits<std::uint64_t>::max() / 2 + 1);
  EXPECT_EQ(expr_max_byte_len(Expr::repeat(Expr::u8seq("ab"), 0, std::numeric_limits<std::uint64_t>::max())),
            std::nullopt);
  EXPECT_EQ(expr_min_byte_len(Expr::repeat(Expr::u8seq("ab"), 3, std::nullopt)), 6u);
  EXPECT_EQ(expr_min_byte_len(Expr::choice({})), 0u);
  EXPECT_EQ(expr_min_byte_len(dfa_expr()), 1u);
  EXPECT_EQ(expr_min_byte_len(Expr::repeat(Expr::u8seq("ab"), std::numeric_limits<std::uint64_t>::max(), std::nullopt)),
            std::numeric_limits<std::uint64_t>::max());
}

TEST(TerminalExpr, MatchEndsSmall) {
  using Ends = std::vector<std::size_t>;
  EXPECT_EQ(expr_match_ends_small(Expr::repeat(a(), 1, std::nullopt), "aaa", 0), (Ends{1, 2, 3}));
  EXPECT_EQ(expr_match_ends_small(Expr::seq({a(), dfa_expr()}), "aa", 0), std::nullopt);
  EXPECT_EQ(expr_match_ends_small(Expr::repeat(Expr::choice({a(), Expr::epsilon()}), 0, std::nullopt), "a", 0),
            std::nullopt);
  // A nullable body with a bound settles once its ends stop growing.
  EXPECT_EQ(expr_match_ends_small(Expr::repeat(Expr::choice({a(), Expr::epsilon()}), 5, 1'000'000'000), "aa", 0),
            (Ends{0, 1, 2}));
  EXPECT_EQ(expr_match_ends_small(Expr::repeat(a(), 2, 2), "aaa", 1), (Ends{3}));
  EXPECT_EQ(expr_match_ends_small(Expr::exclude(Expr::repeat(a(), 0, 3), Expr::u8seq("aa")), "aaa", 0),
            (Ends{0, 1, 3}));
  EXPECT_EQ(expr_match_ends_small(Expr::u8seq("ab"), "a", 0), Ends{});
}

TEST(TerminalExpr, Simplification) {
  struct Case {
    std::string pattern;
    std::optional<std::string> literal;
  };
  const Case cases[] = {{"x", "x"},    {"\\.", "."},        {"\\d", std::nullopt}, {"\\n", std::nullopt},
                        {"\\7", std::nullopt}, {"{", std::nullopt}, {"|", std::nullopt}, {"}", std::nullopt},
                        {"*", std::nullopt},   {"ab", std::nullopt}, {"~", "~"},         {" ", " "}};
  for (const Case& c : cases) {
    const G out = simplify_terminal_expr(G::regex(c.pattern));
    EXPECT_EQ(out, c.literal ? G::literal(*c.literal) : G::regex(c.pattern)) << c.pattern;
  }
  const G nested = G::sequence({G::literal("ab"), G::epsilon(), G::literal("c"),
                                G::sequence({G::literal("d"), G::ref("R")})});
  EXPECT_EQ(simplify_terminal_expr(nested), G::sequence({G::literal("abcd"), G::ref("R")}));
  EXPECT_EQ(simplify_terminal_expr(G::sequence({G::epsilon(), G::literal("")})), G::epsilon());
  EXPECT_EQ(simplify_terminal_expr(G::choice({G::regex("q")})), G::literal("q"));
}

TEST(TerminalExpr, RawRegexHoistingAndDirectRefs) {
  static const SchemaDocument document{Schema::any("#"), {}, {}};
  Lowerer lowerer(JsonSchemaConfig{}, document);
  grammar::ExprNfaBuilder builder;
  const auto s1 = builder.add_state();
  const auto s2 = builder.add_state();
  builder.add_transition(0, G::regex("[a-z]+"), s1);
  builder.add_transition(s1, G::sequence({G::regex("[a-z]+"), G::literal(",")}), s2);
  builder.nfa().states[s2].is_accepting = true;
  grammar::ExprNFA automaton = std::move(builder).build().into_determinized_and_minimized();
  ASSERT_TRUE(automaton.minimized_dfa.has_value());
  const G body = G::expr_nfa(std::move(automaton));
  EXPECT_TRUE(expr_contains_raw_regex(body));
  lowerer.add_nonterminal_rule("obj", body);
  const auto& rules = lowerer.rules();
  ASSERT_EQ(rules.size(), 3u);  // one terminal per occurrence, then the rule
  EXPECT_EQ(rules[0].name, "json_fa_regex_symbol_0");
  EXPECT_EQ(rules[1].name, "json_fa_regex_symbol_1");
  EXPECT_TRUE(rules[0].is_terminal && rules[1].is_terminal);
  const auto* nfa = rules[2].expr.as<G::ExprNFA>();
  ASSERT_NE(nfa, nullptr);
  EXPECT_FALSE(expr_contains_raw_regex(rules[2].expr));
  EXPECT_FALSE(nfa->automaton->minimized_dfa.has_value());

  const std::set<std::string> terminals{"T"};
  EXPECT_EQ(direct_terminal_ref(G::group(G::group(G::ref("T"))), terminals), "T");
  EXPECT_EQ(direct_terminal_ref(G::ref("n"), terminals), std::nullopt);
  EXPECT_EQ(direct_terminal_ref(G::sequence({G::ref("T")}), terminals), std::nullopt);
}

}  // namespace
}  // namespace quenlor::json_schema
