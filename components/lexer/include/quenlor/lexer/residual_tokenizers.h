// Partitioned tokenizers that carry terminal residual coordinates
// (quenlor/lexer/residual_coordinates.h): each partition of terminals becomes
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
#include <vector>

#include "quenlor/lexer/expr.h"
#include "quenlor/lexer/tokenizer.h"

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

}  // namespace quenlor::lexer
