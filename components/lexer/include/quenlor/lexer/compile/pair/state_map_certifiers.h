// State-map certifiers: finding and checking maps from the states of a full
// DFA onto the states of a smaller synthesized DFA that behaves the same.
//
// A state map holds one synthesized state per full state. It is a raw
// homomorphism when every full state and its image agree on finalizers,
// possible futures, epsilon targets (through the map) and every byte
// transition (through the map); the joint walk finds the unique such map
// from the two start states, the supplied-map check proves one built
// elsewhere. Maps that are exact only over the tokens of a vocabulary come
// from the vocabulary exact-state certifier, which lives above the lexer and
// reaches it through a process-wide, set-once hook.
//
// Ownership: the DFA operations only read their arguments and keep nothing
// between calls. The hook holds one plain function pointer for the life of
// the process; installing and reading it are thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "quenlor/lexer/dfa.h"
#include "quenlor/lexer/settings_fwd.h"

namespace quenlor::vocab {
class Vocab;
}

namespace quenlor::lexer {

class Tokenizer;
struct CompressedTransitionSegment;

// Identical state by state under their own numbering: group byte sets, and
// per state the transitions, the epsilon list in stored order, finalizers
// and futures. Caches take no part.
bool dfa_has_same_numbered_layout(const DFA& a, const DFA& b);

// The unique map from `source` onto `target` found by walking both from
// state 0 in step: joined states must agree on finalizers and futures and
// have transitions on the same bytes. None when the group counts differ,
// the walk meets a conflict, or some source state is not reached. Epsilon
// edges are not looked at; several source states may share an image.
std::optional<std::vector<std::uint32_t>> deterministic_component_homomorphism_state_map(const DFA& source,
                                                                                         const DFA& target);

// Whether `state_map` is a raw homomorphism from `full` onto `synthesized`.
// The byte rows of the full states that `segment` covers are read from the
// segment instead of the DFA. False for a map of the wrong length or with
// an entry that is no synthesized state. Under QUENLOR_PROFILE_SYNTH_CERT
// every state is checked and the mismatch counts are printed.
bool certify_supplied_dfa_state_homomorphism(const DFA& full, const CompressedTransitionSegment* segment,
                                             const DFA& synthesized, std::span<const std::uint32_t> state_map);
bool certify_supplied_dfa_state_homomorphism(const DFA& full, const CompressedTransitionSegment* segment,
                                             const DFA& synthesized, std::span<const std::uint32_t> state_map,
                                             const Settings& settings);

// What the vocabulary certifier answers, one entry per full-tokenizer state.
struct CertifiedVocabularyExactStateCandidates {
  // The state's first candidate.
  std::vector<std::uint32_t> preferred;
  // Every synthesized state the vocabulary certifies exact for the state,
  // never empty; full states of one class share one list.
  std::vector<std::shared_ptr<const std::vector<std::uint32_t>>> candidates;
};

// (full, synthesized, vocabulary, one flag per full terminal selecting the
// terminals to certify, absent for all) -> candidates, none when refused.
using VocabularyExactStateCertifier = std::optional<CertifiedVocabularyExactStateCandidates> (*)(
    const Tokenizer& full, const Tokenizer& synthesized, const vocab::Vocab& vocab,
    std::optional<std::span<const std::uint8_t>> terminals);

// Stores the certifier in the process-wide hook. The hook holds at most one
// certifier and is never cleared: installing the same one again does
// nothing, a different one raises InternalInvariantViolation "vocabulary
// exact-state certifier installed more than once with different
// implementations". Of two first installations racing, the first wins.
void install_vocabulary_exact_state_certifier(VocabularyExactStateCertifier certifier);
// The installed certifier, or null while none is (the vocabulary road is
// then unavailable).
VocabularyExactStateCertifier installed_vocabulary_exact_state_certifier();

}  // namespace quenlor::lexer
