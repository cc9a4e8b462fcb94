#include "quenlor/terminal_dwa/synthetic_plan.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "quenlor/lexer/compile/pair/structural_pair_shape.h"
#include "quenlor/base/u8set.h"
#include "quenlor/vocab/vocab.h"

namespace quenlor::terminal_dwa {
namespace {

using lexer::Expr;

Expr lower() { return Expr::u8class(base::U8Set::from_range('a', 'z')); }

std::optional<std::uint64_t> top_max(const Expr& expr) {
  const auto* repeat = expr.as<Expr::Repeat>();
  return repeat == nullptr ? std::nullopt : repeat->max;
}

vocab::Vocab words(std::vector<std::string> tokens) {
  std::vector<std::pair<vocab::TokenId, std::string>> pairs;
  for (std::size_t i = 0; i < tokens.size(); ++i) pairs.emplace_back(static_cast<vocab::TokenId>(i), tokens[i]);
  return vocab::Vocab::create(std::move(pairs));
}

TEST(SyntheticPlan, HorizonCapOnlyWhereBelowTheBoundAndMaterial) {
  struct Case {
    const char* name;
    Expr expr;
    bool changed;
    std::optional<std::uint64_t> max;
  };
  const Expr nullable_body = Expr::choice({lower(), Expr::epsilon()});
  const std::vector<Case> cases = {
      {"capped at 0 + 64 + 2", Expr::repeat(lower(), 0, 10000), true, 66},
      {"cap not below max", Expr::repeat(lower(), 0, 60), false, 60},
      {"unbounded", Expr::repeat(lower(), 0, std::nullopt), false, std::nullopt},
      {"nullable body", Expr::repeat(nullable_body, 0, 10000), false, 10000},
      {"min counts in the cap", Expr::repeat(lower(), 100, 10000), true, 166},
      {"two-byte body halves the copies", Expr::repeat(Expr::u8seq("ab"), 0, 10000), true, 34},
  };
  for (const Case& c : cases) {
    auto [out, changed] = synthesize_expression(c.expr, 64);
    EXPECT_EQ(changed, c.changed) << c.name;
    EXPECT_EQ(top_max(out), c.max) << c.name;
  }
}

TEST(SyntheticPlan, MaterialReductionNeedsAQuarterAndSixtyFourStates) {
  // Totals are volume(body) * (max + 1): a class has volume 2, a six-byte
  // literal 7.
  const Expr six = Expr::u8seq("abcdef");
  struct Case {
    const char* name;
    Expr old_body;
    std::uint64_t old_max;
    Expr new_body;
    std::uint64_t new_max;
    bool material;
  };
  const std::vector<Case> cases = {
      {"400 -> 300", lower(), 199, lower(), 149, true},
      {"400 -> 301", lower(), 199, six, 42, false},
      {"90 -> 30 saves under 64", lower(), 44, lower(), 14, false},
      {"growth", lower(), 10, lower(), 100, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(estimated_repeat_reduction_is_material(c.old_body, c.new_body, c.old_max, c.new_max), c.material)
        << c.name;
  }
}

TEST(SyntheticPlan, EstimatesAndScanOverNestedAndSharedShapes) {
  // Bounds that multiply: 20 * 300 reducible repeats behind one shared node
  // met twice, which the analysis memoises.
  const Expr inner = Expr::shared(Expr::repeat(Expr::u8seq("xy"), 0, 300));
  const Expr nested = Expr::seq({Expr::repeat(Expr::seq({inner, Expr::u8seq(",")}), 0, 20), inner});
  RepeatAnalysisCache cache;
  const RepeatAnalysis a = reducible_repeat_analysis_inner(nested, 8, cache);
  EXPECT_EQ(a.reducible_repeats, 3u);
  EXPECT_EQ(a.largest_reducible_max, 300u);
  EXPECT_TRUE(a.reducible_product == u128{300} * 20 * 300);
  EXPECT_EQ(a.min_consumed_bytes, 0u);
  EXPECT_EQ(minimum_consumed_bytes(Expr::seq({Expr::repeat(Expr::u8seq("ab"), 3, 9), lower()})), 7u);

  BoundedTerminalCandidateScanner scanner(8);
  EXPECT_TRUE(scanner.is_candidate(nested));
  EXPECT_TRUE(scanner.is_candidate(Expr::repeat(lower(), 1, 256)));
  EXPECT_FALSE(scanner.is_candidate(Expr::repeat(lower(), 1, 255)));
  EXPECT_FALSE(scanner.is_candidate(Expr::u8seq("true")));
  // Below 16,000,000 the vocabulary-only probe never pays.
  EXPECT_FALSE(vocabulary_only_probe_is_worthwhile(Expr::repeat(lower(), 0, 100000), 15'999'999));

  // The optimistic estimate prices a capped repeat at min + 2 copies.
  OptimisticEstimateCache oc;
  const OptimisticEstimate o = optimistic_synthesis_estimate_inner(Expr::repeat(lower(), 1, 1000), oc);
  EXPECT_TRUE(o.full_volume == 2 * 1001 + 1);
  EXPECT_TRUE(o.optimistic_volume == 2 * 4 + 1);
  EXPECT_TRUE(o.reduced);
}

TEST(SyntheticPlan, HorizonPlanOptimizesEveryOutput) {
  const std::vector<Expr> exprs = {Expr::seq({Expr::repeat(Expr::u8seq("a"), 1, 1), Expr::u8seq("b")}),
                                   Expr::repeat(lower(), 0, 10)};
  const SynthesizedTerminalExpressions none = synthesize_terminal_expressions_for_horizon(exprs, 64);
  EXPECT_TRUE(none.changed.empty());
  ASSERT_EQ(none.expressions.size(), 2u);
  EXPECT_EQ(none.expressions[0], Expr(exprs[0]).optimize());

  const Expr shared = Expr::shared(Expr::repeat(lower(), 0, 5000));
  const std::vector<Expr> twice = {Expr::u8seq("k"), Expr::seq({shared, Expr::u8seq("-"), shared})};
  const SynthesizedTerminalExpressions capped = synthesize_terminal_expressions_for_horizon(twice, 64);
  EXPECT_EQ(capped.changed, std::vector<std::uint32_t>{1});
  EXPECT_EQ(estimated_synthesis_state_volume(capped.expressions[1]), 2 * (2 * 67 + 1) + 2 + 1);
}

TEST(SyntheticPlan, BoundedPlanSelectsFromEightThousandOneHundredNinetyTwoStates) {
  // A class repeat has volume 2 (max + 1) + 1: 4094 gives 8191, 4095 gives
  // 8193; both are pathological (max above 255).
  const vocab::Vocab vocab = words({"ab", "abcdefgh", "12"});
  const std::vector<Expr> exprs = {Expr::repeat(lower(), 0, 4094), Expr::u8seq("literal"),
                                   Expr::repeat(lower(), 0, 4095)};
  EXPECT_TRUE(estimated_synthesis_state_volume(exprs[0]) == 8191);
  lexer::VocabularyRepeatHorizonCache cache;
  const SynthesizedTerminalExpressions out = synthesize_bounded_terminal_expressions(exprs, vocab, cache);
  EXPECT_EQ(out.changed, std::vector<std::uint32_t>{2});
  EXPECT_EQ(out.expressions[0], exprs[0]);
  EXPECT_EQ(out.expressions[1], exprs[1]);
  EXPECT_EQ(top_max(out.expressions[2]), 0 + 8 + 2);
}

TEST(SyntheticPlan, VocabularyCapWhereTokensCrossFewCopies) {
  // Tokens hold at most one "ab" in a row: far below the horizon cap of a
  // 2-byte body under a 16-byte horizon (0 + 8 + 2), so min + 1 + 1 serves.
  const vocab::Vocab vocab = words({"ab", "xxxxxxxxxxxxxxxx", "b", "a"});
  lexer::VocabularyRepeatHorizonCache cache;
  const std::vector<std::string_view> tokens = vocab.entry_bytes();
  const VocabularySynthesis s = synthesize_expression_for_vocab(Expr::repeat(Expr::u8seq("ab"), 0, 5000), 16,
                                                                tokens, cache);
  EXPECT_TRUE(s.changed);
  EXPECT_TRUE(s.used_vocab);
  EXPECT_EQ(top_max(s.expr), 0 + 1 + 1);
}

TEST(SyntheticPlan, StructuralPairShape) {
  const Expr digits = Expr::repeat(Expr::u8class(base::U8Set::from_range('0', '9')), 1, 9);
  const Expr excluded = Expr::exclude(digits, Expr::u8seq("0"));
  EXPECT_EQ(lexer::structural_pair_component_count(digits, digits), 1u);
  EXPECT_EQ(lexer::structural_pair_component_count(excluded, excluded), 2u);
  EXPECT_EQ(lexer::structural_pair_component_count(excluded, digits), std::nullopt);
}

TEST(SyntheticPlan, TooDeepExpressionsStayAsWritten) {
  Expr deep = Expr::repeat(lower(), 0, 100000);
  for (int i = 0; i < 3000; ++i) {
    std::vector<Expr> items;
    items.push_back(std::move(deep));
    items.push_back(Expr::u8seq("x"));
    deep = Expr::seq(std::move(items));
  }
  BoundedTerminalCandidateScanner scanner(8);
  EXPECT_FALSE(scanner.is_candidate(deep));
  const SynthesizedTerminalExpressions out = synthesize_terminal_expressions_for_horizon(std::vector<Expr>{deep}, 64);
  EXPECT_TRUE(out.changed.empty());
  EXPECT_EQ(out.expressions[0], deep);
}

}  // namespace
}  // namespace quenlor::terminal_dwa
