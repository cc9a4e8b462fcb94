// The residual arena: the constant ids, the normalising constructors,
// derivatives against the brute-force matcher, and the liveness verdicts with
// their budget.
#include "quenlor/lexer/virtual/residual_arena.h"

#include <gtest/gtest.h>

#include "automata_support.h"
#include "quenlor/invariant/invariant.h"

namespace quenlor::lexer {
namespace {

using testing::all_strings;
using testing::expr_matches;

using testing::cls;
using testing::lit;
using testing::step_bytes;

ResidualArena fresh() { return std::move(ResidualArena::from_expr(Expr::epsilon())->first); }

TEST(ResidualArena, ConstantsAndNormalisingConstructors) {
  ResidualArena arena = fresh();
  EXPECT_EQ(arena.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<ResidualNode::Empty>(arena.node(RESIDUAL_EMPTY).v));
  EXPECT_TRUE(std::holds_alternative<ResidualNode::Epsilon>(arena.node(RESIDUAL_EPSILON).v));
  EXPECT_TRUE(std::holds_alternative<ResidualNode::SigmaStar>(arena.node(RESIDUAL_SIGMA_STAR).v));

  const std::uint32_t x = *arena.compile_expr(lit("xy"));
  const std::uint32_t y = *arena.compile_expr(cls("ab"));
  EXPECT_EQ(arena.choice({x, RESIDUAL_SIGMA_STAR}), RESIDUAL_SIGMA_STAR);
  EXPECT_EQ(arena.choice({x, x}), x);
  EXPECT_EQ(arena.choice({RESIDUAL_EMPTY, x}), x);
  EXPECT_EQ(arena.choice({y, x}), arena.choice({x, y}));
  EXPECT_EQ(arena.seq({x, RESIDUAL_EMPTY}), RESIDUAL_EMPTY);
  EXPECT_EQ(arena.seq({RESIDUAL_EPSILON, x}), x);
  EXPECT_EQ(arena.seq({*arena.seq({x, y}), x}), arena.seq({x, *arena.seq({y, x})}));  // flattened
  EXPECT_EQ(arena.intersect(x, y), arena.intersect(y, x));
  EXPECT_EQ(arena.intersect(x, RESIDUAL_SIGMA_STAR), x);
  EXPECT_EQ(arena.intersect(RESIDUAL_EPSILON, x), RESIDUAL_EMPTY);
  EXPECT_EQ(arena.exclude(x, x), RESIDUAL_EMPTY);
  EXPECT_EQ(arena.exclude(x, RESIDUAL_EPSILON), x);
  EXPECT_EQ(arena.exclude(RESIDUAL_EPSILON, *arena.repeat(x, 0, 2)), RESIDUAL_EMPTY);

  EXPECT_EQ(arena.repeat(*arena.compile_expr(Expr::u8class(base::U8Set::all())), 0, std::nullopt), RESIDUAL_SIGMA_STAR);
  EXPECT_EQ(arena.repeat(x, 1, 1), x);
  EXPECT_EQ(arena.repeat(x, 3, 2), RESIDUAL_EMPTY);
  EXPECT_EQ(arena.repeat(x, 0, 0), RESIDUAL_EPSILON);
  EXPECT_EQ(arena.repeat(RESIDUAL_EMPTY, 0, 4), RESIDUAL_EPSILON);
  // A nullable body is stored without its empty word, from 0.
  const std::uint32_t nullable_body = *arena.choice({x, RESIDUAL_EPSILON});
  const std::uint32_t r = *arena.repeat(nullable_body, 3, 5);
  const auto& rep = std::get<ResidualNode::Repeat>(arena.node(r).v);
  EXPECT_EQ(rep.min, 0u);
  EXPECT_EQ(rep.max, std::optional<std::uint64_t>(5));
  EXPECT_EQ(rep.body, arena.exclude(nullable_body, RESIDUAL_EPSILON));
  EXPECT_TRUE(arena.nullable(r));
}

TEST(ResidualArena, LiteralDerivativesAndSharedIds) {
  ResidualArena arena = fresh();
  const std::uint32_t a = *arena.compile_expr(lit("a"));
  EXPECT_EQ(arena.step(a, 'a'), RESIDUAL_EPSILON);
  EXPECT_EQ(arena.step(a, 'b'), RESIDUAL_EMPTY);
  // Two paths to one remaining language meet in one id.
  const std::uint32_t r = *arena.compile_expr(Expr::repeat(cls("ab"), 0, 5));
  EXPECT_EQ(step_bytes(arena, r, "ab"), step_bytes(arena, r, "ba"));
  EXPECT_NE(step_bytes(arena, r, "ab"), step_bytes(arena, r, "a"));
}

TEST(ResidualArena, DfaWithoutStatesFailsTheWholeCompile) {
  const Expr broken = Expr::seq({lit("a"), Expr::dfa(std::make_shared<const DFA>(0))});
  EXPECT_FALSE(ResidualArena::from_expr(broken).has_value());
}

// Nullable after a path exactly when the path matches, for expressions with
// every variant, DFA leaves and set operations at the top included.
// The matcher with set operations at the top of the expression.
bool reference_matches(const Expr& e, std::string_view s) {
  if (const auto* x = e.as<Expr::Intersect>()) return reference_matches(*x->expr, s) && reference_matches(*x->intersect, s);
  if (const auto* x = e.as<Expr::Exclude>()) return reference_matches(*x->expr, s) && !reference_matches(*x->exclude, s);
  return expr_matches(e, s);
}

TEST(ResidualArena, DerivativesAgreeWithTheMatcher) {
  testing::RandomExpr random(32);
  std::mt19937 rng(5);
  const std::vector<std::string> inputs = all_strings("abc", 4);
  for (int round = 0; round < 120; ++round) {
    Expr e = random(3);
    if (rng() % 3 == 0) e = Expr::intersect(std::move(e), random(2));
    if (rng() % 3 == 0) e = Expr::exclude(std::move(e), random(2));
    auto compiled = ResidualArena::from_expr(e);
    ASSERT_TRUE(compiled) << e;
    auto& [arena, root] = *compiled;
    for (const std::string& s : inputs) {
      std::optional<std::uint32_t> r = step_bytes(arena, root, s);
      ASSERT_TRUE(r);
      ASSERT_EQ(arena.nullable(*r), reference_matches(e, s)) << e << " on \"" << s << "\"";
    }
  }
}

TEST(ResidualArena, LivenessVerdicts) {
  ResidualArena arena = fresh();
  const std::uint32_t dead = *arena.compile_expr(Expr::intersect(lit("ab"), lit("ac")));
  const std::uint32_t dead_after_a = *arena.step(dead, 'a');
  EXPECT_NE(dead_after_a, RESIDUAL_EMPTY);  // an unsimplified intersection
  EXPECT_EQ(arena.has_nonempty_fast(dead_after_a), 2);
  EXPECT_TRUE(arena.conservative_has_future(dead_after_a));  // cannot tell counts as live
  ResidualLivenessBudget budget{kResidualLivenessMaxStates, kResidualLivenessMaxTransitions};
  EXPECT_EQ(arena.has_future_with_work_budget(dead_after_a, budget).value(), false);
  EXPECT_EQ(arena.cached_nonempty(dead_after_a), 0);
  EXPECT_FALSE(arena.conservative_has_future(dead_after_a));  // the verdict is kept

  const std::uint32_t live = *arena.compile_expr(Expr::exclude(Expr::repeat(cls("a"), 1000, 1000), lit("b")));
  ResidualLivenessBudget enough{kResidualLivenessMaxStates, kResidualLivenessMaxTransitions};
  EXPECT_EQ(arena.has_future_with_work_budget(live, enough).value(), true);
  EXPECT_EQ(enough.states_used, 1000u);
}

TEST(ResidualArena, LivenessSearchStopsAtTheStateBudget) {
  ResidualArena arena = fresh();
  const std::uint32_t far = *arena.compile_expr(Expr::exclude(Expr::repeat(cls("a"), 300000, 300000), lit("b")));
  ResidualLivenessBudget budget{kResidualLivenessMaxStates, kResidualLivenessMaxTransitions};
  Expected<bool, std::string> verdict = arena.has_future_with_work_budget(far, budget);
  ASSERT_FALSE(verdict);
  EXPECT_EQ(verdict.error(), "dynamic residual liveness exceeded state budget (262144)");
  EXPECT_EQ(arena.cached_nonempty(far), 2);  // nothing cached for a failed search

  ResidualLivenessBudget tight{10, 3};
  Expected<bool, std::string> cut = arena.has_future_with_work_budget(far, tight);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error(), "dynamic residual liveness exceeded transition budget (3)");
}

TEST(ResidualArena, DeepNestingIsAResourceLimit) {
  Expr e = lit("a");
  for (std::uint32_t i = 0; i < kMaxResidualDepth + 10; ++i) e = Expr::seq({lit("b"), std::move(e)});
  EXPECT_THROW(ResidualArena::from_expr(e), CompilationResourceLimit);
}

}  // namespace
}  // namespace quenlor::lexer
