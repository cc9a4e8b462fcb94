// Direct coordinates and slice proofs for the dynamic mask walk. Inside a bounded-code
// terminal the walk keeps the runtime's oracle coordinate and steps it
// itself (VirtualResidualDirectCoordinate, residual_runtime.h), asking for a
// state id only when it needs one; the dense keys number coordinates for
// its tables. For physical states, a terminal residual coordinate (state,
// terminal, state of the terminal's own DFA) is stepped and tested the same
// way from the tokenizer's terminal residual coordinate table.
//
// Coordinate queries route by the coordinate's runtime index; an index
// beyond the tokenizer's residual runtimes answers none (2 for tri-states).
// Keys are (runtime index, layout position).
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "quenlor/lexer/virtual/residual_runtime.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"

namespace quenlor::lexer {

struct TerminalResidualDirectCoordinate {
  std::uint32_t state = 0;     // physical tokenizer state
  std::uint32_t terminal = 0;
  std::uint32_t dfa_state = 0;  // state of the terminal's own DFA
  bool operator==(const TerminalResidualDirectCoordinate&) const = default;
};

// The residual runtime that owns the state, by the shared owner table.
const VirtualResidualRuntime* virtual_residual_owner(const Tokenizer& tokenizer, std::uint32_t state);
// Routed by the owner table: the coordinate of a direct-coordinate state.
std::optional<VirtualResidualDirectCoordinate> virtual_residual_direct_coordinate(const Tokenizer& tokenizer,
                                                                                  std::uint32_t state);
std::optional<std::uint32_t> virtual_residual_state_for_direct_coordinate(const Tokenizer& tokenizer,
                                                                         const VirtualResidualDirectCoordinate& d);
std::uint8_t virtual_residual_direct_coordinate_has_future(const Tokenizer& tokenizer,
                                                           const VirtualResidualDirectCoordinate& d);
std::optional<std::pair<std::uint32_t, std::uint32_t>> virtual_residual_direct_coordinate_finite_mask_dense_key(
    const Tokenizer& tokenizer, const VirtualResidualDirectCoordinate& d, std::uint64_t horizon);
std::optional<std::pair<std::uint32_t, std::uint32_t>> virtual_residual_direct_coordinate_mask_result_dense_key(
    const Tokenizer& tokenizer, const VirtualResidualDirectCoordinate& d, std::uint64_t horizon);

// Slice proofs (VirtualResidualRuntime::parser_transparent_byte_dfa and its
// radius), routed like the coordinate queries.
std::uint8_t virtual_residual_parser_transparent_byte_dfa(const Tokenizer& tokenizer, std::uint32_t state,
                                                          const SliceAtomAutomaton& slice, bool slice_language_finite,
                                                          std::size_t budget);
std::uint8_t virtual_residual_direct_coordinate_parser_transparent_byte_dfa(const Tokenizer& tokenizer,
                                                                            const VirtualResidualDirectCoordinate& d,
                                                                            const SliceAtomAutomaton& slice,
                                                                            bool slice_language_finite,
                                                                            std::size_t budget);
std::pair<bool, std::uint32_t> virtual_residual_parser_transparent_byte_dfa_repeat_radius(
    const Tokenizer& tokenizer, std::uint32_t state, const SliceAtomAutomaton& slice, std::uint32_t max_repeat,
    std::size_t budget);

// Prepares every residual runtime, in runtime order, for the slice.
void prepare_virtual_residual_master_slice_artifacts(const Tokenizer& tokenizer, const SliceAtomAutomaton& slice,
                                                     std::uint32_t cap);

// The live coordinate of `terminal` at a physical state without epsilon
// edges; none without a table entry or when the terminal can no longer
// accept from there.
std::optional<TerminalResidualDirectCoordinate> terminal_residual_direct_coordinate(const Tokenizer& tokenizer,
                                                                                    std::uint32_t state,
                                                                                    std::uint32_t terminal);
// One byte: the terminal's DFA must stay live and the tokenizer's new
// state list exactly that DFA state for the terminal.
std::optional<TerminalResidualDirectCoordinate> terminal_residual_direct_coordinate_step(
    const Tokenizer& tokenizer, const TerminalResidualDirectCoordinate& c, std::uint8_t byte);
// 1 or 0 from the terminal's DFA state; 2 when the table does not cover it.
std::uint8_t terminal_residual_direct_coordinate_accepting(const Tokenizer& tokenizer,
                                                           const TerminalResidualDirectCoordinate& c);
std::uint8_t terminal_residual_direct_coordinate_has_future(const Tokenizer& tokenizer,
                                                            const TerminalResidualDirectCoordinate& c);

}  // namespace quenlor::lexer
