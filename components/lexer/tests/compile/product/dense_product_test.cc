// Dense binary products, deferred DFAs and compressed segments: every road
// against the general breadth-first road and the reference matcher, deferred
// and eager forms against each other, the grid limits and the switches.
#include "quenlor/invariant/testing/captured_lines.h"
#include "quenlor/lexer/compile/product/dense_product.h"
#include "quenlor/lexer/settings.h"

#include <atomic>
#include <random>
#include <thread>

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include "language_support.h"
#include "pipeline_support.h"
#include "segment_support.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/compile/plan/compile.h"
#include "quenlor/lexer/compile/product/deferred_dfa.h"
#include "quenlor/lexer/compile/partition/partitioned.h"
#include "quenlor/lexer/compile/product/product_component.h"
#include "quenlor/lexer/regex.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"

namespace quenlor::lexer {
namespace {

using testing::shared_dfa;

// n states: i -a-> i+1, every state loops on 'b', the last accepts.
DFA chain(std::uint32_t n) {
  using namespace testing;
  DFA dfa(n);
  dfa.ensure_group_capacity(1);
  for (std::uint32_t i = 0; i < n; ++i) {
    if (i + 1 < n) dfa.add_transition(i, 'a', i + 1);
    dfa.add_transition(i, 'b', i);
  }
  dfa.overwrite_state_metadata(n - 1, groups(1, {0}), base::BitSet(1));
  return dfa;
}

struct DenseInputs {
  std::vector<ProductComponent> components;
  ProductByteClasses classes;
  std::vector<ProductComponentClassTransitions> rows;
};

DenseInputs dense_inputs(DFA left, DFA right) {
  DenseInputs in;
  in.components = {ProductComponent::dfa(shared_dfa(std::move(left))),
                   ProductComponent::dfa(shared_dfa(std::move(right)))};
  in.classes = compute_product_equivalence_classes(in.components);
  in.rows = build_product_class_transitions(in.components, in.classes.byte_to_class);
  return in;
}

DenseInputs dense_inputs(const Expr& a, const Expr& b) { return dense_inputs(testing::compile_expr(a), testing::compile_expr(b)); }

auto discover(const DenseInputs& in, bool trace, bool defer_transitions, bool defer_metadata) {
  return try_discover_dense_binary_intersection_product(in.components, in.classes.class_bytes, in.rows, trace,
                                                        defer_transitions, defer_metadata, false, Settings::read());
}

// The product finished the eager way, and each deferred way with its trace
// attached; all must be the same DFA.
DFA eager_dense(const DenseInputs& in) {
  auto found = discover(in, false, false, false);
  EXPECT_TRUE(found.has_value());
  return std::move(found->first).finish();
}

struct Pair {
  Expr a, b;
};

std::vector<Pair> intersection_cases() {
  using namespace testing;
  std::vector<Pair> cases = {
      {star(cls("ab")), lit("abba")},
      {plus(cls("abc")), Expr::repeat(cls("ab"), 2, 4)},
      {Expr::seq({lit("a"), star(cls("ab"))}), Expr::seq({star(cls("abc")), lit("b")})},
      {star(lit("ab")), star(cls("a"))},  // only the empty string
      {lit("abc"), lit("abd")},           // nothing
      {star(cls("abc")), Expr::choice({lit(""), lit("c"), Expr::seq({plus(lit("a")), lit("c")})})},
      {Expr::repeat(cls("abc"), 0, 300), Expr::seq({lit("ab"), star(cls("bc")), lit("a")})},
  };
  // Random pairs over a three-letter alphabet.
  std::mt19937 rng(31);
  auto atom = [&]() -> Expr {
    switch (rng() % 4) {
      case 0: return lit(std::string(1 + rng() % 2, "abc"[rng() % 3]));
      case 1: return cls(rng() % 2 ? "ab" : "bc");
      case 2: return star(cls("abc"[rng() % 3] == 'a' ? "a" : "bc"));
      default: return Expr::repeat(lit(std::string(1, "abc"[rng() % 3])), 0, 1 + rng() % 3);
    }
  };
  for (int i = 0; i < 12; ++i) {
    cases.push_back({Expr::seq({atom(), atom(), atom()}), Expr::seq({atom(), star(cls("abc")), atom()})});
  }
  return cases;
}

TEST(DenseIntersection, BreadthFirstProductHandsTheShapeToTheDenseRoad) {
  using namespace testing;
  int dense_count = 0;
  for (const Pair& c : intersection_cases()) {
    const std::vector<Expr> terminal = {Expr::intersect(c.a, c.b)};
    const ExclusionCompilePlan plan = build_exclusion_compile_plan_with_labels(terminal, std::nullopt);
    const ProductDfaResult product = build_product_dfa(plan.exprs, std::nullopt, plan.visible_groups,
                                                       plan.group_exclusions, plan.group_intersections, true, false,
                                                       false);
    EXPECT_TRUE(product.direct_single_visible_group);
    ASSERT_TRUE(product.trace);
    const std::vector<ProductComponent>& components = product.trace->components;
    ASSERT_EQ(components.size(), 2u);
    // Two automaton-backed coordinates always fit the grid here; a literal
    // kept as a fixed sequence stays breadth-first.
    const bool dense = components[0].dfa_backing() && components[1].dfa_backing();
    dense_count += dense;
    EXPECT_EQ(std::holds_alternative<ProductStateTuples::BinaryPairs>(product.trace->tuples.form()), dense);
    EXPECT_EQ(std::holds_alternative<ProductStateLookup::DenseBinary>(product.trace->lookup.form()), dense);
    EXPECT_EQ(product.trace->tuples.size(), product.dfa.num_states());
    if (dense) {
      DenseInputs in;
      in.components = components;
      in.classes = compute_product_equivalence_classes(in.components);
      in.rows = build_product_class_transitions(in.components, in.classes.byte_to_class);
      EXPECT_EQ(product.dfa, eager_dense(in));
    }
    expect_groups_match(product.dfa, terminal, "abc", 6);
  }
  EXPECT_GT(dense_count, 10);
  // With an exclusion beside the intersection the breadth-first road stays.
  const std::vector<Expr> mixed = {Expr::exclude(Expr::intersect(star(cls("ab")), plus(cls("bc"))), lit("bb"))};
  const ExclusionCompilePlan plan = build_exclusion_compile_plan_with_labels(mixed, std::nullopt);
  const ProductDfaResult product = build_product_dfa(plan.exprs, std::nullopt, plan.visible_groups,
                                                     plan.group_exclusions, plan.group_intersections, true, false,
                                                     false);
  ASSERT_TRUE(product.trace);
  EXPECT_TRUE(std::holds_alternative<ProductStateTuples::General>(product.trace->tuples.form()));
}

TEST(DenseIntersection, EveryDeferralMatchesTheGeneralRoadAndTheReference) {
  using namespace testing;
  for (const Pair& c : intersection_cases()) {
    const Expr both = Expr::intersect(c.a, c.b);
    const DenseInputs in = dense_inputs(c.a, c.b);
    const DFA eager = eager_dense(in);
    const DFA general = build_regex(std::vector<Expr>{both}).dfa;
    EXPECT_TRUE(same_language(eager, general));
    expect_groups_match(eager, {both}, "abc", 6);
    for (const auto& [rows, metadata] : {std::pair{true, false}, {false, true}, {true, true}}) {
      auto found = discover(in, true, rows, metadata);
      ASSERT_TRUE(found.has_value());
      DeferredDfa deferred(DeferredDfa::DenseIntersection{std::move(found->first)});
      EXPECT_EQ(deferred.has_deferred_runtime_materialization(), rows);
      ASSERT_TRUE(deferred.attach_dense_runtime_trace(std::move(*found->second)));
      EXPECT_EQ(std::move(deferred).finish(), eager) << rows << metadata;
    }
  }
}

TEST(DenseIntersection, DeferredRowsEqualEagerRowsOnceTheTraceIsAttached) {
  using namespace testing;
  const DenseInputs in = dense_inputs(Expr::repeat(cls("abc"), 0, 40), Expr::seq({star(cls("ab")), lit("ca")}));
  auto eager = discover(in, false, false, false);
  auto deferred = discover(in, true, true, false);
  ASSERT_TRUE(eager && deferred);
  DeferredDenseBinaryIntersectionProduct& product = deferred->first;
  EXPECT_TRUE(product.classes.empty());
  EXPECT_TRUE(product.targets.empty());
  EXPECT_EQ(product.row_offsets, eager->first.row_offsets);
  EXPECT_EQ(product.finals, eager->first.finals);

  // The trace's pair list fills the rows exactly as discovery would have.
  const auto& pairs = std::get<ProductStateTuples::BinaryPairs>(deferred->second->tuples.form()).pairs;
  const auto& grid = std::get<ProductStateLookup::DenseBinary>(deferred->second->lookup.form());
  product.pending_rows->pairs = pairs;
  product.pending_rows->pair_to_state = grid.cells;
  ASSERT_TRUE(product.materialize_pending_class_transitions());
  EXPECT_FALSE(product.pending_rows.has_value());
  EXPECT_EQ(product.classes, eager->first.classes);
  EXPECT_EQ(product.targets, eager->first.targets);

  // The trace maps every product state back to its pair.
  ASSERT_EQ(pairs.size(), product.finals.size());
  for (std::uint32_t id = 0; id < pairs.size(); ++id) {
    EXPECT_EQ(deferred->second->lookup.get(ProductTuple{{0, pairs[id].first}, {1, pairs[id].second}}), id);
  }
  EXPECT_TRUE(deferred->second->direct_single_visible_group);
}

TEST(DenseIntersection, PendingRowsWithoutTraceStop) {
  using namespace testing;
  const DenseInputs in = dense_inputs(star(cls("ab")), lit("ab"));
  auto found = discover(in, true, true, true);
  ASSERT_TRUE(found.has_value());
  DeferredDenseBinaryIntersectionProduct copy = found->first;
  EXPECT_FALSE(copy.materialize_pending_class_transitions());
  EXPECT_EQ(thrown_message<InternalInvariantViolation>([&] { std::move(found->first).finish(); }),
            "deferred dense transition rows must materialize");

  // A trace that does not fit (an exact lookup, another width) is refused
  // and leaves the rows pending; a finished DFA takes any trace.
  auto again = discover(in, true, true, true);
  DeferredDfa deferred(DeferredDfa::DenseIntersection{std::move(again->first)});
  ProductBuildTrace exact = *again->second;
  exact.lookup = ProductStateLookup();
  EXPECT_FALSE(deferred.attach_dense_runtime_trace(std::move(exact)));
  ProductBuildTrace narrow = *again->second;
  std::get<ProductStateLookup::DenseBinary>(narrow.lookup.form_mut()).right_states += 1;
  EXPECT_FALSE(deferred.attach_dense_runtime_trace(std::move(narrow)));
  EXPECT_TRUE(deferred.has_deferred_runtime_materialization());
  EXPECT_TRUE(DeferredDfa::finished(DFA(1)).attach_dense_runtime_trace(ProductBuildTrace{}));
  EXPECT_EQ(thrown_message<InternalInvariantViolation>([&] { std::move(deferred).finish_runtime(); }),
            "deferred dense transition rows must materialize");
}

TEST(DenseIntersection, ShapeAndCellLimit) {
  // 8000 x 5000 = 40,000,000 cells is the largest grid; 8000 x 5001 is refused.
  const DenseInputs largest = dense_inputs(chain(8000), chain(5000));
  auto found = discover(largest, false, false, false);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->first.pair_cells, 40'000'000u);
  EXPECT_EQ(found->first.finals.size(), 5000u);  // the diagonal up to the right end
  EXPECT_FALSE(discover(dense_inputs(chain(8000), chain(5001)), false, false, false).has_value());

