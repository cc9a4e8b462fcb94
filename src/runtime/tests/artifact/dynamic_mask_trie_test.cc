// Vocabulary byte trie: construction against a brute-force scan of the
// tokens, build limits, the parallel build, and the stored form.
#include "runtime/artifact/dynamic_mask_trie.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <oneapi/tbb/task_arena.h>

#include "quenlor/fork_safe/testing/cancelled_group.h"
#include "quenlor/invariant/invariant.h"
#include "runtime/tests/synthetic_vocab.h"
#include "runtime/tests/trie_test_support.h"
#include "quenlor/invariant/testing/violation_text.h"

namespace quenlor::runtime::artifact {
namespace {

using testing::encoded;
using testing::expect_trie_matches_tokens;
using testing::trie_of;
using Tokens = std::vector<std::pair<std::uint32_t, std::string>>;

std::map<std::uint32_t, std::string> as_map(const Tokens& tokens) { return {tokens.begin(), tokens.end()}; }

using test_support::violation_text;

TEST(DynamicMaskTrie, SmallVocabulariesMatchBruteForce) {
  const std::vector<Tokens> cases = {
      {},                                                  // only the root
      {{4, ""}},                                           // only the empty token
      {{0, "ab"}, {1, "abc"}, {2, "abd"}, {3, "b"}},       // a token that prefixes others
      {{0, ""}, {1, "a"}, {2, "aa"}, {3, "aaa"}, {9, "ab"}},
      {{5, std::string("\xff\x00", 2)}, {6, std::string("\x00", 1)}, {7, "\xff"}},  // bytes at both ends
  };
  for (const Tokens& tokens : cases) {
    SCOPED_TRACE(tokens.size());
    expect_trie_matches_tokens(trie_of(tokens), as_map(tokens));
  }
}

TEST(DynamicMaskTrie, RandomVocabulariesMatchBruteForce) {
  for (std::uint64_t seed = 1; seed <= 6; ++seed) {
    testing::SplitMix64 rng(seed);
    std::map<std::string, std::uint32_t> distinct;
    const std::size_t count = 50 + rng.below(700);
    while (distinct.size() < count) {  // a small alphabet forces deep sharing
      std::string token;
      const std::uint64_t length = rng.below(9);
      for (std::uint64_t i = 0; i < length; ++i) token.push_back("abc\xe4\x00"[rng.below(5)]);
      distinct.emplace(token, static_cast<std::uint32_t>(distinct.size() * 3));
    }
    Tokens tokens;
    for (const auto& [bytes, id] : distinct) tokens.emplace_back(id, bytes);
    SCOPED_TRACE(seed);
    expect_trie_matches_tokens(trie_of(tokens), as_map(tokens));
  }
}

TEST(DynamicMaskTrie, EmptyTrieShape) {
  for (const DynamicMaskTrie& trie : {DynamicMaskTrie(), trie_of({})}) {
    EXPECT_EQ(trie.nodes.size(), 1u);
    EXPECT_TRUE(trie.edges.empty());
    EXPECT_TRUE(trie.subtree_tokens.empty());
    EXPECT_EQ(trie.full_walk_max_parent_depth, 0);
    EXPECT_EQ(std::vector<std::uint32_t>(trie.full_walk_edge_op_starts.begin(), trie.full_walk_edge_op_starts.end()),
              std::vector<std::uint32_t>{0});
    ASSERT_TRUE(trie.full_walk_root_byte_op_starts.has_value());
    for (std::uint32_t start : *trie.full_walk_root_byte_op_starts) EXPECT_EQ(start, kNoRootOp);
  }
  const DynamicMaskTrie only_empty = trie_of({{4, ""}});
  EXPECT_EQ(only_empty.nodes[0].token_id, 4u);
  EXPECT_EQ(std::vector<std::uint32_t>(only_empty.subtree_tokens.begin(), only_empty.subtree_tokens.end()),
            std::vector<std::uint32_t>{4});
  EXPECT_TRUE(only_empty.edges.empty());
}

TEST(DynamicMaskTrie, OpFormsPerLabel) {
  // "a" (1 byte, token), "bcd" (3 bytes, token) and "xy"/"xz" below an inner
  // node "x" without token.
  const DynamicMaskTrie trie = trie_of({{0, "a"}, {1, "bcd"}, {2, "xy"}, {3, "xz"}});
  std::vector<std::uint32_t> flags;
  for (const auto& op : trie.full_walk_ops) flags.push_back(op.meta & 0xF000000);
  EXPECT_EQ(flags, (std::vector<std::uint32_t>{0xF000000, 0x3000000, 0x1000000, 0xD000000, 0x7000000, 0xF000000,
                                               0xF000000}));
  EXPECT_EQ(trie.full_walk_ops[5].parent_depth(), 1);
  EXPECT_EQ((*trie.full_walk_root_byte_op_starts)['x'], 4u);
}

TEST(DynamicMaskTrie, LongLabelsSplitIntoChains) {
  const DynamicMaskTrie fits = trie_of({{0, std::string(65535, 'q')}});
  ASSERT_EQ(fits.walk_edges.size(), 1u);
  EXPECT_EQ(fits.walk_edges[0].byte_len, 65535);

  // Pieces of 65,535 bytes end at nodes without token; tokens sit at, just
  // past and inside piece boundaries, one branches off at a boundary, and
  // eight root edges (two of them long) take the parallel build.
  const std::string q(1'000'000, 'q');
  Tokens tokens = {{0, q.substr(0, 65536)},         {1, q},
                   {2, q.substr(0, 131070)},        {3, q.substr(0, 131070) + "x"},
                   {4, q.substr(0, 70000) + "y"},   {5, "q"},
                   {6, std::string(70000, 'r')},    {7, "ab"},
                   {8, "s"},                        {9, "t"},
                   {10, "u"},                       {11, "v"},
                   {12, std::string(200000, 'w')}};
  const DynamicMaskTrie trie = trie_of(tokens);
  expect_trie_matches_tokens(trie, as_map(tokens));
  std::size_t links = 0;
  for (const auto& node : trie.nodes) links += !node.token_id && node.child_len == 1;
  // 868,930 bytes from q*131070 to q: 14 pieces; r*70000: 2; w*200000: 4.
  EXPECT_EQ(links, 13u + 1u + 3u);
  for (const auto& edge : trie.walk_edges) EXPECT_GT(edge.byte_len, 0);
  EXPECT_EQ(trie.nodes[0].subtree_max_byte_len, 1'000'000u);

  std::vector<std::uint8_t> sequential;
  tbb::task_arena(1).execute([&] { sequential = encoded(trie_of(tokens)); });
  EXPECT_EQ(encoded(trie), sequential);
  base::RecordReader reader(sequential);
  auto read = DynamicMaskTrie::read_record(reader);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(encoded(*read), sequential);
  expect_trie_matches_tokens(*read, as_map(tokens), /*summaries=*/false);

  // Primary arrays assembled by hand are still held to the u16 length.
  std::vector<DynamicMaskTrieNode> nodes(2);
  nodes[0].child_len = 1;
  nodes[1].token_id = 0;
  DynamicMaskTrie long_edge;
  long_edge.nodes = Table<DynamicMaskTrieNode>(std::move(nodes));
  long_edge.edges = Table<DynamicMaskTrieEdge>(std::vector<DynamicMaskTrieEdge>{{0, 65536, 1}});
  long_edge.edge_bytes = Table<std::uint8_t>(std::vector<std::uint8_t>(65536, 'q'));
  EXPECT_EQ(violation_text([&] { long_edge.finalize_subtree_metadata(); }),
            "dynamic mask trie radix edge exceeds u16 length");
}

// A chain of `edges` one-byte edges from the root, assembled by hand.
DynamicMaskTrie chain(std::uint32_t edges) {
  std::vector<DynamicMaskTrieNode> nodes(edges + 1);
  std::vector<DynamicMaskTrieEdge> edge_rows(edges);
  for (std::uint32_t i = 0; i < edges; ++i) {
    nodes[i].first_child = i;
    nodes[i].child_len = 1;
    edge_rows[i] = {0, 1, i + 1};
  }
  nodes[edges].token_id = 0;
  DynamicMaskTrie trie;
  trie.nodes = Table<DynamicMaskTrieNode>(std::move(nodes));
  trie.edges = Table<DynamicMaskTrieEdge>(std::move(edge_rows));
  trie.edge_bytes = Table<std::uint8_t>(std::vector<std::uint8_t>{'z'});  // every label shares one byte
  return trie;
}

// Runs `work` on a thread with a 256 KiB stack, as small as a pool worker's
// might be: a build that recursed per edge would overflow it.
void on_small_stack(const std::function<void()>& work) {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, 256 * 1024);
  pthread_t thread;
  auto body = [](void* argument) -> void* {
    (*static_cast<const std::function<void()>*>(argument))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attributes, body, const_cast<std::function<void()>*>(&work)), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
}

TEST(DynamicMaskTrie, DepthLimitWithoutRecursion) {
  DynamicMaskTrie deepest = chain(65535);
  on_small_stack([&] { deepest.finalize_subtree_metadata(); });
  EXPECT_EQ(deepest.full_walk_max_parent_depth, 65534);
  EXPECT_EQ(deepest.nodes[65535].prefix_byte_len, 65535u);
  EXPECT_EQ(deepest.nodes[0].subtree_max_byte_len, 65535u);
  EXPECT_EQ(deepest.walk_edges[0].subtree_end, 65535u);

  DynamicMaskTrie too_deep = chain(65536);
  EXPECT_EQ(violation_text([&] { too_deep.finalize_subtree_metadata(); }), "dynamic mask trie depth exceeds u16");

  // A nested vocabulary "", "a", "aa", ... flattened from its prefix tree.
  std::vector<std::pair<std::uint32_t, std::string>> nested;
  for (std::uint32_t i = 0; i < 5000; ++i) nested.emplace_back(i, std::string(i, 'a'));
  vocab::VocabPrefixTree tree;
  {
    std::vector<vocab::VocabPrefixTree::OwnedEntry> entries(nested.begin(), nested.end());
    tree = vocab::VocabPrefixTree::build_owned(std::move(entries));
  }
  DynamicMaskTrie built;
  on_small_stack([&] { built = DynamicMaskTrie::from_vocab_prefix_tree(tree); });
  EXPECT_EQ(built.full_walk_max_parent_depth, 4998);
  EXPECT_EQ(built.nodes.size(), 5000u);
}

TEST(DynamicMaskTrie, RejectsPrimaryArraysThatAreNotAPreorderTree) {
  DynamicMaskTrie shared_child = chain(2);
  std::vector<DynamicMaskTrieEdge> edges(shared_child.edges.begin(), shared_child.edges.end());
  edges[1].child = 1;  // node 1 points back at itself
  shared_child.edges = Table<DynamicMaskTrieEdge>(std::move(edges));
  EXPECT_EQ(violation_text([&] { shared_child.finalize_subtree_metadata(); }),
            "dynamic mask trie nodes are not a tree in preorder");
}

TEST(DynamicMaskTrie, PartitionedRootWithEmptyLabel) {
  // Root -> (empty label) -> group node -> "a" / "b".
  std::vector<DynamicMaskTrieNode> nodes(4);
  nodes[0].first_child = 0;
  nodes[0].child_len = 1;
  nodes[1].first_child = 1;
  nodes[1].child_len = 2;
  nodes[2].token_id = 0;
  nodes[3].token_id = 1;
  DynamicMaskTrie trie;
  trie.nodes = Table<DynamicMaskTrieNode>(std::move(nodes));
  trie.edges = Table<DynamicMaskTrieEdge>(std::vector<DynamicMaskTrieEdge>{{2, 0, 1}, {0, 1, 2}, {1, 1, 3}});
  trie.edge_bytes = Table<std::uint8_t>(std::vector<std::uint8_t>{'a', 'b'});
  trie.finalize_subtree_metadata();
  EXPECT_FALSE(trie.full_walk_root_byte_op_starts.has_value());
  EXPECT_EQ(trie.nodes[0].subtree_first_bytes, trie.nodes[1].subtree_first_bytes);
  EXPECT_TRUE(trie.nodes[0].subtree_first_bytes.contains('a'));
  EXPECT_EQ(trie.full_walk_ops[0].meta, 0x6000000u);
  expect_trie_matches_tokens(trie, {{0, "a"}, {1, "b"}});
}

TEST(DynamicMaskTrie, ParallelBuildEqualsSequential) {
  const Tokens seven = {{0, "a"}, {1, "b"}, {2, "c"}, {3, "d"}, {4, "e"}, {5, "f"}, {6, "gg"}, {7, "g"}};
  Tokens eight = seven;
  eight.emplace_back(8, "hh");
  Tokens large = testing::synthetic_tokenizer_vocab(20000);
  for (const Tokens* tokens : std::vector<const Tokens*>{&seven, &eight, &large}) {
    // Aliases repeat byte strings; the prefix tree keeps one of each.
    std::map<std::string, std::uint32_t> distinct;
    for (const auto& [id, bytes] : *tokens) distinct.emplace(bytes, id);
    Tokens unique;
    for (const auto& [bytes, id] : distinct) unique.emplace_back(id, bytes);
    std::vector<std::uint8_t> sequential;
    tbb::task_arena(1).execute([&] { sequential = encoded(trie_of(unique)); });
    std::vector<std::uint8_t> parallel;
    tbb::task_arena(4).execute([&] { parallel = encoded(trie_of(unique)); });
    EXPECT_EQ(sequential, parallel) << unique.size();
    // Inside a task group that a failing sibling has cancelled.
    std::vector<std::uint8_t> cancelled;
    tbb::task_arena(4).execute(
        [&] { fork_safe::testing::in_cancelled_group([&] { cancelled = encoded(trie_of(unique)); }); });
    EXPECT_EQ(sequential, cancelled) << unique.size();
  }
}

TEST(DynamicMaskTrie, StoredFormRoundTripAndSize) {
  const std::vector<Tokens> cases = {{}, {{4, ""}}, {{0, "ab"}, {1, "abc"}, {2, "b"}}};
  for (const Tokens& tokens : cases) {
    const DynamicMaskTrie trie = trie_of(tokens);
    const std::vector<std::uint8_t> bytes = encoded(trie);
    const std::size_t u32s = trie.subtree_tokens.size() + trie.full_walk_ops.size() +
                             trie.full_walk_op_edges.size() + trie.full_walk_edge_op_starts.size() +
                             trie.full_walk_token_nodes.size();
    std::size_t expected = 91 + (trie.full_walk_root_byte_op_starts ? 1032 : 0) + 12 * trie.edges.size() +
                           trie.edge_bytes.size() + 16 * trie.walk_edges.size() + 4 * u32s;
    for (const auto& node : trie.nodes) expected += node.token_id ? 93 : 89;
    EXPECT_EQ(bytes.size(), expected);
    base::RecordReader reader(bytes);
    auto read = DynamicMaskTrie::read_record(reader);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(encoded(*read), bytes);
    EXPECT_EQ(reader.remaining(), 0u);
  }
}

TEST(DynamicMaskTrie, StoredFormErrors) {
  const std::vector<std::uint8_t> good = encoded(trie_of({{0, "ab"}, {1, "b"}}));
  // The root table sits before the token nodes and the last three fields.
  const DynamicMaskTrie trie = trie_of({{0, "ab"}, {1, "b"}});
  const std::size_t table_tag = good.size() - (8 + 4 * trie.full_walk_token_nodes.size() + 18) - (1 + 8 + 1024);
  ASSERT_EQ(good[table_tag], 1);
  ASSERT_EQ(good[table_tag + 1], 0);  // low byte of the count 256
  ASSERT_EQ(good[table_tag + 2], 1);

  std::vector<std::uint8_t> short_table = good;
  short_table[table_tag + 1] = 255;
  short_table[table_tag + 2] = 0;
  short_table.erase(short_table.begin() + static_cast<std::ptrdiff_t>(table_tag + 9),
                    short_table.begin() + static_cast<std::ptrdiff_t>(table_tag + 13));
  std::vector<std::uint8_t> truncated(good.begin(), good.end() - 1);

  const std::vector<std::pair<std::vector<std::uint8_t>, std::string>> cases = {
      {short_table, "expected 256 root-byte entries, got 255"},
      {truncated, "unexpected end of input"},
  };
  for (const auto& [bytes, message] : cases) {
    base::RecordReader reader(bytes);
    auto read = DynamicMaskTrie::read_record(reader);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), message);
  }
}

TEST(DynamicMaskTrie, StoredIndicesAreChecked) {
  DynamicMaskTrie trie = trie_of({{0, "ab"}, {1, "b"}});
  std::vector<DynamicMaskTrieEdge> edges(trie.edges.begin(), trie.edges.end());
  edges[0].child = 7;
  trie.edges = Table<DynamicMaskTrieEdge>(std::move(edges));
  const std::vector<std::uint8_t> bytes = encoded(trie);
  base::RecordReader reader(bytes);
  auto read = DynamicMaskTrie::read_record(reader);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), "dynamic mask trie edge child out of range");
}

TEST(DynamicMaskTrie, SyntheticTokenizerVocabulary) {
  std::map<std::string, std::uint32_t> distinct;
  for (const auto& [id, bytes] : testing::synthetic_tokenizer_vocab(100000)) distinct.emplace(bytes, id);
  Tokens unique;
  std::map<std::uint32_t, std::string> tokens;
  for (const auto& [bytes, id] : distinct) {
    unique.emplace_back(id, bytes);
    tokens.emplace(id, bytes);
  }
  expect_trie_matches_tokens(trie_of(unique), tokens, /*summaries=*/false);
}

}  // namespace
}  // namespace quenlor::runtime::artifact
