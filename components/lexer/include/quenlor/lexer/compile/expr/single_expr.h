// Compiling one lexer expression into a minimal single-group DFA.
//
// Group 0 of the result stands for the expression: a state accepts when its
// finalizer bit 0 is set. `compile_single_expr_dfa` first tries to build the
// DFA straight from the expression's shape and otherwise takes the general
// road: the optimized expression is laid into a byte NFA (deterministic
// prefixes shared, see append_prefix_shared_expressions), epsilon cycles are
// condensed, and the NFA is determinized over byte classes and minimized.
// `compile_expr_to_dfa` takes the general road at once.
//
// All are pure and reentrant: the expression is borrowed (shared DFA leaves
// inside it are only read), the NFA lives inside the call, the DFA returned is
// owned by the caller. Intersections and exclusions outside DFA leaves must
// be lowered by the caller; meeting one raises InternalInvariantViolation.
// Resource limits (NFA and determinization state counts, repeats that need a
// virtual runtime) raise CompilationResourceLimit.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "quenlor/lexer/dfa.h"
#include "quenlor/lexer/expr.h"
#include "quenlor/lexer/nfa.h"
#include "quenlor/lexer/settings_fwd.h"

namespace quenlor::lexer {

// Direct construction where the shape allows it, else the general road. On
// the direct road group 0's byte set is expr_u8set of the expression; on the
// general road it is left empty, as the NFA road leaves it.
DFA compile_single_expr_dfa(const Expr& expr);
DFA compile_single_expr_dfa(const Expr& expr, const Settings& settings);
// The one-expression plan's DFA: compile_single_expr_dfa with group 0's
// byte set written, groups beyond it projected away, then minimized. When
// settings.kept_dfas.used, small results come from a bounded process-wide
// table (kept_dfas.cc) and are copied out; every result is the one a fresh
// compile gives.
DFA compile_single_expr_minimized_dfa(const Expr& expr, const Settings& settings);
// The general road only, under the caller's automaton limits (the form
// without them reads them, for callers outside a lexer build).
DFA compile_expr_to_dfa(const Expr& expr);
DFA compile_expr_to_dfa(const Expr& expr, const AutomatonSettings& settings);

// Lays every (finalizer id, expression) item from state 0 of `nfa` (which
// must exist) to a new state carrying its id, in order. Leading single bytes
// and byte classes of the items are laid as a trie shared between items; the
// remainders go through append_compiled_expr under `settings`. Consumes the
// items.
void append_prefix_shared_expressions(NFA& nfa, std::vector<std::pair<std::uint32_t, Expr>> items,
                                      const AutomatonSettings& settings);

}  // namespace quenlor::lexer
