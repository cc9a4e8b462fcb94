// The compile entries install the vocabulary exact-state certifier, and the
// pairs the lexer then proves over a vocabulary read every token alike from
// a full state and its image, by the brute-force reading relation.
//
// The hook is set once per process; ctest runs each test in a process of its
// own, so each entry test sees the hook empty before its compile.
#include "compiler/tokenizer/lexer_services.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "compiler/import/factored_lowering.h"
#include "compiler/static_compile/static_compile.h"
#include "compiler/vocab_partition/vocab_partition_services.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "quenlor/lexer/compile/plan/compile.h"
#include "quenlor/lexer/compile/pair/state_map_certifiers.h"
#include "quenlor/lexer/compile/pair/terminal_expression_pair.h"
#include "quenlor/terminal_dwa/equivalence.h"
#include "quenlor/terminal_dwa/testing/naive_readings.h"
#include "quenlor/terminal_dwa/testing/terminal_dwa_language.h"

namespace quenlor::compiler {
namespace {

using lexer::Expr;
using base::U8Set;
using test_support::ScopedEnv;
namespace tt = quenlor::terminal_dwa::testing;

const lexer::VocabularyExactStateCertifier kCertifier = &terminal_dwa::certify_vocabulary_exact_state_candidates;

grammar::GrammarDef lowered(const std::string& lark) {
  Result<grammar::GrammarDef> g = lower_factored_named_grammar(lark, parse_lark_to_named, nullptr, {});
  EXPECT_TRUE(g.has_value());
  return std::move(*g);
}

vocab::Vocab small_vocab() { return tt::vocab_of_tokens({"a", "b", "ab", "ba", "aab", "z", "za"}); }

TEST(LexerServices, StaticCompileInstallsTheCertifier) {
  const bool empty_before = lexer::installed_vocabulary_exact_state_certifier() == nullptr;
  (void)compile_prepared_with_profile_and_table_construction(lowered("start: /[ab]{1,30}/"), small_vocab(),
                                                              glr::GlrTableConstruction::ExperimentalCoreMerged);
  EXPECT_EQ(lexer::installed_vocabulary_exact_state_certifier(), kCertifier) << "empty before: " << empty_before;
  // Installing again is silent.
  install_lexer_compile_services();
  EXPECT_EQ(lexer::installed_vocabulary_exact_state_certifier(), kCertifier);
}

TEST(LexerServices, VocabularyPartitionCompileInstallsTheCertifier) {
  const bool empty_before = lexer::installed_vocabulary_exact_state_certifier() == nullptr;
  (void)build_vocab_partition_compile_context(lowered("start: /[ab]{1,30}/"), small_vocab(), TokenizerSettings::read());
  EXPECT_EQ(lexer::installed_vocabulary_exact_state_certifier(), kCertifier) << "empty before: " << empty_before;
}

// Per state of a one-terminal tokenizer, what reading each token gives:
// (label word, token) of every kept reading.
std::map<std::uint32_t, std::set<std::pair<tt::Word, std::uint32_t>>> readings_by_state(const lexer::DFA& dfa,
                                                                                         const vocab::Vocab& vocab) {
  const lexer::Tokenizer tk = lexer::Regex{dfa}.into_tokenizer(1, nullptr);
  tt::RandomTerminalGrammar g;
  g.exprs.resize(1, Expr::epsilon());
  std::map<std::uint32_t, std::set<std::pair<tt::Word, std::uint32_t>>> out;
  for (std::uint32_t s = 0; s < tk.num_states(); ++s) out[s];
  for (const auto& [word, pairs] : tt::expected_language(tk, vocab, g, {1})) {
    for (const auto& [s, token] : pairs) out[s].emplace(word, token);
  }
  return out;
}

TEST(LexerServices, VocabularyRoadIsTakenAndItsMapsReadTokensAlike) {
  install_lexer_compile_services();
  ScopedEnv profile("QUENLOR_PROFILE_TOKENIZER_TIMING", "1");
  const auto cls = [](std::string_view bytes) { return Expr::u8class(U8Set::from_bytes(bytes)); };
  const vocab::Vocab vocab = small_vocab();
  const std::vector<std::uint8_t> relevant = {'a', 'b', 'z'};

  // A choice of two bounded repeats, intersected with an unbounded repeat
  // over a wider class: the choice component has no repeat shape, so only
  // the vocabulary road maps it.
  const auto terminal = [&](std::uint64_t a, std::uint64_t b) {
    const Expr choice = Expr::choice(
        {Expr::repeat(cls("ab"), 1, a), Expr::seq({Expr::u8seq("z"), Expr::repeat(cls("ab"), 1, b)})});
    return Expr::intersect(choice, Expr::repeat(cls("abz"), 1, std::nullopt));
  };
  const Expr full = terminal(60, 50);
  const Expr synthesized = terminal(6, 5);

  lexer::TerminalExpressionPairInputs inputs;
  inputs.vocab = &vocab;
  inputs.depth = vocab.max_token_byte_len();
  inputs.relevant_bytes = relevant;
  std::optional<lexer::CompiledTerminalExpressionPair> pair;
  ::testing::internal::CaptureStderr();
  pair = lexer::compile_terminal_expression_pair_with_vocabulary_token_quotient(full, synthesized, inputs);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("path=bounded_component_vocabulary_exact success=true"), std::string::npos) << err;
  ASSERT_TRUE(pair) << err;
  ASSERT_EQ(pair->state_map.size(), pair->full_dfa.num_states());

  const auto full_readings = readings_by_state(pair->full_dfa, vocab);
  const auto synthesized_readings = readings_by_state(pair->synthesized_dfa, vocab);
  for (std::uint32_t s = 0; s < pair->state_map.size(); ++s) {
    ASSERT_LT(pair->state_map[s], pair->synthesized_dfa.num_states());
    EXPECT_EQ(full_readings.at(s), synthesized_readings.at(pair->state_map[s])) << "full state " << s;
  }
  EXPECT_LT(pair->synthesized_dfa.num_states(), pair->full_dfa.num_states());
  // The check has teeth: the full states do not all read alike.
  std::set<std::set<std::pair<tt::Word, std::uint32_t>>> distinct;
  for (const auto& [s, readings] : full_readings) distinct.insert(readings);
  EXPECT_GE(distinct.size(), 3u);
}

}  // namespace
}  // namespace quenlor::compiler
