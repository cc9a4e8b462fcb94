// Terminal residual coordinates: for a physical tokenizer state and one
// terminal, the state that terminal's own DFA is in, so a single terminal
// can be stepped without the whole partition automaton. For a terminal that
// is an exclusion (left minus right) an exclusion certificate adds, per
// coordinate, where both operands stand and how many bytes the right one can
// still read; after those the left operand alone decides.
//
// Ownership: a table is built once by the lexer compile, installed whole on
// a tokenizer (Tokenizer::set_terminal_residual_coordinates) and never
// changed; every list is shared and immutable, so tokenizer copies share it
// and any number of threads may read it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "quenlor/lexer/dfa.h"

namespace quenlor::lexer {

inline constexpr std::uint32_t NO_RESIDUAL_STATE = 0xFFFFFFFF;

struct TerminalExclusionResidualState {
  std::uint32_t left_state = 0;  // live in the certificate's left DFA
  std::uint32_t right_state = NO_RESIDUAL_STATE;  // NO_RESIDUAL_STATE: the excluded operand is out
  std::uint32_t right_max_remaining = NO_RESIDUAL_STATE;  // finite whenever right_state is present
  bool operator==(const TerminalExclusionResidualState&) const = default;
};

struct TerminalExclusionCertificate {
  std::shared_ptr<const DFA> left_dfa;
  std::shared_ptr<const std::vector<TerminalExclusionResidualState>> states;  // never empty

  // None for an empty list.
  static std::optional<TerminalExclusionCertificate> make(std::shared_ptr<const DFA> left_dfa,
                                                          std::vector<TerminalExclusionResidualState> states);
};

using ResidualRow = std::vector<std::pair<std::uint32_t, std::uint32_t>>;  // (terminal, coordinate), ascending

struct TerminalResidualCoordinates {
  // Row i (tokenizer state i) is entries[offsets[i] .. offsets[i + 1]).
  std::shared_ptr<const std::vector<std::uint32_t>> offsets;
  std::shared_ptr<const std::vector<std::pair<std::uint32_t, std::uint32_t>>> entries;
  // Per terminal: its own DFA, the group standing for it there, and an
  // optional certificate indexed by the terminal's coordinates.
  std::shared_ptr<const std::vector<std::shared_ptr<const DFA>>> terminal_dfas;
  std::shared_ptr<const std::vector<std::uint32_t>> terminal_groups;
  std::shared_ptr<const std::vector<std::shared_ptr<const TerminalExclusionCertificate>>> exclusion_certificates;

  static TerminalResidualCoordinates from_rows_and_dfa_groups(const std::vector<ResidualRow>& rows,
                                                              std::vector<std::shared_ptr<const DFA>> terminal_dfas,
                                                              std::vector<std::uint32_t> terminal_groups);
  // Group 0 for every terminal.
  static TerminalResidualCoordinates from_rows_and_dfas(const std::vector<ResidualRow>& rows,
                                                        std::vector<std::shared_ptr<const DFA>> terminal_dfas);
  // None unless there is one (possibly null) certificate per terminal DFA.
  std::optional<TerminalResidualCoordinates> with_exclusion_certificates(
      std::vector<std::shared_ptr<const TerminalExclusionCertificate>> certificates) const;

  std::size_t row_count() const { return offsets->empty() ? 0 : offsets->size() - 1; }
  // Raises InternalInvariantViolation for a row outside the table or whose
  // offsets run outside the entries.
  std::span<const std::pair<std::uint32_t, std::uint32_t>> row(std::size_t state) const;
};

// What a certificate says at one (state, terminal) coordinate.
struct TerminalExclusionContinuation {
  std::optional<std::uint32_t> right_state;
  std::optional<std::uint32_t> right_max_remaining;
  std::uint32_t coordinate = 0;
  std::uint32_t left_state = 0;
  bool operator==(const TerminalExclusionContinuation&) const = default;
};

}  // namespace quenlor::lexer
