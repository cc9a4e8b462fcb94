// The rule tokenizer of the built-in partition against the direct
// evaluation, the specification cache and the grouping of a vocabulary.
#include "quenlor/terminal_dwa/regular_partition.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "quenlor/invariant/testing/scoped_env.h"
#include "quenlor/terminal_dwa/char_type.h"

namespace quenlor::terminal_dwa {
namespace {

std::shared_ptr<const RegularPartitionSpec> spec_for(bool structural) {
  CharTypeRegularPartitionKey key;
  key.structural_lexical = structural;
  return char_type_regular_partition(key);
}

// Pieces that meet every rule: ASCII word and structural bytes, signs,
// spaces, a literal, non-ASCII letters, digits and spaces, a lone
// continuation byte and bytes that never start UTF-8.
const std::vector<std::string>& atoms() {
  static const std::vector<std::string> pieces = {
      "a", "Z", "_", "1", " ", "\"", ",", ":", "[", "]", "{", "}", "+", "-", ".", "\n", "!", "t", "tr", "true",
      "null", "fals", "\xc3\xa9", "\xc2\xb2", "\xd9\xa1", "\xe3\x80\x80", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\x80",
      "\xff", "\xc3", "\x01"};
  return pieces;
}

TEST(RegularPartition, RuleTokenizerAgreesWithDirectEvaluation) {
  std::mt19937 rng(17);
  std::vector<std::string> strings = {"", " ", "  ", "  a", "+", " -", "++", "\"a", "\"1", "\"\"", "::", ",,",
                                      std::string(10, ','), std::string(9, '.'), "}}", "[]", " :", "[[", "a.b",
                                      "\xff\xfe", "a\xff", ".\xff", " \xc3\xa9", "nullable", "[fals", " t"};
  for (int i = 0; i < 6000; ++i) {
    std::string s;
    for (std::size_t n = rng() % 6; n > 0; --n) s += atoms()[rng() % atoms().size()];
    strings.push_back(std::move(s));
  }
  for (const bool structural : {true, false}) {
    const std::shared_ptr<const RegularPartitionSpec> spec = spec_for(structural);
    ASSERT_EQ(spec->rules().size(), 10u);
    for (const std::string& s : strings) {
      const std::size_t cell = spec->partition_index(s);
      ASSERT_EQ(cell, fast_eval_char_type_regular_partition(s, structural))
          << ::testing::PrintToString(s) << " structural=" << structural;
      if (!structural) ASSERT_LT(cell, 7u) << ::testing::PrintToString(s);
    }
  }
}

TEST(RegularPartition, OneSpecificationPerSwitch) {
  CharTypeRegularPartitionKey key;
  const auto first = char_type_regular_partition(key);
  key.p0_threshold = 3;
  key.p2_threshold = 7;
  EXPECT_EQ(char_type_regular_partition(key), first);
  key.structural_lexical = false;
  const auto off = char_type_regular_partition(key);
  EXPECT_NE(off, first);
  EXPECT_FALSE(off->structural_lexical());
  ASSERT_EQ(first->cells().size(), 9u);
  EXPECT_EQ(first->cells()[8].label, "p8");
  EXPECT_EQ(first->automaton(), first->automaton());
}

TEST(RegularPartition, VocabularyGroupedByCell) {
  std::vector<std::pair<vocab::TokenId, std::string>> pairs;
  std::mt19937 rng(3);
  for (vocab::TokenId id = 0; id < 400; ++id) {
    std::string s;
    for (std::size_t n = rng() % 5; n > 0; --n) s += atoms()[rng() % atoms().size()];
    pairs.emplace_back(id * 2 + 1, s);
  }
  const vocab::Vocab vocab = vocab::Vocab::create(pairs);
  std::vector<std::vector<std::uint32_t>> expected(9);
  for (const auto& [id, bytes] : pairs) expected[fast_eval_char_type_regular_partition(bytes)].push_back(id);
  // The thresholds are read but move nothing.
  test_support::ScopedEnv p0("QUENLOR_P0_LONG_TOKEN_OVERFLOW_THRESHOLD", "1");
  EXPECT_EQ(partition_vocab_char_type_tokens(vocab, true, 8), expected);
  EXPECT_EQ(partition_vocab_char_type_tokens(vocab, false, std::nullopt), expected);
}

}  // namespace
}  // namespace quenlor::terminal_dwa
