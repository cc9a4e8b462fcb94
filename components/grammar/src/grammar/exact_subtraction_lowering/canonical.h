// What the lowering's exact subtraction and the named-grammar pass share:
// the canonical form (groups removed, references to nonterminal rules
// expanded; a reference met again inside its own expansion stays a
// reference), the site "A - B" with A a nonterminal rule, and the one-for-one
// matching of subtracted alternatives against A's by that form.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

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

// The items of a top-level choice (groups skipped), else the expression.
std::vector<GrammarExpr> top_level_alternatives(const GrammarExpr& x);

// "A - B" with A naming a nonterminal rule: the subtraction, A's name and
// A's body; none for any other expression.
struct ExactSubtractionSite {
  const GrammarExpr::Subtract* sub;
  const std::string* lhs;
  const GrammarExpr* body;
};
std::optional<ExactSubtractionSite> exact_subtraction_site(const ExactRuleTables& tables, const GrammarExpr& e);

// Per alternative, whether it stays: each alternative that `removed()` lists
// takes away the first still-present one of equal canonical form. The
// alternatives' forms are taken before `removed()` runs.
template <typename Canonical, typename Removed>
std::vector<bool> alternatives_left(const std::vector<GrammarExpr>& alternatives, Canonical&& canonical,
                                    Removed&& removed) {
  std::vector<GrammarExpr> forms;
  forms.reserve(alternatives.size());
  for (const GrammarExpr& alt : alternatives) forms.push_back(canonical(alt));
  std::vector<bool> present(alternatives.size(), true);
  for (const GrammarExpr& r : removed()) {
    const GrammarExpr c = canonical(r);
    for (std::size_t i = 0; i < alternatives.size(); ++i) {
      if (present[i] && forms[i] == c) {
        present[i] = false;
        break;
      }
    }
  }
  return present;
}

}  // namespace quenlor::grammar::detail