  DenseInputs empty = dense_inputs(DFA(0), chain(3));
  EXPECT_FALSE(discover(empty, false, false, false).has_value());
  DenseInputs three = dense_inputs(chain(2), chain(3));
  three.components.push_back(three.components[0]);
  three.rows.push_back(three.rows[0]);
  EXPECT_FALSE(discover(three, false, false, false).has_value());
}

TEST(DenseIntersection, AStateBoundStopsTheDiscoveryInTheGeneralRoadsWords) {
  // The diagonal of 8000 x 5000 reaches 5000 pairs: it fits a bound of 5000
  // and stops one below, by the words the breadth-first road uses there.
  const DenseInputs in = dense_inputs(chain(8000), chain(5000));
  for (const bool deferred : {false, true}) {
    const auto bounded = [&](std::uint64_t max_states) {
      return try_discover_dense_binary_intersection_product(in.components, in.classes.class_bytes, in.rows, deferred,
                                                            deferred, deferred, false, Settings::read(), max_states);
    };
    const auto at = bounded(5000);
    ASSERT_TRUE(at.has_value());
    EXPECT_EQ(at->first.finals.size(), 5000u);
    EXPECT_EQ(thrown_message<CompilationResourceLimit>([&] { bounded(4999); }),
              "lexer product construction exceeded 4999 DFA states (raise QUENLOR_LEXER_PRODUCT_MAX_STATES)");
  }
  // Unbounded unless asked, whatever the product state limit.
  Settings small;
  small.product_max_states = 10;
  EXPECT_TRUE(try_discover_dense_binary_intersection_product(in.components, in.classes.class_bytes, in.rows, false,
                                                             false, false, false, small)
                  .has_value());
}

TEST(DenseIntersection, StartMetadataAndSkippedClasses) {
  using namespace testing;
  // Both starts accept: state 0 has finalizers {0}; one does not: empty.
  auto start = [](const Expr& a, const Expr& b) {
    auto found = discover(dense_inputs(a, b), false, false, false);
    return found->first.dfa.states()[0].finalizers;
  };
  EXPECT_EQ(start(star(lit("a")), star(cls("ab"))), groups(1, {0}));
  EXPECT_EQ(start(star(lit("a")), plus(cls("ab"))), base::BitSet(1));

  // 'c' exists on the left only and 'b' leads the right into its dead sink:
  // neither creates a pair.
  DFA left = make_dfa(2, 1, {{0, 'a', 1}, {0, 'b', 1}, {0, 'c', 1}}, {{1, {0}}});
  DFA right = make_dfa(3, 1, {{0, 'a', 1}, {0, 'b', 2}}, {{1, {0}}});
  for (int b = 0; b < 256; ++b) right.add_transition(2, static_cast<std::uint8_t>(b), 2);
  const DenseInputs in = dense_inputs(std::move(left), std::move(right));
  auto found = discover(in, false, false, false);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->first.finals, (std::vector<std::uint8_t>{0, 1}));
  EXPECT_EQ(found->first.row_offsets, (std::vector<std::uint32_t>{0, 1, 1}));
}

