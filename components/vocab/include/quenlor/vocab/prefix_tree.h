// A compressed byte trie over (id, byte string) tokens.
//
// Edges carry byte strings: a node exists only where tokens branch or where a
// token ends. Every node knows the ids of all tokens at or below it (as id
// ranges, so a tree over byte-ordered ids holds one range per node) and the
// byte values on the edges below it, so walks can skip whole subtrees. A tree
// is built once, owns copies of the bytes it keeps, and is then shared
// read-only (usually through a shared handle held in a cached artifact). Ids
// are machine-size integers: callers use token ids or positions of their own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quenlor::vocab {

// 256-bit set of byte values: bit b of words[b / 64] stands for byte b.
struct PrefixTreeByteSet {
  std::array<std::uint64_t, 4> words{};

  bool contains(std::uint8_t byte) const noexcept { return (words[byte >> 6] >> (byte & 63)) & 1; }
  void insert(std::uint8_t byte) noexcept { words[byte >> 6] |= std::uint64_t{1} << (byte & 63); }
  void insert_all(const PrefixTreeByteSet& other) noexcept {
    for (int i = 0; i < 4; ++i) words[i] |= other.words[i];
  }
  bool intersects(const PrefixTreeByteSet& other) const noexcept {
    return ((words[0] & other.words[0]) | (words[1] & other.words[1]) |
            (words[2] & other.words[2]) | (words[3] & other.words[3])) != 0;
  }
  bool empty() const noexcept { return (words[0] | words[1] | words[2] | words[3]) == 0; }
  bool operator==(const PrefixTreeByteSet&) const = default;
};

// An inclusive range of ids.
struct IdRange {
  std::size_t first;
  std::size_t last;
  bool operator==(const IdRange&) const = default;
};

// An immutable set of ids held as ascending, disjoint, non-adjacent inclusive
// ranges, with its element count.
class IdRangeSet {
 public:
  IdRangeSet() = default;
  // The union of `ranges`, given in any order, possibly overlapping.
  static IdRangeSet from_ranges(std::vector<IdRange> ranges);

  std::span<const IdRange> ranges() const noexcept { return ranges_; }
  std::size_t size() const noexcept { return count_; }
  bool empty() const noexcept { return count_ == 0; }
  bool contains(std::size_t id) const noexcept;
  // Visit every id in ascending order.
  template <typename F>
  void for_each(F&& visit) const {
    for (const IdRange& range : ranges_) {
      for (std::size_t id = range.first;; ++id) {
        visit(id);
        if (id == range.last) break;
      }
    }
  }
  bool operator==(const IdRangeSet&) const = default;

 private:
  std::vector<IdRange> ranges_;
  std::size_t count_ = 0;
};

class VocabPrefixTreeNode;

// One child as seen from its parent: the edge bytes (a view into the child's
// prefix) and the child node. Both borrow from the tree.
struct VocabPrefixTreeChild {
  std::string_view edge;
  const VocabPrefixTreeNode* node = nullptr;
};

// Forward iterator over a node's children in edge order.
class VocabPrefixTreeChildIter {
 public:
  using iterator_concept = std::forward_iterator_tag;
  using value_type = VocabPrefixTreeChild;
  using difference_type = std::ptrdiff_t;

  VocabPrefixTreeChildIter() = default;
  VocabPrefixTreeChildIter(const VocabPrefixTreeNode* child, std::size_t parent_length)
      : child_(child), parent_length_(parent_length) {}

  VocabPrefixTreeChild operator*() const;
  VocabPrefixTreeChildIter& operator++();
  VocabPrefixTreeChildIter operator++(int);
  bool operator==(const VocabPrefixTreeChildIter& other) const { return child_ == other.child_; }

 private:
  const VocabPrefixTreeNode* child_ = nullptr;
  std::size_t parent_length_ = 0;
};

