// Expression factoring: the language-preserving rewrite every terminal
// expression goes through before any automaton is built.
//
// Alternatives sharing a first byte, a first part or a last part are pulled
// apart so the NFA and DFA builders see the shared piece once; alternatives
// excluding the same expression become one exclusion; an intersection of two
// bounded repeats of one body (or of unit-byte bodies) becomes one repeat
// over the intersected count range. A choice of 64 or more plain literals is
// left as written: byte-by-byte factoring would only cost time there.
//
// Pure functions of their inputs, safe to run on many expressions at once;
// the shared factoring map is only read. Tree walks keep an explicit stack;
// the choice rules nest at most kMaxChoiceFactorNesting levels, below which a
// choice is left as it stands (still the same language).
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "quenlor/lexer/expr.h"

namespace quenlor::lexer {

// Factored form of the expressions held by shared nodes, keyed by the
// identity (address) of the held expression. Only looked up, never walked:
// identities must not decide anything but which entry a node finds.
using SharedFactorMap = absl::flat_hash_map<const Expr*, std::shared_ptr<const Expr>>;

inline constexpr std::size_t kMaxChoiceFactorNesting = 256;

// Shared wrappers are dropped (their expression is factored in place).
Expr factor_regex_expr(const Expr& expr);
// A shared node whose expression the map holds becomes a shared node of the
// map's factored expression; other shared nodes are factored in place.
Expr factor_regex_expr_with_shared_cache(const Expr& expr, const SharedFactorMap& map);
// The factored choice of alternatives that are factored already.
Expr factor_choice_of_factored(std::vector<Expr> alternatives);

}  // namespace quenlor::lexer
