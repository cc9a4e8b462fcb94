// Zero-min repeats explored lazily: candidate selection, byte classes, the
// component handed back after a walk, and the lazy intersection road against
// the breadth-first product and a brute-force matcher.
#include "quenlor/lexer/compile/repeat/lazy_zero_min_repeat.h"
#include "quenlor/lexer/settings.h"

#include <random>

#include <gtest/gtest.h>

#include "language_support.h"
#include "pipeline_support.h"
#include "quenlor/lexer/compile/plan/compile.h"
#include "quenlor/lexer/compile/expr/expr_queries.h"
#include "quenlor/lexer/compile/product/deferred_dfa.h"
#include "quenlor/lexer/compile/product/product_component.h"

namespace quenlor::lexer {
namespace {

Expr repeat_suffix(std::string_view prefix, Expr body, std::uint64_t max, Expr suffix) {
  using namespace testing;
  std::vector<Expr> parts;
  if (!prefix.empty()) parts.push_back(lit(prefix));
  parts.push_back(Expr::repeat(std::move(body), 0, max));
  parts.push_back(std::move(suffix));
  return Expr::seq(std::move(parts));
}

TEST(LazyZeroMinRepeat, CandidatesAndClasses) {
  using namespace testing;
  EXPECT_FALSE(LazyZeroMinRepeatSuffixComponent::from_expr(repeat_suffix("", lit("ab"), 1023, lit("c")), AutomatonSettings::read()));
  EXPECT_TRUE(LazyZeroMinRepeatSuffixComponent::from_expr(repeat_suffix("", lit("ab"), 1024, lit("c")), AutomatonSettings::read()));
  // A prefix that is not a plain byte string refuses the operand.
  EXPECT_FALSE(LazyZeroMinRepeatSuffixComponent::from_expr(
      Expr::seq({cls("xy"), Expr::repeat(lit("ab"), 0, 2000), lit("c")}), AutomatonSettings::read()));
  // Both operands with a large bounded repeat: nothing is selected.
  const Expr big = repeat_suffix("", lit("a"), 5000, lit("c"));
  EXPECT_FALSE(select_lazy_zero_min_repeat_suffix_component(big, big, AutomatonSettings::read()));
  // With one, only that one is tried.
  auto chosen = select_lazy_zero_min_repeat_suffix_component(repeat_suffix("", lit("a"), 2000, lit("c")), big, AutomatonSettings::read());
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->first, 1u);
  EXPECT_EQ(chosen->second.max(), 5000u);

