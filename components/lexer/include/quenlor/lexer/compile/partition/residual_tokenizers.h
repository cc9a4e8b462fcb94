// Partitioned tokenizers that carry terminal residual coordinates
// (quenlor/lexer/tokenizer/residual_coordinates.h): each partition of terminals becomes
// one component, the components join under an epsilon root, and next to
// every state the builder records which state of each live terminal's own
// DFA it stands for.
//
// These are optional roads: none means "does not apply here" and the caller
// builds the tokenizer the ordinary way. Inputs are borrowed except the
// shared expression list, which the tokenizer keeps.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quenlor/lexer/expr.h"
#include "quenlor/lexer/compile/partition/partitioned.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"

namespace quenlor::lexer {

// From terminals already compiled to DFAs (every expression must be a DFA
// node): a one-terminal partition is a copy of its DFA, a larger one the
// breadth-first union of its distinct DFAs, terminals with equal DFAs
// sharing one coordinate. Every state's row lists every (terminal, state of
// its DFA) pair of its tuple. None for lists of other lengths, an expression
// that is not a bare DFA node, or a DFA the product cannot step state for
// state (several groups or epsilon edges).
std::optional<Tokenizer> build_partitioned_tokenizer_from_precompiled_terminal_dfas(
    std::span<const Expr> terminal_dfa_exprs, std::span<const std::uint32_t> partition_ids,
    std::shared_ptr<const std::vector<Expr>> terminal_exprs);

// From the terminal expressions, each partition compiled from its exclusion
// compile plan as one traced product: a terminal on a coordinate of its own
// takes that coordinate's DFA and states, an exceptional terminal (top-level
// exclusions or intersections) a residual DFA derived from the trace, and a
// plain exclusion of a finite operand an exclusion certificate; a
// single-terminal partition is its own residual, listed where it is live.
// `source_exprs` go to the tokenizer. None when there are no terminals, the
// lists disagree in length, adaptive determinization is asked for (absent:
// QUENLOR_LEXER_ADAPTIVE decides), a partition mixes residual classes, or a
// partition's trace cannot give every terminal a residual. `floor`, when
// given, bounds each partition's product walk (product.h) when two or more
// partitions share coordinates, as on the plain partitioned build a decline
// falls back to.
std::optional<Tokenizer> build_partitioned_tokenizer_with_product_trace_terminal_residuals(
    std::span<const Expr> terminal_exprs, std::optional<std::span<const std::string>> labels,
    std::span<const std::uint32_t> partition_ids, const ResidualIsolationClasses* classes,
    std::shared_ptr<const std::vector<Expr>> source_exprs, std::optional<bool> adaptive,
    bool allow_shared_coordinates, const ProductStateFloor* floor = nullptr);

}  // namespace quenlor::lexer
