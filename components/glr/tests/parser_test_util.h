// Helpers shared by the parser step tests: hand-made tables, random tables
// whose reductions always end, random stack graphs, flat test grammars with
// a one-byte-per-terminal lexer, and an Earley recognizer as the reference
// for acceptance and admission.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "grammar_test_util.h"
#include "quenlor/glr/analysis/normalize.h"
#include "quenlor/glr/parser/reference.h"
#include "quenlor/glr/table/glr_table.h"

namespace quenlor::glr::testing {

using Values = std::vector<std::uint32_t>;

inline TerminalsDisallowed acc_of(std::vector<StateTerminal> pairs) {
  return TerminalsDisallowed::from_pairs(std::move(pairs));
}

// The stack graph of `stacks` (bottom first), each with the acceptance set `acc`.
inline ParserGss graph_of(const std::vector<Values>& stacks, const TerminalsDisallowed& acc = {}) {
  std::vector<ParserGss::Stack> list;
  for (const Values& v : stacks) list.emplace_back(v, acc);
  return ParserGss::from_stacks(list);
}

inline bool same_stacks(const ParserGss& a, const ParserGss& b) {
  return normal_forms_equal(normalized_concrete_stacks(a), normalized_concrete_stacks(b));
}

// A table over `states` states and `terminals` terminals from explicit cells.
struct TableCells {
  std::uint32_t states = 0;
  std::uint32_t terminals = 0;
  std::vector<std::tuple<std::uint32_t, std::uint32_t, Action>> actions;  // (state, terminal, action)
  std::vector<std::tuple<std::uint32_t, std::uint32_t, GotoTarget>> gotos;  // (state, nonterminal, target)
  std::vector<std::pair<std::uint32_t, std::uint32_t>> forwarded;
};

inline GLRTable make_table(const TableCells& cells) {
  GLRTable table;
  table.num_states = cells.states;
  table.num_terminals = cells.terminals;
  std::vector<std::vector<ActionRow::Sparse::Entry>> rows(cells.states);
  for (const auto& [s, t, a] : cells.actions) rows[s].emplace_back(t, a);
  std::vector<std::vector<GotoRow::Entry>> gotos(cells.states);
  for (const auto& [s, nt, g] : cells.gotos) gotos[s].emplace_back(nt, g);
  for (std::uint32_t s = 0; s < cells.states; ++s) {
    table.action.push_back(ActionRow::from_pairs(rows[s]));
    table.goto_.push_back(GotoRow::from_iter(gotos[s]));
  }
  for (const auto& f : cells.forwarded) table.forwarded_shifts.insert(f);
  table.rebuild_advance_rows_from_actions();
  table.rebuild_unconditional_advance_rows();
  table.rebuild_guarded_shift_index();
  return table;
}

// Random tables whose reduction chains end: each state has a class, a
// reduction in a state of class c uses a nonterminal n >= c, and every goto
// on n leads to a state of class n + 1. Without a shift the nonterminal of
// successive reductions thus grows, so every chain is shorter than the
// number of nonterminals.
class RandomTables {
 public:
  explicit RandomTables(std::uint32_t seed) : rng_(seed) {}

  // Reductions pop 0 to this many values.
  std::uint32_t max_reduce_pop = 3;

  std::uint32_t pick(std::uint32_t n) { return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(rng_); }
  bool coin(std::uint32_t percent) { return pick(100) < percent; }

  GLRTable table(std::uint32_t states, std::uint32_t terminals, std::uint32_t nonterminals) {
    TableCells cells{states, terminals, {}, {}, {}};
    std::vector<std::uint32_t> cls(states);
    std::vector<std::vector<std::uint32_t>> of_class(nonterminals + 1);
    for (std::uint32_t s = 0; s < states; ++s) {
      cls[s] = s <= nonterminals ? s : pick(nonterminals + 1);
      of_class[cls[s]].push_back(s);
    }
    for (std::uint32_t e = 0; e < states; ++e) {
      for (std::uint32_t nt = 0; nt < nonterminals; ++nt) {
        if (!coin(70)) continue;
        const auto& targets = of_class[nt + 1];
        cells.gotos.emplace_back(e, nt, GotoTarget{targets[pick(targets.size())], coin(25)});
      }
    }
    for (std::uint32_t s = 0; s < states; ++s) {
      for (std::uint32_t t = 0; t <= terminals; ++t) {
        const std::uint32_t column = t == terminals ? kEndOfInput : t;
        if (auto a = action(states, cls[s], nonterminals)) cells.actions.emplace_back(s, column, std::move(*a));
        if (coin(15)) cells.forwarded.emplace_back(s, column);
      }
    }
    return make_table(cells);
  }

  // A table of 4 to 11 states, 1 to 3 terminals and 1 to 3 nonterminals.
  struct Small {
    GLRTable table;
    std::uint32_t states;
    std::uint32_t terminals;
  };
  Small small_table() {
    const std::uint32_t states = 4 + pick(8);
    const std::uint32_t terminals = 1 + pick(3);
    GLRTable t = table(states, terminals, 1 + pick(3));
    return {std::move(t), states, terminals};
  }

