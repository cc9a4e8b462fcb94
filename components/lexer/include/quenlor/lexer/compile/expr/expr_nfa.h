// Expression-to-NFA construction: laying a lexer expression into a byte NFA
// between two existing states, Thompson style.
//
// Every string of the expression's language becomes a path from `start` to
// `end`. The builders only append: new states go at the end of the NFA's
// list, new edges at the end of a state's lists, and no finalizer is set, so
// the caller decides what reaching `end` means. The NFA is borrowed for
// writing; shared sub-expressions and DFA leaves are only read.
#pragma once

#include <cstdint>

#include "quenlor/lexer/dfa.h"
#include "quenlor/lexer/expr.h"
#include "quenlor/lexer/nfa.h"

namespace quenlor::lexer {

// Upper bound on the NFA states one construction may reach (counted repeats
// unroll into copies of their body); above it the construction raises
// CompilationResourceLimit. Read at each top-level call by the number rule.
inline constexpr char kLexerNfaMaxStatesVariable[] = "QUENLOR_LEXER_NFA_MAX_STATES";
inline constexpr std::uint64_t kDefaultLexerNfaMaxStates = 4'000'000;

// The refusal of an NFA that would pass `limit` states.
[[noreturn]] void fail_lexer_nfa_state_limit(std::uint64_t limit);

// Lays `expr` from `start` to `end` (both existing states). `Intersect` and
// `Exclude` nodes outside DFA leaves must be lowered first; meeting one raises
// InternalInvariantViolation. Recursion follows the expression's nesting,
// which the producers of expressions bound. The NFA state limit is the
// caller's settings' (the form without them reads them).
void append_compiled_expr(const Expr& expr, NFA& nfa, std::uint32_t start, std::uint32_t end);
void append_compiled_expr(const Expr& expr, NFA& nfa, std::uint32_t start, std::uint32_t end,
                          const AutomatonSettings& settings);

// Copies a DFA's byte transitions and acceptance between `start` and `end`:
// one new state per DFA state, an epsilon edge from `start` to the image of
// state 0 and from every accepting image to `end`. Group ids, epsilon edges
// and futures of the DFA are not carried over. The DFA needs a state.
void append_dfa_expr(const DFA& dfa, NFA& nfa, std::uint32_t start, std::uint32_t end,
                     const AutomatonSettings& settings);

}  // namespace quenlor::lexer
