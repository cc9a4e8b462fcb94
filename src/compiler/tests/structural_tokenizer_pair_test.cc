// The structural tokenizer pair of a synthetic plan: when there is none, the
// deferred full side's announced size, and a brute-force check that every
// full state reads each vocabulary token like its synthesized image.
#include "compiler/tests/grammar_names.h"
#include "compiler/tokenizer/structural_tokenizer_pair.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "compiler/tokenizer/terminal_exprs.h"
#include "quenlor/lexer/regex.h"
#include "quenlor/invariant/testing/scoped_env.h"

namespace quenlor::compiler {
namespace {

using namespace testing;

vocab::Vocab small_vocab() {
  return vocab::Vocab::create({{0, "ab"}, {1, "abcdefgh"}, {2, "0"}, {3, ","}, {4, "a,1"}, {5, "zz"}, {6, "12345"}});
}

// A plan whose changed terminals take the given synthesized expressions,
// each in a partition and residual class of its own.
SyntheticTokenizerPlan plan_for(const GrammarDef& g, const std::vector<std::pair<std::uint32_t, const char*>>& changed) {
  SyntheticTokenizerPlan plan;
  for (const Terminal& t : g.terminals) plan.full_expressions.push_back(terminal_expr(t));
  plan.synthesized_expressions = plan.full_expressions;
  plan.residual_classes.assign(g.terminals.size(), std::nullopt);
  for (std::uint32_t t = 0; t < g.terminals.size(); ++t) plan.partition_ids.push_back(t);
  std::uint32_t next = 0;
  for (const auto& [t, pattern] : changed) {
    plan.synthesized_expressions[t] = lexer::parse_regex(pattern, false);
    plan.changed_terminals.push_back(t);
    plan.residual_classes[t] = next++;
  }
  plan.candidate_terminals = plan.changed_terminals.size();
  plan.repeat_horizon_cache = std::make_shared<lexer::VocabularyRepeatHorizonCache>();
  return plan;
}

// Every full state and its image read every token alike: byte by byte the
// same deadness, finalizers and futures.
void expect_tokens_read_alike(const lexer::Tokenizer& full, const lexer::Tokenizer& synthesized,
                              const std::vector<std::uint32_t>& map, const vocab::Vocab& vocab) {
  const lexer::DFA& f = full.dfa();
  const lexer::DFA& s = synthesized.dfa();
  ASSERT_EQ(map.size(), full.num_states());
  const auto observe = [](const lexer::DFA& dfa, std::uint32_t q) {
    return std::pair(dfa.states()[q].finalizers, dfa.states()[q].possible_future_group_ids);
  };
  for (std::uint32_t i = 0; i < f.num_states(); ++i) {
    ASSERT_LT(map[i], s.num_states());
    ASSERT_EQ(observe(f, i), observe(s, map[i])) << "state " << i;
    // The roots fan out by epsilon edges; their components are read below.
    if (!f.states()[i].epsilon_targets.empty()) continue;
    vocab.for_each([&](vocab::TokenId, std::string_view bytes) {
      std::optional<std::uint32_t> a = i, b = map[i];
      for (char c : bytes) {
        a = f.step(*a, static_cast<std::uint8_t>(c));
        b = s.step(*b, static_cast<std::uint8_t>(c));
        ASSERT_EQ(a.has_value(), b.has_value()) << "state " << i << " token " << bytes;
        if (!a) break;
        ASSERT_EQ(observe(f, *a), observe(s, *b)) << "state " << i << " token " << bytes;
      }
    });
  }
}

TEST(StructuralTokenizerPair, NoPairForGlobalObservationOrANullableSingleTerminal) {
  const vocab::Vocab vocab = small_vocab();
  GrammarDef bounded = terminals({Terminal::pattern(0, "[a-z]{1,3000}", false)});
  const SyntheticTokenizerPlan plan = plan_for(bounded, {{0, "[a-z]{1,12}"}});
  ASSERT_TRUE(prepare_structural_tokenizer_pair(bounded, plan, vocab, 0, true, TokenizerSettings::read()));
  bounded.requires_global_terminal_observation = true;
  EXPECT_FALSE(prepare_structural_tokenizer_pair(bounded, plan, vocab, 0, true, TokenizerSettings::read()));

  const GrammarDef nullable = terminals({Terminal::pattern(0, "[a-z]{0,3000}", false)});
  EXPECT_FALSE(prepare_structural_tokenizer_pair(nullable, plan_for(nullable, {{0, "[a-z]{1,12}"}}), vocab, 0, true,
      TokenizerSettings::read()));
}

TEST(StructuralTokenizerPair, OneTerminalComesBackReady) {
  const vocab::Vocab vocab = small_vocab();
  const GrammarDef g = terminals({Terminal::pattern(0, "x[a-z]{1,3000};", false)});
  std::optional<StructuralTokenizerPair> pair =
      prepare_structural_tokenizer_pair(g, plan_for(g, {{0, "x[a-z]{1,12};"}}), vocab, 0, true,
          TokenizerSettings::read());
  ASSERT_TRUE(pair);
  EXPECT_FALSE(pair->full.is_deferred());
  EXPECT_LT(pair->synthesized.num_states(), pair->full.num_states());
  const std::vector<std::uint32_t> map = pair->state_map.full_to_synthesized;
  const lexer::Tokenizer full = std::move(pair->full).finish();
  expect_tokens_read_alike(full, pair->synthesized, map, vocab);
}

TEST(StructuralTokenizerPair, SeveralTerminalsDeferTheFullSideWithItsFinishedSize) {
  const vocab::Vocab vocab = small_vocab();
  const GrammarDef g = terminals({Terminal::pattern(0, "[a-z]{1,3000}", false), Terminal::literal(1, ","),
                                  Terminal::pattern(2, "[0-9]{1,2000}", false), Terminal::literal(3, "zz")});
  for (const std::uint8_t adaptive : {std::uint8_t{0}, std::uint8_t{1}}) {
    std::optional<StructuralTokenizerPair> pair = prepare_structural_tokenizer_pair(
        g, plan_for(g, {{0, "[a-z]{1,12}"}, {2, "[0-9]{1,12}"}}), vocab, adaptive, true, TokenizerSettings::read());
    ASSERT_TRUE(pair) << int(adaptive);
    ASSERT_TRUE(pair->full.is_deferred());
    const std::uint64_t announced = pair->full.num_states();
    const std::vector<std::uint32_t> map = pair->state_map.full_to_synthesized;
    const lexer::Tokenizer full = std::move(pair->full).finish();
    EXPECT_EQ(full.num_states(), announced);
    EXPECT_LT(pair->synthesized.num_states() * 10, full.num_states());
    expect_tokens_read_alike(full, pair->synthesized, map, vocab);
  }
  // Without the quotient only raw homomorphisms count; a capped repeat has
  // none.
  EXPECT_FALSE(prepare_structural_tokenizer_pair(g, plan_for(g, {{0, "[a-z]{1,12}"}}), vocab, 0, false,
      TokenizerSettings::read()));
}

// A terminal whose automaton loops back to its start gets its start copied
// when the tokenizer is made: the pair either declines or maps every state
// of the finished full side, copies included.
TEST(StructuralTokenizerPair, StartCopiesOfLoopingTerminalsAreMappedOrDeclined) {
  const vocab::Vocab vocab = small_vocab();
  const GrammarDef one = terminals({Terminal::pattern(0, "[a-z]*[0-9]{1,3000}", false)});
  const GrammarDef several = terminals({Terminal::pattern(0, "[a-z]*[0-9]{1,3000}", false), Terminal::literal(1, ","),
                                        Terminal::pattern(2, "[a-z]{1,2000}", false)});
  for (const GrammarDef* g : {&one, &several}) {
    const SyntheticTokenizerPlan plan =
        g == &one ? plan_for(*g, {{0, "[a-z]*[0-9]{1,12}"}}) : plan_for(*g, {{0, "[a-z]*[0-9]{1,12}"}, {2, "[a-z]{1,12}"}});
    std::optional<StructuralTokenizerPair> pair = prepare_structural_tokenizer_pair(*g, plan, vocab, 0, true,
        TokenizerSettings::read());
    if (!pair) continue;
    const std::uint64_t announced = pair->full.num_states();
    const std::vector<std::uint32_t> map = pair->state_map.full_to_synthesized;
    const lexer::Tokenizer full = std::move(pair->full).finish();
    EXPECT_EQ(full.num_states(), announced) << g->terminals.size();
    expect_tokens_read_alike(full, pair->synthesized, map, vocab);
  }
}

TEST(StructuralTokenizerPair, PlanPreflightKeepsATerminalOnlyWithAProvedSaving) {
  const vocab::Vocab vocab = small_vocab();
  GrammarDef g = terminals({Terminal::pattern(0, "[a-z]{0,5000}", false), Terminal::literal(1, ","),
                            Terminal::pattern(2, "[0-9]{1,5000}", false)});
  ScopedEnv profile("QUENLOR_PROFILE_SYNTHETIC_PLAN", "");
  ::testing::internal::CaptureStderr();
  std::optional<SyntheticTokenizerPlan> plan = plan_synthetic_tokenizer(g, vocab, TokenizerSettings::read());
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(plan) << err;
  // The nullable repeat has no pair (its start drains nothing here, but
  // the pair compile proves it); the digits save thousands of states.
  EXPECT_NE(err.find("[quenlor/profile][synthetic_preflight] terminal=2 keep=true full_states="), std::string::npos)
      << err;
  EXPECT_EQ(plan->changed_terminals, (std::vector<std::uint32_t>{0, 2}));
  std::optional<StructuralTokenizerPair> pair = prepare_structural_tokenizer_pair(g, *plan, vocab, 0, true,
      TokenizerSettings::read());
  // Terminal 0 matches the empty input: no pair, as for any such grammar.
  EXPECT_FALSE(pair);
  g.terminals[0] = Terminal::pattern(0, "[a-z]{1,5000}", false);
  plan = plan_synthetic_tokenizer(g, vocab, TokenizerSettings::read());
  ASSERT_TRUE(plan);
  pair = prepare_structural_tokenizer_pair(g, *plan, vocab, 0, true, TokenizerSettings::read());
  ASSERT_TRUE(pair);
  const std::vector<std::uint32_t> map = pair->state_map.full_to_synthesized;
  const lexer::Tokenizer full = std::move(pair->full).finish();
  expect_tokens_read_alike(full, pair->synthesized, map, vocab);
}

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The preflight already proved each kept terminal's pair from the same
// expressions and inputs: the structural pair takes it instead of proving it
// again, and gives what it would have built. Only the quotient proof, which
// the preflight runs, takes them.
TEST(StructuralTokenizerPair, ThePreflightsProvedPairsAreTakenNotRebuilt) {
  const vocab::Vocab vocab = small_vocab();
  const GrammarDef one = terminals({Terminal::pattern(0, "x[a-z]{1,5000};", false)});
  const GrammarDef several = terminals({Terminal::pattern(0, "[a-z]{1,5000}", false), Terminal::literal(1, ","),
                                        Terminal::pattern(2, "[0-9]{1,5000}", false)});
  ScopedEnv timing("QUENLOR_PROFILE_TOKENIZER_TIMING", "1");
  const std::string proof_line = "[quenlor/profile][tokenizer] structural_single_component_pair full_states=";
  for (const GrammarDef* g : {&one, &several}) {
    SCOPED_TRACE(g->terminals.size());
    std::optional<SyntheticTokenizerPlan> plan;
    const auto proofs_in = [&](const std::function<void()>& work) {
      ::testing::internal::CaptureStderr();
      work();
      return occurrences(::testing::internal::GetCapturedStderr(), proof_line);
    };
    const std::size_t planned = proofs_in([&] { plan = plan_synthetic_tokenizer(*g, vocab,
        TokenizerSettings::read()); });
    ASSERT_TRUE(plan);
    ASSERT_EQ(planned, plan->changed_terminals.size());

    SyntheticTokenizerPlan rebuilt_plan = *plan;
    rebuilt_plan.preflight_pairs = nullptr;
    std::optional<StructuralTokenizerPair> taken;
    std::optional<StructuralTokenizerPair> rebuilt;
    EXPECT_EQ(proofs_in([&] { taken = prepare_structural_tokenizer_pair(*g, *plan, vocab, 0, true,
        TokenizerSettings::read()); }), 0u);
    EXPECT_EQ(proofs_in([&] { rebuilt = prepare_structural_tokenizer_pair(*g, rebuilt_plan, vocab, 0, true,
        TokenizerSettings::read()); }),
              planned);
    ASSERT_TRUE(taken && rebuilt);
    EXPECT_TRUE(taken->synthesized.dfa() == rebuilt->synthesized.dfa());
    EXPECT_EQ(taken->state_map.full_to_synthesized, rebuilt->state_map.full_to_synthesized);
    EXPECT_EQ(taken->full.num_states(), rebuilt->full.num_states());
    const lexer::Tokenizer taken_full = std::move(taken->full).finish();
    EXPECT_TRUE(taken_full.dfa() == std::move(rebuilt->full).finish().dfa());
    expect_tokens_read_alike(taken_full, taken->synthesized, taken->state_map.full_to_synthesized, vocab);
    // Taken once: a second pair from the same plan proves them again.
    for (std::uint32_t t : plan->changed_terminals) EXPECT_FALSE(plan->preflight_pairs->take(t)) << t;
  }
  // The raw-homomorphism proof is another proof: it leaves them alone.
  std::optional<SyntheticTokenizerPlan> plan = plan_synthetic_tokenizer(one, vocab, TokenizerSettings::read());
  ASSERT_TRUE(plan);
  (void)prepare_structural_tokenizer_pair(one, *plan, vocab, 0, false, TokenizerSettings::read());
  EXPECT_TRUE(plan->preflight_pairs->take(0));
}

// A pair that reaches a resource limit is declined, in the plan's preflight
// and here, without failing anything.
TEST(StructuralTokenizerPair, ResourceLimitDeclinesThePair) {
  const vocab::Vocab vocab = small_vocab();
  const GrammarDef g = terminals({Terminal::pattern(0, "[a-z]{1,5000}", false), Terminal::literal(1, ",")});
  ScopedEnv limit("QUENLOR_LEXER_DETERMINIZE_MAX_STATES", "1000");
  ScopedEnv profile("QUENLOR_PROFILE_SYNTHETIC_PLAN", "");
  ::testing::internal::CaptureStderr();
  std::optional<SyntheticTokenizerPlan> plan = plan_synthetic_tokenizer(g, vocab, TokenizerSettings::read());
  std::optional<StructuralTokenizerPair> pair =
      prepare_structural_tokenizer_pair(g, plan_for(g, {{0, "[a-z]{1,12}"}}), vocab, 0, true,
          TokenizerSettings::read());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(plan);
  EXPECT_FALSE(pair);
  EXPECT_NE(err.find("[quenlor/profile][synthetic_preflight_pair] selected=false reason=resource_limit message="),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[quenlor/profile][structural_tokenizer_pair] selected=false reason=resource_limit message="),
            std::string::npos)
      << err;
}

}  // namespace
}  // namespace quenlor::compiler
