// The run-time dynamic-mask vocabulary of a real-size synthetic tokenizer
// vocabulary, checked against a brute-force scan of the vocabulary.
#include "runtime/artifact/runtime_dynamic_vocab.h"

#include <gtest/gtest.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_group.h>

#include <algorithm>
#include <latch>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "runtime/tests/synthetic_vocab.h"
#include "runtime/tests/trie_test_support.h"

namespace quenlor::runtime::artifact {
namespace {

// The original ids a marker names, decoded without the vocabulary's helper.
std::vector<std::uint32_t> decode_marker(const DynamicMaskVocab& vocab, std::uint64_t marker) {
  std::vector<std::uint32_t> ids;
  const auto add_word = [&ids](std::uint64_t word, std::uint32_t bits) {
    for (int b = 0; b < 32; ++b) {
      if ((bits >> b) & 1) ids.push_back(static_cast<std::uint32_t>(word * 32 + b));
    }
  };
  if (marker == 0) return ids;
  if ((marker & kMarkerPairsFlag) == 0) {
    add_word(marker >> 32, static_cast<std::uint32_t>(marker));
    return ids;
  }
  const std::uint64_t c = (marker & 0xFFFFFFFF) - 1;
  for (std::uint32_t k = vocab.canonical_original_word_offsets()[c]; k < vocab.canonical_original_word_offsets()[c + 1];
       ++k) {
    add_word(vocab.canonical_original_word_masks()[k].word, vocab.canonical_original_word_masks()[k].bits);
  }
  return ids;
}

class RuntimeDynamicVocab : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    vocab_ = new vocab::Vocab(vocab::Vocab::create(testing::synthetic_tokenizer_vocab(120000)));
  }
  static void TearDownTestSuite() {
    delete vocab_;
    vocab_ = nullptr;
  }
  static vocab::Vocab* vocab_;
};
vocab::Vocab* RuntimeDynamicVocab::vocab_ = nullptr;

TEST_F(RuntimeDynamicVocab, EveryTokenIdThroughExactlyOneMarker) {
  const vocab::Vocab& vocab = *vocab_;
  ASSERT_GT(vocab.size(), 100000u);
  const DynamicMaskVocab runtime = runtime_dynamic_vocab_for_vocab(vocab);
  const DynamicMaskTrie& trie = *runtime.trie();
  const std::vector<std::string> paths = testing::node_paths(trie);

  // Node markers: each id once, at a node spelling exactly its bytes.
  std::map<std::uint32_t, int> reached;
  std::size_t aliased_markers = 0;
  for (std::uint32_t n = 0; n < trie.nodes.size(); ++n) {
    const std::vector<std::uint32_t> ids = decode_marker(runtime, runtime.node_token_markers()[n]);
    EXPECT_EQ(ids.empty(), !trie.nodes[n].token_id.has_value()) << n;
    if (ids.size() > 1) ++aliased_markers;
    for (std::uint32_t id : ids) {
      ++reached[id];
      const auto bytes = vocab.get(id);
      ASSERT_TRUE(bytes.has_value()) << id;
      EXPECT_EQ(*bytes, paths[n]) << id;
    }
  }
  EXPECT_EQ(reached.size(), vocab.size());
  for (const auto& [id, count] : reached) EXPECT_EQ(count, 1) << id;
  EXPECT_GT(aliased_markers, 100u);

  // Full-walk markers, one per token op, name the same ids once each.
  std::map<std::uint32_t, int> through_ops;
  for (std::uint64_t marker : runtime.full_walk_token_markers()) {
    for (std::uint32_t id : decode_marker(runtime, marker)) ++through_ops[id];
  }
  EXPECT_EQ(through_ops, reached);

  // Emitting every marker into a mask gives exactly the vocabulary's ids.
  std::vector<std::uint32_t> mask(runtime.all_original_token_words().size(), 0), expected(mask.size(), 0);
  for (std::uint64_t marker : runtime.node_token_markers()) runtime.or_token_marker(mask, marker);
  vocab.for_each([&](std::uint32_t id, std::string_view) { expected[id / 32] |= 1u << (id % 32); });
  EXPECT_EQ(mask, expected);
  EXPECT_EQ(std::vector<std::uint32_t>(runtime.all_original_token_words().begin(),
                                       runtime.all_original_token_words().end()),
            expected);

  // The root's subtree run is the whole vocabulary; ranks follow preorder, so
  // it is the canonical list itself.
  std::vector<std::uint32_t> all(runtime.subtree_original_tokens(0).begin(), runtime.subtree_original_tokens(0).end());
  std::sort(all.begin(), all.end());
  std::vector<std::uint32_t> ids(vocab.entries().ids().begin(), vocab.entries().ids().end());
  EXPECT_EQ(all, ids);
  EXPECT_TRUE(runtime.subtree_original_tokens().shares_storage_with(runtime.canonical_original_tokens()));
}

