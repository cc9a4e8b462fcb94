// Partitioned tries (both builders against each other and the switch rule),
// the compatibility-mode slice tables checked against a direct scan of the
// vocabulary, and the master residual op counts.
#include "runtime/artifact/slices/slice_leftovers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "quenlor/fork_safe/testing/cancelled_group.h"
#include "quenlor/invariant/env.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "runtime/artifact/runtime_dynamic_vocab.h"
#include "runtime/save/dynamic_vocab_artifact.h"
#include "runtime/switches.h"

namespace quenlor::runtime {
namespace {

using artifact::DynamicMaskTrie;
using Ref = DynamicMaskTrie::PartitionedTokenRef;

// Every array, the primary ones and those derived from them.
void expect_same_trie(const DynamicMaskTrie& a, const DynamicMaskTrie& b) {
  EXPECT_EQ(std::vector(a.nodes.begin(), a.nodes.end()), std::vector(b.nodes.begin(), b.nodes.end()));
  EXPECT_EQ(std::vector(a.edges.begin(), a.edges.end()), std::vector(b.edges.begin(), b.edges.end()));
  EXPECT_EQ(std::vector(a.edge_bytes.begin(), a.edge_bytes.end()),
            std::vector(b.edge_bytes.begin(), b.edge_bytes.end()));
  EXPECT_EQ(std::vector(a.subtree_tokens.begin(), a.subtree_tokens.end()),
            std::vector(b.subtree_tokens.begin(), b.subtree_tokens.end()));
  EXPECT_EQ(std::vector(a.full_walk_ops.begin(), a.full_walk_ops.end()),
            std::vector(b.full_walk_ops.begin(), b.full_walk_ops.end()));
  EXPECT_EQ(std::vector(a.root_layout_classes.begin(), a.root_layout_classes.end()),
            std::vector(b.root_layout_classes.begin(), b.root_layout_classes.end()));
  EXPECT_EQ(std::vector(a.root_layout_all_valid_utf8.begin(), a.root_layout_all_valid_utf8.end()),
            std::vector(b.root_layout_all_valid_utf8.begin(), b.root_layout_all_valid_utf8.end()));
  EXPECT_EQ(a.full_walk_root_byte_op_starts, b.full_walk_root_byte_op_starts);
  EXPECT_EQ(std::vector(a.walk_edges.begin(), a.walk_edges.end()),
            std::vector(b.walk_edges.begin(), b.walk_edges.end()));
  EXPECT_EQ(std::vector(a.full_walk_op_edges.begin(), a.full_walk_op_edges.end()),
            std::vector(b.full_walk_op_edges.begin(), b.full_walk_op_edges.end()));
  EXPECT_EQ(std::vector(a.full_walk_edge_op_starts.begin(), a.full_walk_edge_op_starts.end()),
            std::vector(b.full_walk_edge_op_starts.begin(), b.full_walk_edge_op_starts.end()));
  EXPECT_EQ(std::vector(a.full_walk_token_nodes.begin(), a.full_walk_token_nodes.end()),
            std::vector(b.full_walk_token_nodes.begin(), b.full_walk_token_nodes.end()));
  EXPECT_EQ(a.full_walk_max_parent_depth, b.full_walk_max_parent_depth);
  EXPECT_EQ(a.table_bytes(), b.table_bytes());
}

// Every (class, token, bytes) the trie holds, read back by walking it.
std::set<std::tuple<std::uint16_t, std::uint32_t, std::string>> contents(const DynamicMaskTrie& trie) {
  std::set<std::tuple<std::uint16_t, std::uint32_t, std::string>> out;
  if (trie.nodes[0].token_id) out.emplace(0, *trie.nodes[0].token_id, "");
  const auto groups = trie.children(0);
  for (std::size_t g = 0; g < groups.size(); ++g) {
    std::vector<std::pair<std::uint32_t, std::string>> stack{{groups[g].child, ""}};
    while (!stack.empty()) {
      auto [node, prefix] = stack.back();
      stack.pop_back();
      if (trie.nodes[node].token_id) out.emplace(trie.root_layout_classes[g], *trie.nodes[node].token_id, prefix);
      for (const auto& edge : trie.children(node)) {
        const auto label = trie.label(edge);
        stack.emplace_back(edge.child, prefix + std::string(label.begin(), label.end()));
      }
    }
  }
  return out;
}

// Up to `max_len - 1` bytes drawn from `alphabet`.
std::string random_string(std::mt19937& rng, int max_len, std::string_view alphabet) {
  std::string s;
  const int len = static_cast<int>(rng() % max_len);
  for (int k = 0; k < len; ++k) s.push_back(alphabet[rng() % alphabet.size()]);
  return s;
}

// The arrays live with the vocabulary: sized to fit, no spare slots.
void expect_fitted(DynamicMaskTrie trie) {
  const std::vector<artifact::DynamicMaskTrieNode> nodes = std::move(trie.nodes).into_vector();
  const std::vector<artifact::DynamicMaskTrieEdge> edges = std::move(trie.edges).into_vector();
  const std::vector<std::uint8_t> labels = std::move(trie.edge_bytes).into_vector();
  EXPECT_EQ(nodes.capacity(), nodes.size());
  EXPECT_EQ(edges.capacity(), edges.size());
  EXPECT_EQ(labels.capacity(), labels.size());
  const std::vector<artifact::DynamicMaskTrieFullWalkOp> ops = std::move(trie.full_walk_ops).into_vector();
  const std::vector<std::uint32_t> op_edges = std::move(trie.full_walk_op_edges).into_vector();
  const std::vector<std::uint32_t> token_nodes = std::move(trie.full_walk_token_nodes).into_vector();
  EXPECT_EQ(ops.capacity(), ops.size());
  EXPECT_EQ(op_edges.capacity(), op_edges.size());
  EXPECT_EQ(token_nodes.capacity(), token_nodes.size());
}

TEST(PartitionedTrie, BuildersAgreeAndHoldExactlyTheReferences) {
  std::mt19937 rng(11);
  for (int round = 0; round < 60; ++round) {
    std::set<std::tuple<std::uint16_t, std::string>> unique;
    const int n = static_cast<int>(rng() % 40);
    for (int i = 0; i < n; ++i) {
      const std::string s = random_string(rng, 5, "ab\xff");
      unique.emplace(static_cast<std::uint16_t>(rng() % 3), s);
    }
    // Labels past a walk edge's length become chains, in some group.
    if (round % 10 == 0) {
      unique.emplace(static_cast<std::uint16_t>(rng() % 3), std::string(70000, 'a'));
      unique.emplace(static_cast<std::uint16_t>(rng() % 3), std::string(140000, 'a') + "b");
    }
    std::vector<std::string> storage;
    std::vector<std::pair<std::uint16_t, std::size_t>> order;
    for (const auto& [cls, s] : unique) {
      storage.push_back(s);
      order.emplace_back(cls, storage.size() - 1);
    }
    // An empty string sorts first only within its class; put one first
    // overall in half the rounds to make it the root's token.
    std::vector<Ref> refs;
    for (std::size_t i = 0; i < order.size(); ++i) {
      refs.push_back({order[i].first, static_cast<std::uint32_t>(i), storage[order[i].second]});
    }
    const DynamicMaskTrie direct = DynamicMaskTrie::from_partitioned_token_refs_direct(refs);
    const DynamicMaskTrie per_group = DynamicMaskTrie::from_partitioned_token_refs_per_group(refs);
    expect_same_trie(direct, per_group);
    expect_fitted(DynamicMaskTrie::from_partitioned_token_refs_direct(refs));
    std::set<std::tuple<std::uint16_t, std::uint32_t, std::string>> expected;
    for (std::size_t i = 0; i < refs.size(); ++i) {
      const bool root = i == 0 && refs[0].bytes.empty();
      expected.emplace(root ? 0 : refs[i].layout_class, refs[i].token_id, std::string(refs[i].bytes));
    }
    EXPECT_EQ(contents(direct), expected);
    for (std::size_t g = 0; g < direct.root_layout_classes.size(); ++g) {
      bool valid = true;
      for (const Ref& r : refs) {
        if (r.layout_class == direct.root_layout_classes[g] && !r.bytes.empty()) valid = valid && env::is_valid_utf8(r.bytes);
      }
      EXPECT_EQ(direct.root_layout_all_valid_utf8[g], valid ? 1 : 0);
    }
  }
}

TEST(PartitionedTrie, EdgeCasesAndRefusals) {
  const DynamicMaskTrie none = DynamicMaskTrie::from_partitioned_token_refs_direct({});
  EXPECT_EQ(none.nodes.size(), 1u);
  EXPECT_TRUE(none.edges.empty() && none.root_layout_classes.empty());
  ASSERT_TRUE(none.full_walk_root_byte_op_starts);
  const Ref empty_only[] = {{4, 9, ""}};
  const DynamicMaskTrie root_token = DynamicMaskTrie::from_partitioned_token_refs_direct(empty_only);
  EXPECT_EQ(root_token.nodes[0].token_id, 9u);
  EXPECT_TRUE(root_token.edges.empty());
  // An empty string after the first reference is its group node's token.
  const Ref later_empty[] = {{1, 0, "a"}, {2, 1, ""}, {2, 2, "b"}};
  const DynamicMaskTrie grouped = DynamicMaskTrie::from_partitioned_token_refs_direct(later_empty);
  ASSERT_EQ(grouped.children(0).size(), 2u);
  EXPECT_EQ(grouped.nodes[grouped.children(0)[1].child].token_id, 1u);
  EXPECT_FALSE(grouped.full_walk_root_byte_op_starts);
  const Ref unsorted[] = {{1, 0, "b"}, {1, 1, "a"}};
  const Ref repeated[] = {{1, 0, "a"}, {1, 1, "a"}};
  EXPECT_THROW(DynamicMaskTrie::from_partitioned_token_refs_direct(unsorted), InternalInvariantViolation);
  EXPECT_THROW(DynamicMaskTrie::from_partitioned_token_refs_per_group(repeated), InternalInvariantViolation);
}

TEST(PartitionedTrie, SwitchRule) {
  // None stands for unset and for a value that is not valid UTF-8.
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, true}, {"1", true}, {"true", true}, {"0", false}, {"TRUE", false}, {"", false}, {" 1", false}};
  for (const auto& [value, direct] : cases) {
    EXPECT_EQ(direct_flat_mask_trie_rule(value), direct) << value.value_or("unset");
  }
}

