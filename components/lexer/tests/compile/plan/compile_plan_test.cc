// Compile plans, plan execution and the single-DFA entry points: plan shape
// and labels, nested group ops compiled away, the parallel road, and every
// group of a built DFA against a reference matcher with set operations.
#include "quenlor/lexer/compile/plan/compile.h"
#include "quenlor/lexer/settings.h"

#include <gtest/gtest.h>

#include "pipeline_support.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/compile/product/dense_product.h"
#include "quenlor/lexer/compile/expr/expr_queries.h"
#include "quenlor/lexer/compile/plan/nested_group_ops.h"
#include "quenlor/lexer/compile/expr/single_expr.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"

namespace quenlor::lexer {
namespace {

std::vector<std::uint32_t> after(const DFA& dfa, std::string_view input, bool futures) {
  using namespace testing;
  std::uint32_t s = 0;
  for (char c : input) s = *dfa.step(s, static_cast<std::uint8_t>(c));
  return members(futures ? dfa.states()[s].possible_future_group_ids : dfa.states()[s].finalizers);
}

TEST(BuildRegex, KeywordAndIdentifier) {
  using namespace testing;
  const std::vector<Expr> exprs = {lit("if"), plus(range('a', 'z'))};
  Regex regex = build_regex(exprs);
  const DFA& dfa = regex.dfa;
  ASSERT_EQ(dfa.num_groups(), 2u);
  EXPECT_EQ(dfa.group_id_to_u8set()[0], base::U8Set::from_bytes("fi"));
  EXPECT_EQ(dfa.group_id_to_u8set()[1], base::U8Set::from_range('a', 'z'));
  EXPECT_EQ(after(dfa, "i", false), (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(after(dfa, "i", true), (std::vector<std::uint32_t>{0, 1}));
  EXPECT_EQ(after(dfa, "if", false), (std::vector<std::uint32_t>{0, 1}));
  EXPECT_EQ(after(dfa, "if", true), (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(build_regex_monolithic(exprs).dfa, dfa);
  EXPECT_EQ(build_regex_local_small_product(exprs).dfa, dfa);
  EXPECT_EQ(regex.num_transitions(), dfa.transition_count());

  Tokenizer tokenizer = std::move(regex).into_tokenizer(2, nullptr);
  EXPECT_EQ(tokenizer.num_terminals(), 2u);
  EXPECT_EQ(tokenizer.exprs(), nullptr);
}

TEST(ExclusionCompilePlan, TopLevelOperandsBecomeGroups) {
  using namespace testing;
  const Expr a = plus(cls("ab")), b = star(lit("ab")), c = lit("abab"), d = cls("c");
  const std::vector<Expr> exprs = {Expr::exclude(Expr::intersect(a, b), c), d};
  const std::vector<std::string> labels = {"t0", "t1"};
  ExclusionCompilePlan plan = build_exclusion_compile_plan_with_labels(exprs, labels);
  EXPECT_EQ(plan.exprs, (std::vector<Expr>{a, d, c, b}));
  EXPECT_EQ(plan.group_exclusions, (GroupRelation{{0, {2}}}));
  EXPECT_EQ(plan.group_intersections, (GroupRelation{{0, {3}}}));
  EXPECT_EQ(plan.visible_groups, 2u);
  EXPECT_FALSE(plan.local_small_product);
  const std::vector<ProductComponentProfileLabel> expected_labels = {{"t0", "visible", false},
                                                                     {"t1", "visible", false},
                                                                     {"t0::exclude#0", "internal_exclusion", false},
                                                                     {"t0::intersect#0", "internal_intersection", false}};
  EXPECT_EQ(*plan.labels, expected_labels);

  const DFA dfa = build_regex(exprs).dfa;
  EXPECT_EQ(dfa.num_groups(), 2u);
  expect_groups_match(dfa, exprs, "abc", 6);
}

TEST(ExclusionCompilePlan, OperandOrderAcrossTerminals) {
  using namespace testing;
  // T0 = (x ∩ y) − z − w, T1 = p ∩ q: operands of T0 (z, w, y) come before T1's (q).
  const Expr x = lit("x"), y = lit("y"), z = lit("z"), w = lit("w"), p = lit("p"), q = lit("q");
  const std::vector<Expr> exprs = {Expr::exclude(Expr::exclude(Expr::intersect(x, y), z), w),
                                   Expr::shared(Expr::intersect(p, q)), lit("plain")};
  ExclusionCompilePlan plan = build_exclusion_compile_plan_with_labels(exprs, std::nullopt);
  EXPECT_EQ(plan.exprs, (std::vector<Expr>{x, p, lit("plain"), z, w, y, q}));
  EXPECT_EQ(plan.group_exclusions, (GroupRelation{{0, {3, 4}}}));
  EXPECT_EQ(plan.group_intersections, (GroupRelation{{0, {5}}, {1, {6}}}));
  EXPECT_FALSE(plan.labels.has_value());
}

TEST(ExclusionCompilePlan, LabelCountMismatchStops) {
  using namespace testing;
  const std::vector<Expr> exprs = {lit("a"), lit("b")};
  const std::vector<std::string> labels = {"only"};
  const std::string message =
      thrown_message<InternalInvariantViolation>([&] { build_exclusion_compile_plan_with_labels(exprs, labels); });
  EXPECT_EQ(message, "assertion `left == right` failed: visible profile labels must match expression count\n"
                     "  left: 1\n right: 2");
  EXPECT_THROW(build_regex_with_profile_labels(exprs, labels), InternalInvariantViolation);
}

TEST(NestedGroupOps, MaterializedOnceAndMatchReference) {
  using namespace testing;
  const Expr inter = Expr::intersect(plus(cls("ab")), lit("ab"));
  const Expr seq = Expr::seq({lit("c"), inter, lit("c")});
  NestedGroupOpCache cache;
  const Expr first = materialize_nested_group_ops(seq, cache);
  const Expr second = materialize_nested_group_ops(Expr::choice({inter, lit("x")}), cache);
  EXPECT_EQ(cache.cache_misses, 1u);
  EXPECT_EQ(cache.cache_hits, 1u);
  const auto* leaf1 = first.as<Expr::Seq>()->items[1].as<Expr::Dfa>();
  const auto* leaf2 = second.as<Expr::Choice>()->items[0].as<Expr::Dfa>();
  ASSERT_TRUE(leaf1 && leaf2);
  EXPECT_EQ(leaf1->dfa.get(), leaf2->dfa.get());

  const Expr no_ops = Expr::shared(lit("q"));
  const Expr kept = materialize_nested_group_ops(no_ops, cache);
  EXPECT_EQ(kept.as<Expr::Shared>()->expr.get(), no_ops.as<Expr::Shared>()->expr.get());

  // Nested at several depths, inside repeats, choices and operands.
  const std::vector<Expr> exprs = {
      Expr::seq({star(Expr::exclude(plus(cls("ab")), lit("ab"))), lit("c")}),
      Expr::intersect(star(cls("abc")), Expr::choice({Expr::exclude(lit("abc"), lit("abc")), plus(lit("ab"))})),
      Expr::exclude(star(cls("ab")), Expr::seq({Expr::intersect(star(cls("a")), lit("aa")), star(cls("b"))}))};
  expect_groups_match(build_regex(exprs).dfa, exprs, "abc", 6);
}

TEST(NestedGroupOps, CompoundExclusionsTakeTheDenseExclusionProduct) {
  using namespace testing;
  const Expr right = Expr::seq({Expr::intersect(star(cls("a")), lit("aa")), star(cls("b"))});
  const Expr compound = Expr::exclude(plus(cls("ab")), right);
  NestedGroupOpCache cache;
  const Expr done = materialize_nested_group_ops(Expr::seq({lit("c"), compound}), cache);
  const auto* leaf = done.as<Expr::Seq>()->items[1].as<Expr::Dfa>();
  ASSERT_TRUE(leaf);
  EXPECT_EQ(cache.cache_misses, 2u);  // the exclusion and the intersection inside its operand
  NestedGroupOpCache fresh;
  const Expr right_leaf = materialize_nested_group_ops(right, fresh);
  std::optional<DFA> dense = build_dense_binary_exclusion_dfa(compile_single_expr_dfa(plus(cls("ab"))),
                                                              compile_single_expr_dfa(right_leaf), expr_u8set(compound), AutomatonSettings::read());
  ASSERT_TRUE(dense);
  EXPECT_EQ(*leaf->dfa, *dense);
  expect_groups_match(*leaf->dfa, {compound}, "abc", 7);
  // A plain excluded operand keeps the plan compile.
  const Expr plain = Expr::exclude(plus(cls("ab")), lit("ab"));
  NestedGroupOpCache other;
  const Expr kept = materialize_nested_group_ops(Expr::seq({lit("c"), plain}), other);
  EXPECT_EQ(*kept.as<Expr::Seq>()->items[1].as<Expr::Dfa>()->dfa, Expr(plain).build().dfa);
}

TEST(NestedGroupOps, SplitFollowsTheLeftChain) {
  using namespace testing;
  const Expr a = lit("a"), b = lit("b"), c = lit("c"), d = lit("d");
  SplitGroupOps split = split_top_level_group_ops(Expr::intersect(Expr::exclude(Expr::intersect(a, b), c), d));
  EXPECT_EQ(split.base, a);
  EXPECT_EQ(split.intersected, (std::vector<Expr>{b, d}));
  EXPECT_EQ(split.excluded, (std::vector<Expr>{c}));
  // A Shared node is looked through only when it holds a group op.
  const Expr shared_plain = Expr::shared(a);
  EXPECT_EQ(split_top_level_group_ops(shared_plain).base, shared_plain);
}

TEST(NestedGroupOps, UnfilledSharedCellStops) {
  using namespace testing;
  const Expr op = Expr::intersect(plus(cls("a")), lit("aa"));
  NestedGroupOpCache cache;
  cache.shared = std::make_shared<SharedDuplicateNestedGroupOpCache>(absl::flat_hash_set<Expr>{op});
  EXPECT_FALSE(cache.shared->is_complete());
  EXPECT_EQ(thrown_message<InternalInvariantViolation>(
                [&] { materialize_nested_group_ops(Expr::seq({op, lit("b")}), cache); }),
            "shared nested group-op cache must be prewarmed before parallel compilation");
  prewarm_shared_duplicate_nested_group_ops(cache.shared);
  EXPECT_TRUE(cache.shared->is_complete());
  const Expr done = materialize_nested_group_ops(Expr::seq({op, lit("b")}), cache);
  EXPECT_EQ(cache.cache_hits, 1u);
  EXPECT_TRUE(done.as<Expr::Seq>()->items[0].as<Expr::Dfa>());
}

TEST(ExclusionCompilePlan, ParallelRoadGivesTheSamePlan) {
  using namespace testing;
  // 16 terminals with 8 group ops each: 128 in all.
  std::vector<Expr> exprs;
  for (int i = 0; i < 16; ++i) {
    Expr e = star(cls("ab"));
    for (int k = 0; k < 8; ++k) {
      Expr op = Expr::exclude(star(cls("ab")), lit(std::string(static_cast<std::size_t>(k + 1), 'a')));
      e = k % 2 ? Expr::intersect(std::move(e), Expr::seq({op, lit("")})) : Expr::seq({std::move(e), op});
    }
    exprs.push_back(std::move(e));
  }
  NestedGroupOpCache parallel_cache;
  ExclusionCompilePlan parallel = build_exclusion_compile_plan_with_labels_and_cache(exprs, std::nullopt, parallel_cache);
  ExclusionCompilePlan sequential = [&] {
    ScopedEnv off("QUENLOR_DISABLE_PARALLEL_NESTED_GROUP_PLAN", "");
    NestedGroupOpCache cache;
    return build_exclusion_compile_plan_with_labels_and_cache(exprs, std::nullopt, cache);
  }();
  EXPECT_EQ(parallel.exprs, sequential.exprs);
  EXPECT_EQ(parallel.group_exclusions, sequential.group_exclusions);
  EXPECT_EQ(parallel.group_intersections, sequential.group_intersections);
  EXPECT_GT(parallel_cache.cache_misses, 0u);
}

TEST(CompilePlan, ExecutionRoads) {
  using namespace testing;
  // No expressions: one state, no groups, no trace.
  CompiledPlan empty = compile_with_plan_internal_options(ExclusionCompilePlan{}, true, false);
  EXPECT_EQ(empty.dfa.num_states(), 1u);
  EXPECT_EQ(empty.dfa.num_groups(), 0u);
  EXPECT_FALSE(empty.trace);

  // One expression: minimized, never a trace.
  const std::vector<Expr> one = {star(cls("ab"))};
  CompiledPlan single = compile_with_plan_internal_options(build_exclusion_compile_plan_with_labels(one, std::nullopt),
                                                           true, false);
  EXPECT_FALSE(single.trace);
  EXPECT_EQ(single.dfa, single.dfa.minimize());
  EXPECT_EQ(compile_terminal_expr_dfa(one[0]), single.dfa);

  // Two terminals: unminimized product with a trace that numbers its states.
  const std::vector<Expr> two = {lit("ab"), plus(cls("ab"))};
  CompiledPlan product = compile_with_plan_internal_options(build_exclusion_compile_plan_with_labels(two, std::nullopt),
                                                            true, false);
  ASSERT_TRUE(product.trace);
  EXPECT_EQ(product.trace->tuples.size(), product.dfa.num_states());
  {
    ScopedEnv force("QUENLOR_FORCE_TOKENIZER_MINIMIZE", "");
    CompiledPlan minimized = compile_with_plan_internal_options(
        build_exclusion_compile_plan_with_labels(two, std::nullopt), true, false);
    EXPECT_FALSE(minimized.trace);
    EXPECT_EQ(minimized.dfa, product.dfa.minimize());
  }

  // One terminal with an intersection: the product folds the relation into
  // its single group.
  const std::vector<Expr> inter = {Expr::intersect(star(cls("ab")), Expr::seq({star(lit("a")), lit("b")}))};
  CompiledPlan direct =
      compile_with_plan_internal_options(build_exclusion_compile_plan_with_labels(inter, std::nullopt), false, false);
  EXPECT_EQ(direct.dfa.num_groups(), 1u);
  expect_groups_match(direct.dfa, inter, "ab", 6);
  EXPECT_EQ(reference_futures(direct.dfa)[0], members(direct.dfa.states()[0].possible_future_group_ids));

  // Copying projection equals the in-place one.
  const std::vector<Expr> excl = {Expr::exclude(plus(cls("ab")), lit("ab")), lit("b")};
  const DFA in_place = build_regex(excl).dfa;
  ScopedEnv copy("QUENLOR_DISABLE_IN_PLACE_GROUP_PROJECTION", "1");
  EXPECT_EQ(build_regex(excl).dfa, in_place);
}

// Random terminal lists with set operations at the top and nested: every
// group against the reference matcher, futures against a search.
TEST(BuildRegex, RandomTerminalsAgainstReference) {
  using namespace testing;
  RandomExpr random(42);
  std::mt19937 rng(7);
  for (int round = 0; round < 40; ++round) {
    std::vector<Expr> exprs;
    const int n = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < n; ++i) {
      Expr e = random(2);
      exprs.push_back(random.with_set_operation(std::move(e), rng() % 4));
    }
    const DFA dfa = build_regex(exprs).dfa;
    ASSERT_EQ(dfa.num_groups(), exprs.size());
    expect_groups_match(dfa, exprs, "abc", 4);
    const auto futures = reference_futures(dfa);
    for (std::uint32_t s = 0; s < dfa.num_states(); ++s) {
      ASSERT_EQ(members(dfa.states()[s].possible_future_group_ids), futures[s]) << "round " << round << " state " << s;
    }
  }
}

TEST(BuildRegex, ProfileSummaryIsCut) {
  using namespace testing;
  // Literals mixing two- and three-digit bytes reach every rendering length.
  auto literal_rendering = [](std::size_t target) {
    for (std::size_t k = 1; k < 40; ++k) {
      for (std::size_t j = 0; j <= k; ++j) {
        const Expr e = lit(std::string(j, 'd') + std::string(k - j, 'a'));
        if (e.debug_string().size() == target) return e;
      }
    }
    return Expr::epsilon();
  };
  const Expr exact = literal_rendering(80), over = literal_rendering(81);
  ASSERT_EQ(exact.debug_string().size(), 80u);
  ASSERT_EQ(over.debug_string().size(), 81u);
  EXPECT_EQ(expr_profile_summary(exact), exact.debug_string());
  EXPECT_EQ(expr_profile_summary(over), over.debug_string().substr(0, 77) + "...");
}

}  // namespace
}  // namespace quenlor::lexer
