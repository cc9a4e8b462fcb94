// The vocabulary trees the possible-matches roads walk, behind one reading
// interface: the node-based prefix tree, or the mask trie's flat arrays.
// Both hold the ordered vocabulary's byte strings with their ranks as token
// ids, so a road gives the same classes on either; reading the mask trie
// spares a vocabulary the prefix tree, which the mask engine does not need.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "compiler/possible_matches/interval_maps.h"
#include "quenlor/base/u8set.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/vocab/prefix_tree.h"
#include "runtime/artifact/dynamic_mask_trie.h"

namespace quenlor::compiler::possible_matches {

struct PrefixTreeWalk {
  using Node = const vocab::VocabPrefixTreeNode*;

  const vocab::VocabPrefixTree& tree;

  Node root() const { return &tree.root; }
  std::optional<std::uint32_t> token(Node node) const {
    if (!node->has_token) return std::nullopt;
    return static_cast<std::uint32_t>(node->token_id);
  }
  std::size_t child_count(Node node) const { return node->children.size(); }
  std::pair<std::string_view, Node> child(Node node, std::size_t i) const {
    const vocab::VocabPrefixTreeNode& c = node->children[i];
    return {std::string_view(c.prefix).substr(node->prefix_length()), &c};
  }
  const vocab::PrefixTreeByteSet& bytes_below(Node node) const { return node->bytes_below; }
  std::uint32_t height(Node node) const { return node->height; }
  // Ascending, merged, cut to u32.
  std::vector<RankRange> ranges(Node node) const;
  // The tree the collector road walks.
  const vocab::VocabPrefixTree& general_tree() const { return tree; }
};

// Over a mask trie of ranks (each node's tokens one run of ranks, as byte
// order and preorder agree). A label split into a chain is walked as its
// pieces: the inner nodes hold no token and one child, which no road's
// result can tell from the whole edge.
struct MaskTrieWalk {
  using Node = const runtime::artifact::DynamicMaskTrieNode*;

  const runtime::artifact::DynamicMaskTrie& trie;
  // The collector road still walks the prefix tree; built on its need.
  std::function<const vocab::VocabPrefixTree&()> prefix_tree;

  Node root() const { return &trie.nodes[0]; }
  std::optional<std::uint32_t> token(Node node) const { return node->token_id; }
  std::size_t child_count(Node node) const { return node->child_len; }
  std::pair<std::string_view, Node> child(Node node, std::size_t i) const {
    const runtime::artifact::DynamicMaskTrieEdge& e = trie.edges[node->first_child + i];
    return {std::string_view(reinterpret_cast<const char*>(trie.edge_bytes.data()) + e.byte_start, e.byte_len),
            &trie.nodes[e.child]};
  }
  vocab::PrefixTreeByteSet bytes_below(Node node) const { return {node->subtree_bytes.words}; }
  std::uint32_t height(Node node) const { return node->subtree_max_byte_len; }
  std::vector<RankRange> ranges(Node node) const {
    if (node->subtree_token_start == node->subtree_token_end) return {};
    const std::uint32_t first = trie.subtree_tokens[node->subtree_token_start];
    const std::uint32_t last = trie.subtree_tokens[node->subtree_token_end - 1];
    QUENLOR_INVARIANT(last >= first && last - first == node->subtree_token_end - 1 - node->subtree_token_start,
                      "possible matches: a mask trie node's ranks are not one run");
    return {{first, last}};
  }
  const vocab::VocabPrefixTree& general_tree() const { return prefix_tree(); }
};

// A walk as the lexer's possible-matches computer reads it.
template <typename Walk>
struct ComputerTrie {
  using Node = typename Walk::Node;

  const Walk& walk;

  std::optional<std::uint32_t> token(Node node) const { return walk.token(node); }
  std::vector<RankRange> reachable(Node node) const { return walk.ranges(node); }
  std::size_t child_count(Node node) const { return walk.child_count(node); }
  std::pair<std::string_view, Node> child(Node node, std::size_t i) const { return walk.child(node, i); }
  std::size_t height(Node node) const { return walk.height(node); }
  bool bytes_below_within(Node node, const base::U8Set& set) const {
    const vocab::PrefixTreeByteSet below = walk.bytes_below(node);
    for (int i = 0; i < 4; ++i) {
      if (below.words[i] & ~set.word(i)) return false;
    }
    return true;
  }
};

}  // namespace quenlor::compiler::possible_matches