// The one-pass vocabulary trie against the prefix tree's flattening, array
// for array, on the ordered form of vocabularies with duplicates, the empty
// string, 0x00 and 0xFF bytes, a label past a walk edge's length, and 131k
// tokens (whose root runs the flattening builds side by side).
TEST(OrderedTokenTrie, MatchesTheFlattenedPrefixTree) {
  std::mt19937 rng(5);
  std::vector<std::vector<std::pair<std::uint32_t, std::string>>> vocabularies = {
      {},
      {{0, ""}},
      {{3, "a"}, {1, "a"}, {2, ""}, {7, "ab"}, {4, std::string(1, '\0')}, {5, "\xff\xff"}, {6, "\xff"}},
      {{0, std::string(70000, 'x')}, {1, std::string(70000, 'x') + "y"}, {2, std::string(140000, 'x')}, {3, "x"}},
  };
  for (int round = 0; round < 40; ++round) {
    std::vector<std::pair<std::uint32_t, std::string>> tokens;
    const int n = static_cast<int>(rng() % 60);
    for (int i = 0; i < n; ++i) {
      tokens.emplace_back(static_cast<std::uint32_t>(i), random_string(rng, 6, std::string_view("ab\0\xff", 4)));
    }
    vocabularies.push_back(std::move(tokens));
  }
  std::vector<std::pair<std::uint32_t, std::string>> large;
  for (std::uint32_t i = 0; i < 131072; ++i) {
    std::string s;
    const int len = 1 + static_cast<int>(rng() % 9);
    for (int k = 0; k < len; ++k) s.push_back(static_cast<char>(k == 0 ? rng() % 256 : 'a' + rng() % 6));
    large.emplace_back(i, s);  // repeats left in: they share a rank
  }
  vocabularies.push_back(std::move(large));
  for (const auto& tokens : vocabularies) {
    const artifact::OrderedVocab ordered = artifact::build_ordered_vocab(artifact::TokenMap(tokens.begin(), tokens.end()));
    const DynamicMaskTrie direct = DynamicMaskTrie::from_ordered_token_bytes(ordered.token_bytes);
    const DynamicMaskTrie flattened =
        DynamicMaskTrie::from_vocab_prefix_tree(artifact::build_ordered_vocab_prefix_tree(ordered.token_bytes));
    expect_same_trie(direct, flattened);
    expect_fitted(DynamicMaskTrie::from_ordered_token_bytes(ordered.token_bytes));
  }
  const std::string unsorted[] = {"b", "a"};
  const std::string repeated[] = {"a", "a"};
  EXPECT_THROW(DynamicMaskTrie::from_ordered_token_bytes(unsorted), InternalInvariantViolation);
  EXPECT_THROW(DynamicMaskTrie::from_ordered_token_bytes(repeated), InternalInvariantViolation);
}

// The runtime form of a vocabulary, without slice tables yet.
artifact::DynamicMaskVocab vocab_of(const vocab::Vocab& v) {
  return artifact::prepared_runtime_dynamic_vocab(artifact::get_ordered_vocab_trie_artifacts_for_vocab(v).first)
      ->fresh_runtime_instance();
}

bool bit(std::span<const std::uint32_t> words, std::uint32_t id) {
  return id / 32 < words.size() && ((words[id / 32] >> (id % 32)) & 1);
}

struct Scan {
  std::uint32_t radius = 0;
  bool whitespace = false;
};
Scan scan(std::string_view s) {
  Scan out;
  out.whitespace = !s.empty() && s.find_first_not_of(" \n\r\t") == std::string_view::npos;
  if (s.empty() || !env::is_valid_utf8(s)) return out;
  for (char c : s) {
    const auto b = static_cast<std::uint8_t>(c);
    if (b == '"' || b == '\\' || b < 0x20 || b == 0x7F) return out;
  }
  for (char c : s) out.radius += (static_cast<std::uint8_t>(c) & 0xC0) != 0x80;
  return out;
}

