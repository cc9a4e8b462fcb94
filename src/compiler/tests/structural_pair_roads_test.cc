// The roads that take a structural tokenizer pair outside the static
// compile: the vocabulary-partition compile context and the dynamic
// tokenizer lane's mask quotient (the acceptance rule and the state quotient
// they share are tested with the rule).
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "compiler/dynamic_compile/dynamic_tokenizer_lane.h"
#include "compiler/tests/grammar_names.h"
#include "compiler/tokenizer/structural_pair_acceptance.h"
#include "compiler/tokenizer/structural_tokenizer_pair.h"
#include "compiler/tokenizer/synthetic_tokenizer_plan.h"
#include "compiler/tokenizer/terminal_exprs.h"
#include "compiler/vocab_partition/vocab_partition_services.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "quenlor/invariant/testing/captured_lines.h"

namespace quenlor::compiler {
namespace structural_pair_roads {
namespace {

using namespace testing;

vocab::Vocab small_vocab() {
  return vocab::Vocab::create({{0, "ab"}, {1, "abcdefgh"}, {2, "0"}, {3, ","}, {4, "a,b"}, {5, "zz"}, {6, "x"}});
}

// A long bounded word beside a separator: the plan keeps the word, and its
// pair saves thousands of states. Below 4096 repetitions, so no virtual
// runtime serves it.
GrammarDef bounded_words() {
  return terminals({Terminal::pattern(0, "[a-z]{1,4095}", false), Terminal::literal(1, ",")});
}

using test_support::stderr_of;

TEST(VocabPartitionCompileContext, WithoutAPlanTheOrdinaryTokenizer) {
  const VocabPartitionCompileContext c =
      build_vocab_partition_compile_context(terminals({Terminal::literal(0, "ab"), Terminal::literal(1, ",")}),
                                            small_vocab(), TokenizerSettings::read());
  EXPECT_FALSE(c.state_quotient);
  EXPECT_EQ(c.synthesis_plan, nullptr);
  EXPECT_FALSE(c.direct_mask);
}

TEST(VocabPartitionCompileContext, AnAcceptedPairGivesTheSynthesizedTokenizerOrTheFullOneWithItsQuotient) {
  const vocab::Vocab vocab = small_vocab();
  const GrammarDef g = bounded_words();
  const std::optional<SyntheticTokenizerPlan> plan = plan_synthetic_tokenizer(g, vocab, TokenizerSettings::read());
  ASSERT_TRUE(plan);
  std::optional<StructuralTokenizerPair> pair = prepare_structural_tokenizer_pair(g, *plan, vocab, 2, true,
      TokenizerSettings::read());
  ASSERT_TRUE(pair);
  const std::vector<std::uint32_t> map = pair->state_map.full_to_synthesized;
  const std::set<std::uint32_t> reached(map.begin(), map.end());
  const std::uint32_t synthesized_states = pair->synthesized.num_states();
  const std::uint64_t full_states = pair->full.num_states();
  ASSERT_LT(synthesized_states * 10, full_states);

  ScopedEnv profile("QUENLOR_PROFILE_SYNTHETIC_PLAN", "1");
  std::optional<VocabPartitionCompileContext> direct;
  const std::string err = stderr_of([&] { direct = build_vocab_partition_compile_context(g, vocab,
      TokenizerSettings::read()); });
  EXPECT_EQ(direct->tokenizer.num_states(), synthesized_states);
  EXPECT_FALSE(direct->state_quotient);
  ASSERT_NE(direct->synthesis_plan, nullptr);
  EXPECT_EQ(*direct->synthesis_plan->protected_terminals, plan->changed_terminals);
  EXPECT_EQ(*direct->synthesis_plan->terminal_expressions, plan->synthesized_expressions);
  EXPECT_EQ(direct->synthesis_plan->horizon_limit, 8u);
  EXPECT_FALSE(direct->direct_mask);
  EXPECT_NE(err.find("[quenlor/profile][vocab_partition_structural_preflight] allowed=true layered_state_estimates=[]"),
            std::string::npos)
      << err;

  ScopedEnv full_road("QUENLOR_DIRECT_TOKEN_QUOTIENT_COMPILE", "0");
  const VocabPartitionCompileContext quotiented = build_vocab_partition_compile_context(g, vocab,
      TokenizerSettings::read());
  EXPECT_EQ(quotiented.tokenizer.num_states(), full_states);
  ASSERT_TRUE(quotiented.state_quotient);
  EXPECT_EQ(quotiented.state_quotient->num_classes(), reached.size());
  EXPECT_EQ(quotiented.state_quotient->original_to_internal.size(), full_states);
  EXPECT_NE(quotiented.synthesis_plan, nullptr);
  // Two full states share a class exactly when the map sends them to one
  // synthesized state.
  for (std::size_t i = 1; i < map.size(); ++i) {
    EXPECT_EQ(map[i] == map[i - 1], quotiented.state_quotient->original_to_internal[i] ==
                                        quotiented.state_quotient->original_to_internal[i - 1]);
  }
}

TEST(VocabPartitionCompileContext, APlanWithoutAPairKeepsItsSynthesisPlan) {
  const vocab::Vocab vocab = small_vocab();
  // A nullable word: planned, but no pair (its empty match would drain).
  const GrammarDef nullable = terminals({Terminal::pattern(0, "[a-z]{0,5000}", false), Terminal::literal(1, ",")});
  ASSERT_TRUE(plan_synthetic_tokenizer(nullable, vocab, TokenizerSettings::read()));
  const VocabPartitionCompileContext c = build_vocab_partition_compile_context(nullable, vocab,
      TokenizerSettings::read());
  EXPECT_FALSE(c.state_quotient);
  EXPECT_NE(c.synthesis_plan, nullptr);
  EXPECT_FALSE(c.direct_mask);
  EXPECT_GT(c.tokenizer.num_states(), 5000u);

  // A full expression whose direct bounded-suffix construction is too large
  // is never paired, and the preflight line names its estimate. No pair can
  // serve whatever the plan's preflight says, so that preflight (which only
  // decides whether a synthesis plan exists) waits for the plan's reader.
  const GrammarDef suffixed = terminals({Terminal::pattern(0, "[a-z]{1,12000};", false), Terminal::literal(1, ",")});
  ASSERT_TRUE(plan_synthetic_tokenizer(suffixed, vocab, TokenizerSettings::read()));
  ScopedEnv profile("QUENLOR_PROFILE_SYNTHETIC_PLAN", "1");
  const std::string refusal = "[quenlor/profile][vocab_partition_structural_preflight] allowed=false "
                              "layered_state_estimates=[(0, ";
  const std::string kept = "[quenlor/profile][synthetic_preflight] terminal=0 keep=true";
  std::optional<VocabPartitionCompileContext> refused;
  std::string err = stderr_of([&] { refused = build_vocab_partition_compile_context(suffixed, vocab,
      TokenizerSettings::read()); });
  EXPECT_GT(refused->tokenizer.num_states(), 12000u);
  EXPECT_EQ(refused->tokenizer.num_states(), build_vocab_partition_compile_context(suffixed, vocab,
      TokenizerSettings::read()).tokenizer.num_states());
  EXPECT_NE(err.find(refusal), std::string::npos) << err;
  EXPECT_EQ(err.find("[synthetic_preflight]"), std::string::npos) << err;
  EXPECT_EQ(refused->synthesis_plan, nullptr);
  err = stderr_of([&] { EXPECT_NE(refused->resolved_synthesis_plan(), nullptr); });
  EXPECT_NE(err.find(kept), std::string::npos) << err;
  EXPECT_EQ(stderr_of([&] { (void)refused->resolved_synthesis_plan(); }), "");
  // The pending preflight answers as it would have: here it reverts (its
  // pair reaches a limit), and so no plan exists.
  refused = build_vocab_partition_compile_context(suffixed, vocab, TokenizerSettings::read());
  {
    ScopedEnv limit("QUENLOR_LEXER_DETERMINIZE_MAX_STATES", "1000");
    err = stderr_of([&] { EXPECT_EQ(refused->resolved_synthesis_plan(), nullptr); });
  }
  EXPECT_NE(err.find("keep=false"), std::string::npos) << err;

  // A kept candidate under the limit could pair if the other reverted: every
  // preflight runs at once, the kept one over the limit refuses the pair.
  const GrammarDef mixed = terminals({Terminal::pattern(0, "[a-z]{1,12000};", false), Terminal::literal(1, ","),
                                      Terminal::pattern(2, "[b-z]{1,5000}", false)});
  std::optional<VocabPartitionCompileContext> both;
  err = stderr_of([&] { both = build_vocab_partition_compile_context(mixed, vocab, TokenizerSettings::read()); });
  EXPECT_NE(err.find(kept), std::string::npos) << err;
  EXPECT_NE(err.find(refusal), std::string::npos) << err;
  EXPECT_FALSE(both->pending_synthesis_plan);
  EXPECT_NE(both->synthesis_plan, nullptr);
}

TEST(DynamicTokenizerLane, StructuralRoadInstallsTheMaskQuotientOnlyWhenAsked) {
  const vocab::Vocab vocab = small_vocab();
  const GrammarDef g = bounded_words();
  const std::vector<lexer::Expr> exprs = prepare_factored_terminal_expressions(g, TokenizerSettings::read());
  const auto lane = [&](bool large) {
    Result<DynamicTokenizerLaneResult> r = build_dynamic_tokenizer_lane(g, exprs, large, vocab, true, false,
        DynamicCompileSettings::read());
    EXPECT_TRUE(r);
    return std::move(*r);
  };
  const DynamicTokenizerLaneResult plain = lane(false);
  EXPECT_FALSE(plain.mask_quotient);

  ScopedEnv on("QUENLOR_DYNAMIC_MASK_TOKEN_QUOTIENT", "");
  EXPECT_FALSE(lane(true).mask_quotient);
  const DynamicTokenizerLaneResult paired = lane(false);
  ASSERT_TRUE(paired.mask_quotient);
  const auto& [quotient, map] = *paired.mask_quotient;
  EXPECT_EQ(map.size(), paired.tokenizer.num_states());
  EXPECT_LT(quotient.num_states() * 10, paired.tokenizer.num_states());
  for (const std::uint32_t s : map) ASSERT_LT(s, quotient.num_states());
  EXPECT_EQ(map[0], 0u);

  // A determinized runtime tokenizer renumbers the states the map indexes:
  // it keeps no quotient.
  {
    ScopedEnv sources("QUENLOR_DYNAMIC_LEXER_MAX_SOURCE_STATES", "1000000");
    ScopedEnv states("QUENLOR_DYNAMIC_LEXER_MAX_STATES", "1000000");
    const DynamicTokenizerLaneResult determinized = lane(false);
    EXPECT_FALSE(determinized.tokenizer.has_epsilon_transitions());
    EXPECT_FALSE(determinized.mask_quotient);
  }

  // No plan: the lane goes on as without the switch.
  const GrammarDef literals = terminals({Terminal::literal(0, "ab"), Terminal::literal(1, ",")});
  const std::vector<lexer::Expr> literal_exprs = prepare_factored_terminal_expressions(literals,
      TokenizerSettings::read());
  Result<DynamicTokenizerLaneResult> none = build_dynamic_tokenizer_lane(literals, literal_exprs, false, vocab, true,
      false, DynamicCompileSettings::read());
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->mask_quotient);
}

}  // namespace
}  // namespace structural_pair_roads
}  // namespace quenlor::compiler
