// Queries on the flat grammar: nonterminal count, terminal names,
// nullability and emptiness, whether the start symbol derives the empty
// string, and which rules derive some finite text.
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
#include "quenlor/lexer/dfa.h"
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

std::vector<bool> productive_rules(std::span<const Rule> rules, const std::vector<bool>& dead_terminals) {
  std::uint32_t largest = 0;
  for (const Rule& rule : rules) {
    largest = std::max(largest, rule.lhs);
    for (const Symbol& s : rule.rhs) {
      if (s.is_nonterminal()) largest = std::max(largest, s.id);
    }
  }
  const std::size_t n = rules.empty() ? 0 : std::size_t{largest} + 1;
  // Per rule, how many of its nonterminal occurrences are not yet known to
  // be productive; per nonterminal, the rules it occurs in (once per
  // occurrence).
  std::vector<std::uint32_t> pending(rules.size(), 0);
  std::vector<std::uint32_t> use_start(n + 1, 0);
  for (const Rule& rule : rules) {
    for (const Symbol& s : rule.rhs) {
      if (s.is_nonterminal()) ++use_start[s.id + 1];
    }
  }
  for (std::size_t i = 0; i < n; ++i) use_start[i + 1] += use_start[i];
  std::vector<std::uint32_t> uses(use_start[n]);
  std::vector<std::uint32_t> fill(use_start.begin(), use_start.begin() + static_cast<std::ptrdiff_t>(n));
  std::vector<bool> productive(n, false);
  std::vector<std::uint32_t> work;
  for (std::uint32_t r = 0; r < rules.size(); ++r) {
    for (const Symbol& s : rules[r].rhs) {
      if (!s.is_nonterminal()) {
        // Counted and never released: the rule derives nothing.
        if (s.id < dead_terminals.size() && dead_terminals[s.id]) ++pending[r];
        continue;
      }
      uses[fill[s.id]++] = r;
      ++pending[r];
    }
    if (pending[r] == 0 && !productive[rules[r].lhs]) {
      productive[rules[r].lhs] = true;
      work.push_back(rules[r].lhs);
    }
  }
  while (!work.empty()) {
    const std::uint32_t nt = work.back();
    work.pop_back();
    for (std::uint32_t k = use_start[nt]; k < use_start[nt + 1]; ++k) {
      const std::uint32_t r = uses[k];
      if (--pending[r] == 0 && !productive[rules[r].lhs]) {
        productive[rules[r].lhs] = true;
        work.push_back(rules[r].lhs);
      }
    }
  }
  std::vector<bool> out(rules.size());
  for (std::size_t r = 0; r < rules.size(); ++r) out[r] = pending[r] == 0;
  return out;
}

namespace {

// Whether some state reachable from state 0 accepts.
bool dfa_accepts_something(const lexer::DFA& dfa) {
  const auto states = dfa.states();
  if (states.empty()) return false;
  std::vector<bool> seen(states.size(), false);
  std::vector<std::uint32_t> work{0};
  seen[0] = true;
  while (!work.empty()) {
    const lexer::DFAState& state = states[work.back()];
    work.pop_back();
    if (!state.finalizers.is_empty()) return true;
    const auto visit = [&](std::uint32_t t) {
      if (t < states.size() && !seen[t]) {
        seen[t] = true;
        work.push_back(t);
      }
    };
    for (const lexer::CharTransition& move : state.transitions) visit(move.target);
    for (std::uint32_t t : state.epsilon_targets) visit(t);
  }
  return false;
}

// What an expression's language holds: the empty text, some nonempty text.
// Only the structure answers (the automata are the lexer's to build, under
// its limits): an intersection or exclusion it does not decide counts as
// holding both.
struct Holds {
  bool empty_text = false;
  bool nonempty_text = false;
  bool anything() const { return empty_text || nonempty_text; }
};

Holds expr_holds(const lexer::Expr& expr) {
  using E = lexer::Expr;
  struct Visitor {
    const E& self;
    Holds operator()(const E::U8Seq& e) const { return {e.bytes.empty(), !e.bytes.empty()}; }
    Holds operator()(const E::U8Class& e) const { return {false, !e.set.is_empty()}; }
    Holds operator()(const E::Dfa& e) const {
      const bool nullable = self.is_nullable();
      return {nullable, nullable || dfa_accepts_something(*e.dfa)};
    }
    Holds operator()(const E::Intersect& e) const {
      if (!expr_holds(*e.expr).anything() || !expr_holds(*e.intersect).anything()) return {};
      return {true, true};
    }
    Holds operator()(const E::Seq& e) const {
      Holds out{true, false};
      for (const E& item : e.items) {
        const Holds h = expr_holds(item);
        if (!h.anything()) return {};
        out.nonempty_text = out.nonempty_text || h.nonempty_text;
        out.empty_text = out.empty_text && h.empty_text;
      }
      return out;
    }
    Holds operator()(const E::Choice& e) const {
      Holds out;
      for (const E& item : e.items) {
        const Holds h = expr_holds(item);
        out.empty_text = out.empty_text || h.empty_text;
        out.nonempty_text = out.nonempty_text || h.nonempty_text;
      }
      return out;
    }
    Holds operator()(const E::Exclude& e) const {
      const Holds kept = expr_holds(*e.expr);
      if (!kept.anything()) return {};
      const Holds removed = expr_holds(*e.exclude);
      if (!removed.anything()) return kept;
      // Removing only the empty text, as the non-nullable forms of terminals do.
      if (!removed.nonempty_text) return {false, kept.nonempty_text};
      if (*e.expr == *e.exclude) return {};
      return {true, true};
    }
    Holds operator()(const E::Repeat& e) const {
      if (e.max && *e.max == 0) return {true, false};
      const Holds body = expr_holds(*e.expr);
      if (e.min == 0) return {true, body.nonempty_text};
      return body;
    }
    Holds operator()(const E::Shared& e) const { return expr_holds(*e.expr); }
    Holds operator()(const E::Epsilon&) const { return {true, false}; }
  };
  return std::visit(Visitor{expr}, expr.node());
}

}  // namespace

bool Terminal::matches_nothing() const {
  if (const auto* pattern = as<Pattern>()) return !expr_holds(lexer::parse_regex(pattern->pattern, pattern->utf8)).anything();
  if (const auto* e = as<Expr>()) return !expr_holds(e->expr).anything();
  return false;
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
