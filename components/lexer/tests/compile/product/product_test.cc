// Product construction: byte classes and class rows, dead states, tuple
// stores and lookups, state metadata, component compilation, and the
// breadth-first product against set operations on enumerated languages.
#include "quenlor/lexer/compile/product/product.h"

#include <gtest/gtest.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <random>

#include "pipeline_support.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/compile/plan/compile.h"
#include "quenlor/lexer/compile/expr/expr_queries.h"
#include "quenlor/lexer/compile/product/product_component.h"
#include "quenlor/lexer/settings.h"

namespace quenlor::lexer {
namespace {

using testing::shared_dfa;

DFA self_loop_sink(bool accepting) {
  using namespace testing;
  DFA dfa(1);
  dfa.ensure_group_capacity(1);
  for (int b = 0; b < 256; ++b) dfa.add_transition(0, static_cast<std::uint8_t>(b), 0);
  if (accepting) dfa.overwrite_state_metadata(0, groups(1, {0}), base::BitSet(1));
  return dfa;
}

TEST(ProductClasses, Refinement) {
  using namespace testing;
  EXPECT_EQ(refine_u8_partitions({base::U8Set::from_bytes("abc")}, base::U8Set::from_bytes("b")),
            (std::vector<base::U8Set>{base::U8Set::from_bytes("b"), base::U8Set::from_bytes("ac")}));
  EXPECT_EQ(refine_u8_partitions({base::U8Set::from_bytes("a"), base::U8Set::from_bytes("bc")}, base::U8Set::from_bytes("c")),
            (std::vector<base::U8Set>{base::U8Set::from_bytes("a"), base::U8Set::from_bytes("c"), base::U8Set::from_bytes("b")}));

  const ProductByteClasses none = compute_product_equivalence_classes({});
  EXPECT_EQ(none.class_bytes.size(), 1u);
  EXPECT_EQ(none.class_bytes[0].size(), 256u);

  // A full self-loop splits nothing; "ab" then [a-c] gives {a}, {b}, {c}, rest.
  const std::vector<ProductComponent> components = {ProductComponent::dfa(shared_dfa(self_loop_sink(false))),
                                                    ProductComponent::dfa(shared_dfa(compile_expr(lit("ab")))),
                                                    ProductComponent::dfa(shared_dfa(compile_expr(plus(cls("abc")))))};
  const ProductByteClasses classes = compute_product_equivalence_classes(components);
  ASSERT_EQ(classes.class_bytes.size(), 4u);
  EXPECT_EQ(classes.class_bytes[0], (std::vector<std::uint8_t>{'a'}));
  EXPECT_EQ(classes.class_bytes[1], (std::vector<std::uint8_t>{'b'}));
  EXPECT_EQ(classes.class_bytes[2], (std::vector<std::uint8_t>{'c'}));
  EXPECT_EQ(classes.byte_to_class['z'], 3);

  std::vector<const DFA*> dfas;
  for (const ProductComponent& c : components) dfas.push_back(&c.backing_dfa());
  EXPECT_EQ(compute_dfa_byte_equivalence_classes(dfas).class_bytes, classes.class_bytes);
}

TEST(ProductClasses, RowsAndExpansion) {
  using namespace testing;
  // 'a' and 'b' share a class: one entry, with the target of 'a'.
  DFA dfa = make_dfa(3, 1, {{0, 'a', 1}, {0, 'b', 2}});
  std::array<std::uint8_t, 256> map{};
  map['a'] = map['b'] = 1;
  const auto rows = build_product_class_transitions_for_dfa(dfa, map);
  EXPECT_EQ(rows[0], (ClassRow{{1, 1}}));
  EXPECT_TRUE(rows[1].empty());
  EXPECT_TRUE(build_product_class_transitions_for_dfa(dfa, std::span<const std::uint8_t>())[0].empty());
  EXPECT_EQ(product_class_count(std::span<const std::uint8_t>()), 0u);

  // Expansion against a byte table: classes of contiguous ranges (95 bytes
  // and more covered), then scattered classes over every 64-byte word.
  const auto expect_expansion = [](const ClassRow& row, const std::vector<std::vector<std::uint8_t>>& class_bytes) {
    std::array<std::uint32_t, 256> table;
    table.fill(UINT32_MAX);
    for (const ClassEntry& e : row) {
      for (std::uint8_t b : class_bytes[e.cls]) table[b] = e.target;
    }
    std::vector<CharTransition> expected;
    for (int b = 0; b < 256; ++b) {
      if (table[b] != UINT32_MAX) expected.push_back({static_cast<std::uint8_t>(b), table[b]});
    }
    EXPECT_EQ(expand_class_row(row, class_bytes), expected);
  };
  std::vector<std::vector<std::uint8_t>> class_bytes(3);
  for (int b = 0; b < 256; ++b) class_bytes[b < 95 ? 0 : b == 95 ? 1 : 2].push_back(static_cast<std::uint8_t>(b));
  for (const ClassRow& row : {ClassRow{{0, 7}}, ClassRow{{1, 8}, {0, 7}}, ClassRow{}, ClassRow{{2, 1}, {1, 2}}}) {
    expect_expansion(row, class_bytes);
  }
  std::mt19937 rng(7);
  for (int round = 0; round < 50; ++round) {
    std::vector<std::vector<std::uint8_t>> scattered(1 + rng() % 12);
    for (int b = 0; b < 256; ++b) scattered[rng() % scattered.size()].push_back(static_cast<std::uint8_t>(b));
    ClassRow row;
    for (std::uint8_t c = 0; c < scattered.size(); ++c) {
      if (rng() % 2 == 0) row.push_back({c, static_cast<std::uint32_t>(rng() % 100)});
    }
    std::shuffle(row.begin(), row.end(), rng);
    expect_expansion(row, scattered);
  }
}

TEST(ProductState, DeadStatesAndFlags) {
  using namespace testing;
  EXPECT_EQ(explicit_dead_sink_state(self_loop_sink(false)), 0u);
  EXPECT_FALSE(explicit_dead_sink_state(self_loop_sink(true)));
  DFA almost = self_loop_sink(false);
  almost.states_mut()[0].transitions = CharTransitions(std::vector<CharTransition>(
      almost.states()[0].transitions.entries().begin() + 1, almost.states()[0].transitions.entries().end()));
  EXPECT_FALSE(explicit_dead_sink_state(almost));

  const ProductComponent component = ProductComponent::dfa(shared_dfa(compile_expr(lit("ab"))));
  const DFA& ab = component.backing_dfa();
  EXPECT_EQ(product_component_state_flags(component, 0), std::pair(false, true));
  EXPECT_EQ(product_component_state_flags(component, *ab.step(*ab.step(0, 'a'), 'b')), std::pair(true, false));
  EXPECT_THROW(product_component_state_flags(component, 3), InternalInvariantViolation);
  EXPECT_EQ(productive_dfa_states(make_dfa(3, 1, {{0, 'a', 1}, {2, 'a', 2}}, {{1, {0}}})),
            (std::vector<bool>{true, true, false}));
}

TEST(ProductState, TuplesAndLookups) {
  EXPECT_EQ(product_tuple_fingerprint({}), 0x9E3779B97F4A7C15ull);

  ProductStateTuples store(ProductStateTuples::BinaryPairs{});
  store.push({{0, 4}, {1, 5}});
  store.push({{0, 3}});
  EXPECT_TRUE(std::holds_alternative<ProductStateTuples::General>(store.form()));
  EXPECT_EQ(store.tuple(0), (ProductTuple{{0, 4}, {1, 5}}));
  EXPECT_EQ(store.tuple(1), (ProductTuple{{0, 3}}));
  EXPECT_THROW(store.tuple(2), InternalInvariantViolation);

  // A fingerprint already taken by another tuple sends the newcomer to the
  // collision map.
  const ProductTuple first{{0, 1}}, second{{0, 2}};
  ProductStateLookup::Fingerprinted fp;
  fp.fingerprints.emplace(product_tuple_fingerprint(second), 0);
  fp.canonical_tuples.push_back(first);
  ProductStateLookup lookup(std::move(fp));
  lookup.insert(second, 1);
  EXPECT_EQ(lookup.get(second), 1u);
  EXPECT_EQ(lookup.get(first), std::nullopt);  // its own fingerprint was never recorded
  EXPECT_EQ(std::get<ProductStateLookup::Fingerprinted>(lookup.form()).collisions.size(), 1u);

  ProductStateLookup dense(ProductStateLookup::DenseBinary{std::vector<std::uint32_t>(4, UINT32_MAX), 2, {}});
  dense.insert({{0, 1}, {1, 1}}, 7);
  dense.insert({{0, 1}}, 8);
  dense.insert({{0, 5}, {1, 0}}, 9);
  EXPECT_EQ(dense.get({{0, 1}, {1, 1}}), 7u);
  EXPECT_EQ(dense.get({{0, 1}}), 8u);
  EXPECT_EQ(dense.get({{0, 5}, {1, 0}}), 9u);
  EXPECT_EQ(std::get<ProductStateLookup::DenseBinary>(dense.form()).fallback.size(), 2u);
}

TEST(ProductMetadata, LayoutsAndVerdicts) {
  using namespace testing;
  const auto accepting = ProductComponent::dfa(shared_dfa(make_dfa(2, 1, {{0, 'a', 1}}, {{0, {0}}, {1, {0}}})));
  const auto other = ProductComponent::dfa(shared_dfa(make_dfa(2, 1, {{0, 'a', 1}}, {{1, {0}}})));
  auto [coordinates, layout] = shared_product_coordinate_layout({accepting, other, accepting}, std::vector<std::uint64_t>{0, 1, 0});
  EXPECT_EQ(layout, (CoordinateLayout{{0, 2}, {1}}));
  auto [finalizers, futures] = product_state_metadata_with_layout(coordinates, layout, 3, {{0, 0}, {1, 0}});
  EXPECT_EQ(members(finalizers), (std::vector<std::uint32_t>{0, 2}));
  EXPECT_EQ(members(product_state_metadata_with_layout(coordinates, layout, 3, {}).first), std::vector<std::uint32_t>{});
  EXPECT_THROW(shared_product_coordinate_layout({accepting, other}, std::vector<std::uint64_t>{0, 2}),
               InternalInvariantViolation);

  // Single visible group, coordinate i = group i; `other` accepts only in 1.
  const std::vector<ProductComponent> three = {accepting, other, other};
  const CoordinateLayout id = identity_product_coordinate_layout(3);
  auto verdict = [&](const ProductTuple& t, const GroupRelation& excl, const GroupRelation& inter) {
    return members(product_state_single_visible_finalizer_with_layout(three, id, 3, t, excl, inter));
  };
  const std::vector<std::uint32_t> yes{0}, no{};
  EXPECT_EQ(verdict({{0, 0}, {1, 1}}, {{0, {1}}}, {}), no);
  EXPECT_EQ(verdict({{0, 0}, {1, 0}}, {{0, {1}}}, {}), yes);
  EXPECT_EQ(verdict({{0, 0}, {1, 1}, {2, 1}}, {}, {{0, {1, 2}}}), yes);
  EXPECT_EQ(verdict({{0, 0}, {1, 1}}, {}, {{0, {1, 2}}}), no);  // coordinate 2 absent
  EXPECT_EQ(verdict({}, {}, {}), no);
}

TEST(ProductMetadata, SingleGroupFuturesFromClassGraph) {
  using namespace testing;
  // 0 -> 1 (accepting) -> 2 (not accepting, no way on); 3 loops on itself.
  DFA dfa = make_dfa(4, 1, {}, {{1, {0}}});
  const std::vector<ClassRow> rows = {{{0, 1}}, {{0, 2}}, {}, {{0, 3}}};
  set_single_group_futures_from_class_graph(dfa, rows);
  std::vector<bool> futures;
  for (const DFAState& s : dfa.states()) futures.push_back(s.possible_future_group_ids.contains(0));
  EXPECT_EQ(futures, (std::vector<bool>{true, false, false, false}));
}

TEST(ProductComponents, DeduplicationAndShapes) {
  using namespace testing;
  const Expr ab = Expr::choice({lit("a"), lit("b")});
  const std::vector<Expr> operands = {ab, Expr::shared(ab), lit("c")};
  CompiledProductComponents compiled = compile_product_components_profiled(operands, true, false, false);
  EXPECT_EQ(compiled.unique_index_by_operand, (std::vector<std::uint64_t>{0, 0, 1}));
  EXPECT_EQ(compiled.cache_hits, 1u);
  ASSERT_TRUE(compiled.profiles);
  EXPECT_EQ((*compiled.profiles)[0].first_group_index, 0u);
  EXPECT_EQ((*compiled.profiles)[0].uses, 2u);
  EXPECT_EQ(compiled.components[0].backing_dfa_ptr(), compiled.components[1].backing_dfa_ptr());
  EXPECT_FALSE(compile_product_components_profiled(operands, false, false, true).profiles);

  // An embedded single-group DFA is shared; one with two groups is copied and
  // gets the expression's byte set and fresh futures.
  auto single = shared_dfa(compile_expr(lit("xy")));
  EXPECT_EQ(compile_product_component_with_options(Expr::dfa(single), false, true).backing_dfa_ptr(), single);
  auto two_groups = shared_dfa(compile_exprs({lit("xy"), lit("x")}));
  const ProductComponent copied = compile_product_component_with_options(Expr::dfa(two_groups), false, true);
  EXPECT_NE(copied.backing_dfa_ptr(), two_groups);
  EXPECT_EQ(copied.backing_dfa().group_id_to_u8set()[0], base::U8Set::from_bytes("xy"));

  // Direct shapes: literal, class, epsilon, optional alternative, fixed sequence.
  auto direct = [](const Expr& e) { return compile_product_component_dfa_direct_with_options_and_cache(e, false); };
  EXPECT_EQ(direct(lit("abc"))->first.num_states(), 4u);
  EXPECT_TRUE(direct(Expr::choice({Expr::epsilon(), Expr::epsilon()}))->first.states()[0].finalizers.contains(0));
  EXPECT_FALSE(direct(Expr::choice({Expr::epsilon(), Expr::epsilon()}))->first.states()[0]
                   .possible_future_group_ids.contains(0));
  EXPECT_FALSE(direct(star(cls("a"))));
  EXPECT_FALSE(direct(Expr::intersect(lit("a"), lit("a"))));
  for (const Expr& e : {lit("abc"), lit(""), cls("ab"), Expr::epsilon(), Expr::choice({lit("ab"), Expr::epsilon()}),
                        Expr::seq({lit("a"), cls("bc"), lit("")}), Expr::repeat(cls("ab"), 1, 33),
                        Expr::dfa(shared_dfa(compile_expr(star(lit("ab"))))), Expr::shared(lit("ba"))}) {
    const DFA dfa = compile_product_component_materialized_dfa_with_options_and_cache(e, false);
    ASSERT_GE(dfa.num_groups(), 1u);
    EXPECT_EQ(dfa.group_id_to_u8set()[0], expr_u8set(e)) << e;
    expect_groups_match(dfa.project_groups(1), {e}, "abc", 5);
    const auto futures = reference_futures(dfa);
    for (std::uint32_t s = 0; s < dfa.num_states(); ++s) {
      EXPECT_EQ(members(dfa.states()[s].possible_future_group_ids), futures[s]) << e;
    }
  }
}

TEST(ProductComponents, RegexBuildsTakeTheLimitTheyAreHanded) {
  using namespace testing;
  const std::vector<Expr> exprs{Expr::seq({lit("\""), Expr::repeat(cls("ab"), 0, 40), lit("\"")}), lit("x")};
  Settings small;
  small.component_max_states = 20;
  const std::string refusal =
      "a lexer component of more than 20 states is above the limit 20 (QUENLOR_LEXER_COMPONENT_MAX_STATES)";
  const std::vector<std::pair<const char*, std::function<Regex(const Settings&)>>> builds{
      {"plain", [&](const Settings& s) { return build_regex(exprs, s); }},
      {"local small product", [&](const Settings& s) { return build_regex_local_small_product(exprs, s); }}};
  for (const auto& [name, build] : builds) {
    {
      ScopedEnv unset("QUENLOR_LEXER_COMPONENT_MAX_STATES", nullptr);
      EXPECT_EQ(thrown_message<CompilationResourceLimit>([&] { build(small); }), refusal) << name;
    }
    ScopedEnv low("QUENLOR_LEXER_COMPONENT_MAX_STATES", "20");
    EXPECT_NO_THROW(build(Settings{})) << name;
  }
}

TEST(ProductComponents, StateLimitStopsTheUnrolling) {
  using namespace testing;
  // A literal prefix and suffix around a bounded repeat: sized before it is
  // built (2 base states x 41 copies + the suffix; the prefix comes after).
  const Expr quoted = Expr::seq({lit("\""), Expr::repeat(cls("ab"), 0, 40), lit("\"")});
  // A zero-minimum repeat before a choice: the dominance construction, whose
  // size is known only as it goes, stops as it passes the limit.
  const Expr dominance =
      Expr::seq({Expr::repeat(Expr::choice({lit("a"), lit("bc")}), 0, 40), Expr::choice({lit("x"), lit("yz")})});
  const auto refusal = [](std::uint64_t limit) {
    return "a lexer component of more than " + std::to_string(limit) + " states is above the limit " +
           std::to_string(limit) + " (QUENLOR_LEXER_COMPONENT_MAX_STATES)";
  };
  for (const Expr* expr : {&quoted, &dominance}) {
    for (const bool lazy : {false, true}) {
      SCOPED_TRACE(::testing::PrintToString(*expr) + (lazy ? " lazy" : ""));
      const auto compile = [&] {
        return compile_product_components_profiled(std::span(expr, 1), false, lazy, true).components[0];
      };
      const std::uint64_t states = compile().cost_states();
      ASSERT_GT(states, 40u);
      {
        ScopedEnv limit("QUENLOR_LEXER_COMPONENT_MAX_STATES", std::to_string(states));
        EXPECT_EQ(compile().cost_states(), states);
      }
      for (const std::uint64_t limit : {states - 1, std::uint64_t{20}}) {
        ScopedEnv set("QUENLOR_LEXER_COMPONENT_MAX_STATES", std::to_string(limit));
        EXPECT_EQ(thrown_message<CompilationResourceLimit>([&] { compile(); }), refusal(limit));
      }
      // Stopped before its states were built, not after: the builder alone
      // (without the check on finished components) refuses too.
      {
        ScopedEnv set("QUENLOR_LEXER_COMPONENT_MAX_STATES", "20");
        EXPECT_EQ(thrown_message<CompilationResourceLimit>(
                      [&] { compile_product_component_with_options(*expr, lazy, true); }),
                  refusal(20));
        // The single-expression compile shares the builders, not the limit.
        EXPECT_GT(compile_expr(*expr).num_states(), 20u);
      }
    }
  }
}

TEST(ProductComponents, TheCompileWideCacheBuildsEachComponentOnce) {
  using namespace testing;
  // The operands partitions share: a quoted bounded string (a zero-min repeat
  // component when lazy) and a literal choice.
  const Expr quoted = Expr::seq({lit("\""), Expr::repeat(cls("ab"), 0, 40), lit("\"")});
  const Expr names = Expr::choice({lit("alpha"), lit("beta"), lit("gamma")});
  const Settings settings;
  ProductComponentCache cache;
  std::uint64_t hits = 0;
  for (const Expr* expr : {&quoted, &names}) {
    for (const bool lazy : {false, true}) {
      SCOPED_TRACE(::testing::PrintToString(*expr) + (lazy ? " lazy" : ""));
      // What the build makes, the flag part of the key.
      const ProductComponent fresh = compile_product_component_with_options(*expr, lazy, true, nullptr, settings);
      const ProductComponent first = cache.component(*expr, lazy, nullptr, settings);
      EXPECT_EQ(first.node().index(), fresh.node().index());
      EXPECT_EQ(first.backing_dfa(), fresh.backing_dfa());
      EXPECT_EQ(cache.hits(), hits);
      EXPECT_EQ(cache.component(Expr(*expr), lazy, nullptr, settings).backing_dfa_ptr(), first.backing_dfa_ptr());
      EXPECT_EQ(cache.hits(), ++hits);
    }
  }
  // A component past the kept size goes to its first requester only: a
  // later request builds an equal one of its own.
  std::string unquoted;
  for (int b = 0; b < 256; ++b) {
    if (b != '"') unquoted.push_back(static_cast<char>(b));
  }
  const Expr wide =
      Expr::seq({lit("\""), Expr::repeat(Expr::u8class(base::U8Set::from_bytes(unquoted)), 0, 300), lit("\"")});
  const ProductComponent once = cache.component(wide, false, nullptr, settings);
  ASSERT_GT(once.cost_transitions(), ProductComponentCache::kMaxKeptTransitions);
  const ProductComponent again = cache.component(wide, false, nullptr, settings);
  EXPECT_NE(again.backing_dfa_ptr(), once.backing_dfa_ptr());
  EXPECT_EQ(again.backing_dfa(), once.backing_dfa());
  EXPECT_EQ(cache.hits(), hits);
  // Requests racing for a component not built yet: one builds, the others
  // join it and take the same component.
  ProductComponentCache raced;
  std::vector<std::shared_ptr<const DFA>> seen(16);
  tbb::parallel_for(0, 16, [&](int i) { seen[i] = raced.component(quoted, false, nullptr, settings).backing_dfa_ptr(); });
  EXPECT_EQ(raced.hits(), 15u);
  for (const auto& dfa : seen) EXPECT_EQ(dfa, seen[0]);
  // A failed build keeps nothing: every request raises the build's own error.
  Settings small;
  small.component_max_states = 20;
  ProductComponentCache failing;
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(thrown_message<CompilationResourceLimit>([&] { failing.component(quoted, false, nullptr, small); }),
              "a lexer component of more than 20 states is above the limit 20 (QUENLOR_LEXER_COMPONENT_MAX_STATES)");
  }
  EXPECT_EQ(failing.hits(), 0u);
}

TEST(ProductDfa, TupleNumberingTraceAndLimit) {
  using namespace testing;
  // The dead sink leaves every tuple it reaches.
  const std::vector<Expr> exprs = {lit("ab"), Expr::dfa(shared_dfa(self_loop_sink(false)))};
  ProductDfaResult product = build_product_dfa(exprs, std::nullopt, 2, {}, {}, true, false, false);
  ASSERT_TRUE(product.trace);
  EXPECT_FALSE(product.direct_single_visible_group);
  const ProductBuildTrace& trace = *product.trace;
  EXPECT_EQ(trace.tuples.tuple(0), (ProductTuple{{0, 0}, {1, 0}}));
  EXPECT_EQ(trace.tuples.tuple(1), (ProductTuple{{0, 1}}));
  EXPECT_EQ(trace.tuples.tuple(2), (ProductTuple{}));
  EXPECT_EQ(product.dfa.step(0, 'a'), 1u);
  EXPECT_EQ(product.dfa.step(0, 'z'), 2u);
  EXPECT_TRUE(product.dfa.states()[2].transitions.empty());
  for (std::uint32_t s = 0; s < trace.tuples.size(); ++s) EXPECT_EQ(trace.lookup.get(trace.tuples.tuple(s)), s);

  DFA dfa = product.dfa;
  ProductBuildTrace extended = *product.trace;
  EXPECT_EQ(add_product_tuple_state(dfa, extended, {{0, 1}}, {}, {}, kDefaultLexerProductMaxStates), std::pair(1u,
                                                                                                               false));
  EXPECT_EQ(dfa.num_states(), product.dfa.num_states());
  EXPECT_EQ(add_product_tuple_state(dfa, extended, {{0, 2}, {1, 0}}, {}, {}, kDefaultLexerProductMaxStates),
            std::pair(4u, true));
  EXPECT_TRUE(dfa.states()[4].finalizers.contains(0));

  // Fingerprinted lookups and the sequential expansion give the same DFA.
  const std::vector<Expr> mixed = {lit("if"), plus(range('a', 'z')), Expr::seq({lit("i"), star(cls("fx"))})};
  const DFA reference = build_product_dfa(mixed, std::nullopt, 3, {}, {}, true, false, false).dfa;
  {
    ScopedEnv fingerprints("QUENLOR_EXPERIMENT_PRODUCT_STATE_FINGERPRINT", "");
    ProductDfaResult fp = build_product_dfa(mixed, std::nullopt, 3, {}, {}, true, true, false);
    EXPECT_EQ(fp.dfa, reference);
    EXPECT_TRUE(std::holds_alternative<ProductStateLookup::Fingerprinted>(fp.trace->lookup.form()));
  }
  expect_groups_match(reference, mixed, "ifxa", 4);

  {
    // The components' states count together, however many terminals share them.
    ScopedEnv components("QUENLOR_LEXER_PRODUCT_MAX_COMPONENT_STATES", "5");
    EXPECT_EQ(thrown_message<CompilationResourceLimit>([&] { build_regex(mixed); }),
              "lexer product components exceeded 5 states in total (raise "
              "QUENLOR_LEXER_PRODUCT_MAX_COMPONENT_STATES)");
  }
  ScopedEnv limit(kLexerProductMaxStatesVariable, "3");
  EXPECT_EQ(thrown_message<CompilationResourceLimit>([&] { build_regex(mixed); }),
            "lexer product construction exceeded 3 DFA states (raise QUENLOR_LEXER_PRODUCT_MAX_STATES)");
}

TEST(ProductDfa, TheBuildTakesItsLimitsFromTheValueItIsGiven) {
  using namespace testing;
  const std::vector<Expr> mixed = {lit("if"), plus(range('a', 'z')), Expr::seq({lit("i"), star(cls("fx"))})};
  const auto build = [&](const Settings& settings) {
    return compile_with_plan_internal_options(build_exclusion_compile_plan_with_labels(mixed, std::nullopt, settings),
                                              false, false, settings);
  };
  const DFA reference = build(Settings{}).dfa;
  Settings small;
  small.product_max_states = 3;
  {
    ScopedEnv unset(kLexerProductMaxStatesVariable, std::nullopt);
    EXPECT_EQ(thrown_message<CompilationResourceLimit>([&] { build(small); }),
              "lexer product construction exceeded 3 DFA states (raise QUENLOR_LEXER_PRODUCT_MAX_STATES)");
  }
  // A variable set below an entry that was handed its settings reaches no
  // part of the build.
  ScopedEnv limit(kLexerProductMaxStatesVariable, "3");
  EXPECT_EQ(build(Settings{}).dfa, reference);
}

TEST(ProductDfa, ByteBudgetCountsWhatEachStateHolds) {
  using namespace testing;
  // Digit counts modulo 2 to 31: every state carries 30 live coordinates, and
  // the reachable residues grow past any budget.
  std::vector<Expr> residues;
  for (std::size_t m = 2; m <= 31; ++m) residues.push_back(star(seq(std::vector<Expr>(m, cls("0123456789")))));
  // More states than the residues reach under the budget, two coordinates each.
  const std::vector<Expr> long_literal = {lit(std::string(1000, 'a')), plus(cls("a"))};
  for (const bool keep_trace : {false, true}) {
    SCOPED_TRACE(keep_trace ? "traced" : "untraced");
    const auto build = [&](const std::vector<Expr>& exprs) {
      return build_product_dfa(exprs, std::nullopt, exprs.size(), {}, {}, keep_trace, false, false).dfa;
    };
    const DFA reference = build(long_literal);
    ASSERT_GT(reference.num_states(), 1000u);
    ScopedEnv budget(kLexerProductMaxBytesVariable, "1000000");
    EXPECT_EQ(build(long_literal), reference);
    EXPECT_EQ(thrown_message<CompilationResourceLimit>([&] { build(residues); }),
              "lexer product construction exceeded 1000000 bytes (raise QUENLOR_LEXER_PRODUCT_MAX_BYTES)");
  }
}

TEST(ProductDfa, AStopFlagEndsTheWalkWhereItIs) {
  using namespace testing;
  // Residues past the byte budget: walked, they are refused; with the flag
  // set the walk ends at its start and nothing is refused.
  std::vector<Expr> residues;
  for (std::size_t m = 2; m <= 31; ++m) residues.push_back(star(seq(std::vector<Expr>(m, cls("0123456789")))));
  ScopedEnv budget(kLexerProductMaxBytesVariable, "1000000");
  for (const bool set : {false, true}) {
    const std::atomic<bool> stop{set};
    const auto build = [&] {
      return build_product_dfa(residues, std::nullopt, residues.size(), {}, {}, false, false, false, Settings::read(),
                               nullptr, nullptr, &stop)
          .dfa;
    };
    if (set) {
      EXPECT_EQ(build().num_states(), 1u);
    } else {
      EXPECT_EQ(thrown_message<CompilationResourceLimit>([&] { build(); }),
                "lexer product construction exceeded 1000000 bytes (raise QUENLOR_LEXER_PRODUCT_MAX_BYTES)");
    }
  }
}

TEST(ProductDfa, SharedCoordinatesForEqualOperands) {
  using namespace testing;
  // Equal terminals share one coordinate unless a trace asks for the identity.
  const std::vector<Expr> exprs = {plus(cls("ab")), lit("ab"), plus(cls("ab"))};
  ProductDfaResult shared = build_product_dfa(exprs, std::nullopt, 3, {}, {}, true, false, true);
  EXPECT_EQ(shared.trace->coordinate_layout, (CoordinateLayout{{0, 2}, {1}}));
  ProductDfaResult identity = build_product_dfa(exprs, std::nullopt, 3, {}, {}, true, false, false);
  EXPECT_EQ(identity.trace->coordinate_layout, identity_product_coordinate_layout(3));
  EXPECT_EQ(shared.dfa, identity.dfa);
}

}  // namespace
}  // namespace quenlor::lexer
