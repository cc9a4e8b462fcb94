// The terminal DWA of one boundary scope: which tokens, lexed from which
// initial states of the scope, read as which terminal sequences.
//
// The family build (family_driver.h) runs with the scope: every partition's
// branches read tokens from the scope's initial states only (a crossing-only
// scope's partitions from the states where one of their tokens can start a
// crossing), every other raw state stays unmapped, and the follow relation
// is the ignore-transparent disallowed follows with the scope's filter
// terminals taken out; an active-terminal mask, when given, leaves the other
// terminals untouched. The families are joined into one DWA, which a
// crossing-only scope then narrows to the label words that leave its start
// component.
//
// QUENLOR_DEBUG_SCOPED_BOUNDARY (presence, each build) prints the scope's
// domain map, each partition member's and each family's state map.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quenlor/artifact/equiv_types.h"
#include "quenlor/dwa_merge/types.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"
#include "quenlor/terminal_dwa/grammar_helpers.h"
#include "quenlor/terminal_dwa/scope/boundary_scope.h"
#include "quenlor/vocab/vocab.h"

namespace quenlor::terminal_dwa::scope {

// What many scoped builds of one composition share. Built for one tokenizer
// (compared by identity); borrows it.
struct ScopedBoundarySharedContext {
  const lexer::Tokenizer* tokenizer = nullptr;
};

struct ScopedBuildInputs {
  const lexer::Tokenizer* tokenizer = nullptr;
  const vocab::Vocab* vocab = nullptr;
  std::uint32_t terminal_count = 0;  // the grammar's
  std::optional<std::uint32_t> ignore;
  const DisallowedFollows* disallowed = nullptr;  // null for none
  std::span<const std::uint32_t> flat;            // states x 256, or empty
  const BoundaryAnalysisScope* scope = nullptr;
  const ScopedBoundarySharedContext* context = nullptr;
  // One 0/1 flag per terminal; empty for all terminals.
  std::vector<std::uint8_t> active;
};

// The scope's DWA and id map; an automaton of one bare state when no pair
// has a reading. A context of another tokenizer ("boundary shared context
// tokenizer mismatch") and reset states other than the scope's ("boundary
// analysis scope reset domain must match the current-link tokenizer") are
// invariant failures.
dwa_merge::LocalIdMapTerminalDwa build_scoped_boundary_id_map_and_terminal_dwa_with_filter(
    const ScopedBuildInputs& inputs);

// The follow relation the scoped builds read by: the ignore-transparent
// disallowed follows with the filter terminals taken out (their rows go,
// their bits leave every other row, rows left empty go).
DisallowedFollows scope_follows(const DisallowedFollows* disallowed, std::optional<std::uint32_t> ignore,
                                const std::optional<base::BitSet>& filter);

// The scope's part of an L2P build: for a crossing-only scope its terminal
// owners (else null) and start component, and its terminal filter.
struct L2pBoundaryContext {
  const std::vector<ImmediateComponentId>* owners = nullptr;
  std::uint32_t start_component = 0;
  const std::optional<base::BitSet>* terminal_filter = nullptr;
};

struct L2pIdentityInputs {
  std::string label;
  const lexer::Tokenizer* tokenizer = nullptr;
  const vocab::Vocab* vocab = nullptr;
  std::span<const std::uint8_t> active;  // one 0/1 flag per terminal
  std::optional<std::uint32_t> ignore;
  const DisallowedFollows* disallowed = nullptr;  // null for none
  std::span<const std::uint32_t> flat;            // states x 256, or empty
  const artifact::InternalIdMap* identity = nullptr;
  std::span<const std::uint8_t> initial;  // one flag per tokenizer state
  L2pBoundaryContext boundary;
};

// The multi-terminal build over a prepared identity id map: its maps are
// used as given (no equivalence is computed), readings start from the
// initial states only, the follows are the scope's, and with owners only
// the label words that leave the start component stay. Nothing when no
// pair reads.
std::optional<dwa_merge::LocalIdMapTerminalDwa> build_l2p_id_map_and_terminal_dwa_mode(
    const L2pIdentityInputs& inputs);

}  // namespace quenlor::terminal_dwa::scope