TEST(DenseIntersection, YieldIntervalSwitch) {
  using namespace testing;
  const DenseInputs in = dense_inputs(star(cls("ab")), lit("ab"));
  for (const auto& [value, expected] :
       std::vector<std::pair<std::optional<std::string>, std::uint64_t>>{
           {"+8", 8}, {"8", 8}, {" 8", 0}, {"-8", 0}, {"8x", 0}, {"+", 0}, {"", 0}, {std::nullopt, 0}}) {
    ScopedEnv env("QUENLOR_DEFERRED_DENSE_YIELD_INTERVAL", value);
    EXPECT_EQ(discover(in, true, false, true)->first.yield_interval, expected) << value.value_or("<unset>");
    EXPECT_EQ(discover(in, false, false, false)->first.yield_interval, 0u);
  }
}

TEST(DenseFinish, ThresholdsParallelismAndCompressedForm) {
  using namespace testing;
  const Pair c{Expr::repeat(range('a', 'z'), 0, 30), Expr::seq({star(cls("abcdefgh")), plus(range('a', 'k'))})};
  const DenseInputs in = dense_inputs(c.a, c.b);
  const DFA reference = eager_dense(in);
  for (const char* threshold : {"0", "+4", "abc", "100000"}) {
    for (const char* parallel : {" FALSE ", "0", "no", "off", "1"}) {
      ScopedEnv t("QUENLOR_DEFERRED_DENSE_BYTE_EXPANSION_THRESHOLD", threshold);
      ScopedEnv p("QUENLOR_PARALLEL_DEFERRED_BYTE_EXPANSION", parallel);
      EXPECT_EQ(eager_dense(in), reference) << threshold << " / " << parallel;
    }
  }
  expect_groups_match(reference, {Expr::intersect(c.a, c.b)}, "ahkz", 4);

  // The compressed form: same metadata, no rows in the DFA, and the segment
  // stands for exactly the byte transitions of the finished DFA.
  auto found = discover(in, false, false, true);
  auto [dfa, segment] = std::move(found->first).finish_compressed();
  ASSERT_EQ(dfa.num_states(), reference.num_states());
  EXPECT_EQ(dfa.transition_count(), 0u);
  EXPECT_EQ(segment.state_offset, 0u);
  EXPECT_EQ(segment.state_count, reference.num_states());
  EXPECT_EQ(segment.expanded_transition_count, reference.transition_count());
  for (std::uint32_t s = 0; s < dfa.num_states(); ++s) {
    EXPECT_EQ(dfa.states()[s].finalizers, reference.states()[s].finalizers);
    EXPECT_EQ(dfa.states()[s].possible_future_group_ids, reference.states()[s].possible_future_group_ids);
    const auto row = reference.transitions(s);
    EXPECT_EQ(segment.expanded_entries(s), std::vector<CharTransition>(row.begin(), row.end()));
  }
  DeferredDfa with_segment(DeferredDfa::WithCompressedSegment{dfa, segment});
  EXPECT_EQ(std::move(with_segment).finish(), reference);
}

