// The classification stage and the terminal-DWA stage of the static compile,
// and the operations the driver and the parser stage need on the terminal-DWA
// families as one fixed triple (L1, L2P, special-token).
//
// The stages are plain functions: the driver launches each once its inputs
// are deposited and stores what it returns.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "compiler/possible_matches/possible_matches.h"
#include "compiler/static_compile/tokenizer_lane.h"
#include "quenlor/artifact/mapped_artifact.h"
#include "quenlor/glr/analysis/analyzed_grammar.h"
#include "quenlor/grammar/grammar_def.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"
#include "quenlor/terminal_dwa/core.h"
#include "quenlor/terminal_dwa/partitions.h"
#include "quenlor/vocab/vocab.h"

namespace quenlor::compiler {

// ---- Classification stage.

struct ClassifyDagLane {
  std::shared_ptr<const terminal_dwa::SharedClassifyCell> classify;  // filled
  double classify_ms = 0;
  double wait_ms = 0;  // graph start to stage start
  double end_ms = 0;   // graph start to stage end
};

// Fills a new classify cell for the tokenizer and the grammar's terminals.
// With QUENLOR_PROFILE_COMPILE_SUMMARY set at all (presence) prints the
// start line (counting the disallowed follows without the ignored
// terminal's entry) and the end line. `settings` is the compile's core
// table.
ClassifyDagLane run_classify_stage(const lexer::Tokenizer& tokenizer, const grammar::GrammarDef& grammar,
                                   const terminal_dwa::DisallowedFollows& disallowed,
                                   CompileClock::time_point graph_start, bool profile,
                                   const terminal_dwa::CoreSettings& settings);

// ---- Terminal-DWA stage.

struct TerminalStageInputs {
  TokenizerDagLane tokenizer;
  FlatGlobalDagLane flat_global;
  std::shared_ptr<const glr::AnalyzedGrammar> analysis;
  std::shared_ptr<const terminal_dwa::DisallowedFollows> disallowed;
  ClassifyDagLane classify;
  // The parse table's colouring when one was deposited; identity otherwise.
  std::optional<terminal_dwa::TerminalColoring> coloring;
  bool coloring_switch = false;
};

// The stage's deposit into the parser join state (the driver keeps the
// analysis lane beside it). `families.split_l1`, the third slot, holds the
// special-token family.
struct TerminalDagResult {
  TokenizerDagLane tokenizer;
  terminal_dwa::TerminalDwaFamilies families;
  double build_ms = 0;  // family build plus special-token family
  double wait_ms = 0;   // graph start to stage start
  double end_ms = 0;    // graph start to the end of the stage
};

TerminalDagResult run_terminal_dwa_stage(TerminalStageInputs inputs, const grammar::GrammarDef& grammar,
                                         const vocab::Vocab& vocab, CompileClock::time_point graph_start,
                                         const terminal_dwa::PartitionBuildSettings& settings);

// The terminal DWA of the grammar's special-token terminals, or nothing
// without one: token ids ranked ascending as internal tokens, only tokenizer
// state 0 mapped; one edge per (terminal, token id) pair from the start to
// the final state, in token-id then terminal-id order.
std::optional<terminal_dwa::MappedTerminalAutomaton> build_special_token_family(const grammar::GrammarDef& grammar,
                                                                                std::uint32_t tokenizer_states);

// ---- Family utilities.

// Which families were present before reconciliation: L1, L2P, special-token
// in the low, second and third byte.
std::uint32_t terminal_family_presence_mask(const terminal_dwa::TerminalDwaFamilies& families);

// The reconciled list back into the triple, each family with its own copy of
// the common map. A family the mask names but the list lacks stops with
// "{L1,L2P,special-token} terminal family missing after reconciliation"; a
// family left over with "unexpected extra terminal family after
// reconciliation".
terminal_dwa::TerminalDwaFamilies restore_terminal_dwa_families(
    artifact::MappedArtifact<std::vector<artifact::TerminalAutomaton>> reconciled, std::uint32_t presence_mask);

// The common refinement of the present families' id maps, from L2P's (else
// L1's, else special-token's) folding in L1 and then special-token. No family
// stops with "terminal families are non-empty when parser construction
// starts".
artifact::InternalIdMap common_terminal_family_id_map(const terminal_dwa::TerminalDwaFamilies& families,
                                                      const artifact::Settings& settings);
// The same, borrowed from the one family present when there is one, else
// built in `merged` under `settings`.
const artifact::InternalIdMap& common_terminal_family_id_map(const terminal_dwa::TerminalDwaFamilies& families,
                                                             std::optional<artifact::InternalIdMap>& merged,
                                                             const artifact::Settings& settings);

// Interned ranges (tokenizer-state range entries of the distinct weights plus
// token ranges of their distinct token sets), for the compile summary.
std::uint64_t count_interned_ranges(const artifact::WeightList& refs);
std::uint64_t terminal_family_interned_range_count(const terminal_dwa::TerminalDwaFamilies& families);
std::uint64_t terminal_family_joint_interned_range_count(const terminal_dwa::TerminalDwaFamilies& families,
                                                         const possible_matches::PossibleMatchWeightMap& weights);
std::uint64_t interned_range_count_for_artifact(const possible_matches::PossibleMatchWeightMap& weights);
// A parser DWA with its top-accept data (anything `append_weight_refs`
// lists), then the weights.
template <typename TopAccept>
std::uint64_t joint_interned_range_count_for_artifacts(const std::pair<artifact::DWA, TopAccept>& parser,
                                                       const possible_matches::PossibleMatchWeightMap& weights) {
  // Unqualified: the top-accept data's listing lives beside its type.
  using artifact::append_weight_refs;
  artifact::WeightList refs;
  append_weight_refs(parser.first, refs);
  append_weight_refs(parser.second, refs);
  append_weight_refs(weights, refs);
  return count_interned_ranges(refs);
}

}  // namespace quenlor::compiler
