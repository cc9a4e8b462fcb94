// The possible-matches analysis of one tokenizer over one vocabulary: the
// runtime dynamic vocabulary, and per terminal the weight of (state class,
// internal token) pairs whose token bytes can complete it from a state of
// the class. Optionally the vocabulary is first reduced to one byte string
// per class of tokens that behave alike from every start state.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "compiler/possible_matches/collect.h"
#include "quenlor/artifact/equiv_types.h"
#include "quenlor/artifact/mapped_artifact.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"
#include "quenlor/terminal_dwa/partitions.h"
#include "quenlor/vocab/vocab.h"
#include "quenlor/weight/weight.h"
#include "runtime/artifact/runtime_dynamic_vocab.h"

namespace quenlor::compiler::possible_matches {

using PossibleMatchWeightMap = std::map<std::uint32_t, weight::Weight>;

struct ConstraintPossibleMatchesComputation {
  runtime::artifact::DynamicMaskVocab dynamic_vocab;
  artifact::MappedArtifact<PossibleMatchWeightMap> possible_matches;
  double vocab_equiv_ms = 0;
  double collect_ms = 0;
  double materialize_ms = 0;
  // False only for a result made for the dynamic vocabulary alone.
  bool has_possible_matches = false;
  // The road the analysis took (none when it did not run).
  std::optional<PmStrategy> strategy;
};

using ByteClasses = std::optional<std::vector<std::uint8_t>>;

// The entry, under the settings of the compile that calls it: `vocab_equiv`
// turns the equivalence step on, `vocab_equiv_naive` asks for its plain
// signature mode.
ConstraintPossibleMatchesComputation compute_constraint_possible_matches_for_vocab_impl(
    const lexer::Tokenizer& tokenizer, const vocab::Vocab& vocab, bool dynamic_vocab_only,
    const ByteClasses& byte_classes, const PossibleMatchesSettings& settings);

// The computing core over given artifacts; `token_equivalence` maps the
// caller's original ids to the artifacts' ids when the vocabulary was
// reduced. `strategy` forces a road (the settings choose otherwise).
void compute_constraint_possible_matches_with_artifacts(
    ConstraintPossibleMatchesComputation& out, const lexer::Tokenizer& tokenizer, std::uint64_t original_token_count,
    const runtime::artifact::OrderedVocabTrieArtifacts& artifacts,
    const runtime::artifact::OrderedVocabCacheProfile& profile,
    const std::optional<artifact::ManyToOneIdMap>& token_equivalence, const ByteClasses& byte_classes,
    const PossibleMatchesSettings& settings, std::optional<PmStrategy> strategy = std::nullopt);

ConstraintPossibleMatchesComputation complete_empty_possible_matches_computation(
    const lexer::Tokenizer& tokenizer, std::uint64_t token_count, runtime::artifact::DynamicMaskVocab dynamic_vocab,
    double collect_ms);

// A result made for the dynamic vocabulary alone, completed from the
// single-terminal automaton family when it is the only family and its start
// state has exactly one transition with a non-negative label: the possible
// matches become that family's id map with {label: the transition weight}.
// Nothing in every other case.
std::optional<ConstraintPossibleMatchesComputation> complete_single_use_terminal_possible_matches_from_l1(
    const terminal_dwa::TerminalDwaFamilies& families, ConstraintPossibleMatchesComputation result);

enum class PmVocabEquivMode : std::uint8_t { fast, naive, nfa_exact };
const char* pm_vocab_equiv_mode_name(PmVocabEquivMode mode);

// Classes of tokens whose byte walks match the same terminals from every
// start state (state 0 left out under dispatch roots, except in the
// epsilon mode, which starts from every state's closure). Classes are
// numbered by first rank; the representative is the smallest id of the
// lowest rank. Terminal sets span all terminals in every mode.
std::pair<artifact::ManyToOneIdMap, PmVocabEquivMode> compute_pm_vocab_equivalence_map(
    const lexer::Tokenizer& tokenizer, const runtime::artifact::OrderedVocabTrieArtifacts& artifacts,
    bool naive_request);

// The fast mode: classes of the vocabulary-token equivalence driver over
// the tokenizer's view, from every state (state 0 left out under dispatch
// roots), numbered in the order of the driver's rank lists.
artifact::ManyToOneIdMap compute_pm_vocab_equivalence_map_fast(const lexer::Tokenizer& tokenizer,
                                                               const runtime::artifact::OrderedVocabTrieArtifacts& artifacts);

// Per group, the bytes of its first id the vocabulary holds.
std::map<std::uint32_t, std::string> build_internal_token_bytes_from_groups(
    const std::vector<std::vector<std::uint32_t>>& groups, const vocab::Vocab& vocab);

}  // namespace quenlor::compiler::possible_matches
