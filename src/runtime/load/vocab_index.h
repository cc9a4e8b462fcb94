// The dynamic-mask vocabulary index a version-30 body stores (trie and
// alias classes), checked against the body's own token bytes before a load
// builds its mask vocabulary on it, so that masks and commits read one
// vocabulary.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quenlor/base/u8set.h"
#include "quenlor/lexer/vocab_partition.h"
#include "runtime/artifact/dynamic_mask_trie.h"
#include "runtime/artifact/dynamic_mask_vocab.h"
#include "runtime/artifact/token_aliases.h"
#include "runtime/constraint/constraint.h"

namespace quenlor::runtime::load {

// A stored vocabulary slice: its DFA (checked in range when read), its
// trie's nodes and edges, word mask, bytes and longest length. The trie's
// walk tables, markers and subtree lists are derived again on install.
struct StoredSlice {
  std::uint32_t cache_id = 0;
  lexer::VocabPartitionDfa dfa;
  artifact::DynamicMaskTrie trie;
  std::vector<std::uint32_t> words;
  base::U8Set bytes;
  std::uint32_t max_len = 0;
};

struct StoredVocabIndex {
  artifact::DynamicMaskTrie trie;
  artifact::DynamicMaskAliasStore aliases;
  // The quotient mask tokenizer with its map from lexer states.
  std::optional<lexer::Tokenizer> mask_tokenizer;
  std::vector<std::uint32_t> full_to_mask_state;
  // Classes group tokens the grammar cannot tell apart, not equal bytes.
  bool grammar_quotiented = false;
  std::optional<std::array<std::uint8_t, 32>> source_vocab_digest;
  // A grammar-quotiented index's slices, over its full vocabulary's classes
  // (the compile shares them from that vocabulary).
  std::vector<StoredSlice> slices;
};

// Whether the classes list every token exactly once, grouped by equal bytes
// and numbered in byte order with ascending ids (grammar-quotiented: in any
// nonempty grouping, a class spelled by its first id's bytes), and the trie
// spells each class's bytes at exactly one node (a tree: no node is reached
// twice).
bool index_matches_token_bytes(const artifact::DynamicMaskTrie& trie,
                               const artifact::CanonicalOriginalTokens& classes, const Constraint& constraint,
                               bool grammar_quotiented = false);

// The mask vocabulary over a stored index; the trie's walk tables are
// derived again from its nodes and edges rather than trusted. A
// grammar-quotiented index takes its slice tables from `full`, the prepared
// vocabulary of the same token bytes, as its compile did; without one, from
// its stored slices, each trie checked to spell the body's tokens, with the
// admitted-word table derived from the token bytes. The error text when the
// index or a slice does not describe the body's token bytes or its quotient
// map leaves the mask tokenizer.
Expected<artifact::DynamicMaskVocab, std::string> mask_vocab_from_index(StoredVocabIndex index,
                                                                       const Constraint& constraint,
                                                                       const artifact::DynamicMaskVocab* full = nullptr);

}  // namespace quenlor::runtime::load
