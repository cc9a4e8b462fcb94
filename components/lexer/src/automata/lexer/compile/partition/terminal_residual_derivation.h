// Residual DFAs of the exceptional terminals of a traced partition compile.
//
// A terminal whose plan entry carries group exclusions or intersections has
// no product coordinate of its own: its base and its operands sit on
// separate coordinates, and its language depends on all of them. Its
// residual DFA is the quotient of the partition's component DFA by the
// tuple entries at those source coordinates: two component states with equal
// entries there continue the same way for this terminal. A plain exclusion
// (one excluded operand with a finite live part) also gets a certificate
// naming, per residual state, where both operands stand.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "quenlor/lexer/dfa.h"
#include "quenlor/lexer/expr.h"
#include "quenlor/lexer/compile/product/product.h"
#include "quenlor/lexer/tokenizer/residual_coordinates.h"

namespace quenlor::lexer {

// The plan groups a terminal is excluded by and intersected with, ascending.
struct ExceptionalTerminalRecord {
  std::vector<std::uint32_t> exclusions;
  std::vector<std::uint32_t> intersections;
};

// Per component state, one cell per coordinate: the coordinate's state in
// that product state, NO_RESIDUAL_STATE where the tuple leaves it out.
struct ProductTupleTable {
  std::uint32_t coordinates = 0;
  std::vector<std::uint32_t> cells;

  std::size_t rows() const { return coordinates == 0 ? 0 : cells.size() / coordinates; }
  std::uint32_t at(std::size_t state, std::uint32_t coordinate) const {
    return cells[state * coordinates + coordinate];
  }
};

// What every derivation of one partition reads; nothing here changes while
// they run.
struct TerminalResidualDerivationInputs {
  // Per local group: its coordinate's own DFA, null for an exceptional group.
  std::span<const std::shared_ptr<const DFA>> product_residuals;
  // Per local group: its partners when exceptional.
  std::span<const std::optional<ExceptionalTerminalRecord>> exceptional;
  // Per plan group: its product coordinate.
  std::span<const std::uint32_t> group_coordinates;
  const DFA* component = nullptr;
  const ProductTupleTable* tuple_table = nullptr;  // null when no group is exceptional
  std::span<const std::uint64_t> terminals;        // local group -> terminal id
  std::span<const Expr> source_exprs;              // by terminal id
  std::span<const ProductComponent> trace_components;
  bool profile = false;  // QUENLOR_PROFILE_L1_IMPLEMENTATIONS, read once by the caller
};

struct NotExceptionalTerminal {};
struct TerminalResidualDerivationFailed {};
struct ComplexTerminalSource {
  std::vector<std::uint32_t> state_map;  // per component state; NO_RESIDUAL_STATE where the terminal is dead
  std::shared_ptr<const DFA> dfa;        // one group
  std::shared_ptr<const TerminalExclusionCertificate> exclusion_certificate;  // may be null
};
using TerminalResidualDerivation =
    std::variant<NotExceptionalTerminal, ComplexTerminalSource, TerminalResidualDerivationFailed>;

// The residual of local group `group`. A failure means the partition cannot
// carry residual coordinates; broken indices raise InternalInvariantViolation.
// With `profile`, a derived (and verified) residual prints one
// product_trace_exceptional_terminal line.
TerminalResidualDerivation derive_terminal_residual(std::size_t group, const TerminalResidualDerivationInputs& in);

// The certificate of an exceptional group whose representatives (one
// component state per residual state, in residual order) are given; null
// when the terminal is not a plain exclusion with a finite excluded operand.
std::shared_ptr<const TerminalExclusionCertificate> build_terminal_exclusion_certificate(
    std::size_t group, const ExceptionalTerminalRecord& record, std::span<const std::uint32_t> representatives,
    const TerminalResidualDerivationInputs& in);

}  // namespace quenlor::lexer
