// The exact-subtraction pass: generated rule shapes and names, sharing,
// errors, and agreement with the lowering's own exact subtraction on the
// languages of random grammars.
#include <gtest/gtest.h>

#include <random>

#include "language_reference.h"
#include "named_rules.h"
#include "quenlor/grammar/exact_subtraction.h"
#include "quenlor/grammar/lower.h"

namespace quenlor::grammar {
namespace {

using G = GrammarExpr;
using namespace testing;

G sub(G a, G b) { return G::subtract(std::move(a), std::move(b)); }
NamedRule gen(std::string name, G body) { return NamedRule{std::move(name), std::move(body), false, true}; }

NamedGrammar pass_ok(NamedGrammar g) {
  auto r = lower_exact_subtractions(g);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return g;
}

testing::Lang lowered_language(const NamedGrammar& g, std::size_t k) {
  auto def = lower(g);
  EXPECT_TRUE(def.has_value()) << (def ? "" : def.error().message());
  return def ? testing::flat_language(*def, k) : testing::Lang{};
}

TEST(ExactSubtractionPass, Cases) {
  const G x = lit("x"), y = lit("y"), z = lit("z");
  struct Case {
    const char* name;
    NamedGrammar input;
    std::vector<NamedRule> generated;  // appended after the input's rules
    G start;                           // the start rule's body afterwards
  };
  const std::vector<Case> cases = {
      {"remaining alternatives share a partition",
       grammar({nt("s", sub(ref("A"), ref("B"))), nt("A", alt({x, y, z})), nt("B", y)}),
       {gen("__exact_sub_A_part", alt({x, z})), gen("__exact_sub_A_part_1", y),
        gen("__exact_sub_A_result", ref("__exact_sub_A_part"))},
       ref("__exact_sub_A_result")},
      {"everything removed",
       grammar({nt("s", sub(ref("A"), ref("B"))), nt("A", alt({x, y, z})), nt("B", alt({z, x, y}))}),
       {gen("__exact_sub_A_part", alt({x, y, z})), gen("__exact_sub_A_result", alt({}))},
       ref("__exact_sub_A_result")},
      {"equal alternatives are removed one for one",
       grammar({nt("s", sub(ref("A"), x)), nt("A", alt({x, x, y}))}),
       {gen("__exact_sub_A_part", x), gen("__exact_sub_A_part_1", alt({x, y})),
        gen("__exact_sub_A_result", ref("__exact_sub_A_part_1"))},
       ref("__exact_sub_A_result")},
      {"a reference removes its rule's alternatives, a parenthesized one itself",
       grammar({nt("s", seq({sub(ref("A"), ref("B")), sub(ref("A"), G::group(ref("B")))})),
                nt("A", alt({ref("B"), lit("c")})), nt("B", alt({x, y}))}),
       {gen("__exact_sub_A_part", ref("B")), gen("__exact_sub_A_part_1", lit("c")),
        gen("__exact_sub_A_tree", alt({ref("__exact_sub_A_part"), ref("__exact_sub_A_part_1")})),
        gen("__exact_sub_A_result", ref("__exact_sub_A_tree")),
        gen("__exact_sub_A_result_1", ref("__exact_sub_A_part_1"))},
       seq({ref("__exact_sub_A_result"), ref("__exact_sub_A_result_1")})},
      {"a terminal rule on the right contributes its alternatives",
       grammar({nt("s", sub(ref("A"), ref("T"))), nt("A", alt({x, y})), t("T", alt({y, z}))}),
       {gen("__exact_sub_A_part", x), gen("__exact_sub_A_part_1", y),
        gen("__exact_sub_A_result", ref("__exact_sub_A_part"))},
       ref("__exact_sub_A_result")},
      {"sites removing different alternatives share partitions and tree nodes",
       grammar({nt("s", seq({sub(ref("A"), lit("a")), sub(ref("A"), lit("d")), sub(ref("A"), lit("a"))})),
                nt("A", alt({lit("a"), lit("b"), lit("c"), lit("d")}))}),
       {gen("__exact_sub_A_part", lit("a")), gen("__exact_sub_A_part_1", alt({lit("b"), lit("c")})),
        gen("__exact_sub_A_part_2", lit("d")),
        gen("__exact_sub_A_tree", alt({ref("__exact_sub_A_part_1"), ref("__exact_sub_A_part_2")})),
        gen("__exact_sub_A_result", ref("__exact_sub_A_tree")),
        gen("__exact_sub_A_result_1", alt({ref("__exact_sub_A_part"), ref("__exact_sub_A_part_1")}))},
       seq({ref("__exact_sub_A_result"), ref("__exact_sub_A_result_1"), ref("__exact_sub_A_result")})},
      {"names are sanitized and made unique",
       grammar({nt("s", sub(ref("my-rule"), x)), nt("my-rule", alt({x, y})), nt("__exact_sub_my_rule_part", z)}),
       {gen("__exact_sub_my_rule_part_1", x), gen("__exact_sub_my_rule_part_2", y),
        gen("__exact_sub_my_rule_result", ref("__exact_sub_my_rule_part_2"))},
       ref("__exact_sub_my_rule_result")},
      {"non-alphanumeric characters become one underscore each",
       grammar({nt("s", sub(ref("-\xC3\xA9."), x)), nt("-\xC3\xA9.", x)}),
       {gen("__exact_sub_____part", x), gen("__exact_sub_____result", alt({}))},
       ref("__exact_sub_____result")},
      {"an empty name becomes rule",
       grammar({nt("s", sub(ref(""), x)), nt("", x)}),
       {gen("__exact_sub_rule_part", x), gen("__exact_sub_rule_result", alt({}))},
       ref("__exact_sub_rule_result")},
  };
  for (const Case& c : cases) {
    const NamedGrammar out = pass_ok(c.input);
    NamedGrammar expected = c.input;
    expected.rules.front().expr = c.start;
    expected.rules.insert(expected.rules.end(), c.generated.begin(), c.generated.end());
    EXPECT_EQ(out, expected) << c.name;
  }
}

TEST(ExactSubtractionPass, SitesInDifferentRulesShareOneResult) {
  NamedGrammar out = pass_ok(grammar({nt("s", seq({ref("u"), ref("v")})), nt("u", sub(ref("A"), lit("x"))),
                                      nt("v", G::repeat(sub(ref("A"), lit("x")), Quantifier::optional())),
                                      nt("A", alt({lit("x"), lit("y")}))}));
  ASSERT_EQ(out.rules.size(), 4u + 3u);
  EXPECT_EQ(out.rules[1].expr, ref("__exact_sub_A_result"));
  EXPECT_EQ(out.rules[2].expr, G::repeat(ref("__exact_sub_A_result"), Quantifier::optional()));
}

TEST(ExactSubtractionPass, LeavesOtherSubtractionsAlone) {
  // No site: T - x is a lexer difference, and the subtraction inside a
  // terminal rule is never rewritten.
  const NamedGrammar unchanged = grammar({nt("s", sub(ref("T"), lit("x"))), t("T", alt({lit("x"), lit("y")})),
                                          t("U", sub(lit("q"), lit("r"))), nt("A", lit("a"))});
  EXPECT_EQ(pass_ok(unchanged), unchanged);
  NamedGrammar with_site = unchanged;
  with_site.rules.push_back(nt("w", sub(ref("A"), lit("a"))));
  with_site.rules.push_back(t("V", sub(ref("A"), lit("a"))));
  const NamedGrammar out = pass_ok(with_site);
  EXPECT_EQ(out.rules[5], with_site.rules[5]);
  EXPECT_EQ(out.rules[4].expr, ref("__exact_sub_A_result"));
}

TEST(ExactSubtractionPass, Errors) {
  struct Case {
    NamedGrammar input;
    std::string message;
  };
  G deep = lit("a");
  for (std::size_t i = 0; i <= kMaxGrammarExprDepth; ++i) deep = seq({std::move(deep)});
  const Case cases[] = {
      {grammar({nt("s", sub(ref("A"), ref("missing"))), nt("A", lit("a"))}),
       "unknown rule referenced in exact alternative subtraction: missing"},
      {grammar({nt("s", sub(ref("A"), alt({lit("a"), ref("gone")}))), nt("A", lit("a"))}),
       "unknown rule referenced in exact alternative subtraction: gone"},
      {grammar({nt("s", deep)}), "expression of rule s nests deeper than 1024 levels"},
  };
  for (const Case& c : cases) {
    NamedGrammar g = c.input;
    auto r = lower_exact_subtractions(g);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

// Random grammars with subtraction sites over rules whose alternatives
// overlap structurally; the pass's results must derive what the lowering's
// in-place subtraction derives.
TEST(ExactSubtractionPass, ResultsDeriveWhatTheLoweringDerives) {
  constexpr std::size_t kMaxLength = 6;
  std::mt19937 rng(29);
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  const std::vector<G> atoms = {lit("a"), lit("b"), seq({lit("a"), lit("b")}), G::group(lit("b")), ref("C"),
                                seq({lit("a"), ref("C")})};
  std::size_t rewritten = 0;
  for (int round = 0; round < 200; ++round) {
    auto alternatives = [&](std::size_t max) {
      std::vector<G> items;
      for (std::size_t i = 1 + pick(max); i > 0; --i) items.push_back(atoms[pick(atoms.size())]);
      return items.size() == 1 ? items.front() : alt(std::move(items));
    };
    auto right = [&]() -> G {
      switch (pick(5)) {
        case 0: return ref("B");
        case 1: return G::group(ref("B"));
        case 2: return atoms[pick(atoms.size())];
        case 3: return alt({ref("B"), atoms[pick(atoms.size())]});
        default: return ref("C");
      }
    };
    auto site = [&]() { return sub(pick(4) ? ref("A") : G::group(ref("B")), right()); };
    NamedGrammar g = grammar({nt("s", alt({seq({site(), site()}), site(), G::repeat(site(), Quantifier::optional())})),
                              nt("A", alternatives(4)), nt("B", alternatives(3)), nt("C", alt({lit("c"), lit("ca")}))});
    const NamedGrammar out = pass_ok(g);
    rewritten += out.rules.size() > g.rules.size();
    EXPECT_EQ(lowered_language(out, kMaxLength), lowered_language(g, kMaxLength)) << "round " << round;
  }
  EXPECT_GE(rewritten, 190u);
}

}  // namespace
}  // namespace quenlor::grammar
