// Building the vocabulary byte trie and its derived walk arrays.
//
// `from_vocab_prefix_tree` flattens the vocabulary prefix tree: each tree node
// becomes one trie node in preorder (after the chain of a label too long for
// one edge), its child edges are reserved as one contiguous block when the
// node is opened, and each label is appended after the subtree below it is
// laid out. `finalize_subtree_metadata` then derives,
// in three explicit-stack passes over the primary arrays, the per-node
// summaries (token ranges, byte sets, lengths), the preorder walk edges with
// their subtree ends, and the op stream with its root-byte table. Nothing
// here recurses per edge: tries can be 65,535 edges deep and are built on
// pool threads with small stacks.
#include "runtime/artifact/dynamic_mask_trie.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <string>
#include <utility>

#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/invariant/invariant.h"

namespace quenlor::runtime::artifact {
namespace {

using vocab::VocabPrefixTreeNode;

constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();
constexpr char kRadixEdgeMessage[] = "dynamic mask trie radix edge exceeds u16 length";
constexpr char kDepthMessage[] = "dynamic mask trie depth exceeds u16";
constexpr char kByteLengthMessage[] = "dynamic mask trie token byte length exceeds u32";

std::uint32_t checked_u32(std::uint64_t value, const char* what) {
  if (value > kU32Max) fail_internal_invariant(std::string("dynamic mask trie ") + what + " exceeds u32");
  return static_cast<std::uint32_t>(value);
}

// Primary arrays while a trie is assembled.
struct PrimaryArrays {
  std::vector<DynamicMaskTrieNode> nodes;
  std::vector<DynamicMaskTrieEdge> edges;
  std::vector<std::uint8_t> edge_bytes;
};

// A label longer than a walk edge's u16 length field becomes a chain of
// pieces: every piece but the last holds kMaxLabel bytes and ends at a node
// without token that has that one child.
constexpr std::size_t kMaxLabel = 0xFFFF;

std::size_t label_pieces(std::size_t label_length) {
  return label_length <= kMaxLabel ? 1 : (label_length + kMaxLabel - 1) / kMaxLabel;
}

// The first piece of the label into a flattened subtree, which the caller
// hangs below the subtree's parent: bytes [begin, end) of the prefix.
struct TopLabel {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// Appends the trie nodes of `tree_node`, whose parent's prefix is
// `parent_length` bytes long, and everything below it to `out`. Nodes come
// out in preorder (a chain before the node it leads to), child edge slots
// are reserved when their parent is opened, labels are appended post-order
// (a chain's pieces from the deepest up). Every piece but the first of the
// top node's own label is laid out here; the first is returned, and the
// top's chain head (or the top itself) is the first node appended.
TopLabel flatten_vocab_node(const VocabPrefixTreeNode& tree_node, std::size_t parent_length, PrimaryArrays& out) {
  // Pushes the chain into `node`, then the node itself; returns the chain's head.
  const auto open = [&out](const VocabPrefixTreeNode& node, std::size_t label_length) {
    const std::uint32_t head = checked_u32(out.nodes.size(), "node count");
    for (std::size_t piece = 1; piece < label_pieces(label_length); ++piece) {
      DynamicMaskTrieNode link;
      link.first_child = checked_u32(out.edges.size(), "edge count");
      link.child_len = 1;
      out.edges.emplace_back();
      out.nodes.push_back(link);
    }
    checked_u32(out.nodes.size(), "node count");
    DynamicMaskTrieNode trie_node;
    if (node.has_token) trie_node.token_id = checked_u32(node.token_id, "token id");
    if (!node.children.empty()) {
      trie_node.first_child = checked_u32(out.edges.size(), "edge count");
      trie_node.child_len = checked_u32(node.children.size(), "edge count");
      out.edges.resize(out.edges.size() + node.children.size());
    }
    out.nodes.push_back(trie_node);
    return head;
  };
  // Lays out the chain's pieces after the first into `node`'s label
  // prefix[begin, end) below the chain head `head`; returns the first piece.
  const auto close = [&out](const VocabPrefixTreeNode& node, std::size_t begin, std::uint32_t head) {
    const std::size_t end = node.prefix_length();
    const std::size_t pieces = label_pieces(end - begin);
    for (std::size_t piece = pieces - 1; piece >= 1; --piece) {
      const std::size_t from = begin + piece * kMaxLabel;
      const std::size_t to = std::min(end, from + kMaxLabel);
      const std::uint32_t start = checked_u32(out.edge_bytes.size(), "label bytes");
      out.edge_bytes.insert(out.edge_bytes.end(), node.prefix.begin() + static_cast<std::ptrdiff_t>(from),
                            node.prefix.begin() + static_cast<std::ptrdiff_t>(to));
      checked_u32(out.edge_bytes.size(), "label bytes");
      const std::uint32_t link = head + static_cast<std::uint32_t>(piece) - 1;
      out.edges[out.nodes[link].first_child] = {start, static_cast<std::uint32_t>(to - from), link + 1};
    }
    return TopLabel{begin, std::min(end, begin + kMaxLabel)};
  };

  struct Frame {
    const VocabPrefixTreeNode* node;
    std::uint32_t index;  // the node's own trie node, below its chain
    std::uint32_t head;   // the chain's head; `index` without a chain
    std::size_t next_child;
  };
  const auto push = [&open](std::vector<Frame>& stack, const VocabPrefixTreeNode& node, std::size_t label_length) {
    const std::uint32_t head = open(node, label_length);
    stack.push_back({&node, head + static_cast<std::uint32_t>(label_pieces(label_length)) - 1, head, 0});
  };
  std::vector<Frame> stack;
  push(stack, tree_node, tree_node.prefix_length() - parent_length);
  while (true) {
    Frame& top = stack.back();
    if (top.next_child < top.node->children.size()) {
      const VocabPrefixTreeNode& child = top.node->children[top.next_child];
      push(stack, child, child.prefix_length() - top.node->prefix_length());  // `top` is stale from here
      continue;
    }
    const Frame done = top;
    stack.pop_back();
    const std::size_t begin = stack.empty() ? parent_length : stack.back().node->prefix_length();
    const TopLabel first = close(*done.node, begin, done.head);
    if (stack.empty()) return first;
    Frame& parent = stack.back();
    const std::uint32_t start = checked_u32(out.edge_bytes.size(), "label bytes");
    out.edge_bytes.insert(out.edge_bytes.end(), done.node->prefix.begin() + static_cast<std::ptrdiff_t>(first.begin),
                          done.node->prefix.begin() + static_cast<std::ptrdiff_t>(first.end));
    checked_u32(out.edge_bytes.size(), "label bytes");
    const std::uint32_t slot = out.nodes[parent.index].first_child + static_cast<std::uint32_t>(parent.next_child);
    out.edges[slot] = {start, static_cast<std::uint32_t>(first.end - first.begin), done.head};
    ++parent.next_child;
  }
}

DynamicMaskTrie trie_from_primary(PrimaryArrays arrays) {
  DynamicMaskTrie trie;
  trie.nodes = Table<DynamicMaskTrieNode>(std::move(arrays.nodes));
  trie.edges = Table<DynamicMaskTrieEdge>(std::move(arrays.edges));
  trie.edge_bytes = Table<std::uint8_t>(std::move(arrays.edge_bytes));
  trie.finalize_subtree_metadata();
  return trie;
}

// Per-node summaries, filled into `nodes`; returns the preorder token list.
// Also checks that the primary arrays form a tree numbered in preorder.
std::vector<std::uint32_t> collect_subtree_metadata(std::vector<DynamicMaskTrieNode>& nodes,
                                                    std::span<const DynamicMaskTrieEdge> edges,
                                                    std::span<const std::uint8_t> edge_bytes) {
  struct Frame {
    std::uint32_t node;
    std::uint32_t next_child;
    std::uint32_t token_start;
    std::uint32_t max_len;
    DynamicMaskByteSet bytes;
    DynamicMaskByteSet first_bytes;
  };
  std::vector<std::uint32_t> tokens;
  std::uint32_t entered = 0;  // preorder counter: the next node must have this index
  const auto enter = [&](std::uint32_t node, std::uint32_t prefix_len) {
    QUENLOR_INVARIANT(node == entered, "dynamic mask trie nodes are not a tree in preorder");
    ++entered;
    DynamicMaskTrieNode& n = nodes[node];
    QUENLOR_INVARIANT(std::uint64_t{n.first_child} + n.child_len <= edges.size() || n.child_len == 0,
                      "dynamic mask trie child edges out of range");
    n.prefix_byte_len = prefix_len;
    const auto start = static_cast<std::uint32_t>(tokens.size());
    if (n.token_id) tokens.push_back(*n.token_id);
    return Frame{node, 0, start, 0, {}, {}};
  };
  const auto edge_of = [&](const Frame& frame) -> const DynamicMaskTrieEdge& {
    const DynamicMaskTrieEdge& edge = edges[nodes[frame.node].first_child + frame.next_child];
    QUENLOR_INVARIANT(edge.child < nodes.size(), "dynamic mask trie edge child out of range");
    QUENLOR_INVARIANT(std::uint64_t{edge.byte_start} + edge.byte_len <= edge_bytes.size(),
                      "dynamic mask trie edge label out of range");
    return edge;
  };

  std::vector<Frame> stack;
  stack.push_back(enter(0, 0));
  while (true) {
    Frame& top = stack.back();
    if (top.next_child < nodes[top.node].child_len) {
      const DynamicMaskTrieEdge& edge = edge_of(top);
      for (std::uint8_t byte : edge_bytes.subspan(edge.byte_start, edge.byte_len)) top.bytes.insert(byte);
      const std::uint64_t child_prefix = std::uint64_t{nodes[top.node].prefix_byte_len} + edge.byte_len;
      if (child_prefix > kU32Max) fail_internal_invariant(kByteLengthMessage);
      stack.push_back(enter(edge.child, static_cast<std::uint32_t>(child_prefix)));  // `top` is stale
      continue;
    }
    DynamicMaskTrieNode& node = nodes[top.node];
    node.subtree_token_start = top.token_start;
    node.subtree_token_end = static_cast<std::uint32_t>(tokens.size());
    node.subtree_bytes = top.bytes;
    node.subtree_first_bytes = top.first_bytes;
    node.subtree_max_byte_len = top.max_len;
    const Frame done = top;
    stack.pop_back();
    if (stack.empty()) break;
    Frame& parent = stack.back();
    const DynamicMaskTrieEdge& edge = edge_of(parent);
    parent.bytes.insert_all(done.bytes);
    if (edge.byte_len > 0) {
      parent.first_bytes.insert(edge_bytes[edge.byte_start]);
    } else {
      parent.first_bytes.insert_all(done.first_bytes);
    }
    const std::uint64_t through = std::uint64_t{edge.byte_len} + done.max_len;
    if (through > kU32Max) fail_internal_invariant(kByteLengthMessage);
    parent.max_len = std::max(parent.max_len, static_cast<std::uint32_t>(through));
    ++parent.next_child;
  }
  QUENLOR_INVARIANT(entered == nodes.size(), "dynamic mask trie nodes are not a tree in preorder");
  return tokens;
}

// The preorder walk edges with their subtree ends and parent depths.
std::vector<DynamicMaskTrieWalkEdge> append_walk_edges(std::span<const DynamicMaskTrieNode> nodes,
                                                       std::span<const DynamicMaskTrieEdge> edges) {
  constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
  struct Frame {
    std::uint32_t node;
    std::uint32_t depth;
    std::uint32_t next_child;
    std::uint32_t incoming;  // walk edge into `node`, kNone at the root
  };
  std::vector<DynamicMaskTrieWalkEdge> walk;
  walk.reserve(edges.size());
  std::vector<Frame> stack;
  stack.push_back({0, 0, 0, kNone});
  while (!stack.empty()) {
    Frame& top = stack.back();
    const DynamicMaskTrieNode& node = nodes[top.node];
    if (top.next_child == node.child_len) {
      if (top.incoming != kNone) walk[top.incoming].subtree_end = static_cast<std::uint32_t>(walk.size());
      stack.pop_back();
      continue;
    }
    const DynamicMaskTrieEdge& edge = edges[node.first_child + top.next_child];
    ++top.next_child;
    if (edge.byte_len > 0xFFFF) fail_internal_invariant(kRadixEdgeMessage);
    const auto index = static_cast<std::uint32_t>(walk.size());
    walk.push_back({edge.byte_start, edge.child, 0, static_cast<std::uint16_t>(edge.byte_len),
                    static_cast<std::uint16_t>(top.depth)});
    if (top.depth == 0xFFFF) fail_internal_invariant(kDepthMessage);
    stack.push_back({edge.child, top.depth + 1, 0, index});  // `top` is stale from here
  }
  return walk;
}

}  // namespace

base::U8Set DynamicMaskByteSet::to_u8set() const {
  const base::u128 lo = (base::u128{words[1]} << 64) | words[0];
  const base::u128 hi = (base::u128{words[3]} << 64) | words[2];
  return base::U8Set(lo, hi);
}

DynamicMaskTrie::DynamicMaskTrie() {
  nodes = Table<DynamicMaskTrieNode>(std::vector<DynamicMaskTrieNode>(1));
  finalize_subtree_metadata();
}

DynamicMaskTrie DynamicMaskTrie::from_vocab_prefix_tree(const vocab::VocabPrefixTree& tree) {
  const VocabPrefixTreeNode& root = tree.root;
  const std::size_t root_children = root.children.size();
  if (root_children < 8 || fork_safe::max_concurrency() <= 1) {
    PrimaryArrays arrays;
    flatten_vocab_node(root, root.prefix_length(), arrays);
    return trie_from_primary(std::move(arrays));
  }

  // One sub-trie per root child, built in parallel and merged in child order.
  // The sub-tries skip their own metadata pass: the merged trie's pass
  // recomputes every derived field and reports limits in a fixed order.
  std::vector<PrimaryArrays> parts(root_children);
  std::vector<TopLabel> root_labels(root_children);
  // Uncancelled: a skipped child would leave its sub-trie empty.
  fork_safe::uncancelled([&] {
    fork_safe::parallel_for(std::size_t{0}, root_children, [&](std::size_t i) {
      root_labels[i] = flatten_vocab_node(root.children[i], root.prefix_length(), parts[i]);
    });
  });

  std::size_t node_count = 1, edge_count = root_children, byte_count = 0;
  for (std::size_t i = 0; i < root_children; ++i) {
    node_count += parts[i].nodes.size();
    edge_count += parts[i].edges.size();
    byte_count += parts[i].edge_bytes.size() + (root_labels[i].end - root_labels[i].begin);
  }
  checked_u32(node_count, "node count");
  checked_u32(edge_count, "edge count");
  checked_u32(byte_count, "label bytes");

  PrimaryArrays merged;
  merged.nodes.reserve(node_count);
  merged.edges.reserve(edge_count);
  merged.edge_bytes.reserve(byte_count);
  DynamicMaskTrieNode root_node;
  if (root.has_token) root_node.token_id = checked_u32(root.token_id, "token id");
  root_node.child_len = static_cast<std::uint32_t>(root_children);
  merged.nodes.push_back(root_node);
  merged.edges.resize(root_children);
  for (std::size_t i = 0; i < root_children; ++i) {
    PrimaryArrays& part = parts[i];
    const auto node_offset = static_cast<std::uint32_t>(merged.nodes.size());
    const auto edge_offset = static_cast<std::uint32_t>(merged.edges.size());
    const auto byte_offset = static_cast<std::uint32_t>(merged.edge_bytes.size());
    merged.edge_bytes.insert(merged.edge_bytes.end(), part.edge_bytes.begin(), part.edge_bytes.end());
    for (DynamicMaskTrieNode& node : part.nodes) {
      if (node.child_len > 0) node.first_child += edge_offset;
    }
    for (DynamicMaskTrieEdge& edge : part.edges) {
      edge.byte_start += byte_offset;
      edge.child += node_offset;
    }
    merged.nodes.insert(merged.nodes.end(), part.nodes.begin(), part.nodes.end());
    merged.edges.insert(merged.edges.end(), part.edges.begin(), part.edges.end());
    const std::string& prefix = root.children[i].prefix;
    const TopLabel& label = root_labels[i];
    const auto label_start = static_cast<std::uint32_t>(merged.edge_bytes.size());
    merged.edge_bytes.insert(merged.edge_bytes.end(), prefix.begin() + static_cast<std::ptrdiff_t>(label.begin),
                             prefix.begin() + static_cast<std::ptrdiff_t>(label.end));
    merged.edges[i] = {label_start, static_cast<std::uint32_t>(label.end - label.begin), node_offset};
    part = PrimaryArrays();  // release each part as soon as it is merged
  }
  return trie_from_primary(std::move(merged));
}

void DynamicMaskTrie::finalize_subtree_metadata() {
  QUENLOR_INVARIANT(!nodes.empty(), "dynamic mask trie has no root");
  checked_u32(nodes.size(), "node count");
  std::vector<DynamicMaskTrieNode> node_rows = std::move(nodes).into_vector();
  std::vector<std::uint32_t> tokens;
  std::vector<DynamicMaskTrieWalkEdge> walk;
  try {
    tokens = collect_subtree_metadata(node_rows, edges.span(), edge_bytes.span());
    walk = append_walk_edges(node_rows, edges.span());
  } catch (...) {
    nodes = Table<DynamicMaskTrieNode>(std::move(node_rows));  // primary fields are intact
    throw;
  }

  std::uint16_t max_parent_depth = 0;
  for (const DynamicMaskTrieWalkEdge& edge : walk) max_parent_depth = std::max(max_parent_depth, edge.parent_depth);

  std::vector<DynamicMaskTrieFullWalkOp> ops;
  std::vector<std::uint32_t> op_edges;
  std::vector<std::uint32_t> op_starts;
  std::vector<std::uint32_t> token_nodes;
  // Exact sizes: the arrays live as long as the trie, and an empty label
  // (a partitioned trie's group edges) takes an op of its own, past the
  // label bytes, which would double a reservation of those alone.
  std::size_t op_count = 0;
  std::size_t token_count = 0;
  for (const DynamicMaskTrieWalkEdge& edge : walk) {
    op_count += std::max<std::size_t>(edge.byte_len, 1);
    token_count += node_rows[edge.child].token_id.has_value() ? 1 : 0;
  }
  ops.reserve(op_count);
  op_edges.reserve(op_count);
  op_starts.reserve(walk.size() + 1);
  token_nodes.reserve(token_count);
  const std::span<const std::uint8_t> label_bytes = edge_bytes.span();
  for (std::size_t i = 0; i < walk.size(); ++i) {
    const DynamicMaskTrieWalkEdge& edge = walk[i];
    op_starts.push_back(checked_u32(ops.size(), "op count"));
    const bool token = node_rows[edge.child].token_id.has_value();
    const std::uint32_t depth_bits = std::uint32_t{edge.parent_depth} << 8;
    const std::uint32_t token_bit = token ? DynamicMaskTrieFullWalkOp::kChildHasToken : 0;
    const auto edge_index = static_cast<std::uint32_t>(i);
    if (edge.byte_len == 0) {
      ops.push_back({depth_bits | DynamicMaskTrieFullWalkOp::kFirstOfEdge | DynamicMaskTrieFullWalkOp::kLastOfEdge |
                     token_bit});
      op_edges.push_back(edge_index);
    } else {
      for (std::uint32_t k = 0; k < edge.byte_len; ++k) {
        std::uint32_t meta = label_bytes[edge.byte_start + k] | depth_bits | DynamicMaskTrieFullWalkOp::kConsumesByte;
        if (k == 0) meta |= DynamicMaskTrieFullWalkOp::kFirstOfEdge;
        if (k + 1 == edge.byte_len) meta |= DynamicMaskTrieFullWalkOp::kLastOfEdge | token_bit;
        ops.push_back({meta});
        op_edges.push_back(edge_index);
      }
    }
    if (token) token_nodes.push_back(edge.child);
  }
  op_starts.push_back(checked_u32(ops.size(), "op count"));

  std::optional<RootByteOpStarts> root_table;
  root_table.emplace();
  root_table->fill(kNoRootOp);
  for (std::size_t i = 0; i < walk.size(); ++i) {
    const DynamicMaskTrieWalkEdge& edge = walk[i];
    if (edge.parent_depth != 0) continue;
    if (edge.byte_len == 0 || (*root_table)[label_bytes[edge.byte_start]] != kNoRootOp) {
      root_table.reset();
      break;
    }
    (*root_table)[label_bytes[edge.byte_start]] = op_starts[i];
  }

  nodes = Table<DynamicMaskTrieNode>(std::move(node_rows));
  subtree_tokens = Table<std::uint32_t>(std::move(tokens));
  walk_edges = Table<DynamicMaskTrieWalkEdge>(std::move(walk));
  full_walk_ops = Table<DynamicMaskTrieFullWalkOp>(std::move(ops));
  full_walk_op_edges = Table<std::uint32_t>(std::move(op_edges));
  full_walk_edge_op_starts = Table<std::uint32_t>(std::move(op_starts));
  full_walk_root_byte_op_starts = root_table;
  full_walk_token_nodes = Table<std::uint32_t>(std::move(token_nodes));
  full_walk_max_parent_depth = max_parent_depth;
}

std::span<const DynamicMaskTrieEdge> DynamicMaskTrie::children(std::uint32_t node) const {
  QUENLOR_INVARIANT(node < nodes.size(),
                    "dynamic mask trie node " + std::to_string(node) + " out of range of " +
                        std::to_string(nodes.size()) + " nodes");
  const DynamicMaskTrieNode& n = nodes[node];
  if (n.child_len == 0) return {};
  return edges.span().subspan(n.first_child, n.child_len);
}

std::size_t DynamicMaskTrie::table_bytes() const {
  return nodes.byte_size() + edges.byte_size() + edge_bytes.byte_size() + subtree_tokens.byte_size() +
         walk_edges.byte_size() + full_walk_ops.byte_size() + full_walk_op_edges.byte_size() +
         full_walk_edge_op_starts.byte_size() + (full_walk_root_byte_op_starts ? sizeof(RootByteOpStarts) : 0) +
         full_walk_token_nodes.byte_size() + root_layout_classes.byte_size() + root_layout_all_valid_utf8.byte_size();
}

}  // namespace quenlor::runtime::artifact