  std::vector<std::uint32_t> sorted_states(std::uint32_t states, std::uint32_t max_count) {
    std::set<std::uint32_t> picked;
    const std::uint32_t count = pick(max_count + 1);
    for (std::uint32_t i = 0; i < count; ++i) picked.insert(pick(states));
    return {picked.begin(), picked.end()};
  }

  // 1 to 6 stacks of 0 to 5 values, built in two groups that are merged,
  // with accumulators from a small pool.
  ParserGss stacks(std::uint32_t states) {
    static const std::vector<TerminalsDisallowed> pool = {
        TerminalsDisallowed(), acc_of({{1, 2}}), acc_of({{1, 2}, {3, 4}}), acc_of({{5, 6}}),
        acc_of({{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}})};
    std::vector<ParserGss::Stack> groups[2];
    const std::uint32_t count = 1 + pick(6);
    for (std::uint32_t i = 0; i < count; ++i) {
      Values values(pick(6));
      for (auto& v : values) v = pick(states);
      groups[pick(2)].emplace_back(std::move(values), pool[pick(pool.size())]);
    }
    ParserGss graph = ParserGss::from_stacks(groups[0]).merge(ParserGss::from_stacks(groups[1]));
    return graph;
  }

 private:
  std::optional<Action> action(std::uint32_t states, std::uint32_t cls, std::uint32_t nonterminals) {
    auto reduce_pair = [&]() -> std::optional<ReducePair> {
      if (cls >= nonterminals) return std::nullopt;
      return ReducePair{cls + pick(nonterminals - cls), pick(max_reduce_pop + 1)};
    };
    auto shifts = [&](bool guarded) {
      std::vector<GuardedStackShift> out(1 + pick(3));
      for (auto& e : out) {
        std::uint32_t depth = 0;
        if (guarded) {
          for (std::uint32_t g = pick(3); g > 0; --g) {
            depth += pick(2);
            e.guards.push_back(StackShiftGuard{depth, sorted_states(states, 3)});
          }
        }
        e.pop = depth + pick(3);
        // Entries every road skips: guards out of depth order, or a pop
        // above the deepest guard.
        if (guarded && e.guards.size() > 1 && coin(10)) std::reverse(e.guards.begin(), e.guards.end());
        if (guarded && depth > 0 && coin(10)) e.pop = pick(depth);
        for (std::uint32_t k = pick(3); k > 0; --k) e.pushes.push_back(pick(states));
      }
      return out;
    };
    const std::uint32_t roll = pick(100);
    if (roll < 30) return std::nullopt;
    if (roll < 50) return Action::shift(pick(states), coin(30));
    if (roll < 65) {
      if (auto r = reduce_pair()) return Action::reduce(r->lhs_nt, r->pop_len);
      return std::nullopt;
    }
    if (roll < 75) {
      std::vector<ReducePair> reduces;
      for (std::uint32_t k = 1 + pick(2); k > 0; --k) {
        if (auto r = reduce_pair()) reduces.push_back(*r);
      }
      std::optional<ShiftTarget> shift;
      if (coin(60)) shift = ShiftTarget{pick(states), coin(40)};
      return Action::split(shift, std::move(reduces), coin(20));
    }
    if (roll < 83) {
      std::vector<StackShift> plain;
      for (auto& e : shifts(false)) plain.push_back(StackShift{e.pop, e.pushes});
      return Action::stack_shifts(std::move(plain));
    }
    if (roll < 90) return Action::guarded_stack_shifts(shifts(true));
    if (roll < 95) {
      std::vector<std::uint32_t> targets(1 + pick(3));
      for (auto& t : targets) t = pick(states);
      return Action::replace_shifts(std::move(targets));
    }
    if (roll < 98) return Action::accept();
    return Action::skip();
  }

  std::mt19937 rng_;
};

// ---- Flat grammars whose terminals are single bytes.

struct TestGrammar {
  grammar::GrammarDef def;
  std::string alphabet;  // byte i is terminal i

  // The terminal ids of the text, one per byte.
  std::vector<std::uint32_t> lex(const std::string& text) const {
    std::vector<std::uint32_t> out;
    for (char c : text) out.push_back(static_cast<std::uint32_t>(alphabet.find(c)));
    return out;
  }
};

inline TestGrammar test_grammar(std::vector<grammar::Rule> rules, std::string alphabet) {
  TestGrammar g;
  g.def.rules = std::move(rules);
  g.def.start = 0;
  g.alphabet = std::move(alphabet);
  for (std::uint32_t t = 0; t < g.alphabet.size(); ++t) {
    g.def.terminals.push_back(grammar::Terminal::literal(t, std::string(1, g.alphabet[t])));
  }
  return g;
}

// The executable table of the normalized grammar under one construction
// ("legacy", "lalr" or "core-lac").
GLRTable build_table(const grammar::GrammarDef& def, const char* construction);

// Earley recognition: the terminals that may follow the prefix (id
// `terminals` standing for the end of input when the prefix is a sentence).
// Every nonterminal must derive some text.
std::set<std::uint32_t> earley_next(const grammar::GrammarDef& def, std::uint32_t terminals,
                                    const std::vector<std::uint32_t>& prefix);

}  // namespace quenlor::glr::testing