TEST(SliceLeftovers, TablesMatchADirectScan) {
  const std::vector<std::pair<std::uint32_t, std::string>> tokens = {
      {0, ""},      {1, "   "},   {2, "\n"},     {3, "a\"b"},  {4, "x\\"},      {5, "\x01"},     {6, "hello"},
      {7, " hi"},   {8, "\xc3\xa9t\xc3\xa9"}, {9, "\t \r\n"}, {10, "ab"},     {11, "ab"},     {40, "\xff"},
      {41, " "},    {42, "0123456789abcdef"}};
  const vocab::Vocab v = vocab::Vocab::create(tokens);
  artifact::DynamicMaskVocab vocab = vocab_of(v);
  prepare_llg_slice_leftovers(v.entries(), vocab, SliceLeftoverSwitches{});

  ASSERT_EQ(vocab.llg_slice_leftovers().size(), 3u);
  EXPECT_EQ(vocab.llg_slice_leftovers()[0]->cache_id, kSafeSliceCacheId);
  EXPECT_EQ(vocab.llg_slice_leftovers()[1]->cache_id, kWhitespaceSliceCacheId);
  EXPECT_EQ(vocab.llg_slice_leftovers()[2]->cache_id, kMasterSliceCacheId);
  const auto& safe = *vocab.llg_slice(kSafeSliceCacheId);
  const auto& ws = *vocab.llg_slice(kWhitespaceSliceCacheId);
  const auto& master = *vocab.llg_slice(kMasterSliceCacheId);
  EXPECT_EQ(vocab.llg_master_max_safe_chars(), 16);
  const auto& admitted = vocab.llg_master_admitted_words();
  ASSERT_EQ(admitted.size(), 2u * 17);

  // Master trie: each canonical token once, keyed by its count and the
  // whitespace bit; the empty token is the root's.
  std::map<std::string, std::uint16_t> key_of;
  const auto& trie = *master.trie;
  ASSERT_TRUE(trie.nodes[0].token_id.has_value());
  for (const auto& [cls, canonical, bytes] : contents(trie)) key_of[bytes] = cls;
  std::uint32_t longest_safe = 0, longest_ws = 0;
  for (const auto& [id, bytes] : tokens) {
    const Scan s = scan(bytes);
    EXPECT_EQ(bit(safe.slice_original_token_words.span(), id), s.radius > 0) << id;
    EXPECT_EQ(bit(ws.slice_original_token_words.span(), id), s.whitespace) << id;
    ASSERT_TRUE(key_of.count(bytes)) << id;
    if (!bytes.empty()) EXPECT_EQ(key_of[bytes], s.radius | (s.whitespace ? 0x8000 : 0)) << id;
    for (std::uint32_t r = 0; r <= 16; ++r) {
      const bool in_safe = s.radius > 0 && s.radius <= r;
      EXPECT_EQ(bit(admitted[2 * r], id), in_safe) << id << " r=" << r;
      EXPECT_EQ(bit(admitted[2 * r + 1], id), in_safe || s.whitespace) << id << " r=" << r;
    }
    if (s.radius > 0) longest_safe = std::max<std::uint32_t>(longest_safe, bytes.size());
    if (s.whitespace) longest_ws = std::max<std::uint32_t>(longest_ws, bytes.size());
  }
  EXPECT_EQ(safe.slice_max_token_byte_len, longest_safe);
  EXPECT_EQ(ws.slice_max_token_byte_len, longest_ws);
  EXPECT_TRUE(ws.slice_token_bytes.contains('\t') && !ws.slice_token_bytes.contains('a'));
  EXPECT_FALSE(safe.slice_token_bytes.contains('"'));
  EXPECT_TRUE(safe.first_bytes().contains('a') && !safe.first_bytes().contains('"') &&
              !safe.first_bytes().contains(0x80));
  // Ordinary and residual op counts: one pair per count 0..16.
  EXPECT_EQ(vocab.llg_master_residual_ops().size(), 2u * 17);

  // A second preparation leaves the installed tables alone.
  const auto* before = vocab.llg_slice_leftovers()[0].get();
  SliceLeftoverSwitches word;
  word.word_slice = true;
  prepare_llg_slice_leftovers(v.entries(), vocab, word);
  EXPECT_EQ(vocab.llg_slice_leftovers().size(), 3u);
  EXPECT_EQ(vocab.llg_slice_leftovers()[0].get(), before);
}

// Canonical ids in byte order (a vocabulary's ranks) leave the master and
// word-slice lists in byte order before their sort: the tries must still be
// the ones built from their entries in the full key order, for a small
// fixture and for a random list with many equal keys; inside a cancelled
// task group, the same tries.
TEST(SliceLeftovers, RankOrderedTriesMatchTheFullySortedEntries) {
  std::vector<std::vector<std::pair<std::uint32_t, std::string>>> lists = {
      {{9, ""},    {3, " "},   {7, "  "},  {1, "\n"},  {12, "a"},   {4, "ab"},      {0, "abc"},  {5, " ab"},
       {8, "a\"b"}, {2, "\\"}, {6, "\x01"}, {10, "zz"}, {11, " x y"}, {13, "\xc3\xa9"}, {14, "\xff"}}};
  std::mt19937 rng(99);
  const char alphabet[] = {' ', ' ', 'a', 'b', '"', '\\', '\n', '\x01', '\xc3', '\xa9', '\xff'};
  auto& random = lists.emplace_back();
  for (std::uint32_t id = 0; id < 3000; ++id) {
    std::string s;
    for (std::size_t k = rng() % 7; k > 0; --k) s.push_back(alphabet[rng() % sizeof alphabet]);
    random.emplace_back(id, s);
  }
  for (const auto& tokens : lists) {
    const vocab::Vocab v = vocab::Vocab::create(tokens);
    const auto artifacts = artifact::get_ordered_vocab_trie_artifacts_for_vocab(v).first;
    SliceLeftoverSwitches switches;
    switches.word_slice = true;
    artifact::DynamicMaskVocab vocab = artifact::prepared_runtime_dynamic_vocab(artifacts)->fresh_runtime_instance();
    prepare_llg_slice_leftovers_for_ranks(artifacts.ordered_vocab->token_bytes, vocab, switches);
    artifact::DynamicMaskVocab cancelled = artifact::prepared_runtime_dynamic_vocab(artifacts)->fresh_runtime_instance();
    fork_safe::testing::in_cancelled_group(
        [&] { prepare_llg_slice_leftovers_for_ranks(artifacts.ordered_vocab->token_bytes, cancelled, switches); });
    for (const std::uint32_t id : {kMasterSliceCacheId, kWordSliceCacheId}) {
      const auto slice = vocab.llg_slice(id);
      ASSERT_NE(slice, nullptr) << id;
      const auto cancelled_slice = cancelled.llg_slice(id);
      ASSERT_TRUE(cancelled_slice != nullptr && cancelled_slice->trie != nullptr) << id;
      expect_same_trie(*slice->trie, *cancelled_slice->trie);
      std::vector<std::tuple<bool, std::uint16_t, std::string, std::uint32_t>> keyed;
      for (const auto& [cls, canonical, bytes] : contents(*slice->trie)) keyed.emplace_back(!bytes.empty(), cls, bytes, canonical);
      ASSERT_GT(keyed.size(), 2u) << id;
      std::sort(keyed.begin(), keyed.end());
      std::vector<Ref> refs;
      for (const auto& [nonempty, cls, bytes, canonical] : keyed) refs.push_back({cls, canonical, bytes});
      expect_same_trie(*slice->trie, DynamicMaskTrie::from_partitioned_token_refs(refs));
    }
  }
}

