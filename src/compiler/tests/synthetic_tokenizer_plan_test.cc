// The synthetic tokenizer plan: its switch, the shape scan, the preflight's
// thresholds and the isolation of the planned terminals.
#include "compiler/tests/grammar_names.h"
#include "compiler/tokenizer/synthetic_tokenizer_plan.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quenlor/error.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "quenlor/base/u8set.h"
#include "quenlor/lexer/regex.h"
#include "quenlor/invariant/testing/captured_lines.h"

namespace quenlor::compiler {
namespace {

using namespace testing;

vocab::Vocab small_vocab() { return vocab::Vocab::create({{0, "ab"}, {1, "abcdefgh"}, {2, "0"}, {3, "\""}}); }

GrammarDef literals() {
  GrammarDef g;
  g.terminals = {Terminal::literal(0, "true"), Terminal::literal(1, "false")};
  return g;
}

// Two long counted repeats named into one lexer partition, beside a literal.
GrammarDef bounded() {
  GrammarDef g;
  g.terminals = {Terminal::pattern(0, "[a-z]{0,5000}", false), Terminal::literal(1, ","),
                 Terminal::pattern(2, "[0-9]{1,5000}", false)};
  g.lexer_partitions = {{0, "values"}, {2, "values"}};
  g.residual_isolation_classes = {{1, 4}};
  return g;
}

// A pair compile that reports fixed state counts.
PreflightPairCompileFactory reporting(std::optional<PreflightPairStates> states) {
  return [states](const vocab::Vocab&, std::shared_ptr<lexer::VocabularyRepeatHorizonCache>) -> PreflightPairCompile {
    return [states](const Expr&, const Expr&) { return states; };
  };
}

using test_support::stderr_of;

TEST(SyntheticTokenizerPlan, SwitchIsReadBeforeTheShapeScan) {
  const vocab::Vocab vocab = small_vocab();
  ScopedEnv profile("QUENLOR_PROFILE_SYNTHETIC_PLAN", "");
  for (const char* value : {"maybe", "", "  Maybe "}) {
    ScopedEnv env("QUENLOR_SYNTHETIC_BOUNDED_TERMINALS", value);
    const auto out = catch_internal_invariant([&]() -> Result<bool> { return plan_synthetic_tokenizer(literals(),
        vocab, TokenizerSettings::read()).has_value(); });
    ASSERT_FALSE(out.has_value()) << value;
    const std::string shown = std::string(value) == "" ? "" : "maybe";
    EXPECT_NE(out.error().message().find("invalid QUENLOR_SYNTHETIC_BOUNDED_TERMINALS=\"" + shown +
                                         "\"; expected one of 1/0, true/false, yes/no, or on/off"),
              std::string::npos)
        << out.error().message();
  }
  // Literals have no shape to synthesize, whatever the switch says.
  for (const char* value : {static_cast<const char*>(nullptr), "1", "off", "NO"}) {
    ScopedEnv env("QUENLOR_SYNTHETIC_BOUNDED_TERMINALS", value);
    std::optional<SyntheticTokenizerPlan> plan;
    const std::string err = stderr_of([&] { plan = plan_synthetic_tokenizer(literals(), vocab,
        TokenizerSettings::read()); });
    EXPECT_FALSE(plan.has_value());
    EXPECT_NE(err.find("[quenlor/profile][synthetic_plan_detail] selected=false reason=no_pathological_shape "
                       "terminals=2 changed_terminals=0 full_expressions_ms=0.000 synthesize_ms=0.000 "
                       "preflight_ms=0.000 total_ms="),
              std::string::npos)
        << err;
  }
  ScopedEnv off("QUENLOR_SYNTHETIC_BOUNDED_TERMINALS", "0");
  const std::string err = stderr_of([&] { EXPECT_FALSE(plan_synthetic_tokenizer(bounded(), vocab,
      TokenizerSettings::read()).has_value()); });
  EXPECT_NE(err.find("selected=false reason=disabled terminals=3 "), std::string::npos) << err;
}

TEST(SyntheticTokenizerPlan, PreflightThresholds) {
  struct Case {
    std::uint64_t full;
    std::uint64_t synthesized;
    bool keep;
    std::uint64_t saving;
  };
  const std::vector<Case> cases = {
      {10000, 7500, true, 2500},  // exactly three quarters
      {10000, 7501, false, 2499},
      {3000, 2000, false, 1000},  // saves under 1024
      {2048, 1024, true, 1024},
      {2047, 1024, false, 1023},
      {5000, 5000, false, 0},
      {100, 5000, false, 0},
  };
  ScopedEnv profile("QUENLOR_PROFILE_SYNTHETIC_PLAN", "");
  const std::vector<Expr> full = {Expr::u8seq("x"), Expr::repeat(Expr::u8class(base::U8Set::from_range('a', 'z')), 0, 5000)};
  for (const Case& c : cases) {
    std::vector<Expr> synthesized = {full[0], Expr::repeat(Expr::u8class(base::U8Set::from_range('a', 'z')), 0, 10)};
    const PreflightPairCompile pair = reporting(PreflightPairStates{c.full, c.synthesized})(small_vocab(), nullptr);
    bool keep = false;
    const std::string err = stderr_of([&] { keep = plan_synthetic_tokenizer_enabled(1, full, synthesized, pair,
        TokenizerSettings::read().profile_synthetic_plan); });
    EXPECT_EQ(keep, c.keep) << c.full << "/" << c.synthesized;
    EXPECT_EQ(preflight_saving_is_enough(c.full, c.synthesized), c.keep);
    EXPECT_NE(err.find("[quenlor/profile][synthetic_preflight] terminal=1 keep=" + std::string(c.keep ? "true" : "false") +
                       " full_states=" + std::to_string(c.full) + " synthesized_states=" +
                       std::to_string(c.synthesized) + " absolute_saving=" + std::to_string(c.saving)),
              std::string::npos)
        << err;
    // A dropped terminal gets its full expression back.
    EXPECT_EQ(synthesized[1] == full[1], !c.keep);
  }
  // No pair: dropped, with zero counts.
  std::vector<Expr> synthesized = full;
  const std::string err = stderr_of(
      [&] { EXPECT_FALSE(plan_synthetic_tokenizer_enabled(1, full, synthesized,
          reporting(std::nullopt)(small_vocab(), nullptr), TokenizerSettings::read().profile_synthetic_plan)); });
  EXPECT_NE(err.find("keep=false full_states=0 synthesized_states=0 absolute_saving=0"), std::string::npos) << err;

  // Above 4,000,000 the terminal stays untested and silent.
  const std::vector<Expr> huge = {Expr::repeat(Expr::u8seq("abc"), 0, 1'000'000)};
  std::vector<Expr> huge_synthesized = huge;
  bool compiled = false;
  const PreflightPairCompile never = [&](const Expr&, const Expr&) -> std::optional<PreflightPairStates> {
    compiled = true;
    return std::nullopt;
  };
  const std::string quiet = stderr_of([&] { EXPECT_TRUE(plan_synthetic_tokenizer_enabled(0, huge, huge_synthesized,
      never, TokenizerSettings::read().profile_synthetic_plan)); });
  EXPECT_FALSE(compiled);
  EXPECT_EQ(quiet, "");
}

// A draft compiles each candidate once, whenever it is asked; the plan lists
// the kept terminals in synthesis order whatever the order of asking, and
// equals the plan made in one go.
TEST(SyntheticTokenizerPlan, ADraftDecidesEachCandidateOnceInAnyOrder) {
  const vocab::Vocab vocab = small_vocab();
  std::vector<std::string> compiled;
  const PreflightPairCompileFactory recording = [&](const vocab::Vocab&,
                                                    std::shared_ptr<lexer::VocabularyRepeatHorizonCache>) {
    return PreflightPairCompile([&](const Expr& full, const Expr&) -> std::optional<PreflightPairStates> {
      compiled.push_back(full.debug_string());
      return PreflightPairStates{20000, 30, nullptr};
    });
  };
  const GrammarDef grammar = bounded();
  std::optional<SyntheticTokenizerPlanDraft> draft =
      draft_synthetic_tokenizer_plan(grammar, vocab, TokenizerSettings::read(), recording);
  ASSERT_TRUE(draft);
  ASSERT_EQ(draft->candidates(), (std::vector<std::uint32_t>{0, 2}));
  EXPECT_TRUE(compiled.empty());
  EXPECT_TRUE(draft->decide(2));
  EXPECT_TRUE(draft->decide(2));
  ASSERT_EQ(compiled.size(), 1u);
  std::optional<SyntheticTokenizerPlan> plan = std::move(*draft).finish();
  ASSERT_TRUE(plan);
  ASSERT_EQ(compiled.size(), 2u);
  EXPECT_NE(compiled[0], compiled[1]);
  const std::optional<SyntheticTokenizerPlan> whole =
      plan_synthetic_tokenizer(bounded(), vocab, TokenizerSettings::read(), reporting(PreflightPairStates{20000, 30}));
  ASSERT_TRUE(whole);
  EXPECT_EQ(plan->changed_terminals, whole->changed_terminals);
  EXPECT_EQ(plan->partition_ids, whole->partition_ids);
  EXPECT_EQ(plan->residual_classes, whole->residual_classes);
  EXPECT_EQ(plan->synthesized_expressions, whole->synthesized_expressions);
}

TEST(SyntheticTokenizerPlan, KeptTerminalsGetPartitionsAndClassesOfTheirOwn) {
  const vocab::Vocab vocab = small_vocab();
  ScopedEnv profile("QUENLOR_PROFILE_SYNTHETIC_PLAN", "");
  std::optional<SyntheticTokenizerPlan> plan;
  const std::string err = stderr_of([&] {
    plan = plan_synthetic_tokenizer(bounded(), vocab, TokenizerSettings::read(),
                                    reporting(PreflightPairStates{20000, 30}));
  });
  ASSERT_TRUE(plan.has_value()) << err;
  EXPECT_EQ(plan->changed_terminals, (std::vector<std::uint32_t>{0, 2}));
  EXPECT_EQ(plan->candidate_terminals, 2u);
  ASSERT_EQ(plan->partition_ids.size(), 3u);
  EXPECT_NE(plan->partition_ids[0], plan->partition_ids[2]);
  EXPECT_EQ(plan->residual_classes, (lexer::ResidualIsolationClasses{5, 4, 6}));
  EXPECT_EQ(plan->synthesized_expressions[1], plan->full_expressions[1]);
  EXPECT_FALSE(plan->synthesized_expressions[0] == plan->full_expressions[0]);
  EXPECT_NE(err.find("[quenlor/profile][synthetic_candidate] terminal=0 changed=true selected=true "
                     "conservative_pathological=true guarded_large_candidate=false used_vocab=false "
                     "vocabulary_shape_supported=true conservative_reduction_is_strong=true full_estimate=10003 "
                     "synthesized_estimate=23\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[quenlor/profile][synthetic_plan_detail] selected=true terminals=3 changed_terminals=2 "
                     "changed_terminal_labels=[0:[a-z]{0,5000},2:[0-9]{1,5000}] full_expressions_ms="),
            std::string::npos)
      << err;

  // The plan's own pair compile: the letters' pair is proved and saves
  // thousands of states; the digits' cap rests on the one-byte digit token,
  // which no byte-horizon proof confirms, so that terminal reverts.
  const std::string real = stderr_of([&] { plan = plan_synthetic_tokenizer(bounded(), vocab,
      TokenizerSettings::read()); });
  ASSERT_TRUE(plan.has_value()) << real;
  EXPECT_EQ(plan->changed_terminals, (std::vector<std::uint32_t>{0}));
  EXPECT_EQ(plan->synthesized_expressions[2], plan->full_expressions[2]);
  EXPECT_NE(real.find("[quenlor/profile][synthetic_preflight] terminal=0 keep=true full_states=5001 "
                      "synthesized_states=11 absolute_saving=4990\n"),
            std::string::npos)
      << real;
  EXPECT_NE(real.find("[quenlor/profile][synthetic_preflight] terminal=2 keep=false full_states=0 synthesized_states=0 "
                      "absolute_saving=0\n"),
            std::string::npos)
      << real;

  // The 64-byte horizon keeps every changed terminal without a preflight.
  ScopedEnv aggressive("QUENLOR_AGGRESSIVE_PARTITION_HORIZON", "");
  const std::string wide = stderr_of([&] { plan = plan_synthetic_tokenizer(bounded(), vocab,
      TokenizerSettings::read()); });
  ASSERT_TRUE(plan.has_value()) << wide;
  EXPECT_EQ(plan->changed_terminals, (std::vector<std::uint32_t>{0, 2}));
  EXPECT_EQ(wide.find("synthetic_preflight"), std::string::npos) << wide;
}

// The preflight weighs a full product the plan exists to avoid: past the
// lexer's product state limit its dense road stops (once 12 million states,
// 6 GB and 12 s for a giant intersection) and the terminal reverts, as it
// would had the pair failed its proof.
TEST(SyntheticTokenizerPlan, APreflightFullProductStopsAtTheProductStateLimit) {
  GrammarDef g;
  g.terminals = {Terminal::expr(0, Expr::intersect(lexer::parse_regex("\"[a-z@.]{0,500}\"", false),
                                                   lexer::parse_regex("\"[a-z]+@[a-z]{400,}\"", false)))};
  const vocab::Vocab vocab = small_vocab();
  ScopedEnv profile("QUENLOR_PROFILE_SYNTHETIC_PLAN", "");
  const auto plan = [&](const char* limit) {
    ScopedEnv env("QUENLOR_LEXER_PRODUCT_MAX_STATES", limit);
    std::optional<SyntheticTokenizerPlan> out;
    const std::string err = stderr_of([&] { out = plan_synthetic_tokenizer(g, vocab, TokenizerSettings::read()); });
    return std::make_pair(out.has_value(), err);
  };
  const std::string stopped = "[quenlor/profile][synthetic_preflight_pair] selected=false reason=resource_limit "
                              "message=lexer product construction exceeded 1000 DFA states "
                              "(raise QUENLOR_LEXER_PRODUCT_MAX_STATES)";
  const auto [bounded_plan, bounded_err] = plan("1000");
  EXPECT_NE(bounded_err.find(stopped), std::string::npos) << bounded_err;
  EXPECT_NE(bounded_err.find("[quenlor/profile][synthetic_preflight] terminal=0 keep=false"), std::string::npos);
  // Within the limit the pair is built and weighed: the same verdict.
  const auto [default_plan, default_err] = plan(nullptr);
  EXPECT_EQ(default_err.find("reason=resource_limit"), std::string::npos) << default_err;
  EXPECT_NE(default_err.find("[quenlor/profile][synthetic_preflight] terminal=0 keep=false"), std::string::npos);
  EXPECT_FALSE(bounded_plan);
  EXPECT_FALSE(default_plan);
}

}  // namespace
}  // namespace quenlor::compiler
