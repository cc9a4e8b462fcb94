// Nullable-terminal expansion and unreachable-rule pruning.
//
// A terminal that matches the empty string hides an empty production inside
// the lexer. Expansion moves that case into the grammar: each use of such a
// terminal t becomes a fresh nonterminal deriving either nothing or t, so the
// normalization that follows can remove the empty case like any other empty
// production. The terminal table and the name maps stay as they are.
// Pruning keeps the rules whose left side the start reaches.
#include <algorithm>
#include <limits>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "compiler/grammar/transforms.h"
#include "quenlor/invariant/invariant.h"

namespace quenlor::compiler::transforms {

std::vector<std::uint32_t> nullable_terminals_for_grammar(const GrammarDef& grammar) {
  std::vector<std::uint32_t> ids;
  for (std::size_t position = 0; position < grammar.terminals.size(); ++position) {
    if (grammar.terminals[position].is_nullable()) ids.push_back(static_cast<std::uint32_t>(position));
  }
  return ids;
}

void expand_nullable_terminals(GrammarDef& grammar, std::uint32_t start, std::span<const std::uint32_t> nullable) {
  if (nullable.empty()) return;
  std::uint32_t base = start;
  for (const Rule& rule : grammar.rules) {
    base = std::max(base, rule.lhs);
    for (const Symbol& symbol : rule.rhs) {
      if (symbol.is_nonterminal()) base = std::max(base, symbol.id);
    }
  }
  QUENLOR_INVARIANT(std::uint64_t{base} + nullable.size() <= std::numeric_limits<std::uint32_t>::max(),
                    "nullable-terminal expansion ran out of nonterminal ids");

  absl::flat_hash_map<std::uint32_t, std::uint32_t> fresh_of;
  std::vector<Rule> added;
  added.reserve(nullable.size() * 2);
  for (std::size_t k = 0; k < nullable.size(); ++k) {
    const std::uint32_t fresh = base + static_cast<std::uint32_t>(k + 1);
    fresh_of.emplace(nullable[k], fresh);
    added.push_back(Rule{fresh, {}});
    added.push_back(Rule{fresh, {Symbol::terminal(nullable[k])}});
  }
  for (Rule& rule : grammar.rules) {
    for (Symbol& symbol : rule.rhs) {
      if (!symbol.is_terminal()) continue;
      if (const auto it = fresh_of.find(symbol.id); it != fresh_of.end()) symbol = Symbol::nonterminal(it->second);
    }
  }
  grammar.rules.insert(grammar.rules.end(), std::make_move_iterator(added.begin()),
                       std::make_move_iterator(added.end()));
}

std::vector<Rule> prune_unreachable_rules(std::vector<Rule> rules, std::uint32_t start) {
  // Keyed by id rather than sized by the largest id: ids come from outside.
  absl::flat_hash_map<std::uint32_t, std::vector<std::uint32_t>> rules_of;
  for (std::size_t position = 0; position < rules.size(); ++position) {
    rules_of[rules[position].lhs].push_back(static_cast<std::uint32_t>(position));
  }
  absl::flat_hash_set<std::uint32_t> visited;
  std::vector<std::uint32_t> stack{start};
  while (!stack.empty()) {
    const std::uint32_t nonterminal = stack.back();
    stack.pop_back();
    if (!visited.insert(nonterminal).second) continue;
    const auto it = rules_of.find(nonterminal);
    if (it == rules_of.end()) continue;
    for (std::uint32_t position : it->second) {
      for (const Symbol& symbol : rules[position].rhs) {
        if (symbol.is_nonterminal() && !visited.contains(symbol.id)) stack.push_back(symbol.id);
      }
    }
  }
  // The kept rules move down in place, in their order: no rule is copied.
  std::erase_if(rules, [&](const Rule& rule) { return !visited.contains(rule.lhs); });
  return rules;
}

}  // namespace quenlor::compiler::transforms