TEST(SliceLeftovers, WordSliceLength) {
  const vocab::Vocab v = vocab::Vocab::create({{0, "abc"}, {1, " abcd"}, {2, "0123456789abcdef"}, {3, "a b"}});
  struct Case {
    const char* value;
    std::uint64_t n;
  };
  const Case cases[] = {{"3", 3}, {" 3 ", 3}, {"+3", 3}, {"0", 16}, {"40", 16}, {"x", 16}, {"", 16}, {"-3", 16}};
  const char* name = "QUENLOR_EXPERIMENT_DIRECT_RESIDUAL_ASCII_WORD_SLICE_MAX_BYTES";
  for (const Case& c : cases) {
    const test_support::ScopedEnv limit(name, c.value);
    const SliceLeftoverSwitches s = SliceLeftoverSwitches::from_env();
    EXPECT_EQ(word_slice_length(s.word_max_bytes, 16), c.n) << c.value;
  }

  SliceLeftoverSwitches three;
  three.word_slice = true;
  three.word_max_bytes = 3;
  artifact::DynamicMaskVocab vocab = vocab_of(v);
  prepare_llg_slice_leftovers(v.entries(), vocab, three);
  ASSERT_EQ(vocab.llg_slice_leftovers().size(), 4u);
  const auto& word = *vocab.llg_slice(kWordSliceCacheId);
  EXPECT_TRUE(word.dfa->accepts("abc") && word.dfa->accepts(" abc"));
  EXPECT_FALSE(word.dfa->accepts("abcd") || word.dfa->accepts("a b"));
  EXPECT_TRUE(bit(word.slice_original_token_words.span(), 0));
  EXPECT_FALSE(bit(word.slice_original_token_words.span(), 1));
  // The leftover trie holds exactly the tokens outside the word slice.
  std::set<std::string> left;
  for (const auto& [cls, canonical, bytes] : contents(*word.trie)) left.insert(bytes);
  EXPECT_EQ(left, (std::set<std::string>{" abcd", "0123456789abcdef", "a b"}));
}

TEST(SliceLeftovers, ResidualOpsAndInheritance) {
  const vocab::Vocab v = vocab::Vocab::create({{0, "a"}, {1, "bb"}, {2, "  "}, {3, "\""}});
  artifact::DynamicMaskVocab vocab = vocab_of(v);
  prepare_llg_slice_leftovers(v.entries(), vocab, SliceLeftoverSwitches{});
  // Groups by key: 0 ("\""), 1 ("a"), 2 ("bb"), 0x8002 ("  "); a group's
  // ops are its empty root label's plus one per label byte (2, 2, 3, 3).
  // Radius j takes a group of count 1..j as one op; the residual count also
  // the whitespace group.
  const auto ops = vocab.llg_master_residual_ops();
  ASSERT_EQ(ops.size(), 6u);
  const std::vector<std::uint32_t> expected = {10, 8, 9, 7, 5, 5};
  EXPECT_EQ(std::vector<std::uint32_t>(ops.begin(), ops.end()), expected);

  artifact::DynamicMaskVocab other = vocab_of(v);
  other.inherit_llg_vocab_acceleration_without_master_from(vocab);
  ASSERT_EQ(other.llg_slice_leftovers().size(), 2u);
  EXPECT_EQ(other.llg_slice_leftovers()[0], vocab.llg_slice_leftovers()[0]);
  EXPECT_EQ(other.llg_slice(kMasterSliceCacheId), nullptr);
  EXPECT_TRUE(other.llg_master_residual_ops().empty());
  EXPECT_EQ(other.llg_master_max_safe_chars(), 2);

  artifact::DynamicMaskVocab quotiented = vocab_of(v);
  quotiented.set_grammar_quotiented(true);
  prepare_llg_slice_leftovers(v.entries(), quotiented, SliceLeftoverSwitches{});
  EXPECT_TRUE(quotiented.llg_master_residual_ops().empty());

  SliceLeftoverSwitches tight;
  tight.admitted_words_max_bytes = 8;
  artifact::DynamicMaskVocab limited = vocab_of(v);
  EXPECT_THROW(prepare_llg_slice_leftovers(v.entries(), limited, tight), CompilationResourceLimit);
}

TEST(SliceLeftovers, LongSafeTokens) {
  // 40,000 safe characters: keyed at the clamp, admitted by no row; 70,000:
  // outside every slice, keyed 0, a leftover. Both builders chain the long
  // labels the same way.
  const std::string forty(40000, 'a'), seventy(70000, 'b');
  const vocab::Vocab v = vocab::Vocab::create({{0, forty}, {1, seventy}, {2, "c"}});
  for (bool direct : {true, false}) {
    artifact::DynamicMaskVocab vocab = vocab_of(v);
    prepare_llg_slice_leftovers(v.entries(), vocab, SliceLeftoverSwitches{});
    EXPECT_EQ(vocab.llg_master_max_safe_chars(), 0x7FFF);
    const auto& safe = *vocab.llg_slice(kSafeSliceCacheId);
    EXPECT_TRUE(bit(safe.slice_original_token_words.span(), 0));
    EXPECT_FALSE(bit(safe.slice_original_token_words.span(), 1));
    for (const auto& row : vocab.llg_master_admitted_words()) {
      EXPECT_FALSE(bit(row, 0) || bit(row, 1));
    }
    EXPECT_TRUE(bit(vocab.llg_master_admitted_words()[2], 2));
    std::map<std::string, std::uint16_t> key_of;
    for (const auto& [cls, canonical, bytes] : contents(*vocab.llg_slice(kMasterSliceCacheId)->trie)) key_of[bytes] = cls;
    EXPECT_EQ(key_of[forty], 0x7FFF);
    EXPECT_EQ(key_of[seventy], 0);
    const std::string longer = seventy + "x";
    std::vector<Ref> refs = {{0, 0, seventy}, {0, 1, longer}, {1, 2, forty}};
    const DynamicMaskTrie a = direct ? DynamicMaskTrie::from_partitioned_token_refs_direct(refs)
                                     : DynamicMaskTrie::from_partitioned_token_refs_per_group(refs);
    expect_same_trie(a, DynamicMaskTrie::from_partitioned_token_refs_per_group(refs));
  }
}

// An optional blank, then 1..n safe characters none of them white space.
bool is_word(std::string_view s, std::uint64_t n) {
  if (!s.empty() && s[0] == ' ') s.remove_prefix(1);
  const Scan rest = scan(s);
  return rest.radius > 0 && rest.radius <= n && s.find_first_of(" \t\r\n") == std::string_view::npos;
}

