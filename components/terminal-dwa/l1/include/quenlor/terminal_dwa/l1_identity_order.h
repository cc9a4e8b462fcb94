// The identity order of a vocabulary: every token sorted by its bytes
// (unsigned, a prefix before its extensions, equal strings by ascending
// token id). A token's position is its internal id in the production L1
// builder, so the tokens of one first byte are one contiguous range, the
// tokens without bytes come first, and tokens sharing a prefix are
// neighbours. The order of a vocabulary is computed once and kept in its
// derived-data cache; a sub-vocabulary filters its parent's order instead of
// sorting again. Per first byte the order keeps a suffix trie of that
// bucket, built at most once on first use.
#pragma once


#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/fork_safe/once_value.h"
#include "quenlor/terminal_dwa/l1_settings_fwd.h"
#include "quenlor/vocab/vocab.h"

namespace quenlor::terminal_dwa::l1 {

// The suffixes (bytes after the first) of one bucket's tokens as a trie.
// Nodes are numbered in pre-order with edges in ascending byte order, so a
// subtree holds one contiguous range of internal ids and a pre-order walk
// meets tokens in identity order. Node 0 is the empty suffix.
struct L1PackedSuffixTrie {
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;
  using Edge = std::pair<std::uint8_t, std::uint32_t>;  // (byte, child)
  struct Node {
    std::uint32_t edges_begin = 0;  // the node's edges, ascending by byte
    std::uint32_t edges_end = 0;
    std::uint32_t token_first = kNone;  // tokens whose suffix ends here (kNone: none)
    std::uint32_t token_last = kNone;
    std::uint32_t subtree_first = kNone;  // every token below, this node included
    std::uint32_t subtree_last = kNone;
    std::uint32_t height = 0;  // longest path below, in bytes
  };
  std::vector<Node> nodes;
  std::vector<Edge> edge_list;

  std::span<const Edge> edges(std::uint32_t node) const {
    return std::span<const Edge>(edge_list).subspan(nodes[node].edges_begin,
                                                    nodes[node].edges_end - nodes[node].edges_begin);
  }

  // `suffixes[i]` belongs to internal id `first + i`; ascending, equal
  // strings adjacent; `lcps[i]` is the length of the common prefix of
  // suffixes i - 1 and i (`lcps[0]` is not read).
  static std::shared_ptr<const L1PackedSuffixTrie> build(std::span<const std::string_view> suffixes,
                                                        std::uint32_t first, std::span<const std::uint32_t> lcps);
  // The same trie, each child of the root grown on the pool.
  static std::shared_ptr<const L1PackedSuffixTrie> build_parallel(std::span<const std::string_view> suffixes,
                                                                 std::uint32_t first,
                                                                 std::span<const std::uint32_t> lcps);
};

class L1IdentityVocabOrder {
 public:
  L1IdentityVocabOrder() = default;
  ~L1IdentityVocabOrder();
  L1IdentityVocabOrder(const L1IdentityVocabOrder&) = delete;
  L1IdentityVocabOrder& operator=(const L1IdentityVocabOrder&) = delete;

  // Internal id -> bytes (shared with the vocabulary the order came from).
  std::span<const std::string_view> bytes() const { return bytes_; }
  // Internal id -> token id.
  const std::vector<std::uint32_t>& order() const { return *order_; }
  const std::shared_ptr<const std::vector<std::uint32_t>>& shared_order() const { return order_; }
  // Token id -> internal id, u32::MAX for an id the vocabulary lacks;
  // (largest token id + 1) entries, one for an empty vocabulary. Built on
  // the first call: a table over the whole id range per partition is most
  // of a small partition's order, and few callers ask for it.
  const std::vector<std::uint32_t>& position_of() const;
  // Vocabulary entry (ascending ids) -> internal id.
  std::span<const std::uint32_t> entry_position() const { return entry_position_; }
  std::size_t size() const { return bytes_.size(); }
  // The token ids spelled exactly `bytes`, ascending; empty when none is.
  std::span<const std::uint32_t> ids_spelled(std::string_view bytes) const;
  // Internal id -> length of the common prefix of its bytes and the
  // previous entry's (0 for the first).
  std::span<const std::uint32_t> lcps() const { return lcp_; }

