// The terminal DWAs of a whole vocabulary for a static compile: one call
// takes the tokenizer, the vocabulary and the analysed grammar and returns
// the families for the compile's terminal step, and the template
// compile's single-DWA builds on top of it.
//
// The driver makes the disallowed follows ignore-transparent, takes one
// global single-terminal build when the grammar has one terminal, no ignore
// terminal and a language of at most one terminal occurrence, and otherwise
// cuts the vocabulary by character type, builds every partition on the
// partition schedule and merges the results (family_merge.h). Everything it
// is given is borrowed for the call; results do not depend on the schedule,
// the thread count or the optional shared cells.
//
// Failures: a tokenizer with virtual runtime states is refused with
// InternalInvariantViolation "the static terminal lane does not support
// virtual tokenizer runtimes yet"; partition and merge failures pass through.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "quenlor/artifact/equiv_types.h"
#include "quenlor/glr/analysis/analyzed_grammar.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"
#include "quenlor/terminal_dwa/classify_bytesets.h"
#include "quenlor/terminal_dwa/flat_transition_cache.h"
#include "quenlor/terminal_dwa/grammar_helpers.h"
#include "quenlor/terminal_dwa/partition_build.h"
#include "quenlor/terminal_dwa/partition_results.h"
#include "quenlor/terminal_dwa/scope/boundary_scope.h"
#include "quenlor/terminal_dwa/types.h"
#include "quenlor/vocab/vocab.h"

namespace quenlor::terminal_dwa {

struct FamilyBuildInputs {
  const lexer::Tokenizer* tokenizer = nullptr;
  const vocab::Vocab* vocab = nullptr;
  const TerminalColoring* coloring = nullptr;  // forwarded, unread
  bool build_flag = false;                     // forwarded, unread
  std::optional<std::uint32_t> ignore;
  const glr::AnalyzedGrammar* grammar = nullptr;
  const DisallowedFollows* disallowed = nullptr;
  SharedFlatTable flat;  // states * 256
  // The compile's flat-transition cache over `flat`, when it keeps one:
  // the partitions' byte classes come from it.
  const FlatTransitionCacheCell* flat_cache = nullptr;
  const artifact::ManyToOneIdMap* global_max_length = nullptr;
  // Optional shared classification cell; without one the call uses its own.
  const SharedClassifyCell* classify_cell = nullptr;
  // Token classes only: the `l1` family holds them with a one-state DWA
  // (partition_vocab_maps.h).
  bool id_map_only = false;
  // Partition-local tokenizers (partition_local_tokenizers.h): the plan
  // (its presence alone also turns on the default long-token overflows of
  // the character-type cut) and the prebuilt work; both optional. `services`
  // replaces the process's lexer rebuilds when set.
  const PartitionLocalSynthesisPlan* synthesis_plan = nullptr;
  PreparedPartitionLocalTokenizers* prepared_local_tokenizers = nullptr;
  const PartitionLocalLexerServices* local_services = nullptr;
  // A boundary scope (scoped_boundary_build.h): its terminal filter leaves
  // the follow relation, `global_max_length` must be its initial-domain
  // map, and no partition runs on a local tokenizer. Scoped builds may come
  // without a grammar: then `terminal_count` gives the terminals and the
  // single-terminal road is not tried.
  const scope::BoundaryAnalysisScope* scope = nullptr;
  std::uint32_t terminal_count = 0;
  // Forwarded to every partition build: terminals outside it are untouched.
  std::optional<std::span<const std::uint8_t>> restricted_mask;
  // The compile's value of the rooms' tables; without one the build reads
  // them where it starts.
  const PartitionBuildSettings* settings = nullptr;
};

TerminalDwaFamilies build_terminal_dwa_families_with_precomputed_global_max_length(const FamilyBuildInputs& inputs);

// One partition build's inputs (its label left empty): the partition's
// sub-vocabulary with the family build's tokenizer, flat table and global
// state map, the ignore-transparent relation and the classification cell.
PartitionBuildInputs family_partition_inputs(const FamilyBuildInputs& inputs, const vocab::Vocab& part,
                                             std::shared_ptr<const DisallowedFollows> transparent,
                                             const SharedClassifyCell& classify);

// One terminal DWA over one id map.
struct SingleTerminalDwa {
  weighted_automata::DWA dwa;
  artifact::InternalIdMap id_map;
  TerminalDwaPhaseProfile profile;
};

// The families merged into one DWA: by the DWA merge, or with `union_mode`
// as the determinized union of their reconciled bodies. A family still in
// NWA form is determinized first.
SingleTerminalDwa build_restricted_id_map_and_terminal_dwa_with_precomputed_global_max_length(
    const FamilyBuildInputs& inputs, bool union_mode);

// The template compile's build: the flat table and the global max-length
// map are built here (their times join the terminal-DWA and id-map phases);
// `inputs.flat` and `inputs.global_max_length` are ignored.
std::pair<SingleTerminalDwa, artifact::ManyToOneIdMap> build_id_map_and_terminal_dwa(FamilyBuildInputs inputs);

}  // namespace quenlor::terminal_dwa
