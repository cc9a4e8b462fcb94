// The split tries against the texts they stand for, the thresholds of the
// classification preparation and what the vocabulary preparation leaves in
// the caches.
#include "quenlor/terminal_dwa/vocab_prepare.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "quenlor/invariant/testing/scoped_env.h"
#include "quenlor/terminal_dwa/classify_vocab.h"
#include "quenlor/terminal_dwa/l1_projected.h"
#include "quenlor/terminal_dwa/sub_vocabs.h"
#include "quenlor/terminal_dwa/vocab_equivalence/common_atom.h"

namespace quenlor::terminal_dwa {
namespace {

using test_support::ScopedEnv;

vocab::Vocab make_vocab(const std::vector<std::string>& tokens, vocab::TokenId stride = 1) {
  std::vector<std::pair<vocab::TokenId, std::string>> pairs;
  for (std::size_t i = 0; i < tokens.size(); ++i) pairs.emplace_back(static_cast<vocab::TokenId>(i * stride), tokens[i]);
  return vocab::Vocab::create(std::move(pairs));
}

std::string spell(const VocabSplitTrie& trie, std::uint32_t node) {
  std::string out;
  for (; node != 0; node = trie.parent[node]) out.insert(out.begin(), static_cast<char>(trie.edge_byte[node]));
  return out;
}

// Every split's node spells the text on its side, equal texts share one
// node, and nodes come after their parents.
void expect_trie_spells(const VocabSplitTrie& trie, const VocabAdjacentPairIndex& index, bool prefix) {
  ASSERT_EQ(trie.split_node.size(), index.total_splits);
  ASSERT_EQ(trie.parent[0], 0u);
  for (std::uint32_t n = 1; n < trie.num_nodes(); ++n) ASSERT_LT(trie.parent[n], n);
  std::map<std::string, std::uint32_t> node_of;
  for (std::size_t e = 0; e + 1 < index.entry_byte_offsets.size(); ++e) {
    const std::string_view bytes = index.entry(e);
    for (std::size_t j = 0; j + 1 < bytes.size(); ++j) {
      const std::string text(prefix ? bytes.substr(0, j + 1) : bytes.substr(j + 1));
      const std::uint32_t node = trie.split_node[index.split_offsets[e] + j];
      EXPECT_EQ(spell(trie, node), text);
      const auto [it, inserted] = node_of.emplace(text, node);
      EXPECT_EQ(it->second, node) << text;
    }
  }
}

TEST(ClassifyPreparation, TriesSpellTheTextsBesideEachSplit) {
  // Hand case: "abc", "bc" and "ab". Prefix texts a, ab | b | a (shared);
  // suffix texts bc, c | c (shared) | b (the node made on the way to bc).
  const vocab::Vocab small = make_vocab({"abc", "bc", "x", "", "ab"});
  const auto index = vocab_adjacent_pair_index(small);
  const VocabPrefixTrie prefix = build_vocab_prefix_trie(*index);
  const VocabSuffixTrie suffix = build_vocab_suffix_trie(*index);
  EXPECT_EQ(prefix.split_node, (std::vector<std::uint32_t>{1, 2, 3, 1}));
  EXPECT_EQ(prefix.num_nodes(), 4u);  // root, a, ab, b
  EXPECT_EQ(suffix.split_node, (std::vector<std::uint32_t>{2, 3, 3, 1}));
  EXPECT_EQ(suffix.num_nodes(), 4u);  // root, b, bc, c
  expect_trie_spells(prefix, *index, true);
  expect_trie_spells(suffix, *index, false);

  std::mt19937 rng(11);
  std::vector<std::string> tokens;
  for (int i = 0; i < 300; ++i) {
    std::string t;
    for (int k = static_cast<int>(rng() % 7); k > 0; --k) t.push_back("ab\xff "[rng() % 4]);
    tokens.push_back(t);
  }
  const vocab::Vocab random = make_vocab(tokens, 3);
  const auto random_index = vocab_adjacent_pair_index(random);
  expect_trie_spells(build_vocab_prefix_trie(*random_index), *random_index, true);
  expect_trie_spells(build_vocab_suffix_trie(*random_index), *random_index, false);
}

// The suffix trie as its definition builds it: every split's text walked
// from the root, creating missing children on the way.
VocabSplitTrie walked_suffix_trie(const VocabAdjacentPairIndex& index) {
  VocabSplitTrie trie;
  trie.parent.push_back(0);
  trie.edge_byte.push_back(0);
  std::map<std::pair<std::uint32_t, std::uint8_t>, std::uint32_t> children;
  for (std::size_t e = 0; e + 1 < index.entry_byte_offsets.size(); ++e) {
    const std::string_view bytes = index.entry(e);
    for (std::size_t j = 0; j + 1 < bytes.size(); ++j) {
      std::uint32_t node = 0;
      for (std::size_t k = j + 1; k < bytes.size(); ++k) {
        const auto byte = static_cast<std::uint8_t>(bytes[k]);
        const auto [it, inserted] = children.try_emplace({node, byte}, static_cast<std::uint32_t>(trie.parent.size()));
        if (inserted) {
          trie.parent.push_back(node);
          trie.edge_byte.push_back(byte);
        }
        node = it->second;
      }
      trie.split_node.push_back(node);
    }
  }
  return trie;
}

TEST(ClassifyPreparation, SuffixTrieNumbersNodesAsTheRootWalksDo) {
  // Few letters and long runs make texts recur inside a token and across
  // tokens, so most splits find their node through the one before.
  std::mt19937 rng(5);
  for (const char* alphabet : {"ab", "abc\xff", "a"}) {
    const std::size_t letters = std::char_traits<char>::length(alphabet);
    std::vector<std::string> tokens;
    for (int i = 0; i < 400; ++i) {
      std::string t;
      for (int k = static_cast<int>(rng() % 14); k > 0; --k) t.push_back(alphabet[rng() % letters]);
      if (i % 7 == 0) t += t;  // a repeated half
      tokens.push_back(t);
    }
    const vocab::Vocab v = make_vocab(tokens);
    const auto index = vocab_adjacent_pair_index(v);
    const VocabSuffixTrie built = build_vocab_suffix_trie(*index);
    const VocabSplitTrie walked = walked_suffix_trie(*index);
    EXPECT_EQ(built.parent, walked.parent) << alphabet;
    EXPECT_EQ(built.edge_byte, walked.edge_byte) << alphabet;
    EXPECT_EQ(built.split_node, walked.split_node) << alphabet;
  }
}

// 8,191 five-byte tokens and one four-byte one
// give 32,767 splits; a further two-byte token adds one.
vocab::Vocab split_count_vocab(bool one_more) {
  std::vector<std::string> tokens;
  char text[8];
  for (int k = 0; k < 8191; ++k) {
    std::snprintf(text, sizeof text, "%05d", k);
    tokens.emplace_back(text);
  }
  tokens.emplace_back("zzzz");
  if (one_more) tokens.emplace_back("yy");
  return make_vocab(tokens);
}

TEST(ClassifyPreparation, TriesFromTheSplitThresholdUnlessDisabled) {
  ScopedEnv no_atoms("QUENLOR_DISABLE_PREPARE_COMMON_ATOM_SUFFIX_INDEX", "1");
  const struct {
    bool one_more;
    bool disabled;
    bool tries;
  } cases[] = {{false, false, false}, {true, false, true}, {true, true, false}};
  for (const auto& c : cases) {
    ScopedEnv disable("QUENLOR_DISABLE_CLASSIFY_PREPARED_SUFFIX_TRIE", c.disabled ? "1" : nullptr);
    const vocab::Vocab v = split_count_vocab(c.one_more);
    prepare_vocab_for_terminal_classification(v);
    const auto index = vocab_adjacent_pair_index(v);
    EXPECT_EQ(index->total_splits, c.one_more ? 32768u : 32767u);
    EXPECT_EQ(v.vocab_derived_cache_get_internal<VocabSuffixTrie>() != nullptr, c.tries) << c.one_more << c.disabled;
    EXPECT_EQ(v.vocab_derived_cache_get_internal<VocabPrefixTrie>() != nullptr, c.tries) << c.one_more << c.disabled;
    EXPECT_NE(v.vocab_derived_cache_get_internal<VocabClassificationFacts>(), nullptr);
    // The classification reads the suffix trie by default, the prefix trie
    // only when asked.
    EXPECT_EQ(classify_prepared_suffix_trie(v, *index) != nullptr, c.tries);
    EXPECT_EQ(classify_prepared_prefix_trie(v, *index), nullptr);
    ScopedEnv want_prefix("QUENLOR_CLASSIFY_PREPARED_PREFIX_TRIE", "1");
    EXPECT_EQ(classify_prepared_prefix_trie(v, *index) != nullptr, c.tries);
  }
}

TEST(ClassifyPreparation, CommonAtomSuffixIndexSwitches) {
  const struct {
    const char* force;
    const char* disable;
    bool prepared;
  } cases[] = {{nullptr, nullptr, false}, {"1", nullptr, true}, {"", nullptr, true}, {"1", "1", false}};
  for (const auto& c : cases) {
    ScopedEnv force("QUENLOR_PREPARE_COMMON_ATOM_SUFFIX_INDEX", c.force);
    ScopedEnv disable("QUENLOR_DISABLE_PREPARE_COMMON_ATOM_SUFFIX_INDEX", c.disable);
    const vocab::Vocab v = make_vocab({"aaa", "ab", "b"});  // far below 16,384 tokens
    prepare_vocab_for_terminal_classification(v);
    EXPECT_EQ(v.vocab_derived_cache_get_internal<vocab_equiv::PreparedCommonAtomSuffixIndex>() != nullptr, c.prepared)
        << (c.force ? c.force : "-") << (c.disable ? c.disable : "-");
    // "aaa" holds the pair (a, a) twice and is listed once.
    std::array<base::U8Set, 256> pairs{};
    pairs['a'].insert('a');
    EXPECT_EQ(vocab_tokens_with_adjacent_pairs(v, pairs), (std::vector<std::uint32_t>{0}));
  }
}

std::vector<std::string> word_tokens(std::size_t n) {
  std::vector<std::string> tokens;
  char text[12];
  for (std::size_t k = 0; k < n; ++k) {
    std::snprintf(text, sizeof text, "w%05zu", k);
    tokens.emplace_back(text);
  }
  tokens.emplace_back("42");
  tokens.emplace_back(" ,");
  return tokens;
}

TEST(VocabPrepare, SubVocabulariesOfBothSplitsAndTheirProjections) {
  ScopedEnv scheme("QUENLOR_PARTITION_SCHEME", nullptr);
  for (const std::size_t words : {kPreparedFiniteProjectionMinTokens - 1, kPreparedFiniteProjectionMinTokens}) {
    const vocab::Vocab v = make_vocab(word_tokens(words));
    prepare_vocab_for_terminal_dwa(v);
    EXPECT_EQ(char_type_sub_vocab_cache(v)->variant_count(), 2u);
    for (const bool overflows : {false, true}) {
      const auto parts = build_char_type_sub_vocabs(v, overflows, false, std::nullopt);
      EXPECT_EQ(char_type_sub_vocab_cache(v)->variant_count(), 2u);  // found, not added
      const vocab::Vocab& words_part = (*parts)[2];
      ASSERT_EQ(words_part.size(), words);
      EXPECT_EQ(words_part.vocab_derived_cache_get_internal<l1::projected::FiniteVocabProjection>() != nullptr,
                words >= kPreparedFiniteProjectionMinTokens);
      EXPECT_NE(words_part.vocab_derived_cache_get_internal<VocabClassificationFacts>(), nullptr);
      EXPECT_NE(words_part.vocab_derived_cache_get_internal<VocabAdjacentPairIndex>(), nullptr);
    }
  }
}

// The default overflows move only long tokens: a partition both splits
// hold alike is one sub-vocabulary with one cache, prepared once; one that
// differs keeps its own.
TEST(VocabPrepare, SplitsShareTheSubVocabulariesTheyHoldAlike) {
  ScopedEnv scheme("QUENLOR_PARTITION_SCHEME", nullptr);
  std::vector<std::string> tokens = word_tokens(40);
  std::string long_structural;
  for (int k = 0; k < 9; ++k) long_structural += "{}";  // p0, above its threshold of 16
  tokens.push_back(long_structural);
  const vocab::Vocab v = make_vocab(tokens);
  prepare_vocab_for_terminal_dwa(v);
  const auto plain = build_char_type_sub_vocabs(v, false, false, std::nullopt);
  const auto overflow = build_char_type_sub_vocabs(v, true, false, std::nullopt);
  const vocab::Vocab& words_plain = (*plain)[2];
  const vocab::Vocab& words_overflow = (*overflow)[2];
  ASSERT_EQ(words_plain.size(), 40u);
  EXPECT_EQ(words_plain.shared_entries(), words_overflow.shared_entries());
  EXPECT_EQ(words_plain.vocab_derived_cache_get_internal<VocabAdjacentPairIndex>(),
            words_overflow.vocab_derived_cache_get_internal<VocabAdjacentPairIndex>());
  ASSERT_EQ((*plain)[0].size(), (*overflow)[0].size() + 1);
  ASSERT_EQ((*overflow)[12].size(), 1u);
  EXPECT_NE((*plain)[0].shared_entries(), (*overflow)[0].shared_entries());
  const auto plain_index = (*plain)[0].vocab_derived_cache_get_internal<VocabAdjacentPairIndex>();
  const auto overflow_index = (*overflow)[0].vocab_derived_cache_get_internal<VocabAdjacentPairIndex>();
  ASSERT_NE(plain_index, nullptr);
  ASSERT_NE(overflow_index, nullptr);
  EXPECT_EQ(plain_index->total_splits, overflow_index->total_splits + long_structural.size() - 1);
}

TEST(VocabPrepare, CostSchemePreparesOnlyTheWholeVocabulary) {
  ScopedEnv scheme("QUENLOR_PARTITION_SCHEME", "l2p_cost");
  const vocab::Vocab v = make_vocab(word_tokens(10));
  prepare_vocab_for_terminal_dwa(v);
  EXPECT_NE(v.vocab_derived_cache_get_internal<VocabAdjacentPairIndex>(), nullptr);
  EXPECT_EQ(v.vocab_derived_cache_get_internal<CharTypeSubVocabs>(), nullptr);
}

}  // namespace
}  // namespace quenlor::terminal_dwa
