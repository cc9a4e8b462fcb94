// The canonical form shared by the lowering's exact subtraction and the
// named-grammar pass: groups removed, references to nonterminal rules
// expanded (a reference met again inside its own expansion stays a
// reference). Both callers compare alternatives by it.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <cstddef>
#include <string>

#include "quenlor/grammar/named_grammar.h"

namespace quenlor::grammar::detail {

// Rule name -> body and rule name -> is a terminal rule; every rule, the
// later of two equal names winning.
struct ExactRuleTables {
  const absl::flat_hash_map<std::string, const GrammarExpr*>& rule_exprs;
  const absl::flat_hash_map<std::string, bool>& rule_is_terminal;
};

// Recursion counts on `depth` (DepthGuard); the size of one canonical form
// is bounded by `max_nodes` (QUENLOR_GRAMMAR_EXACT_SUBTRACTION_MAX_NODES).
GrammarExpr canonical_exact_expr(const ExactRuleTables& tables, std::size_t& depth, std::uint64_t max_nodes,
                                 const GrammarExpr& e);

}  // namespace quenlor::grammar::detail
