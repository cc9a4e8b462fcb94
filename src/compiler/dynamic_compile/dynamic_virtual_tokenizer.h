// The dynamic virtual tokenizer's terminal classification and entry point.
//
// Terminals with very large bounded repeats ("giants", a repeat maximum of
// 4096 or more) or with bounded-code shapes are not unrolled into the
// physical automaton: virtual runtimes serve them (unit-repeat counters,
// repeat-intersection products or residual runtimes). The entry point
// answers "no virtual tokenizer" when no terminal needs one, so the caller
// builds the ordinary tokenizer.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "quenlor/error.h"
#include "quenlor/grammar/grammar_def.h"
#include "quenlor/lexer/expr.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"
#include "compiler/switches.h"

namespace quenlor::compiler {

struct DynamicVirtualClassification {
  std::vector<std::uint32_t> giants;   // ascending terminal ids
  bool probe_mode = false;             // no giants and coordinates need not be kept
  std::vector<std::uint32_t> bounded;  // bounded-code candidates, ascending
};

DynamicVirtualClassification classify_dynamic_virtual_terminals(std::span<const lexer::Expr> exprs,
                                                               bool preserve_coordinates);

// The refusal that `build_dynamic_virtual_tokenizer_from_exprs` with
// coordinates kept gives a giant whose infinite bounded-code pattern is past
// the liveness oracle's limit (a resource-limit error naming
// QUENLOR_BOUNDED_CODE_MAX_PATTERN_STATES), raised alone, before anything is
// built; nothing when that build would not refuse so.
void refuse_coordinate_giants_past_oracle_limit(const grammar::GrammarDef& grammar, std::span<const lexer::Expr> exprs,
                                                const TokenizerSettings& settings);

// No tokenizer when no terminal needs a virtual runtime; otherwise a
// tokenizer with runtimes installed and the caller's expressions attached
// (start state isolated, ready for use). A giant no runtime can take is a
// Compilation error "validated protected tokenizer component could not stay
// on its exact virtual runtime path (...)". `settings` are the calling
// compile's tokenizer settings.
Result<std::optional<lexer::Tokenizer>> build_dynamic_virtual_tokenizer_from_exprs(
    const grammar::GrammarDef& grammar, std::span<const lexer::Expr> exprs, bool preserve_coordinates,
    const TokenizerSettings& settings);

}  // namespace quenlor::compiler
