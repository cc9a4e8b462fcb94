// The vocabulary byte trie that the dynamic mask engine walks.
//
// A path-compressed (radix) trie over distinct token byte strings, held in
// flat arrays indexed by u32. Nodes are numbered in preorder with the root at
// 0; a node's child edges are contiguous and ordered by first label byte.
// Beside the primary arrays (nodes with their token and children, edges,
// label bytes) the trie carries derived arrays computed once by
// `finalize_subtree_metadata`: per-node subtree summaries, the preorder list
// of walk edges with the index just past each subtree, and a per-byte op
// stream so the walk kernels can step through labels one 32-bit word at a
// time. A finished trie is immutable and shared by reference counting between
// the vocabulary record, its artifacts and every walk; no lock guards it.
//
// Limits of the stored form: labels of at most 65,535 bytes (a walk edge's
// u16 length), root-to-node paths of at most 65,535 edges, byte lengths
// within u32. `from_vocab_prefix_tree` splits a longer label into a chain of
// 65,535-byte pieces joined by nodes without token that have one child, so
// tokens of any length fit; labels that fit are stored exactly as before.
// All builders walk with explicit stacks, so a deep trie costs heap, never
// call stack.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quenlor/invariant/expected.h"
#include "quenlor/base/record.h"
#include "quenlor/base/u8set.h"
#include "quenlor/vocab/prefix_tree.h"
#include "runtime/storage.h"

namespace quenlor::runtime::artifact {

// 256-bit byte set as four u64 words: byte b is bit (b mod 64) of word b/64.
struct DynamicMaskByteSet {
  std::array<std::uint64_t, 4> words{};

  bool contains(std::uint8_t byte) const noexcept { return (words[byte >> 6] >> (byte & 63)) & 1; }
  void insert(std::uint8_t byte) noexcept { words[byte >> 6] |= std::uint64_t{1} << (byte & 63); }
  void insert_all(const DynamicMaskByteSet& other) noexcept {
    for (int i = 0; i < 4; ++i) words[i] |= other.words[i];
  }
  bool empty() const noexcept { return (words[0] | words[1] | words[2] | words[3]) == 0; }
  base::U8Set to_u8set() const;
  bool operator==(const DynamicMaskByteSet&) const = default;
};

struct DynamicMaskTrieNode {
  // The token whose byte string ends exactly here.
  std::optional<std::uint32_t> token_id;
  // Children are edges [first_child, first_child + child_len); 0 for a leaf.
  std::uint32_t first_child = 0;
  std::uint32_t child_len = 0;
  // Range of this node and its descendants in `subtree_tokens`.
  std::uint32_t subtree_token_start = 0;
  std::uint32_t subtree_token_end = 0;
  // Every byte on an edge label below the node.
  DynamicMaskByteSet subtree_bytes;
  // Bytes that may directly follow the node's prefix (through empty labels
  // too).
  DynamicMaskByteSet subtree_first_bytes;
  std::uint32_t prefix_byte_len = 0;
  // Longest label path below the node; 0 for a leaf.
  std::uint32_t subtree_max_byte_len = 0;
  bool operator==(const DynamicMaskTrieNode&) const = default;
};

struct DynamicMaskTrieEdge {
  std::uint32_t byte_start = 0;  // label offset in `edge_bytes`
  std::uint32_t byte_len = 0;
  std::uint32_t child = 0;
  bool operator==(const DynamicMaskTrieEdge&) const = default;
};

struct DynamicMaskTrieWalkEdge {
  std::uint32_t byte_start = 0;
  std::uint32_t child = 0;
  // First walk edge after the child's subtree: jumping there skips it.
  std::uint32_t subtree_end = 0;
  std::uint16_t byte_len = 0;
  // Edges from the root to this edge's parent node; 0 for root edges.
  std::uint16_t parent_depth = 0;
  bool operator==(const DynamicMaskTrieWalkEdge&) const = default;
};

// One step of the op stream: bits 0-7 the label byte, 8-23 the walk edge's
// parent depth, then the flags below; bits 28-31 are always 0.
struct DynamicMaskTrieFullWalkOp {
  static constexpr std::uint32_t kConsumesByte = 0x1000000;
  static constexpr std::uint32_t kFirstOfEdge = 0x2000000;
  static constexpr std::uint32_t kLastOfEdge = 0x4000000;  // the walk now stands at the child
  static constexpr std::uint32_t kChildHasToken = 0x8000000;

  std::uint32_t meta = 0;

