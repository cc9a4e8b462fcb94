// Structural queries over lexer expressions, asked before an expression is
// compiled: the bytes it can read, whether it can match the empty string, how
// large it is, whether it holds an intersection or exclusion (a "group op"),
// and whether it is a plain set of one-byte strings; plus the few operations
// that cut a sequence into parts.
//
// Every query borrows its expression and answers for the expression a
// `Shared` node holds wherever the tree meets one, except `expr_is_shared`
// (which looks for those nodes) and `expr_structural_size` (which counts
// them). The walks follow the tree's nesting, which producers of expressions
// from outside input bound. `seq_from_parts` consumes its list; everything
// else returns fresh values and changes nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "quenlor/lexer/expr.h"
#include "quenlor/base/u8set.h"

namespace quenlor::lexer {

// The expression behind any chain of outer `Shared` wrappers.
const Expr& strip_shared(const Expr& expr);

// Bytes the expression can read: literal bytes, classes, every byte on any
// transition of a DFA leaf (reachable or not), the AND of both sides of an
// intersection, the minuend of an exclusion, a repeat's body even at max 0.
base::U8Set expr_u8set(const Expr& expr);
// Whether the expression matches the empty string, with a `Repeat` answered
// from `min` alone (min 2 over a nullable body is false, unlike
// Expr::is_nullable). A DFA leaf without states raises
// InternalInvariantViolation.
bool expr_accepts_empty(const Expr& expr);
// Whether `expr` surely matches the empty string, seen from its structure
// alone: false where that takes a DFA leaf, an intersection or an exclusion,
// more than 64 levels or more than `budget` nodes in all (shared
// sub-expressions may be reached many times; a compiled DFA decides there).
// Each node read takes one from `budget`, so calls can share it.
bool expr_surely_nullable(const Expr& expr, std::uint32_t& budget);
// Matches only the empty string: `Epsilon`, an empty literal, or a sequence
// of such; any `Choice` is false.
bool expr_is_epsilon_only(const Expr& expr);
// A `Shared` node occurs anywhere.
bool expr_is_shared(const Expr& expr);
// An `Intersect` or `Exclude` node occurs anywhere (outside DFA leaves).
bool expr_contains_group_op(const Expr& expr);
std::uint64_t group_op_node_count(const Expr& expr);
// Node count; a literal or DFA leaf is one node, a `Shared` node one more
// than the expression it holds.
std::uint64_t expr_structural_size(const Expr& expr);
// The byte set when the language is exactly the one-byte strings of a set (a
// one-byte literal, a class, an intersection of two such, a choice whose
// alternatives all are; an empty choice gives the empty set); else none.
std::optional<base::U8Set> exact_unit_byte_language(const Expr& expr);

// No parts: `Epsilon`; one part: that part; more: a `Seq` in order.
Expr seq_from_parts(std::vector<Expr> parts);
// A sequence without its first (last) item, built as seq_from_parts builds
// it; any other expression counts as a one-item sequence and gives
// `Epsilon`. A `Seq` without items raises InternalInvariantViolation.
Expr choice_without_first_part(const Expr& expr);
Expr choice_without_last_part(const Expr& expr);
// For a choice of exactly two alternatives one of which is epsilon-only: the
// other alternative as a list of parts (its items when it is a sequence, the
// parts behind a `Shared` alternative when they exist, else itself, cloned).
std::optional<std::vector<Expr>> optional_tail_parts(const Expr& expr);

}  // namespace quenlor::lexer
