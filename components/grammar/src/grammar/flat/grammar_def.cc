// Queries on the flat grammar: nonterminal count, terminal names and
// nullability, and whether the start symbol derives the empty string.
//
// `start_is_nullable` first searches the direct-regular automaton (epsilon
// edges and edges on nullable terminals) and then runs the counting fixed
// point over the rules: a rule's counter holds its not-yet-nullable
// nonterminal occurrences, and a nonterminal becoming nullable decrements
// every rule that mentions it, once per occurrence.
#include "quenlor/grammar/grammar_def.h"

#include <absl/container/flat_hash_set.h>
#include <absl/strings/str_cat.h>

#include <algorithm>
#include <limits>

#include "quenlor/base/utf8_lossy.h"
#include "quenlor/lexer/regex.h"

namespace quenlor::grammar {

std::uint32_t largest_nonterminal(std::span<const Rule> rules) {
  std::uint32_t m = 0;
  for (const Rule& r : rules) {
    m = std::max(m, r.lhs);
    for (const Symbol& s : r.rhs) {
      if (s.is_nonterminal()) m = std::max(m, s.id);
    }
  }
  return m;
}

std::string special_token_name(std::span<const std::uint32_t> token_ids) {
  std::string name = "@token(";
  for (std::size_t i = 0; i < token_ids.size(); ++i) absl::StrAppend(&name, i ? "," : "", token_ids[i]);
  return name + ")";
}

std::uint32_t Terminal::id() const {
  return std::visit([](const auto& t) { return t.id; }, value);
}

std::string Terminal::name() const {
  return std::visit(
      [](const auto& t) -> std::string {
        using T = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<T, Literal>) {
          return base::utf8_lossy(t.bytes);
        } else if constexpr (std::is_same_v<T, Pattern>) {
          return t.pattern;
        } else if constexpr (std::is_same_v<T, Expr>) {
          return t.expr.debug_string();
        } else {
          return special_token_name(t.token_ids);
        }
      },
      value);
}

bool Terminal::is_nullable() const {
  return std::visit(
      [](const auto& t) -> bool {
        using T = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<T, Literal>) {
          return t.bytes.empty();
        } else if constexpr (std::is_same_v<T, Pattern>) {
          return lexer::parse_regex(t.pattern, t.utf8).is_nullable();
        } else if constexpr (std::is_same_v<T, Expr>) {
          return t.expr.is_nullable();
        } else {
          return false;
        }
      },
      value);
}

std::size_t GrammarDef::num_nonterminals() const {
  if (rules.empty()) return 0;
  std::uint32_t largest = 0;
  for (const Rule& rule : rules) {
    largest = std::max(largest, rule.lhs);
    for (const Symbol& s : rule.rhs) {
      if (s.is_nonterminal()) largest = std::max(largest, s.id);
    }
  }
  return std::size_t{largest} + 1;
}

std::string GrammarDef::terminal_display_name(std::uint32_t id) const {
  if (auto it = terminal_names.find(id); it != terminal_names.end()) return it->second;
  for (const Terminal& t : terminals) {
    if (t.id() == id) return t.name();
  }
  return absl::StrCat("T", id);
}

bool GrammarDef::start_is_nullable() const {
  absl::flat_hash_set<std::uint32_t> nullable_terminals;
  for (const Terminal& t : terminals) {
    if (t.is_nullable()) nullable_terminals.insert(t.id());
  }

  if (direct_regular_automaton) {
    const DirectRegularAutomaton& a = *direct_regular_automaton;
    const std::size_t n = a.states.size();
    std::vector<bool> visited(n, false);
    std::vector<std::uint32_t> work;
    auto push = [&](std::uint32_t s) {
      if (s < n && !visited[s]) {
        visited[s] = true;
        work.push_back(s);
      }
    };
    for (std::uint32_t s : a.start_states) push(s);
    while (!work.empty()) {
      const std::uint32_t s = work.back();
      work.pop_back();
      if (a.states[s].is_accepting) return true;
      for (std::uint32_t t : a.states[s].epsilons) push(t);
      for (const auto& [terminal, targets] : a.states[s].transitions) {
        if (!nullable_terminals.contains(terminal)) continue;
        for (std::uint32_t t : targets) push(t);
      }
    }
  }

  // Count-down over the rules whose body is all nonterminals and nullable
  // terminals; each nonterminal's users are one flat list, users[offsets[nt]
  // .. offsets[nt + 1]), a rule once per occurrence.
  constexpr std::uint32_t kNever = std::numeric_limits<std::uint32_t>::max();
  std::uint32_t largest = start;
  for (const Rule& rule : rules) {
    largest = std::max(largest, rule.lhs);
    for (const Symbol& s : rule.rhs) {
      if (!s.is_terminal()) largest = std::max(largest, s.id);
    }
  }
  const std::size_t ids = std::size_t{largest} + 1;
  std::vector<std::uint32_t> counters(rules.size(), 0);
  std::vector<std::size_t> offsets(ids + 1, 0);
  for (std::size_t r = 0; r < rules.size(); ++r) {
    for (const Symbol& s : rules[r].rhs) {
      if (s.is_terminal()) {
        if (nullable_terminals.contains(s.id)) continue;
        counters[r] = kNever;
        break;
      }
      ++counters[r];
      ++offsets[std::size_t{s.id} + 1];
    }
  }
  for (std::size_t nt = 0; nt < ids; ++nt) offsets[nt + 1] += offsets[nt];
  std::vector<std::size_t> users(offsets.back());
  {
    std::vector<std::size_t> fill(offsets.begin(), offsets.end() - 1);
    for (std::size_t r = 0; r < rules.size(); ++r) {
      for (const Symbol& s : rules[r].rhs) {
        if (s.is_terminal()) {
          if (nullable_terminals.contains(s.id)) continue;
          break;
        }
        users[fill[s.id]++] = r;
      }
    }
  }
  std::vector<char> nullable(ids, 0);
  std::vector<std::uint32_t> worklist;
  auto mark = [&](std::uint32_t nt) {
    if (nullable[nt]) return;
    nullable[nt] = 1;
    worklist.push_back(nt);
  };
  for (std::size_t r = 0; r < rules.size(); ++r) {
    if (counters[r] == 0) mark(rules[r].lhs);
  }
  while (!worklist.empty()) {
    const std::uint32_t nt = worklist.back();
    worklist.pop_back();
    for (std::size_t i = offsets[nt]; i < offsets[nt + 1]; ++i) {
      const std::size_t r = users[i];
      if (counters[r] == 0 || counters[r] == kNever) continue;
      if (--counters[r] == 0) mark(rules[r].lhs);
    }
  }
  return nullable[start] != 0;
}

}  // namespace quenlor::grammar
