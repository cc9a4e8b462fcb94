// Shared by the template tests: a template DFA run over one concrete stack,
// the GLR reference advance, stacks reached by random parses and random
// small grammars.
#pragma once

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "parser_test_util.h"
#include "quenlor/parser_dwa/templates/characterization.h"
#include "quenlor/parser_dwa/templates/commit_template.h"
#include "quenlor/parser_dwa/templates/compile_dfa.h"

namespace quenlor::parser_dwa::templates::testing {

using glr::GLRTable;
using glr::testing::N;
using glr::testing::T;
using Stack = std::vector<std::uint32_t>;

// Labels of template words: any state, and a push of `s`.
inline constexpr Label kAny = kAnyStateLabel;
inline constexpr Label P(std::uint32_t s) { return push_label(s); }

// Stack matchers: any stack, and a stack whose top is `s`.
inline const StackMatcher kAnyStack = StackMatcher::any();
inline StackMatcher S(std::uint32_t s) { return StackMatcher::state(s); }

// Every stack the template turns `stack` into. A word with a stack label
// after a push label breaks the phase order and fails the test.
inline std::set<Stack> run_template(const DFA& dfa, const Stack& stack) {
  struct Item {
    finite_automata::StateId state;
    std::size_t popped;
    Stack pushes;
  };
  std::set<Stack> out;
  std::vector<Item> work{{dfa.start_state, 0, {}}};
  while (!work.empty()) {
    Item item = std::move(work.back());
    work.pop_back();
    const auto& st = dfa.states.at(item.state);
    if (st.is_accepting) {
      Stack result(stack.begin(), stack.end() - item.popped);
      result.insert(result.end(), item.pushes.begin(), item.pushes.end());
      out.insert(std::move(result));
    }
    for (const auto& [label, target] : st.transitions) {
      if (label < 0) {
        Stack pushes = item.pushes;
        pushes.push_back(pushed_symbol(label));
        work.push_back({target, item.popped, std::move(pushes)});
        continue;
      }
      EXPECT_TRUE(item.pushes.empty()) << "stack label " << label << " after a push";
      if (item.popped == stack.size()) continue;
      const std::uint32_t entry = stack[stack.size() - 1 - item.popped];
      if (label == kAnyStateLabel || static_cast<std::uint32_t>(label) == entry) {
        work.push_back({target, item.popped + 1, item.pushes});
      }
    }
  }
  return out;
}

// A template DFA from (accepting, {label -> target}) per state.
inline DFA template_dfa(std::vector<std::pair<bool, std::vector<std::pair<std::int32_t, finite_automata::StateId>>>> states,
                        finite_automata::StateId start = 0) {
  DFA out({}, start);
  for (const auto& [accepting, edges] : states) {
    const auto s = out.add_state();
    out.states[s].is_accepting = accepting;
    for (const auto& [label, target] : edges) out.add_transition(s, label, target);
  }
  return out;
}

// Every stack a commit program turns `stack` into: POP edges pop with
// override semantics, READ edges test the symbol at the current depth without
// popping it, PUSH edges push; a run ends in any accepting state.
inline std::set<Stack> run_program(const CommitTemplateDfas& program, const Stack& stack) {
  enum Phase { kPop, kRead, kPush };
  struct Item {
    Phase phase;
    finite_automata::StateId state;
    std::size_t popped;
    Stack pushes;
  };
  std::set<Stack> out;
  std::vector<Item> work{{kPop, program.pop.start_state, 0, {}}};
  auto link = [](const auto& links, finite_automata::StateId s) {
    return s < links.size() ? links[s] : std::nullopt;
  };
  while (!work.empty()) {
    Item item = std::move(work.back());
    work.pop_back();
    const DFA& dfa = item.phase == kPop ? program.pop : item.phase == kRead ? program.read : program.push;
    const auto& st = dfa.states.at(item.state);
    if (st.is_accepting) {
      Stack result(stack.begin(), stack.end() - item.popped);
      result.insert(result.end(), item.pushes.begin(), item.pushes.end());
      out.insert(std::move(result));
    }
    const bool more = item.popped < stack.size();
    const std::uint32_t entry = more ? stack[stack.size() - 1 - item.popped] : 0;
    if (item.phase == kPush) {
      for (const auto& [label, target] : st.transitions) {
        Stack pushes = item.pushes;
        pushes.push_back(pushed_symbol(label));
        work.push_back({kPush, target, item.popped, std::move(pushes)});
      }
    } else if (item.phase == kRead) {
      if (auto it = st.transitions.find(static_cast<std::int32_t>(entry)); more && it != st.transitions.end()) {
        work.push_back({kRead, it->second, item.popped, {}});
      }
      if (auto next = link(program.read_to_push, item.state)) work.push_back({kPush, *next, item.popped, {}});
    } else {
      if (more) {
        auto it = st.transitions.find(static_cast<std::int32_t>(entry));
        if (it == st.transitions.end()) it = st.transitions.find(kAnyStateLabel);
        if (it != st.transitions.end()) work.push_back({kPop, it->second, item.popped + 1, {}});
      }
      if (auto next = link(program.pop_to_read, item.state)) work.push_back({kRead, *next, item.popped, {}});
      if (auto next = link(program.pop_to_push, item.state)) work.push_back({kPush, *next, item.popped, {}});
    }
  }
  return out;
}

// A graph of the stacks (bottom first), and back.
inline glr::ParserGss graph_of(const std::vector<Stack>& stacks) {
  std::vector<glr::ParserGss::Stack> with_acc;
  for (const Stack& s : stacks) with_acc.push_back({s, {}});
  return glr::ParserGss::from_stacks(with_acc);
}
inline std::set<Stack> stacks_of(const glr::ParserGss& gss) {
  std::set<Stack> out;
  for (const auto& [values, _] : glr::normalized_concrete_stacks(gss)) out.insert(values);
  return out;
}

inline std::set<Stack> reference(const GLRTable& table, const Stack& stack, std::uint32_t terminal) {
  return stacks_of(glr::concrete_reference_advance(table, glr::ParserGss::from_single_stack(stack, {}), terminal));
}

// The stacks met by random parses from [0], up to 12 terminals deep.
inline std::set<Stack> reached_stacks(const GLRTable& table, std::mt19937& rng, int walks) {
  std::set<Stack> seen{{0}};
  for (int w = 0; w < walks; ++w) {
    Stack stack{0};
    for (int depth = 0; depth < 12; ++depth) {
      std::vector<Stack> next;
      for (std::uint32_t t = 0; t < table.num_terminals; ++t) {
        for (const Stack& s : reference(table, stack, t)) next.push_back(s);
      }
      if (next.empty()) break;
      stack = next[rng() % next.size()];
      if (stack.size() > 12) break;
      seen.insert(stack);
    }
  }
  return seen;
}

// A hand-made table: per state its (terminal, action) pairs.
inline GLRTable table_of(std::uint32_t states, std::uint32_t terminals,
                         std::vector<std::vector<std::pair<std::uint32_t, glr::Action>>> rows) {
  GLRTable table;
  table.num_states = states;
  table.num_terminals = terminals;
  for (auto& row : rows) table.action.push_back(glr::ActionRow::from_pairs(row));
  return table;
}

inline grammar::GrammarDef flat_grammar(std::vector<grammar::Rule> rules, std::uint32_t terminals) {
  std::string alphabet;
  for (std::uint32_t t = 0; t < terminals; ++t) alphabet += static_cast<char>('a' + t);
  return glr::testing::test_grammar(std::move(rules), alphabet).def;
}

// One to four nonterminals over three terminals; each derives a terminal,
// plus up to three rules of up to three symbols.
inline grammar::GrammarDef random_grammar(std::mt19937& rng) {
  auto pick = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
  const std::uint32_t nts = 1 + pick(4);
  std::vector<grammar::Rule> rules;
  for (std::uint32_t nt = 0; nt < nts; ++nt) {
    rules.push_back({nt, {T(pick(3))}});
    for (std::uint32_t r = pick(4); r > 0; --r) {
      std::vector<grammar::Symbol> rhs;
      for (std::uint32_t k = pick(4); k > 0; --k) rhs.push_back(pick(2) ? T(pick(3)) : N(pick(nts)));
      rules.push_back({nt, std::move(rhs)});
    }
  }
  return flat_grammar(std::move(rules), 3);
}

// Four hand-written grammars (expressions, nested lists with empty rules,
// right recursion under brackets, unit chains), then random ones up to
// `count`.
inline std::vector<grammar::GrammarDef> grammar_corpus(std::mt19937& rng, std::size_t count) {
  std::vector<grammar::GrammarDef> grammars = {
      // E -> E + T | T; T -> T * F | F; F -> ( E ) | x
      flat_grammar({{0, {N(0), T(0), N(1)}}, {0, {N(1)}}, {1, {N(1), T(1), N(2)}}, {1, {N(2)}},
                    {2, {T(2), N(0), T(3)}}, {2, {T(4)}}},
                   5),
      // Nested lists with empty rules: S -> ( L ) | x; L -> | L S
      flat_grammar({{0, {T(0), N(1), T(1)}}, {0, {T(2)}}, {1, {}}, {1, {N(1), N(0)}}}, 3),
      // Right recursion under brackets: S -> a S | b | ( S ) S
      flat_grammar({{0, {T(0), N(0)}}, {0, {T(1)}}, {0, {T(2), N(0), T(3), N(0)}}}, 4),
      // Unit chains: S -> A; A -> B; B -> C; C -> a | ( S )
      flat_grammar({{0, {N(1)}}, {1, {N(2)}}, {2, {N(3)}}, {3, {T(0)}}, {3, {T(1), N(0), T(2)}}}, 3),
  };
  while (grammars.size() < count) grammars.push_back(random_grammar(rng));
  return grammars;
}

}  // namespace quenlor::parser_dwa::templates::testing
