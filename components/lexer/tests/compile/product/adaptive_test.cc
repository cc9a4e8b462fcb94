// The union product of lexer components and adaptive determinization: union
// languages against the components run side by side, the depth bound and
// the budgets, the limits and their switches, and partitioned compiles with
// adaptivity on against the reference matcher.
#include "quenlor/lexer/compile/product/adaptive.h"

#include <gtest/gtest.h>

#include "pipeline_support.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/compile/plan/compile.h"

namespace quenlor::lexer {
namespace {

// n states reading "a" n - 1 times; the last state accepts group 0.
DFA accepting_a_chain(std::uint32_t n) {
  using namespace testing;
  std::vector<Edge> edges;
  for (std::uint32_t s = 0; s + 1 < n; ++s) edges.push_back({s, 'a', s + 1});
  DFA dfa = make_dfa(n, 1, edges, {{n - 1, {0}}});
  dfa.recompute_possible_futures();
  return dfa;
}

LexerComponent component(std::vector<std::uint64_t> terminals, DFA dfa, bool is_protected = false) {
  return LexerComponent{std::move(terminals), std::move(dfa), is_protected};
}

std::vector<LexerComponent> compiled(const std::vector<std::vector<Expr>>& parts) {
  std::vector<LexerComponent> out;
  std::uint64_t next = 0;
  for (const auto& exprs : parts) {
    std::vector<std::uint64_t> terminals;
    for (std::size_t i = 0; i < exprs.size(); ++i) terminals.push_back(next++);
    out.push_back(component(std::move(terminals), build_regex(exprs).dfa));
  }
  return out;
}

// Union group offsets[i] + g accepts exactly where component i's group g does.
void expect_union_language(const DFA& merged, const std::vector<LexerComponent>& components,
                           std::string_view alphabet, std::size_t max_len) {
  using namespace testing;
  for (const std::string& s : all_strings(alphabet, max_len)) {
    std::vector<std::uint32_t> expected;
    std::uint32_t offset = 0;
    for (const LexerComponent& c : components) {
      for (std::uint32_t g : dfa_groups(c.dfa, s)) expected.push_back(offset + g);
      offset += static_cast<std::uint32_t>(c.dfa.num_groups());
    }
    ASSERT_EQ(dfa_groups(merged, s), expected) << "input \"" << s << "\"";
  }
}

std::vector<std::vector<Expr>> sample_parts() {
  using namespace testing;
  return {{lit("ab"), plus(cls("ab"))},
          {Expr::exclude(star(cls("abc")), lit("c")), lit("ca")},
          {Expr::intersect(plus(cls("ab")), Expr::repeat(cls("abc"), 2, 3))}};
}

TEST(UnionProduct, LanguagesAtEveryDepth) {
  const std::vector<LexerComponent> parts = compiled(sample_parts());
  for (std::optional<std::uint64_t> depth : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{0},
                                            std::optional<std::uint64_t>{1}, std::optional<std::uint64_t>{3}}) {
    std::optional<DFA> merged = try_product_union_components(parts, 100000, 1000000, depth);
    ASSERT_TRUE(merged) << depth.value_or(99);
    EXPECT_EQ(merged->num_groups(), 5u);
    EXPECT_EQ(merged->has_epsilon_transitions(), depth.has_value());
    expect_union_language(*merged, parts, "abc", 5);
  }
}

TEST(UnionProduct, DepthZeroAndStateBudget) {
  const std::vector<LexerComponent> parts = {component({0}, accepting_a_chain(3)), component({1}, accepting_a_chain(4))};
  const std::uint64_t s = 7;
  EXPECT_FALSE(try_product_union_components(parts, s, 1000, 0));
  std::optional<DFA> merged = try_product_union_components(parts, s + 1, 1000, 0);
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->num_states(), 1 + s);
  const DFAState& start = merged->states()[0];
  EXPECT_TRUE(start.finalizers.is_empty());
  EXPECT_TRUE(start.transitions.empty());
  EXPECT_EQ(start.epsilon_targets, (std::vector<std::uint32_t>{1, 4}));
  expect_union_language(*merged, parts, "ab", 5);

  // The copies' transitions are charged up front too.
  EXPECT_FALSE(try_product_union_components(parts, 100, 4, 0));
  EXPECT_TRUE(try_product_union_components(parts, 100, 5, 0));
  // Unbounded, the bytes are counted while expanding ("a" three times) and
  // the state budget is the whole product (four tuples).
  EXPECT_FALSE(try_product_union_components(parts, 100, 2, std::nullopt));
  EXPECT_TRUE(try_product_union_components(parts, 100, 3, std::nullopt));
  EXPECT_FALSE(try_product_union_components(parts, 3, 100, std::nullopt));
  EXPECT_EQ(try_product_union_components(parts, 4, 100, std::nullopt)->num_states(), 4u);
}

