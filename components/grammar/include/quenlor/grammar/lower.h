// Lowering: a named grammar becomes the flat `GrammarDef`.
//
// Named rules own the lowest nonterminal ids (source order of first
// appearance), anonymous and per-state nonterminals follow in creation
// order, terminal ids are dense in creation order, and rules keep their
// emission order minus later duplicates. Everything depends only on the
// input and the environment, never on hash or pointer order. The named
// grammar is only read; nothing persists between calls.
//
// Depth: trees nested deeper than `kMaxGrammarExprDepth` are refused with a
// grammar error before any walk; recursion that crosses rules (nested
// terminal references, non-empty forms of nullable rules) is bounded by
// `kMaxLoweringDepth` levels and beyond it raises CompilationResourceLimit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "quenlor/finite_automata/nfa.h"
#include "quenlor/grammar/grammar_def.h"
#include "quenlor/grammar/named_grammar.h"
#include "quenlor/invariant/expected.h"
#include "quenlor/lexer/expr.h"

namespace quenlor::grammar {

inline constexpr std::size_t kMaxLoweringDepth = 2 * kMaxGrammarExprDepth;

// Failures are grammar errors with one fixed message.
Expected<GrammarDef, Error> lower(const NamedGrammar& grammar);
// The same with the lexer expressions of terminal rules already resolved
// (normally by resolved_named_terminal_exprs of the same grammar). Consumes
// the map.
Expected<GrammarDef, Error> lower_with_resolved_terminal_exprs(const NamedGrammar& grammar,
                                                               std::map<std::string, lexer::Expr> resolved);

// The lexer expression of every emitted terminal rule (not internal, body
// not a special token), by name; references between terminal rules become
// shared sub-expressions.
Expected<std::map<std::string, lexer::Expr>, std::string> resolved_named_terminal_exprs(const NamedGrammar& grammar);
// Lexer expressions of `exprs`, with references resolved against the
// grammar's terminal rules, one per input in order.
Expected<std::vector<lexer::Expr>, std::string> resolve_terminal_subexpressions(const NamedGrammar& grammar,
                                                                              const std::vector<GrammarExpr>& exprs);

// The minimal byte DFA (one group) of an automaton whose label k reads one
// text of `label_exprs[k]`, or the reason it cannot be built; the DFA is
// fresh and owned by the returned pointer.
Expected<std::shared_ptr<const lexer::DFA>, std::string> compile_expression_labeled_nfa(
    const finite_automata::NFA& nfa, std::span<const lexer::Expr> label_exprs);

// The regex text matching exactly byte `b`.
std::string regex_escape_byte(std::uint8_t b);

// Whether `expr` derives the empty string, given which named rules do
// (a name without an entry counts as not nullable).
bool grammar_expr_is_nullable(const GrammarExpr& expr, const std::map<std::string, bool>& nullable_rules);

// 1 per node; children of every structural node count, automaton edge
// expressions do not.
std::size_t grammar_expr_node_count(const GrammarExpr& expr);

}  // namespace quenlor::grammar
