#include "quenlor/terminal_dwa/grammar_helpers.h"

#include <algorithm>

#include "quenlor/base/topological_peel.h"
#include "quenlor/invariant/invariant.h"

namespace quenlor::terminal_dwa {

TerminalColoring TerminalColoring::identity(std::uint32_t num_terminals) {
  TerminalColoring coloring;
  coloring.colors.resize(num_terminals);
  for (std::uint32_t t = 0; t < num_terminals; ++t) coloring.colors[t] = t;
  coloring.num_colors = num_terminals;
  return coloring;
}

namespace {

// Adds FIRST(nt) (or FOLLOW(nt)) below `terminals` to `out`.
template <typename Out>
void add_terminals_below(const base::BitSet& set, std::uint32_t terminals, Out&& out) {
  for (std::uint64_t id : set.iter_ones()) {
    if (id >= terminals) break;
    out(static_cast<std::uint32_t>(id));
  }
}

// Calls `add` with every terminal that may follow position `p` of `rhs`.
template <typename Add>
void for_each_occurrence_follow(const glr::AnalyzedGrammar& grammar, std::uint32_t lhs,
                                std::span<const grammar::Symbol> rhs, std::size_t p, Add&& add) {
  const std::uint32_t terminals = grammar.num_terminals;
  std::size_t j = p + 1;
  for (; j < rhs.size(); ++j) {
    const grammar::Symbol next = rhs[j];
    if (next.is_terminal()) {
      if (next.id < terminals) add(next.id);
      return;
    }
    if (next.id < grammar.first.size()) add_terminals_below(grammar.first[next.id], terminals, add);
    if (!grammar.is_nullable(next.id)) return;
  }
  if (lhs < grammar.follow.size()) add_terminals_below(grammar.follow[lhs], terminals, add);
}

std::vector<std::uint32_t> ones_below(const base::BitSet& set, std::uint32_t terminals) {
  std::vector<std::uint32_t> out;
  add_terminals_below(set, terminals, [&](std::uint32_t t) { out.push_back(t); });
  return out;
}

// Strongly connected components of the epsilon graph, numbered in
// topological order (every cross edge goes from a lower to a higher number).
std::vector<std::uint32_t> epsilon_components(const grammar::DirectRegularAutomaton& automaton,
                                              std::uint32_t& count) {
  const std::uint32_t n = static_cast<std::uint32_t>(automaton.states.size());
  std::vector<std::vector<std::uint32_t>> reverse(n);
  for (std::uint32_t s = 0; s < n; ++s) {
    for (std::uint32_t e : automaton.states[s].epsilons) {
      if (e < n) reverse[e].push_back(s);
    }
  }
  std::vector<std::uint32_t> finished;
  finished.reserve(n);
  std::vector<bool> seen(n, false);
  std::vector<std::pair<std::uint32_t, std::size_t>> frames;
  for (std::uint32_t root = 0; root < n; ++root) {
    if (seen[root]) continue;
    seen[root] = true;
    frames.push_back({root, 0});
    while (!frames.empty()) {
      auto& [state, next] = frames.back();
      const std::vector<std::uint32_t>& edges = automaton.states[state].epsilons;
      while (next < edges.size() && (edges[next] >= n || seen[edges[next]])) ++next;
      if (next < edges.size()) {
        const std::uint32_t target = edges[next++];
        seen[target] = true;
        frames.push_back({target, 0});
        continue;
      }
      finished.push_back(state);
      frames.pop_back();
    }
  }
  constexpr std::uint32_t kNone = 0xFFFFFFFF;
  std::vector<std::uint32_t> component(n, kNone);
  count = 0;
  std::vector<std::uint32_t> stack;
  for (auto it = finished.rbegin(); it != finished.rend(); ++it) {
    if (component[*it] != kNone) continue;
    component[*it] = count;
    stack.push_back(*it);
    while (!stack.empty()) {
      const std::uint32_t s = stack.back();
      stack.pop_back();
      for (std::uint32_t p : reverse[s]) {
        if (component[p] == kNone) {
          component[p] = count;
          stack.push_back(p);
        }
      }
    }
    ++count;
  }
  return component;
}

}  // namespace

std::set<std::uint32_t> occurrence_follow_set(const glr::AnalyzedGrammar& grammar, std::uint32_t lhs,
                                              std::span<const grammar::Symbol> rhs, std::size_t position) {
  std::set<std::uint32_t> out;
  for_each_occurrence_follow(grammar, lhs, rhs, position, [&](std::uint32_t t) { out.insert(t); });
  return out;
}

namespace {

// Per terminal (ever-allowed, always-allowed when the terminal labels an
// edge) as bit sets over the terminals.
std::pair<std::vector<base::BitSet>, std::vector<std::optional<base::BitSet>>> direct_regular_follow_bits(
    const glr::AnalyzedGrammar& grammar) {
  const grammar::DirectRegularAutomaton& automaton = *grammar.direct_regular_automaton;
  const std::uint32_t n = static_cast<std::uint32_t>(automaton.states.size());
  const std::uint32_t terminals = grammar.num_terminals;
  std::uint32_t count = 0;
  const std::vector<std::uint32_t> component = epsilon_components(automaton, count);

  std::vector<base::BitSet> reads(count, base::BitSet(terminals));
  std::vector<std::vector<std::uint32_t>> successors(count);
  for (std::uint32_t s = 0; s < n; ++s) {
    for (const auto& [label, targets] : automaton.states[s].transitions) {
      if (label < terminals) reads[component[s]].set(label);
    }
    for (std::uint32_t e : automaton.states[s].epsilons) {
      if (e < n && component[e] != component[s]) successors[component[s]].push_back(component[e]);
    }
  }
  for (auto& list : successors) {
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
  }
  // The components' graph has no cycle, so the order holds every one.
  const std::vector<std::uint32_t> order = base::topological_order(count, [&](std::size_t c, auto visit) {
    for (std::uint32_t d : successors[c]) visit(d);
  });
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    for (std::uint32_t d : successors[*it]) reads[*it].union_with(reads[d]);
  }