  // Tokens without bytes: internal ids 0 .. empty_count() - 1.
  std::uint32_t empty_count() const { return empty_count_; }
  // The internal ids [first, first + count) of the tokens starting with `byte`.
  std::uint32_t bucket_first(std::uint8_t byte) const { return bucket_first_[byte]; }
  std::uint32_t bucket_count(std::uint8_t byte) const { return bucket_count_[byte]; }
  // The bucket's suffix trie, built on the first call (callers of one
  // bucket wait for it); null for an empty bucket.
  std::shared_ptr<const L1PackedSuffixTrie> suffix_trie(std::uint8_t byte) const;
  // Whether the bucket's trie is built already.
  bool has_suffix_trie(std::uint8_t byte) const;
  // Builds the tries of the non-empty buckets of `bytes` on the pool, a
  // large bucket in pieces: the tries `suffix_trie` would build.
  void build_suffix_tries(std::span<const std::uint8_t> bytes) const;

  // Sorted entries of `vocab`.
  static std::shared_ptr<const L1IdentityVocabOrder> build(const vocab::Vocab& vocab);
  // The parent's order filtered to the tokens of `subset`, sharing its
  // bytes; fails "subset token missing from parent order" for a subset id
  // beyond the parent's ids and on a subset token the parent lacks. The
  // settings give its profile line.
  static std::shared_ptr<const L1IdentityVocabOrder> derive(const L1IdentityVocabOrder& parent,
                                                            const vocab::Vocab& subset, const L1Settings& settings);

 private:
  // Buckets at least this large are grown in pieces by `build_suffix_tries`.
  static constexpr std::size_t kParallelTrieMinTokens = 2048;

  // The buckets from the bytes unless `buckets_known`.
  void finish(std::uint32_t max_token_id, bool buckets_known);
  std::shared_ptr<const L1PackedSuffixTrie> build_suffix_trie(std::uint8_t byte, bool parallel) const;
  void fill_suffix_trie(std::uint8_t byte, bool parallel) const;

  std::shared_ptr<const void> owner_;  // keeps the bytes alive
  std::vector<std::string_view> bytes_;
  std::vector<std::uint32_t> lcp_;
  std::shared_ptr<const std::vector<std::uint32_t>> order_;
  std::vector<std::uint32_t> entry_position_;
  std::uint32_t max_token_id_ = 0;
  fork_safe::OnceValue<std::vector<std::uint32_t>> position_of_;
  std::uint32_t empty_count_ = 0;
  std::array<std::uint32_t, 256> bucket_first_{};
  std::array<std::uint32_t, 256> bucket_count_{};
  mutable std::array<fork_safe::OnceFlag, 256> trie_once_;
  // Each bucket's trie, owned here and published whole by one pointer
  // store, so a child re-running a fill a fork cut off finds none or all.
  mutable std::array<std::atomic<const std::shared_ptr<const L1PackedSuffixTrie>*>, 256> tries_{};
};

// The vocabulary's cached order, computed and stored on a miss; with
// QUENLOR_EAGER_SUBSET_PACKED_TRIES on, a miss also builds every non-empty
// bucket's trie.
std::shared_ptr<const L1IdentityVocabOrder> l1_identity_vocab_order(const vocab::Vocab& vocab);
// The same with the room's settings as the caller read them.
std::shared_ptr<const L1IdentityVocabOrder> l1_identity_vocab_order(const vocab::Vocab& vocab,
                                                                    const L1Settings& settings);
// The cached order only; null when none was computed.
std::shared_ptr<const L1IdentityVocabOrder> cached_l1_identity_vocab_order(const vocab::Vocab& vocab);
// The cached order with every non-empty bucket's trie built.
void prepare_l1_identity_vocab_order(const vocab::Vocab& vocab);
// Gives `sub` (a sub-vocabulary of `parent` whose entry i holds the token id
// `sub_ids[i]`, ascending) the lexical entry order of the L2P analysis,
// read off the parent's cached identity order: integer keys instead of byte
// comparisons, and the same order (bytes, then id). Nothing without a
// cached parent order. A token the parent lacks sorts last.
void inherit_l2p_lexical_entry_order(const vocab::Vocab& parent, const vocab::Vocab& sub,
                                     std::span<const std::uint32_t> sub_ids);

}  // namespace quenlor::terminal_dwa::l1
