// The dynamic-mask vocabulary record: the empty record, clones and fresh
// run-time instances, the pending source, and the identity projection.
#include "runtime/artifact/dynamic_mask_vocab.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quenlor/fork_safe/testing/cancelled_group.h"
#include "quenlor/vocab/vocab.h"
#include "runtime/artifact/runtime_dynamic_vocab.h"
#include "runtime/tests/trie_test_support.h"

namespace quenlor::runtime::artifact {
namespace {

using testing::vec;

// "a" -> {0, 40}, "ab" -> {1}, "b" -> {2}: canonical ids are ranks.
DynamicMaskVocabSource small_source() {
  std::vector<vocab::VocabPrefixTree::Entry> entries{{0, "a"}, {1, "ab"}, {2, "b"}};
  return {std::make_shared<const vocab::VocabPrefixTree>(vocab::VocabPrefixTree::build_presorted(entries)),
          std::make_shared<const AliasLists>(AliasLists{{0, 40}, {1}, {2}})};
}

TEST(DynamicMaskVocab, EmptyRecordHasNoTokens) {
  const DynamicMaskVocab vocab;
  EXPECT_FALSE(vocab.initialized());
  EXPECT_EQ(vocab.trie()->nodes.size(), 1u);
  EXPECT_EQ(vec(vocab.canonical_original_token_offsets()), std::vector<std::uint32_t>{0});
  EXPECT_EQ(vec(vocab.canonical_original_word_offsets()), std::vector<std::uint32_t>{0});
  EXPECT_EQ(vec(vocab.subtree_original_token_offsets()), std::vector<std::uint32_t>{0});
  EXPECT_EQ(vec(vocab.node_token_markers()), std::vector<std::uint64_t>{0});
  EXPECT_TRUE(vocab.canonical_original_tokens().empty());
  EXPECT_TRUE(vocab.subtree_original_tokens(0).empty());
  EXPECT_TRUE(vocab.all_original_token_words().empty());
  EXPECT_EQ(vocab.token_aliases().canonical_count(), 0u);
  EXPECT_FALSE(vocab.mask_tokenizer_fast_transitions().has_value());
  EXPECT_FALSE(vocab.pending_source().has_value());
}

TEST(DynamicMaskVocab, PendingSourceMaterializesOnce) {
  DynamicMaskVocab vocab = DynamicMaskVocab::from_pending_source(small_source());
  EXPECT_FALSE(vocab.initialized());
  EXPECT_TRUE(vocab.materialize_pending_source());
  EXPECT_TRUE(vocab.initialized());
  EXPECT_FALSE(vocab.pending_source().has_value());
  const auto trie = vocab.trie();
  EXPECT_FALSE(vocab.materialize_pending_source());
  EXPECT_EQ(vocab.trie(), trie);  // nothing rebuilt

  // The same tables as the eager constructor over the same trie and lists.
  const DynamicMaskVocab eager = DynamicMaskVocab::from_materialized_ordered_with_all_original_token_words(
      trie, small_source().token_aliases, std::nullopt);
  EXPECT_EQ(vec(vocab.node_token_markers()), vec(eager.node_token_markers()));
  EXPECT_EQ(vec(vocab.full_walk_token_markers()), vec(eager.full_walk_token_markers()));
  EXPECT_EQ(vec(vocab.canonical_original_word_masks()), vec(eager.canonical_original_word_masks()));
  EXPECT_EQ(vec(vocab.subtree_original_tokens()), vec(eager.subtree_original_tokens()));
  EXPECT_EQ(vec(vocab.all_original_token_words()), vec(eager.all_original_token_words()));
  // Node "a" covers "a" and "ab".
  const auto below_a = vocab.subtree_original_tokens(1);
  EXPECT_EQ(std::vector<std::uint32_t>(below_a.begin(), below_a.end()), (std::vector<std::uint32_t>{0, 40, 1}));

  DynamicMaskVocab never = DynamicMaskVocab();
  EXPECT_FALSE(never.materialize_pending_source());
  EXPECT_FALSE(never.initialized());
}

TEST(DynamicMaskVocab, ClonesShareAndFreshInstancesRenew) {
  DynamicMaskVocab source = DynamicMaskVocab::from_pending_source(small_source());
  ASSERT_TRUE(source.materialize_pending_source());
  source.set_grammar_quotiented(true);
  std::array<std::uint8_t, 32> digest{};
  digest[0] = 7;
  source.set_source_vocab_digest(digest);

  for (const DynamicMaskVocab& copy : {source.clone(), source.fresh_runtime_instance()}) {
    EXPECT_EQ(copy.trie(), source.trie());
    EXPECT_TRUE(copy.canonical_original_tokens().shares_storage_with(source.canonical_original_tokens()));
    EXPECT_TRUE(copy.canonical_original_word_masks().shares_storage_with(source.canonical_original_word_masks()));
    EXPECT_TRUE(copy.node_token_markers().shares_storage_with(source.node_token_markers()));
    EXPECT_TRUE(copy.subtree_original_tokens().shares_storage_with(source.subtree_original_tokens()));
    EXPECT_TRUE(copy.all_original_token_words().shares_storage_with(source.all_original_token_words()));
    EXPECT_TRUE(copy.initialized());
    EXPECT_TRUE(copy.grammar_quotiented());
    EXPECT_EQ(copy.source_vocab_digest(), digest);
    EXPECT_EQ(vec(copy.node_token_markers()), vec(source.node_token_markers()));
  }
  const DynamicMaskVocab pending = DynamicMaskVocab::from_pending_source(small_source());
  EXPECT_TRUE(pending.clone().pending_source().has_value());
  EXPECT_THROW(pending.fresh_runtime_instance(), InternalInvariantViolation);
}

// A vocabulary large enough that its tables are built side by side, inside
// a task group that a failing sibling has cancelled: the same tables.
TEST(DynamicMaskVocab, PreparedInsideACancelledTaskGroup) {
  std::vector<std::pair<std::uint32_t, std::string>> tokens;
  for (std::uint32_t id = 0; id < 6000; ++id) tokens.emplace_back(id, std::to_string(id * 7919u % 100003u));
  const auto artifacts = get_ordered_vocab_trie_artifacts_for_vocab(vocab::Vocab::create(tokens)).first;
  const SharedDynamicMaskVocab plain = prepared_runtime_dynamic_vocab(artifacts);
  SharedDynamicMaskVocab cancelled;
  fork_safe::testing::in_cancelled_group([&] { cancelled = prepared_runtime_dynamic_vocab(artifacts); });
  EXPECT_EQ(vec(plain->canonical_original_word_masks()), vec(cancelled->canonical_original_word_masks()));
  EXPECT_EQ(vec(plain->node_token_markers()), vec(cancelled->node_token_markers()));
  EXPECT_EQ(vec(plain->full_walk_token_markers()), vec(cancelled->full_walk_token_markers()));
  EXPECT_EQ(vec(plain->subtree_original_tokens()), vec(cancelled->subtree_original_tokens()));
  EXPECT_EQ(vec(plain->all_original_token_words()), vec(cancelled->all_original_token_words()));
}

TEST(DynamicMaskVocab, IdentityProjection) {
  const DynamicMaskVocab vocab;
  for (std::uint32_t state : {0u, 5u, 0xFFFFFFFEu}) {
    EXPECT_EQ(vocab.mask_projection_state(state), state);
    EXPECT_EQ(vocab.mask_runtime_state(state), state);
  }
}

TEST(DynamicMaskVocab, NodeIndexOutsideTheTrieIsAnInvariantViolation) {
  const DynamicMaskVocab vocab;
  EXPECT_THROW(vocab.subtree_original_tokens(1), InternalInvariantViolation);
  EXPECT_THROW(vocab.trie()->children(1), InternalInvariantViolation);
}

}  // namespace
}  // namespace quenlor::runtime::artifact
