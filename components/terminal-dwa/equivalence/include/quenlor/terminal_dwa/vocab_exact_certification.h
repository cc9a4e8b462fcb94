// Vocabulary-exact state certification: where a smaller tokenizer (a
// synthesized or compact one) may stand in for the full tokenizer because no
// token of the vocabulary tells their states apart, and how a tokenizer-state
// map computed on the small tokenizer is lifted back onto the full one.
//
// Both tokenizers are read inside their analysis union (full block first,
// synthesized block second) by the token-based state equivalence, each
// state restarting at its own tokenizer's start whenever a terminal
// completes. Everything a call uses is its own; it only reads its inputs.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "quenlor/artifact/equiv_types.h"
#include "quenlor/lexer/compile/pair/state_map_certifiers.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"
#include "quenlor/terminal_dwa/tokenizer_view.h"
#include "quenlor/vocab/vocab.h"

namespace quenlor::terminal_dwa {

// Per full state, its smallest certified synthesized state (`preferred`)
// and every synthesized state certified equivalent to it, ascending and
// non-empty (`candidates`; the full states of one class share one list).
// The lexer's structural pairs read it through their certifier hook.
using CertifiedVocabularyExactStateCandidates = lexer::CertifiedVocabularyExactStateCandidates;

// Of the lexer's certifier shape (`lexer::VocabularyExactStateCertifier`),
// so that the compile pipeline installs it as it is. Nothing when either tokenizer has epsilon moves or some full state has no
// synthesized partner. Observations count only the terminals `active`
// passes (every terminal without it); nothing is disallowed after any
// terminal. Under QUENLOR_PROFILE_TOKENIZER_TIMING the accepted line, or the
// rejected line for a full state whose class holds no synthesized state.
std::optional<CertifiedVocabularyExactStateCandidates> certify_vocabulary_exact_state_candidates(
    const lexer::Tokenizer& full, const lexer::Tokenizer& synthesized, const vocab::Vocab& vocab,
    std::optional<TerminalMask> active);

struct CertifiedFullToSynthesizedStateMap {
  std::vector<std::uint32_t> full_to_synthesized;  // per full state

  // The internal map's classes over the full states, numbering kept (classes
  // no full state reaches stay empty); nothing when an entry points past the
  // internal map or at an unmapped or out-of-range class.
  std::optional<artifact::ManyToOneIdMap> lift_internal_tsid_map(const artifact::ManyToOneIdMap& internal) const;
};

}  // namespace quenlor::terminal_dwa
