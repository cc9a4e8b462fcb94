// The random terminal automata of the parser-NWA and parser-DWA language
// checks: a few shared weights over up to 6 tokenizer states x 40 tokens.
#pragma once

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "quenlor/weighted_automata/terminal_automaton.h"

namespace quenlor::parser_dwa::testing {

using weight::TokenSet;
using weight::Weight;
using weighted_automata::DWA;
using weighted_automata::NWA;
using weighted_automata::NWAState;
using weighted_automata::TerminalAutomaton;

inline Weight W(std::uint32_t tsid, std::uint32_t lo, std::uint32_t hi) {
  return Weight::from_token_set_for_tsid(tsid, TokenSet::from_ranges({{lo, hi}}));
}

// Up to 6 tokenizer states x 40 tokens; a few shared objects and the full weight.
inline std::vector<Weight> weight_pool(std::mt19937& rng) {
  std::vector<Weight> pool = {Weight::all()};
  for (int i = 0; i < 5; ++i) {
    Weight w = W(rng() % 6, rng() % 40, 39);
    if (rng() % 2) w = w.union_with(W(rng() % 6, 0, rng() % 40));
    pool.push_back(w);
  }
  return pool;
}

// Acyclic, 2 to 5 states, labels below `terminals` (one out of range now and
// then); the three forms, the general NWA with epsilon edges.
inline TerminalAutomaton random_terminal_automaton(std::mt19937& rng, std::uint32_t terminals) {
  const std::vector<Weight> pool = weight_pool(rng);
  auto weight = [&] { return rng() % 8 == 0 ? Weight::empty() : pool[rng() % pool.size()]; };
  const std::uint32_t n = 2 + rng() % 4;
  const int form = rng() % 3;
  std::vector<NWAState> states(n);
  DWA dwa;
  for (std::uint32_t i = 1; i < n; ++i) dwa.add_state();
  for (std::uint32_t s = 0; s < n; ++s) {
    if (rng() % 2 || s + 1 == n) {
      const Weight f = weight();
      states[s].final_weight = f;
      dwa.set_final_weight(s, f);
    }
    if (s + 1 == n) continue;
    for (std::uint32_t label = 0; label <= terminals; ++label) {
      if (rng() % 2 || (label == terminals && rng() % 4)) continue;
      const std::uint32_t t = s + 1 + rng() % (n - s - 1);
      const Weight w = weight();
      states[s].transitions[label].push_back({t, w});
      dwa.add_transition(s, label, t, w);
      if (form != 0 && rng() % 3 == 0) states[s].transitions[label].push_back({s + 1 + rng() % (n - s - 1), weight()});
    }
    if (form == 2 && rng() % 2) states[s].epsilons.push_back({s + 1 + rng() % (n - s - 1), weight()});
  }
  if (form == 0) return TerminalAutomaton::dwa(std::move(dwa));
  std::vector<std::uint32_t> starts = {0};
  if (rng() % 2) starts.push_back(1);
  NWA nwa(std::move(states), std::move(starts));
  return form == 1 ? TerminalAutomaton::nwa(std::move(nwa)) : TerminalAutomaton::nwa_other(std::move(nwa));
}

inline std::string stack_text(const std::vector<std::uint32_t>& s) {
  std::ostringstream out;
  for (std::uint32_t v : s) out << v << " ";
  return out.str();
}

}  // namespace quenlor::parser_dwa::testing
