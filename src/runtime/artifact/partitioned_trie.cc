// Partitioned tries: one empty-labelled root edge per layout-class group.
//
// The direct builder lays the trie out in one pass over the sorted
// references with an explicit task stack: a node task opens its node and
// reserves its child edge slots in preorder; its edge task, pushed below the
// child tasks, writes the node's label after the labels of its subtree. That
// is exactly the layout the prefix-tree flattening produces, so the
// per-group builder (a prefix tree per group, flattened, merged after the
// root) gives the same arrays; the switch only chooses the road. A
// vocabulary's plain trie is the same pass from a root task without an
// incoming edge, so it needs no prefix tree either.
#include <algorithm>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "quenlor/invariant/env.h"
#include "quenlor/invariant/invariant.h"
#include "runtime/artifact/dynamic_mask_trie.h"
#include "runtime/switches.h"

namespace quenlor::runtime::artifact {
namespace {

using Ref = DynamicMaskTrie::PartitionedTokenRef;

// The longest label one edge holds (a walk edge's u16 length).
constexpr std::size_t kMaxPartitionLabel = 0xFFFF;

std::uint32_t checked_trie_u32(std::size_t value, const char* what) {
  if (value > std::numeric_limits<std::uint32_t>::max()) {
    fail_internal_invariant(std::string("dynamic mask trie ") + what + " exceeds u32");
  }
  return static_cast<std::uint32_t>(value);
}

struct Group {
  std::size_t start = 0;
  std::size_t end = 0;
};

// Checks the order the builders rely on and splits the references after an
// optional leading empty string (the root's token) into class runs.
struct Layout {
  std::optional<std::uint32_t> root_token;
  std::vector<Group> groups;
  std::vector<std::uint16_t> classes;
  std::vector<std::uint8_t> all_valid_utf8;
};

Layout layout_of(std::span<const Ref> refs) {
  // A leading empty string is the root's whatever its class.
  const std::size_t first = !refs.empty() && refs[0].bytes.empty() ? 1 : 0;
  for (std::size_t i = first + 1; i < refs.size(); ++i) {
    const Ref& a = refs[i - 1];
    const Ref& b = refs[i];
    const bool ordered = a.layout_class < b.layout_class || (a.layout_class == b.layout_class && a.bytes < b.bytes);
    QUENLOR_INVARIANT(ordered, "partitioned trie references are not sorted by class and bytes, or repeat a string");
  }
  Layout layout;
  std::size_t i = 0;
  if (!refs.empty() && refs[0].bytes.empty()) {
    layout.root_token = refs[0].token_id;
    i = 1;
  }
  while (i < refs.size()) {
    std::size_t j = i;
    bool valid = true;
    while (j < refs.size() && refs[j].layout_class == refs[i].layout_class) {
      valid = valid && env::is_valid_utf8(refs[j].bytes);
      ++j;
    }
    layout.groups.push_back({i, j});
    layout.classes.push_back(refs[i].layout_class);
    layout.all_valid_utf8.push_back(valid ? 1 : 0);
    i = j;
  }
  return layout;
}

DynamicMaskTrie finish(std::vector<DynamicMaskTrieNode> nodes, std::vector<DynamicMaskTrieEdge> edges,
                       std::vector<std::uint8_t> bytes, Layout layout) {
  DynamicMaskTrie trie;
  trie.nodes = Table<DynamicMaskTrieNode>(std::move(nodes));
  trie.edges = Table<DynamicMaskTrieEdge>(std::move(edges));
  trie.edge_bytes = Table<std::uint8_t>(std::move(bytes));
  trie.finalize_subtree_metadata();
  trie.root_layout_classes = Table<std::uint16_t>(std::move(layout.classes));
  trie.root_layout_all_valid_utf8 = Table<std::uint8_t>(std::move(layout.all_valid_utf8));
  return trie;
}

std::size_t common_prefix(std::string_view a, std::string_view b, std::size_t from) {
  const std::size_t n = std::min(a.size(), b.size());
  std::size_t k = from;
  while (k < n && a[k] == b[k]) ++k;
  return k;
}

struct Task {
  bool edge = false;
  std::size_t start = 0;  // node task: the range; edge task: `start` is the reference
  std::size_t end = 0;
  std::size_t depth = 0;
  std::size_t label_start = 0;
  std::uint32_t slot = 0;  // kNoSlot: the root, which has no incoming edge
  std::uint32_t node = 0;  // edge task only
};
constexpr std::uint32_t kNoSlot = std::numeric_limits<std::uint32_t>::max();

struct DirectArrays {
  std::vector<DynamicMaskTrieNode> nodes;
  std::vector<DynamicMaskTrieEdge> edges;
  std::vector<std::uint8_t> bytes;
};

// Runs the node tasks on `stack` (sorted, distinct references below each)
// to completion, appending their subtrees to `out`.
void lay_out_direct(std::span<const Ref> refs, std::vector<Task> stack, DirectArrays& out) {
  std::vector<DynamicMaskTrieNode>& nodes = out.nodes;
  std::vector<DynamicMaskTrieEdge>& edges = out.edges;
  std::vector<std::uint8_t>& bytes = out.bytes;
  std::vector<Group> runs;
  while (!stack.empty()) {
    const Task task = stack.back();
    stack.pop_back();
    if (task.edge) {
      const std::string_view text = refs[task.start].bytes;
      const std::uint32_t start = checked_trie_u32(bytes.size(), "label bytes");
      bytes.insert(bytes.end(), text.begin() + static_cast<std::ptrdiff_t>(task.label_start),
                   text.begin() + static_cast<std::ptrdiff_t>(task.depth));
      checked_trie_u32(bytes.size(), "label bytes");
      edges[task.slot] = {start, checked_trie_u32(task.depth - task.label_start, "label length"), task.node};
      continue;
    }
    // A label longer than a walk edge holds becomes a chain of full pieces
    // through nodes without token, laid out as the prefix-tree flattening
    // does: the chain's nodes first, its labels deepest piece first.
    const std::size_t label_length = task.depth - task.label_start;
    const std::size_t pieces = label_length <= kMaxPartitionLabel ? 1 : (label_length + kMaxPartitionLabel - 1) / kMaxPartitionLabel;
    const std::uint32_t head = checked_trie_u32(nodes.size(), "node count");
    for (std::size_t p = 1; p < pieces; ++p) {
      DynamicMaskTrieNode link;
      link.first_child = checked_trie_u32(edges.size(), "edge count");
      link.child_len = 1;
      edges.emplace_back();
      nodes.push_back(link);
    }
    const std::uint32_t n = checked_trie_u32(nodes.size(), "node count");
    nodes.emplace_back();
    for (std::size_t p = 0; p < pieces; ++p) {
      const std::size_t from = task.label_start + p * kMaxPartitionLabel;
      const std::size_t to = std::min(task.depth, from + kMaxPartitionLabel);
      const std::uint32_t slot = p == 0 ? task.slot : nodes[head + p - 1].first_child;
      if (slot != kNoSlot) stack.push_back({true, task.start, 0, to, from, slot, head + static_cast<std::uint32_t>(p)});
    }
    std::size_t kids = task.start;
    if (kids < task.end && refs[kids].bytes.size() == task.depth) {
      nodes[n].token_id = refs[kids].token_id;
      ++kids;
    }
    if (kids == task.end) continue;
    runs.clear();
    for (std::size_t k = kids; k < task.end;) {
      QUENLOR_INVARIANT(refs[k].bytes.size() > task.depth, "partitioned trie reference ends above its node");
      const char b = refs[k].bytes[task.depth];
      std::size_t l = k + 1;
      while (l < task.end && refs[l].bytes[task.depth] == b) ++l;
      runs.push_back({k, l});
      k = l;
    }
    const std::uint32_t first = checked_trie_u32(edges.size(), "edge count");
    nodes[n].first_child = first;
    nodes[n].child_len = static_cast<std::uint32_t>(runs.size());
    edges.resize(edges.size() + runs.size());
    for (std::size_t r = runs.size(); r-- > 0;) {
      const std::size_t depth =
          common_prefix(refs[runs[r].start].bytes, refs[runs[r].end - 1].bytes, task.depth + 1);
      stack.push_back({false, runs[r].start, runs[r].end, depth, task.depth, first + static_cast<std::uint32_t>(r), 0});
    }
  }
}

}  // namespace

namespace {

struct TrieSizes {
  std::size_t nodes = 1;  // the root
  std::size_t label_bytes = 0;
};

// The node count and label bytes of the trie `lay_out_direct` makes from a
// root over `count` strictly ascending strings (`bytes_of(i)` the i-th),
// from the common prefixes of neighbours: the tries live as long as the
// vocabulary, and a reservation of twice the tokens would hold ~11 MiB of
// unused node slots for a 130k-token one. Walks the path of node depths to
// the last string; a node's parent is known when it leaves the path.
template <typename BytesOf>
TrieSizes direct_trie_sizes(std::size_t count, BytesOf bytes_of) {
  TrieSizes sizes;
  const auto close = [&](std::size_t depth, std::size_t parent_depth) {
    const std::size_t label = depth - parent_depth;
    sizes.nodes += label <= kMaxPartitionLabel ? 1 : (label + kMaxPartitionLabel - 1) / kMaxPartitionLabel;
    sizes.label_bytes += label;
  };
  std::vector<std::size_t> path{0};
  for (std::size_t i = 0; i < count; ++i) {
    const std::string_view bytes = bytes_of(i);
    const std::size_t shared = i == 0 ? 0 : common_prefix(bytes_of(i - 1), bytes, 0);
    // Nodes below the shared prefix leave the path; a node between the
    // previous one left and them branches at `shared` and becomes their parent.
    while (path.back() > shared) {
      const std::size_t depth = path.back();
      path.pop_back();
      close(depth, std::max(path.back(), shared));
    }
    if (path.back() < shared) path.push_back(shared);
    if (bytes.size() > path.back()) path.push_back(bytes.size());
  }
  while (path.size() > 1) {
    const std::size_t depth = path.back();
    path.pop_back();
    close(depth, path.back());
  }
  return sizes;
}

// Arrays with room for exactly the trie of `sizes`: every node but the root
// has its incoming edge.
DirectArrays reserved_for(const TrieSizes& sizes) {
  DirectArrays out;
  out.nodes.reserve(sizes.nodes);
  out.edges.reserve(sizes.nodes - 1);
  out.bytes.reserve(sizes.label_bytes);
  return out;
}

}  // namespace

DynamicMaskTrie DynamicMaskTrie::from_partitioned_token_refs(std::span<const PartitionedTokenRef> refs) {
  return VocabArtifactSwitches::once().direct_flat_mask_trie ? from_partitioned_token_refs_direct(refs)
                                                             : from_partitioned_token_refs_per_group(refs);
}

DynamicMaskTrie DynamicMaskTrie::from_partitioned_token_refs_direct(std::span<const PartitionedTokenRef> refs) {
  Layout layout = layout_of(refs);
  // Each group is a trie of its own below an empty-labelled edge.
  TrieSizes sizes;
  for (const Group& g : layout.groups) {
    const TrieSizes part = direct_trie_sizes(g.end - g.start, [&](std::size_t i) { return refs[g.start + i].bytes; });
    sizes.nodes += part.nodes;
    sizes.label_bytes += part.label_bytes;
  }
  DirectArrays out = reserved_for(sizes);
  DynamicMaskTrieNode root;
  root.token_id = layout.root_token;
  if (!layout.groups.empty()) root.child_len = checked_trie_u32(layout.groups.size(), "edge count");
  out.nodes.push_back(root);
  out.edges.resize(layout.groups.size());
  std::vector<Task> stack;
  stack.reserve(64);
  for (std::size_t g = layout.groups.size(); g-- > 0;) {
    stack.push_back({false, layout.groups[g].start, layout.groups[g].end, 0, 0, static_cast<std::uint32_t>(g), 0});
  }
  lay_out_direct(refs, std::move(stack), out);
  return finish(std::move(out.nodes), std::move(out.edges), std::move(out.bytes), std::move(layout));
}

DynamicMaskTrie DynamicMaskTrie::from_ordered_token_bytes(std::span<const std::string> token_bytes) {
  std::vector<Ref> refs;
  refs.reserve(token_bytes.size());
  for (std::size_t rank = 0; rank < token_bytes.size(); ++rank) {
    QUENLOR_INVARIANT(rank == 0 || token_bytes[rank - 1] < token_bytes[rank],
                      "ordered token bytes are not strictly ascending");
    refs.push_back({0, checked_trie_u32(rank, "token id"), token_bytes[rank]});
  }
  const TrieSizes sizes =
      direct_trie_sizes(token_bytes.size(), [&](std::size_t i) { return std::string_view(token_bytes[i]); });
  DirectArrays out = reserved_for(sizes);
  // The root is a node task without an incoming edge: the empty string,
  // first when present, is its token, and its children the first-byte runs.
  std::vector<Task> stack{{false, 0, refs.size(), 0, 0, kNoSlot, 0}};
  stack.reserve(64);
  lay_out_direct(refs, std::move(stack), out);
  return finish(std::move(out.nodes), std::move(out.edges), std::move(out.bytes), Layout{});  // no layout classes
}

DynamicMaskTrie DynamicMaskTrie::from_partitioned_token_refs_per_group(std::span<const PartitionedTokenRef> refs) {
  Layout layout = layout_of(refs);
  std::vector<DynamicMaskTrieNode> nodes(1);
  nodes[0].token_id = layout.root_token;
  nodes[0].child_len = static_cast<std::uint32_t>(layout.groups.size());
  std::vector<DynamicMaskTrieEdge> edges(layout.groups.size());
  std::vector<std::uint8_t> bytes;
  for (std::size_t g = 0; g < layout.groups.size(); ++g) {
    std::vector<vocab::VocabPrefixTree::Entry> entries;
    entries.reserve(layout.groups[g].end - layout.groups[g].start);
    for (std::size_t k = layout.groups[g].start; k < layout.groups[g].end; ++k) {
      entries.emplace_back(refs[k].token_id, refs[k].bytes);
    }
    const DynamicMaskTrie part =
        from_vocab_prefix_tree(vocab::VocabPrefixTree::build_presorted(std::span<const vocab::VocabPrefixTree::Entry>(entries)));
    const std::uint32_t node_offset = checked_trie_u32(nodes.size(), "node count");
    const std::uint32_t edge_offset = checked_trie_u32(edges.size(), "edge count");
    const std::uint32_t byte_offset = checked_trie_u32(bytes.size(), "label bytes");
    for (DynamicMaskTrieNode node : part.nodes) {
      DynamicMaskTrieNode primary;
      primary.token_id = node.token_id;
      primary.child_len = node.child_len;
      primary.first_child = node.child_len > 0 ? node.first_child + edge_offset : 0;
      nodes.push_back(primary);
    }
    for (DynamicMaskTrieEdge edge : part.edges) {
      edges.push_back({edge.byte_start + byte_offset, edge.byte_len, edge.child + node_offset});
    }
    bytes.insert(bytes.end(), part.edge_bytes.begin(), part.edge_bytes.end());
    edges[g] = {checked_trie_u32(bytes.size(), "label bytes"), 0, node_offset};
  }
  checked_trie_u32(edges.size(), "edge count");
  return finish(std::move(nodes), std::move(edges), std::move(bytes), std::move(layout));
}

}  // namespace quenlor::runtime::artifact
