// Ahead-of-compile preparation of a vocabulary for the terminal-DWA builds:
// the structures the builds would otherwise make lazily on first use, for
// the vocabulary and for its cached character-type sub-vocabularies.
#pragma once

#include <cstddef>

#include "quenlor/vocab/vocab.h"

namespace quenlor::terminal_dwa {

// Sub-vocabularies from this size on get their finite projection ahead of
// time; smaller ones build it when a build asks.
inline constexpr std::size_t kPreparedFiniteProjectionMinTokens = 10000;

// The classification structures, the L1 identity order and the token-bounded
// analysis trie of the vocabulary; under the character-type scheme also of
// every sub-vocabulary of the two splits a compile asks for without a
// tokenizer (default overflows off, then on; no automatic p2 overflow).
// Under QUENLOR_SPECULATIVE_P2_L2P the speculative p2 pool is set up first.
// Everything lands in the derived-data caches; nothing is returned.
void prepare_vocab_for_terminal_dwa(const vocab::Vocab& vocab);

}  // namespace quenlor::terminal_dwa
