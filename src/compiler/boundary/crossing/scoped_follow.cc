// The padded-grammar reference of the scoped follow relation and the entry
// that prefers the ignore delta.
#include "compiler/boundary/crossing/scoped_follow.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "compiler/boundary/crossing/scoped_follow_delta.h"
#include "compiler/switches.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/terminal_dwa/core.h"

namespace quenlor::compiler::boundary_scoped_follow {

using grammar::Rule;
using grammar::Symbol;

std::string ignore_star_name(std::size_t component) {
  return "<boundary-ignore-star:" + std::to_string(component) + ">";
}

std::optional<ScopedFollowRelation> padded_scoped_follow_relation(
    const glr::AnalyzedGrammar& grammar, std::span<const std::uint64_t> component_nonterminals,
    std::span<const std::vector<std::uint32_t>> scoped_ignores) {
  const std::uint32_t terminals = grammar.num_terminals;
  const std::uint32_t nonterminals = grammar.num_nonterminals;
  if (component_nonterminals.size() != scoped_ignores.size()) return std::nullopt;
  std::uint64_t sum = 0;
  for (const std::uint64_t count : component_nonterminals) {
    if (count > std::numeric_limits<std::uint64_t>::max() - sum) return std::nullopt;
    sum += count;
  }
  if (sum != nonterminals || grammar.rules.empty()) return std::nullopt;
  std::vector<std::uint32_t> ignores;
  for (const auto& list : scoped_ignores) {
    for (const std::uint32_t e : list) {
      if (e >= terminals) return std::nullopt;
      ignores.push_back(e);
    }
  }
  std::sort(ignores.begin(), ignores.end());
  ignores.erase(std::unique(ignores.begin(), ignores.end()), ignores.end());

  std::vector<std::uint32_t> owner;
  owner.reserve(nonterminals);
  for (std::uint32_t c = 0; c < component_nonterminals.size(); ++c) owner.insert(owner.end(), component_nonterminals[c], c);

  // One name per nonterminal id, so that the stars take fresh ids whatever
  // names the analysis kept.
  std::vector<std::string> names(grammar.nonterminal_names.begin(),
                                 grammar.nonterminal_names.begin() +
                                     std::min<std::size_t>(grammar.nonterminal_names.size(), nonterminals));
  for (std::size_t i = names.size(); i < nonterminals; ++i) names.push_back("N" + std::to_string(i));
  std::vector<std::optional<std::uint32_t>> star(scoped_ignores.size());
  for (std::size_t c = 0; c < scoped_ignores.size(); ++c) {
    if (scoped_ignores[c].empty()) continue;
    if (names.size() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    star[c] = static_cast<std::uint32_t>(names.size());
    names.push_back(ignore_star_name(c));
  }

  std::vector<Rule> padded;
  padded.reserve(grammar.rules.size());
  for (const Rule& rule : grammar.rules) {
    if (rule.lhs >= nonterminals) return std::nullopt;
    for (const Symbol& s : rule.rhs) {
      // A star id would otherwise be read where the rule names an unknown
      // nonterminal.
      if (s.is_nonterminal() && s.id >= nonterminals) return std::nullopt;
    }
    const std::optional<std::uint32_t> s = star[owner[rule.lhs]];
    if (!s) {
      padded.push_back(rule);
      continue;
    }
    Rule out{rule.lhs, {}};
    out.rhs.reserve(2 * rule.rhs.size() + 1);
    out.rhs.push_back(Symbol::nonterminal(*s));
    for (const Symbol& symbol : rule.rhs) {
      out.rhs.push_back(symbol);
      out.rhs.push_back(Symbol::nonterminal(*s));
    }
    padded.push_back(std::move(out));
  }
  for (std::size_t c = 0; c < scoped_ignores.size(); ++c) {
    if (!star[c]) continue;
    padded.push_back(Rule{*star[c], {}});
    for (const std::uint32_t e : scoped_ignores[c]) {
      padded.push_back(Rule{*star[c], {Symbol::terminal(e), Symbol::nonterminal(*star[c])}});
    }
  }
  const std::uint32_t start = padded.front().lhs;
  const glr::AnalyzedGrammar analysis =
      glr::AnalyzedGrammar::from_composed_rules(std::move(padded), terminals, grammar.terminal_names, std::move(names), start);

  // Ordinary rows are only ever subsets of the ignore terminals: they are
  // built as such, never as the full complement.
  ScopedFollowRelation out;
  terminal_dwa::visit_ever_allowed_follows(analysis, [&](std::uint32_t t, const base::BitSet& allowed) {
    base::BitSet row(terminals);
    if (std::binary_search(ignores.begin(), ignores.end(), t)) {
      row = base::BitSet::all(terminals);
      for (const std::uint64_t u : allowed.iter_ones()) {
        if (u >= terminals) break;
        row.clear(u);
      }
    } else {
      for (const std::uint32_t e : ignores) {
        if (!allowed.contains(e)) row.set(e);
      }
    }
    if (!row.is_empty()) out.emplace(t, std::move(row));
  });
  return out;
}

std::string relation_debug_text(const std::optional<ScopedFollowRelation>& relation) {
  if (!relation) return "None";
  std::string out = "{";
  bool first_row = true;
  for (const auto& [t, row] : *relation) {
    if (!first_row) out += ", ";
    first_row = false;
    out += std::to_string(t) + ": [";
    bool first = true;
    for (const std::uint64_t u : row.iter_ones()) {
      if (!first) out += ", ";
      first = false;
      out += std::to_string(u);
    }
    out += "]";
  }
  return out + "}";
}

std::optional<ScopedFollowRelation> optimized_scoped_follow_relation(
    const glr::AnalyzedGrammar& grammar, std::span<const std::uint64_t> component_nonterminals,
    std::span<const std::vector<std::uint32_t>> scoped_ignores, const BoundarySettings& settings) {
  const bool delta_on = settings.scoped_follow_delta.on;
  const bool validate = settings.scoped_follow_delta.validate;
  if (delta_on) {
    if (auto delta = scoped_ignore_follow_relation(grammar, component_nonterminals, scoped_ignores)) {
      if (validate) {
        const auto reference = padded_scoped_follow_relation(grammar, component_nonterminals, scoped_ignores);
        if (reference != delta) {
          fail_internal_invariant(
              "assertion `left == right` failed: ignore-delta differs from unchanged padded grammar relation\n  left: " +
              relation_debug_text(delta) + "\n right: " + relation_debug_text(reference));
        }
      }
      return delta;
    }
  }
  return padded_scoped_follow_relation(grammar, component_nonterminals, scoped_ignores);
}

}  // namespace quenlor::compiler::boundary_scoped_follow
