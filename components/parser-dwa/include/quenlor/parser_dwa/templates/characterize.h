// Characterizing the terminals of a GLR table.
//
// Terminals whose action signature (the states acting on the terminal, each
// action by value, and the forwarded-shift flags) is equal have equal
// characterizations, so only one terminal per signature is characterized
// and the others receive copies. A reduction cycle among the re-reductions
// of a terminal would make its template unbounded: it is refused.
//
// Everything here reads the table and never changes it; results are new
// values and never depend on thread scheduling.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quenlor/parser_dwa/switches.h"
#include "quenlor/parser_dwa/templates/characterization.h"

namespace quenlor::parser_dwa::templates {

// (state, the state's action for the terminal or none, forwarded flag),
// ascending by state. The owned form holds copies of the actions.
struct SignatureEntry {
  std::uint32_t state = 0;
  std::optional<glr::Action> action;
  bool forwarded = false;
  friend bool operator==(const SignatureEntry&, const SignatureEntry&) = default;
};
using ActionSignature = std::vector<SignatureEntry>;

// Raises InternalInvariantViolation "terminal action index referenced
// missing action ({s}, {t})" when the index lists a state without an action.
ActionSignature terminal_action_signature_from_index(const glr::GLRTable& table, const CharacterizationIndex& index,
                                                     std::uint32_t terminal);

// The characterization, or "terminal characterization for terminal {t}
// contains a reduction cycle: [..]".
Expected<TerminalCharacterization, std::string> try_characterize_terminal(const glr::GLRTable& table,
                                                                          const CharacterizationIndex& index,
                                                                          std::uint32_t terminal);
// The same, raising the message as InternalInvariantViolation.
TerminalCharacterization characterize_terminal(const glr::GLRTable& table, const CharacterizationIndex& index,
                                               std::uint32_t terminal);
// Both with the settings of the build that characterizes many terminals.
Expected<TerminalCharacterization, std::string> try_characterize_terminal(const glr::GLRTable& table,
                                                                          const CharacterizationIndex& index,
                                                                          std::uint32_t terminal,
                                                                          const Settings& settings);
TerminalCharacterization characterize_terminal(const glr::GLRTable& table, const CharacterizationIndex& index,
                                               std::uint32_t terminal, const Settings& settings);

struct TerminalCharacterizationProfile {
  std::uint64_t terminals = 0;
  std::uint64_t action_signature_classes = 0;
  std::uint64_t max_action_signature_multiplicity = 0;
  std::uint64_t action_quotient_hits = 0;
  double characterization_signature_ms = 0;
  double characterization_ms = 0;
  double characterization_fanout_ms = 0;
  double characterization_validation_ms = 0;
  double characterization_total_ms = 0;
  bool characterization_quotient_disabled = false;
};

using CharacterizationMap = std::map<std::uint32_t, TerminalCharacterization>;

// Every terminal below `terminal_count`. A reduction cycle, or a failed
// check under the validation switches, raises InternalInvariantViolation.
// Switches (falsy-off, from the settings; the form without them reads them):
// QUENLOR_DISABLE_CHARACTERIZATION_QUOTIENT (one characterization per
// terminal, in order), QUENLOR_DISABLE_MACRO_PARALLELISM (groups one after
// another, timings reported), QUENLOR_VALIDATE_COMPILER_TEMPLATES,
// QUENLOR_VALIDATE_SPARSE_ACTION_SIGNATURES, QUENLOR_VALIDATE_CHARACTERIZATION_QUOTIENT.
std::pair<CharacterizationMap, TerminalCharacterizationProfile> characterize_terminals_profiled(
    const glr::GLRTable& table, std::uint32_t terminal_count, const Settings& settings);
std::pair<CharacterizationMap, TerminalCharacterizationProfile> characterize_terminals_profiled(
    const glr::GLRTable& table, std::uint32_t terminal_count);
// The ascending terminal groups of equal signature, ordered by first member.
std::vector<std::vector<std::uint32_t>> group_terminals_by_action_signature(const glr::GLRTable& table,
                                                                            const CharacterizationIndex& index,
                                                                            std::uint32_t terminal_count);

// The characterizations of the selected terminals (mask indexed by terminal
// id, of length `terminal_count`); a failing group gives its message (in
// parallel the failure of the smallest terminal). QUENLOR_PROFILE_COMPOSE
// (presence) prints a profile line.
Expected<CharacterizationMap, std::string> try_characterize_selected_terminals_for_terminal_count(
    const glr::GLRTable& table, std::uint32_t terminal_count, const std::vector<bool>& selected);

// What end of input does to the stack of a standalone table, as terminal 0
// of a one-terminal copy of the table. The form without settings reads them.
Expected<TerminalCharacterization, std::string> characterize_completion_domain(const glr::GLRTable& table,
                                                                               const Settings& settings);
Expected<TerminalCharacterization, std::string> characterize_completion_domain(const glr::GLRTable& table);

// How a child table embedded in a parent returns at end of input: its
// accept pops the `return_pop` entries its frame occupies (1 when the root
// goto replaced the start state, else 2); a child that may match nothing
// also ends in its start state by popping that one entry.
struct FinishTransfer {
  std::optional<std::uint32_t> nullable_child_start;
  std::uint32_t return_pop = 2;
  friend bool operator==(const FinishTransfer&, const FinishTransfer&) = default;
};
struct FinishCharacterization {
  TerminalCharacterization characterization;
  // Some end-of-input action is neither a reduction, an accept, nor a Split
  // of reductions alone.
  bool eof_has_nonreduce_action = false;
  friend bool operator==(const FinishCharacterization&, const FinishCharacterization&) = default;
};
// End of input on a child table under `finish`. Errors, checked in this
// order: "finish transfer requires canonical return_pop 1|2, got {}",
// "finish transfer nullable child start {} outside {} states", "finish
// transfer unsupported: child state {} has a mixed accepting EOF Split",
// "finish transfer unsupported: forwarded shift involving EOF needs
// provider-conformance audit", "finish transfer has a nonterminal
// re-reduction cycle (boundedness not certified): [..]".
// The form without settings reads them.
Expected<FinishCharacterization, std::string> characterize_finish_transfer(const glr::GLRTable& table,
                                                                           const FinishTransfer& finish,
                                                                           const Settings& settings);
Expected<FinishCharacterization, std::string> characterize_finish_transfer(const glr::GLRTable& table,
                                                                           const FinishTransfer& finish);

}  // namespace quenlor::parser_dwa::templates