  std::uint8_t byte() const noexcept { return static_cast<std::uint8_t>(meta & 0xFF); }
  std::uint16_t parent_depth() const noexcept { return static_cast<std::uint16_t>((meta >> 8) & 0xFFFF); }
  bool consumes_byte() const noexcept { return (meta & kConsumesByte) != 0; }
  bool first_of_edge() const noexcept { return (meta & kFirstOfEdge) != 0; }
  bool last_of_edge() const noexcept { return (meta & kLastOfEdge) != 0; }
  bool child_has_token() const noexcept { return (meta & kChildHasToken) != 0; }
  bool operator==(const DynamicMaskTrieFullWalkOp&) const = default;
};

inline constexpr std::uint32_t kNoRootOp = 0xFFFFFFFF;

class DynamicMaskTrie {
 public:
  using RootByteOpStarts = std::array<std::uint32_t, 256>;

  // Primary arrays.
  Table<DynamicMaskTrieNode> nodes;
  Table<DynamicMaskTrieEdge> edges;
  Table<std::uint8_t> edge_bytes;
  // Derived by `finalize_subtree_metadata`.
  Table<std::uint32_t> subtree_tokens;       // token ids in node preorder
  Table<DynamicMaskTrieWalkEdge> walk_edges;  // one per edge, preorder
  Table<DynamicMaskTrieFullWalkOp> full_walk_ops;
  Table<std::uint32_t> full_walk_op_edges;        // walk edge of each op
  Table<std::uint32_t> full_walk_edge_op_starts;  // walk_edges.size() + 1 entries
  // Per byte, the first op of the root edge starting with it (kNoRootOp where
  // none does); absent when a root label is empty.
  std::optional<RootByteOpStarts> full_walk_root_byte_op_starts;
  Table<std::uint32_t> full_walk_token_nodes;  // node reached by each token op
  std::uint16_t full_walk_max_parent_depth = 0;
  // Partitioned tries only: one entry per root edge.
  Table<std::uint16_t> root_layout_classes;
  Table<std::uint8_t> root_layout_all_valid_utf8;  // 0 or 1

  // A trie whose only node is the root, without token, finalized.
  DynamicMaskTrie();

  // Builds the trie of a vocabulary prefix tree (token ids as given by the
  // tree, stored as u32), long labels split into chains. Root children are built in parallel on the shared
  // pool when there are at least 8 and the pool has more than one thread;
  // the result is identical, array for array, to the sequential build.
  static DynamicMaskTrie from_vocab_prefix_tree(const vocab::VocabPrefixTree& tree);

  // The trie of distinct byte strings given in strictly ascending byte
  // order, each one's position its token id (an internal invariant failure
  // otherwise): the arrays `from_vocab_prefix_tree` makes from the prefix
  // tree of those positions, laid out in one pass over the strings.
  static DynamicMaskTrie from_ordered_token_bytes(std::span<const std::string> token_bytes);

  // One token reference of a partitioned trie: its layout class, its id and
  // its bytes (borrowed for the build).
  struct PartitionedTokenRef {
    std::uint16_t layout_class = 0;
    std::uint32_t token_id = 0;
    std::string_view bytes;
  };
  // A trie whose root has one empty-labelled edge per run of equal layout
  // class, the group's ordinary radix trie below it, and the layout arrays
  // recording each group's class and whether all its strings are UTF-8. The
  // references must be sorted by class, then bytes, then id, with no byte
  // string twice in one class (an internal invariant failure otherwise); an
  // empty string first becomes the root's token. QUENLOR_DIRECT_FLAT_MASK_TRIE
  // picks the one-pass builder or the per-group prefix-tree builder; both
  // give the same trie, array for array.
  static DynamicMaskTrie from_partitioned_token_refs(std::span<const PartitionedTokenRef> refs);
  // The two builders behind it, for callers that pick one themselves.
  static DynamicMaskTrie from_partitioned_token_refs_direct(std::span<const PartitionedTokenRef> refs);
  static DynamicMaskTrie from_partitioned_token_refs_per_group(std::span<const PartitionedTokenRef> refs);

  // Recomputes every derived array from the primary ones. Fails with an
  // internal invariant violation on a build limit ("dynamic mask trie radix
  // edge exceeds u16 length", "dynamic mask trie depth exceeds u16",
  // "dynamic mask trie token byte length exceeds u32") or on primary arrays
  // that do not form a tree.
  void finalize_subtree_metadata();

  // The child edges of `node`, borrowed from `edges`.
  std::span<const DynamicMaskTrieEdge> children(std::uint32_t node) const;
  // The label bytes of `edge`, borrowed from `edge_bytes`.
  std::span<const std::uint8_t> label(const DynamicMaskTrieEdge& edge) const {
    return edge_bytes.span().subspan(edge.byte_start, edge.byte_len);
  }
  // Bytes held by all arrays of the trie.
  std::size_t table_bytes() const;

  // Stored form (fixed-width little-endian records). Reading checks that
  // every stored index stays inside its array, so later walks can index
  // without checks.
  void write_record(base::RecordWriter& out) const;
  static Expected<DynamicMaskTrie, std::string> read_record(base::RecordReader& in);
};

}  // namespace quenlor::runtime::artifact