// A node of the tree. Nodes own their children and are move-only; the
// destructor dismantles deep subtrees without recursion.
class VocabPrefixTreeNode {
 public:
  // Id of the token whose bytes equal `prefix`; 0 when `has_token` is false.
  std::size_t token_id = 0;
  bool has_token = false;
  // Every byte from the root to this node.
  std::string prefix;
  // Ids of this node's token and of every token below it.
  IdRangeSet reachable_token_ids;
  // Ascending by the first byte of their edge; no two share a first byte.
  std::vector<VocabPrefixTreeNode> children;
  // Byte values on every edge below this node (not its own incoming edge).
  PrefixTreeByteSet bytes_below;
  // Bytes of the longest token below this node past its prefix: 0 for a
  // leaf. Walks bounded by what a token can still read take it from here
  // instead of measuring the subtree again.
  std::uint32_t height = 0;

  VocabPrefixTreeNode() = default;
  VocabPrefixTreeNode(VocabPrefixTreeNode&&) noexcept = default;
  VocabPrefixTreeNode& operator=(VocabPrefixTreeNode&&) noexcept;
  VocabPrefixTreeNode(const VocabPrefixTreeNode&) = delete;
  VocabPrefixTreeNode& operator=(const VocabPrefixTreeNode&) = delete;
  ~VocabPrefixTreeNode();

  std::size_t prefix_length() const noexcept { return prefix.size(); }
  // The children with their edges, in edge order.
  std::ranges::subrange<VocabPrefixTreeChildIter> child_edges() const noexcept {
    return {VocabPrefixTreeChildIter(children.data(), prefix.size()),
            VocabPrefixTreeChildIter(children.data() + children.size(), prefix.size())};
  }
  // VocabPrefixTreeNode { token_id: .., has_token: .., prefix_length: ..,
  // prefix: "..", reachable_token_ids: "N items", children: ["edge", ...] }
  std::string debug_string() const;
};

inline VocabPrefixTreeChild VocabPrefixTreeChildIter::operator*() const {
  return {std::string_view(child_->prefix).substr(parent_length_), child_};
}
inline VocabPrefixTreeChildIter& VocabPrefixTreeChildIter::operator++() {
  ++child_;
  return *this;
}
inline VocabPrefixTreeChildIter VocabPrefixTreeChildIter::operator++(int) {
  VocabPrefixTreeChildIter before = *this;
  ++child_;
  return before;
}

class VocabPrefixTree {
 public:
  using Entry = std::pair<std::size_t, std::string_view>;
  using OwnedEntry = std::pair<std::size_t, std::string>;

  VocabPrefixTreeNode root;
  // Largest id among the entries the tree was built from; 0 when none.
  std::size_t max_token_id = 0;
  // An entry with the empty byte string was given; it is the root's token.
  bool has_empty_string_token = false;

  // `entries` must be in strictly ascending byte order (a proper prefix before
  // its extensions, no two equal); otherwise InternalInvariantViolation. The
  // entries are only read; the tree copies the bytes it keeps.
  static VocabPrefixTree build_presorted(std::span<const Entry> entries);
  // Sorts by bytes; of equal byte strings only the one given last is kept.
  static VocabPrefixTree build_owned(std::vector<OwnedEntry> entries);
  // The children of a node at `depth`: every entry is longer than `depth`
  // bytes, all share their first `depth` bytes, and they are strictly
  // ascending; otherwise InternalInvariantViolation. Works with an explicit
  // stack, so the tree depth is bounded by memory, not by the call stack.
  static std::vector<VocabPrefixTreeNode> build_children(std::span<const Entry> entries,
                                                         std::size_t depth);

  // Ids of every token in which a byte of `bytes` occurs before the token's
  // last byte; nothing once the walk would spend more than `limit` work units
  // (one per node popped, per child examined and per id taken). Grouped by
  // matched subtree in walk order, ascending within each group.
  std::optional<std::vector<std::size_t>> token_ids_with_proper_prefix_byte(
      const PrefixTreeByteSet& bytes, std::size_t limit) const;

  // VocabPrefixTree { root: <node>, max_token_id: .., has_empty_string_token: .. }
  std::string debug_string() const;
};

// Up to 10 bytes as text, invalid UTF-8 replaced by U+FFFD; longer strings as
// "<first 10 bytes>...(<length> bytes)".
std::string format_bytes(std::string_view bytes);

}  // namespace quenlor::vocab
