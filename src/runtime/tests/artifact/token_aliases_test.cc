// Alias stores, canonical lists, word masks, token markers and subtree lists.
#include "runtime/artifact/token_aliases.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <oneapi/tbb/task_arena.h>

#include "quenlor/invariant/invariant.h"
#include "runtime/artifact/dynamic_mask_vocab.h"
#include "runtime/tests/trie_test_support.h"

namespace quenlor::runtime::artifact {
namespace {

using testing::trie_of;

using testing::vec;

// A trie whose canonical id c spells the letter 'a' + c (preorder = id
// order).
std::shared_ptr<const DynamicMaskTrie> letters(std::size_t n) {
  std::vector<std::pair<std::uint32_t, std::string>> tokens;
  for (std::uint32_t c = 0; c < n; ++c) tokens.emplace_back(c, std::string(1, static_cast<char>('a' + c)));
  return std::make_shared<const DynamicMaskTrie>(trie_of(tokens));
}

std::uint64_t marker_of_token(const DynamicMaskVocab& vocab, std::uint32_t c) {
  const DynamicMaskTrie& trie = *vocab.trie();
  for (std::uint32_t n = 0; n < trie.nodes.size(); ++n) {
    if (trie.nodes[n].token_id == c) return vocab.node_token_markers()[n];
  }
  ADD_FAILURE() << "no node for canonical token " << c;
  return 0;
}

TEST(TokenAliases, MarkersAndWordPairs) {
  constexpr std::uint64_t kFlag = kMarkerPairsFlag;
  struct Case {
    std::vector<std::uint32_t> aliases;
    std::uint64_t marker;  // for canonical id 0
    std::vector<WordBits> pairs;
  };
  const std::vector<Case> cases = {
      {{5}, (0ull << 32) | (1u << 5), {{0, 1u << 5}}},
      {{64, 70}, (2ull << 32) | 0x41, {{2, 0x41}}},
      {{3, 35}, kFlag | 1, {{0, 1u << 3}, {1, 1u << 3}}},
      {{}, kFlag | 1, {}},
  };
  for (const Case& c : cases) {
    auto lists = std::make_shared<const AliasLists>(AliasLists{c.aliases});
    const DynamicMaskVocab vocab =
        DynamicMaskVocab::from_materialized_ordered_with_all_original_token_words(letters(1), lists, std::nullopt);
    EXPECT_EQ(marker_of_token(vocab, 0), c.marker);
    EXPECT_EQ(vec(vocab.canonical_original_word_masks()), c.pairs);
    EXPECT_EQ(vec(vocab.full_walk_token_markers()), std::vector<std::uint64_t>{c.marker});
    // Emitting the marker sets exactly the aliases.
    std::vector<std::uint32_t> mask(3, 0), expected(3, 0);
    vocab.or_token_marker(mask, c.marker);
    for (std::uint32_t id : c.aliases) expected[id / 32] |= 1u << (id % 32);
    EXPECT_EQ(mask, expected);
  }
}

TEST(TokenAliases, AbsentPackedEntryHasNoAliases) {
  auto entries = std::make_shared<const std::vector<std::optional<PackedDynamicMaskTokenAliases>>>(
      std::vector<std::optional<PackedDynamicMaskTokenAliases>>{
          std::nullopt, PackedDynamicMaskTokenAliases{PackedDynamicMaskTokenAliases::Many{{40, 41}}}});
  const DynamicMaskVocab vocab = DynamicMaskVocab::from_alias_store_with_master_trie(
      letters(2), DynamicMaskAliasStore(DynamicMaskAliasStore::Packed{entries}), nullptr);
  EXPECT_EQ(marker_of_token(vocab, 0), kMarkerPairsFlag | 1);
  EXPECT_EQ(marker_of_token(vocab, 1), (1ull << 32) | (3u << 8));
  EXPECT_EQ(vec(vocab.canonical_original_word_offsets()), (std::vector<std::uint32_t>{0, 0, 1}));
  EXPECT_EQ(vec(vocab.canonical_original_tokens()), (std::vector<std::uint32_t>{40, 41}));
}

TEST(TokenAliases, FirstTouchAndRunOrderPairs) {
  const CanonicalOriginalTokens canonical{Table<std::uint32_t>(std::vector<std::uint32_t>{0, 3}),
                                          Table<std::uint32_t>(std::vector<std::uint32_t>{35, 3, 36})};
  EXPECT_EQ(vec(build_canonical_original_word_masks(canonical).pairs),
            (std::vector<WordBits>{{1, (1u << 3) | (1u << 4)}, {0, 1u << 3}}));
  EXPECT_EQ(vec(build_canonical_original_word_masks_sorted(canonical).pairs),
            (std::vector<WordBits>{{1, 1u << 3}, {0, 1u << 3}, {1, 1u << 4}}));
}

TEST(TokenAliases, EmptyVocabulary) {
  // A default list store has no offsets at all, where a built one has its
  // leading 0: the canonical lists start at 0 either way.
  const auto empty = std::make_shared<const DynamicMaskTrie>();
  const std::vector<DynamicMaskVocab> vocabs = {
      DynamicMaskVocab::from_alias_store_with_master_trie(empty, DynamicMaskAliasStore(), nullptr),
      DynamicMaskVocab::from_alias_store_with_master_trie(
          empty, DynamicMaskAliasStore(DynamicMaskAliasStore::Ordered{std::make_shared<const AliasLists>()}), nullptr),
      DynamicMaskVocab::from_materialized_ordered_with_all_original_token_words(
          empty, std::make_shared<const AliasLists>(), std::nullopt),
      DynamicMaskVocab::from_materialized_ordered_with_all_original_token_words(
          empty, std::make_shared<const AliasLists>(AliasLists::Builder().finish()), std::nullopt),
  };
  for (const DynamicMaskVocab& vocab : vocabs) {
    EXPECT_EQ(vec(vocab.node_token_markers()), std::vector<std::uint64_t>{0});
    EXPECT_EQ(vec(vocab.canonical_original_word_offsets()), std::vector<std::uint32_t>{0});
    EXPECT_EQ(vec(vocab.canonical_original_token_offsets()), std::vector<std::uint32_t>{0});
    EXPECT_TRUE(vocab.all_original_token_words().empty());
    EXPECT_TRUE(vocab.subtree_original_tokens(0).empty());
  }
}

TEST(TokenAliases, SubtreeListsShareCanonicalListsInPreorder) {
  auto lists = std::make_shared<const AliasLists>(AliasLists{{9}, {1, 2}, {7}});
  const DynamicMaskVocab in_order =
      DynamicMaskVocab::from_materialized_ordered_with_all_original_token_words(letters(3), lists, std::nullopt);
  EXPECT_TRUE(in_order.subtree_original_tokens().shares_storage_with(in_order.canonical_original_tokens()));

  // Canonical ids 2, 0, 1 spell "a", "b", "c": the trie lists them 2, 0, 1.
  auto shuffled = std::make_shared<const DynamicMaskTrie>(trie_of({{2, "a"}, {0, "b"}, {1, "c"}}));
  const DynamicMaskVocab other =
      DynamicMaskVocab::from_materialized_ordered_with_all_original_token_words(shuffled, lists, std::nullopt);
  EXPECT_FALSE(other.subtree_original_tokens().shares_storage_with(other.canonical_original_tokens()));
  EXPECT_EQ(vec(other.subtree_original_tokens()), (std::vector<std::uint32_t>{7, 9, 1, 2}));
  EXPECT_EQ(vec(other.subtree_original_token_offsets()), (std::vector<std::uint32_t>{0, 1, 2, 4}));
}

TEST(TokenAliases, ParallelProductsEqualSequential) {
  for (std::size_t ids : {4095u, 4096u}) {
    // One canonical id per 3-byte string, aliases in scattered words.
    std::vector<std::pair<std::uint32_t, std::string>> tokens;
    AliasLists::Builder lists;
    std::uint32_t next = 0;
    for (std::uint32_t c = 0; next < ids; ++c) {
      tokens.emplace_back(
          c, std::string{static_cast<char>(c % 7), static_cast<char>(c % 251), static_cast<char>(c / 251)});
      std::vector<std::uint32_t> aliases;
      for (std::uint32_t k = 0; k < 1 + c % 3 && next < ids; ++k) aliases.push_back(next++ * 37 % 9001);
      lists.push_back(aliases);
    }
    auto trie = std::make_shared<const DynamicMaskTrie>(trie_of(tokens));
    auto shared_lists = std::make_shared<const AliasLists>(std::move(lists).finish());
    const auto build = [&] {
      return DynamicMaskVocab::from_materialized_ordered_with_all_original_token_words(trie, shared_lists,
                                                                                       std::nullopt);
    };
    DynamicMaskVocab sequential, parallel;
    tbb::task_arena(1).execute([&] { sequential = build(); });
    tbb::task_arena(4).execute([&] { parallel = build(); });
    EXPECT_EQ(vec(sequential.canonical_original_word_masks()), vec(parallel.canonical_original_word_masks()));
    EXPECT_EQ(vec(sequential.canonical_original_word_offsets()), vec(parallel.canonical_original_word_offsets()));
    EXPECT_EQ(vec(sequential.node_token_markers()), vec(parallel.node_token_markers()));
    EXPECT_EQ(vec(sequential.full_walk_token_markers()), vec(parallel.full_walk_token_markers()));
    EXPECT_EQ(vec(sequential.subtree_original_tokens()), vec(parallel.subtree_original_tokens()));
    EXPECT_EQ(vec(sequential.subtree_original_token_offsets()), vec(parallel.subtree_original_token_offsets()));
    EXPECT_EQ(vec(sequential.all_original_token_words()), vec(parallel.all_original_token_words()));
  }
}

// A partitioned master trie: one empty-labelled root edge per group, each
// group holding one canonical token.
DynamicMaskTrie master_trie(const std::vector<std::uint32_t>& group_tokens, std::vector<std::uint16_t> classes) {
  const auto groups = static_cast<std::uint32_t>(group_tokens.size());
  std::vector<DynamicMaskTrieNode> nodes(1 + 2 * groups);
  std::vector<DynamicMaskTrieEdge> edges(2 * groups);
  nodes[0].child_len = groups;
  for (std::uint32_t g = 0; g < groups; ++g) {
    edges[g] = {0, 0, 1 + 2 * g};
    nodes[1 + 2 * g].first_child = groups + g;
    nodes[1 + 2 * g].child_len = 1;
    edges[groups + g] = {0, 1, 2 + 2 * g};
    nodes[2 + 2 * g].token_id = group_tokens[g];
  }
  DynamicMaskTrie trie;
  trie.nodes = Table<DynamicMaskTrieNode>(std::move(nodes));
  trie.edges = Table<DynamicMaskTrieEdge>(std::move(edges));
  trie.edge_bytes = Table<std::uint8_t>(std::vector<std::uint8_t>{'x'});
  trie.finalize_subtree_metadata();
  trie.root_layout_classes = Table<std::uint16_t>(std::move(classes));
  return trie;
}

TEST(TokenAliases, MasterSliceAdmittedRows) {
  // Canonical 0: level 0 with the flag; 1: level 2; 2: level 1.
  auto lists = std::make_shared<const AliasLists>(AliasLists{{3, 35}, {64}, {7}});
  const DynamicMaskAliasStore store(DynamicMaskAliasStore::Ordered{lists});
  const DynamicMaskTrie master = master_trie({0, 1, 2}, {0x8000, 2, 1});
  const DynamicMaskVocab vocab = DynamicMaskVocab::from_alias_store_with_master_trie(letters(3), store, &master);
  const std::vector<std::uint32_t> none{0, 0, 0}, flagged{(1u << 3), (1u << 3), 0}, level1{1u << 7, 0, 0},
      level12{1u << 7, 0, 1};
  const auto with = [](std::vector<std::uint32_t> a, const std::vector<std::uint32_t>& b) {
    for (std::size_t i = 0; i < a.size(); ++i) a[i] |= b[i];
    return a;
  };
  EXPECT_EQ(vocab.llg_master_max_safe_chars(), 2);
  EXPECT_EQ(vec(vocab.llg_master_admitted_words()),
            (std::vector<std::vector<std::uint32_t>>{none, flagged, level1, with(level1, flagged), level12,
                                                     with(level12, flagged)}));
  EXPECT_EQ(vec(vocab.canonical_original_word_masks()),
            (std::vector<WordBits>{{0, 1u << 3}, {1, 1u << 3}, {2, 1}, {0, 1u << 7}}));

  // Canonical 2 missing from the master slice: no table, pairs still built.
  const DynamicMaskTrie partial = master_trie({0, 1}, {0x8000, 2});
  const DynamicMaskVocab without = DynamicMaskVocab::from_alias_store_with_master_trie(letters(3), store, &partial);
  EXPECT_TRUE(without.llg_master_admitted_words().empty());
  EXPECT_EQ(without.llg_master_max_safe_chars(), 0);
  EXPECT_EQ(vec(without.canonical_original_word_masks()), vec(vocab.canonical_original_word_masks()));
}

// The lists live in one array, which the mask vocabulary takes as its
// canonical lists without a copy; their stored form is still a list each.
TEST(TokenAliases, OrderedListsAreSharedAndStoredAsLists) {
  std::vector<std::vector<std::uint32_t>> nested = {{1, 2}, {}, {9}};
  AliasLists::Builder built;
  for (const auto& list : nested) {
    for (std::uint32_t id : list) built.add(id);
    built.close();
  }
  auto lists = std::make_shared<const AliasLists>(std::move(built).finish());
  EXPECT_EQ(*lists, AliasLists(nested));
  EXPECT_EQ(*lists, (AliasLists{{1, 2}, {}, {9}}));
  EXPECT_FALSE(*lists == (AliasLists{{1}, {2}, {9}}));
  EXPECT_FALSE(*lists == (AliasLists{{1, 2}, {}}));
  EXPECT_EQ(AliasLists(), AliasLists(std::vector<std::vector<std::uint32_t>>{}));
  ASSERT_EQ(lists->size(), 3u);
  std::vector<std::vector<std::uint32_t>> walked;
  for (const AliasLists::List list : *lists) walked.emplace_back(list.begin(), list.end());
  EXPECT_EQ(walked, nested);

  const DynamicMaskVocab vocab =
      DynamicMaskVocab::from_materialized_ordered_with_all_original_token_words(letters(3), lists, std::nullopt);
  EXPECT_TRUE(vocab.canonical_original_tokens().shares_storage_with(lists->ids()));
  EXPECT_TRUE(vocab.canonical_original_token_offsets().shares_storage_with(lists->offsets()));
  EXPECT_EQ(vec(vocab.canonical_original_token_offsets()), (std::vector<std::uint32_t>{0, 2, 2, 3}));

  std::vector<std::uint8_t> bytes;
  base::RecordWriter writer(bytes);
  vocab.token_aliases().write_record(writer);
  const std::vector<std::uint8_t> want = {0, 0, 0, 0,  3, 0, 0, 0, 0, 0, 0, 0,                      // Ordered, 3 lists
                                          2, 0, 0, 0,  0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0,  // {1, 2}
                                          0, 0, 0, 0,  0, 0, 0, 0,                          // {}
                                          1, 0, 0, 0,  0, 0, 0, 0, 9, 0, 0, 0};             // {9}
  EXPECT_EQ(bytes, want);

  struct Case {
    std::vector<std::uint32_t> offsets;
    std::vector<std::uint32_t> ids;
  };
  for (const Case& c : std::vector<Case>{{{1, 2}, {4, 5}}, {{0, 1}, {4, 5}}, {{0, 2, 1, 2}, {4, 5}}, {{}, {4}}}) {
    EXPECT_THROW(AliasLists(Table<std::uint32_t>(c.offsets), Table<std::uint32_t>(c.ids)), InternalInvariantViolation);
  }
}

TEST(TokenAliases, FlatOrderedOffsetsAreChecked) {
  struct Case {
    std::vector<std::uint32_t> offsets;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{}, "canonical offsets are empty"},
      {{1, 2}, "canonical offsets do not start at 0"},
      {{0, 1}, "canonical offsets do not end at the originals' length"},
      {{0, 2, 1, 2}, "canonical offsets decrease at entry 2"},
  };
  for (const Case& c : cases) {
    try {
      DynamicMaskVocab::from_materialized_flat_ordered(letters(3), Table<std::uint32_t>(c.offsets),
                                                       Table<std::uint32_t>(std::vector<std::uint32_t>{4, 5}));
      ADD_FAILURE() << c.message;
    } catch (const InternalInvariantViolation& violation) {
      EXPECT_EQ(violation.message(), c.message);
    }
  }
}

TEST(TokenAliases, MarkerBitsStayInsideTheMask) {
  auto lists = std::make_shared<const AliasLists>(AliasLists{{3, 35}, {64}});
  const DynamicMaskVocab vocab =
      DynamicMaskVocab::from_materialized_ordered_with_all_original_token_words(letters(2), lists, std::nullopt);
  std::vector<std::uint32_t> exact(3, 0), short_mask(2, 0);
  for (std::uint64_t marker : vocab.node_token_markers()) vocab.or_token_marker(exact, marker);
  EXPECT_EQ(exact, (std::vector<std::uint32_t>{1u << 3, 1u << 3, 1}));
  EXPECT_THROW(vocab.or_token_marker(short_mask, marker_of_token(vocab, 1)), InternalInvariantViolation);
  EXPECT_THROW(vocab.or_token_marker(std::span<std::uint32_t>(short_mask).first(1), marker_of_token(vocab, 0)),
               InternalInvariantViolation);
}

TEST(TokenAliases, StoreRoundTripsAndRejectsBadInput) {
  auto ordered = std::make_shared<const AliasLists>(AliasLists{{1, 2}, {}, {9}});
  auto packed = std::make_shared<const std::vector<std::optional<PackedDynamicMaskTokenAliases>>>(
      std::vector<std::optional<PackedDynamicMaskTokenAliases>>{
          PackedDynamicMaskTokenAliases{PackedDynamicMaskTokenAliases::Single{4}}, std::nullopt,
          PackedDynamicMaskTokenAliases{PackedDynamicMaskTokenAliases::Many{{5, 6}}}});
  const std::vector<DynamicMaskAliasStore> stores = {
      DynamicMaskAliasStore(DynamicMaskAliasStore::Ordered{ordered}),
      DynamicMaskAliasStore(DynamicMaskAliasStore::Flat{Table<std::uint32_t>(std::vector<std::uint32_t>{0, 2, 3}),
                                                        Table<std::uint32_t>(std::vector<std::uint32_t>{1, 2, 9})}),
      DynamicMaskAliasStore(DynamicMaskAliasStore::Packed{packed}),
  };
  for (const DynamicMaskAliasStore& store : stores) {
    std::vector<std::uint8_t> bytes;
    base::RecordWriter writer(bytes);
    store.write_record(writer);
    base::RecordReader reader(bytes);
    auto read = DynamicMaskAliasStore::read_record(reader);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(read->form().index(), store.form().index());
    const CanonicalOriginalTokens got = flatten_canonical_original_tokens(*read);
    const CanonicalOriginalTokens want = flatten_canonical_original_tokens(store);
    EXPECT_EQ(vec(got.originals), vec(want.originals));
    EXPECT_EQ(vec(got.offsets), vec(want.offsets));
    std::vector<std::uint8_t> again;
    base::RecordWriter rewriter(again);
    read->write_record(rewriter);
    EXPECT_EQ(again, bytes);
  }

  const std::vector<std::pair<std::vector<std::uint8_t>, std::string>> bad = {
      {{3, 0, 0, 0}, "invalid DynamicMaskAliasStore variant index 3"},
      {{2, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 7, 0, 0, 0}, "invalid PackedDynamicMaskTokenAliases variant index 7"},
      {{1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       "dynamic mask alias store has malformed offsets"},
      {{0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}, "unexpected end of input"},
  };
  for (const auto& [bytes, message] : bad) {
    base::RecordReader reader(bytes);
    auto read = DynamicMaskAliasStore::read_record(reader);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), message);
  }
}

}  // namespace
}  // namespace quenlor::runtime::artifact
