// Lowering of named grammars: exact rule shapes for the documented cases,
// brute-force language equality for the constructions, and the error table.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <random>
#include <tuple>

#include "language_reference.h"
#include "named_rules.h"
#include "quenlor/grammar/expr_nfa.h"
#include "quenlor/grammar/lower.h"
#include "grammar/ast/lowerer.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/invariant/testing/captured_lines.h"
#include "quenlor/lexer/dfa.h"
#include "quenlor/invariant/testing/scoped_env.h"

namespace quenlor::grammar {
namespace {

using G = GrammarExpr;
using namespace testing;

GrammarDef lower_ok(const NamedGrammar& g) {
  auto r = lower(g);
  EXPECT_TRUE(r.has_value()) << (r.has_value() ? "" : r.error().to_string());
  return r.has_value() ? std::move(*r) : GrammarDef{};
}

std::string rules_text(const GrammarDef& def) {
  std::string out;
  for (const Rule& r : def.rules) {
    if (!out.empty()) out += ", ";
    out += std::to_string(r.lhs) + "->[";
    for (std::size_t i = 0; i < r.rhs.size(); ++i) {
      if (i) out += ",";
      out += (r.rhs[i].is_terminal() ? "T" : "N") + std::to_string(r.rhs[i].id);
    }
    out += "]";
  }
  return out;
}

using ::quenlor::test_support::ScopedEnv;

// ---- exact shapes ----

TEST(Lower, RecursiveRuleShape) {
  const GrammarDef def = lower_ok(grammar({nt("s", alt({seq({lit("a"), ref("s")}), lit("b")}))}));
  EXPECT_EQ(rules_text(def), "0->[T0,N0], 0->[T1]");
  EXPECT_EQ(def.start, 0u);
  EXPECT_EQ(def.terminals, (std::vector<Terminal>{Terminal::literal(0, "a"), Terminal::literal(1, "b")}));
  EXPECT_EQ(def.nonterminal_names, (std::map<std::uint32_t, std::string>{{0, "s"}}));
  EXPECT_EQ(def.terminal_names, (std::map<std::uint32_t, std::string>{{0, "a"}, {1, "b"}}));
}

TEST(Lower, CountedRepeatShapes) {
  struct Case {
    const char* shape;  // QUENLOR_REPEAT_TREE_SHAPE, null: unset
    G body;
    std::string rules;
  };
  const Case cases[] = {
      {nullptr, range(lit("a"), 5, 5), "3->[T0], 2->[N3,N3], 4->[N3,N2], 1->[N2,N4], 0->[N1]"},
      // M3 -> M1 | E2 M1, M1 -> M0 | E1, M0 -> eps.
      {nullptr, range(lit("a"), 0, 3), "3->[], 4->[T0], 2->[N3], 2->[N4], 5->[N4,N4], 1->[N2], 1->[N5,N2], 0->[N1]"},
      {nullptr, range(lit("a"), 0, 0), "1->[], 0->[N1]"},
      // x{3,}: lhs -> E3 k, k -> eps | k s.
      {nullptr, range(lit("a"), 3, std::nullopt), "1->[], 1->[N1,T0], 3->[T0], 4->[N3,N3], 2->[N3,N4], 0->[N2,N1]"},
      {nullptr, range(lit("a"), 0, std::nullopt), "1->[], 1->[N1,T0], 0->[N1]"},
      {"left", range(lit("a"), 3, 3), "3->[T0], 2->[N3,N3], 1->[N2,N3], 0->[N1]"},
      {"right", range(lit("a"), 3, 3), "2->[T0], 3->[N2,N2], 1->[N2,N3], 0->[N1]"},
      // r -> s g, g = R(0,2) -> eps | s R(0,1), R(0,1) -> eps | s E0.
      {"countdown", range(lit("a"), 1, 3), "2->[], 3->[], 4->[], 3->[T0,N4], 2->[T0,N3], 1->[T0,N2], 0->[N1]"},
  };
  for (const Case& c : cases) {
    ScopedEnv env("QUENLOR_REPEAT_TREE_SHAPE", c.shape);
    const GrammarDef def = lower_ok(grammar({nt("s", c.body)}));
    EXPECT_EQ(rules_text(def), c.rules) << (c.shape ? c.shape : "default");
  }
}

TEST(Lower, RepeatShapeVariable) {
  // Only exact lower-case names select a shape; everything else is Right.
  struct Case {
    const char* value;
    detail::RepeatTreeShape shape;
  };
  const Case cases[] = {{nullptr, detail::RepeatTreeShape::Balanced},
                        {"balanced", detail::RepeatTreeShape::Balanced},
                        {"Balanced", detail::RepeatTreeShape::Right},
                        {"balanced ", detail::RepeatTreeShape::Right},
                        {"left", detail::RepeatTreeShape::Left},
                        {"deterministic", detail::RepeatTreeShape::Countdown},
                        {"left_balanced", detail::RepeatTreeShape::LeftBalanced},
                        {"right", detail::RepeatTreeShape::Right}};
  for (const Case& c : cases) {
    ScopedEnv env("QUENLOR_REPEAT_TREE_SHAPE", c.value);
    EXPECT_EQ(detail::repeat_shape(detail::Settings::read()), c.shape) << (c.value ? c.value : "unset");
  }
  ScopedEnv sep2("QUENLOR_ORDERED_OBJECT_SHAPE", "  Left-Balanced ");
  EXPECT_EQ(detail::comma_sep_shape(detail::Settings::read()), detail::SeparatedSequenceShape::LeftBalanced);
}

TEST(Lower, LongRangesListBucketLengths) {
  // left: E73 .. E200 direct, recursion on 1 .. 72; right: E1 .. E128 direct
  // followed by R(129, 200). Counted through the rules of the range nonterminal.
  for (const char* shape : {"left", "right"}) {
    ScopedEnv env("QUENLOR_REPEAT_TREE_SHAPE", shape);
    const GrammarDef def = lower_ok(grammar({nt("s", range(lit("a"), 1, 200))}));
    const std::uint32_t r = def.rules.back().rhs[0].id;  // 0 -> [R(1,200)]
    std::size_t direct = 0;
    for (const Rule& rule : def.rules) direct += rule.lhs == r ? 1 : 0;
    EXPECT_EQ(direct, 129u) << shape;
    EXPECT_EQ(testing::flat_language(def, 6), testing::NamedLanguage(grammar({nt("s", range(lit("a"), 1, 200))}), 6).of("s"));
  }
}

TEST(Lower, ExprNfaBodyIsLeftLinear) {
  ExprNfaBuilder b;
  const auto accept = b.add_state();
  b.add_transition(0, lit("a"), accept);
  b.nfa().states[accept].is_accepting = true;
  const GrammarDef def = lower_ok(grammar({nt("s", G::expr_nfa(std::move(b).build()))}));
  // N[start] -> eps, N[accepting] -> N[start] S, s -> N[accepting].
  EXPECT_EQ(rules_text(def), "2->[], 1->[N2,T0], 0->[N1]");
}

TEST(Lower, ProfileLine) {
  ScopedEnv env("QUENLOR_PROFILE_COMPILE", "1");
  const std::string err = test_support::stderr_of([&] { lower_ok(grammar({nt("s", lit("a")), t("ws", lit(" "))})); });
  EXPECT_TRUE(test_support::contains_all(err, {
      "[quenlor/profile][grammar_ast_lower] named_rules=2 terminals=1 generated_rules=2 validate_ms="}));
}

// ---- terminals ----

TEST(Lower, TerminalKindsAndDeduplication) {
  const GrammarDef def = lower_ok(grammar({
      nt("s", seq({lit("a"), ref("r"), G::regex("a"), G::char_class("a", false, false), G::any_byte(), lit("\xFF"),
                   G::special_token(7), ref("x"), ref("y")})),
      nt("r", lit("a")),
      t("x", alt({lit("q"), lit("w")})),
      t("y", alt({lit("q"), lit("w")})),
  }));
  ASSERT_EQ(def.terminals.size(), 7u);
  EXPECT_EQ(def.terminals[0], Terminal::literal(0, "a"));
  EXPECT_EQ(def.terminals[1], Terminal::pattern(1, "a", true));
  EXPECT_EQ(def.terminals[2], Terminal::pattern(2, "[a]", false));
  EXPECT_EQ(def.terminals[3], Terminal::pattern(3, ".", false));
  EXPECT_EQ(def.terminals[4], Terminal::pattern(4, "\\xff", false));
  EXPECT_EQ(def.terminals[5], Terminal::special_token(5, 7));
  EXPECT_TRUE(def.terminals[6].as<Terminal::Expr>() != nullptr);  // x and y share it
  EXPECT_EQ(def.terminal_names.at(4), "\xEF\xBF\xBD");
  EXPECT_EQ(def.terminal_names.at(5), "@token(7)");
  EXPECT_EQ(def.terminal_names.at(6), "x");
}

TEST(Lower, LargeLiteralChoicesFoldIntoPrefixFreeTerminals) {
  // Classes by the number of proper prefixes in the set: {a, b} holds no
  // literal's prefix, {ab, ba} one, {abc, bab} two, {abcd} three; each in
  // choice order, a class of one literal that literal's terminal.
  const G body = alt({lit("a"), lit("ab"), lit("b"), lit("abc"), lit("ab"), lit("bab"), lit("ba"), lit("abcd")});
  const auto choice = [](std::vector<std::string> words) {
    std::vector<lexer::Expr> items;
    for (const std::string& w : words) items.push_back(lexer::Expr::u8seq(w));
    return lexer::Expr::choice(std::move(items));
  };
  const std::vector<Terminal> folded{Terminal::expr(0, choice({"a", "b"})), Terminal::expr(1, choice({"ab", "ba"})),
                                     Terminal::expr(2, choice({"abc", "bab"})), Terminal::literal(3, "abcd")};
  // Eight literals counted, the repeated one too: a limit of 9 leaves a
  // terminal per literal, and 0 never folds.
  for (const char* fold_min : {"8", "9", "0"}) {
    ScopedEnv env("QUENLOR_LITERAL_CHOICE_FOLD_MIN", fold_min);
    // A whole rule body, and a choice nested in a sequence behind "x".
    const GrammarDef whole = lower_ok(grammar({nt("s", body)}));
    const GrammarDef nested = lower_ok(grammar({nt("s", seq({lit("x"), body}))}));
    if (std::string(fold_min) == "8") {
      EXPECT_EQ(whole.terminals, folded);
      ASSERT_EQ(nested.terminals.size(), 5u);
      EXPECT_EQ(nested.terminals[0], Terminal::literal(0, "x"));
      EXPECT_EQ(nested.terminals[1], Terminal::expr(1, choice({"a", "b"})));
    } else {
      EXPECT_EQ(whole.terminals.size(), 7u) << fold_min;
      EXPECT_EQ(nested.terminals.size(), 8u) << fold_min;
      for (const Terminal& terminal : whole.terminals) EXPECT_TRUE(terminal.as<Terminal::Literal>() != nullptr);
    }
  }
}

TEST(Lower, RegexEscapeByte) {
  const std::pair<std::uint8_t, std::string> cases[] = {{'{', "\\{"}, {'|', "\\|"}, {'}', "\\}"}, {0x7F, "\\x7f"},
                                                        {' ', " "},   {'"', "\\\""}, {'\n', "\\n"}, {0x01, "\\x01"},
                                                        {'a', "a"}};
  for (const auto& [byte, text] : cases) EXPECT_EQ(regex_escape_byte(byte), text) << int(byte);
}

TEST(Lower, ResolvedTerminalExprsShareReferencedRules) {
  const NamedGrammar g = grammar({t("digit", G::char_class("0-9", false, false), true),
                                  t("num", G::repeat(ref("digit"), Quantifier::one_or_more())),
                                  t("pair", seq({ref("num"), lit(","), ref("num")})), nt("s", ref("pair"))});
  auto resolved = resolved_named_terminal_exprs(g);
  ASSERT_TRUE(resolved.has_value()) << resolved.error();
  EXPECT_EQ(resolved->size(), 2u);  // the internal terminal is not listed
  const auto* seq_expr = resolved->at("pair").as<lexer::Expr::Seq>();
  ASSERT_NE(seq_expr, nullptr);
  const auto* a = seq_expr->items[0].as<lexer::Expr::Shared>();
  const auto* b = seq_expr->items[2].as<lexer::Expr::Shared>();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->expr.get(), b->expr.get());
  auto def = lower_with_resolved_terminal_exprs(g, std::move(*resolved));
  ASSERT_TRUE(def.has_value());
  EXPECT_EQ(def->terminals.size(), 2u);
}

// ---- languages against the brute-force reference ----

struct LanguageCase {
  std::string name;
  NamedGrammar grammar;
};

std::vector<LanguageCase> language_cases() {
  const G eps_or_a = alt({lit("a"), G::epsilon()});
  std::vector<LanguageCase> cases;
  cases.push_back({"recursion", grammar({nt("s", alt({seq({lit("a"), ref("s")}), lit("b")}))})});
  cases.push_back({"star_choice",
                   grammar({nt("s", seq({G::repeat(alt({lit("a"), lit("bc")}), Quantifier::zero_or_more()), lit("d")}))})});
  cases.push_back({"nested", grammar({nt("s", alt({seq({G::repeat(ref("x"), Quantifier::optional()), lit("b")}),
                                                   G::group(seq({lit("c"), G::repeat(ref("x"), Quantifier::one_or_more())}))})),
                                      nt("x", alt({lit("a"), lit("cc")}))})});
  cases.push_back({"ranges", grammar({nt("s", seq({range(lit("a"), 1, 5), range(ref("x"), 0, 3), range(lit("c"), 2, std::nullopt)})),
                                      nt("x", alt({lit("b"), lit("dd")}))})});
  cases.push_back({"nullable_range_child", grammar({nt("s", seq({range(eps_or_a, 2, std::nullopt), lit("b")}))})});
  // Repeats of repeats fold into one, through groups; a star's choice takes
  // in the alternatives of its nested repeats and choices.
  const auto rep = [](G x, Quantifier q) { return G::repeat(G::group(std::move(x)), q); };
  const Quantifier star = Quantifier::zero_or_more(), plus = Quantifier::one_or_more(), opt = Quantifier::optional();
  for (const auto& [name, outer, inner] :
       {std::tuple{"star_of_plus", star, plus}, std::tuple{"plus_of_plus", plus, plus},
        std::tuple{"plus_of_optional", plus, opt}, std::tuple{"optional_of_plus", opt, plus},
        std::tuple{"optional_of_optional", opt, opt}}) {
    cases.push_back({name, grammar({nt("s", seq({rep(rep(rep(alt({lit("a"), lit("bc")}), inner), inner), outer),
                                                 lit("d")}))})});
  }
  cases.push_back({"star_of_choices", grammar({nt("s", rep(alt({rep(alt({rep(lit("a"), plus), lit("b"), G::epsilon()}),
                                                                      star),
                                                                  lit("cd"), lit("b"), rep(ref("x"), opt)}),
                                                             star)),
                                               nt("x", alt({lit("e"), seq({lit("e"), lit("f")})}))})});
  cases.push_back({"plus_of_choice_of_star", grammar({nt("s", seq({rep(alt({rep(lit("a"), star), lit("b")}), plus),
                                                                   lit("d")}))})});
  cases.push_back({"exact_subtraction", grammar({nt("s", seq({G::subtract(ref("A"), ref("B")), lit("!")})),
                                                 nt("A", alt({lit("x"), lit("y"), lit("z")})), nt("B", lit("y"))})});
  std::vector<SeparatedItem> items;
  items.push_back({lit("a"), std::nullopt});
  items.push_back({lit("b"), Quantifier::optional()});
  items.push_back({lit("c"), std::nullopt});
  cases.push_back({"sepseq", grammar({nt("s", G::separated_sequence(items, lit(","), false))})});
  std::vector<SeparatedItem> reps;
  reps.push_back({lit("a"), Quantifier::zero_or_more()});
  reps.push_back({ref("n"), std::nullopt});
  reps.push_back({lit("b"), Quantifier::range(2, 3)});
  reps.push_back({lit("c"), Quantifier::range(0, std::nullopt)});
  cases.push_back({"sepseq_repeats", grammar({nt("s", G::separated_sequence(reps, lit(","), true)),
                                              nt("n", G::repeat(lit("n"), Quantifier::optional()))})});
  // Items whose non-empty forms come from nullable repeats: x{2,} and x{2,3}
  // with x nullable derive "a" but never the empty string when present.
  std::vector<SeparatedItem> nullable_items;
  nullable_items.push_back({range(eps_or_a, 2, std::nullopt), std::nullopt});
  nullable_items.push_back({range(alt({lit("b"), G::epsilon()}), 2, 3), std::nullopt});
  nullable_items.push_back({lit("c"), std::nullopt});
  cases.push_back({"sepseq_nullable_ranges", grammar({nt("s", G::separated_sequence(nullable_items, lit(","), false))})});
  std::vector<SeparatedItem> nested;
  nested.push_back({seq({ref("o"), ref("o")}), std::nullopt});
  nested.push_back({alt({ref("o"), lit("z")}), Quantifier::one_or_more()});
  cases.push_back({"sepseq_nullable_rules",
                   grammar({nt("s", G::separated_sequence(nested, lit(";"), true)),
                            nt("o", alt({G::epsilon(), seq({lit("o"), ref("o")})}))})});
  // Unbounded repetitions beside other alternatives of a choice: their left
  // recursion must not repeat the other alternatives ("cba" is no sentence).
  const G a_plus = G::repeat(lit("a"), Quantifier::one_or_more());
  cases.push_back({"choice_of_repeats",
                   grammar({nt("s", seq({lit("c"), alt({G::repeat(lit("b"), Quantifier::zero_or_more()), a_plus,
                                                        G::group(alt({range(lit("d"), 1, std::nullopt)})), lit("e")})}))})});
  cases.push_back({"optional_choice_with_repeat",
                   grammar({nt("s", seq({lit("c"), G::repeat(alt({lit("a"), G::repeat(lit("b"), Quantifier::zero_or_more())}),
                                                            Quantifier::optional()),
                                         lit("d")}))})});
  cases.push_back({"subtraction_left_with_a_repeat",
                   grammar({nt("s", seq({lit("c"), alt({G::subtract(ref("A"), ref("B")), lit("d")})})),
                            nt("A", alt({a_plus, lit("b")})), nt("B", lit("b"))})});
  // The same inside the non-empty form of a separated-sequence item.
  cases.push_back({"sepseq_choice_of_repeats",
                   grammar({nt("s", G::separated_sequence({{alt({a_plus, lit("b")}), Quantifier::one_or_more()},
                                                           {alt({G::repeat(lit("a"), Quantifier::zero_or_more()), lit("b")}),
                                                            std::nullopt}},
                                                          lit(","), false))})});
  ExprNfaBuilder b;  // (a|b)* c
  const auto end = b.add_state();
  b.add_transition(0, alt({lit("a"), lit("b")}), 0);
  b.add_transition(0, lit("c"), end);
  b.nfa().states[end].is_accepting = true;
  cases.push_back({"automaton", grammar({nt("s", G::expr_nfa(std::move(b).build()))})});
  ExprNfaBuilder b2;  // nullable labels inside a separated-sequence item
  const auto mid = b2.add_state();
  b2.add_transition(0, G::repeat(lit("a"), Quantifier::optional()), mid);
  b2.add_transition(mid, lit("b"), mid);
  b2.nfa().states[mid].is_accepting = true;
  cases.push_back({"automaton_nonempty",
                   grammar({nt("s", G::separated_sequence({{ref("f"), std::nullopt}, {lit("c"), std::nullopt}}, lit(","), false)),
                            nt("f", G::expr_nfa(std::move(b2).build()))})});
  return cases;
}

TEST(Lower, LanguagesMatchReference) {
  constexpr std::size_t kMaxLength = 7;
  for (const char* shape : {"balanced", "left", "right", "countdown", "leftbalanced"}) {
    for (const char* order : {"left", "right", "balanced", "leftbalanced"}) {
      ScopedEnv s1("QUENLOR_REPEAT_TREE_SHAPE", shape);
      ScopedEnv s2("QUENLOR_ORDERED_OBJECT_SHAPE", order);
      ScopedEnv s3("QUENLOR_LEFT_REPEAT_RANGE_BACK_BUCKET", "2");
      ScopedEnv s4("QUENLOR_RIGHT_REPEAT_RANGE_FRONT_BUCKET", "+0");
      for (const LanguageCase& c : language_cases()) {
        const GrammarDef def = lower_ok(c.grammar);
        testing::NamedLanguage reference(c.grammar, kMaxLength);
        EXPECT_GE(reference.of(c.grammar.start).size(), 2u) << c.name;
        EXPECT_EQ(testing::flat_language(def, kMaxLength), reference.of(c.grammar.start))
            << c.name << " shape=" << shape << " order=" << order;
      }
    }
  }
}

TEST(Lower, NestedStarsLowerToOneRepetition) {
  // Unfolded, each level of ((a)*)* is a nullable nonterminal repeated by
  // the next: rules and empty cycles grow with the depth.
  for (const bool choices : {false, true}) {
    G body = lit("a");
    for (int i = 0; i < 150; ++i) {
      body = G::repeat(G::group(choices ? alt({std::move(body), lit("b")}) : std::move(body)),
                       Quantifier::zero_or_more());
    }
    const GrammarDef def = lower_ok(grammar({nt("s", std::move(body))}));
    EXPECT_LE(def.rules.size(), 6u) << rules_text(def);
    EXPECT_EQ(testing::flat_language(def, 3).size(), choices ? 15u : 4u);
  }
}

TEST(Lower, NonEmptyFormOfUnboundedNullableRepeatExcludesEmpty) {
  // The item is absent or a non-empty run of "a": ",b" must not appear.
  const NamedGrammar g = grammar({nt("s", G::separated_sequence({{range(alt({lit("a"), G::epsilon()}), 2, std::nullopt), std::nullopt},
                                                                 {lit("b"), std::nullopt}},
                                                                lit(","), false))});
  const Lang lang = testing::flat_language(lower_ok(g), 5);
  EXPECT_TRUE(lang.contains("b"));
  EXPECT_TRUE(lang.contains("a,b"));
  EXPECT_TRUE(lang.contains("aa,b"));
  EXPECT_FALSE(lang.contains(",b"));
}

TEST(Lower, NumberingAndNames) {
  NamedGrammar g = grammar({nt("s", seq({ref("b"), ref("__hidden")})), nt("b", lit("x")), t("ws", lit(" ")),
                            nt("__hidden", lit("y")), nt("b", lit("z")), t("inner", lit("q"), true)});
  g.ignore = "ws";
  g.catch_all_lexer_partition = "main";
  g.terminal_lexer_partitions["ws"] = "space";
  const GrammarDef def = lower_ok(g);
  EXPECT_EQ(def.nonterminal_names, (std::map<std::uint32_t, std::string>{{0, "s"}, {1, "b"}, {2, "ws"}}));
  EXPECT_EQ(def.ignore_terminal, std::optional<std::uint32_t>(1));
  EXPECT_EQ(def.lexer_partitions.at(1), "space");
  EXPECT_EQ(def.lexer_partitions.at(0), "main");
  EXPECT_EQ(rules_text(def), "0->[N1,N3], 1->[T0], 2->[T1], 3->[T2], 1->[T3]");
}

TEST(Lower, DuplicateRulesAppearOnce) {
  const GrammarDef def = lower_ok(grammar({nt("s", lit("a")), nt("s", lit("a")), t("w", lit("b")), t("w", lit("b"))}));
  EXPECT_EQ(rules_text(def), "0->[T0], 1->[T1]");
}

TEST(Lower, LargeGrammarSharesEqualExpressions) {
  std::vector<G> alts;
  for (int i = 0; i < 1100; ++i) alts.push_back(seq({lit("a"), lit("b")}));
  // Over 2048 nodes: the cache is on and the second, equal choice reuses the
  // first one's nonterminal (three rules per alternative, once).
  const GrammarDef def = lower_ok(grammar({nt("s", seq({alt(alts), alt(alts)}))}));
  EXPECT_EQ(def.rules.size(), 3301u);
  // The start rule comes last, after the rules of its items.
  ASSERT_EQ(def.rules.back().rhs.size(), 2u);
  EXPECT_EQ(def.rules.back().rhs[0], def.rules.back().rhs[1]);
}

TEST(Lower, RequiresGlobalTerminalObservation) {
  struct Case {
    NamedRule rule;
    bool expected;
  };
  const Case cases[] = {{t("json_string_complex_pattern_", lit("x")), true},
                        {t("json_string_complex_pattern_7", lit("x"), true), true},
                        {nt("json_string_complex_pattern_1", lit("x")), false},
                        {t("json_string_complex_pattern", lit("x")), false}};
  for (const Case& c : cases) {
    const GrammarDef def = lower_ok(grammar({nt("s", lit("a")), c.rule}));
    EXPECT_EQ(def.requires_global_terminal_observation, c.expected) << c.rule.name;
  }
}

// ---- failures ----

TEST(Lower, Errors) {
  ExprNfaBuilder b;
  b.nfa().states[0].is_accepting = true;
  const G automaton = G::expr_nfa(std::move(b).build());
  NamedGrammar ignore_special = grammar({nt("s", ref("tok")), t("tok", G::special_token(3))});
  ignore_special.ignore = "tok";
  NamedGrammar unknown_group = grammar({nt("s", lit("a"))});
  unknown_group.terminal_lexer_partitions["nope"] = "g";
  NamedGrammar two_groups = grammar({nt("s", seq({ref("x"), ref("y")})), t("x", lit("k")), t("y", lit("k"))});
  two_groups.terminal_lexer_partitions = {{"x", "g1"}, {"y", "g2"}};
  NamedGrammar literal_groups = grammar({t("k", lit("k")), nt("s", seq({lit("k"), ref("k")}))});
  literal_groups.terminal_lexer_partitions = {{"k", "g1"}};
  literal_groups.literal_lexer_partitions = {{"k", "g2"}};

  const std::pair<NamedGrammar, std::string> cases[] = {
      {grammar({nt("s", lit("a"))}, "missing"), "undefined start rule: missing"},
      {grammar({nt("x", lit("a")), t("s", lit("a"), true)}), "undefined start rule: s"},
      {grammar({nt("s", seq({lit("a"), alt({lit("b"), seq({ref("nope")})})}))}),
       "unknown rule referenced from nonterminal context: nope"},
      {grammar({nt("s", ref("i")), t("i", lit("a"), true)}), "internal-only terminal i referenced from nonterminal context"},
      {grammar({nt("s", ref("a")), t("a", ref("b")), t("b", ref("a"))}), "cycle detected in terminal rule references: a"},
      {grammar({nt("s", ref("a")), t("a", seq({lit("x"), ref("a")}))}), "cycle detected in terminal rule references: a"},
      {grammar({nt("s", ref("a")), t("a", ref("s"))}),
       "unresolved Ref(s) in terminal body \xE2\x80\x94 not found in terminal rules"},
      {grammar({nt("s", ref("a")), t("a", seq({lit("x"), G::special_token(4)}))}),
       "@token(4) cannot be composed inside a byte terminal expression"},
      {grammar({nt("s", ref("a")), t("a", G::separated_sequence({{lit("x"), std::nullopt}}, lit(","), false))}),
       "GrammarExpr::SeparatedSequence cannot appear inside a terminal rule"},
      {grammar({nt("s", alt({automaton, lit("a")}))}),
       "GrammarExpr::ExprNFA must be the complete expression of a named rule; found nested in s"},
      {grammar({nt("s", lit("a")), t("sp", G::special_token(1), true)}), "internal terminal sp cannot be a special LLM token"},
      {ignore_special, "a special LLM token terminal cannot be the ignore terminal"},
      {unknown_group, "lexer group references unknown or non-emitting terminal 'nope'"},
      {two_groups, "terminal 'y' is assigned to both lexer groups 'g1' and 'g2'"},
      {literal_groups, "anonymous literal \"k\" is assigned to both lexer groups 'g1' and 'g2'"},
      {grammar({nt("s", G::separated_sequence({{ref("nope"), std::nullopt}}, lit(","), false))}),
       "unknown rule referenced from SeparatedSequence: nope"},
      {grammar({nt("s", G::subtract(ref("A"), ref("T"))), nt("A", lit("a")), t("T", lit("a"))}),
       "A - T requires T to name a nonterminal rule"},
      {grammar({nt("s", range(lit("a"), 3, 2))}), "repeat range {3,2} has a maximum below its minimum"},
  };
  for (const auto& [g, message] : cases) {
    auto r = lower(g);
    ASSERT_FALSE(r.has_value()) << message;
    EXPECT_EQ(r.error(), Error::grammar_parse(message));
  }
}

// The lowering's depth of a lexer expression against plain recursion, on
// random expressions whose shared targets are reused, some many times.
TEST(Lower, LexerExprDepthMatchesRecursion) {
  using E = lexer::Expr;
  std::function<std::size_t(const E&)> reference = [&](const E& e) -> std::size_t {
    std::size_t deepest = 0;
    if (const auto* seq = e.as<E::Seq>()) {
      for (const E& item : seq->items) deepest = std::max(deepest, reference(item));
    } else if (const auto* choice = e.as<E::Choice>()) {
      for (const E& item : choice->items) deepest = std::max(deepest, reference(item));
    } else if (const auto* inter = e.as<E::Intersect>()) {
      deepest = std::max(reference(*inter->expr), reference(*inter->intersect));
    } else if (const auto* excl = e.as<E::Exclude>()) {
      deepest = std::max(reference(*excl->expr), reference(*excl->exclude));
    } else if (const auto* repeat = e.as<E::Repeat>()) {
      deepest = reference(*repeat->expr);
    } else if (const auto* shared = e.as<E::Shared>()) {
      deepest = reference(*shared->expr);
    }
    return deepest + 1;
  };
  std::mt19937 rng(11);
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  for (int round = 0; round < 200; ++round) {
    std::vector<E> pool{E::u8seq("a"), E::epsilon()};
    for (int step = 0; step < 24; ++step) {
      const E& a = pool[pick(static_cast<int>(pool.size()))];
      const E& b = pool[pick(static_cast<int>(pool.size()))];
      switch (pick(6)) {
        case 0: pool.push_back(E::seq({a, b})); break;
        case 1: pool.push_back(E::choice({a, b, E::u8seq("b")})); break;
        case 2: pool.push_back(E::intersect(a, b)); break;
        case 3: pool.push_back(E::exclude(a, b)); break;
        case 4: pool.push_back(E::repeat(a, 0, 2)); break;
        default: pool.push_back(E::shared(a)); break;
      }
    }
    const E& root = pool.back();
    EXPECT_EQ(detail::lexer_expr_depth(root), reference(root)) << "round " << round;
  }
}

TEST(Lower, DeepNestingIsAnErrorNotACrash) {
  G deep = lit("a");
  for (int i = 0; i < 100000; ++i) deep = G::group(std::move(deep));
  auto r = lower(grammar({nt("s", std::move(deep))}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "expression of rule s nests deeper than 1024 levels");

  // A long chain of terminal rules nests the resolved lexer expression.
  std::vector<NamedRule> rules{nt("s", ref("t0"))};
  for (int i = 0; i < 2000; ++i) {
    rules.push_back(t("t" + std::to_string(i), seq({ref("t" + std::to_string(i + 1)), lit("x")})));
  }
  rules.push_back(t("t2000", lit("x")));
  EXPECT_THROW((void)lower(grammar(rules)), CompilationResourceLimit);
  std::reverse(rules.begin() + 1, rules.end());
  EXPECT_THROW((void)lower(grammar(rules)), CompilationResourceLimit);

  // Non-empty forms of a long chain of nullable rules.
  std::vector<NamedRule> chain{nt("s", G::separated_sequence({{ref("n0"), std::nullopt}, {lit("b"), std::nullopt}}, lit(","), false))};
  for (int i = 0; i < 3000; ++i) {
    chain.push_back(nt("n" + std::to_string(i), G::repeat(ref("n" + std::to_string(i + 1)), Quantifier::optional())));
  }
  chain.push_back(nt("n3000", lit("a")));
  EXPECT_THROW((void)lower(grammar(chain)), CompilationResourceLimit);
}

TEST(Lower, RuleBudget) {
  ScopedEnv env("QUENLOR_GRAMMAR_LOWER_MAX_RULES", "10");
  EXPECT_THROW((void)lower(grammar({nt("s", range(lit("a"), 1000, 1000))})), CompilationResourceLimit);
  ScopedEnv shape("QUENLOR_REPEAT_TREE_SHAPE", "left");
  ScopedEnv more("QUENLOR_GRAMMAR_LOWER_MAX_RULES", nullptr);
  // Chain shapes are walked without recursion: long chains are fine.
  const GrammarDef def = lower_ok(grammar({nt("s", range(lit("a"), 50000, 50000))}));
  EXPECT_EQ(def.rules.size(), 50001u);
}

}  // namespace
}  // namespace quenlor::grammar

