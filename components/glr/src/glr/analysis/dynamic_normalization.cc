// Normalization of a grammar compiled for the dynamic engine: no empty
// productions, no unit cycles, no rules unreachable from the start, no
// repeated rules, in that order. A nullable start loses the empty sentence
// here; nothing later restores it.
//
// Unit cycles (A -> B, B -> A, or A -> A) must go: without empty rules they
// are the only way a grammar derives a nonterminal from itself, and the GLR
// step would reduce around such a cycle forever without consuming anything.
// Null-production inlining makes them from nested nullable repetition, e.g.
// (("a" | "ab")*)*, where the nonempty counterpart of the outer repetition
// and the tree over its nullable run stand for each other.
#include <algorithm>
#include <cstdint>
#include <utility>

#include "glr/analysis/null_inlining.h"
#include "glr/analysis/scc.h"
#include "quenlor/glr/analysis/normalize.h"
#include "quenlor/glr/normalization/normalization.h"
#include "quenlor/glr/settings.h"

namespace quenlor::glr {

void collapse_unit_cycles(std::vector<grammar::Rule>& rules, std::uint32_t start) {
  const std::size_t size = static_cast<std::size_t>(std::max(start, grammar::largest_nonterminal(rules))) + 1;
  std::vector<std::vector<std::uint32_t>> units(size);
  bool any_unit = false;
  for (const grammar::Rule& r : rules) {
    if (r.rhs.size() == 1 && r.rhs[0].is_nonterminal()) {
      units[r.lhs].push_back(r.rhs[0].id);
      any_unit = true;
    }
  }
  if (!any_unit) return;

  // Each strongly connected component of the unit graph is one
  // nonterminal: its members stand for each other, so one of them (the start
  // when it is a member, else the smallest id) takes the rules of all.
  const analysis::SccComponents scc = analysis::strongly_connected_components(units);
  std::vector<std::uint32_t> keep(scc.size.size(), UINT32_MAX);
  for (std::uint32_t nt = 0; nt < size; ++nt) {
    if (keep[scc.of_node[nt]] == UINT32_MAX) keep[scc.of_node[nt]] = nt;
  }
  keep[scc.of_node[start]] = start;
  std::vector<std::uint32_t> representative(size);
  bool merged = false;
  for (std::uint32_t nt = 0; nt < size; ++nt) {
    representative[nt] = keep[scc.of_node[nt]];
    merged |= scc.size[scc.of_node[nt]] > 1;
  }
  if (merged) {
    for (grammar::Rule& r : rules) {
      r.lhs = representative[r.lhs];
      for (grammar::Symbol& s : r.rhs) {
        if (s.is_nonterminal()) s.id = representative[s.id];
      }
    }
  }
  std::erase_if(rules, [](const grammar::Rule& r) {
    return r.rhs.size() == 1 && r.rhs[0].is_nonterminal() && r.rhs[0].id == r.lhs;
  });
}

void remove_unreachable_rules(std::vector<grammar::Rule>& rules, std::uint32_t start) {
  const std::size_t size = static_cast<std::size_t>(std::max(start, grammar::largest_nonterminal(rules))) + 1;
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

namespace {

void finish_dynamic_normalization(std::vector<grammar::Rule>& rules, std::uint32_t start) {
  collapse_unit_cycles(rules, start);
  remove_unreachable_rules(rules, start);
  dedup_rules(rules);
}

std::uint32_t inlining_bound(const std::vector<grammar::Rule>& rules) {
  return rules.empty() ? 1 : grammar::largest_nonterminal(rules) + 1;
}

}  // namespace

void normalize_dynamic_glr_grammar(std::vector<grammar::Rule>& rules, std::uint32_t start) {
  rules = inline_null_productions(rules, inlining_bound(rules));
  finish_dynamic_normalization(rules, start);
}

void normalize_dynamic_glr_grammar(std::vector<grammar::Rule>& rules, std::uint32_t start, const Settings& settings) {
  // The input is held while its variants are written, so it counts beside them.
  const std::uint64_t held = rules.size();
  const NormalizeLimits limits = grown_limits(normalize_limits(), held, settings.normalize_max_growth);
  rules = inline_null_productions(rules, inlining_bound(rules), settings, held, limits);
  finish_dynamic_normalization(rules, start);
}

}  // namespace quenlor::glr
