// Grammar analysis for table construction: the augmented rule list, nullable
// nonterminals, FIRST and FOLLOW sets, reachability, and the shape checks of
// the dynamic compile lanes.
//
// Nullable is a count-down over rules whose right side is all nonterminals;
// FIRST and FOLLOW propagate over dependency lists with FIFO work queues, so
// every set only grows and is revisited only when a predecessor gained bits.
// Ids at or above num_nonterminals (and terminals at or above num_terminals,
// other than the end of input) contribute nothing.
#include "quenlor/glr/analysis/analyzed_grammar.h"

#include <algorithm>
#include <deque>
#include <limits>

#include "glr/analysis/flatten.h"
#include "quenlor/glr/table/action.h"
#include "quenlor/invariant/debug_quote.h"

namespace quenlor::glr {
namespace {

using grammar::Rule;
using grammar::Symbol;

// The bit a terminal id stands for, or none.
std::optional<std::uint64_t> terminal_bit(std::uint32_t id, std::uint32_t num_terminals) {
  if (id == kEndOfInput) return num_terminals;
  if (id < num_terminals) return id;
  return std::nullopt;
}

// Least fixed point of sets[d] |= sets[n] for every n -> d dependency.
void propagate(std::vector<base::BitSet>& sets, std::vector<std::vector<std::uint32_t>>& deps) {
  for (auto& list : deps) {
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
  }
  std::deque<std::uint32_t> queue;
  std::vector<char> queued(sets.size(), 0);
  for (std::uint32_t n = 0; n < sets.size(); ++n) {
    if (!sets[n].is_empty()) {
      queue.push_back(n);
      queued[n] = 1;
    }
  }
  while (!queue.empty()) {
    const std::uint32_t n = queue.front();
    queue.pop_front();
    queued[n] = 0;
    for (std::uint32_t d : deps[n]) {
      // In place: the fixed point is the same whatever order the sets grow
      // in, and no difference set is allocated per edge.
      if (d == n || !sets[d].union_with_changed(sets[n])) continue;
      if (!queued[d]) {
        queued[d] = 1;
        queue.push_back(d);
      }
    }
  }
}

void fill_analysis(AnalyzedGrammar& g, std::uint32_t start) {
  g.nullable = compute_nullable(g.rules, g.num_nonterminals);
  g.first = compute_first(g.rules, g.num_nonterminals, g.num_terminals, g.nullable);
  g.follow = compute_follow(g.rules, g.num_nonterminals, g.num_terminals, start, g.first, g.nullable);
  g.rules_by_lhs.assign(g.num_nonterminals, {});
  for (std::uint32_t r = 0; r < g.rules.size(); ++r) {
    if (g.rules[r].lhs < g.num_nonterminals) g.rules_by_lhs[g.rules[r].lhs].push_back(r);
  }
}

}  // namespace

std::set<std::uint32_t> compute_nullable(std::span<const Rule> rules, std::uint32_t num_nonterminals) {
  std::set<std::uint32_t> nullable;
  const bool any_empty = std::any_of(rules.begin(), rules.end(), [&](const Rule& r) {
    return r.lhs < num_nonterminals && r.rhs.empty();
  });
  if (!any_empty) return nullable;
  constexpr std::size_t kNever = std::numeric_limits<std::size_t>::max();
  // counter[r]: the members of rule r's body not yet known nullable, for the
  // rules whose body is all nonterminals; kNever for the others.
  std::vector<std::size_t> counter(rules.size(), kNever);
  std::deque<std::uint32_t> queue;
  auto add = [&](std::uint32_t nt) {
    if (nullable.insert(nt).second) queue.push_back(nt);
  };
  // Each nonterminal's users (a rule once per occurrence, ascending) as one
  // flat list: users[offsets[nt] .. offsets[nt + 1]).
  std::vector<std::uint32_t> offsets(std::size_t{num_nonterminals} + 1, 0);
  for (std::uint32_t r = 0; r < rules.size(); ++r) {
    const Rule& rule = rules[r];
    if (rule.lhs >= num_nonterminals) continue;
    if (rule.rhs.empty()) {
      counter[r] = 0;
      add(rule.lhs);
      continue;
    }
    const bool all_nonterminals = std::all_of(rule.rhs.begin(), rule.rhs.end(), [&](const Symbol& s) {
      return s.is_nonterminal() && s.id < num_nonterminals;
    });
    if (!all_nonterminals) continue;
    counter[r] = rule.rhs.size();
    for (const Symbol& s : rule.rhs) ++offsets[s.id + 1];
  }
  for (std::size_t nt = 0; nt < num_nonterminals; ++nt) offsets[nt + 1] += offsets[nt];
  std::vector<std::uint32_t> users(offsets.back());
  {
    std::vector<std::uint32_t> fill(offsets.begin(), offsets.end() - 1);
    for (std::uint32_t r = 0; r < rules.size(); ++r) {
      if (counter[r] == kNever || counter[r] == 0) continue;
      for (const Symbol& s : rules[r].rhs) users[fill[s.id]++] = r;
    }
  }
  while (!queue.empty()) {
    const std::uint32_t nt = queue.front();
    queue.pop_front();
    for (std::uint32_t i = offsets[nt]; i < offsets[nt + 1]; ++i) {
      const std::uint32_t r = users[i];
      if (counter[r] == kNever || counter[r] == 0) continue;
      if (--counter[r] == 0) add(rules[r].lhs);
    }
  }
  return nullable;
}

std::vector<base::BitSet> compute_first(std::span<const Rule> rules, std::uint32_t num_nonterminals,
                                         std::uint32_t num_terminals, const std::set<std::uint32_t>& nullable) {
  const std::uint64_t bits = static_cast<std::uint64_t>(num_terminals) + 1;
  std::vector<base::BitSet> first(num_nonterminals, base::BitSet(bits));
  std::vector<std::vector<std::uint32_t>> deps(num_nonterminals);
  for (const Rule& rule : rules) {
    if (rule.lhs >= num_nonterminals) continue;
    for (const Symbol& s : rule.rhs) {
      if (s.is_terminal()) {
        if (auto bit = terminal_bit(s.id, num_terminals)) first[rule.lhs].set(*bit);
        break;
      }
      if (s.id >= num_nonterminals) break;
      deps[s.id].push_back(rule.lhs);
      if (!nullable.count(s.id)) break;
    }
  }
  propagate(first, deps);
  return first;
}

std::vector<base::BitSet> compute_follow(std::span<const Rule> rules, std::uint32_t num_nonterminals,
                                          std::uint32_t num_terminals, std::uint32_t start,
                                          const std::vector<base::BitSet>& first,
                                          const std::set<std::uint32_t>& nullable) {
  const std::uint64_t bits = static_cast<std::uint64_t>(num_terminals) + 1;
  std::vector<base::BitSet> follow(num_nonterminals, base::BitSet(bits));
  if (start < num_nonterminals) follow[start].set(num_terminals);
  std::vector<std::vector<std::uint32_t>> deps(num_nonterminals);
  for (const Rule& rule : rules) {
    const std::uint32_t lhs = rule.lhs;
    if (lhs >= num_nonterminals) continue;
    for (std::size_t i = 0; i < rule.rhs.size(); ++i) {
      const Symbol& s = rule.rhs[i];
      if (!s.is_nonterminal() || s.id >= num_nonterminals) continue;
      const std::uint32_t n = s.id;
      bool ran_off = true;
      for (std::size_t j = i + 1; j < rule.rhs.size(); ++j) {
        const Symbol& next = rule.rhs[j];
        if (next.is_terminal()) {
          if (auto bit = terminal_bit(next.id, num_terminals)) follow[n].set(*bit);
          ran_off = false;
          break;
        }
        if (next.id >= num_nonterminals) {
          ran_off = false;
          break;
        }
        follow[n].union_with(first[next.id]);
        if (!nullable.count(next.id)) {
          ran_off = false;
          break;
        }
      }
      if (ran_off) deps[lhs].push_back(n);
    }
  }
  propagate(follow, deps);
  return follow;
}

AnalyzedGrammar AnalyzedGrammar::from_grammar_def(const grammar::GrammarDef& grammar) {
  AnalyzedGrammar g;
  g.num_terminals = static_cast<std::uint32_t>(grammar.terminals.size());
  g.except_terminals = base::BitSet(g.num_terminals);
  for (const grammar::Terminal& t : grammar.terminals) {
    if (t.as<grammar::Terminal::SpecialToken>() != nullptr) g.except_terminals.set(t.id());
  }
  g.terminal_names.reserve(g.num_terminals);
  for (std::uint32_t t = 0; t < g.num_terminals; ++t) g.terminal_names.push_back(grammar.terminal_display_name(t));
  g.residual_isolation_classes = grammar.residual_isolation_classes;
  g.requires_global_terminal_observation = grammar.requires_global_terminal_observation;
  if (grammar.direct_regular_automaton) {
    g.direct_regular_automaton = grammar.direct_regular_automaton;
    return g;
  }
  // The augmented start takes an id above the start too: a start without
  // rules (an empty or epsilon-only language after normalization) would
  // otherwise become its own augmented rule, a self-loop that the shape
  // checks refuse as right recursion.
  const auto m = std::max(static_cast<std::uint32_t>(grammar.num_nonterminals()), grammar.start + 1);
  g.num_nonterminals = m + 1;
  g.rules.reserve(grammar.rules.size() + 1);
  g.rules.push_back(Rule{m, {Symbol::nonterminal(grammar.start)}});
  g.rules.insert(g.rules.end(), grammar.rules.begin(), grammar.rules.end());
  fill_analysis(g, m);
  // The names are read in id order beside the map's own ascending order: a
  // bound grammar has hundreds of thousands of ids to look up.
  g.nonterminal_names.reserve(m + 1);
  auto named = grammar.nonterminal_names.begin();
  for (std::uint32_t i = 0; i < m; ++i) {
    while (named != grammar.nonterminal_names.end() && named->first < i) ++named;
    if (named != grammar.nonterminal_names.end() && named->first == i) {
      g.nonterminal_names.push_back(named->second);
    } else {
      g.nonterminal_names.push_back("N" + std::to_string(i));
    }
  }
  g.nonterminal_names.push_back("<augmented-start>");
  return g;
}

AnalyzedGrammar AnalyzedGrammar::from_composed_rules(std::vector<Rule> rules, std::uint32_t num_terminals,
                                                     std::vector<std::string> terminal_names,
                                                     std::vector<std::string> nonterminal_names, std::uint32_t start) {
  AnalyzedGrammar g;
  g.rules = std::move(rules);
  g.num_terminals = num_terminals;
  g.num_nonterminals = static_cast<std::uint32_t>(nonterminal_names.size());
  g.terminal_names = std::move(terminal_names);
  g.nonterminal_names = std::move(nonterminal_names);
  g.except_terminals = base::BitSet(num_terminals);
  g.requires_global_terminal_observation = true;
  fill_analysis(g, start);
  return g;
}

std::vector<char> AnalyzedGrammar::reachable_flags() const {
  const std::uint32_t start = num_nonterminals == 0 ? 0 : num_nonterminals - 1;
  std::vector<char> reached(std::size_t{start} + 1, 0);
  reached[start] = 1;
  std::vector<std::uint32_t> stack{start};
  while (!stack.empty()) {
    const std::uint32_t nt = stack.back();
    stack.pop_back();
    for (std::uint32_t r : rules_of(nt)) {
      for (const Symbol& s : rules[r].rhs) {
        if (!s.is_nonterminal()) continue;
        if (s.id >= reached.size()) reached.resize(std::size_t{s.id} + 1, 0);
        if (reached[s.id]) continue;
        reached[s.id] = 1;
        stack.push_back(s.id);
      }
    }
  }
  return reached;
}

std::set<std::uint32_t> AnalyzedGrammar::reachable_nonterminals() const {
  const std::vector<char> reached = reachable_flags();
  std::set<std::uint32_t> out;
  for (std::uint32_t nt = 0; nt < reached.size(); ++nt) {
    if (reached[nt]) out.insert(out.end(), nt);
  }
  return out;
}

namespace {

bool flagged(const std::vector<char>& reached, std::uint32_t nt) { return nt < reached.size() && reached[nt] != 0; }

std::optional<std::string> nullable_nonterminals_among(const AnalyzedGrammar& g, const std::vector<char>& reached) {
  const std::uint32_t augmented = g.num_nonterminals == 0 ? 0 : g.num_nonterminals - 1;
  std::vector<std::uint32_t> kept;
  for (std::uint32_t nt : g.nullable) {
    if (flagged(reached, nt) && !(g.num_nonterminals > 0 && nt == augmented)) kept.push_back(nt);
  }
  if (kept.empty()) return std::nullopt;
  return "nullable nonterminals reachable at the table-build boundary: " + debug_number_list(kept) +
         ". Rules with epsilon-productions or all-nullable RHS create reduce chains that the characterisation "
         "stage cannot handle when combined with recursion.";
}

std::optional<std::string> zero_length_productions_among(const AnalyzedGrammar& g,
                                                          const std::vector<char>& reached) {
  std::string listed;
  for (std::size_t r = 0; r < g.rules.size(); ++r) {
    if (!g.rules[r].rhs.empty() || !flagged(reached, g.rules[r].lhs)) continue;
    if (!listed.empty()) listed += ", ";
    listed += "rule#" + std::to_string(r) + ": lhs=N" + std::to_string(g.rules[r].lhs);
  }
  if (listed.empty()) return std::nullopt;
  return "zero-length productions reachable at the table-build boundary: " + listed;
}

}  // namespace

std::optional<std::string> AnalyzedGrammar::check_no_nullable_nonterminals() const {
  return nullable_nonterminals_among(*this, reachable_flags());
}

std::optional<std::string> AnalyzedGrammar::check_no_reachable_zero_length_productions() const {
  return zero_length_productions_among(*this, reachable_flags());
}

// Both checks read one reachability pass: on a grammar of 40,000 generated
// rules a pass is a measurable share of the table lane.
std::optional<std::string> AnalyzedGrammar::check_dynamic_table_build_normal_form() const {
  const std::vector<char> reached = reachable_flags();
  std::string joined;
  for (const auto& message : {nullable_nonterminals_among(*this, reached), zero_length_productions_among(*this, reached)}) {
    if (!message) continue;
    if (!joined.empty()) joined += "\n";
    joined += *message;
  }
  if (joined.empty()) return std::nullopt;
  return joined;
}

std::vector<Symbol> flatten_rhs_symbols(std::span<const Symbol> rhs,
                                        const std::map<std::uint32_t, std::vector<Symbol>>& definitions,
                                        const std::set<std::uint32_t>& expandable, FlattenMemo& memo) {
  auto definition = [&](std::uint32_t nt) -> const std::vector<Symbol>* {
    if (!expandable.count(nt)) return nullptr;
    auto it = definitions.find(nt);
    return it == definitions.end() ? nullptr : &it->second;
  };
  detail::RhsFlattener flattener(definition, detail::MapMemo(memo));
  return flattener.flatten(rhs);
}

}  // namespace quenlor::glr
