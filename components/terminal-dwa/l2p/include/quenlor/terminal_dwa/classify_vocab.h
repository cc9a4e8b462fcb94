// Per-vocabulary summaries for the terminal-path classification: which byte
// follows which inside a token, and every place inside a token where a given
// byte pair occurs. A boundary between two terminals inside a token lies at
// such a place (a split: between two adjacent bytes), so the classification
// and its exact tests only ever look at tokens holding a boundary byte pair.
//
// Both structures depend on the vocabulary alone and live in its
// derived-data cache: every compile, partition and thread using the same
// Vocab shares one immutable copy (first stored value wins). A
// sub-vocabulary has its own cache and its own entry indexes.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "quenlor/base/u8set.h"
#include "quenlor/terminal_dwa/l2p_settings_fwd.h"
#include "quenlor/vocab/vocab.h"

namespace quenlor::terminal_dwa {

struct VocabClassificationFacts {
  // successor_bytes[a] holds b when some token has byte a right before b.
  std::array<base::U8Set, 256> successor_bytes{};
  // Every byte occurring in some token, one-byte tokens included.
  base::U8Set present_bytes;
};

// Entries are the tokens in ascending id order. Split j of an entry lies
// between its bytes j and j + 1; global split ids number the splits densely,
// entries ascending, splits left to right. A pair key is a * 256 + b.
struct VocabAdjacentPairIndex {
  // 65,537 offsets: the occurrences of key k are pair_entries[k .. k + 1).
  std::vector<std::uint32_t> pair_offsets;
  std::vector<std::uint32_t> entry_token_ids;
  std::vector<std::uint32_t> entry_byte_offsets;  // entries + 1
  std::string entry_bytes;
  // (entry index << 32) | j, grouped by key, then by entry, then by j.
  std::vector<std::uint64_t> pair_entries;
  std::vector<std::uint64_t> split_offsets;  // entries + 1
  std::uint64_t total_splits = 0;

  std::string_view entry(std::size_t index) const {
    return std::string_view(entry_bytes).substr(entry_byte_offsets[index],
                                                entry_byte_offsets[index + 1] - entry_byte_offsets[index]);
  }
  std::uint32_t occurrences(std::uint32_t key) const { return pair_offsets[key + 1] - pair_offsets[key]; }
};

// A byte trie over the texts on one side of every split: node 0 is the
// root (its own parent, edge byte 0); nodes are numbered in creation order
// (entries ascending, splits ascending, bytes left to right) and equal
// texts share a node. split_node[g] is the node of global split g's text.
struct VocabSplitTrie {
  std::vector<std::uint32_t> parent;
  std::vector<std::uint8_t> edge_byte;
  std::vector<std::uint32_t> split_node;

  std::size_t num_nodes() const { return parent.size(); }
};
// The text before each split: bytes 0 ..= j of the token.
struct VocabPrefixTrie : VocabSplitTrie {};
// The text after each split, read forward: bytes j + 1 .. n - 1.
struct VocabSuffixTrie : VocabSplitTrie {};

// Vocabularies with fewer splits get no tries.
inline constexpr std::uint64_t kPreparedTrieMinSplits = 32768;

// The tries over an index's splits; a node id past u32 raises
// InternalInvariantViolation "vocabulary {prefix|suffix} trie exceeds u32
// node space".
VocabPrefixTrie build_vocab_prefix_trie(const VocabAdjacentPairIndex& index);
VocabSuffixTrie build_vocab_suffix_trie(const VocabAdjacentPairIndex& index);

// Fills the vocabulary's cache ahead of classification: the facts, the
// common-atom suffix index (by its switches, or for 16,384 to 100,000
// tokens), the adjacent-pair index and, from 32,768 splits on and unless
// QUENLOR_DISABLE_CLASSIFY_PREPARED_SUFFIX_TRIE is set, both split tries.
void prepare_vocab_for_terminal_classification(const vocab::Vocab& vocab);
// Whether a vocabulary of this many tokens keeps the common-atom suffix
// index in its cache (its size gate and the two switches).
bool common_atom_suffix_index_wanted(std::size_t tokens, const L2pSettings& settings);

// The cached tries the exact classification may read: nothing below
// kPreparedTrieMinSplits splits, the suffix trie unless its disable switch
// is set, the prefix trie only with QUENLOR_CLASSIFY_PREPARED_PREFIX_TRIE.
std::shared_ptr<const VocabSuffixTrie> classify_prepared_suffix_trie(const vocab::Vocab& vocab,
                                                                     const VocabAdjacentPairIndex& index);
std::shared_ptr<const VocabPrefixTrie> classify_prepared_prefix_trie(const vocab::Vocab& vocab,
                                                                     const VocabAdjacentPairIndex& index);
// The same under the room's settings, read by the caller's entry.
std::shared_ptr<const VocabSuffixTrie> classify_prepared_suffix_trie(const vocab::Vocab& vocab,
                                                                     const VocabAdjacentPairIndex& index,
                                                                     const L2pSettings& settings);
std::shared_ptr<const VocabPrefixTrie> classify_prepared_prefix_trie(const vocab::Vocab& vocab,
                                                                     const VocabAdjacentPairIndex& index,
                                                                     const L2pSettings& settings);

// Built on a cache miss, then shared.
std::shared_ptr<const VocabClassificationFacts> vocab_classification_facts(const vocab::Vocab& vocab);
// Built on a cache miss, then shared. More than u32::MAX bytes or splits in
// all tokens raises InternalInvariantViolation.
std::shared_ptr<const VocabAdjacentPairIndex> vocab_adjacent_pair_index(const vocab::Vocab& vocab);

// The ids, ascending and without repeats, of the tokens holding at least one
// selected pair (a, b) with b in pairs[a] at some split.
std::vector<std::uint32_t> vocab_tokens_with_adjacent_pairs(const vocab::Vocab& vocab,
                                                            const std::array<base::U8Set, 256>& pairs);

}  // namespace quenlor::terminal_dwa
