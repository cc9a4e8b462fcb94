// Tokenizer building: the terminals of a flat grammar become the byte-level
// `Tokenizer` over all terminals, terminal i being group i.
//
// This prepares the lexer compile's inputs (expressions, display names,
// partition ids, residual classes), picks the compile road by the trace
// policy and the switches, and prints the tokenizer profile lines; all
// automaton construction belongs to the lexer's compile pipeline. The
// resulting tokenizer keeps one shared, immutable copy of the expression
// list. Nothing here returns an error: failures inside the lexer compile
// unwind as that pipeline raises them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quenlor/grammar/grammar_def.h"
#include "quenlor/lexer/expr.h"
#include "quenlor/lexer/compile/partition/partitioned.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"
#include "compiler/switches.h"

namespace quenlor::compiler {

// The three policy bytes of the partitioned builder.
struct TracePolicy {
  // 0 adaptive determinization off, 1 on, 2 left to the lexer's own switch.
  std::uint8_t adaptive_mode = 2;
  // 0 reads the product-trace switch falsy-off, 1 falsy-on.
  std::uint8_t product_trace_default = 0;
  // Passed on to the product-trace builder unchanged (its flag allowing
  // shared product coordinates).
  std::uint8_t forwarded = 1;
};

// Every builder takes the tokenizer settings of the compile that calls it
// (its singletons switch, its roads and its profile lines).

// Factored expressions, traced partitions, policy (2, 0, 1). `floor` goes
// to the partitioned build as there.
lexer::Tokenizer build_tokenizer(const grammar::GrammarDef& grammar, const TokenizerSettings& settings,
                                 const lexer::ProductStateFloor* floor = nullptr);
// Mode 2 is `build_tokenizer`, `floor` passed on; modes 0 and 1 build
// unfactored expressions with that adaptive mode, print no partition lines
// and take no floor.
lexer::Tokenizer build_ordinary_compile_tokenizer(const grammar::GrammarDef& grammar, std::uint8_t adaptive_mode,
                                                  const TokenizerSettings& settings,
                                                  const lexer::ProductStateFloor* floor = nullptr);
// The floor of the static terminal build's tokenizer limit
// (`static_tokenizer_max_states`): a partition's product alone past it is
// refused while it is walked, with the limit's own error.
lexer::ProductStateFloor static_tokenizer_floor(const TokenizerSettings& settings);
// One unpartitioned combined build, without factoring.
lexer::Tokenizer build_tokenizer_from_exprs(std::span<const lexer::Expr> exprs,
                                            std::optional<std::span<const std::string>> labels,
                                            const TokenizerSettings& settings);
// The partitioned builder. Every list has one entry per expression.
// `floor`, when given, bounds the partitions' product walks
// (quenlor/lexer/compile/product/product.h) on the product-trace road and on the plain
// partitioned build it falls back to, so that either refuses alike.
lexer::Tokenizer build_tokenizer_from_exprs_partitioned_impl_with_trace_policy(
    std::span<const lexer::Expr> exprs, std::optional<std::span<const std::string>> labels,
    std::span<const std::uint32_t> partition_ids, const std::optional<lexer::ResidualIsolationClasses>& classes,
    TracePolicy policy, const TokenizerSettings& settings, const lexer::ProductStateFloor* floor = nullptr);

// The "[quenlor/profile][tokenizer] lexer_partition" lines of a grammar's
// partitions, one per partition id, ascending.
std::vector<std::string> lexer_partition_trace_lines(const grammar::GrammarDef& grammar,
                                                     std::span<const std::uint32_t> partition_ids);

}  // namespace quenlor::compiler
