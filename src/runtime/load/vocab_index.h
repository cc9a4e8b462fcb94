// The dynamic-mask vocabulary index a version-30 body stores (trie and
// alias classes), checked against the body's own token bytes before a load
// builds its mask vocabulary on it, so that masks and commits read one
// vocabulary.
#pragma once

#include <optional>
#include <string>

#include "runtime/artifact/dynamic_mask_trie.h"
#include "runtime/artifact/dynamic_mask_vocab.h"
#include "runtime/artifact/token_aliases.h"
#include "runtime/constraint/constraint.h"

namespace quenlor::runtime::load {

struct StoredVocabIndex {
  artifact::DynamicMaskTrie trie;
  artifact::DynamicMaskAliasStore aliases;
};

// Whether the classes list every token exactly once, grouped by equal bytes
// and numbered in byte order with ascending ids, and the trie spells each
// class's bytes at exactly one node (a tree: no node is reached twice).
bool index_matches_token_bytes(const artifact::DynamicMaskTrie& trie,
                               const artifact::CanonicalOriginalTokens& classes, const Constraint& constraint);

// The mask vocabulary over a stored index; the trie's walk tables are
// derived again from its nodes and edges rather than trusted. The error text
// when the index does not describe the body's token bytes.
Expected<artifact::DynamicMaskVocab, std::string> mask_vocab_from_index(StoredVocabIndex index,
                                                                       const Constraint& constraint);

}  // namespace quenlor::runtime::load