  std::vector<base::BitSet> ever(terminals, base::BitSet(terminals));
  std::vector<std::optional<base::BitSet>> always(terminals);
  for (std::uint32_t s = 0; s < n; ++s) {
    for (const auto& [label, targets] : automaton.states[s].transitions) {
      if (label >= terminals) continue;
      for (std::uint32_t g : targets) {
        if (g >= n) continue;
        const base::BitSet& closure = reads[component[g]];
        ever[label].union_with(closure);
        if (!always[label]) {
          always[label] = closure;
        } else {
          always[label]->intersect_with(closure);
        }
      }
    }
  }
  return {std::move(ever), std::move(always)};
}

}  // namespace

std::optional<std::pair<FollowSets, FollowSets>> direct_regular_follow_sets(const glr::AnalyzedGrammar& grammar) {
  if (!grammar.direct_regular_automaton) return std::nullopt;
  const std::uint32_t terminals = grammar.num_terminals;
  const auto [ever, always] = direct_regular_follow_bits(grammar);
  std::pair<FollowSets, FollowSets> out;
  out.first.reserve(terminals);
  out.second.reserve(terminals);
  for (std::uint32_t t = 0; t < terminals; ++t) {
    out.first.push_back(ones_below(ever[t], terminals));
    out.second.push_back(always[t] ? ones_below(*always[t], terminals) : std::vector<std::uint32_t>{});
  }
  return out;
}

void visit_ever_allowed_follows(const glr::AnalyzedGrammar& grammar,
                                const std::function<void(std::uint32_t, const base::BitSet&)>& visit) {
  const std::uint32_t terminals = grammar.num_terminals;
  if (grammar.direct_regular_automaton) {
    const std::vector<base::BitSet> ever = direct_regular_follow_bits(grammar).first;
    for (std::uint32_t t = 0; t < terminals; ++t) visit(t, ever[t]);
    return;
  }
  // Where each terminal stands, then one reused bit set per terminal: memory
  // stays one set wide even for tens of thousands of terminals.
  std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> occurrences(terminals);
  for (std::uint32_t r = 0; r < grammar.rules.size(); ++r) {
    const std::vector<grammar::Symbol>& rhs = grammar.rules[r].rhs;
    for (std::uint32_t i = 0; i < rhs.size(); ++i) {
      if (rhs[i].is_terminal() && rhs[i].id < terminals) occurrences[rhs[i].id].emplace_back(r, i);
    }
  }
  base::BitSet scratch(terminals);
  for (std::uint32_t t = 0; t < terminals; ++t) {
    for (const auto& [r, i] : occurrences[t]) {
      const grammar::Rule& rule = grammar.rules[r];
      for_each_occurrence_follow(grammar, rule.lhs, rule.rhs, i, [&](std::uint32_t u) { scratch.set(u); });
    }
    visit(t, scratch);
    if (!occurrences[t].empty()) scratch.clear_all();
  }
}

FollowSets compute_ever_allowed_follows(const glr::AnalyzedGrammar& grammar) {
  FollowSets out(grammar.num_terminals);
  visit_ever_allowed_follows(grammar, [&](std::uint32_t t, const base::BitSet& set) {
    out[t] = ones_below(set, grammar.num_terminals);
  });
  return out;
}

