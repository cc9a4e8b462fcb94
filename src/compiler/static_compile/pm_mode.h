// Small pieces of the static compile that several stages lean on: the
// possible-matches mode, the compacted id map of a possible-matches result,
// the disallowed-follow map from ever-allowed follow lists, and the grammar
// summary that constraint composition stores.
#pragma once

#include <cstdint>

#include "compiler/possible_matches/possible_matches.h"
#include "compiler/switches.h"
#include "quenlor/artifact/equiv_types.h"
#include "quenlor/glr/analysis/analyzed_grammar.h"
#include "quenlor/terminal_dwa/core.h"
#include "runtime/constraint/composition/composition_records.h"

namespace quenlor::compiler {

// Where the static compile compacts and reconciles the possible matches with
// the parser DWA: 0 to 6; modes 5 and 6 build the parser-DWA families inside
// the compile graph. QUENLOR_DWA_PM_MODE, else QUENLOR_PARSER_DWA_PM_COMPACTION
// (each counts as unset when not valid UTF-8), as the settings' `dwa_pm_mode`
// holds it; 5 when both are unset. The set value is trimmed and
// ASCII-lowered, then looked up in the name table; empty and every unknown
// value give 0.
std::uint8_t dwa_possible_matches_mode(const std::optional<std::string>& setting);

// The possible-matches id map, compacted in both dimensions when `compact`
// (the settings' `compact_possible_matches_before_reconcile`).
artifact::InternalIdMap compacted_possible_matches_id_map(
    const possible_matches::ConstraintPossibleMatchesComputation& computation, bool compact,
    const artifact::Settings& settings);

// Per terminal t the terminals never allowed after it: the complement of
// `ever[t]` over `num_terminals` (ids at or above it ignored); no entry when
// the complement is empty. T * T bits above QUENLOR_DISALLOWED_FOLLOWS_MAX_BITS
// raise CompilationResourceLimit before anything is built.
terminal_dwa::DisallowedFollows compute_disallowed_follows_from_ever(std::uint32_t num_terminals,
                                                                     const terminal_dwa::FollowSets& ever);

// Follow sets, FIRST and LAST sets of the root and its nullability, all over
// the analysis's terminal count. The root is the single nonterminal of the
// augmented start rule; without one the root sets are empty and not
// nullable.
runtime::CompositionGrammarSummary composition_grammar_summary_from_analysis(const glr::AnalyzedGrammar& analysis);

}  // namespace quenlor::compiler
