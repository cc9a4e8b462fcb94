// Which terminals a token's bytes can complete from each tokenizer state
// where the lexer cannot yet tell whether a terminal ends, condensed into
// state classes with one interval map over token ranks each.
//
// Four interchangeable roads compute the same class assignment: the grouped
// walk carrying all query states at once with a demand mask of at most 128
// terminals; the same walk over epsilon-closed configurations (the powerset
// view) for tokenizers with epsilon edges; one memoised walk per query state
// (sparse root); and the interval-trie class collector, which partitions
// the states at every prefix-tree node (general).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "compiler/possible_matches/interval_maps.h"
#include "compiler/possible_matches/walk_tree.h"
#include "compiler/switches.h"
#include "quenlor/base/bitset.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"
#include "quenlor/vocab/prefix_tree.h"

namespace quenlor::compiler::possible_matches {

struct DelayedTerminalDemand {
  // Terminals some state both matches and can still continue towards.
  base::BitSet terminals;
  std::uint64_t accepting_future_states = 0;
  // Per state: its futures or its matches meet the demand.
  std::vector<bool> relevant;
  // Per state: its futures meet the demand.
  std::vector<bool> query;
};

DelayedTerminalDemand delayed_terminal_demand(const lexer::Tokenizer& tokenizer);

struct ClassAssignment {
  // Per tokenizer state its class, or kNoClass.
  std::vector<std::uint32_t> state_classes;
  std::vector<IntervalMap> class_maps;
};

inline constexpr std::uint32_t kNoClass = 0xFFFFFFFFu;

enum class PmStrategy : std::uint8_t { batched_demand, nfa_powerset, sparse_root, general };
const char* pm_strategy_name(PmStrategy strategy);

// The query states: states whose futures meet the demand, without state 0
// when there are dispatch roots; then, when state 0 is a query state, the
// relevant roots.
std::vector<std::uint32_t> pm_query_states(const lexer::Tokenizer& tokenizer, const DelayedTerminalDemand& demand);

// The road the settings and the tokenizer's shape select.
PmStrategy choose_pm_strategy(const lexer::Tokenizer& tokenizer, const DelayedTerminalDemand& demand,
                              std::size_t query_state_count, const PossibleMatchesSettings& settings);

// Runs one road over the query states, then attaches state 0 under dispatch
// roots and keeps the demanded terminals only, renumbering classes in order
// of first appearance. The powerset road falls back to the sparse root when
// it runs out of configurations. `byte_classes` (a class per byte value)
// lets the powerset view step one byte per class.
ClassAssignment collect_possible_match_classes(const lexer::Tokenizer& tokenizer,
                                               const DelayedTerminalDemand& demand,
                                               const vocab::VocabPrefixTree& tree, PmStrategy strategy,
                                               const std::optional<std::vector<std::uint8_t>>& byte_classes,
                                               const PossibleMatchesSettings& settings);
// The same over the vocabulary's mask trie: the same classes, the prefix
// tree asked for only by the collector road.
ClassAssignment collect_possible_match_classes(const lexer::Tokenizer& tokenizer,
                                               const DelayedTerminalDemand& demand, const MaskTrieWalk& trie,
                                               PmStrategy strategy,
                                               const std::optional<std::vector<std::uint8_t>>& byte_classes,
                                               const PossibleMatchesSettings& settings);

// One road alone (no attachment, no filter). The grouped-walk roads fail
// with an internal invariant violation above 128 demanded terminals for
// `batched_demand`; the powerset road gives nothing when it runs out of
// configurations.
std::optional<ClassAssignment> run_pm_strategy(const lexer::Tokenizer& tokenizer, const DelayedTerminalDemand& demand,
                                               const std::vector<std::uint32_t>& query_states,
                                               const vocab::VocabPrefixTree& tree, PmStrategy strategy,
                                               const std::optional<std::vector<std::uint8_t>>& byte_classes,
                                               const PossibleMatchesSettings& settings);
std::optional<ClassAssignment> run_pm_strategy(const lexer::Tokenizer& tokenizer, const DelayedTerminalDemand& demand,
                                               const std::vector<std::uint32_t>& query_states,
                                               const MaskTrieWalk& trie, PmStrategy strategy,
                                               const std::optional<std::vector<std::uint8_t>>& byte_classes,
                                               const PossibleMatchesSettings& settings);

// The canonical map of per-terminal rank ranges: each terminal's ranges
// normalized, terminals with equal range lists in one group, groups sorted
// by terminals then ranges.
IntervalMap canonical_interval_map(std::vector<std::pair<std::uint32_t, std::vector<RankRange>>> per_terminal);

}  // namespace quenlor::compiler::possible_matches
