// Virtual product operands (fixed sequences, virtual repeats), their class
// rows and flags, the fingerprinted lookup under a true collision, the
// lookup-mode threshold, and products over virtual operands against a
// brute-force matcher and against the product of materialized operands.
#include <random>

#include <gtest/gtest.h>

#include "quenlor/lexer/settings.h"
#include "language_support.h"
#include "pipeline_support.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/compile/plan/compile.h"
#include "quenlor/lexer/compile/product/product.h"
#include "quenlor/lexer/compile/product/product_component.h"

namespace quenlor::lexer {
namespace {

using testing::shared_dfa;

// k transitions on 'a', the last state accepting.
DFA a_chain_of_length(std::uint32_t k) {
  using namespace testing;
  std::vector<Edge> edges;
  for (std::uint32_t i = 0; i < k; ++i) edges.push_back({i, 'a', i + 1});
  return make_dfa(k + 1, 1, edges, {{k, {0}}});
}

// The multiplicative inverse of an odd number modulo 2^64.
std::uint64_t inverse(std::uint64_t odd) {
  std::uint64_t x = odd;
  for (int i = 0; i < 6; ++i) x *= 2 - odd * x;
  return x;
}

TEST(ProductKinds, FlagsDeadStatesAndRows) {
  using namespace testing;
  // Body of 4 states: 0 -a-> 1 -a-> 2 -b-> 3 (accepting).
  const auto body = shared_dfa(make_dfa(4, 1, {{0, 'a', 1}, {1, 'a', 2}, {2, 'b', 3}}, {{3, {0}}}));
  const ProductComponent repeat(ProductComponent::VirtualRepeat{2, 3, body});
  EXPECT_EQ(product_component_state_flags(repeat, 8), std::pair(true, true));    // copy 2, body 0
  EXPECT_EQ(product_component_state_flags(repeat, 12), std::pair(true, false));  // copy 3
  EXPECT_EQ(product_component_state_flags(repeat, 5), std::pair(false, true));   // copy 1, body 1
  EXPECT_EQ(product_component_state_flags(repeat, 4), std::pair(false, true));   // copy 1 < min
  EXPECT_FALSE(repeat.dead_state());
  EXPECT_FALSE(repeat.terminal_residual_dfa_arc());
  const std::optional<DFA> unrolled = product_component_mapping_dfa(repeat, AutomatonSettings::read());
  ASSERT_TRUE(unrolled);
  EXPECT_TRUE(same_language(*unrolled, compile_expr(Expr::repeat(lit("aab"), 2, 3))));

  // An empty class at position 1 of 3 kills every position up to it.
  const ProductComponent seq = ProductComponent::fixed_sequence({base::U8Set::from_bytes("a"), base::U8Set(), base::U8Set::from_bytes("bc")});
  const auto& fixed = std::get<ProductComponent::FixedSequence>(seq.node());
  EXPECT_EQ(*fixed.live, (std::vector<bool>{false, false, true, true}));
  EXPECT_EQ(product_component_state_flags(seq, 0), std::pair(false, false));
  EXPECT_EQ(product_component_state_flags(seq, 2), std::pair(false, true));
  EXPECT_EQ(product_component_state_flags(seq, 3), std::pair(true, false));
  EXPECT_EQ(product_component_state_flags(seq, 4), std::pair(false, false));
  EXPECT_FALSE(seq.dead_state());
  EXPECT_FALSE(product_component_mapping_dfa(seq, AutomatonSettings::read()));
  EXPECT_EQ(seq.cost_states(), 4u);
  EXPECT_EQ(seq.cost_transitions(), 3u);
  const auto residual = seq.terminal_residual_dfa_arc();
  ASSERT_TRUE(residual);
  EXPECT_EQ(residual->num_states(), 4u);
  EXPECT_EQ(residual->group_id_to_u8set()[0], base::U8Set::from_bytes("abc"));
  EXPECT_TRUE(residual->states()[3].finalizers.contains(0));
  EXPECT_FALSE(residual->states()[0].possible_future_group_ids.contains(0));

  // Rows: a set whose bytes fall into classes 5, 2 and 5 gives [(2, i+1),
  // (5, i+1)]; the empty set an empty row; one row per body state for a
  // repeat of any maximum.
  std::array<std::uint8_t, 256> map{};
  map['a'] = 5;
  map['b'] = 2;
  map['c'] = 5;
  const ProductComponent abc = ProductComponent::fixed_sequence({base::U8Set::from_bytes("abc"), base::U8Set()});
  const ProductComponent wide(ProductComponent::VirtualRepeat{0, 1000, shared_dfa(compile_expr(lit("ab")))});
  const auto rows = build_product_class_transitions(std::vector<ProductComponent>{abc, wide}, map);
  const auto& fixed_rows = std::get<ProductComponentClassTransitions::FixedSequence>(rows[0].rows).rows;
  EXPECT_EQ(fixed_rows, (std::vector<ClassRow>{{{2, 1}, {5, 1}}, {}, {}}));
  EXPECT_EQ(std::get<ProductComponentClassTransitions::VirtualRepeat>(rows[1].rows).rows.size(), 3u);

  // Classes: a fixed sequence of {'a'} splits 'a' from the rest.
  const ProductByteClasses classes =
      compute_product_equivalence_classes(std::vector<ProductComponent>{ProductComponent::fixed_sequence({base::U8Set::from_bytes("a")})});
  ASSERT_EQ(classes.class_bytes.size(), 2u);
  EXPECT_EQ(classes.class_bytes[0], (std::vector<std::uint8_t>{'a'}));
}

TEST(ProductKinds, TwoTuplesWithOneFingerprintGetTwoIds) {
  // Solve for a second pair that sends [(0, 5), (c, s)] to the fingerprint of
  // [(0, 1)]: the fold is invertible in its last value.
  const ProductTuple first{{0, 1}};
  const std::uint64_t target = product_tuple_fingerprint(first);
  const std::uint64_t h1 = fold_product_tuple_fingerprint(kProductTupleFingerprintSeed, 0, 5);
  const std::uint64_t rotated = (h1 << 27) | (h1 >> 37);
  const std::uint64_t v = (target * inverse(0xC2B2AE3D27D4EB4Full) - rotated) * inverse(0x9E3779B185EBCA87ull);
  const ProductTuple second{{0, 5}, {static_cast<std::uint32_t>(v >> 32), static_cast<std::uint32_t>(v)}};
  ASSERT_EQ(product_tuple_fingerprint(second), target);

  ProductStateLookup lookup(ProductStateLookup::Fingerprinted{});
  lookup.insert(first, 0);
  EXPECT_EQ(lookup.get(second), std::nullopt);
  lookup.insert(second, 1);
  EXPECT_EQ(lookup.get(first), 0u);
  EXPECT_EQ(lookup.get(second), 1u);
  const auto& fp = std::get<ProductStateLookup::Fingerprinted>(lookup.form());
  EXPECT_EQ(fp.collisions.size(), 1u);
  EXPECT_EQ(fp.canonical_tuples.size(), 2u);
}

TEST(ProductKinds, LookupSwitchesToFingerprintsAtTwentyThousandEntries) {
  using namespace testing;
  for (const auto& [left, fingerprinted] : {std::pair(9'999u, false), std::pair(10'000u, true)}) {
    const std::vector<Expr> exprs = {Expr::dfa(shared_dfa(a_chain_of_length(left))), Expr::dfa(shared_dfa(a_chain_of_length(10'000)))};
    ProductDfaResult product = build_product_dfa(exprs, std::nullopt, 2, {}, {}, true, false, false);
    EXPECT_EQ(std::holds_alternative<ProductStateLookup::Fingerprinted>(product.trace->lookup.form()), fingerprinted)
        << left + 10'000 << " entries";
    EXPECT_EQ(product.dfa.num_states(), 10'001u);
    // Without a trace the lookup stays exact whatever the switches.
    ScopedEnv on("QUENLOR_EXPERIMENT_PRODUCT_STATE_FINGERPRINT", "");
    EXPECT_FALSE(build_product_dfa(exprs, std::nullopt, 2, {}, {}, false, false, false).trace);
  }
}

TEST(ProductKinds, ComponentCompilerPicksVirtualForms) {
  using namespace testing;
  const Expr fixed = Expr::seq({lit("ab"), cls("cd")});
  EXPECT_TRUE(std::holds_alternative<ProductComponent::FixedSequence>(
      compile_product_component_with_options(fixed, false, true).node()));
  EXPECT_TRUE(std::holds_alternative<ProductComponent::Dfa>(
      compile_product_component_with_options(fixed, false, false).node()));
  const ProductComponent repeat = compile_product_component_with_options(Expr::repeat(lit("x"), 0, 40), false, true);
  const auto* virtual_repeat = std::get_if<ProductComponent::VirtualRepeat>(&repeat.node());
  ASSERT_TRUE(virtual_repeat);
  EXPECT_EQ(virtual_repeat->min, 0u);
  EXPECT_EQ(virtual_repeat->max, 40u);
  EXPECT_TRUE(std::holds_alternative<ProductComponent::Dfa>(
      compile_product_component_with_options(Expr::repeat(lit("x"), 0, 31), false, true).node()));
}

// A random terminal over {a, b}: literals, classes, sequences, choices,
// small repeats; set operations only at the top (see the test).
Expr random_expr(std::mt19937& rng, int depth) {
  using namespace testing;
  const int pick = static_cast<int>(rng() % (depth <= 0 ? 3 : 7));
  switch (pick) {
    case 0: return lit(std::string(1 + rng() % 2, rng() % 2 ? 'a' : 'b'));
    case 1: return cls(rng() % 2 ? "ab" : "a");
    case 2: return Expr::seq({lit(rng() % 2 ? "a" : "b"), cls("ab")});
    case 3: return Expr::seq({random_expr(rng, depth - 1), random_expr(rng, depth - 1)});
    case 4: return Expr::choice({random_expr(rng, depth - 1), random_expr(rng, depth - 1)});
    case 5: {
      const std::uint64_t min = rng() % 3;
      return Expr::repeat(random_expr(rng, depth - 1), min, min + 1 + rng() % 2);
    }
    default: return star(random_expr(rng, depth - 1));
  }
}

// A terminal that the product keeps virtual: a fixed sequence, or a repeat of
// up to a few hundred copies of a short non-nullable body.
Expr random_virtual_expr(std::mt19937& rng) {
  using namespace testing;
  if (rng() % 3 == 0) return Expr::seq({lit(rng() % 2 ? "ab" : "b"), cls("ab"), lit("a")});
  const Expr bodies[] = {lit("a"), lit("ab"), cls("ab"), Expr::choice({lit("a"), lit("bb")})};
  const std::uint64_t min = rng() % 4;
  return Expr::repeat(bodies[rng() % 4], min, 32 + rng() % 300);
}

TEST(ProductKinds, VirtualOperandsMatchBruteForceAndMaterializedOperands) {
  using namespace testing;
  std::mt19937 rng(31);
  for (int round = 0; round < 80; ++round) {
    std::vector<Expr> exprs;
    const int n = 2 + static_cast<int>(rng() % 3);
    for (int i = 0; i < n; ++i) exprs.push_back(rng() % 2 ? random_virtual_expr(rng) : random_expr(rng, 2));
    // Now and then one terminal intersects or excludes a virtual operand.
    if (rng() % 2) exprs[0] = Expr::intersect(random_virtual_expr(rng), exprs[0]);
    if (rng() % 3 == 0) exprs[1] = Expr::exclude(exprs[1], random_virtual_expr(rng));
    if (rng() % 3 == 0) exprs[n - 1] = Expr::intersect(exprs[n - 1], random_expr(rng, 2));
    SCOPED_TRACE(::testing::PrintToString(exprs));
    const Regex built = build_regex(exprs);
    expect_groups_match(built.dfa, exprs, "ab", 7);

    // The product over materialized operands accepts the same, group by group.
    std::vector<Expr> materialized;
    for (const Expr& e : exprs) materialized.push_back(Expr::dfa(shared_dfa(compile_terminal_expr_dfa(e))));
    const ProductDfaResult plain = build_product_dfa(materialized, std::nullopt, n, {}, {}, false, false, false);
    for (std::uint32_t g = 0; g < static_cast<std::uint32_t>(n); ++g) {
      EXPECT_TRUE(same_language(plain.dfa, built.dfa, g)) << "group " << g;
    }
  }
}

TEST(ProductKinds, FiniteLanguage) {
  using namespace testing;
  // Accepting nothing is finite even with a cycle; a* b is not.
  EXPECT_TRUE(product_component_has_finite_language(ProductComponent::dfa(shared_dfa(make_dfa(2, 1, {{0, 'a', 1}, {1, 'a', 0}})))));
  EXPECT_FALSE(product_component_has_finite_language(
      ProductComponent::dfa(shared_dfa(compile_expr(Expr::seq({star(lit("a")), lit("b")}))))));
  EXPECT_TRUE(product_component_has_finite_language(
      ProductComponent::dfa(shared_dfa(compile_expr(Expr::choice({lit("ab"), lit("abab")}))))));
  EXPECT_TRUE(product_component_has_finite_language(ProductComponent::fixed_sequence({base::U8Set::from_bytes("a")})));
  EXPECT_FALSE(product_component_has_finite_language(
      ProductComponent(ProductComponent::VirtualRepeat{0, 40, shared_dfa(compile_expr(lit("a")))})));

  // The other operand of a lazy intersection: small virtual repeats unroll,
  // fixed sequences and infinite languages do not qualify.
  const Settings settings = Settings::read();
  const auto unrolled =
      compile_lazy_intersection_materialized_other_component(Expr::repeat(lit("ab"), 1, 40), false, settings);
  ASSERT_TRUE(unrolled);
  EXPECT_TRUE(std::holds_alternative<ProductComponent::Dfa>(unrolled->node()));
  EXPECT_TRUE(same_language(unrolled->backing_dfa(), compile_expr(Expr::repeat(lit("ab"), 1, 40))));
  EXPECT_FALSE(compile_lazy_intersection_materialized_other_component(lit("abc"), false, settings));
  EXPECT_FALSE(compile_lazy_intersection_materialized_other_component(star(lit("a")), false, settings));
  EXPECT_FALSE(
      compile_lazy_intersection_materialized_other_component(Expr::repeat(lit("ab"), 1, 5000), false, settings));
}

TEST(ProductKinds, SparseVirtualRepeatIntersection) {
  using namespace testing;
  // Copy max reached on the last body byte: (max, 0) accepts and stops.
  const auto body = shared_dfa(compile_expr(lit("ab")));
  const std::vector<ProductComponent> components = {
      ProductComponent(ProductComponent::VirtualRepeat{0, 1, body}),
      ProductComponent::dfa(shared_dfa(compile_expr(Expr::choice({Expr::epsilon(), lit("ab"), lit("abab")}))))};
  const ProductByteClasses classes = compute_product_equivalence_classes(components);
  const auto rows = build_product_class_transitions(components, classes.byte_to_class);
  const std::optional<DFA> sparse = try_build_sparse_virtual_repeat_finite_intersection_product(components, classes, rows);
  ASSERT_TRUE(sparse);
  EXPECT_TRUE(sparse->states()[0].finalizers.contains(0));  // min 0, other accepts ""
  EXPECT_TRUE(same_language(*sparse, compile_expr(Expr::choice({Expr::epsilon(), lit("ab")}))));
  // A refusal at the state bound is remembered for the same operands and
  // bound only: raised again with its message, while a larger bound walks.
  Settings tight = Settings::read();
  tight.product_max_states = 1;
  auto refusal = [&] {
    try {
      try_build_sparse_virtual_repeat_finite_intersection_product(components, classes, rows, tight);
    } catch (const CompilationResourceLimit& limit) {
      return std::string(limit.message());
    }
    return std::string();
  };
  const std::string first = refusal();
  EXPECT_EQ(first, "lexer product construction exceeded 1 DFA states (raise QUENLOR_LEXER_PRODUCT_MAX_STATES)");
  EXPECT_EQ(refusal(), first);
  const std::optional<DFA> again = try_build_sparse_virtual_repeat_finite_intersection_product(components, classes, rows);
  ASSERT_TRUE(again);
  EXPECT_TRUE(same_language(*again, *sparse));
  // Two repeats, or two finite sides, do not fit the shape.
  EXPECT_FALSE(try_build_sparse_virtual_repeat_finite_intersection_product(
      std::vector<ProductComponent>{components[1], components[1]}, classes,
      std::vector<ProductComponentClassTransitions>{rows[1], rows[1]}));

  // Random repeats against random finite languages: the terminal compiles on
  // the sparse road (no trace comes back) and accepts what brute force and
  // the breadth-first product of the unrolled repeat accept.
  std::mt19937 rng(8105);
  for (int round = 0; round < 40; ++round) {
    const Expr repeat = random_virtual_expr(rng);
    if (!repeat.as<Expr::Repeat>()) continue;
    std::vector<Expr> words;
    for (int i = 0; i < 3; ++i) {
      Expr word = rng() % 2 ? Expr::choice({lit("ab"), cls("ab"), lit("bab")}) : random_virtual_expr(rng);
      if (word.as<Expr::Repeat>()) word = Expr::seq({cls("ab"), lit("a")});  // keep it finite
      words.push_back(Expr::repeat(std::move(word), 0, 1 + rng() % 4));
    }
    const Expr finite = Expr::seq(std::move(words));
    const std::vector<Expr> exprs = {Expr::intersect(repeat, finite)};
    SCOPED_TRACE(::testing::PrintToString(exprs));
    const ExclusionCompilePlan plan = build_exclusion_compile_plan_with_labels(exprs, std::nullopt);
    ASSERT_EQ(plan.group_intersections, (GroupRelation{{0, {1}}}));
    const ProductDfaResult road = build_product_dfa(plan.exprs, std::nullopt, plan.visible_groups,
                                                    plan.group_exclusions, plan.group_intersections, true, false,
                                                    false);
    EXPECT_FALSE(road.trace);
    expect_groups_match(road.dfa, exprs, "ab", 8);
    const std::vector<Expr> unrolled = {Expr::dfa(shared_dfa(compile_terminal_expr_dfa(plan.exprs[0]))), plan.exprs[1]};
    const ProductDfaResult general =
        build_product_dfa(unrolled, std::nullopt, 1, plan.group_exclusions, plan.group_intersections, true, false, false);
    ASSERT_TRUE(general.trace);
    EXPECT_TRUE(same_language(road.dfa, general.dfa));
  }
}

TEST(ProductKinds, GrowthRecorderAndProfileLines) {
  using namespace testing;
  // Distinct projections on the first one, two, three coordinates.
  ProductGrowthRecorder growth(3);
  growth.record(3, {{0, 0}, {1, 0}, {2, 0}});
  growth.record(3, {{0, 0}, {1, 1}});
  growth.record(3, {{0, 0}, {1, 1}, {2, 4}});
  growth.record(3, {{1, 1}});
  EXPECT_EQ(growth.prefix_counts, (std::vector<std::uint64_t>{2, 3, 4}));

  const std::vector<Expr> exprs = {lit("if"), plus(range('a', 'z')), lit("if")};
  const std::vector<ProductComponentProfileLabel> labels = {
      {"IF\"x", "visible", false}, {"NAME", "visible", false}, {"IF2", "visible", true}};
  std::string err;
  {
    ScopedEnv trace("QUENLOR_PROFILE_TOKENIZER_TRACE", "1");
    ::testing::internal::CaptureStderr();
    build_product_dfa(exprs, labels, 3, {}, {}, false, false, true);
    err = ::testing::internal::GetCapturedStderr();
  }
  for (const char* line :
       {"[quenlor/profile][tokenizer] product_component_cache groups=3 unique_components=2 cache_hits=1\n",
        "[quenlor/profile][tokenizer/product-growth] component_index=0 states_before=0 states_after=",
        "[quenlor/profile][tokenizer/product-growth] component_index=2 ",
        " name=\"IF\\\"x\" origin=visible shared=false expr=\"U8Seq",
        "[quenlor/profile][tokenizer] product_reachable states=",
        "[quenlor/profile][tokenizer] product_phases groups=3 coordinates=3 classes=",
        "[quenlor/profile][tokenizer/component-rank] rank=2 "}) {
    EXPECT_NE(err.find(line), std::string::npos) << line << "\n" << err;
  }
  EXPECT_EQ(err.find("omitted="), std::string::npos);
}

}  // namespace
}  // namespace quenlor::lexer
