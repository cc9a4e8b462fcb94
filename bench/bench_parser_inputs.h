// Inputs of the parser-NWA and parser-DWA benchmarks: a bench grammar's
// LALR table with its templates, and synthetic acyclic terminal automata.
#pragma once

#include <algorithm>
#include <cstdio>
#include <optional>
#include <cstdint>
#include <random>
#include <vector>

#include "bench_grammar.h"
#include "quenlor/glr/table/build.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/parser_dwa/templates/characterize.h"
#include "quenlor/parser_dwa/templates/compile_dfa.h"
#include "quenlor/weight/weight.h"
#include "quenlor/weighted_automata/terminal_automaton.h"

namespace quenlor::bench {

using weight::Weight;

// Each state has one to three terminal edges to the next few states; weights
// over 6 tokenizer states x `tokens` tokens from a small shared pool; a quarter of
// the states are final.
inline weighted_automata::TerminalAutomaton synthetic_terminal_automaton(std::uint32_t states, std::uint32_t terminals,
                                                                     std::uint32_t seed, std::uint32_t tokens) {
  std::mt19937 rng(seed);
  std::vector<Weight> pool = {Weight::all()};
  for (int i = 0; i < 15; ++i) {
    const std::uint32_t lo = rng() % tokens;
    pool.push_back(Weight::from_token_set_for_tsid(rng() % 6, weight::TokenSet::from_ranges({{lo, tokens - 1}})));
  }
  weighted_automata::DWA dwa;
  for (std::uint32_t s = 1; s < states; ++s) dwa.add_state();
  for (std::uint32_t s = 0; s < states; ++s) {
    if (rng() % 4 == 0 || s + 1 == states) dwa.set_final_weight(s, pool[rng() % pool.size()]);
    if (s + 1 == states) continue;
    for (int k = 1 + rng() % 3; k > 0; --k) {
      const std::uint32_t t = std::min(states - 1, s + 1 + static_cast<std::uint32_t>(rng() % 4));
      dwa.add_transition(s, static_cast<std::int32_t>(rng() % terminals), t, pool[rng() % pool.size()]);
    }
  }
  return weighted_automata::TerminalAutomaton::dwa(std::move(dwa));
}

struct ParserBenchGrammar {
  glr::GLRTable table;
  parser_dwa::templates::Templates templates;
};

// Nothing when the grammar is missing or its reductions are unbounded (said
// on stdout).
inline std::optional<ParserBenchGrammar> parser_bench_grammar(const char* dir, const char* name) {
  const auto analyzed = load_analyzed_grammar(dir, name);
  if (!analyzed) return std::nullopt;
  ParserBenchGrammar out{glr::build_table_with_direct_regular_policy(*analyzed, glr::GlrTableConstruction::Lalr, false),
                         {}};
  try {
    out.templates = parser_dwa::templates::Templates::from_characterizations(
        parser_dwa::templates::characterize_terminals_profiled(out.table, out.table.num_terminals).first);
  } catch (const InternalInvariantViolation&) {
    std::printf("grammar=%s refused (unbounded reductions)\n", name);
    return std::nullopt;
  }
  return out;
}

}  // namespace quenlor::bench