FollowSets compute_always_allowed_follows(const glr::AnalyzedGrammar& grammar) {
  if (auto pair = direct_regular_follow_sets(grammar)) return std::move(pair->second);
  const std::uint32_t terminals = grammar.num_terminals;
  // Each occurrence's follows go into one reused bit set, which narrows the
  // terminal's sorted list so far: memory stays one set wide plus the
  // lists, whatever the number of terminals.
  std::vector<std::optional<std::vector<std::uint32_t>>> sets(terminals);
  base::BitSet follow(terminals);
  std::vector<std::uint32_t> added;
  for (const grammar::Rule& rule : grammar.rules) {
    for (std::size_t i = 0; i < rule.rhs.size(); ++i) {
      if (!rule.rhs[i].is_terminal() || rule.rhs[i].id >= terminals) continue;
      std::optional<std::vector<std::uint32_t>>& slot = sets[rule.rhs[i].id];
      if (slot && slot->empty()) continue;
      for_each_occurrence_follow(grammar, rule.lhs, rule.rhs, i, [&](std::uint32_t u) {
        follow.set(u);
        added.push_back(u);
      });
      if (!slot) {
        slot = ones_below(follow, terminals);
      } else {
        std::erase_if(*slot, [&](std::uint32_t u) { return !follow.contains(u); });
      }
      for (std::uint32_t u : added) follow.clear(u);
      added.clear();
    }
  }
  FollowSets out(terminals);
  for (std::uint32_t t = 0; t < terminals; ++t) {
    if (sets[t]) out[t] = std::move(*sets[t]);
  }
  return out;
}

std::pair<FollowSets, FollowSets> compute_allowed_follow_sets(const glr::AnalyzedGrammar& grammar) {
  if (auto pair = direct_regular_follow_sets(grammar)) return std::move(*pair);
  return {compute_ever_allowed_follows(grammar), compute_always_allowed_follows(grammar)};
}

DisallowedFollows ignore_transparent_disallowed_follows(const DisallowedFollows& disallowed,
                                                        std::optional<std::uint32_t> ignore) {
  DisallowedFollows out = disallowed;
  if (!ignore) return out;
  out.erase(*ignore);
  for (auto it = out.begin(); it != out.end();) {
    it->second.clear(*ignore);
    it = it->second.is_empty() ? out.erase(it) : std::next(it);
  }
  return out;
}

TerminalColoring compute_terminal_coloring(const glr::GLRTable& table) {
  const std::uint32_t terminals = table.num_terminals;
  TerminalColoring coloring;
  if (terminals <= 1) {
    coloring.colors.assign(terminals, 0);
    coloring.num_colors = terminals;
    return coloring;
  }
  std::vector<std::vector<std::uint32_t>> rows_of(terminals);
  std::uint32_t kept = 0;
  std::vector<std::uint32_t> keys;
  auto keep_row = [&] {
    if (keys.empty()) return;
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    for (std::uint32_t t : keys) rows_of[t].push_back(kept);
    ++kept;
  };
  for (const glr::ActionRow& row : table.action) {
    keys.clear();
    for (const auto& [terminal, action] : row) {
      if (terminal < terminals) keys.push_back(terminal);
    }
    keep_row();
  }
  // A compact direct-regular table has no action rows; its presence sets
  // hold the same keys.
  if (table.action.empty()) {
    for (const base::BitSet& presence : table.advance) {
      keys.clear();
      for (std::uint64_t t : presence.iter_ones()) {
        if (t < terminals) keys.push_back(static_cast<std::uint32_t>(t));
      }
      keep_row();
    }
  }
  coloring.colors.assign(terminals, 0);
  if (kept == 0) {
    coloring.num_colors = 1;
    return coloring;
  }
  std::vector<std::uint32_t> order(terminals);
  for (std::uint32_t t = 0; t < terminals; ++t) order[t] = t;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return rows_of[a].size() > rows_of[b].size(); });
  std::vector<std::vector<std::uint32_t>> row_colors(kept);
  // taken[c] == stamp marks colour c taken for the current terminal; the
  // stamp moves on per terminal, so the array is never cleared.
  std::vector<std::uint32_t> taken(terminals + 1, 0);
  std::uint32_t stamp = 0;
  for (std::uint32_t t : order) {
    if (rows_of[t].empty()) continue;
    if (++stamp == 0) {
      std::fill(taken.begin(), taken.end(), 0);
      stamp = 1;
    }
    for (std::uint32_t r : rows_of[t]) {
      for (std::uint32_t c : row_colors[r]) {
        if (c < taken.size()) taken[c] = stamp;
      }
    }
    std::uint32_t color = 0;
    while (color < taken.size() && taken[color] == stamp) ++color;
    coloring.colors[t] = color;
    coloring.num_colors = std::max<std::size_t>(coloring.num_colors, std::size_t{color} + 1);
    for (std::uint32_t r : rows_of[t]) row_colors[r].push_back(color);
  }
  return coloring;
}

}  // namespace quenlor::terminal_dwa