TEST(DenseFinish, FuturesFollowLoops) {
  using namespace testing;
  // a* & (ab)*a?: state after "a" accepts and loops back only through "b".
  const DFA looped = eager_dense(dense_inputs(star(cls("ab")), Expr::seq({star(lit("ab")), Expr::repeat(lit("a"), 0, 1)})));
  const DFA single = eager_dense(dense_inputs(lit("a"), cls("a")));
  // One state that is final and has nowhere to go: no future.
  ASSERT_EQ(single.num_states(), 2u);
  EXPECT_EQ(single.states()[1].possible_future_group_ids, base::BitSet(1));
  EXPECT_EQ(single.states()[0].possible_future_group_ids, groups(1, {0}));
  // An accepting start that reaches acceptance again through a loop.
  EXPECT_EQ(looped.states()[0].possible_future_group_ids, groups(1, {0}));
}

TEST(DeferredDfa, SharedBetweenThreadsFinishesOnce) {
  using namespace testing;
  const DenseInputs in = dense_inputs(Expr::repeat(cls("ab"), 0, 200), Expr::seq({star(lit("ab")), lit("a")}));
  const DFA eager = eager_dense(in);
  auto found = discover(in, true, true, true);
  DeferredDfa deferred(DeferredDfa::DenseIntersection{std::move(found->first)});
  ASSERT_TRUE(deferred.attach_dense_runtime_trace(std::move(*found->second)));
  const SharedDeferredDfa shared(std::move(deferred));
  std::vector<std::shared_ptr<const DFA>> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = shared.finished(); });
  for (std::thread& t : threads) t.join();
  for (const auto& dfa : seen) EXPECT_EQ(dfa, seen[0]);
  EXPECT_EQ(*seen[0], eager);
}

// ---- Dense exclusion.

TEST(DenseExclusion, MatchesTheReference) {
  using namespace testing;
  std::vector<Pair> cases = intersection_cases();
  cases.push_back({star(cls("ab")), lit("zz")});                 // right accepts nothing here
  cases.push_back({plus(cls("abc")), plus(cls("abc"))});         // right equals left
  cases.push_back({star(cls("abc")), lit("a")});                 // right fails on most bytes
  for (const Pair& c : cases) {
    const base::U8Set bytes = base::U8Set::from_bytes("xyz");
    std::optional<DFA> dfa = build_dense_binary_exclusion_dfa(compile_expr(c.a), compile_expr(c.b), bytes, AutomatonSettings::read());
    ASSERT_TRUE(dfa.has_value());
    EXPECT_EQ(dfa->group_id_to_u8set()[0], bytes);
    expect_groups_match(*dfa, {Expr::exclude(c.a, c.b)}, "abc", 6);
    EXPECT_TRUE(same_language(*dfa, build_regex(std::vector<Expr>{Expr::exclude(c.a, c.b)}).dfa));
  }
  std::optional<DFA> same = build_dense_binary_exclusion_dfa(compile_expr(plus(cls("ab"))),
                                                             compile_expr(plus(cls("ab"))), base::U8Set(), AutomatonSettings::read());
  for (const DFAState& s : same->states()) EXPECT_EQ(s.finalizers, base::BitSet(1));
}

TEST(DenseExclusion, DeadStartsLimitsAndShape) {
  using namespace testing;
  DFA sink(1);
  sink.ensure_group_capacity(1);
  for (int b = 0; b < 256; ++b) sink.add_transition(0, static_cast<std::uint8_t>(b), 0);
  const DFA left = compile_expr(Expr::seq({lit("a"), star(cls("ab"))}));

  // Left start dead: one non-accepting state without transitions.
  std::optional<DFA> none = build_dense_binary_exclusion_dfa(sink, left, base::U8Set(), AutomatonSettings::read());
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->num_states(), 1u);
  EXPECT_EQ(none->transition_count(), 0u);
  EXPECT_EQ(none->states()[0].finalizers, base::BitSet(1));
  // Right start dead: the left language, state for state.
  std::optional<DFA> copy = build_dense_binary_exclusion_dfa(left, sink, base::U8Set(), AutomatonSettings::read());
  EXPECT_TRUE(same_language(*copy, left));

  // 8000 x (4999 + 1) = 40,000,000 cells is accepted; one more right state
  // is not. An epsilon edge or a second group is not applicable.
  EXPECT_TRUE(build_dense_binary_exclusion_dfa(chain(8000), chain(4999), base::U8Set(), AutomatonSettings::read()).has_value());
  EXPECT_FALSE(build_dense_binary_exclusion_dfa(chain(8000), chain(5000), base::U8Set(), AutomatonSettings::read()).has_value());
  DFA epsilon = chain(3);
  epsilon.add_epsilon_transition(0, 2);
  EXPECT_FALSE(build_dense_binary_exclusion_dfa(left, epsilon, base::U8Set(), AutomatonSettings::read()).has_value());
  DFA two_groups = chain(3);
  two_groups.ensure_group_capacity(2);
  EXPECT_FALSE(build_dense_binary_exclusion_dfa(two_groups, left, base::U8Set(), AutomatonSettings::read()).has_value());
  EXPECT_FALSE(build_dense_binary_exclusion_dfa(DFA(0), left, base::U8Set(), AutomatonSettings::read()).has_value());
}