TEST_F(RuntimeDynamicVocab, SubtreeRunsMatchPrefixScan) {
  const vocab::Vocab& vocab = *vocab_;
  const DynamicMaskVocab runtime = runtime_dynamic_vocab_for_vocab(vocab);
  const DynamicMaskTrie& trie = *runtime.trie();
  const std::vector<std::string> paths = testing::node_paths(trie);
  // A sample of nodes against a scan of every token.
  for (std::uint32_t n = 0; n < trie.nodes.size(); n += 997) {
    std::vector<std::uint32_t> scan;
    vocab.for_each([&](std::uint32_t id, std::string_view bytes) {
      if (bytes.substr(0, paths[n].size()) == paths[n]) scan.push_back(id);
    });
    const auto below = runtime.subtree_original_tokens(n);
    std::vector<std::uint32_t> run(below.begin(), below.end());
    std::sort(run.begin(), run.end());
    EXPECT_EQ(run, scan) << "node " << n;
  }
}

TEST_F(RuntimeDynamicVocab, ArtifactsAreCachedPerVocabulary) {
  const vocab::Vocab& vocab = *vocab_;
  const DynamicMaskVocab first = runtime_dynamic_vocab_for_vocab(vocab);
  const auto [artifacts, profile] = get_ordered_vocab_trie_artifacts_for_vocab(vocab);
  EXPECT_EQ(profile.status, OrderedVocabCacheStatus::hit);
  EXPECT_EQ(profile.capacity, 4u);
  const DynamicMaskVocab second = runtime_dynamic_vocab_for_vocab(vocab);
  EXPECT_EQ(first.trie(), second.trie());
  EXPECT_TRUE(first.node_token_markers().shares_storage_with(second.node_token_markers()));

  const OrderedVocab& ordered = *artifacts.ordered_vocab;
  EXPECT_EQ(ordered.vocab_size, std::uint64_t{vocab.max_token_id()} + 1);
  EXPECT_TRUE(std::is_sorted(ordered.token_bytes.begin(), ordered.token_bytes.end()));
  std::size_t total = 0;
  for (const auto& group : *ordered.token_groups) {
    EXPECT_TRUE(std::is_sorted(group.begin(), group.end()));
    total += group.size();
  }
  EXPECT_EQ(total, vocab.size());
}

// Users that miss the cache together (a composition's parts loading in
// parallel beside a cold vocabulary) end up with the one set stored: each
// would otherwise hold a whole trie of its own.
TEST(RuntimeDynamicVocabShared, RacingFirstUsesShareOneVocabulary) {
  const vocab::Vocab vocab = vocab::Vocab::create(testing::synthetic_tokenizer_vocab(60000));
  constexpr int kUsers = 4;
  std::latch start(kUsers);
  std::vector<std::shared_ptr<const DynamicMaskTrie>> tries(kUsers);
  std::vector<std::thread> users;
  for (int i = 0; i < kUsers; ++i) {
    users.emplace_back([&, i] {
      start.arrive_and_wait();
      tries[i] = runtime_dynamic_vocab_for_vocab(vocab).trie();
    });
  }
  for (std::thread& user : users) user.join();
  for (int i = 1; i < kUsers; ++i) EXPECT_EQ(tries[i], tries[0]) << i;
  EXPECT_EQ(runtime_dynamic_vocab_for_vocab(vocab).trie(), tries[0]);
}

// They also build the ordered vocabulary once: the others wait for it.
TEST(RuntimeDynamicVocabShared, RacingFirstUsesBuildTheArtifactsOnce) {
  const vocab::Vocab vocab = vocab::Vocab::create(testing::synthetic_tokenizer_vocab(60000));
  constexpr int kUsers = 4;
  std::latch start(kUsers);
  std::vector<std::pair<OrderedVocabTrieArtifacts, OrderedVocabCacheProfile>> got(kUsers);
  std::vector<std::thread> users;
  for (int i = 0; i < kUsers; ++i) {
    users.emplace_back([&, i] {
      start.arrive_and_wait();
      got[i] = get_ordered_vocab_trie_artifacts_for_vocab(vocab);
    });
  }
  for (std::thread& user : users) user.join();
  int misses = 0;
  for (const auto& [artifacts, profile] : got) {
    EXPECT_EQ(artifacts.ordered_vocab, got[0].first.ordered_vocab);
    EXPECT_EQ(artifacts.prepared_dynamic_vocab, got[0].first.prepared_dynamic_vocab);
    misses += profile.status == OrderedVocabCacheStatus::miss ? 1 : 0;
  }
  EXPECT_EQ(misses, 1);
  EXPECT_EQ(get_ordered_vocab_trie_artifacts_for_vocab(vocab).first.ordered_vocab, got[0].first.ordered_vocab);
}

