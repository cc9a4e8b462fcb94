// The stored form of the vocabulary byte trie.
//
// Fields in declaration order, fixed-width little-endian: sequences as a u64
// count and their elements, the optional token id and the optional root table
// as a tag byte and the value, byte sets as four u64 words. Every derived
// array is stored as it is, so reading rebuilds nothing. Because walks index
// the arrays by the stored values without further checks, the reader checks
// each stored index against the array it points into; a trie without nodes is
// returned as read for the vocabulary reader to reject with its own message.
#include <string>
#include <utility>
#include <vector>

#include "runtime/artifact/dynamic_mask_trie.h"
#include "runtime/artifact/record_io.h"

namespace quenlor::runtime::artifact {
namespace {

using EdgeRecord =
    record_io::FixedRecord<&DynamicMaskTrieEdge::byte_start, &DynamicMaskTrieEdge::byte_len, &DynamicMaskTrieEdge::child>;
using WalkEdgeRecord = record_io::FixedRecord<&DynamicMaskTrieWalkEdge::byte_start, &DynamicMaskTrieWalkEdge::child,
                                              &DynamicMaskTrieWalkEdge::subtree_end, &DynamicMaskTrieWalkEdge::byte_len,
                                              &DynamicMaskTrieWalkEdge::parent_depth>;

void write_byte_set(base::RecordWriter& out, const DynamicMaskByteSet& set) {
  for (std::uint64_t word : set.words) out.u64(word);
}

DynamicMaskByteSet read_byte_set(base::RecordReader& in) {
  DynamicMaskByteSet set;
  for (std::uint64_t& word : set.words) word = record_io::read_u64(in);
  return set;
}

void fail_range(const char* what) { throw record_io::RecordReadError{std::string("dynamic mask trie ") + what + " out of range"}; }

// Every index a walk follows without checking stays inside its array.
void check_indices(const DynamicMaskTrie& trie) {
  const std::uint64_t node_count = trie.nodes.size();
  const std::uint64_t byte_count = trie.edge_bytes.size();
  const std::uint64_t walk_count = trie.walk_edges.size();
  const std::uint64_t op_count = trie.full_walk_ops.size();
  for (const DynamicMaskTrieNode& node : trie.nodes) {
    if (node.child_len > 0 && std::uint64_t{node.first_child} + node.child_len > trie.edges.size()) {
      fail_range("node children");
    }
    if (node.subtree_token_start > node.subtree_token_end || node.subtree_token_end > trie.subtree_tokens.size()) {
      fail_range("node token range");
    }
  }
  for (const DynamicMaskTrieEdge& edge : trie.edges) {
    if (edge.child >= node_count) fail_range("edge child");
    if (std::uint64_t{edge.byte_start} + edge.byte_len > byte_count) fail_range("edge label");
  }
  for (std::uint64_t i = 0; i < walk_count; ++i) {
    const DynamicMaskTrieWalkEdge& edge = trie.walk_edges[i];
    if (edge.child >= node_count) fail_range("walk edge child");
    if (std::uint64_t{edge.byte_start} + edge.byte_len > byte_count) fail_range("walk edge label");
    if (edge.subtree_end <= i || edge.subtree_end > walk_count) fail_range("walk edge subtree end");
  }
  if (trie.full_walk_op_edges.size() != op_count) fail_range("op edge list");
  for (std::uint32_t edge : trie.full_walk_op_edges) {
    if (edge >= walk_count) fail_range("op edge");
  }
  if (trie.full_walk_edge_op_starts.size() != walk_count + 1 || trie.full_walk_edge_op_starts.back() != op_count) {
    fail_range("edge op starts");
  }
  for (std::uint64_t i = 1; i <= walk_count; ++i) {
    if (trie.full_walk_edge_op_starts[i - 1] > trie.full_walk_edge_op_starts[i]) fail_range("edge op starts");
  }
  if (trie.full_walk_root_byte_op_starts) {
    for (std::uint32_t start : *trie.full_walk_root_byte_op_starts) {
      if (start != kNoRootOp && start >= op_count) fail_range("root byte op start");
    }
  }
  for (std::uint32_t node : trie.full_walk_token_nodes) {
    if (node >= node_count) fail_range("token node");
  }
  if (trie.root_layout_all_valid_utf8.size() != trie.root_layout_classes.size()) fail_range("root layout");
}

template <typename T, typename ReadOne>
Table<T> read_table(base::RecordReader& in, std::size_t min_element_bytes, ReadOne read_one) {
  std::vector<T> values(record_io::read_count(in, min_element_bytes));
  for (T& value : values) value = read_one(in);
  return Table<T>(std::move(values));
}

}  // namespace

void DynamicMaskTrie::write_record(base::RecordWriter& out) const {
  out.u64(nodes.size());
  for (const DynamicMaskTrieNode& node : nodes) {
    out.u8(node.token_id ? 1 : 0);
    if (node.token_id) out.u32(*node.token_id);
    out.u32(node.first_child);
    out.u32(node.child_len);
    out.u32(node.subtree_token_start);
    out.u32(node.subtree_token_end);
    write_byte_set(out, node.subtree_bytes);
    write_byte_set(out, node.subtree_first_bytes);
    out.u32(node.prefix_byte_len);
    out.u32(node.subtree_max_byte_len);
  }
  out.u64(edges.size());
  for (const DynamicMaskTrieEdge& edge : edges) EdgeRecord::write(out, edge);
  out.u64(edge_bytes.size());
  for (std::uint8_t byte : edge_bytes) out.u8(byte);
  record_io::write_u32s(out, subtree_tokens.span());
  out.u64(walk_edges.size());
  for (const DynamicMaskTrieWalkEdge& edge : walk_edges) WalkEdgeRecord::write(out, edge);
  out.u64(full_walk_ops.size());
  for (const DynamicMaskTrieFullWalkOp& op : full_walk_ops) out.u32(op.meta);
  record_io::write_u32s(out, full_walk_op_edges.span());
  record_io::write_u32s(out, full_walk_edge_op_starts.span());
  out.u8(full_walk_root_byte_op_starts ? 1 : 0);
  if (full_walk_root_byte_op_starts) record_io::write_u32s(out, *full_walk_root_byte_op_starts);
  record_io::write_u32s(out, full_walk_token_nodes.span());
  record_io::write_u16(out, full_walk_max_parent_depth);
  out.u64(root_layout_classes.size());
  for (std::uint16_t value : root_layout_classes) record_io::write_u16(out, value);
  out.u64(root_layout_all_valid_utf8.size());
  for (std::uint8_t value : root_layout_all_valid_utf8) out.u8(value);
}

Expected<DynamicMaskTrie, std::string> DynamicMaskTrie::read_record(base::RecordReader& in) {
  try {
    DynamicMaskTrie trie;
    trie.nodes = read_table<DynamicMaskTrieNode>(in, 89, [](base::RecordReader& r) {
      DynamicMaskTrieNode node;
      if (record_io::read_bool(r)) node.token_id = record_io::read_u32(r);
      node.first_child = record_io::read_u32(r);
      node.child_len = record_io::read_u32(r);
      node.subtree_token_start = record_io::read_u32(r);
      node.subtree_token_end = record_io::read_u32(r);
      node.subtree_bytes = read_byte_set(r);
      node.subtree_first_bytes = read_byte_set(r);
      node.prefix_byte_len = record_io::read_u32(r);
      node.subtree_max_byte_len = record_io::read_u32(r);
      return node;
    });
    trie.edges = read_table<DynamicMaskTrieEdge>(in, EdgeRecord::kBytes, EdgeRecord::read<DynamicMaskTrieEdge>);
    trie.edge_bytes = read_table<std::uint8_t>(in, 1, record_io::read_u8);
    trie.subtree_tokens = read_table<std::uint32_t>(in, 4, record_io::read_u32);
    trie.walk_edges = read_table<DynamicMaskTrieWalkEdge>(in, WalkEdgeRecord::kBytes,
                                                          WalkEdgeRecord::read<DynamicMaskTrieWalkEdge>);
    trie.full_walk_ops = read_table<DynamicMaskTrieFullWalkOp>(
        in, 4, [](base::RecordReader& r) { return DynamicMaskTrieFullWalkOp{record_io::read_u32(r)}; });
    trie.full_walk_op_edges = read_table<std::uint32_t>(in, 4, record_io::read_u32);
    trie.full_walk_edge_op_starts = read_table<std::uint32_t>(in, 4, record_io::read_u32);
    trie.full_walk_root_byte_op_starts.reset();
    if (record_io::read_bool(in)) {
      const std::vector<std::uint32_t> starts = record_io::read_u32s(in);
      if (starts.size() != 256) {
        throw record_io::RecordReadError{"expected 256 root-byte entries, got " + std::to_string(starts.size())};
      }
      trie.full_walk_root_byte_op_starts.emplace();
      std::copy(starts.begin(), starts.end(), trie.full_walk_root_byte_op_starts->begin());
    }
    trie.full_walk_token_nodes = read_table<std::uint32_t>(in, 4, record_io::read_u32);
    trie.full_walk_max_parent_depth = record_io::read_u16(in);
    trie.root_layout_classes = read_table<std::uint16_t>(in, 2, record_io::read_u16);
    trie.root_layout_all_valid_utf8 =
        read_table<std::uint8_t>(in, 1, [](base::RecordReader& r) -> std::uint8_t { return record_io::read_bool(r) ? 1 : 0; });
    if (!trie.nodes.empty()) check_indices(trie);
    return trie;
  } catch (record_io::RecordReadError& error) {
    return Unexpected(std::move(error.message));
  }
}

}  // namespace quenlor::runtime::artifact
