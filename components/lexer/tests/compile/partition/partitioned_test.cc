// Partitioned lexers: the epsilon-root join, the partitioned compile and its
// checks, terminal subsets, deterministic prefixes, the adaptive switch, the
// deferred-DFA predicate and the exact partitioned runtime tokenizer; joined
// automata against the terminals' reference matchers.
#include "quenlor/lexer/compile/partition/partitioned.h"

#include <gtest/gtest.h>

#include "quenlor/lexer/settings.h"
#include "pipeline_support.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"

namespace quenlor::lexer {
namespace {

const std::vector<Expr>& terminals() {
  using namespace testing;
  static const std::vector<Expr> exprs = {lit("ab"), plus(cls("ab")), Expr::exclude(star(cls("abc")), lit("c"))};
  return exprs;
}

TEST(PartitionedCompile, RootOrderAndLanguages) {
  using namespace testing;
  // The root layout asked for here is the epsilon root's, not the adaptive one.
  ScopedEnv no_adaptive("QUENLOR_LEXER_ADAPTIVE", std::nullopt);
  const std::vector<std::uint32_t> ids = {5, 1, 5};
  const DFA dfa = build_regex_partitioned(terminals(), ids).dfa;
  ASSERT_EQ(dfa.num_groups(), 3u);
  const DFAState& root = dfa.states()[0];
  EXPECT_TRUE(root.transitions.empty());
  EXPECT_TRUE(root.finalizers.is_empty());
  // Partition 1 (terminal 1) is joined first, right after the root.
  const DFA first = compile_terminal_ids_with_shared_duplicate_cache(terminals(), std::nullopt,
                                                                     std::vector<std::uint64_t>{1}, nullptr);
  EXPECT_EQ(root.epsilon_targets, (std::vector<std::uint32_t>{1, 1 + static_cast<std::uint32_t>(first.num_states())}));
  EXPECT_EQ(members(root.possible_future_group_ids), (std::vector<std::uint32_t>{0, 1, 2}));
  EXPECT_EQ(dfa.group_id_to_u8set()[1], base::U8Set::from_bytes("ab"));
  expect_groups_match(dfa, terminals(), "abc", 5);

  // One partition: the plain build, with or without labels.
  const std::vector<std::uint32_t> one = {3, 3, 3};
  EXPECT_EQ(build_regex_partitioned(terminals(), one).dfa, build_regex(terminals()).dfa);
  const std::vector<std::string> labels = {"x", "y", "z"};
  EXPECT_EQ(build_regex_partitioned_with_profile_labels(terminals(), labels, one).dfa,
            build_regex_with_profile_labels(terminals(), labels).dfa);

  const DFA none = build_regex_partitioned({}, {}).dfa;
  EXPECT_EQ(none.num_states(), 1u);
  EXPECT_EQ(none.num_groups(), 0u);
}

TEST(PartitionedCompile, PartitionsSharingAnOperandGiveWhatEachGivesAlone) {
  using namespace testing;
  ScopedEnv no_adaptive("QUENLOR_LEXER_ADAPTIVE", std::nullopt);
  // The quoted string is an operand of both partitions' products, once as a
  // base expression and once intersected: the second partition takes the
  // first one's component.
  const Expr quoted = Expr::seq({lit("\""), Expr::repeat(cls("ab"), 0, 40), lit("\"")});
  const std::vector<Expr> exprs = {Expr::intersect(quoted, Expr::seq({lit("\""), star(lit("a")), lit("\"")})),
                                   Expr::intersect(Expr::seq({lit("\""), star(cls("b")), lit("\"")}), quoted),
                                   lit("\"b")};
  const std::vector<std::uint32_t> ids = {0, 1, 1};
  const Settings settings;
  std::vector<LexerComponent> alone;
  for (const std::vector<std::uint64_t>& terminals : {std::vector<std::uint64_t>{0}, std::vector<std::uint64_t>{1, 2}}) {
    alone.push_back(compile_partition_components(0, terminals, exprs, std::nullopt, nullptr, nullptr, settings));
  }
  const DFA joined = build_regex_partitioned(exprs, ids).dfa;
  EXPECT_EQ(joined, combine_lexer_components_under_epsilon_root(std::move(alone), exprs.size(), settings.automata));
  expect_groups_match(joined, exprs, "ab\"", 6);
  expect_groups_match(build_exact_partitioned_runtime_tokenizer(exprs, std::nullopt, ids, ResidualIsolationClasses(3))
                          .materialized_dfa(),
                      exprs, "ab\"", 6);
}

TEST(PartitionedCompile, Stops) {
  using namespace testing;
  const std::vector<std::uint32_t> ids = {0, 1, 1};
  const std::vector<std::string> two_labels = {"a", "b"};
  EXPECT_EQ(thrown_message<InternalInvariantViolation>(
                [&] { build_regex_partitioned_with_profile_labels(terminals(), two_labels, ids); }),
            "assertion `left == right` failed: one profile label is required per terminal\n  left: 3\n right: 2");
  EXPECT_EQ(thrown_message<InternalInvariantViolation>(
                [&] { build_regex_partitioned(terminals(), std::vector<std::uint32_t>{0}); }),
            "assertion `left == right` failed: one lexer partition id is required per terminal\n  left: 3\n right: 1");

  struct Case {
    ResidualIsolationClasses classes;
    std::vector<std::uint32_t> ids;
    const char* stop;  // nullptr: passes
  };
  const Case cases[] = {
      {{7, 7, std::nullopt}, {0, 0, 1}, nullptr},
      {{7, 7, 7}, {0, 0, 1}, nullptr},  // one class in two partitions
      {{7, 8, std::nullopt}, {0, 0, 1}, "assertion `left == right` failed: one lexer partition cannot contain "
                                        "distinct protected residual classes\n  left: 8\n right: 7"},
      {{7, std::nullopt, 7}, {0, 0, 1}, "one lexer partition cannot mix protected and unprotected residual coordinates"},
      {{7, std::nullopt, std::nullopt}, {0, 0, 0}, "one lexer partition cannot mix protected and unprotected residual coordinates"},
      {{7, 7}, {0, 0, 1}, "assertion `left == right` failed: one residual isolation class entry is required per "
                          "terminal\n  left: 3\n right: 2"},
  };
  for (const Case& c : cases) {
    const std::string message = thrown_message<InternalInvariantViolation>(
        [&] { build_regex_partitioned_with_residual_isolation(terminals(), c.ids, c.classes); });
    EXPECT_EQ(message, c.stop ? c.stop : "<no exception>");
    const std::string exact = thrown_message<InternalInvariantViolation>([&] {
      build_exact_partitioned_runtime_tokenizer(terminals(), std::nullopt, c.ids, c.classes);
    });
    EXPECT_EQ(exact, c.stop ? c.stop : "<no exception>");
  }
  const ResidualIsolationClasses protected_classes = {7, 7, std::nullopt};
  const LexerComponent component =
      compile_partition_components(0, std::vector<std::uint64_t>{0, 1}, terminals(), std::nullopt, nullptr,
                                   &protected_classes);
  EXPECT_TRUE(component.protected_);
}

TEST(EpsilonRoot, JoinLayout) {
  using namespace testing;
  auto component = [](std::uint32_t states, std::vector<std::uint64_t> terminals) {
    DFA dfa(states);
    dfa.ensure_group_capacity(static_cast<std::uint32_t>(terminals.size()));
    for (std::uint32_t s = 0; s + 1 < states; ++s) dfa.add_transition(s, 'a', s + 1);
    dfa.overwrite_state_metadata(states - 1, groups(terminals.size(), {0}), base::BitSet(terminals.size()));
    dfa.recompute_possible_futures();
    return LexerComponent{std::move(terminals), std::move(dfa), false};
  };
  std::vector<LexerComponent> components;
  components.push_back(component(3, {4}));
  components.push_back(component(5, {1}));
  const DFA joined = combine_lexer_components_under_epsilon_root(std::move(components), 6, AutomatonSettings::read());
  EXPECT_EQ(joined.states()[0].epsilon_targets, (std::vector<std::uint32_t>{1, 4}));
  EXPECT_EQ(members(joined.states()[0].possible_future_group_ids), (std::vector<std::uint32_t>{1, 4}));
  EXPECT_EQ(members(joined.states()[3].finalizers), (std::vector<std::uint32_t>{4}));

  const DFA empty = combine_lexer_components_under_epsilon_root({}, 3, AutomatonSettings::read());
  EXPECT_EQ(empty.num_states(), 1u);
  EXPECT_EQ(empty.num_groups(), 3u);

  // Deferred pairs of finished DFAs: both finishes give the same states.
  auto pairs = [&] {
    DeferredPartitionedRegex regex;
    regex.num_groups = 6;
    regex.pairs.push_back({{4}, DFA(1), {0, 0, 0}, DeferredDfa::finished(component(3, {4}).dfa), false});
    return regex;
  };
  EXPECT_FALSE(pairs().has_deferred_runtime_materialization());
  EXPECT_FALSE(DeferredPartitionedRegex{}.has_deferred_runtime_materialization());
  EXPECT_EQ(pairs().finish_runtime_tokenizer(6, nullptr).dfa(), pairs().finish());
}

TEST(ExactRuntimeTokenizer, PartitionsAndNullableStarts) {
  using namespace testing;
  // Terminal 1 accepts the empty string: its start is isolated and drained.
  const std::vector<Expr> exprs = {lit("a"), star(lit("b")), cls("c")};
  const std::vector<std::uint32_t> ids = {1, 0, 1};
  Tokenizer tokenizer = build_exact_partitioned_runtime_tokenizer(exprs, std::nullopt, ids,
                                                                  ResidualIsolationClasses(3));
  EXPECT_EQ(tokenizer.num_terminals(), 3u);
  ASSERT_TRUE(tokenizer.exprs());
  EXPECT_EQ(*tokenizer.exprs(), exprs);
  const DFA& dfa = tokenizer.dfa();
  ASSERT_EQ(dfa.states()[0].epsilon_targets.size(), 2u);
  EXPECT_EQ(dfa.states()[0].epsilon_targets[0], 1u);  // partition 0 first
  EXPECT_EQ(dfa_groups(dfa, ""), std::vector<std::uint32_t>{});
  for (const char* s : {"a", "b", "bb", "c", "ac"}) {
    std::vector<std::uint32_t> expected;
    for (std::uint32_t g = 0; g < 3; ++g) {
      if (expr_matches(exprs[g], s)) expected.push_back(g);
    }
    EXPECT_EQ(dfa_groups(dfa, s), expected) << s;
  }

  Tokenizer empty = build_exact_partitioned_runtime_tokenizer({}, std::nullopt, {}, {});
  EXPECT_EQ(empty.dfa().num_states(), 1u);
  EXPECT_EQ(empty.num_terminals(), 0u);

  auto [isolated, drained] = isolate_component_nullable_start(build_regex(exprs).dfa, 3);
  EXPECT_EQ(drained, (std::set<std::uint32_t>{1}));
  EXPECT_EQ(dfa_groups(isolated, ""), std::vector<std::uint32_t>{});
  EXPECT_EQ(dfa_groups(isolated, "bb"), std::vector<std::uint32_t>{1});
}

TEST(TerminalSubset, GroupsFollowTheSubsetOrder) {
  using namespace testing;
  const std::vector<Expr> exprs = {lit("a"), lit("b"), lit("cc"), lit("d"), plus(lit("e"))};
  const DFA dfa = compile_terminal_ids_with_shared_duplicate_cache(exprs, std::nullopt,
                                                                   std::vector<std::uint64_t>{4, 2}, nullptr);
  EXPECT_EQ(dfa_groups(dfa, "ee"), std::vector<std::uint32_t>{0});
  EXPECT_EQ(dfa_groups(dfa, "cc"), std::vector<std::uint32_t>{1});
  EXPECT_EQ(compile_terminal_ids_with_shared_duplicate_cache(exprs, std::nullopt, std::vector<std::uint64_t>{2},
                                                             nullptr),
            compile_terminal_expr_dfa(exprs[2]));
  EXPECT_THROW(compile_terminal_ids_with_shared_duplicate_cache(exprs, std::nullopt, std::vector<std::uint64_t>{9},
                                                                nullptr),
               InternalInvariantViolation);
}

TEST(DeterministicPrefix, Collect) {
  using namespace testing;
  using deterministic_prefix::DeterministicPrefixAtom;
  const Expr choice = Expr::choice({lit("x"), lit("y")});
  const Expr r = star(lit("r"));
  struct Case {
    Expr input;
    std::vector<DeterministicPrefixAtom> atoms;
    Expr rest;
  };
  const Case cases[] = {
      {Expr::seq({lit("ab"), cls("cd"), choice, lit("e")}),
       {{std::uint8_t{'a'}}, {std::uint8_t{'b'}}, {base::U8Set::from_bytes("cd")}},
       Expr::seq({choice, lit("e")})},
      {Expr::shared(lit("xy")), {{std::uint8_t{'x'}}, {std::uint8_t{'y'}}}, Expr::epsilon()},
      {Expr::shared(r), {}, r},
      {Expr::seq({Expr::seq({lit("a"), r}), lit("b")}), {{std::uint8_t{'a'}}}, Expr::seq({r, lit("b")})},
      {Expr::seq({}), {}, Expr::epsilon()},
  };
  for (const Case& c : cases) {
    std::vector<DeterministicPrefixAtom> atoms;
    EXPECT_EQ(deterministic_prefix::collect(c.input, atoms), c.rest) << c.input;
    EXPECT_EQ(atoms, c.atoms) << c.input;
  }
}

TEST(AdaptiveLexer, EnvironmentSwitch) {
  using namespace testing;
  ScopedEnv clear_switch("QUENLOR_LEXER_ADAPTIVE", std::nullopt);
  {
    ScopedEnv clear_depth("QUENLOR_ADAPTIVE_LEXER_MAX_DEPTH", std::nullopt);
    EXPECT_FALSE(adaptive_lexer_enabled());
  }
  ScopedEnv depth("QUENLOR_ADAPTIVE_LEXER_MAX_DEPTH", "");
  EXPECT_TRUE(adaptive_lexer_enabled());
  {
    ScopedEnv off("QUENLOR_LEXER_ADAPTIVE", "  Off ");
    EXPECT_FALSE(adaptive_lexer_enabled());
  }
  ScopedEnv maybe("QUENLOR_LEXER_ADAPTIVE", "Maybe");
  const char* expected = "invalid QUENLOR_LEXER_ADAPTIVE=\"maybe\"; expected one of 1/0, true/false, yes/no, or on/off";
  EXPECT_EQ(thrown_message<InternalInvariantViolation>([] { adaptive_lexer_enabled(); }), expected);
  EXPECT_EQ(thrown_message<InternalInvariantViolation>(
                [] { build_regex_partitioned(terminals(), std::vector<std::uint32_t>{0, 1, 2}); }),
            expected);
}

TEST(DeferredDfa, PredicateAndGiveBack) {
  using namespace testing;
  using Counts = std::pair<std::uint64_t, std::uint64_t>;
  const Expr a = star(cls("ab")), b = lit("ab");
  EXPECT_EQ(outer_group_op_counts(Expr::exclude(Expr::intersect(a, b), b)), Counts(1, 1));
  EXPECT_EQ(outer_group_op_counts(Expr::shared(Expr::intersect(a, b))), Counts(0, 1));
  EXPECT_EQ(outer_group_op_counts(Expr::shared(a)), Counts(0, 0));
  EXPECT_TRUE(expression_supports_deferred_dense_runtime(Expr::shared(Expr::intersect(a, b))));
  EXPECT_FALSE(expression_supports_deferred_dense_runtime(Expr::exclude(Expr::intersect(a, b), b)));
  EXPECT_FALSE(expression_supports_deferred_dense_runtime(a));

  const Expr single[] = {Expr::intersect(a, b)};
  ExclusionCompilePlan plan = build_exclusion_compile_plan_with_labels(single, std::nullopt);
  auto back = try_compile_with_plan_deferred_dense_min_pair_cells(plan, UINT64_MAX, false);
  ASSERT_TRUE(std::holds_alternative<ExclusionCompilePlan>(back));
  EXPECT_EQ(std::get<ExclusionCompilePlan>(back).exprs, plan.exprs);

  DeferredDfa finished = DeferredDfa::finished(build_regex(single).dfa);
  EXPECT_TRUE(finished.attach_dense_runtime_trace(ProductBuildTrace{}));
  auto [dfa, segment] = std::move(finished).finish_runtime();
  EXPECT_FALSE(segment.has_value());
  EXPECT_EQ(dfa, build_regex(single).dfa);
}

}  // namespace
}  // namespace quenlor::lexer
