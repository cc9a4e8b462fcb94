// Group-op rewrites: occurrence counts, the lifted intersection, the rebuilt
// single-group expression (tables), and Expr::build against the plan road.
#include <gtest/gtest.h>

#include "pipeline_support.h"
#include "quenlor/lexer/compile/plan/compile.h"
#include "quenlor/lexer/compile/plan/nested_group_ops.h"

namespace quenlor::lexer {
namespace {

TEST(GroupOpRewrites, CountsEveryOccurrenceBelowTheRoot) {
  using namespace testing;
  const Expr inner = Expr::intersect(plus(cls("ab")), star(lit("ab")));
  const Expr outer = Expr::exclude(cls("xy"), inner);
  const Expr expr = Expr::seq({lit("<"), Expr::choice({inner, Expr::shared(outer)}), Expr::repeat(inner, 0, 2)});
  GroupOpCounts counts;
  count_nested_group_ops(expr, counts);
  EXPECT_EQ(counts.size(), 2u);
  EXPECT_EQ(counts[inner], 3u);  // twice directly, once inside the exclusion
  EXPECT_EQ(counts[outer], 1u);
  // The root itself counts when it is a group op; a second call adds to it.
  count_nested_group_ops(outer, counts);
  EXPECT_EQ(counts[outer], 2u);
  EXPECT_EQ(counts[inner], 4u);
}

TEST(GroupOpRewrites, LiftSingleNestedIntersection) {
  using namespace testing;
  const Expr x = lit("x"), y = lit("y"), l = plus(cls("ab")), r = star(lit("ab"));
  const Expr lifted_expected = Expr::intersect(Expr::seq({x, l, y}).optimize(), Expr::seq({x, r, y}).optimize());
  struct Case {
    const char* name;
    Expr input;
    std::optional<Expr> expected;
  };
  const Case cases[] = {
      {"one intersection", Expr::seq({x, Expr::intersect(l, r), y}), lifted_expected},
      {"behind one Shared item", Expr::seq({x, Expr::shared(Expr::intersect(l, r)), y}), lifted_expected},
      {"two intersections", Expr::seq({Expr::intersect(l, r), x, Expr::intersect(r, l)}), std::nullopt},
      {"the sequence behind Shared", Expr::shared(Expr::seq({x, Expr::intersect(l, r), y})), std::nullopt},
      {"no intersection", Expr::seq({x, Expr::exclude(l, r)}), std::nullopt},
      {"an empty sequence", Expr::seq({}), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(lift_single_nested_intersection(c.input), c.expected) << c.name;
}

TEST(GroupOpRewrites, RebuildSingleVisibleGroupExpression) {
  using namespace testing;
  const std::vector<Expr> pieces = {plus(cls("abc")), star(lit("ab")), lit("abc")};
  struct Case {
    const char* name;
    GroupRelation exclusions;
    GroupRelation intersections;
    std::optional<Expr> expected;
  };
  const Case cases[] = {
      {"exclusions first, then intersections", {{0, {2}}}, {{0, {1}}},
       Expr::intersect(Expr::exclude(pieces[0], pieces[2]), pieces[1]).optimize()},
      {"a relation off another group", {{1, {2}}}, {{0, {1}}}, std::nullopt},
      {"a piece left unused", {{0, {2}}}, {}, std::nullopt},
      {"group 0 related to itself", {{0, {0}}}, {{0, {1, 2}}}, std::nullopt},
      {"a piece used twice", {{0, {1}}}, {{0, {1, 2}}}, std::nullopt},
      {"a piece out of range", {{0, {1, 2, 3}}}, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rebuild_single_visible_group_expression(pieces, c.exclusions, c.intersections), c.expected) << c.name;
  }
  EXPECT_EQ(rebuild_single_visible_group_expression({}, {}, {}), std::nullopt);
  const std::vector<Expr> one = {lit("a")};
  EXPECT_EQ(rebuild_single_visible_group_expression(one, {}, {}), lit("a"));
}

TEST(GroupOpRewrites, BuildCompilesThroughThePlan) {
  using namespace testing;
  const Expr expr = Expr::seq(
      {lit("<"), Expr::exclude(plus(cls("ab")), Expr::intersect(star(lit("ab")), Expr::repeat(cls("ab"), 2, 4))),
       lit(">")});
  const Regex built = Expr(expr).build();
  EXPECT_EQ(built.dfa, build_regex(std::vector<Expr>{expr}).dfa);
  expect_groups_match(built.dfa, {expr}, "ab<>", 6);
}

}  // namespace
}  // namespace quenlor::lexer