TEST(DenseExclusion, ProfileLineOnEmptySwitch) {
  using namespace testing;
  ScopedEnv timing("QUENLOR_PROFILE_TOKENIZER_TIMING", "");
  const std::string err = test_support::stderr_of([&] {
    build_dense_binary_exclusion_dfa(compile_expr(star(cls("ab"))), compile_expr(lit("ab")), base::U8Set(), AutomatonSettings::read());
  });
  EXPECT_TRUE(test_support::contains_all(err, {"[quenlor/profile][tokenizer] dense_binary_exclusion left_states="}));
}

// ---- The deferred dense compile of a two-operand intersection.

ExclusionCompilePlan intersection_plan(const Expr& a, const Expr& b) {
  const Expr single[] = {Expr::intersect(a, b)};
  return build_exclusion_compile_plan_with_labels(single, std::nullopt);
}

TEST(DeferredDenseCompile, AStopFlagEndsTheDiscoveryWithNothing) {
  // Clear, the flag changes nothing; set, the discovery gives nothing and
  // the deferred road gives its plan back, as for a shape it declines.
  const DenseInputs in = dense_inputs(chain(8000), chain(5000));
  for (const bool set : {false, true}) {
    const std::atomic<bool> stop{set};
    const auto found = try_discover_dense_binary_intersection_product(
        in.components, in.classes.class_bytes, in.rows, true, true, true, false, Settings::read(), std::nullopt, &stop);
    EXPECT_EQ(found.has_value(), !set);
    if (found) EXPECT_EQ(found->first.finals.size(), 5000u);
    const Expr a = Expr::dfa(shared_dfa(chain(8000))), b = Expr::dfa(shared_dfa(chain(5000)));
    auto attempt = try_compile_with_plan_deferred_dense_min_pair_cells(intersection_plan(a, b), 0, false,
                                                                      Settings::read(), nullptr, std::nullopt, &stop);
    EXPECT_EQ(std::holds_alternative<ExclusionCompilePlan>(attempt), set);
  }
  // Rows recomputed at the runtime finish stop there too; clear, the finish
  // is the plain one.
  const auto deferred = [&] {
    auto found = try_discover_dense_binary_intersection_product(in.components, in.classes.class_bytes, in.rows, true,
                                                                true, true, false, Settings::read());
    DeferredDfa dfa(DeferredDfa::DenseIntersection{std::move(found->first)});
    EXPECT_TRUE(dfa.attach_dense_runtime_trace(std::move(*found->second)));
    return dfa;
  };
  const DFA plain = deferred().finish();
  for (const bool set : {false, true}) {
    const std::atomic<bool> stop{set};
    auto finished = deferred().finish_runtime_unless_stopped(&stop);
    ASSERT_EQ(finished.has_value(), !set);
    if (!finished) continue;
    ASSERT_TRUE(finished->second.has_value());
    finished->second->materialize_into_dfa(finished->first);
    EXPECT_EQ(finished->first, plain);
  }
}

TEST(DeferredDenseCompile, AStoppedProductEndsBeforeTheSparseRoadAndTheWalk) {
  using namespace testing;
  // A virtual repeat against a finite side: past 30 states the sparse road
  // or the walk refuses it. Stopped, the plan gives one state and no trace,
  // neither built.
  const Expr repeat = Expr::repeat(Expr::choice({lit("ab"), lit("c")}), 0, 1000);
  const Expr finite = Expr::seq({Expr::repeat(lit("x"), 0, 1), Expr::repeat(cls("abc"), 0, 40)});
  Settings small;
  small.product_max_states = 30;
  for (const bool keep_trace : {false, true}) {
    std::atomic<bool> stop{true};
    const auto compile = [&] {
      return compile_with_plan_internal_options(intersection_plan(repeat, finite), keep_trace, false, small, nullptr,
                                                nullptr, &stop);
    };
    const CompiledPlan stopped = compile();
    EXPECT_EQ(stopped.dfa.num_states(), 1u) << keep_trace;
    EXPECT_FALSE(stopped.trace.has_value()) << keep_trace;
    stop = false;
    EXPECT_EQ(thrown_message<CompilationResourceLimit>([&] { compile(); }),
              "lexer product construction exceeded 30 DFA states (raise QUENLOR_LEXER_PRODUCT_MAX_STATES)");
  }
}

TEST(DeferredDenseCompile, TheOperandTheBoundCompilesIsNotCompiledAgain) {
  using namespace testing;
  // The bound sizes the quoted string from its shape and compiles the other
  // operand (infinite: no lazy road); past the minimum the dense road takes
  // that compile from the plan's cache.
  const Expr quoted = Expr::seq({lit("\""), Expr::repeat(cls("ab"), 0, 40), lit("\"")});
  const Expr other = Expr::seq({lit("\""), star(cls("abc")), lit("\"")});
  ProductComponentCache cache;
  ExclusionCompilePlan plan = intersection_plan(quoted, other);
  plan.shared_components = &cache;
  auto dense = try_compile_with_plan_deferred_dense_min_pair_cells(std::move(plan), 1, false);
  ASSERT_TRUE(std::holds_alternative<DeferredCompileResult>(dense));
  EXPECT_EQ(cache.hits(), 1u);
  auto& compiled = std::get<DeferredCompileResult>(dense);
  if (compiled.trace) ASSERT_TRUE(compiled.dfa.attach_dense_runtime_trace(std::move(*compiled.trace)));
  EXPECT_TRUE(same_language(std::move(compiled.dfa).finish(),
                            build_regex(std::vector<Expr>{Expr::intersect(quoted, other)}).dfa));
}