namespace quenlor::grammar {
namespace {

bool dfa_accepts(const lexer::DFA& dfa, std::string_view text) {
  std::uint32_t s = 0;
  for (char c : text) {
    auto next = dfa.states()[s].transitions.get(static_cast<std::uint8_t>(c));
    if (!next) return false;
    s = *next;
  }
  return !dfa.states()[s].finalizers.is_empty();
}

TEST(Lower, AutomatonTerminalBodies) {
  ExprNfaBuilder b;  // "a" ("b" | [cd]{1,2})*
  const auto loop = b.add_state();
  b.add_transition(0, G::literal("a"), loop);
  b.add_transition(loop, G::choice({G::literal("b"), G::repeat(G::char_class("cd", false, false), Quantifier::range(1, 2))}),
                   loop);
  b.nfa().states[loop].is_accepting = true;
  NamedGrammar g;
  g.rules = {NamedRule{"s", G::ref("word"), false, false}, NamedRule{"word", G::expr_nfa(std::move(b).build()), true, false}};
  g.start = "s";
  auto resolved = resolved_named_terminal_exprs(g);
  ASSERT_TRUE(resolved.has_value()) << resolved.error();
  const auto* dfa = resolved->at("word").as<lexer::Expr::Dfa>();
  ASSERT_NE(dfa, nullptr);
  for (const char* yes : {"a", "ab", "acdc", "abddb"}) EXPECT_TRUE(dfa_accepts(*dfa->dfa, yes)) << yes;
  for (const char* no : {"", "b", "ae", "aa"}) EXPECT_FALSE(dfa_accepts(*dfa->dfa, no)) << no;
  EXPECT_EQ(dfa->dfa->states().size(), 2u);  // minimal

  ExprNFA bad(fa::NFA(), {G::literal("x")});
  bad.nfa.add_transition(0, 3, 0);
  NamedGrammar broken;
  broken.rules = {NamedRule{"s", G::ref("t"), false, false}, NamedRule{"t", G::expr_nfa(std::move(bad)), true, false}};
  broken.start = "s";
  auto r = lower(broken);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "NFA symbol label 3 is out of range for 1 symbols");
}

}  // namespace
}  // namespace quenlor::grammar
