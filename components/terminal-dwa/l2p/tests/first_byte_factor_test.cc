#include "quenlor/terminal_dwa/equivalence_analysis/first_byte_factor.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "quenlor/terminal_dwa/l2p_settings.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "quenlor/terminal_dwa/equivalence_analysis/combined.h"
#include "quenlor/terminal_dwa/testing/naive_readings.h"
#include "quenlor/terminal_dwa/vocab_equivalence/driver.h"
#include "captured_stderr.h"

namespace quenlor::terminal_dwa::equivalence_analysis {
namespace {

using lexer::Expr;
using test_support::ScopedEnv;
using namespace quenlor::terminal_dwa::testing;

std::vector<std::string> token_strings(const vocab::Vocab& vocab) {
  std::vector<std::string> out;
  for (std::size_t k = 0; k < vocab.entries().size(); ++k) out.emplace_back(vocab.entries().bytes_at(k));
  return out;
}

std::vector<std::uint64_t> every_state(const TokenizerView& view) {
  std::vector<std::uint64_t> out(view.states.size());
  for (std::uint64_t s = 0; s < out.size(); ++s) out[s] = s;
  return out;
}

ClassSet plain_classes(const TokenizerView& view, std::span<const std::string> tokens,
                       std::span<const std::uint64_t> states, const DisallowedFollows& follows,
                       const ByteClasses& classes) {
  vocab_equiv::VocabEquivalenceInput vin;
  vin.view = &view;
  vin.tokens = tokens;
  vin.analysed_states = states;
  vin.disallowed = &follows;
  vin.class_hint = classes;
  vin.factoring_mode = 1;
  ClassSet out = vocab_equiv::find_vocab_equivalence_classes_with_group_filter_profiled_impl(vin).first;
  out.erase(std::vector<std::uint32_t>{});
  return out;
}

// Random grammars and vocabularies: whenever the factoring answers, its
// classes are the plain analysis's over every state.
TEST(FirstByteFactor, AgreesWithThePlainAnalysis) {
  std::size_t answered = 0;
  for (std::uint32_t seed = 0; seed < 40; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    RandomTerminalGrammar g = random_terminal_grammar(seed, seed % 3 == 0);
    if (seed % 3 == 2) g.exprs.push_back(Expr::repeat(Expr::u8class(base::U8Set::from_bytes("ab;")), 1, 4 + seed % 7));
    const lexer::Tokenizer tk = naive_test_tokenizer(g.exprs, false);
    const TokenizerView view = FlatDfa::from_tokenizer(tk);
    const std::vector<std::string> tokens = token_strings(random_token_vocab(seed, 80));
    const std::vector<std::uint64_t> states = every_state(view);
    const ByteClasses classes = compute_byte_classes(view);
    const std::optional<FirstByteFactoredClasses> factored =
        first_byte_factored_vocab_classes(tokens, states, view, g.disallowed, classes);
    if (!factored) continue;
    ++answered;
    EXPECT_EQ(factored->classes, plain_classes(view, tokens, states, g.disallowed, classes));
    EXPECT_LE(factored->stats.source_state_buckets_after, factored->stats.source_state_buckets_before);
    EXPECT_LT(factored->stats.preliminary_classes, tokens.size());
  }
  EXPECT_GT(answered, 20u);
}

// Declines, bucket sizes and source states on one tokenizer: "a+", "b+"
// and ";" give the bytes three classes.
TEST(FirstByteFactor, BucketsAndDeclines) {
  const std::vector<Expr> exprs{Expr::repeat(Expr::u8seq("a"), 1, 8), Expr::repeat(Expr::u8seq("b"), 1, 8),
                                Expr::u8seq(";")};
  const lexer::Tokenizer tk = naive_test_tokenizer(exprs, false);
  const TokenizerView view = FlatDfa::from_tokenizer(tk);
  const std::vector<std::uint64_t> states = every_state(view);
  const ByteClasses classes = compute_byte_classes(view);
  const DisallowedFollows none;
  const auto run = [&](std::vector<std::string> tokens, std::span<const std::uint64_t> over) {
    return first_byte_factored_vocab_classes(tokens, over, view, none, classes);
  };
  EXPECT_FALSE(run({"ab"}, states));
  EXPECT_FALSE(run({"ab", "ba"}, std::span(states).first(1)));
  EXPECT_FALSE(run({"ab", "", "ba"}, states));

  // Bucket "a" holds 2 tokens, bucket "b" 3; a bucket that is factored
  // merges its repeated token there already.
  const std::vector<std::string> tokens{"aa", "bb", "aa", "b;", "bb"};
  std::set<std::uint32_t> targets_a, targets_b;
  for (std::uint64_t s : states) {
    targets_a.insert((*view.flat_trans)[s * 256 + 'a']);
    targets_b.insert((*view.flat_trans)[s * 256 + 'b']);
  }
  struct Case {
    const char* min;  // null: unset
    std::uint64_t shown, factored_buckets;
    bool answers;
  };
  for (const Case& c : {Case{nullptr, 2, 2, true}, {"", 2, 2, true}, {"x", 2, 2, true}, {"0", 2, 2, true},
                        {"1", 2, 2, true}, {" 3 ", 3, 1, true}, {"+5", 5, 0, false}}) {
    SCOPED_TRACE(c.min ? c.min : "unset");
    ScopedEnv env("QUENLOR_L2P_FIRST_BYTE_VOCAB_FACTOR_MIN_BUCKET_TOKENS", c.min);
    EXPECT_EQ(L2pSettings::read().first_byte_vocab_factor_min_bucket_tokens, c.shown);
    const std::optional<FirstByteFactoredClasses> f = run(tokens, states);
    ASSERT_EQ(f.has_value(), c.answers);
    if (!f) continue;
    EXPECT_EQ(f->stats.buckets, 2u);
    EXPECT_EQ(f->stats.factored_buckets, c.factored_buckets);
    EXPECT_EQ(f->stats.source_state_buckets_before, states.size() * c.factored_buckets);
    // A missing transition is one more target; states sharing one count once.
    EXPECT_EQ(f->stats.source_state_buckets_after, targets_b.size() + (c.factored_buckets == 2 ? targets_a.size() : 0));
    EXPECT_EQ(f->stats.preliminary_classes, c.factored_buckets == 2 ? 3u : 4u);
    EXPECT_EQ(f->classes, (ClassSet{{0, 2}, {1, 4}, {3}}));
  }
}

// The selector rule and the first-byte switch's default for shard labels.
TEST(FirstByteFactor, PartitionSelectors) {
  struct Case {
    const char* value;  // null: unset
    const char* label;
    bool selected;
  };
  const char* name = "QUENLOR_L2P_FIRST_BYTE_VOCAB_FACTOR_STRICT_REFERENCE";
  for (const Case& c : {Case{nullptr, "p1", false}, {"", "p1", true}, {" TRUE ", "p9", true}, {"1", "p1", true},
                        {"False", "p1", false}, {"0", "p1", false}, {" p3 , p4 ", "p4", true},
                        {" p3 , p4 ", "p44", false}, {"p3,p4", "P4", false}}) {
    ScopedEnv env(name, c.value);
    EXPECT_EQ(L2pSettings::read().first_byte_vocab_factor_strict_reference(c.label), c.selected)
        << (c.value ? c.value : "unset") << " " << c.label;
  }
  for (const Case& c : {Case{nullptr, "boundary_shard", true}, {nullptr, "boundary_shard7", true},
                        {nullptr, "boundary_shar", false}, {nullptr, "p1", false}, {"p1", "p1", true},
                        {"p1", "boundary_shard7", false}, {"0", "boundary_shard7", false}}) {
    ScopedEnv env("QUENLOR_ENABLE_L2P_FIRST_BYTE_VOCAB_FACTOR", c.value);
    EXPECT_EQ(L2pSettings::read().first_byte_vocab_factor_for_partition(c.label), c.selected)
        << (c.value ? c.value : "unset") << " " << c.label;
  }
}

}  // namespace
}  // namespace quenlor::terminal_dwa::equivalence_analysis