TEST(DeferredDenseCompile, MinPairCellsAndShape) {
  const Expr a999 = Expr::dfa(shared_dfa(chain(999))), a1000 = Expr::dfa(shared_dfa(chain(1000)));
  const Expr a1001 = Expr::dfa(shared_dfa(chain(1001)));
  // 999 x 1001 = 999,999 cells: below the minimum, the plan comes back.
  auto back = try_compile_with_plan_deferred_dense_min_pair_cells(intersection_plan(a999, a1001), 1'000'000, true);
  ASSERT_TRUE(std::holds_alternative<ExclusionCompilePlan>(back));
  EXPECT_EQ(std::get<ExclusionCompilePlan>(back).exprs, intersection_plan(a999, a1001).exprs);
  auto dense = try_compile_with_plan_deferred_dense_min_pair_cells(intersection_plan(a1000, a1000), 1'000'000, true);
  ASSERT_TRUE(std::holds_alternative<DeferredCompileResult>(dense));
  EXPECT_TRUE(std::holds_alternative<DeferredDfa::DenseIntersection>(std::get<DeferredCompileResult>(dense).dfa.node()));

  // Three operands or an exclusion: not the shape.
  const Expr three[] = {Expr::intersect(Expr::intersect(a999, a1000), a1001)};
  const Expr excl[] = {Expr::exclude(a999, a1000)};
  for (const auto& exprs : {std::span<const Expr>(three), std::span<const Expr>(excl)}) {
    ExclusionCompilePlan plan = build_exclusion_compile_plan_with_labels(exprs, std::nullopt);
    EXPECT_TRUE(std::holds_alternative<ExclusionCompilePlan>(
        try_compile_with_plan_deferred_dense_min_pair_cells(plan, 0, false)));
  }
}

TEST(DeferredDenseCompile, DeferralSwitchAndRuntimeForms) {
  using namespace testing;
  const Expr a = Expr::seq({lit("x"), star(cls("xy"))}), b = Expr::repeat(cls("xyz"), 2, 9);
  const DFA general = build_regex(std::vector<Expr>{Expr::intersect(a, b)}).dfa;
  struct Case {
    std::optional<std::string> value;
    int threads;
    bool defers;
  };
  for (const Case& c : {Case{"off", 1, true}, Case{" FALSE ", 8, false}, Case{"0", 8, false}, Case{"", 8, false},
                        Case{std::nullopt, 1, false}, Case{std::nullopt, 2, true}}) {
    ScopedEnv env("QUENLOR_DEFER_DENSE_RUNTIME_MATERIALIZATION", c.value);
    for (const bool runtime : {false, true}) {
      tbb::task_arena arena(c.threads);
      auto result = arena.execute(
          [&] { return try_compile_with_plan_deferred_dense_min_pair_cells(intersection_plan(a, b), 0, runtime); });
      auto& compiled = std::get<DeferredCompileResult>(result);
      const auto& product = std::get<DeferredDfa::DenseIntersection>(compiled.dfa.node()).product;
      const std::string what = c.value.value_or("<unset>") + (runtime ? " runtime" : " compile");
      EXPECT_EQ(product.dfa.num_states() == 1, c.defers) << what;
      // With runtime forms nothing is ever pending, and a deferring product
      // brings no trace; otherwise the trace comes and must be attached.
      EXPECT_EQ(product.pending_rows.has_value(), c.defers && !runtime) << what;
      EXPECT_EQ(compiled.trace.has_value(), !(runtime && c.defers)) << what;
      EXPECT_EQ(product.dfa.group_id_to_u8set()[0], base::U8Set::from_bytes("xy")) << what;  // the first operand's
      if (compiled.trace) ASSERT_TRUE(compiled.dfa.attach_dense_runtime_trace(std::move(*compiled.trace)));
      DFA finished = runtime ? [&] {
        auto [dfa, segment] = std::move(compiled.dfa).finish_runtime();
        EXPECT_TRUE(segment.has_value());
        Tokenizer tokenizer =
            Tokenizer::from_parts_with_compressed_transitions(std::move(dfa), 1, nullptr, {std::move(*segment)});
        return tokenizer.materialized_dfa();
      }() : std::move(compiled.dfa).finish();
      EXPECT_TRUE(same_language(finished, general)) << what;
    }
  }
}

TEST(DeferredDenseCompile, ADeclinedPlanHandsItsComponentsToTheGeneralRoad) {
  using namespace testing;
  // A virtual repeat is not DFA-backed: the dense road compiles both operands,
  // declines, and the general road takes the operands over instead of
  // compiling them again, with the same product and the same refusal.
  const Expr repeat = Expr::repeat(Expr::choice({lit("ab"), lit("c")}), 0, 1000);
  const Expr finite = Expr::seq({Expr::repeat(lit("x"), 0, 1), Expr::repeat(cls("abc"), 0, 40)});
  const auto declined = [&](const Settings& settings) {
    std::optional<CompiledProductComponents> components;
    auto back = try_compile_with_plan_deferred_dense_min_pair_cells(intersection_plan(repeat, finite), 0, false,
                                                                    settings, &components);
    EXPECT_TRUE(std::holds_alternative<ExclusionCompilePlan>(back));
    EXPECT_TRUE(components.has_value());
    return components;
  };
  const auto general = [&](const Settings& settings, bool keep_trace, CompiledProductComponents* handed) {
    return compile_with_plan_internal_options(intersection_plan(repeat, finite), keep_trace, false, settings, handed);
  };
  const Settings settings;
  std::optional<CompiledProductComponents> components = declined(settings);
  ASSERT_TRUE(components && components->components.size() == 2);
  // Without a trace the general road compiles its operands another way: the
  // handed ones stay where they are.
  EXPECT_EQ(general(settings, false, &*components).dfa, general(settings, false, nullptr).dfa);
  ASSERT_EQ(components->components.size(), 2u);
  const CompiledPlan reference = general(settings, true, nullptr);
  const CompiledPlan handed = general(settings, true, &*components);
  EXPECT_EQ(handed.dfa, reference.dfa);
  EXPECT_TRUE(components->components.empty());  // moved into the build

  Settings small;
  small.product_max_states = 30;
  const std::string refusal = "lexer product construction exceeded 30 DFA states (raise QUENLOR_LEXER_PRODUCT_MAX_STATES)";
  EXPECT_EQ(thrown_message<CompilationResourceLimit>([&] { general(small, true, nullptr); }), refusal);
  components = declined(small);
  ASSERT_TRUE(components);
  EXPECT_EQ(thrown_message<CompilationResourceLimit>([&] { general(small, true, &*components); }), refusal);
}

