// Tests of the compressed byte trie: its shape on small cases, its invariants
// and reachable sets against direct scans on random vocabularies, the bounded
// proper-prefix query against a brute-force scan, deep chains on a small
// stack, and the debug forms.
#include "quenlor/vocab/prefix_tree.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "quenlor/fork_safe/testing/cancelled_group.h"
#include "quenlor/invariant/invariant.h"

namespace quenlor::vocab {
namespace {

using Owned = std::vector<VocabPrefixTree::OwnedEntry>;

std::vector<std::size_t> ids_of(const IdRangeSet& set) {
  std::vector<std::size_t> out;
  set.for_each([&](std::size_t id) { out.push_back(id); });
  return out;
}

PrefixTreeByteSet byte_set(std::string_view bytes) {
  PrefixTreeByteSet set;
  for (char c : bytes) set.insert(static_cast<std::uint8_t>(c));
  return set;
}

std::vector<std::string> edges_of(const VocabPrefixTreeNode& node) {
  std::vector<std::string> out;
  for (const VocabPrefixTreeChild child : node.child_edges()) out.emplace_back(child.edge);
  return out;
}

TEST(VocabIdRangeSet, UnionCoalescesOverlappingAndAdjacentRanges) {
  IdRangeSet set = IdRangeSet::from_ranges({{9, 9}, {3, 4}, {5, 6}, {4, 5}, {11, 12}, {0, 0}, {12, 12}});
  EXPECT_EQ(std::vector<IdRange>(set.ranges().begin(), set.ranges().end()),
            (std::vector<IdRange>{{0, 0}, {3, 6}, {9, 9}, {11, 12}}));
  EXPECT_EQ(set.size(), 8u);
  EXPECT_EQ(ids_of(set), (std::vector<std::size_t>{0, 3, 4, 5, 6, 9, 11, 12}));
  for (std::size_t id = 0; id < 15; ++id) {
    EXPECT_EQ(set.contains(id), id == 0 || (id >= 3 && id <= 6) || id == 9 || id == 11 || id == 12) << id;
  }
  // Ranges already in order (as a tree's nodes give them) skip the sort:
  // containment, overlap, a shared start and adjacency merge as when shuffled.
  const std::vector<IdRange> in_order = {{0, 5}, {2, 3}, {3, 8}, {9, 9}, {11, 11}, {11, 14}, {20, 20}};
  std::vector<IdRange> shuffled(in_order.rbegin(), in_order.rend());
  for (const std::vector<IdRange>& given : {in_order, shuffled}) {
    const IdRangeSet merged = IdRangeSet::from_ranges(given);
    EXPECT_EQ(std::vector<IdRange>(merged.ranges().begin(), merged.ranges().end()),
              (std::vector<IdRange>{{0, 9}, {11, 14}, {20, 20}}));
    EXPECT_EQ(merged.size(), 15u);
  }
  const std::size_t top = SIZE_MAX;
  IdRangeSet edge = IdRangeSet::from_ranges({{top, top}, {top - 1, top - 1}});
  EXPECT_EQ(edge.ranges().size(), 1u);
  EXPECT_EQ(edge.size(), 2u);
}

TEST(VocabPrefixTree, SmallShapes) {
  VocabPrefixTree empty = VocabPrefixTree::build_owned({});
  EXPECT_FALSE(empty.root.has_token);
  EXPECT_TRUE(empty.root.children.empty());
  EXPECT_TRUE(empty.root.reachable_token_ids.empty());
  EXPECT_TRUE(empty.root.bytes_below.empty());
  EXPECT_EQ(empty.max_token_id, 0u);
  EXPECT_FALSE(empty.has_empty_string_token);

  VocabPrefixTree only_empty = VocabPrefixTree::build_owned({{7, ""}});
  EXPECT_TRUE(only_empty.root.has_token);
  EXPECT_EQ(only_empty.root.token_id, 7u);
  EXPECT_EQ(ids_of(only_empty.root.reachable_token_ids), (std::vector<std::size_t>{7}));
  EXPECT_EQ(only_empty.max_token_id, 7u);
  EXPECT_TRUE(only_empty.has_empty_string_token);
  EXPECT_TRUE(only_empty.root.children.empty());

  VocabPrefixTree abb = VocabPrefixTree::build_owned({{3, "b"}, {2, "ab"}, {1, "a"}});
  const VocabPrefixTreeNode& root = abb.root;
  EXPECT_EQ(edges_of(root), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(root.bytes_below, byte_set("ab"));
  const VocabPrefixTreeNode& a = root.children[0];
  EXPECT_EQ(a.prefix, "a");
  EXPECT_TRUE(a.has_token);
  EXPECT_EQ(a.token_id, 1u);
  EXPECT_EQ(edges_of(a), (std::vector<std::string>{"b"}));
  EXPECT_EQ(a.bytes_below, byte_set("b"));
  EXPECT_EQ(a.children[0].token_id, 2u);
  EXPECT_EQ(a.children[0].prefix, "ab");
  EXPECT_EQ(root.children[1].token_id, 3u);
  EXPECT_TRUE(root.children[1].children.empty());
  EXPECT_EQ(ids_of(root.reachable_token_ids), (std::vector<std::size_t>{1, 2, 3}));
  EXPECT_EQ(abb.max_token_id, 3u);

  VocabPrefixTree branch = VocabPrefixTree::build_owned({{1, "abc"}, {2, "abd"}});
  ASSERT_EQ(branch.root.children.size(), 1u);
  const VocabPrefixTreeNode& ab = branch.root.children[0];
  EXPECT_EQ(ab.prefix, "ab");
  EXPECT_FALSE(ab.has_token);
  EXPECT_EQ(edges_of(ab), (std::vector<std::string>{"c", "d"}));
  EXPECT_EQ(branch.root.bytes_below, byte_set("abcd"));

  // Heights: the longest token below, past the node's own prefix.
  EXPECT_EQ(empty.root.height, 0u);
  EXPECT_EQ(root.height, 2u);
  EXPECT_EQ(a.height, 1u);
  EXPECT_EQ(a.children[0].height, 0u);
  EXPECT_EQ(branch.root.height, 3u);
  EXPECT_EQ(ab.height, 1u);
  VocabPrefixTree uneven = VocabPrefixTree::build_owned({{1, "x"}, {2, "xyzzy"}, {3, "xq"}});
  EXPECT_EQ(uneven.root.height, 5u);
  EXPECT_EQ(uneven.root.children[0].height, 4u);
}

TEST(VocabPrefixTree, OwnedBuildMergesEqualStrings) {
  VocabPrefixTree tree = VocabPrefixTree::build_owned({{4, "x"}, {9, "y"}, {2, "x"}});
  ASSERT_EQ(tree.root.children.size(), 2u);
  EXPECT_EQ(tree.root.children[0].token_id, 2u);  // the later of the equal pair
  EXPECT_EQ(ids_of(tree.root.reachable_token_ids), (std::vector<std::size_t>{2, 9}));
  // The dropped id counts nowhere.
  VocabPrefixTree dropped = VocabPrefixTree::build_owned({{50, "x"}, {1, "x"}});
  EXPECT_EQ(dropped.max_token_id, 1u);
}

TEST(VocabPrefixTree, RejectsInputOutOfOrder) {
  using Entries = std::vector<VocabPrefixTree::Entry>;
  const Entries bad[] = {
      {{1, "b"}, {2, "a"}},
      {{1, "a"}, {2, "a"}},
      {{1, "ab"}, {2, "a"}},
      {{1, "a"}, {2, ""}},
  };
  for (const Entries& entries : bad) {
    EXPECT_THROW(VocabPrefixTree::build_presorted(entries), InternalInvariantViolation);
  }
  const Entries not_longer = {{1, "a"}, {2, "ab"}};
  EXPECT_THROW(VocabPrefixTree::build_children(not_longer, 1), InternalInvariantViolation);
  const Entries not_shared = {{1, "ab"}, {2, "bc"}};
  EXPECT_THROW(VocabPrefixTree::build_children(not_shared, 1), InternalInvariantViolation);
  const Entries fine = {{1, "ab"}, {2, "ac"}};
  EXPECT_EQ(VocabPrefixTree::build_children(fine, 1).size(), 2u);
}

// Random tokens over a small alphabet, so that prefixes are shared a lot (and
// some byte strings repeat); ids are distinct and in no relation to the bytes.
Owned random_vocab(std::mt19937& rng, std::size_t count, bool with_empty) {
  const std::string alphabet = std::string("abc\0\xff", 5);
  std::vector<std::size_t> ids(4 * count + 1);
  for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = i;
  std::shuffle(ids.begin(), ids.end(), rng);
  Owned out;
  for (std::size_t i = 0; i < count; ++i) {
    std::string bytes;
    std::size_t length = 1 + rng() % 6;
    for (std::size_t k = 0; k < length; ++k) bytes.push_back(alphabet[rng() % alphabet.size()]);
    out.emplace_back(ids[i], bytes);
  }
  if (with_empty) out.emplace_back(ids[count], "");
  return out;
}

// The token each distinct byte string keeps: the last one given.
std::map<std::string, std::size_t> expected_tokens(const Owned& entries) {
  std::map<std::string, std::size_t> out;
  for (const auto& [id, bytes] : entries) out[bytes] = id;
  return out;
}

// A random vocabulary of 1 to `max_count` tokens (and the empty token when
// `with_empty`), the tokens it keeps and its tree.
struct RandomTree {
  std::map<std::string, std::size_t> tokens;
  VocabPrefixTree tree;
};

RandomTree random_tree(std::mt19937& rng, std::size_t max_count, bool with_empty) {
  const Owned entries = random_vocab(rng, 1 + rng() % max_count, with_empty);
  return {expected_tokens(entries), VocabPrefixTree::build_owned(entries)};
}

// Checks every node against direct scans of the token list.
void check_tree(const VocabPrefixTree& tree, const std::map<std::string, std::size_t>& tokens) {
  std::size_t nodes_with_tokens = 0;
  std::vector<const VocabPrefixTreeNode*> stack{&tree.root};
  while (!stack.empty()) {
    const VocabPrefixTreeNode& node = *stack.back();
    stack.pop_back();
    std::set<std::size_t> reachable;
    PrefixTreeByteSet below;
    for (const auto& [bytes, id] : tokens) {
      if (bytes.compare(0, node.prefix.size(), node.prefix) != 0 || bytes.size() < node.prefix.size()) continue;
      reachable.insert(id);
      for (std::size_t i = node.prefix.size(); i < bytes.size(); ++i) below.insert(static_cast<std::uint8_t>(bytes[i]));
    }
    auto own = tokens.find(node.prefix);
    ASSERT_EQ(node.has_token, own != tokens.end()) << node.debug_string();
    if (node.has_token) {
      EXPECT_EQ(node.token_id, own->second);
      ++nodes_with_tokens;
    }
    std::vector<std::size_t> got = ids_of(node.reachable_token_ids);
    EXPECT_EQ(got, std::vector<std::size_t>(reachable.begin(), reachable.end())) << node.debug_string();
    EXPECT_EQ(node.reachable_token_ids.size(), reachable.size());
    EXPECT_EQ(node.bytes_below, below) << node.debug_string();
    if (&node != &tree.root) {
      EXPECT_TRUE(node.has_token || node.children.size() >= 2) << node.debug_string();
    }
    int previous_first = -1;
    for (const VocabPrefixTreeChild child : node.child_edges()) {
      ASSERT_FALSE(child.edge.empty());
      EXPECT_EQ(child.node->prefix.substr(0, node.prefix.size()), node.prefix);
      int first = static_cast<std::uint8_t>(child.edge[0]);
      EXPECT_GT(first, previous_first);
      previous_first = first;
      stack.push_back(child.node);
    }
  }
  EXPECT_EQ(nodes_with_tokens, tokens.size());
  std::size_t max_id = 0;
  for (const auto& [bytes, id] : tokens) max_id = std::max(max_id, id);
  EXPECT_EQ(tree.max_token_id, max_id);
  EXPECT_EQ(tree.has_empty_string_token, tokens.count("") == 1);
}

TEST(VocabPrefixTree, RandomVocabulariesMatchDirectScans) {
  std::mt19937 rng(12345);
  for (int round = 0; round < 30; ++round) {
    const auto [tokens, tree] = random_tree(rng, 200, round % 3 == 0);
    check_tree(tree, tokens);

    // Ids numbered in byte order give one range per node.
    std::vector<VocabPrefixTree::Entry> ordered;
    for (const auto& [bytes, id] : tokens) ordered.emplace_back(ordered.size(), bytes);
    VocabPrefixTree numbered = VocabPrefixTree::build_presorted(ordered);
    std::vector<const VocabPrefixTreeNode*> stack{&numbered.root};
    while (!stack.empty()) {
      const VocabPrefixTreeNode* node = stack.back();
      stack.pop_back();
      EXPECT_EQ(node->reachable_token_ids.ranges().size(), 1u);
      for (const VocabPrefixTreeNode& child : node->children) stack.push_back(&child);
    }
  }
}

// Ids of tokens holding a byte of `set` before their last byte, sorted.
// Whether two trees have the same nodes, field by field, in the same order.
void expect_same_tree(const VocabPrefixTreeNode& a, const VocabPrefixTreeNode& b) {
  std::vector<std::pair<const VocabPrefixTreeNode*, const VocabPrefixTreeNode*>> stack{{&a, &b}};
  while (!stack.empty()) {
    const auto [x, y] = stack.back();
    stack.pop_back();
    ASSERT_EQ(x->prefix, y->prefix);
    ASSERT_EQ(x->has_token, y->has_token) << x->prefix;
    ASSERT_EQ(x->token_id, y->token_id) << x->prefix;
    ASSERT_EQ(ids_of(x->reachable_token_ids), ids_of(y->reachable_token_ids)) << x->prefix;
    ASSERT_EQ(x->bytes_below, y->bytes_below) << x->prefix;
    ASSERT_EQ(x->height, y->height) << x->prefix;
    ASSERT_EQ(x->children.size(), y->children.size()) << x->prefix;
    for (std::size_t i = 0; i < x->children.size(); ++i) stack.emplace_back(&x->children[i], &y->children[i]);
  }
}

// A list large enough that the root's children are built side by side gives
// the tree of the one-pass build (`build_children` from the root), with and
// without the empty token, and over a wide and a one-byte first alphabet;
// also inside a cancelled task group.
TEST(VocabPrefixTree, LargeListBuildsTheOnePassTree) {
  std::mt19937 rng(777);
  for (const bool with_empty : {false, true}) {
    for (const int first_bytes : {256, 1}) {
      std::set<std::string> strings;
      while (strings.size() < 20000) {
        std::string bytes(1, static_cast<char>(rng() % first_bytes));
        const std::size_t length = rng() % 10;  // room for 20,000 strings below one first byte
        for (std::size_t k = 0; k < length; ++k) bytes.push_back("ab\0\xff"[rng() % 4]);
        strings.insert(bytes);
      }
      std::vector<VocabPrefixTree::Entry> entries;
      if (with_empty) entries.emplace_back(0, "");
      for (const std::string& bytes : strings) entries.emplace_back(entries.size(), bytes);
      const VocabPrefixTree tree = VocabPrefixTree::build_presorted(entries);
      VocabPrefixTreeNode one_pass;
      one_pass.has_token = with_empty;
      one_pass.children = VocabPrefixTree::build_children(std::span(entries).subspan(with_empty ? 1 : 0), 0);
      std::optional<VocabPrefixTree> cancelled;
      fork_safe::testing::in_cancelled_group([&] { cancelled.emplace(VocabPrefixTree::build_presorted(entries)); });
      for (const VocabPrefixTree* built : {&tree, static_cast<const VocabPrefixTree*>(&*cancelled)}) {
        ASSERT_EQ(built->root.children.size(), one_pass.children.size());
        for (std::size_t i = 0; i < one_pass.children.size(); ++i) {
          expect_same_tree(built->root.children[i], one_pass.children[i]);
        }
      }
      std::map<std::string, std::size_t> tokens;
      for (const auto& [id, bytes] : entries) tokens[std::string(bytes)] = id;
      EXPECT_EQ(ids_of(tree.root.reachable_token_ids).size(), tokens.size());
      EXPECT_EQ(tree.max_token_id, entries.size() - 1);
    }
  }
}

std::vector<std::size_t> brute_force_query(const std::map<std::string, std::size_t>& tokens,
                                           const PrefixTreeByteSet& set) {
  std::vector<std::size_t> out;
  for (const auto& [bytes, id] : tokens) {
    for (std::size_t i = 0; i + 1 < bytes.size(); ++i) {
      if (set.contains(static_cast<std::uint8_t>(bytes[i]))) {
        out.push_back(id);
        break;
      }
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(VocabPrefixTree, ProperPrefixQuerySmallCases) {
  VocabPrefixTree tree = VocabPrefixTree::build_owned({{1, "a"}, {2, "ab"}, {3, "b"}});
  struct Case {
    std::string set;
    std::size_t limit;
    std::optional<std::vector<std::size_t>> expected;
  };
  const Case cases[] = {
      {"a", 4, std::vector<std::size_t>{2}},
      {"a", 3, std::nullopt},  // root, two children and one id need 4
      {"a", 100, std::vector<std::size_t>{2}},
      {"", 0, std::vector<std::size_t>{}},
      {"a", 0, std::nullopt},
      {"b", 100, std::vector<std::size_t>{}},
      {"ab", 100, std::vector<std::size_t>{2}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tree.token_ids_with_proper_prefix_byte(byte_set(c.set), c.limit), c.expected)
        << "set " << c.set << " limit " << c.limit;
  }
}

TEST(VocabPrefixTree, ProperPrefixQueryMatchesBruteForce) {
  std::mt19937 rng(777);
  for (int round = 0; round < 40; ++round) {
    const auto [tokens, tree] = random_tree(rng, 150, round % 4 == 0);
    PrefixTreeByteSet set;
    for (char c : std::string("abc\0\xff", 5)) {
      if (rng() % 3 == 0) set.insert(static_cast<std::uint8_t>(c));
    }
    auto full = tree.token_ids_with_proper_prefix_byte(set, SIZE_MAX);
    ASSERT_TRUE(full);
    std::vector<std::size_t> sorted = *full;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, brute_force_query(tokens, set));
    // A limit either suffices and gives the same list in the same order, or
    // gives nothing; and suffices from some point on.
    bool answered = false;
    for (std::size_t limit = 0; limit < 600; limit += 1 + rng() % 7) {
      auto limited = tree.token_ids_with_proper_prefix_byte(set, limit);
      if (limited) {
        EXPECT_EQ(*limited, *full);
        answered = true;
      } else {
        EXPECT_FALSE(answered) << "limit " << limit;
      }
    }
  }
}

// Runs `work` on a thread with a 64 KiB stack (a recursive build or teardown of
// the deep chain below overflows it).
template <typename F>
void run_on_small_stack(F work) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 64 * 1024);
  pthread_t thread;
  auto trampoline = [](void* arg) -> void* {
    (*static_cast<F*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, trampoline, &work), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

TEST(VocabPrefixTree, DeepChainBuildsQueriesAndDiesOnASmallStack) {
  // "a", "aa", ... with a "b" after every 100th: a chain as deep as the
  // longest token, which recursion per level would not survive here.
  constexpr std::size_t kDepth = 4000;
  Owned entries;
  for (std::size_t n = 1; n <= kDepth; ++n) {
    entries.emplace_back(n, std::string(n, 'a'));
    if (n % 100 == 0) entries.emplace_back(kDepth + n, std::string(n, 'a') + "b");
  }
  std::size_t depth = 0;
  std::size_t reachable = 0;
  std::size_t matched = 0;
  std::string debug;
  run_on_small_stack([&] {
    VocabPrefixTree tree = VocabPrefixTree::build_owned(entries);
    reachable = tree.root.reachable_token_ids.size();
    const VocabPrefixTreeNode* node = &tree.root;
    while (!node->children.empty()) {
      node = &node->children.front();
      ++depth;
    }
    matched = tree.token_ids_with_proper_prefix_byte(byte_set("a"), SIZE_MAX)->size();
    debug = tree.root.children.front().debug_string();
  });
  EXPECT_EQ(depth, kDepth + 1);  // the last "b" hangs below the longest "a" run
  EXPECT_EQ(reachable, kDepth + kDepth / 100);
  EXPECT_EQ(matched, kDepth + kDepth / 100 - 1);  // all but "a"
  EXPECT_EQ(debug,
            "VocabPrefixTreeNode { token_id: 1, has_token: true, prefix_length: 1, prefix: \"a\", "
            "reachable_token_ids: \"4040 items\", children: [\"a\"] }");
}

TEST(VocabPrefixTree, DebugForms) {
  VocabPrefixTree tree = VocabPrefixTree::build_owned({{1, "a"}, {2, "ab"}, {3, "b\"\n"}});
  EXPECT_EQ(tree.debug_string(),
            "VocabPrefixTree { root: VocabPrefixTreeNode { token_id: 0, has_token: false, prefix_length: 0, "
            "prefix: \"\", reachable_token_ids: \"3 items\", children: [\"a\", \"b\\\"\\n\"] }, "
            "max_token_id: 3, has_empty_string_token: false }");

  VocabPrefixTree long_prefix = VocabPrefixTree::build_owned({{5, "0123456789ab"}});
  EXPECT_EQ(long_prefix.root.children[0].debug_string(),
            "VocabPrefixTreeNode { token_id: 5, has_token: true, prefix_length: 12, "
            "prefix: \"0123456789...(12 bytes)\", reachable_token_ids: \"1 items\", children: [] }");

  struct Case {
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"", ""},
      {"0123456789", "0123456789"},
      {"0123456789a", "0123456789...(11 bytes)"},
      {"h\xc3\xa9", "h\xc3\xa9"},
      {"a\xffz", "a\xef\xbf\xbdz"},
      {"\xe2\x82", "\xef\xbf\xbd"},              // truncated sequence: one replacement
      {"\xe0\x80", "\xef\xbf\xbd\xef\xbf\xbd"},  // overlong lead: two
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"012345678\xc3\xa9", "012345678\xef\xbf\xbd...(11 bytes)"},  // cut inside a character
  };
  for (const Case& c : cases) EXPECT_EQ(format_bytes(c.bytes), c.text) << c.bytes;
}

}  // namespace
}  // namespace quenlor::vocab
