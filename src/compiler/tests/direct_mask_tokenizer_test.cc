// The direct vocabulary-mask attempt on raw grammars (no preparation merges
// equal terminals here): selection misses, deduplication into alias groups,
// and the component against the ordinary tokenizer.
#include "compiler/vocab_partition/direct_mask_tokenizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compiler/tests/bounded_code_exprs.h"
#include "compiler/tests/grammar_names.h"
#include "compiler/tokenizer/tokenizer_build.h"
#include "quenlor/lexer/virtual/residual_mask_projection.h"

namespace quenlor::compiler {
namespace direct_mask_tokenizer_test {

using namespace testing;

// s ::= T0 "," T1 "," ... over the given terminal expressions.
GrammarDef listing(std::vector<Expr> exprs) {
  GrammarDef g;
  std::vector<Symbol> body;
  for (std::size_t i = 0; i < exprs.size(); ++i) {
    g.terminals.push_back(Terminal::expr(static_cast<std::uint32_t>(i), std::move(exprs[i])));
    body.push_back(Symbol::terminal(static_cast<std::uint32_t>(i)));
  }
  g.rules = {{0, body}};
  return g;
}

struct Attempt {
  std::optional<lexer::Tokenizer> tokenizer;
  std::string err;
};

Attempt run(const GrammarDef& g, const vocab::Vocab& vocab) {
  ScopedEnv summary("QUENLOR_PROFILE_COMPILE_SUMMARY", "1");
  ::testing::internal::CaptureStderr();
  Attempt out{build_vocab_partition_direct_mask_tokenizer(g, vocab, TokenizerSettings::read()), ""};
  out.err = ::testing::internal::GetCapturedStderr();
  return out;
}

const vocab::Vocab& small_vocab() {
  static const vocab::Vocab v = vocab::Vocab::create({{0, "\""}, {1, "ab"}, {2, "@"}, {3, "b\""}, {4, "xyz"}});
  return v;
}

TEST(DirectMaskTokenizer, SelectionMisses) {
  struct Case {
    const char* name;
    GrammarDef grammar;
    const char* line;
  };
  const std::vector<Case> cases = {
      {"no intersection", listing({Expr::repeat(Expr::u8seq("a"), 1, 10000)}),
       "[quenlor/profile][vocab_partition_direct_mask_attempt] selected=false reason=no_intersection preflight_ms="},
      {"giant that is not bounded-code", listing({testing::quoted_email(0, 5000), Expr::repeat(Expr::u8seq("a"), 0, 6000)}),
       " giants=2 bounded=1 total_ms="},
  };
  for (const Case& c : cases) {
    const Attempt a = run(c.grammar, small_vocab());
    EXPECT_FALSE(a.tokenizer) << c.name;
    EXPECT_NE(a.err.find(c.line), std::string::npos) << c.name << "\n" << a.err;
    EXPECT_EQ(a.err.find("path=direct_mask"), std::string::npos) << c.name;
  }
}

TEST(DirectMaskTokenizer, EqualExpressionsShareOneComponent) {
  const Attempt two = run(listing({testing::quoted_email(0, 5000), testing::quoted_email(0, 5000)}), small_vocab());
  ASSERT_TRUE(two.tokenizer) << two.err;
  EXPECT_NE(two.err.find("[quenlor/profile][bounded_code_expr_dedup] components=2 unique_exprs=1 duplicate_uses=1"),
            std::string::npos)
      << two.err;
  EXPECT_NE(two.err.find("[quenlor/profile][vocab_partition_tokenizer] path=direct_mask states=" +
                         std::to_string(two.tokenizer->num_states()) + " components=2 "),
            std::string::npos)
      << two.err;
  const Attempt distinct = run(listing({testing::quoted_email(0, 5000), testing::quoted_email(1, 4500), testing::quoted_email(0, 4096)}), small_vocab());
  ASSERT_TRUE(distinct.tokenizer) << distinct.err;
  EXPECT_NE(distinct.err.find("components=3 unique_exprs=3 duplicate_uses=0"), std::string::npos) << distinct.err;
  // One appended copy serves both terminals of the alias group.
  const Attempt one = run(listing({testing::quoted_email(0, 5000)}), small_vocab());
  ASSERT_TRUE(one.tokenizer);
  EXPECT_EQ(two.tokenizer->num_states() - one.tokenizer->num_states(), 0u);

  // The component reads every vocabulary token like the ordinary tokenizer
  // of the same terminal does, from the start.
  lexer::Tokenizer ordinary = build_ordinary_compile_tokenizer(listing({testing::quoted_email(0, 5000)}), 2,
      TokenizerSettings::read());
  ordinary.isolate_start_state_and_drain_nullable_terminals();
  for (const std::string text : {"\"", "\"ab", "\"ab@", "\"ab@ab\"", "\"@\"", "xyz"}) {
    const lexer::TokenizerExecResult direct = one.tokenizer->execute_from_state(text, 0);
    const lexer::TokenizerExecResult plain = ordinary.execute_from_state(text, 0);
    EXPECT_EQ(direct.matches.size(), plain.matches.size()) << text;
    EXPECT_EQ(direct.end_states.empty(), plain.end_states.empty()) << text;
  }
}

// A component whose finite window is past the dense-state bound (a minimum
// of two million words) cannot be finished; the attempt then gives nothing,
// even though the other candidate finishes on its own.
TEST(DirectMaskTokenizer, OneUnfinishableComponentAbandonsTheAttempt) {
  const Expr huge = testing::quoted_email(2'000'000, 3'000'000);
  std::optional<lexer::PreparedBoundedCodeMaskComponent> prepared = lexer::PreparedBoundedCodeMaskComponent::prepare(huge);
  ASSERT_TRUE(prepared);
  EXPECT_FALSE(std::move(*prepared).finish_for_vocab_conservative(small_vocab().max_token_byte_len()));

  ASSERT_TRUE(run(listing({testing::quoted_email(0, 5000)}), small_vocab()).tokenizer);
  for (const std::vector<Expr>& exprs : {std::vector<Expr>{testing::quoted_email(0, 5000), huge},
                                         std::vector<Expr>{huge, testing::quoted_email(0, 5000)}}) {
    const Attempt a = run(listing(exprs), small_vocab());
    EXPECT_FALSE(a.tokenizer);
    // It got as far as the components, and abandoned silently.
    EXPECT_NE(a.err.find("[quenlor/profile][bounded_code_expr_dedup] components=2 unique_exprs=2 duplicate_uses=0"),
              std::string::npos)
        << a.err;
    EXPECT_EQ(a.err.find("path=direct_mask"), std::string::npos) << a.err;
    EXPECT_EQ(a.err.find("selected=false"), std::string::npos) << a.err;
  }
}

}  // namespace direct_mask_tokenizer_test
}  // namespace quenlor::compiler
