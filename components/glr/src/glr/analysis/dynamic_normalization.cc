// Normalization of a grammar compiled for the dynamic engine: no empty
// productions, no rules unreachable from the start, no repeated rules, in
// that order. A nullable start loses the empty sentence here; nothing later
// restores it.
#include <algorithm>

#include "quenlor/glr/analysis/normalize.h"

namespace quenlor::glr {
namespace {

std::uint32_t largest_nonterminal(const std::vector<grammar::Rule>& rules) {
  std::uint32_t m = 0;
  for (const grammar::Rule& r : rules) {
    m = std::max(m, r.lhs);
    for (const grammar::Symbol& s : r.rhs) {
      if (s.is_nonterminal()) m = std::max(m, s.id);
    }
  }
  return m;
}

}  // namespace

void remove_unreachable_rules(std::vector<grammar::Rule>& rules, std::uint32_t start) {
  const std::size_t size = static_cast<std::size_t>(std::max(start, largest_nonterminal(rules))) + 1;
  std::vector<std::vector<std::size_t>> by_lhs(size);
  for (std::size_t i = 0; i < rules.size(); ++i) by_lhs[rules[i].lhs].push_back(i);
  std::vector<char> visited(size, 0);
  std::vector<std::uint32_t> stack{start};
  while (!stack.empty()) {
    const std::uint32_t nt = stack.back();
    stack.pop_back();
    if (visited[nt]) continue;
    visited[nt] = 1;
    for (std::size_t r : by_lhs[nt]) {
      for (const grammar::Symbol& s : rules[r].rhs) {
        if (s.is_nonterminal() && !visited[s.id]) stack.push_back(s.id);
      }
    }
  }
  std::erase_if(rules, [&](const grammar::Rule& r) { return !visited[r.lhs]; });
}

void normalize_dynamic_glr_grammar(std::vector<grammar::Rule>& rules, std::uint32_t start) {
  const std::uint32_t bound = rules.empty() ? 1 : largest_nonterminal(rules) + 1;
  rules = inline_null_productions(rules, bound);
  remove_unreachable_rules(rules, start);
  dedup_rules(rules);
}

}  // namespace quenlor::glr
