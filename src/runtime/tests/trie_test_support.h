// Test helpers: building tries from token lists and checking a trie against
// a brute-force scan of its tokens.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "quenlor/artifact_bytes/table.h"
#include "quenlor/base/record.h"
#include "quenlor/vocab/prefix_tree.h"
#include "runtime/artifact/dynamic_mask_trie.h"

namespace quenlor::runtime::testing {

template <typename T>
std::vector<T> vec(const artifact_bytes::Table<T>& table) {
  return {table.begin(), table.end()};
}

using artifact::DynamicMaskTrie;
using artifact::DynamicMaskTrieFullWalkOp;
using artifact::DynamicMaskTrieNode;

inline DynamicMaskTrie trie_of(std::vector<std::pair<std::uint32_t, std::string>> tokens) {
  std::vector<vocab::VocabPrefixTree::OwnedEntry> entries;
  for (auto& [id, bytes] : tokens) entries.emplace_back(id, std::move(bytes));
  return DynamicMaskTrie::from_vocab_prefix_tree(vocab::VocabPrefixTree::build_owned(std::move(entries)));
}

inline std::vector<std::uint8_t> encoded(const DynamicMaskTrie& trie) {
  std::vector<std::uint8_t> bytes;
  base::RecordWriter writer(bytes);
  trie.write_record(writer);
  return bytes;
}

// Bytes of the path from the root to every node, by following the edges.
inline std::vector<std::string> node_paths(const DynamicMaskTrie& trie) {
  std::vector<std::string> paths(trie.nodes.size());
  for (std::uint32_t n = 0; n < trie.nodes.size(); ++n) {  // preorder: parents first
    for (const auto& edge : trie.children(n)) {
      const auto label = trie.label(edge);
      paths[edge.child] = paths[n] + std::string(label.begin(), label.end());
    }
  }
  return paths;
}

// Checks every array of `trie` against `tokens` (token id -> bytes, ids
// distinct, byte strings distinct): structure and summaries by brute force
// over the tokens, the walk edges against a depth-first walk, and the op
// stream by replaying it as the walk kernels do.
// The per-node summaries cost nodes x tokens; `summaries` off skips them for
// large vocabularies.
inline void expect_trie_matches_tokens(const DynamicMaskTrie& trie,
                                       const std::map<std::uint32_t, std::string>& tokens, bool summaries = true) {
  const std::vector<std::string> paths = node_paths(trie);
  std::vector<std::size_t> incoming(trie.nodes.size(), 0);  // label length into each node
  for (std::uint32_t n = 0; n < trie.nodes.size(); ++n) {
    for (const auto& edge : trie.children(n)) incoming[edge.child] = edge.byte_len;
  }
  std::map<std::uint32_t, std::uint32_t> node_of_token;
  for (std::uint32_t n = 0; n < trie.nodes.size(); ++n) {
    const DynamicMaskTrieNode& node = trie.nodes[n];
    if (node.token_id) {
      ASSERT_TRUE(tokens.count(*node.token_id)) << *node.token_id;
      EXPECT_EQ(paths[n], tokens.at(*node.token_id));
      EXPECT_TRUE(node_of_token.emplace(*node.token_id, n).second);
    } else {
      // A node that neither carries a token nor branches only ends a full
      // piece of a label split to fit the walk edges' u16 length.
      EXPECT_TRUE(n == 0 || node.child_len >= 2 || (node.child_len == 1 && incoming[n] == 0xFFFF))
          << "inner node " << n << " without token must branch";
    }
    EXPECT_EQ(node.prefix_byte_len, paths[n].size());
  }
  ASSERT_EQ(node_of_token.size(), tokens.size());

  // Summaries, against the tokens that extend each node's path.
  for (std::uint32_t n = 0; summaries && n < trie.nodes.size(); ++n) {
    const DynamicMaskTrieNode& node = trie.nodes[n];
    std::vector<std::uint32_t> below;
    artifact::DynamicMaskByteSet bytes, first;
    std::uint32_t max_len = 0;
    for (const auto& [id, text] : tokens) {
      if (text.compare(0, paths[n].size(), paths[n]) != 0 || text.size() < paths[n].size()) continue;
      below.push_back(id);
      for (std::size_t i = paths[n].size(); i < text.size(); ++i) bytes.insert(static_cast<std::uint8_t>(text[i]));
      if (text.size() > paths[n].size()) first.insert(static_cast<std::uint8_t>(text[paths[n].size()]));
      max_len = std::max<std::uint32_t>(max_len, static_cast<std::uint32_t>(text.size() - paths[n].size()));
    }
    std::vector<std::uint32_t> range(trie.subtree_tokens.begin() + node.subtree_token_start,
                                     trie.subtree_tokens.begin() + node.subtree_token_end);
    if (node.token_id) {
      ASSERT_FALSE(range.empty());
      EXPECT_EQ(range.front(), *node.token_id) << "a node's own token comes first";
    }
    std::sort(range.begin(), range.end());
    EXPECT_EQ(range, below) << "node " << n;
    EXPECT_EQ(node.subtree_bytes, bytes) << "node " << n;
    EXPECT_EQ(node.subtree_first_bytes, first) << "node " << n;
    EXPECT_EQ(node.subtree_max_byte_len, max_len) << "node " << n;
  }

  // Walk edges: one per edge in preorder, with subtree ends and depths.
  std::vector<std::uint32_t> depth(trie.nodes.size(), 0);
  std::vector<artifact::DynamicMaskTrieWalkEdge> walk;
  std::vector<std::pair<std::uint32_t, std::size_t>> stack{{0, 0}};
  std::vector<std::size_t> open;  // walk edges whose subtree is open
  while (!stack.empty()) {
    auto& [n, next] = stack.back();
    const auto children = trie.children(n);
    if (next == children.size()) {
      stack.pop_back();
      if (!open.empty() && !stack.empty()) {
        walk[open.back()].subtree_end = static_cast<std::uint32_t>(walk.size());
        open.pop_back();
      }
      continue;
    }
    const auto edge = children[next++];
    depth[edge.child] = depth[n] + 1;
    walk.push_back({edge.byte_start, edge.child, 0, static_cast<std::uint16_t>(edge.byte_len),
                    static_cast<std::uint16_t>(depth[n])});
    open.push_back(walk.size() - 1);
    stack.emplace_back(edge.child, 0);
  }
  ASSERT_EQ(trie.walk_edges.size(), walk.size());
  for (std::size_t i = 0; i < walk.size(); ++i) EXPECT_EQ(trie.walk_edges[i], walk[i]) << "walk edge " << i;

  // Replay the op stream: every token is reached once, at its own bytes.
  std::string path;
  std::vector<std::size_t> length_at_depth{0};
  std::size_t token_ops = 0;
  std::map<std::uint32_t, int> reached;
  ASSERT_EQ(trie.full_walk_edge_op_starts.size(), walk.size() + 1);
  for (std::size_t k = 0; k < trie.full_walk_ops.size(); ++k) {
    const DynamicMaskTrieFullWalkOp op = trie.full_walk_ops[k];
    const std::uint32_t edge = trie.full_walk_op_edges[k];
    EXPECT_EQ(op.meta >> 28, 0u);
    EXPECT_EQ(op.parent_depth(), walk[edge].parent_depth);
    if (op.first_of_edge()) {
      EXPECT_EQ(trie.full_walk_edge_op_starts[edge], k);
      path.resize(length_at_depth[op.parent_depth()]);
    }
    if (op.consumes_byte()) path.push_back(static_cast<char>(op.byte()));
    if (op.last_of_edge()) {
      length_at_depth.resize(op.parent_depth() + 2);
      length_at_depth[op.parent_depth() + 1] = path.size();
      EXPECT_EQ(path, paths[walk[edge].child]);
    }
    if (op.child_has_token()) {
      EXPECT_TRUE(op.last_of_edge());
      const std::uint32_t node = trie.full_walk_token_nodes[token_ops++];
      EXPECT_EQ(node, walk[edge].child);
      ++reached[*trie.nodes[node].token_id];
    }
  }
  EXPECT_EQ(token_ops, trie.full_walk_token_nodes.size());
  for (const auto& [id, count] : reached) EXPECT_EQ(count, 1) << id;
  const bool root_token = trie.nodes[0].token_id.has_value();
  EXPECT_EQ(reached.size() + (root_token ? 1 : 0), tokens.size());

  std::uint16_t max_depth = 0;
  for (const auto& edge : walk) max_depth = std::max(max_depth, edge.parent_depth);
  EXPECT_EQ(trie.full_walk_max_parent_depth, max_depth);
  if (trie.full_walk_root_byte_op_starts) {
    for (int b = 0; b < 256; ++b) {
      std::uint32_t expected = artifact::kNoRootOp;
      for (std::size_t i = 0; i < walk.size(); ++i) {
        if (walk[i].parent_depth == 0 && trie.edge_bytes[walk[i].byte_start] == b) {
          expected = trie.full_walk_edge_op_starts[i];
        }
      }
      EXPECT_EQ((*trie.full_walk_root_byte_op_starts)[b], expected) << "byte " << b;
    }
  }
}

}  // namespace quenlor::runtime::testing