TEST(UnionProduct, DeadStartAndDepthKeys) {
  using namespace testing;
  // Component 1 starts in its dead state: present in the start tuple only.
  DFA dead(1);
  dead.ensure_group_capacity(1);
  for (int b = 0; b < 256; ++b) dead.add_transition(0, static_cast<std::uint8_t>(b), 0);
  // Component 0 loops on "a" through two states that lead to one tuple at
  // depths 1 and 2 once component 2 has died.
  DFA loop = make_dfa(1, 1, {{0, 'a', 0}}, {{0, {0}}});
  loop.recompute_possible_futures();
  const std::vector<LexerComponent> parts = {component({0}, loop), component({1}, dead), component({2}, accepting_a_chain(2))};
  std::optional<DFA> unbounded = try_product_union_components(parts, 100, 10000, std::nullopt);
  ASSERT_TRUE(unbounded);
  // start, {(0,0),(2,1)} on "a", the empty tuple on other bytes (every
  // component dead is a state too), {(0,0)}.
  EXPECT_EQ(unbounded->num_states(), 4u);
  expect_union_language(*unbounded, parts, "ab", 4);
  std::optional<DFA> bounded = try_product_union_components(parts, 100, 10000, 3);
  ASSERT_TRUE(bounded);
  // {(0,0)} at depths 2 and 3 are two states: five product states, then
  // one copy per component state.
  EXPECT_EQ(bounded->num_states(), 5u + 1 + 1 + 2);
  expect_union_language(*bounded, parts, "ab", 5);
}

TEST(UnionProduct, ProfileLineOnlyOnSuccess) {
  using namespace testing;
  ScopedEnv detail("QUENLOR_PROFILE_TOKENIZER_DETAIL", "");
  const std::vector<LexerComponent> parts = {component({0}, accepting_a_chain(3)), component({1}, accepting_a_chain(4))};
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(try_product_union_components(parts, 7, 1000, 0));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(try_product_union_components(parts, 8, 1000, 0));
  EXPECT_EQ(::testing::internal::GetCapturedStderr().rfind(
                "[quenlor/profile][tokenizer] adaptive_product states=8 classes=2 max_depth=Some(0) setup_ms=", 0),
            0u);
}

std::string adaptive_line(std::vector<LexerComponent> parts, std::uint64_t max_states,
                          std::optional<std::uint64_t> depth, std::size_t* out_count = nullptr) {
  using namespace testing;
  ScopedEnv detail("QUENLOR_PROFILE_TOKENIZER_DETAIL", "");
  ::testing::internal::CaptureStderr();
  const std::vector<LexerComponent> out =
      adaptively_determinize_components_with_limits(std::move(parts), max_states, 100, 600, depth);
  if (out_count) *out_count = out.size();
  std::string line = ::testing::internal::GetCapturedStderr();
  line = line.substr(line.find("[quenlor/profile][tokenizer] adaptive_determinize"));
  return line.substr(0, line.find(" attempt_ms="));
}

TEST(AdaptiveDeterminize, BaselineAndLimit) {
  std::vector<LexerComponent> parts = {component({0}, accepting_a_chain(10)), component({1}, accepting_a_chain(20)),
                                       component({2}, accepting_a_chain(30))};
  std::size_t count = 0;
  EXPECT_EQ(adaptive_line(parts, 32768, 1, &count),
            "[quenlor/profile][tokenizer] adaptive_determinize partitions=3 terminals=3 output_components=1 "
            "input_states=60 baseline_states=61 output_states=62 input_transitions=57 output_transitions=58 "
            "accepted=true max_states=32768 effective_state_limit=317 max_depth=Some(1) bounded_overhead_states=256 "
            "max_growth_percent=100 max_transition_growth_percent=600");
  EXPECT_EQ(count, 1u);

  // Exactly the limit is accepted, one state less refused.
  EXPECT_NE(adaptive_line(parts, 62, 1, &count).find("accepted=true"), std::string::npos);
  EXPECT_NE(adaptive_line(parts, 61, 1, &count).find("accepted=false"), std::string::npos);
  EXPECT_EQ(count, 3u);
  // Full determinization of chains gives the longest chain plus nothing.
  EXPECT_NE(adaptive_line(parts, 32768, std::nullopt).find("effective_state_limit=61 max_depth=None"),
            std::string::npos);
}

TEST(AdaptiveDeterminize, MergedTerminalsAndProtectedSplit) {
  using namespace testing;
  std::vector<LexerComponent> parts = {component({4, 7}, build_regex(std::vector<Expr>{lit("a"), lit("b")}).dfa),
                                       component({2}, build_regex(std::vector<Expr>{lit("c")}).dfa)};
  std::vector<LexerComponent> merged =
      adaptively_determinize_components_with_limits(parts, 32768, 100, 600, std::nullopt);
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].terminals, (std::vector<std::uint64_t>{4, 7, 2}));
  EXPECT_FALSE(merged[0].protected_);
  expect_union_language(merged[0].dfa, parts, "abc", 2);

  // Protected components stay apart; the result is sorted by first terminal,
  // a component without terminals last.
  std::vector<LexerComponent> mixed = {component({5}, accepting_a_chain(2), true), component({}, accepting_a_chain(2), true),
                                       component({3}, accepting_a_chain(2)), component({1}, accepting_a_chain(3), true),
                                       component({9}, accepting_a_chain(4))};
  std::vector<LexerComponent> out =
      adaptively_determinize_components_with_limits(std::move(mixed), 32768, 100, 600, std::nullopt);
  std::vector<std::vector<std::uint64_t>> firsts;
  for (const LexerComponent& c : out) firsts.push_back(c.terminals);
  EXPECT_EQ(firsts, (std::vector<std::vector<std::uint64_t>>{{1}, {3, 9}, {5}, {}}));
}

