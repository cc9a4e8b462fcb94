// The pieces the vocabulary-partition compile calls on its general road:
// the compile context (tokenizer), the flat transition table, the global
// tokenizer-state map, the disallowed follows of an analysed grammar, the
// terminal colouring and the two class builders.
//
// The compact builder takes its classes from the terminal-DWA build's
// id-map-only road, the dedicated builder from the partition equivalence
// road (terminal_dwa/partition_vocab_equivalence.h). The global state map
// merges no states beyond the context's state quotient, and the L1 token
// groups are never cached, so the literal road always numbers its classes
// cold.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quenlor/artifact/equiv_types.h"
#include "quenlor/glr/analysis/analyzed_grammar.h"
#include "quenlor/grammar/grammar_def.h"
#include "quenlor/base/bitset.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"
#include "quenlor/terminal_dwa/core.h"
#include "quenlor/terminal_dwa/partitions.h"
#include "quenlor/vocab/vocab.h"
#include "compiler/switches.h"

namespace quenlor::compiler {

using artifact::ManyToOneIdMap;

// Every token of the vocabulary its own class, in ascending id order, over
// ids 0..largest; ids between tokens unmapped. An empty vocabulary gives one
// unmapped entry and no classes.
ManyToOneIdMap one_class_per_token(const vocab::Vocab& vocab);

using terminal_dwa::TerminalColoring;

// Per-vocabulary data of the terminal-DWA build, built into the derived-data
// caches of the vocabulary and of its character-type sub-vocabularies (the
// two splits without the automatic p2 overflow, under the char_type
// partition scheme). Never fails; what is cached is kept.
void prepare_vocab_for_terminal_dwa(const vocab::Vocab& vocab);

struct VocabPartitionCompileContext {
  lexer::Tokenizer tokenizer;
  // Full tokenizer state -> synthesized class, merged ahead of the global
  // state map; only when the compile runs on the full side of an accepted
  // structural pair.
  std::optional<ManyToOneIdMap> state_quotient;
  // Whenever the grammar has a synthetic tokenizer plan and the direct
  // vocabulary-mask tokenizer was not chosen; read it through
  // `resolved_synthesis_plan`.
  std::shared_ptr<const terminal_dwa::PartitionLocalSynthesisPlan> synthesis_plan;
  // Whether the direct vocabulary-mask tokenizer was chosen.
  bool direct_mask = false;
  // Set in place of `synthesis_plan` when no structural pair could serve
  // whatever the plan's preflight keeps: the tokenizer is the same either
  // way, so that preflight, which decides whether a plan exists at all, is
  // left to the one reader of the plan. Borrows the grammar and the
  // vocabulary the context was built from.
  std::function<std::shared_ptr<const terminal_dwa::PartitionLocalSynthesisPlan>()> pending_synthesis_plan;

  // The synthesis plan, the pending preflight run first (once).
  const terminal_dwa::PartitionLocalSynthesisPlan* resolved_synthesis_plan();
};

// The tokenizer a vocabulary partition is computed on, tried in order:
// - with a synthetic tokenizer plan whose terminals' full expressions need
//   no direct bounded-suffix construction above 10,000 states, its
//   structural pair, when the pair saves enough states: the synthesized
//   tokenizer, or, with QUENLOR_DIRECT_TOKEN_QUOTIENT_COMPILE off, the full
//   one with the pair's state quotient;
// - the direct vocabulary-mask tokenizer;
// - the ordinary tokenizer of the grammar's terminals (factored
//   expressions, residual-class partitions, product-trace residuals on
//   unless switched off), its start state isolated.
// The synthesis plan stays whenever a plan exists, unless the direct
// vocabulary-mask tokenizer is chosen. The settings' profile_synthetic_plan
// prints the structural preflight line; when no pair could serve, it lists
// the estimates of the changed terminals over the limit, whose preflight is
// then pending. The settings are the partition compile's; a pending plan
// copies them.
VocabPartitionCompileContext build_vocab_partition_compile_context(const grammar::GrammarDef& grammar,
                                                                   const vocab::Vocab& vocab,
                                                                   const TokenizerSettings& settings);

// The tokenizer's flat transition table, with its state limit.
using FlatTransitionTable = terminal_dwa::SharedFlatTable;
using terminal_dwa::build_flat_transition_table;

// The global max-length state map (terminal_dwa/global_max_length.h).
ManyToOneIdMap build_global_max_length_state_map_with_initial(const lexer::Tokenizer& tokenizer,
                                                              const vocab::Vocab& vocab,
                                                              const FlatTransitionTable& flat,
                                                              const std::optional<ManyToOneIdMap>& initial);

// Per terminal the terminals that may never directly follow it; terminals
// that every terminal may follow have no entry. Each entry holds one bit per
// terminal: a squared terminal count above QUENLOR_DISALLOWED_FOLLOWS_MAX_BITS
// (number, read once; 2^33, a gibibyte) raises CompilationResourceLimit
// before anything is built.
inline constexpr const char* kDisallowedFollowsMaxBitsVar = "QUENLOR_DISALLOWED_FOLLOWS_MAX_BITS";
inline constexpr std::uint64_t kDisallowedFollowsMaxBitsDefault = std::uint64_t{1} << 33;
std::uint64_t disallowed_follows_max_bits();
// Raises CompilationResourceLimit when the follow relation of `terminals`
// terminals (terminals^2 bits) is above that limit.
void check_disallowed_follows_bits(std::uint32_t terminals);
using terminal_dwa::DisallowedFollows;
DisallowedFollows compute_disallowed_follows(const glr::AnalyzedGrammar& grammar);

// Per candidate the ids of the tokens spelled exactly so (ascending), read
// from the vocabulary's cached L1 identity order; none while no compile has
// cached it (nothing is computed here).
std::optional<std::vector<std::vector<std::uint32_t>>> cached_l1_exact_token_groups(
    const vocab::Vocab& vocab, const std::vector<std::string>& candidates);

// The dedicated builder (full vocabulary-equivalence analysis); a synthesis
// plan, when given, turns on the long-token overflow partitions of the
// character-type cut.
ManyToOneIdMap build_vocab_equivalence_partition_with_precomputed_global_max_length(
    const lexer::Tokenizer& tokenizer, const vocab::Vocab& vocab, std::optional<std::uint32_t> ignore_terminal,
    const glr::AnalyzedGrammar& grammar, const DisallowedFollows& disallowed, const FlatTransitionTable& flat,
    const ManyToOneIdMap& global_max_length, const terminal_dwa::PartitionLocalSynthesisPlan* synthesis_plan = nullptr);

// The compact builder: the token classes of the family build's id-map-only
// road (terminal_dwa/partition_vocab_maps.h); one class per token when it
// gives no map.
ManyToOneIdMap build_vocab_partition_from_static_id_maps(const lexer::Tokenizer& tokenizer,
                                                         const vocab::Vocab& vocab,
                                                         const TerminalColoring& coloring,
                                                         std::optional<std::uint32_t> ignore_terminal,
                                                         const glr::AnalyzedGrammar& grammar,
                                                         const DisallowedFollows& disallowed,
                                                         const FlatTransitionTable& flat,
                                                         const ManyToOneIdMap& global_max_length);

}  // namespace quenlor::compiler