// ---- Compressed segments in the tokenizer.

TEST(CompressedSegment, LookupExpansionAndTokenizerRouting) {
  using namespace testing;
  // State 0 of the tokenizer is a plain DFA state stepping into the segment.
  DFA dfa = make_dfa(3, 1, {{0, 'x', 1}, {1, 'z', 2}}, {{2, {0}}});
  const CompressedTransitionSegment seg = small_segment(1);
  EXPECT_EQ(seg.local_transition(0, 'a'), 1u);
  EXPECT_EQ(seg.local_transition(0, 'c'), 0u);
  EXPECT_EQ(seg.local_transition(0, 'z'), std::nullopt);  // a class the row lacks
  EXPECT_EQ(seg.local_transition(1, 'a'), std::nullopt);  // an empty row
  EXPECT_EQ(seg.transition_count(2), 0u);
  EXPECT_TRUE(seg.expanded_entries(2).empty());
  EXPECT_EQ(seg.expanded_entries(1), (std::vector<CharTransition>{{'a', 2}, {'b', 1}, {'c', 1}}));
  EXPECT_EQ(thrown_message<InternalInvariantViolation>([&] { seg.local_transition(2, 'a'); }).substr(0, 19),
            "index out of bounds");
  EXPECT_EQ(thrown_message<InternalInvariantViolation>(
                [] { CompressedTransitionEntries::from_parts({0}, {}); }).substr(0, 34),
            "compressed transition entries need");

  const Tokenizer tokenizer = Tokenizer::from_parts_with_compressed_transitions(dfa, 1, nullptr, {seg});
  EXPECT_FALSE(tokenizer.has_compressed_transition_state(0));
  EXPECT_TRUE(tokenizer.has_compressed_transition_state(2));
  EXPECT_EQ(tokenizer.step(1, 'z'), std::nullopt);  // the DFA row of a segment state is ignored
  EXPECT_EQ(tokenizer.step(1, 'b'), 1u);
  EXPECT_EQ(tokenizer.transition_count(), 1u + 3u);
  EXPECT_EQ(tokenizer.self_loop_bytes(1), base::U8Set::from_bytes("bc"));
  EXPECT_EQ(tokenizer.dynamic_direct_transition_count(1), std::nullopt);
  EXPECT_EQ(tokenizer.state_first_bytes(1), base::U8Set::from_bytes("abc"));

  // The materialized DFA steps like the tokenizer on every state and byte.
  const DFA materialized = tokenizer.materialized_dfa();
  for (std::uint32_t s = 0; s < 3; ++s) {
    std::vector<CharTransition> listed;
    TokenizerTransitionsIter it = tokenizer.transitions_from(s);
    EXPECT_EQ(it.remaining(), materialized.transitions(s).size());
    while (auto t = it.next()) listed.push_back(*t);
    EXPECT_EQ(listed, std::vector<CharTransition>(materialized.transitions(s).begin(),
                                                  materialized.transitions(s).end()));
    const auto row = tokenizer.transition_row(s);
    for (int b = 0; b < 256; ++b) {
      EXPECT_EQ(row[b], materialized.step(s, static_cast<std::uint8_t>(b)).value_or(NO_TRANSITION));
    }
  }
  EXPECT_EQ(tokenizer.materialized_noncompressed_dfa(), dfa);
  // finish of a DFA with its segment equals the tokenizer's materialization.
  EXPECT_EQ(DeferredDfa(DeferredDfa::WithCompressedSegment{dfa, seg}).finish(), materialized);
  auto [same, kept] = DeferredDfa(DeferredDfa::WithCompressedSegment{dfa, seg}).finish_runtime();
  EXPECT_EQ(same, dfa);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->row_offsets.span().data(), seg.row_offsets.span().data());  // untouched, shared
}

// ---- A partitioned regex whose full sides are deferred.

TEST(DeferredPartitionedRegex, RuntimeTokenizerMaterializesToTheJoinedDfa) {
  using namespace testing;
  const Expr a = Expr::repeat(cls("ab"), 0, 20), b = Expr::seq({star(lit("ab")), lit("a")});
  auto regex = [&](bool pending) {
    DeferredPartitionedRegex out;
    out.num_groups = 3;
    out.pairs.push_back({{1}, DFA(1), {}, DeferredDfa::finished(compile_expr(lit("ab"))), false});
    auto found = discover(dense_inputs(a, b), true, pending, true);
    DeferredDfa dense(DeferredDfa::DenseIntersection{std::move(found->first)});
    EXPECT_TRUE(dense.attach_dense_runtime_trace(std::move(*found->second)));
    out.pairs.push_back({{0}, DFA(1), {}, std::move(dense), true});
    return out;
  };
  EXPECT_TRUE(regex(true).has_deferred_runtime_materialization());
  EXPECT_FALSE(regex(false).has_deferred_runtime_materialization());
  EXPECT_FALSE(DeferredPartitionedRegex{}.has_deferred_runtime_materialization());
  const DFA joined = regex(true).finish();
  const Tokenizer tokenizer = regex(true).finish_runtime_tokenizer(3, nullptr);
  ASSERT_EQ(tokenizer.compressed_transition_segments().size(), 1u);
  EXPECT_EQ(tokenizer.compressed_transition_segments()[0].state_offset, 1u + compile_expr(lit("ab")).num_states());
  EXPECT_EQ(tokenizer.materialized_dfa(), joined);
  expect_groups_match(joined, {Expr::intersect(a, b), lit("ab"), lit("zz")}, "ab", 6);
}

