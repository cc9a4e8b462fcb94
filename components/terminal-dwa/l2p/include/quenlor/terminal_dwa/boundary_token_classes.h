// Token classes of the multi-terminal (L2P) readings without building the
// DWA: two tokens share a class exactly when, from every raw tokenizer
// state, they have the same set of reading words (the readings of
// l2p_reference.h). A map-only partition build asks for these classes in
// place of one class per boundary-crossing token.
//
// Word sets are hash-consed tries, so equal sets get equal ids whatever
// order their readings were found in. A reading's lexemes after the first
// all start in tokenizer state 0, so a token's tail sets (the words of its
// bytes from position i on, after terminal t) are built once per token;
// each raw state then costs one walk of the first lexeme. Limits, read at
// each build: QUENLOR_L2P_BOUNDARY_CLASSES_MAX_NODES (distinct trie nodes,
// and memoised unions, of one build; default 2^24) and
// QUENLOR_L2P_BOUNDARY_CLASSES_MAX_CELLS (distinct token rows x tokenizer
// states; default 2^28).
#pragma once

#include "quenlor/artifact/equiv_types.h"
#include "quenlor/terminal_dwa/l2p_reference.h"
#include "quenlor/terminal_dwa/l2p_settings_fwd.h"

namespace quenlor::terminal_dwa::l2p_reference {

// Classes over the vocabulary's ids (unmapped outside it), numbered by
// first token in ascending id order, the first token the representative.
// Tokens without any reading from any state share one class.
artifact::ManyToOneIdMap boundary_token_classes(const Inputs& inputs);
// The same under the room's settings, read by the caller's entry.
artifact::ManyToOneIdMap boundary_token_classes(const Inputs& inputs, const L2pSettings& settings);

}  // namespace quenlor::terminal_dwa::l2p_reference