// A vocabulary's shared tables against a direct scan of its tokens: slice
// membership by model id, byte sets and longest lengths, master keys,
// admitted rows, the word slice's leftovers and the two small cells.
void expect_vocabulary_tables(const std::vector<std::pair<std::uint32_t, std::string>>& tokens, bool word_slice,
                              std::uint64_t n, const std::string& label) {
  SCOPED_TRACE(label);
  const vocab::Vocab v = vocab::Vocab::create(tokens);
  const artifact::DynamicMaskVocab vocab = artifact::runtime_dynamic_vocab_for_vocab(v);
  const auto artifacts = artifact::get_ordered_vocab_trie_artifacts_for_vocab(v).first;
  ASSERT_EQ(vocab.llg_slice_leftovers().size(), word_slice ? 4u : 3u);
  const auto& safe = *vocab.llg_slice(kSafeSliceCacheId);
  const auto& ws = *vocab.llg_slice(kWhitespaceSliceCacheId);
  const auto* word = vocab.llg_slice(kWordSliceCacheId);
  ASSERT_EQ(word != nullptr, word_slice);

  std::uint32_t max_chars = 0;
  for (const auto& [id, bytes] : tokens) max_chars = std::max(max_chars, scan(bytes).radius);
  EXPECT_EQ(vocab.llg_master_max_safe_chars(), max_chars);
  EXPECT_EQ(artifact::llg_master_max_safe_chars_for_artifacts(artifacts), max_chars);
  const auto& admitted = vocab.llg_master_admitted_words();
  ASSERT_EQ(admitted.size(), 2u * (max_chars + 1));

  std::map<std::string, std::uint16_t> key_of;
  for (const auto& [cls, canonical, bytes] : contents(*vocab.llg_slice(kMasterSliceCacheId)->trie)) key_of[bytes] = cls;
  std::set<std::string> left;
  if (word) {
    for (const auto& [cls, canonical, bytes] : contents(*word->trie)) left.insert(bytes);
  }
  std::set<std::string> expected_left;
  base::U8Set safe_bytes, ws_bytes, word_bytes;
  std::uint32_t longest_safe = 0, longest_ws = 0, longest_word = 0;
  for (const auto& [id, bytes] : tokens) {
    const Scan sc = scan(bytes);
    const bool w = word_slice && is_word(bytes, n);
    EXPECT_EQ(bit(safe.slice_original_token_words.span(), id), sc.radius > 0) << id;
    EXPECT_EQ(bit(ws.slice_original_token_words.span(), id), sc.whitespace) << id;
    if (word) EXPECT_EQ(bit(word->slice_original_token_words.span(), id), w) << id << " " << bytes;
    ASSERT_TRUE(key_of.count(bytes)) << id;
    EXPECT_EQ(key_of[bytes], sc.radius | (sc.whitespace ? 0x8000 : 0)) << id;
    for (std::uint32_t r = 0; r <= max_chars; ++r) {
      const bool in_safe = sc.radius > 0 && sc.radius <= r;
      EXPECT_EQ(bit(admitted[2 * r], id), in_safe) << id << " r=" << r;
      EXPECT_EQ(bit(admitted[2 * r + 1], id), in_safe || sc.whitespace) << id << " r=" << r;
    }
    const auto add = [&](base::U8Set& set, std::uint32_t& longest) {
      for (char c : bytes) set.insert(static_cast<std::uint8_t>(c));
      longest = std::max<std::uint32_t>(longest, bytes.size());
    };
    if (sc.radius > 0) add(safe_bytes, longest_safe);
    if (sc.whitespace) add(ws_bytes, longest_ws);
    if (w) add(word_bytes, longest_word);
    if (!w) expected_left.insert(bytes);
  }
  EXPECT_EQ(safe.slice_token_bytes, safe_bytes);
  EXPECT_EQ(artifact::llg_safe_slice_token_bytes_for_artifacts(artifacts), safe_bytes);
  EXPECT_EQ(ws.slice_token_bytes, ws_bytes);
  EXPECT_EQ(safe.slice_max_token_byte_len, longest_safe);
  EXPECT_EQ(ws.slice_max_token_byte_len, longest_ws);
  if (word) {
    EXPECT_EQ(word->slice_token_bytes, word_bytes);
    EXPECT_EQ(word->slice_max_token_byte_len, longest_word);
    EXPECT_EQ(left, expected_left);
  }
}

TEST(SliceLeftovers, VocabularyTablesMatchADirectScan) {
  std::mt19937 rng(74);
  const std::vector<std::string> pieces = {"a", "b", " ", "\n", "\t", "\"", "\\", "\x01", "\xc3\xa9", "\xff", "Z"};
  for (int round = 0; round < 40; ++round) {
    std::vector<std::pair<std::uint32_t, std::string>> tokens;
    std::uint32_t id = 0;
    std::size_t longest = 0;
    const int count = 1 + static_cast<int>(rng() % 60);
    for (int i = 0; i < count; ++i) {
      id += 1 + rng() % 40;  // gapped ids, some past several words
      std::string t;
      // Now and then a copy of an earlier token: aliases share one rank.
      if (!tokens.empty() && rng() % 6 == 0) {
        t = tokens[rng() % tokens.size()].second;
      } else {
        const int len = static_cast<int>(rng() % (round % 4 == 0 ? 24 : 7));
        for (int k = 0; k < len; ++k) t += pieces[rng() % (round % 3 == 0 ? 5 : pieces.size())];
      }
      longest = std::max(longest, t.size());
      tokens.emplace_back(id, t);
    }
    expect_vocabulary_tables(tokens, longest > 0, std::min<std::size_t>(longest, 16), "round " + std::to_string(round));
  }
}

TEST(SliceLeftovers, VocabularyTableSwitches) {
  // Longest token 40 bytes; letter runs of 17, 24 and 25 probe the bound.
  std::vector<std::pair<std::uint32_t, std::string>> tokens = {
      {0, "abc"}, {1, std::string(17, 'x')}, {2, " " + std::string(24, 'y')}, {3, std::string(25, 'z')},
      {4, std::string(40, 'w')}, {5, " "}, {6, "\n"}, {7, "a\"b"}, {8, "\xc3\xa9\xc3\xa9\xc3\xa9"}};
  const char* bound = "QUENLOR_EXPERIMENT_DIRECT_RESIDUAL_ASCII_WORD_SLICE_MAX_BYTES";
  const char* disable = "QUENLOR_DISABLE_DIRECT_RESIDUAL_WORD_SLICE";
  struct Case {
    const char* bound;
    const char* disable;
    bool word_slice;
    std::uint64_t n;
  };
  const Case cases[] = {{nullptr, nullptr, true, 16}, {"+24", nullptr, true, 24}, {"0", nullptr, true, 16},
                        {" 24 ", nullptr, true, 24},  {"-3", nullptr, true, 16},  {"99", nullptr, true, 40},
                        {nullptr, "0", false, 0},     {nullptr, "", false, 0}};
  for (const Case& c : cases) {
    const test_support::ScopedEnv b(bound, c.bound), d(disable, c.disable);
    expect_vocabulary_tables(tokens, c.word_slice, c.n,
                             std::string("bound=") + (c.bound ? c.bound : "unset") +
                                 " disable=" + (c.disable ? c.disable : "unset"));
  }
  // Without safe tokens: bound 0, rows "nothing" and "white space".
  expect_vocabulary_tables({{0, "\n"}, {1, "\"q"}, {2, "\t\t"}, {3, "\xff"}}, true, 2, "no safe tokens");
  const artifact::DynamicMaskVocab none =
      artifact::runtime_dynamic_vocab_for_vocab(vocab::Vocab::create({{0, "\n"}, {1, "\"q"}, {2, "\t\t"}}));
  EXPECT_EQ(none.llg_master_max_safe_chars(), 0);
  EXPECT_EQ(none.llg_master_admitted_words()[0], std::vector<std::uint32_t>{0});
  EXPECT_EQ(none.llg_master_admitted_words()[1], std::vector<std::uint32_t>{0b101});
}

