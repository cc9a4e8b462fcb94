// Short constructors for the expressions, rules and grammars that the named
// grammar tests write by hand.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quenlor/grammar/named_grammar.h"

namespace quenlor::grammar::testing {

inline GrammarExpr lit(std::string s) { return GrammarExpr::literal(std::move(s)); }
inline GrammarExpr ref(std::string s) { return GrammarExpr::ref(std::move(s)); }
inline GrammarExpr seq(std::vector<GrammarExpr> items) { return GrammarExpr::sequence(std::move(items)); }
inline GrammarExpr alt(std::vector<GrammarExpr> items) { return GrammarExpr::choice(std::move(items)); }
inline GrammarExpr range(GrammarExpr x, std::uint64_t min, std::optional<std::uint64_t> max) {
  return GrammarExpr::repeat(std::move(x), Quantifier::range(min, max));
}

// A nonterminal rule, and a terminal rule (internal: not offered to users).
inline NamedRule nt(std::string name, GrammarExpr body) {
  return NamedRule{std::move(name), std::move(body), false, false};
}
inline NamedRule t(std::string name, GrammarExpr body, bool internal = false) {
  return NamedRule{std::move(name), std::move(body), true, internal};
}

inline NamedGrammar grammar(std::vector<NamedRule> rules, std::string start = "s") {
  NamedGrammar g;
  g.rules = std::move(rules);
  g.start = std::move(start);
  return g;
}

}  // namespace quenlor::grammar::testing