// The prefix tree waits for its first reader. Readers that come together
// share one tree, and a first reader in a task group that a failing sibling
// has cancelled still builds it whole.
TEST(RuntimeDynamicVocabShared, PrefixTreeReadersShareOneWholeTree) {
  const auto nodes = [](const vocab::VocabPrefixTree& tree) {
    const DynamicMaskTrie trie = DynamicMaskTrie::from_vocab_prefix_tree(tree);
    return std::vector(trie.nodes.begin(), trie.nodes.end());
  };
  for (const bool cancelled : {false, true}) {
    const vocab::Vocab vocab = vocab::Vocab::create(testing::synthetic_tokenizer_vocab(60000));
    const OrderedVocabTrieArtifacts artifacts = get_ordered_vocab_trie_artifacts_for_vocab(vocab).first;
    EXPECT_FALSE(artifacts.prefix_tree_cell->is_filled());
    const int readers = cancelled ? 1 : 4;
    std::latch start(readers);
    std::vector<const vocab::VocabPrefixTree*> trees(readers, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < readers; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        if (!cancelled) {
          trees[i] = &artifacts.prefix_tree();
          return;
        }
        tbb::task_group_context context;
        tbb::parallel_for(
            0, 1,
            [&](int) {
              context.cancel_group_execution();
              trees[i] = &artifacts.prefix_tree();
            },
            context);
      });
    }
    for (std::thread& thread : threads) thread.join();
    ASSERT_NE(trees[0], nullptr) << cancelled;
    for (int i = 1; i < readers; ++i) EXPECT_EQ(trees[i], trees[0]) << i;
    EXPECT_TRUE(nodes(*trees[0]) == nodes(build_ordered_vocab_prefix_tree(artifacts.ordered_vocab->token_bytes)))
        << cancelled;
  }
}

// A composed constraint's vocabulary: the same shared tables, without the
// compatibility-mode slice tables, and its own run-time caches.
TEST_F(RuntimeDynamicVocab, RecursiveProviderVocabularyHasNoSlices) {
  const vocab::Vocab& vocab = *vocab_;
  const DynamicMaskVocab with_slices = runtime_dynamic_vocab_for_vocab(vocab);
  const DynamicMaskVocab plain = runtime_dynamic_vocab_for_recursive_provider(vocab);
  ASSERT_FALSE(with_slices.llg_slice_leftovers().empty());
  EXPECT_TRUE(plain.llg_slice_leftovers().empty());
  EXPECT_EQ(plain.trie(), with_slices.trie());
  EXPECT_EQ(plain.trie(), runtime_dynamic_vocab_for_recursive_provider(vocab).trie());
  EXPECT_TRUE(plain.node_token_markers().shares_storage_with(with_slices.node_token_markers()));
}

// The bucketed sort against the one parallel sort: the same ranks, groups and
// id -> rank array on strings whose heads tie (zero bytes after a shorter
// string, eight shared bytes then a difference), repeats, the empty string,
// 0xFF bytes, a bucket of two out of order, one crowded bucket, and 131k
// random tokens.
TEST(RuntimeDynamicVocabSmall, BucketedSortGivesTheSameRanks) {
  std::mt19937 rng(17);
  std::vector<TokenMap> vocabularies = {
      {},
      {{0, ""}},
      {{0, "a"}, {1, std::string("a\0", 2)}, {2, std::string("a\0\0", 3)}, {3, "a\x01"}, {4, "a"}, {5, ""},
       {6, "\xff\xff"}, {7, "\xff"}, {8, "abcdefgh1"}, {9, "abcdefgh"}, {10, "abcdefgh0"}, {11, "abcdefgh1"},
       {12, "zz2"}, {13, "zz1"}}};
  TokenMap crowded, large;
  for (std::uint32_t i = 0; i < 5000; ++i) crowded.emplace(i, " t" + std::to_string(rng() % 3000));
  for (std::uint32_t i = 0; i < 131072; ++i) {
    std::string bytes;
    for (std::size_t k = rng() % 12; k > 0; --k) bytes.push_back(static_cast<char>("ab \0\xff"[rng() % 5]));
    large.emplace(i * 2, bytes);
  }
  vocabularies.push_back(std::move(crowded));
  vocabularies.push_back(std::move(large));
  for (const TokenMap& tokens : vocabularies) {
    const OrderedVocab bucketed = build_ordered_vocab(tokens, true);
    const OrderedVocab whole = build_ordered_vocab(tokens, false);
    EXPECT_EQ(bucketed.token_bytes, whole.token_bytes);
    EXPECT_EQ(*bucketed.token_groups, *whole.token_groups);
    ASSERT_EQ(bucketed.token_ranks == nullptr, whole.token_ranks == nullptr);
    if (whole.token_ranks) EXPECT_EQ(*bucketed.token_ranks, *whole.token_ranks);
    EXPECT_TRUE(std::is_sorted(whole.token_bytes.begin(), whole.token_bytes.end()));
  }
}

TEST(RuntimeDynamicVocabSmall, EmptyVocabulary) {
  const DynamicMaskVocab runtime = runtime_dynamic_vocab_for_vocab(vocab::Vocab());
  EXPECT_TRUE(runtime.initialized());
  EXPECT_EQ(runtime.trie()->nodes.size(), 1u);
  EXPECT_TRUE(runtime.all_original_token_words().empty());
  EXPECT_TRUE(runtime.subtree_original_tokens(0).empty());
}

}  // namespace
}  // namespace quenlor::runtime::artifact
