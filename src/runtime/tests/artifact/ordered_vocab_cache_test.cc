// The process-wide ordered-vocabulary cache of bare token maps and the
// proper-prefix query, under the cache settings a ctest entry sets.
// QUENLOR_TEST_EXPECT_ORDERED_VOCAB_CACHE names what the settings mean:
// "on" (capacity 4), "capacity2", or "off" (switch or capacity 0).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "quenlor/fork_safe/testing/cancelled_group.h"
#include "quenlor/vocab/vocab.h"
#include "runtime/artifact/dynamic_mask_trie.h"
#include "runtime/artifact/runtime_dynamic_vocab.h"

namespace quenlor::runtime::artifact {
namespace {

constexpr std::uint32_t kSpellsNothing = 0xFFFFFFFFu;

std::string expected_mode() {
  const char* mode = std::getenv("QUENLOR_TEST_EXPECT_ORDERED_VOCAB_CACHE");
  return mode == nullptr ? "on" : mode;
}

OrderedVocabCacheStatus status_of(const TokenMap& tokens) { return get_ordered_vocab_trie_artifacts(tokens).second.status; }

TEST(OrderedVocabCache, RecencyAndSettings) {
  const TokenMap a = {{0, "a"}, {1, "ab"}};
  const TokenMap b = {{0, "b"}, {3, "b"}};
  const TokenMap c = {{7, "\xff"}, {2, "a\0"}};
  using S = OrderedVocabCacheStatus;
  const std::string mode = expected_mode();
  forget_ordered_vocab_cache_for_testing();  // whatever ran before in this process
  if (mode == "off") {
    const auto [artifacts, profile] = get_ordered_vocab_trie_artifacts(a);
    EXPECT_EQ(profile.status, S::disabled);
    EXPECT_EQ(status_of(a), S::disabled);
    EXPECT_EQ(artifacts.ordered_vocab->token_bytes, (std::vector<std::string>{"a", "ab"}));
    return;
  }
  EXPECT_EQ(status_of(a), S::miss);
  EXPECT_EQ(status_of(b), S::miss);
  const auto [hit, profile] = get_ordered_vocab_trie_artifacts(a);
  EXPECT_EQ(profile.status, S::hit);
  EXPECT_EQ(profile.cache_entries, 2u);
  EXPECT_EQ(status_of(c), S::miss);
  // Capacity 2 evicted B, the least recently used; A and C stay.
  EXPECT_EQ(status_of(c), S::hit);
  EXPECT_EQ(status_of(a), S::hit);
  EXPECT_EQ(status_of(b), mode == "capacity2" ? S::miss : S::hit);
  // A hit shares the entry's ordered vocabulary and tree.
  const auto again = get_ordered_vocab_trie_artifacts(a).first;
  EXPECT_EQ(again.ordered_vocab, hit.ordered_vocab);
  EXPECT_EQ(&again.prefix_tree(), &hit.prefix_tree());
}

TEST(OrderedVocabCache, OrderedVocabOfBareMaps) {
  const auto [empty, _] = get_ordered_vocab_trie_artifacts({});
  EXPECT_EQ(empty.ordered_vocab->vocab_size, 0u);
  EXPECT_TRUE(empty.ordered_vocab->token_bytes.empty());
  const TokenMap tokens = {{9, "b"}, {4, std::string("a\0", 2)}, {2, "a"}, {5, "b"}, {1, "\xff"}};
  const OrderedVocab ordered = build_ordered_vocab(tokens);
  EXPECT_EQ(ordered.vocab_size, 10u);
  EXPECT_EQ(ordered.token_bytes, (std::vector<std::string>{"a", std::string("a\0", 2), "b", "\xff"}));
  EXPECT_EQ(*ordered.token_groups, (AliasLists{{2}, {4}, {5, 9}, {1}}));
  ASSERT_NE(ordered.token_ranks, nullptr);
  EXPECT_EQ(*ordered.token_ranks, (std::vector<std::uint32_t>{kSpellsNothing, 3, 0, kSpellsNothing, 1, 2,
                                                               kSpellsNothing, kSpellsNothing, kSpellsNothing, 2}));
  // Ids far above the token count get no rank array: it would span the id
  // range (gigabytes for an id near 2^32) before any limit could answer.
  const OrderedVocab sparse = build_ordered_vocab(TokenMap{{0, "a"}, {1, "b"}, {4'000'000'000u, "ab"}});
  EXPECT_EQ(sparse.vocab_size, 4'000'000'001u);
  EXPECT_EQ(sparse.token_ranks, nullptr);
  EXPECT_EQ(*sparse.token_groups, (AliasLists{{0}, {4'000'000'000u}, {1}}));
  // The cache checks a sparse entry by its groups; a changed spelling misses.
  const TokenMap sparse_map = {{0, "a"}, {1, "b"}, {4'000'000'000u, "ab"}};
  const auto [first, first_profile] = get_ordered_vocab_trie_artifacts(sparse_map);
  const auto [again, again_profile] = get_ordered_vocab_trie_artifacts(sparse_map);
  EXPECT_EQ(again.ordered_vocab->token_bytes, (std::vector<std::string>{"a", "ab", "b"}));
  if (expected_mode() != "off") {
    EXPECT_EQ(again_profile.status, OrderedVocabCacheStatus::hit);
    EXPECT_EQ(get_ordered_vocab_trie_artifacts({{0, "a"}, {1, "c"}, {4'000'000'000u, "ab"}}).second.status,
              OrderedVocabCacheStatus::miss);
  }
  // The content hash depends on ids, lengths and bytes.
  EXPECT_NE(ordered_vocab_content_hash({{0, "ab"}}), ordered_vocab_content_hash({{1, "ab"}}));
  EXPECT_NE(ordered_vocab_content_hash({{0, "ab"}}), ordered_vocab_content_hash({{0, "ba"}}));
  EXPECT_NE(ordered_vocab_content_hash({{0, "abcdefghijklmno"}}), ordered_vocab_content_hash({{0, "abcdefghijklmnp"}}));
}

// Strings that agree on their first eight bytes, end in zero bytes or are
// shorter than eight: the ranks follow the plain byte order with ids for ties.
TEST(OrderedVocabCache, RanksFollowByteOrderPastTheHeads) {
  const std::string z(1, '\0');
  const std::vector<std::string> spellings = {
      "", z, z + z, "a", "a" + z, "a" + z + z, "a" + z + "b", "ab", "abcdefgh", "abcdefgh" + z, "abcdefghi",
      "abcdefgh" + z + "x", "abcdefgz", "abcdefg", "abcdefg" + z, "\xff", "\xff\xff\xff\xff\xff\xff\xff\xff\xff", "b"};
  TokenMap tokens;
  std::uint32_t id = 0;
  for (const std::string& s : spellings) {
    tokens[id++] = s;
    tokens[id + 40] = s;  // a second id spelling the same bytes
  }
  std::vector<std::string> expected(spellings);
  std::sort(expected.begin(), expected.end());
  const OrderedVocab ordered = build_ordered_vocab(tokens);
  EXPECT_EQ(ordered.token_bytes, expected);
  for (std::size_t rank = 0; rank < expected.size(); ++rank) {
    const auto& group = (*ordered.token_groups)[rank];
    ASSERT_EQ(group.size(), 2u);
    EXPECT_LT(group[0], group[1]);
    EXPECT_EQ(tokens.at(group[0]), expected[rank]);
  }
}

// A list long enough for the parallel sort, drawn so that heads often tie:
// shared eight-byte prefixes, zero bytes, bytes at and above 0x80, short and
// empty spellings, and spellings shared by several ids. The ranks, groups and
// id -> rank array are those of a plain sort by (bytes, id), also when built
// inside a cancelled task group.
TEST(OrderedVocabCache, RandomListsRankAsAPlainSort) {
  std::mt19937 rng(4242);
  const char alphabet[] = {'\0', '\x01', 'a', '\x7f', '\x80', '\xff'};
  for (const std::size_t size : {std::size_t{3000}, std::size_t{40000}}) {
    std::vector<std::string> pool;
    for (std::size_t i = 0; i < size / 3; ++i) {
      std::string s = rng() % 2 ? "abcdefgh" : "";  // half share a full head
      const std::size_t length = rng() % 12;
      for (std::size_t k = 0; k < length; ++k) s.push_back(alphabet[rng() % sizeof alphabet]);
      pool.push_back(s);
    }
    TokenMap tokens;
    for (std::uint32_t id = 0; tokens.size() < size; id += 1 + rng() % 2) tokens[id] = pool[rng() % pool.size()];
    std::vector<std::pair<std::string, std::uint32_t>> sorted;
    for (const auto& [id, bytes] : tokens) sorted.emplace_back(bytes, id);
    std::sort(sorted.begin(), sorted.end());
    std::vector<std::string> expected_bytes;
    std::vector<std::vector<std::uint32_t>> expected_groups;
    for (const auto& [bytes, id] : sorted) {
      if (expected_bytes.empty() || expected_bytes.back() != bytes) {
        expected_bytes.push_back(bytes);
        expected_groups.emplace_back();
      }
      expected_groups.back().push_back(id);
    }
    OrderedVocab cancelled;
    fork_safe::testing::in_cancelled_group([&] { cancelled = build_ordered_vocab(tokens); });
    ASSERT_EQ(cancelled.token_bytes, expected_bytes) << size;
    const OrderedVocab ordered = build_ordered_vocab(tokens);
    ASSERT_EQ(ordered.token_bytes, expected_bytes) << size;
    ASSERT_EQ(*ordered.token_groups, AliasLists(expected_groups)) << size;
    ASSERT_NE(ordered.token_ranks, nullptr);
    for (std::size_t rank = 0; rank < expected_groups.size(); ++rank) {
      for (const std::uint32_t id : expected_groups[rank]) ASSERT_EQ((*ordered.token_ranks)[id], rank);
    }
  }
}

TEST(OrderedVocabCache, ProfileLine) {
  OrderedVocabCacheProfile p;
  p.probe_ns = 1500000;
  p.cache_entries = 2;
  p.capacity = 4;
  p.status = OrderedVocabCacheStatus::hit;
  EXPECT_EQ(ordered_vocab_cache_profile_line(p),
            "[quenlor/profile][ordered_vocab_cache] status=hit probe_ms=1.500 verify_ms=0.000 ordered_vocab_ms=0.000 "
            "vocab_prefix_tree_ms=0.000 cache_entries=2 capacity=4");
}

// Tokens "a" + one letter have a proper prefix ending in 'a'; the others
// start with 'b' and hold no 'a'.
vocab::Vocab prefix_vocab(std::size_t total, std::size_t with_a) {
  std::vector<std::pair<std::uint32_t, std::string>> pairs;
  for (std::size_t i = 0; i < total; ++i) {
    std::string s = i < with_a ? "a" : "b";
    for (std::size_t k = i; k > 0; k /= 20) s += static_cast<char>('c' + k % 20);
    if (i < with_a && s.size() == 1) s += "c";
    pairs.emplace_back(static_cast<std::uint32_t>(i), s);
  }
  return vocab::Vocab::create(pairs);
}

TEST(OrderedVocabCache, ProperPrefixCandidates) {
  vocab::PrefixTreeByteSet a;
  a.insert('a');
  struct Case {
    std::size_t total, with_a;
    bool answered;
  };
  // The limit is max(count / 4, 64): 64 for 259 tokens, 250 for 1000.
  // Both walks (the mask trie's, the prefix tree's) answer alike.
  for (const bool from_mask_trie : {true, false})
  for (const Case& k : {Case{259, 10, true}, Case{259, 80, false}, Case{1000, 80, true}, Case{1000, 300, false}}) {
    const vocab::Vocab v = prefix_vocab(k.total, k.with_a);
    EXPECT_EQ(prepared_proper_prefix_byte_candidates(v, a, from_mask_trie), std::nullopt) << "never builds";
    get_ordered_vocab_trie_artifacts_for_vocab(v);
    const auto got = prepared_proper_prefix_byte_candidates(v, a, from_mask_trie);
    if (expected_mode() == "off") {
      EXPECT_EQ(got, std::nullopt);
      continue;
    }
    ASSERT_EQ(got.has_value(), k.answered) << k.total << " " << k.with_a;
    if (!got) continue;
    std::vector<std::uint32_t> want;
    for (std::uint32_t i = 0; i < k.with_a; ++i) want.push_back(i);
    EXPECT_EQ(*got, want);
  }
}

// The mask trie's walk gives the prefix tree's ids, on byte sets that hit
// an edge's last byte (leaving out the child's own token), an inner byte, a
// chain's pieces (labels past 65,535 bytes) and nothing; with room to spare
// both answer, and a budget too small refuses on both.
TEST(OrderedVocabCache, MaskTrieProperPrefixWalkEqualsTheTree) {
  std::mt19937 rng(7);
  const std::string longest(140'000, 'x');
  std::vector<std::vector<std::string>> vocabs = {
      {},
      {""},
      {"", std::string("\0a", 2), "a", "a\xff", "ab", "abc", "b", "\xff", "\xff\xff"},
      {"x", longest.substr(0, 70'000), longest, longest + "a", "y" + longest.substr(0, 66'000) + "a"}};
  for (int k = 0; k < 20; ++k) {
    std::vector<std::string> v;
    for (int i = std::uniform_int_distribution<int>(1, 300)(rng); i > 0; --i) {
      std::string bytes;
      for (int n = std::uniform_int_distribution<int>(0, 6)(rng); n > 0; --n) {
        bytes.push_back(static_cast<char>("ab\0\xffyx"[std::uniform_int_distribution<int>(0, 5)(rng)]));
      }
      v.push_back(bytes);
    }
    vocabs.push_back(v);
  }
  for (std::size_t round = 0; round < vocabs.size(); ++round) {
    std::vector<std::string>& v = vocabs[round];
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    const vocab::VocabPrefixTree tree = build_ordered_vocab_prefix_tree(v);
    const DynamicMaskTrie trie = DynamicMaskTrie::from_ordered_token_bytes(v);
    for (const std::string set : {std::string("a"), std::string("b"), std::string("x"), std::string("y"), std::string("ab"),
                                  std::string(1, '\0'), std::string("\xff"), std::string(), std::string("q")}) {
      vocab::PrefixTreeByteSet bytes;
      for (const char c : set) bytes.insert(static_cast<std::uint8_t>(c));
      auto want = tree.token_ids_with_proper_prefix_byte(bytes, 1u << 30);
      auto got = mask_trie_ranks_with_proper_prefix_byte(trie, bytes, 1u << 30);
      ASSERT_TRUE(want && got) << round;
      std::sort(want->begin(), want->end());
      std::sort(got->begin(), got->end());
      EXPECT_EQ(*got, *want) << round << " " << set;
      EXPECT_EQ(mask_trie_ranks_with_proper_prefix_byte(trie, bytes, 0).has_value(), bytes.empty()) << round;
    }
  }
}

}  // namespace
}  // namespace quenlor::runtime::artifact
