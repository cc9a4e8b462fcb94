// Right-linear compression and reachability pruning: the shapes that matter
// exactly, and brute-force language equality before and after.
#include "named_rules.h"
#include "quenlor/grammar/right_linear.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "language_reference.h"
#include "quenlor/grammar/expr_nfa.h"
#include "quenlor/invariant/testing/captured_lines.h"
#include "quenlor/invariant/testing/scoped_env.h"

namespace quenlor::grammar {
namespace {

using G = GrammarExpr;
using namespace testing;

std::string r(int i) { return "r" + std::to_string(i); }

using ::quenlor::test_support::ScopedEnv;

// r0 -> A r1, ..., r38 -> A r39, r39 -> A; the terminals first.
NamedGrammar chain() {
  NamedGrammar g;
  g.rules = {t("A", lit("a")), t("B", lit("b"))};
  for (int i = 0; i < 39; ++i) g.rules.push_back(nt(r(i), seq({ref("A"), ref(r(i + 1))})));
  g.rules.push_back(nt(r(39), ref("A")));
  g.start = "r0";
  return g;
}

// Forty recursive (so never macro) rules: r_i -> A r_{i+1} | B r_i, with
// r39 -> A | B r39 ending the chain.
NamedGrammar recursive_chain(std::string prefix = "r") {
  NamedGrammar g;
  g.rules = {t("A", lit("a")), t("B", lit("b"))};
  for (int i = 0; i < 40; ++i) {
    G next = i == 39 ? ref("A") : seq({ref("A"), ref(prefix + std::to_string(i + 1))});
    g.rules.push_back(nt(prefix + std::to_string(i), alt({std::move(next), seq({ref("B"), ref(prefix + std::to_string(i))})})));
  }
  g.start = prefix + "0";
  return g;
}

Lang language(const NamedGrammar& g, std::size_t k = 6) { return testing::NamedLanguage(g, k).of(g.start); }

const ExprNFA* body_automaton(const NamedGrammar& g, const std::string& name) {
  for (const NamedRule& rule : g.rules) {
    if (rule.name == name && !rule.is_terminal) {
      if (const auto* a = rule.expr.as<G::ExprNFA>()) return &*a->automaton;
    }
  }
  return nullptr;
}

TEST(RightLinear, ChainCompressesIntoOneDirectRegularRule) {
  ScopedEnv off("QUENLOR_DISABLE_RIGHT_LINEAR_COMPRESSION", nullptr);
  ScopedEnv glr("QUENLOR_GLR_TABLE_CONSTRUCTION", nullptr);
  const NamedGrammar before = chain();
  NamedGrammar g = before;
  ASSERT_TRUE(compress_large_right_linear_grammar(g));
  ASSERT_EQ(g.rules.size(), 3u);
  EXPECT_EQ(g.rules[0], before.rules[0]);
  EXPECT_EQ(g.rules[1], before.rules[1]);
  EXPECT_EQ(g.rules[2].name, "r0");
  EXPECT_FALSE(g.rules[2].is_terminal || g.rules[2].is_internal);
  const ExprNFA* a = body_automaton(g, "r0");
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(a->emit_without_determinization && a->direct_regular);
  EXPECT_EQ(testing::NamedLanguage(g, 40).of("r0"), testing::NamedLanguage(before, 40).of("r0"));
  EXPECT_EQ(testing::NamedLanguage(g, 40).of("r0"), Lang{std::string(40, 'a')});

  NamedGrammar recursive = recursive_chain();
  const Lang expected = language(recursive);
  ASSERT_TRUE(compress_large_right_linear_grammar(recursive));
  EXPECT_EQ(language(recursive), expected);
}

TEST(RightLinear, GrammarsThatDoNotQualifyStayUnchanged) {
  std::vector<std::pair<std::string, NamedGrammar>> cases;
  NamedGrammar with_ignore = recursive_chain();
  with_ignore.ignore = "B";
  cases.emplace_back("ignore", with_ignore);
  NamedGrammar catch_all = recursive_chain();
  catch_all.catch_all_lexer_partition = "p";
  cases.emplace_back("catch-all partition", catch_all);
  NamedGrammar partitioned = recursive_chain();
  partitioned.terminal_lexer_partitions["A"] = "p";
  cases.emplace_back("terminal partition", partitioned);
  NamedGrammar literal_partitioned = recursive_chain();
  literal_partitioned.literal_lexer_partitions["a"] = "p";
  cases.emplace_back("literal partition", literal_partitioned);
  NamedGrammar small = recursive_chain();
  small.rules.resize(2 + 31);
  small.rules.back().expr = ref("A");
  cases.emplace_back("31 parser rules", small);
  // A reference to a recursive rule in a loop, in a bounded repeat, or
  // followed by another element.
  const std::pair<std::string, G> bodies[] = {
      {"star", G::repeat(ref("r5"), Quantifier::zero_or_more())},
      {"bounded", G::repeat(ref("r5"), Quantifier::range(1, 2))},
      {"not tail", seq({ref("r5"), ref("A")})},
      {"subtract", G::subtract(ref("r5"), ref("A"))},
  };
  for (const auto& [name, body] : bodies) {
    NamedGrammar g = recursive_chain();
    g.rules[2 + 20].expr = alt({g.rules[2 + 20].expr, body});
    cases.emplace_back(name, g);
  }
  for (const auto& [name, before] : cases) {
    NamedGrammar g = before;
    EXPECT_FALSE(compress_right_linear_grammar_impl(g, kMinRightLinearRules, false)) << name;
    EXPECT_FALSE(compress_large_right_linear_grammar(g)) << name;
    EXPECT_EQ(g, before) << name;
  }
}

// The profile line's macro count, and the automaton's symbols.
std::pair<std::string, std::vector<G>> compress_with_profile(NamedGrammar g) {
  ScopedEnv profile("QUENLOR_PROFILE_COMPILE", "1");
  ::testing::internal::CaptureStderr();
  const bool compressed = compress_large_right_linear_grammar(g);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(compressed);
  const ExprNFA* a = body_automaton(g, g.start);
  return {err, a ? a->symbols : std::vector<G>{}};
}

TEST(RightLinear, MacrosAreInlinedUpToTheNodeLimit) {
  NamedGrammar g = recursive_chain();
  // pair: "x" | "y" (3 nodes) is inlined where r3 uses it.
  g.rules.push_back(nt("pair", alt({lit("x"), lit("y")})));
  g.rules[2 + 3].expr = alt({g.rules[2 + 3].expr, seq({ref("pair"), ref("r4")})});
  auto [err, symbols] = compress_with_profile(g);
  EXPECT_TRUE(test_support::contains_all(err, {
      "[quenlor/profile][right_linear_compression] selected=true input_rules=43 parser_rules=41 "
      "macros=1 nfa_states="}));
  EXPECT_NE(std::find(symbols.begin(), symbols.end(), alt({lit("x"), lit("y")})), symbols.end());

  // A choice of k literals has k + 1 nodes: 64 is a macro, 65 is not, and
  // neither is a rule that uses the latter.
  for (const std::size_t literals : {63u, 64u}) {
    NamedGrammar sized = recursive_chain();
    std::vector<G> items;
    for (std::size_t i = 0; i < literals; ++i) items.push_back(lit("w" + std::to_string(i)));
    sized.rules.push_back(nt("big", alt(std::move(items))));
    sized.rules.push_back(nt("uses_big", ref("big")));
    sized.rules[2 + 7].expr = alt({sized.rules[2 + 7].expr, seq({ref("B"), ref("uses_big")})});
    auto [sized_err, sized_symbols] = compress_with_profile(sized);
    const std::string macros = literals == 63 ? "macros=2 " : "macros=0 ";
    EXPECT_NE(sized_err.find(macros), std::string::npos) << literals << sized_err;
  }
}

TEST(RightLinear, Switches) {
  struct Case {
    const char* disable;
    const char* construction;
    bool compresses;
  };
  const Case cases[] = {
      {" TRUE ", nullptr, false}, {"1", nullptr, false},     {"0", nullptr, true},   {"", nullptr, true},
      {nullptr, "LALR", false},   {nullptr, " core-lac", false}, {nullptr, "lr1", true}, {nullptr, "", true},
      {nullptr, nullptr, true},
  };
  for (const Case& c : cases) {
    ScopedEnv disable("QUENLOR_DISABLE_RIGHT_LINEAR_COMPRESSION", c.disable);
    ScopedEnv construction("QUENLOR_GLR_TABLE_CONSTRUCTION", c.construction);
    NamedGrammar g = chain();
    EXPECT_EQ(compress_large_right_linear_grammar(g), c.compresses)
        << (c.disable ? c.disable : "-") << " " << (c.construction ? c.construction : "-");
  }
}

TEST(RightLinear, PartialCompressionOfOneStartAlternative) {
  // nest is not right-linear, so full compression fails; the start's first
  // alternative reaches one rule, the second the forty of the chain.
  NamedGrammar g = recursive_chain("c");
  g.rules.push_back(nt("nest", alt({seq({lit("("), ref("nest"), lit(")")}), lit("n")})));
  g.rules.push_back(nt("s", alt({ref("nest"), seq({ref("B"), ref("c0")})})));
  g.rules.push_back(nt("__quenlor_regular_region_0", lit("unused")));
  g.start = "s";
  const Lang expected = language(g);
  ScopedEnv profile("QUENLOR_PROFILE_COMPILE", "1");
  const std::string err = test_support::stderr_of([&] { ASSERT_TRUE(compress_large_right_linear_grammar(g)); });
  EXPECT_TRUE(test_support::contains_all(err, {
      "[quenlor/profile][right_linear_partial_compression] selected=true compressed_rules=40 "
      "remaining_parser_rules=3"}));
  std::vector<std::string> names;
  for (const NamedRule& rule : g.rules) names.push_back(rule.name);
  EXPECT_EQ(names, (std::vector<std::string>{"A", "B", "nest", "s", "__quenlor_regular_region_1"}));
  EXPECT_EQ(g.rules[3].expr, alt({ref("nest"), ref("__quenlor_regular_region_1")}));
  EXPECT_TRUE(g.rules[4].is_internal);
  const ExprNFA* region = body_automaton(g, "__quenlor_regular_region_1");
  ASSERT_NE(region, nullptr);
  EXPECT_TRUE(region->emit_without_determinization);
  EXPECT_FALSE(region->direct_regular);
  EXPECT_EQ(language(g), expected);
}

TEST(RightLinear, RetainReachableRules) {
  ExprNfaBuilder b;
  const auto end = b.add_state();
  b.add_transition(0, ref("INSIDE"), end);
  b.nfa().states[end].is_accepting = true;
  NamedGrammar g;
  g.rules = {nt("s", alt({ref("x"), G::expr_nfa(std::move(b).build())})),
             t("INSIDE", lit("i")),
             nt("x", ref("y")),
             nt("y", lit("y")),
             nt("x", ref("z")),
             nt("z", lit("z")),
             nt("orphan", ref("y")),
             t("WS", lit(" ")),
             t("UNUSED", lit("u"))};
  g.start = "s";
  g.ignore = "WS";
  retain_reachable_rules(g);
  std::vector<std::string> names;
  for (const NamedRule& rule : g.rules) names.push_back(rule.name);
  EXPECT_EQ(names, (std::vector<std::string>{"s", "INSIDE", "x", "y", "x", "z", "WS"}));
}

}  // namespace
}  // namespace quenlor::grammar
