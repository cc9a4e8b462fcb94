// The dynamic virtual tokenizer's terminal classification and entry point.
//
// Terminals with very large bounded repeats ("giants", a repeat maximum of
// 4096 or more) or with bounded-code shapes must not be unrolled into the
// physical automaton; virtual runtimes are meant to serve them. The entry
// point classifies the terminals and answers "no virtual tokenizer" when
// none needs one, so the caller builds the ordinary tokenizer. The virtual
// runtimes themselves are not part of this build: a grammar with a giant
// gets the lexer's resource-limit compile error instead of an automaton.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "quenlor/error.h"
#include "quenlor/grammar/grammar_def.h"
#include "quenlor/lexer/expr.h"
#include "quenlor/lexer/tokenizer.h"

namespace quenlor::compiler {

struct DynamicVirtualClassification {
  std::vector<std::uint32_t> giants;   // ascending terminal ids
  bool probe_mode = false;             // no giants and coordinates need not be kept
  std::vector<std::uint32_t> bounded;  // bounded-code candidates, ascending
};

DynamicVirtualClassification classify_dynamic_virtual_terminals(std::span<const lexer::Expr> exprs,
                                                               bool preserve_coordinates);

// No tokenizer when no terminal needs a virtual runtime; a Compilation error
// "resource limit exceeded: ..." naming the repeat maximum for a giant.
Result<std::optional<lexer::Tokenizer>> build_dynamic_virtual_tokenizer_from_exprs(
    const grammar::GrammarDef& grammar, std::span<const lexer::Expr> exprs, bool preserve_coordinates);

}  // namespace quenlor::compiler