// ---- The exact partitioned runtime tokenizer keeps dense products compressed.

TEST(ExactPartitionedRuntime, LargeIntersectionStaysInASegment) {
  using namespace testing;
  // [a-c]{0,999}c? & (a|bc){0,999}[ab]?: 1000 x at least 1000 pair cells. The
  // optional tail keeps the left operand a materialized DFA (a bare repeat
  // would stay a virtual component, which the dense road does not take).
  const Expr a = Expr::seq({Expr::repeat(range('a', 'c'), 0, 999), Expr::repeat(lit("c"), 0, 1)});
  const Expr b = Expr::seq({Expr::repeat(Expr::choice({lit("a"), lit("bc")}), 0, 999), Expr::repeat(cls("ab"), 0, 1)});
  const std::vector<Expr> exprs = {lit("ca"), Expr::intersect(a, b), plus(cls("xy"))};
  ResidualIsolationClasses classes = {std::nullopt, 0u, std::nullopt};
  const std::vector<std::uint32_t> ids = {0, 1, 0};
  ScopedEnv defer("QUENLOR_DEFER_DENSE_RUNTIME_MATERIALIZATION", "1");
  const Tokenizer tokenizer = build_exact_partitioned_runtime_tokenizer(exprs, std::nullopt, ids, classes);
  ASSERT_EQ(tokenizer.compressed_transition_segments().size(), 1u);
  const CompressedTransitionSegment& seg = tokenizer.compressed_transition_segments()[0];
  EXPECT_GT(seg.state_count, 1000u);

  // Masks by trial commits: a token is allowed from the start when its bytes
  // leave a live state; the compressed tokenizer must agree with the plain
  // tokenizer of its materialized DFA and, for complete matches, with the
  // reference matcher.
  const Tokenizer plain = Tokenizer::from_parts(tokenizer.materialized_dfa(), 3, nullptr);
  EXPECT_EQ(tokenizer.transition_count(), plain.transition_count());
  std::mt19937 rng(7);
  std::vector<std::string> vocab = all_strings("abcxy", 4);
  for (int i = 0; i < 300; ++i) {
    std::string token;
    const std::size_t len = 5 + rng() % 60;
    for (std::size_t k = 0; k < len; ++k) token += "abc"[rng() % (k % 7 == 6 ? 2 : 3)];
    vocab.push_back(token);
  }
  auto live = [](const Tokenizer& t, const StateList& states) {
    for (std::uint32_t s : states) {
      if (!t.state_finalizers(s).is_empty() || !t.state_futures(s).is_empty()) return true;
    }
    return false;
  };
  for (const std::string& token : vocab) {
    if (token.empty()) continue;  // the intersection's start stays nullable
    const StateList ends = tokenizer.execute_from_state_end_only(token, 0);
    EXPECT_EQ(ends, plain.execute_from_state_end_only(token, 0)) << token;
    EXPECT_EQ(live(tokenizer, ends), live(plain, ends)) << token;
    std::set<std::uint32_t> accepted;
    for (std::uint32_t s : ends) {
      for (std::uint32_t t : tokenizer.matched_terminals_slice(s)) accepted.insert(t);
    }
    std::set<std::uint32_t> expected;
    for (std::uint32_t t = 0; t < exprs.size(); ++t) {
      if (expr_matches(exprs[t], token)) expected.insert(t);
    }
    EXPECT_EQ(accepted, expected) << token;
  }
}

// Full determinization's source fallback carries the source's segments,
// shifted to the fallback root, so every source state keeps stepping alike.
TEST(ExactPartitionedRuntime, SourceFallbackCarriesSegments) {
  using namespace testing;
  const Expr a = Expr::seq({Expr::repeat(range('a', 'c'), 0, 999), Expr::repeat(lit("c"), 0, 1)});
  const Expr b = Expr::seq({Expr::repeat(Expr::choice({lit("a"), lit("bc")}), 0, 999), Expr::repeat(cls("ab"), 0, 1)});
  const std::vector<Expr> exprs = {lit("ca"), Expr::intersect(a, b), plus(cls("xy"))};
  ScopedEnv defer("QUENLOR_DEFER_DENSE_RUNTIME_MATERIALIZATION", "1");
  const std::vector<std::uint32_t> ids = {0, 1, 0};
  Tokenizer tokenizer =
      build_exact_partitioned_runtime_tokenizer(exprs, std::nullopt, ids, {std::nullopt, 0u, std::nullopt});
  ASSERT_EQ(tokenizer.compressed_transition_segments().size(), 1u);
  const Tokenizer copy = tokenizer;
  auto det = tokenizer.try_full_determinization(std::size_t{1} << 40, std::size_t{1} << 40);
  ASSERT_TRUE(det);
  const auto done = tokenizer.finish_full_determinization_with_source_fallback(std::move(*det));
  const std::uint32_t root = done.source_fallback_root;
  const Tokenizer& d = done.tokenizer;
  EXPECT_TRUE(tokenizer.compressed_transition_segments().empty());
  ASSERT_EQ(d.compressed_transition_segments().size(), 1u);
  EXPECT_EQ(d.compressed_transition_segments()[0].state_offset,
            root + copy.compressed_transition_segments()[0].state_offset);
  for (std::uint32_t s = 0; s < copy.num_states(); ++s) {
    for (const char byte : std::string_view("abcxyz")) {
      const auto expected = copy.step(s, static_cast<std::uint8_t>(byte));
      const auto got = d.step(root + s, static_cast<std::uint8_t>(byte));
      ASSERT_EQ(got.has_value(), expected.has_value()) << s << " " << byte;
      if (expected) ASSERT_EQ(*got, root + *expected) << s << " " << byte;
    }
  }
}

}  // namespace
}  // namespace quenlor::lexer