void expect_same_slices(const artifact::DynamicMaskVocab& a, const artifact::DynamicMaskVocab& b) {
  EXPECT_EQ(a.llg_master_max_safe_chars(), b.llg_master_max_safe_chars());
  EXPECT_EQ(std::vector(a.llg_master_admitted_words().begin(), a.llg_master_admitted_words().end()),
            std::vector(b.llg_master_admitted_words().begin(), b.llg_master_admitted_words().end()));
  EXPECT_EQ(std::vector(a.llg_master_residual_ops().begin(), a.llg_master_residual_ops().end()),
            std::vector(b.llg_master_residual_ops().begin(), b.llg_master_residual_ops().end()));
  ASSERT_EQ(a.llg_slice_leftovers().size(), b.llg_slice_leftovers().size());
  for (std::size_t i = 0; i < a.llg_slice_leftovers().size(); ++i) {
    const auto& x = *a.llg_slice_leftovers()[i];
    const auto& y = *b.llg_slice_leftovers()[i];
    SCOPED_TRACE("slice " + std::to_string(x.cache_id));
    EXPECT_EQ(x.cache_id, y.cache_id);
    expect_same_trie(*x.trie, *y.trie);
    EXPECT_EQ(std::vector(x.slice_original_token_words.begin(), x.slice_original_token_words.end()),
              std::vector(y.slice_original_token_words.begin(), y.slice_original_token_words.end()));
    EXPECT_EQ(std::vector(x.subtree_original_tokens.begin(), x.subtree_original_tokens.end()),
              std::vector(y.subtree_original_tokens.begin(), y.subtree_original_tokens.end()));
    EXPECT_EQ(x.slice_token_bytes, y.slice_token_bytes);
    EXPECT_EQ(x.slice_max_token_byte_len, y.slice_max_token_byte_len);
  }
}

// A vocabulary large enough that its slices are built beside its trie gets
// the tables of the build one after the other, with the word slice and
// without, inside a cancelled task group too; past the admitted-word bound
// both builds refuse with the same message.
TEST(SliceLeftovers, SlicesBuiltBesideTheTrieMatchTheOnesBuiltAfter) {
  std::mt19937 rng(2024);
  const std::vector<std::string> pieces = {"a", "b", " ", "\n", "\"", "\\", "\x01", "\xc3\xa9", "\xff", "Zq"};
  std::vector<std::pair<std::uint32_t, std::string>> tokens;
  std::uint32_t id = 0;
  for (int i = 0; i < 9000; ++i) {
    id += 1 + rng() % 3;
    std::string t;
    if (!tokens.empty() && rng() % 9 == 0) {
      t = tokens[rng() % tokens.size()].second;  // an alias of an earlier token
    } else {
      for (std::size_t k = rng() % (i % 50 == 0 ? 40 : 8); k > 0; --k) t += pieces[rng() % pieces.size()];
    }
    tokens.emplace_back(id, t);
  }
  const vocab::Vocab v = vocab::Vocab::create(tokens);
  const auto artifacts = artifact::get_ordered_vocab_trie_artifacts_for_vocab(v).first;
  ASSERT_GE(artifacts.ordered_vocab->token_bytes.size(), 4096u);
  const auto after = [&] {
    artifact::DynamicMaskVocab out = artifact::prepared_runtime_dynamic_vocab(artifacts)->fresh_runtime_instance();
    prepare_llg_slice_leftovers_for_ranks(artifacts.ordered_vocab->token_bytes, out,
                                          SliceLeftoverSwitches::for_vocabulary_from_env());
    return out;
  };
  for (const char* disable : {static_cast<const char*>(nullptr), "1"}) {
    const test_support::ScopedEnv d("QUENLOR_DISABLE_DIRECT_RESIDUAL_WORD_SLICE", disable);
    SCOPED_TRACE(disable ? "no word slice" : "word slice");
    const artifact::DynamicMaskVocab expected = after();
    ASSERT_EQ(expected.llg_slice_leftovers().size(), disable ? 3u : 4u);
    expect_same_slices(*artifact::prepared_runtime_dynamic_vocab_with_llg(artifacts), expected);
    artifact::SharedDynamicMaskVocab cancelled;
    fork_safe::testing::in_cancelled_group([&] { cancelled = artifact::prepared_runtime_dynamic_vocab_with_llg(artifacts); });
    ASSERT_NE(cancelled, nullptr);
    expect_same_slices(*cancelled, expected);
    // A vocabulary of its own, whose artifacts are built with the slices
    // beside the prefix tree; once in a cancelled group.
    for (const bool cancel : {false, true}) {
      const vocab::Vocab fresh = vocab::Vocab::create(tokens);
      const auto early = [&] { return artifact::get_ordered_vocab_trie_artifacts_with_llg_vocab(fresh).first; };
      const artifact::OrderedVocabTrieArtifacts got = cancel ? [&] {
        std::optional<artifact::OrderedVocabTrieArtifacts> out;
        fork_safe::testing::in_cancelled_group([&] { out = early(); });
        return *out;
      }() : early();
      ASSERT_NE(got.prepared_dynamic_vocab_with_llg->get(), nullptr);
      expect_same_slices(**got.prepared_dynamic_vocab_with_llg->get(), expected);
      EXPECT_EQ(artifact::prepared_llg_dynamic_vocab(fresh), *got.prepared_dynamic_vocab_with_llg->get());
    }
  }
  const test_support::ScopedEnv bound("QUENLOR_LLG_MASTER_ADMITTED_WORDS_MAX_BYTES", "1024");
  std::string serial_error, beside_error;
  try {
    (void)after();
  } catch (const std::exception& e) {
    serial_error = e.what();
  }
  try {
    (void)artifact::prepared_runtime_dynamic_vocab_with_llg(artifacts);
  } catch (const std::exception& e) {
    beside_error = e.what();
  }
  EXPECT_NE(serial_error.find("QUENLOR_LLG_MASTER_ADMITTED_WORDS_MAX_BYTES"), std::string::npos) << serial_error;
  EXPECT_EQ(beside_error, serial_error);
  // Refused while the artifacts are built, the slices are built again by
  // the next call once the bound allows them.
  const vocab::Vocab fresh = vocab::Vocab::create(tokens);
  std::string early_error;
  try {
    (void)artifact::get_ordered_vocab_trie_artifacts_with_llg_vocab(fresh);
  } catch (const std::exception& e) {
    early_error = e.what();
  }
  EXPECT_EQ(early_error, serial_error);
  const test_support::ScopedEnv lifted("QUENLOR_LLG_MASTER_ADMITTED_WORDS_MAX_BYTES", nullptr);
  expect_same_slices(*artifact::prepared_llg_dynamic_vocab(fresh), after());
}

