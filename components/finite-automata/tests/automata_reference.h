// Brute-force references for the automaton tests: acceptance of one word by
// direct simulation, enumeration of all short words, random small automata,
// and a scoped environment variable.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <numeric>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "quenlor/finite_automata/dfa.h"
#include "quenlor/finite_automata/nfa.h"
#include "quenlor/invariant/testing/scoped_env.h"

namespace quenlor::finite_automata::testing {

using Word = std::vector<Label>;

inline std::set<StateId> reference_closure(const NFA& nfa, std::set<StateId> states) {
  std::vector<StateId> work(states.begin(), states.end());
  while (!work.empty()) {
    const StateId s = work.back();
    work.pop_back();
    for (StateId t : nfa.states[s].epsilons) {
      if (t < nfa.states.size() && states.insert(t).second) work.push_back(t);
    }
  }
  return states;
}

inline bool nfa_accepts(const NFA& nfa, const Word& word) {
  std::set<StateId> current;
  for (StateId s : nfa.start_states) {
    if (s < nfa.states.size()) current.insert(s);
  }
  current = reference_closure(nfa, current);
  for (Label label : word) {
    std::set<StateId> next;
    for (StateId s : current) {
      auto it = nfa.states[s].transitions.find(label);
      if (it == nfa.states[s].transitions.end()) continue;
      for (StateId t : it->second) {
        if (t < nfa.states.size()) next.insert(t);
      }
    }
    current = reference_closure(nfa, next);
  }
  return std::any_of(current.begin(), current.end(),
                     [&](StateId s) { return nfa.states[s].is_accepting; });
}

inline bool dfa_accepts_from(const DFA& dfa, StateId state, const Word& word) {
  for (Label label : word) {
    if (state >= dfa.states.size()) return false;
    auto it = dfa.states[state].transitions.find(label);
    if (it == dfa.states[state].transitions.end()) return false;
    state = it->second;
  }
  return state < dfa.states.size() && dfa.states[state].is_accepting;
}

inline bool dfa_accepts(const DFA& dfa, const Word& word) {
  return dfa_accepts_from(dfa, dfa.start_state, word);
}

// Whether every state is reachable from the start state.
inline bool all_reachable(const DFA& dfa) {
  std::vector<bool> seen(dfa.states.size(), false);
  std::vector<StateId> stack{dfa.start_state};
  seen[dfa.start_state] = true;
  while (!stack.empty()) {
    const StateId s = stack.back();
    stack.pop_back();
    for (const auto& [label, t] : dfa.states[s].transitions) {
      if (t < seen.size() && !seen[t]) {
        seen[t] = true;
        stack.push_back(t);
      }
    }
  }
  return std::all_of(seen.begin(), seen.end(), [](bool b) { return b; });
}

// Every word over `alphabet` of length 0 to `max_length`.
inline std::vector<Word> all_words(const std::vector<Label>& alphabet, std::size_t max_length) {
  std::vector<Word> words{{}};
  for (std::size_t begin = 0, length = 0; length < max_length; ++length) {
    const std::size_t end = words.size();
    for (std::size_t i = begin; i < end; ++i) {
      for (Label label : alphabet) {
        Word longer = words[i];
        longer.push_back(label);
        words.push_back(std::move(longer));
      }
    }
    begin = end;
  }
  return words;
}

inline std::string word_text(const Word& word) {
  std::string text = "[";
  for (std::size_t i = 0; i < word.size(); ++i) {
    text += (i ? " " : "") + std::to_string(word[i]);
  }
  return text + "]";
}

inline const std::vector<Label> kAlphabet = {-1, 0, 1};

// An acyclic NFA with up to `max_states` states: edges only go forward in a
// shuffled order, so state indices say nothing about the topology. Includes
// epsilons, duplicate targets, several and out-of-range start states, and
// out-of-range targets.
inline NFA random_acyclic_nfa(std::mt19937& rng, std::size_t max_states) {
  const std::size_t n = std::uniform_int_distribution<std::size_t>(1, max_states)(rng);
  std::vector<StateId> rank(n);
  std::iota(rank.begin(), rank.end(), 0);
  std::shuffle(rank.begin(), rank.end(), rng);
  std::bernoulli_distribution coin(0.5), rare(0.1), edge(0.3);
  NFA nfa(std::vector<NFAState>(n), {});
  for (std::size_t i = 0; i < n; ++i) {
    const StateId from = rank[i];
    nfa.states[from].is_accepting = coin(rng);
    for (std::size_t j = i + 1; j < n; ++j) {
      for (Label label : kAlphabet) {
        if (edge(rng)) nfa.add_transition(from, label, rank[j]);
        if (rare(rng)) nfa.add_transition(from, label, rank[j]);
      }
      if (rare(rng)) nfa.add_epsilon(from, rank[j]);
    }
    if (rare(rng)) nfa.add_transition(from, kAlphabet[0], static_cast<StateId>(n + 3));
    if (rare(rng)) nfa.add_epsilon(from, static_cast<StateId>(n));
  }
  nfa.start_states.push_back(rank[0]);
  if (coin(rng)) {
    nfa.start_states.push_back(rank[std::uniform_int_distribution<std::size_t>(0, n - 1)(rng)]);
  }
  if (rare(rng)) nfa.start_states.push_back(static_cast<StateId>(n + 1));
  return nfa;
}

// A DFA with up to `max_states` states and random transitions; with
// `acyclic`, transitions only go forward in a shuffled order. The start is
// random, so some states are usually unreachable.
inline DFA random_dfa(std::mt19937& rng, std::size_t max_states, bool acyclic) {
  const std::size_t n = std::uniform_int_distribution<std::size_t>(1, max_states)(rng);
  std::vector<StateId> rank(n);
  std::iota(rank.begin(), rank.end(), 0);
  std::shuffle(rank.begin(), rank.end(), rng);
  std::bernoulli_distribution coin(0.4), edge(0.6), stray(0.05);
  DFA dfa(std::vector<DFAState>(n), 0);
  for (std::size_t i = 0; i < n; ++i) {
    dfa.states[rank[i]].is_accepting = coin(rng);
    for (Label label : kAlphabet) {
      if (stray(rng)) {
        dfa.add_transition(rank[i], label, static_cast<StateId>(n + 2));
        continue;
      }
      const std::size_t lo = acyclic ? i + 1 : 0;
      if (lo >= n || !edge(rng)) continue;
      const std::size_t j = std::uniform_int_distribution<std::size_t>(lo, n - 1)(rng);
      dfa.add_transition(rank[i], label, rank[j]);
    }
  }
  dfa.start_state = acyclic ? rank[std::uniform_int_distribution<std::size_t>(0, (n - 1) / 2)(rng)]
                            : std::uniform_int_distribution<StateId>(0, n - 1)(rng);
  return dfa;
}

using ::quenlor::test_support::ScopedEnv;

}  // namespace quenlor::finite_automata::testing
