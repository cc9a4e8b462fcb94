#include "runtime/load/vocab_index.h"

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/constraint/token_queries.h"

namespace quenlor::runtime::load {

bool index_matches_token_bytes(const artifact::DynamicMaskTrie& trie,
                               const artifact::CanonicalOriginalTokens& classes, const Constraint& constraint) {
  std::vector<std::pair<std::string_view, std::uint32_t>> entries;
  for_each_token_bytes(constraint, [&](std::uint32_t id, std::string_view bytes) { entries.emplace_back(bytes, id); });
  const std::size_t class_count = classes.offsets.empty() ? 0 : classes.offsets.size() - 1;
  if (classes.originals.size() != entries.size()) return false;
  if (class_count > 0 && (classes.offsets[0] != 0 || classes.offsets[class_count] != classes.originals.size())) {
    return false;
  }
  std::sort(entries.begin(), entries.end());
  // Group g of equal bytes is class g, its ids ascending.
  std::vector<std::string_view> class_bytes;
  for (std::size_t i = 0; i < entries.size();) {
    std::size_t end = i + 1;
    while (end < entries.size() && entries[end].first == entries[i].first) ++end;
    const std::size_t g = class_bytes.size();
    if (g >= class_count) return false;
    const std::uint32_t lo = classes.offsets[g];
    const std::uint32_t hi = classes.offsets[g + 1];
    if (hi < lo || hi - lo != end - i) return false;
    for (std::size_t k = i; k < end; ++k) {
      if (classes.originals[lo + (k - i)] != entries[k].second) return false;
    }
    class_bytes.push_back(entries[i].first);
    i = end;
  }
  if (class_bytes.size() != class_count) return false;

  // Depth-first over the trie with an explicit stack. A child's path is its
  // parent's plus the edge label; everything popped between pushing a node's
  // children and popping one of them lies below that node, so the parent's
  // path is still the prefix of `path` then.
  const std::size_t node_count = trie.nodes.size();
  if (node_count == 0) return false;
  std::vector<std::uint8_t> seen_node(node_count, 0);
  std::vector<std::uint8_t> seen_class(class_count, 0);
  std::size_t classes_seen = 0;
  std::string path;
  struct Frame {
    std::uint32_t node;
    std::size_t parent_depth;
    std::uint32_t label_start;
    std::uint32_t label_len;
  };
  std::vector<Frame> stack{{0, 0, 0, 0}};
  while (!stack.empty()) {
    const Frame frame = stack.back();
    stack.pop_back();
    if (seen_node[frame.node]) return false;
    seen_node[frame.node] = 1;
    path.resize(frame.parent_depth);
    const auto label = trie.edge_bytes.span().subspan(frame.label_start, frame.label_len);
    path.append(reinterpret_cast<const char*>(label.data()), label.size());
    const artifact::DynamicMaskTrieNode& node = trie.nodes[frame.node];
    if (node.token_id) {
      const std::uint32_t c = *node.token_id;
      if (c >= class_count || seen_class[c] || class_bytes[c] != path) return false;
      seen_class[c] = 1;
      ++classes_seen;
    }
    for (std::uint32_t e = 0; e < node.child_len; ++e) {
      const artifact::DynamicMaskTrieEdge& edge = trie.edges[node.first_child + e];
      if (edge.byte_len == 0) return false;
      stack.push_back({edge.child, path.size(), edge.byte_start, edge.byte_len});
    }
  }
  return classes_seen == class_count;
}

Expected<artifact::DynamicMaskVocab, std::string> mask_vocab_from_index(StoredVocabIndex index,
                                                                       const Constraint& constraint) {
  artifact::CanonicalOriginalTokens classes = artifact::flatten_canonical_original_tokens(index.aliases);
  if (!index_matches_token_bytes(index.trie, classes, constraint)) {
    return Unexpected(std::string("dynamic artifact vocabulary index does not match serialized token bytes"));
  }
  index.trie.finalize_subtree_metadata();
  auto trie = std::make_shared<const artifact::DynamicMaskTrie>(std::move(index.trie));
  return artifact::DynamicMaskVocab::from_ordered_alias_parts(std::move(trie), std::move(index.aliases),
                                                              std::move(classes.offsets), std::move(classes.originals),
                                                              std::nullopt);
}

}  // namespace quenlor::runtime::load
