// Terminal expressions and their factoring before a tokenizer build.
//
// Every terminal of a flat grammar becomes one lexer expression
// (`terminal_expr`). Before compiling, each is factored; terminals may share
// sub-expressions through `Shared` nodes, and a node met more than once (or
// reachable from such a node) is factored exactly once, every occurrence then
// pointing at the one factored copy. Shared nodes are identified by the
// address of the expression they hold, but addresses only key lookups: every
// result is built in terminal order, so it never depends on them.
//
// All walks keep explicit stacks; expression depth never reaches the C++
// stack here.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "quenlor/grammar/grammar_def.h"
#include "quenlor/lexer/expr.h"
#include "quenlor/lexer/compile/plan/factoring.h"
#include "compiler/switches.h"

namespace quenlor::compiler {

// A literal's byte sequence, a pattern's parse (with its UTF-8 flag), a copy
// of an expression terminal, or an empty choice for a special token.
lexer::Expr terminal_expr(const grammar::Terminal& terminal);

// Identity of a shared node: the address of the expression it holds.
using SharedNodeId = const lexer::Expr*;
// Occurrence marks: 1 = met once, 2 = repeated.
struct SharedNodeMark {
  std::uint8_t mark = 1;
  std::shared_ptr<const lexer::Expr> node;
};
using SharedNodeMarks = absl::flat_hash_map<SharedNodeId, SharedNodeMark>;
// Factored form of each repeated node's expression.
using SharedFactorCache = lexer::SharedFactorMap;

namespace repeated_shared_factor_nodes {
// Records the shared nodes of the tree: a new one with mark 1 (and walks its
// expression), a known one gets mark 2 (not walked again).
void collect(const lexer::Expr& expr, SharedNodeMarks& marks);
// Marks repeated every shared node met directly below (not descending into
// shared nodes) that still has mark 1, and pushes it on `stack`. A node
// collection did not see raises "all reachable shared nodes were
// discovered".
void propagate(const lexer::Expr& expr, SharedNodeMarks& marks,
               std::vector<std::shared_ptr<const lexer::Expr>>& stack);
}  // namespace repeated_shared_factor_nodes

// Spends one unit of `counter` per node visited (shared nodes followed every
// time); true when a node is entered with the counter at 1 or 0, which then
// becomes 0.
bool expression_tree_reaches_budget(const lexer::Expr& expr, std::uint64_t& counter);
// An `Intersect` node occurs anywhere.
bool expression_contains_intersection(const lexer::Expr& expr);

// One factored expression per terminal, in terminal order. Repeated shared
// nodes are factored once, on the current pool; terminals are factored in
// parallel once expression terminals hold 65536 nodes or more and the pool
// has two threads. The settings' `shared_factoring_disabled` skips the
// shared-node step; their `profile_compile_summary` prints the
// "[quenlor/profile][shared_terminal_factoring]" line.
std::vector<lexer::Expr> prepare_factored_terminal_expressions(const grammar::GrammarDef& grammar,
                                                               const TokenizerSettings& settings);

}  // namespace quenlor::compiler