  // Every prefix byte has a class of its own, even one the other DFA groups
  // with others.
  auto component = LazyZeroMinRepeatSuffixComponent::from_expr(repeat_suffix("xay", lit("ab"), 1024, lit("c")), AutomatonSettings::read());
  ASSERT_TRUE(component);
  const DFA other = compile_expr(plus(cls("abcxyz")));
  const ProductByteClasses classes = compute_lazy_zero_min_repeat_product_equivalence_classes(*component, other);
  for (std::uint8_t b : std::string_view("xay")) {
    EXPECT_EQ(classes.class_bytes[classes.byte_to_class[b]], (std::vector<std::uint8_t>{b})) << b;
  }
  // A component never stepped: the prefix states and composite 0, no
  // transitions, composite 0 live but not accepting.
  const ProductComponent unexplored = std::move(*component).into_product_component(classes.class_bytes, 0);
  const DFA& dfa = unexplored.backing_dfa();
  EXPECT_EQ(dfa.num_states(), 4u);
  EXPECT_EQ(dfa.transition_count(), 0u);
  EXPECT_EQ(product_component_state_flags(unexplored, 3), std::pair(false, true));
  EXPECT_EQ(product_component_state_flags(unexplored, 0), std::pair(false, true));
}

TEST(LazyZeroMinRepeat, SuffixTraceShapes) {
  using namespace testing;
  // The prefix states read one literal byte each; composite i is automaton
  // state prefix length + i, and the automaton is the expression's language.
  const Expr e = Expr::seq({lit("ab"), Expr::shared(Expr::seq({Expr::repeat(cls("xy"), 0, 40), lit("z")}))});
  auto trace = zero_min_repeat_suffix_component_trace(e);
  ASSERT_TRUE(trace);
  EXPECT_EQ(trace->prefix_len, 2u);
  EXPECT_EQ(trace->max, 40u);
  EXPECT_EQ(trace->dfa->num_states(), 2 + trace->states.size());
  EXPECT_EQ(trace->dfa->transitions(0).size(), 1u);
  EXPECT_EQ(trace->dfa->step(0, 'a'), 1u);
  EXPECT_EQ(trace->dfa->step(1, 'b'), 2u);
  EXPECT_EQ(trace->ids.find(trace->states, trace->states[0]), 0u);
  EXPECT_EQ(trace->dfa->group_id_to_u8set()[0], expr_u8set(e));
  EXPECT_TRUE(same_language(*trace->dfa, compile_terminal_expr_dfa(e)));
  // No trace: a non-literal part before the repeat, a repeat only at the
  // end, a nullable suffix, a body whose start accepts, a maximum of 2^32.
  const Expr none[] = {
      Expr::seq({cls("ab"), Expr::repeat(lit("x"), 0, 5), lit("z")}),
      Expr::seq({lit("a"), Expr::repeat(lit("b"), 0, 5)}),
      Expr::seq({Expr::repeat(lit("a"), 0, 5), star(lit("b"))}),
      Expr::seq({Expr::repeat(star(lit("a")), 0, 5), lit("b")}),
      Expr::seq({Expr::repeat(lit("a"), 0, std::uint64_t{1} << 32), lit("b")}),
  };
  for (const Expr& expr : none) EXPECT_FALSE(zero_min_repeat_suffix_component_trace(expr)) << expr;

  // A trace exactly when the suffix refuses the empty word, whether that is
  // read from the suffix's shape or from its compiled automaton.
  const Expr suffixes[] = {
      lit("z"), star(lit("b")), Expr::repeat(cls("abc"), 0, 40), Expr::choice({lit("d"), lit("")}),
      Expr::seq({Expr::repeat(lit("q"), 0, 1), lit("d")}), Expr::repeat(lit("d"), 1, 3),
      Expr::repeat(star(lit("d")), 2, 3), Expr::shared(Expr::seq({lit(""), Expr::repeat(lit("d"), 0, 2)})),
      Expr::dfa(shared_dfa(compile_terminal_expr_dfa(star(lit("e"))))),
      Expr::dfa(shared_dfa(compile_terminal_expr_dfa(plus(lit("e"))))),
  };
  for (const Expr& suffix : suffixes) {
    const bool refuses_empty = compile_terminal_expr_dfa(suffix).states()[0].finalizers.is_empty();
    for (const Expr& expr : {Expr::seq({Expr::repeat(lit("x"), 0, 1), suffix}),
                             Expr::seq({lit("ab"), Expr::repeat(cls("xy"), 0, 40), suffix})}) {
      EXPECT_EQ(zero_min_repeat_suffix_component_trace(expr).has_value(), refuses_empty) << expr;
    }
  }
}

TEST(LazyZeroMinRepeat, StatesBoundCoversTheBuiltComponent) {
  using namespace testing;
  const Settings& settings = Settings::read();
  // A JSON string's character: plain bytes, or an escape of two or six.
  const Expr hex = cls("0123456789abcdefABCDEF");
  const Expr json_char =
      choice({cls("abcxyz "), Expr::seq({lit("\\"), cls("\"\\/bfnrt")}), Expr::seq({lit("\\u"), hex, hex, hex, hex})});
  std::vector<std::pair<Expr, bool>> cases = {  // expression, whether a bound is expected
      {repeat_suffix("\"", json_char, 2000, lit("\"")), true},
      {repeat_suffix("", json_char, 1, lit("\"")), true},
      {repeat_suffix("ab", lit("xy"), 3, lit("z")), true},
      // The suffix also starts inside the body: several suffix states at once.
      {repeat_suffix("", lit("ab"), 5, lit("aba")), true},
      {repeat_suffix("", cls("ab"), 4, Expr::seq({star(cls("ab")), lit("c")})), true},
      // One body word is a prefix of another: two counts at once, no bound.
      {repeat_suffix("", choice({lit("a"), lit("ab")}), 6, lit("c")), false},
  };
  // Random small bodies and suffixes over a two-letter alphabet.
  std::mt19937 rng(7);
  const auto word = [&](std::size_t len) {
    std::string w;
    for (std::size_t i = 0; i < len; ++i) w.push_back("ab"[rng() % 2]);
    return lit(w);
  };
  for (int i = 0; i < 60; ++i) {
    Expr body = rng() % 2 ? word(1 + rng() % 3) : choice({word(1 + rng() % 3), word(1 + rng() % 3)});
    Expr suffix = rng() % 2 ? word(1 + rng() % 3) : Expr::seq({star(cls("a")), lit("b")});
    cases.push_back({repeat_suffix(rng() % 2 ? "c" : "", std::move(body), 1 + rng() % 6, std::move(suffix)), false});
  }
  std::size_t bounded = 0;
  for (const auto& [expr, expect_bound] : cases) {
    const std::optional<std::uint64_t> bound = zero_min_repeat_suffix_component_states_bound(expr, settings);
    const auto trace = zero_min_repeat_suffix_component_trace(expr, settings);
    ASSERT_EQ(bound.has_value(), trace.has_value()) << expr;
    if (!bound) continue;
    if (expect_bound) EXPECT_NE(*bound, UINT64_MAX) << expr;
    if (*bound == UINT64_MAX) continue;
    ++bounded;
    EXPECT_GE(*bound, trace->dfa->num_states()) << expr;
  }
  EXPECT_GE(bounded, 30u);
  // The long string's bound is close enough to decide a product's size.
  const Expr string = repeat_suffix("\"", json_char, 2000, lit("\""));
  const std::uint64_t built = zero_min_repeat_suffix_component_trace(string, settings)->dfa->num_states();
  EXPECT_LE(*zero_min_repeat_suffix_component_states_bound(string, settings), built + built / 100);
}

TEST(LazyZeroMinRepeat, TraceOfTheComponentForm) {
  using namespace testing;
  // The component compiler keeps the eager graph with its trace when the
  // lazy form is allowed; the trace numbers composites after the prefix.
  const Expr e = repeat_suffix("ab", cls("xy"), 40, lit("z"));
  const ProductComponent c = compile_product_component_with_options(e, true, true);
  const auto* lazy = std::get_if<ProductComponent::LazyZeroMinRepeatSuffix>(&c.node());
  ASSERT_TRUE(lazy);
  EXPECT_EQ(lazy->trace->prefix_len, 2u);
  EXPECT_EQ(lazy->trace->max, 40u);
  EXPECT_EQ(lazy->dfa->num_states(), 2 + lazy->trace->states.size());
  EXPECT_TRUE(same_language(*lazy->dfa, compile_terminal_expr_dfa(e)));
  EXPECT_TRUE(std::holds_alternative<ProductComponent::FixedSequence>(
      compile_product_component_with_options(lit("abc"), false, true).node()));
  EXPECT_TRUE(std::holds_alternative<ProductComponent::Dfa>(compile_product_component_with_options(lit("abc"), true, true).node()));
}

// The lazy road on `left & right`, checked against the breadth-first product
// of the same plan and brute force (maxima below 4096, which the general
// road refuses).
// The terminal's DFA by the general product road, the reference of both lazy roads.
DFA general_product_dfa(const std::vector<Expr>& terminal) {
  const ExclusionCompilePlan plan = build_exclusion_compile_plan_with_labels(terminal, std::nullopt);
  return build_product_dfa(plan.exprs, std::nullopt, plan.visible_groups, plan.group_exclusions,
                           plan.group_intersections, false, false, false)
      .dfa;
}

void expect_lazy_road(const Expr& left, const Expr& right, std::string_view alphabet, std::size_t max_len) {
  using namespace testing;
  const std::vector<Expr> terminal = {Expr::intersect(left, right)};
  SCOPED_TRACE(::testing::PrintToString(terminal));
  auto built = try_compile_lazy_zero_min_repeat_intersection(left, right, false);
  ASSERT_TRUE(built);
  const auto& [dfa, trace] = *built;
  expect_groups_match(dfa, terminal, alphabet, max_len);
  EXPECT_TRUE(same_language(dfa, general_product_dfa(terminal)));
  // The trace maps every state back to its operand states.
  ASSERT_EQ(trace.tuples.size(), dfa.num_states());
  for (std::uint32_t s = 0; s < dfa.num_states(); ++s) {
    const ProductTuple tuple = trace.tuples.tuple(s);
    EXPECT_EQ(trace.lookup.get(tuple), s);
    const bool both = product_component_state_flags(trace.components[0], tuple[0].second).first &&
                      product_component_state_flags(trace.components[1], tuple[1].second).first;
    EXPECT_EQ(dfa.states()[s].finalizers.contains(0), both) << "state " << s;
  }
}

TEST(LazyZeroMinRepeat, IntersectionRoadEdgeCases) {
  using namespace testing;
  const Expr finite = Expr::repeat(cls("abc"), 0, 7);
  // A body that never accepts: only the suffix already started can finish.
  const Expr never = Expr::dfa(std::make_shared<const DFA>(make_dfa(2, 1, {{0, 'a', 1}})));
  expect_lazy_road(Expr::seq({Expr::repeat(never, 0, 2000), lit("c")}), finite, "abc", 7);
  // A body accepting with a future (a or ab) restarts twice at once.
  expect_lazy_road(repeat_suffix("", Expr::choice({lit("a"), lit("ab")}), 3000, lit("c")), finite, "abc", 7);
  // A prefix of three bytes, the repeat on the right.
  expect_lazy_road(Expr::repeat(cls("abcxy"), 0, 9), repeat_suffix("xyx", lit("ab"), 1024, plus(lit("c"))), "abcxy",
                   8);
  // The repeat's maximum reached inside the finite reach.
  expect_lazy_road(repeat_suffix("", lit("a"), 1024, lit("b")), Expr::repeat(lit("a"), 1020, 1030) , "ab", 3);
  {
    auto built = try_compile_lazy_zero_min_repeat_intersection(repeat_suffix("", lit("a"), 1024, lit("b")),
                                                                Expr::seq({Expr::repeat(lit("a"), 1020, 1030), lit("b")}),
                                                                false);
    ASSERT_TRUE(built);
    std::string accepted;
    for (std::uint32_t n = 1018; n <= 1032; ++n) {
      if (dfa_groups(built->first, std::string(n, 'a') + "b") == std::vector<std::uint32_t>{0}) accepted += 'y';
      else accepted += '.';
    }
    EXPECT_EQ(accepted, "..yyyyy........");  // 1020..1024 copies
  }
  // An infinite other operand, or no repeat to explore: no road.
  EXPECT_FALSE(try_compile_lazy_zero_min_repeat_intersection(repeat_suffix("", lit("a"), 2000, lit("b")),
                                                              plus(cls("ab")), false));
  EXPECT_FALSE(try_compile_lazy_zero_min_repeat_intersection(lit("ab"), lit("ab"), false));
}

TEST(LazyZeroMinRepeat, ShortcutRoadAndSwitch) {
  using namespace testing;
  ScopedEnv on("QUENLOR_DISABLE_LAZY_ZERO_MIN_REPEAT_PRODUCT", std::nullopt);
  // No pair grid is large enough for the dense road: only the lazy road can
  // answer.
  const auto road = [](std::uint64_t max) {
    const std::vector<Expr> terminal = {
        Expr::intersect(repeat_suffix("k", lit("ab"), max, lit("c")), Expr::repeat(cls("abck"), 0, 8))};
    return try_compile_with_plan_deferred_dense_min_pair_cells(
        build_exclusion_compile_plan_with_labels(terminal, std::nullopt), UINT64_MAX, false);
  };
  auto lazy = road(2000);
  ASSERT_TRUE(std::holds_alternative<DeferredCompileResult>(lazy));
  EXPECT_TRUE(std::get<DeferredCompileResult>(lazy).trace);
  ScopedEnv off("QUENLOR_DISABLE_LAZY_ZERO_MIN_REPEAT_PRODUCT", "0");
  EXPECT_TRUE(std::holds_alternative<ExclusionCompilePlan>(road(2000)));
  // A large bounded repeat keeps the lazy road whatever the switch.
  EXPECT_TRUE(std::holds_alternative<DeferredCompileResult>(road(5000)));
}

// The compact runtime road on `left & right`: its segment, expanded, must
// accept what brute force and the breadth-first product accept. False when
// the road gives up.
bool expect_compact_road(const Expr& left, const Expr& right, std::string_view alphabet, std::size_t max_len) {
  using namespace testing;
  const std::vector<Expr> terminal = {Expr::intersect(left, right)};
  SCOPED_TRACE(::testing::PrintToString(terminal));
  auto built = try_compile_compact_zero_min_repeat_intersection_runtime(left, right, false);
  if (!built) return false;
  auto& [dfa, segment] = *built;
  EXPECT_EQ(dfa.transition_count(), 0u);
  EXPECT_EQ(segment.state_offset, 0u);
  EXPECT_EQ(segment.state_count, dfa.num_states());
  segment.materialize_into_dfa(dfa);
  EXPECT_EQ(dfa.transition_count(), segment.expanded_transition_count);
  expect_groups_match(dfa, terminal, alphabet, max_len);
  EXPECT_TRUE(same_language(dfa, general_product_dfa(terminal)));
  return true;
}

TEST(LazyZeroMinRepeat, CompactRuntimeRoad) {
  using namespace testing;
  const Expr finite = Expr::repeat(cls("abc"), 0, 7);
  const Expr never = Expr::dfa(std::make_shared<const DFA>(make_dfa(2, 1, {{0, 'a', 1}})));
  EXPECT_TRUE(expect_compact_road(Expr::seq({Expr::repeat(never, 0, 2000), lit("c")}), finite, "abc", 7));
  EXPECT_TRUE(expect_compact_road(Expr::repeat(cls("abcxy"), 0, 9),
                                  repeat_suffix("xyx", lit("ab"), 1024, plus(lit("c"))), "abcxy", 8));
  EXPECT_TRUE(expect_compact_road(repeat_suffix("", lit("a"), 1024, lit("b")),
                                  Expr::seq({Expr::repeat(lit("a"), 1020, 1030), lit("b")}), "ab", 3));
  {
    // The last copy (count 1023) accepts and starts the suffix, no copy more.
    auto built = try_compile_compact_zero_min_repeat_intersection_runtime(
        repeat_suffix("", lit("a"), 1024, lit("b")), Expr::seq({Expr::repeat(lit("a"), 1020, 1030), lit("b")}), false);
    ASSERT_TRUE(built);
    built->second.materialize_into_dfa(built->first);
    std::string accepted;
    for (std::uint32_t n = 1018; n <= 1032; ++n) {
      accepted += dfa_groups(built->first, std::string(n, 'a') + "b") == std::vector<std::uint32_t>{0} ? 'y' : '.';
    }
    EXPECT_EQ(accepted, "..yyyyy........");
  }
  // A body state that accepts and has a future makes two copies: the compact
  // road gives up and the lazy road answers the same operands.
  const Expr twice = repeat_suffix("", Expr::choice({lit("a"), lit("ab")}), 3000, lit("c"));
  EXPECT_FALSE(expect_compact_road(twice, finite, "abc", 7));
  expect_lazy_road(twice, finite, "abc", 7);
  // An infinite other operand: no road.
  EXPECT_FALSE(try_compile_compact_zero_min_repeat_intersection_runtime(repeat_suffix("", lit("a"), 2000, lit("b")),
                                                                         plus(cls("ab")), false));

  // The shortcut takes the compact road only when runtime forms are asked for.
  ScopedEnv on("QUENLOR_DISABLE_LAZY_ZERO_MIN_REPEAT_PRODUCT", std::nullopt);
  const std::vector<Expr> terminal = {
      Expr::intersect(repeat_suffix("k", lit("ab"), 2000, lit("c")), Expr::repeat(cls("abck"), 0, 8))};
  auto runtime = try_compile_with_plan_deferred_dense_min_pair_cells(
      build_exclusion_compile_plan_with_labels(terminal, std::nullopt), UINT64_MAX, true);
  ASSERT_TRUE(std::holds_alternative<DeferredCompileResult>(runtime));
  DeferredCompileResult& compact = std::get<DeferredCompileResult>(runtime);
  EXPECT_FALSE(compact.trace);
  EXPECT_TRUE(std::holds_alternative<DeferredDfa::WithCompressedSegment>(compact.dfa.node()));
  auto plain = try_compile_with_plan_deferred_dense_min_pair_cells(
      build_exclusion_compile_plan_with_labels(terminal, std::nullopt), UINT64_MAX, false);
  ASSERT_TRUE(std::holds_alternative<DeferredCompileResult>(plain));
  EXPECT_TRUE(std::holds_alternative<DeferredDfa::Finished>(std::get<DeferredCompileResult>(plain).dfa.node()));
  const DFA finished = std::move(compact.dfa).finish();
  expect_groups_match(finished, terminal, "abck", 8);
  EXPECT_TRUE(same_language(finished, std::move(std::get<DeferredCompileResult>(plain).dfa).finish()));
}

TEST(LazyZeroMinRepeat, RandomIntersectionsMatchTheGeneralRoad) {
  using namespace testing;
  std::mt19937 rng(9115);
  int compact = 0;
  const std::vector<Expr> bodies = {lit("a"), lit("ab"), cls("ab"), Expr::choice({lit("a"), lit("ba")}),
                                    Expr::seq({cls("ab"), lit("b")})};
  const std::vector<Expr> suffixes = {lit("b"), plus(lit("a")), Expr::choice({lit("ab"), lit("bb")}), cls("ab")};
  for (int round = 0; round < 40; ++round) {
    const std::string prefix = std::vector<std::string>{"", "a", "ba"}[rng() % 3];
    const Expr repeat = repeat_suffix(prefix, bodies[rng() % bodies.size()], 1024 + rng() % 3000,
                                      suffixes[rng() % suffixes.size()]);
    std::vector<Expr> words;
    for (int i = 0; i < 3; ++i) words.push_back(Expr::repeat(bodies[rng() % bodies.size()], 0, 1 + rng() % 3));
    const Expr finite = Expr::seq(std::move(words));
    if (rng() % 2) {
      expect_lazy_road(repeat, finite, "ab", 8);
      compact += expect_compact_road(repeat, finite, "ab", 8);
    } else {
      expect_lazy_road(finite, repeat, "ab", 8);
      compact += expect_compact_road(finite, repeat, "ab", 8);
    }
  }
  // Both outcomes of the compact road occur.
  EXPECT_GT(compact, 0);
  EXPECT_LT(compact, 40);
}

}  // namespace
}  // namespace quenlor::lexer