TEST(AdaptiveDeterminize, EnvironmentLimits) {
  using namespace testing;
  struct Case {
    const char* name;
    std::optional<std::string> value;
    std::uint64_t states, overhead;
  };
  const Case cases[] = {
      {"QUENLOR_ADAPTIVE_LEXER_MAX_STATES", "0", 32768, 256},
      {"QUENLOR_ADAPTIVE_LEXER_MAX_STATES", "-5", 32768, 256},
      {"QUENLOR_ADAPTIVE_LEXER_MAX_STATES", "abc", 32768, 256},
      {"QUENLOR_ADAPTIVE_LEXER_MAX_STATES", " +100 ", 100, 256},
      {"QUENLOR_ADAPTIVE_LEXER_MAX_BOUNDED_OVERHEAD_STATES", "0", 32768, 0},
      {"QUENLOR_ADAPTIVE_LEXER_MAX_BOUNDED_OVERHEAD_STATES", "x", 32768, 256},
  };
  for (const Case& c : cases) {
    ScopedEnv env(c.name, c.value);
    EXPECT_EQ(adaptive_lexer_state_limit(), c.states) << c.name << "=" << *c.value;
    EXPECT_EQ(adaptive_lexer_bounded_overhead_states(), c.overhead) << c.name << "=" << *c.value;
  }

  const std::vector<LexerComponent> parts = {component({0}, accepting_a_chain(3)), component({1}, accepting_a_chain(4))};
  struct DepthCase {
    std::optional<std::string> value;
    std::string expected;  // the max_depth field, or the refusal
  };
  const DepthCase depths[] = {
      {std::nullopt, "Some(1)"},
      {" FULL ", "None"},
      {"Unbounded", "None"},
      {"+3", "Some(3)"},
      {"0", "Some(0)"},
      {"", "invalid QUENLOR_ADAPTIVE_LEXER_MAX_DEPTH=\"\"; expected a byte depth or full"},
      {" -1 ", "invalid QUENLOR_ADAPTIVE_LEXER_MAX_DEPTH=\"-1\"; expected a byte depth or full"},
  };
  ScopedEnv detail("QUENLOR_PROFILE_TOKENIZER_DETAIL", "");
  for (const DepthCase& c : depths) {
    ScopedEnv env("QUENLOR_ADAPTIVE_LEXER_MAX_DEPTH", c.value);
    std::string got;
    ::testing::internal::CaptureStderr();
    try {
      adaptively_determinize_components(parts, 32768);
    } catch (const InternalInvariantViolation& e) {
      got = e.what();
    }
    const std::string line = ::testing::internal::GetCapturedStderr();
    if (got.empty()) {
      const std::size_t at = line.find("max_depth=") + 10;
      got = line.substr(at, line.find(' ', at) - at);
    }
    EXPECT_EQ(got, c.expected) << c.value.value_or("<unset>");
  }
}

// Partitioned compiles merge their components under the switch and keep
// every terminal's language, whatever depth the union stops at.
TEST(AdaptiveDeterminize, PartitionedCompileKeepsLanguages) {
  using namespace testing;
  const std::vector<Expr> exprs = {lit("ab"), plus(cls("ab")), Expr::exclude(star(cls("abc")), lit("c")),
                                   lit("ca"), Expr::intersect(plus(cls("ab")), Expr::repeat(cls("abc"), 2, 3))};
  const std::vector<std::uint32_t> ids = {2, 0, 1, 2, 0};
  ScopedEnv detail("QUENLOR_PROFILE_TOKENIZER_DETAIL", std::nullopt);
  for (const char* depth : {"0", "1", "2", "full"}) {
    ScopedEnv env("QUENLOR_ADAPTIVE_LEXER_MAX_DEPTH", depth);
    const DFA dfa = build_regex_partitioned_with_adaptive(exprs, ids, true).dfa;
    EXPECT_TRUE(dfa.states()[0].transitions.size() > 0 || std::string(depth) == "0") << depth;
    expect_groups_match(dfa, exprs, "abc", 5);
  }
  ScopedEnv maybe("QUENLOR_LEXER_ADAPTIVE", "Maybe");
  EXPECT_EQ(thrown_message<InternalInvariantViolation>([&] { build_regex_partitioned(exprs, ids); }),
            "invalid QUENLOR_LEXER_ADAPTIVE=\"maybe\"; expected one of 1/0, true/false, yes/no, or on/off");
}

}  // namespace
}  // namespace quenlor::lexer
