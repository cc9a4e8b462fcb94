#include "quenlor/terminal_dwa/single_terminal.h"

#include <algorithm>
#include <array>
#include <deque>
#include <string>
#include <vector>


namespace quenlor::terminal_dwa {

bool cfg_language_uses_at_most_one_terminal(std::span<const grammar::Rule> rules, std::uint32_t num_nonterminals,
                                            std::uint32_t start) {
  if (start >= num_nonterminals) return false;
  // users[A]: the rules whose right side mentions A, once per mention.
  std::vector<std::vector<std::uint32_t>> users(num_nonterminals);
  for (std::uint32_t r = 0; r < rules.size(); ++r) {
    if (rules[r].lhs >= num_nonterminals) return false;
    for (const grammar::Symbol& symbol : rules[r].rhs) {
      if (symbol.is_terminal()) continue;
      if (symbol.id >= num_nonterminals) return false;
      users[symbol.id].push_back(r);
    }
  }
  if (rules.empty()) return true;
  // Least fixed point of a saturating (at 2) count of terminal occurrences.
  std::vector<std::uint8_t> count(num_nonterminals, 0);
  std::vector<bool> queued(rules.size(), true);
  std::deque<std::uint32_t> queue;
  for (std::uint32_t r = 0; r < rules.size(); ++r) queue.push_back(r);
  while (!queue.empty()) {
    const std::uint32_t r = queue.front();
    queue.pop_front();
    queued[r] = false;
    std::uint8_t sum = 0;
    for (const grammar::Symbol& symbol : rules[r].rhs) {
      sum = static_cast<std::uint8_t>(std::min(2, sum + (symbol.is_terminal() ? 1 : count[symbol.id])));
      if (sum == 2) break;
    }
    const std::uint32_t lhs = rules[r].lhs;
    if (sum <= count[lhs]) continue;
    count[lhs] = sum;
    if (sum == 2 && lhs == start) return false;
    for (std::uint32_t user : users[lhs]) {
      if (!queued[user]) {
        queued[user] = true;
        queue.push_back(user);
      }
    }
  }
  return count[start] < 2;
}

bool direct_regular_language_uses_at_most_one_terminal(const grammar::DirectRegularAutomaton& automaton) {
  const std::size_t n = automaton.states.size();
  std::vector<std::array<bool, 3>> visited(n, {false, false, false});
  std::deque<std::pair<std::uint32_t, std::uint8_t>> queue;
  auto visit = [&](std::uint32_t state, std::uint8_t k) {
    if (!visited[state][k]) {
      visited[state][k] = true;
      queue.emplace_back(state, k);
    }
  };
  for (std::uint32_t s : automaton.start_states) {
    if (s >= n) return false;
    visit(s, 0);
  }
  while (!queue.empty()) {
    const auto [q, k] = queue.front();
    queue.pop_front();
    const grammar::DirectRegularState& state = automaton.states[q];
    if (k == 2 && state.is_accepting) return false;
    for (std::uint32_t m : state.epsilons) {
      if (m >= n) return false;
      visit(m, k);
    }
    const std::uint8_t next = static_cast<std::uint8_t>(std::min(2, k + 1));
    for (const auto& [label, targets] : state.transitions) {
      for (std::uint32_t m : targets) {
        if (m >= n) return false;
        visit(m, next);
      }
    }
  }
  return true;
}

bool grammar_def_uses_global_single_terminal_l1(const grammar::GrammarDef& grammar) {
  if (grammar.terminals.size() != 1 || grammar.ignore_terminal) return false;
  if (grammar.terminals[0].as<grammar::Terminal::SpecialToken>() != nullptr) return false;
  if (grammar.direct_regular_automaton) {
    return direct_regular_language_uses_at_most_one_terminal(*grammar.direct_regular_automaton);
  }
  return cfg_language_uses_at_most_one_terminal(grammar.rules, static_cast<std::uint32_t>(grammar.num_nonterminals()),
                                                grammar.start);
}

}  // namespace quenlor::terminal_dwa