// Compiles share the tables: every instance of one vocabulary hands out
// the same slices, and a constraint's own preparation leaves them alone.
TEST(SliceLeftovers, VocabularyTablesAreShared) {
  const vocab::Vocab v = vocab::Vocab::create({{0, "ab"}, {1, " "}, {2, "c d"}});
  artifact::DynamicMaskVocab first = artifact::runtime_dynamic_vocab_for_vocab(v);
  const artifact::DynamicMaskVocab second = artifact::runtime_dynamic_vocab_for_vocab(v);
  ASSERT_EQ(first.llg_slice_leftovers().size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(first.llg_slice_leftovers()[i], second.llg_slice_leftovers()[i]);
  const auto* before = first.llg_slice_leftovers()[0].get();
  prepare_llg_slice_leftovers(v.entries(), first, SliceLeftoverSwitches{});
  EXPECT_EQ(first.llg_slice_leftovers().size(), 4u);
  EXPECT_EQ(first.llg_slice_leftovers()[0].get(), before);
}

// The packed skip of every walk edge, of the vocabulary trie and of every
// slice trie, against the chain of lookups it replaces: the edge's child,
// the op start past its subtree, the child's token range as a full-walk
// marker position (the root's own token has no marker) and its subtree
// original tokens.
void expect_skips_match_the_chain(const DynamicMaskTrie& trie, std::span<const artifact::DeadSubtreeSkip> skips,
                                  std::span<const std::uint32_t> offsets, std::span<const std::uint32_t> originals,
                                  const std::string& what) {
  ASSERT_EQ(skips.size(), trie.walk_edges.size()) << what;
  const bool root_token = trie.nodes[0].token_id.has_value();
  for (std::size_t e = 0; e < skips.size(); ++e) {
    const auto& edge = trie.walk_edges[e];
    const auto& child = trie.nodes[edge.child];
    EXPECT_EQ(skips[e].resume_op, trie.full_walk_edge_op_starts[edge.subtree_end]) << what << " edge " << e;
    EXPECT_EQ(skips[e].marker_end, child.subtree_token_end - (root_token && child.subtree_token_end > 0 ? 1 : 0))
        << what << " edge " << e;
    const auto run = originals.subspan(skips[e].original_start, skips[e].original_end - skips[e].original_start);
    const auto expected = originals.subspan(offsets[child.subtree_token_start],
                                            offsets[child.subtree_token_end] - offsets[child.subtree_token_start]);
    EXPECT_TRUE(std::equal(run.begin(), run.end(), expected.begin(), expected.end())) << what << " edge " << e;
  }
}

TEST(SliceLeftovers, DeadSubtreeSkipsMatchTheWalkEdges) {
  // An empty token (the root's own), aliases, gapped ids, multi-byte and
  // whitespace tokens, so every slice trie has groups and nesting.
  const std::vector<std::pair<std::uint32_t, std::string>> tokens = {
      {0, ""},    {1, "   "}, {2, "\n"},  {3, "a\"b"}, {4, "ab"},    {5, "ab"},   {6, "abc"},  {7, " hi"},
      {8, "\xc3\xa9"}, {9, " "},  {40, "\xff"}, {41, "a"},     {42, "abd"}, {43, "hello"}, {44, "\t \n"}};
  std::mt19937 rng(5);
  std::vector<std::pair<std::uint32_t, std::string>> random;
  for (std::uint32_t id = 0; id < 300; ++id) {
    std::string s;
    for (int k = 0, n = 1 + static_cast<int>(rng() % 6); k < n; ++k) s.push_back("ab \"\n\xc3"[rng() % 6]);
    random.emplace_back(id * 2, s);
  }
  for (const auto& list : {tokens, random}) {
    const vocab::Vocab v = vocab::Vocab::create(list);
    artifact::DynamicMaskVocab vocab = vocab_of(v);
    prepare_llg_slice_leftovers(v.entries(), vocab, SliceLeftoverSwitches{});
    expect_skips_match_the_chain(*vocab.trie(), vocab.dead_subtree_skips().span(),
                                 vocab.subtree_original_token_offsets().span(),
                                 vocab.subtree_original_tokens().span(), "vocabulary");
    ASSERT_FALSE(vocab.llg_slice_leftovers().empty());
    for (const auto& slice : vocab.llg_slice_leftovers()) {
      expect_skips_match_the_chain(*slice->trie, slice->dead_subtree_skips.span(),
                                   slice->subtree_original_token_offsets.span(),
                                   slice->subtree_original_tokens.span(),
                                   "slice " + std::to_string(slice->cache_id));
    }
  }
}

// The bytes a record's dynamic vocabulary is saved as.
std::vector<std::uint8_t> saved_vocab_bytes(const artifact::DynamicMaskVocab& vocab) {
  std::vector<std::uint8_t> out;
  base::RecordWriter w(out);
  save::dynamic_vocab_artifact(vocab, false)->write_record(w);
  return out;
}

SliceLeftoverSwitches master_road(bool deferred) {
  SliceLeftoverSwitches s = SliceLeftoverSwitches::for_vocabulary_from_env();
  s.deferred_master_trie = deferred;
  return s;
}

void expect_same_slice_lists(const artifact::DynamicMaskVocab& a, const artifact::DynamicMaskVocab& b) {
  expect_same_slices(a, b);
  for (std::size_t i = 0; i < a.llg_slice_leftovers().size() && i < b.llg_slice_leftovers().size(); ++i) {
    const auto& x = *a.llg_slice_leftovers()[i];
    const auto& y = *b.llg_slice_leftovers()[i];
    EXPECT_EQ(std::vector(x.full_walk_token_markers.begin(), x.full_walk_token_markers.end()),
              std::vector(y.full_walk_token_markers.begin(), y.full_walk_token_markers.end()));
    EXPECT_EQ(std::vector(x.subtree_original_token_offsets.begin(), x.subtree_original_token_offsets.end()),
              std::vector(y.subtree_original_token_offsets.begin(), y.subtree_original_token_offsets.end()));
  }
  EXPECT_EQ(saved_vocab_bytes(a), saved_vocab_bytes(b));
}

// A master slice built on its first read has the tables and the saved
// bytes of one built with the other slices, on both preparation roads, on
// a grammar-quotiented record, and on odd vocabularies: "" alone, 0x00 and
// 0xFF bytes with aliases, a token past the key range and one past the
// slices' counts, random ones, and one large enough that the slices are
// built beside the trie. Reading another slice or copying the record
// builds nothing; the build then shows in every copy.
TEST(SliceLeftovers, DeferredMasterSliceMatchesTheOneBuiltWithTheOthers) {
  std::mt19937 rng(27);
  const std::vector<std::string> pieces = {"a", "b", " ", "\n", "\"", "\\", std::string(1, '\0'), "\xc3\xa9", "\xff"};
  const auto random_tokens = [&](std::size_t n) {
    std::vector<std::pair<std::uint32_t, std::string>> out;
    for (std::uint32_t id = 0; id < n; ++id) {
      std::string t;
      for (std::size_t k = 1 + rng() % 7; k > 0; --k) t += pieces[rng() % pieces.size()];
      out.emplace_back(id * 2 + rng() % 2, t);
    }
    return out;
  };
  const std::vector<std::pair<std::string, std::vector<std::pair<std::uint32_t, std::string>>>> cases = {
      {"empty token only", {{0, ""}}},
      {"odd bytes and aliases", {{0, ""}, {1, std::string("\0a", 2)}, {2, "\xff"}, {5, "\xff"}, {6, " "}, {7, "\xff"}}},
      {"long safe tokens", {{0, "a"}, {1, std::string(40000, 'b')}, {2, std::string(70000, 'c')}, {3, " \n"}}},
      {"random", random_tokens(600)},
      {"beside the trie", random_tokens(5000)},
  };
  for (const auto& [name, tokens] : cases) {
    SCOPED_TRACE(name);
    const vocab::Vocab v = vocab::Vocab::create(tokens);
    const auto artifacts = artifact::get_ordered_vocab_trie_artifacts_for_vocab(v).first;
    for (const int road : {0, 1, 2}) {
      SCOPED_TRACE(road == 0 ? "entries" : road == 1 ? "ranks" : "quotiented");
      const auto prepared = [&](bool deferred) {
        artifact::DynamicMaskVocab out =
            road == 1 ? artifact::prepared_runtime_dynamic_vocab(artifacts)->fresh_runtime_instance() : vocab_of(v);
        out.set_grammar_quotiented(road == 2);
        if (road == 1) {
          prepare_llg_slice_leftovers_for_ranks(artifacts.ordered_vocab->token_bytes, out, master_road(deferred));
        } else {
          prepare_llg_slice_leftovers(v.entries(), out, master_road(deferred));
        }
        return out;
      };
      const artifact::DynamicMaskVocab eager = prepared(false);
      const artifact::DynamicMaskVocab deferred = prepared(true);
      EXPECT_FALSE(eager.llg_master_slice_deferred());
      EXPECT_TRUE(deferred.llg_master_slice_deferred());
      EXPECT_TRUE(deferred.has_llg_slice(kMasterSliceCacheId));
      // Preparing a record that has its slices installs nothing more and
      // builds nothing.
      artifact::DynamicMaskVocab again = deferred.fresh_runtime_instance();
      if (road == 1) {
        prepare_llg_slice_leftovers_for_ranks(artifacts.ordered_vocab->token_bytes, again, master_road(true));
      } else {
        prepare_llg_slice_leftovers(v.entries(), again, master_road(true));
      }
      EXPECT_TRUE(deferred.llg_master_slice_deferred());
      EXPECT_EQ(deferred.llg_slice(kSafeSliceCacheId)->slice_original_token_words.size(),
                eager.llg_slice(kSafeSliceCacheId)->slice_original_token_words.size());
      const artifact::DynamicMaskVocab copy = deferred.fresh_runtime_instance();
      EXPECT_TRUE(copy.llg_master_slice_deferred());
      expect_same_slice_lists(copy, eager);
      EXPECT_FALSE(deferred.llg_master_slice_deferred());
      EXPECT_EQ(deferred.llg_slice(kMasterSliceCacheId), copy.llg_slice(kMasterSliceCacheId));
    }
    // The vocabulary's own tables: deferred from the environment unless
    // switched off, and built now for the dynamic engine.
    for (const char* disable : {static_cast<const char*>(nullptr), "1"}) {
      const test_support::ScopedEnv d("QUENLOR_DISABLE_DEFERRED_MASTER_SLICE_TRIE", disable);
      for (const bool master_now : {false, true}) {
        const vocab::Vocab fresh = vocab::Vocab::create(tokens);
        const auto got = artifact::get_ordered_vocab_trie_artifacts_with_llg_vocab(fresh, false, master_now).first;
        const artifact::DynamicMaskVocab& vocab = **got.prepared_dynamic_vocab_with_llg->get();
        EXPECT_EQ(vocab.llg_master_slice_deferred(), disable == nullptr && !master_now);
        artifact::DynamicMaskVocab expected = artifact::prepared_runtime_dynamic_vocab(artifacts)->fresh_runtime_instance();
        prepare_llg_slice_leftovers_for_ranks(artifacts.ordered_vocab->token_bytes, expected, master_road(false));
        expect_same_slice_lists(vocab, expected);
      }
    }
  }
}

// A deferred build that fails reaches its reader and leaves nothing: other
// slices still read, and the next read builds again. Readers racing on a
// fresh record share one build.
TEST(SliceLeftovers, DeferredMasterBuildFailsCleanlyAndRunsOnce) {
  const vocab::Vocab v = vocab::Vocab::create({{0, "ab"}, {1, " "}, {2, "c d"}, {3, "ab"}, {4, "\""}});
  artifact::DynamicMaskVocab eager = vocab_of(v);
  prepare_llg_slice_leftovers(v.entries(), eager, master_road(false));
  // Held by the build's inputs only: gone once a build has succeeded.
  std::weak_ptr<int> inputs_alive;
  const auto deferred_with = [&](std::function<void()> before) {
    const auto held = std::make_shared<int>(0);
    inputs_alive = held;
    std::vector<artifact::DynamicMaskSliceInput> inputs;
    for (const auto& s : eager.llg_slice_leftovers()) {
      artifact::DynamicMaskSliceInput in{s->cache_id, s->dfa, s->trie, s->slice_original_token_words,
                                         s->slice_token_bytes, s->slice_max_token_byte_len};
      if (s->cache_id == kMasterSliceCacheId) {
        in.trie = nullptr;
        in.deferred_trie = [trie = s->trie, before, held] {
          before();
          return trie;
        };
      }
      inputs.push_back(std::move(in));
    }
    artifact::DynamicMaskVocab out = vocab_of(v);
    out.set_llg_master_admitted_words(eager.llg_master_max_safe_chars(),
                                      std::vector(eager.llg_master_admitted_words().begin(),
                                                  eager.llg_master_admitted_words().end()));
    out.set_llg_slice_leftovers(std::move(inputs));
    return out;
  };
  int calls = 0;
  const artifact::DynamicMaskVocab failing = deferred_with([&] {
    if (calls++ == 0) throw std::runtime_error("first build fails");
  });
  EXPECT_THROW((void)failing.llg_slice(kMasterSliceCacheId), std::runtime_error);
  EXPECT_TRUE(failing.llg_master_slice_deferred());
  EXPECT_FALSE(inputs_alive.expired());
  EXPECT_NE(failing.llg_slice(kWhitespaceSliceCacheId), nullptr);
  expect_same_slice_lists(failing, eager);
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(inputs_alive.expired());

  std::atomic<int> builds{0};
  const artifact::DynamicMaskVocab raced = deferred_with([&] {
    ++builds;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  });
  std::vector<const artifact::DynamicMaskSliceTrie*> seen(8, nullptr);
  std::vector<std::thread> readers;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    readers.emplace_back([&, i] {
      const artifact::DynamicMaskVocab copy = raced.fresh_runtime_instance();
      seen[i] = i % 2 == 0 ? copy.llg_slice(kMasterSliceCacheId) : copy.llg_slice_leftovers()[2].get();
    });
  }
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(builds.load(), 1);
  EXPECT_NE(seen[0], nullptr);
  for (const auto* slice : seen) EXPECT_EQ(slice, seen[0]);
}

}  // namespace
}  // namespace quenlor::runtime
