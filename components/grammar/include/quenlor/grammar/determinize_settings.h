// The grammar component's determinization settings as a public value: what
// an expression NFA's determinization and minimization (expr_nfa.h) takes
// from the component's table.
#pragma once

#include <cstdint>

#include "quenlor/finite_automata/switches.h"

namespace quenlor::grammar {

// What a determinization and minimization takes from the component's
// settings, read once where a lowering starts (this component's, or another
// component's that builds expression NFAs, as a JSON Schema import does) and
// carried to each automaton it determinizes. read() is defined with the
// component's table (grammar/switches.cc), by the same rules.
struct DeterminizeSettings {
  // QUENLOR_PROFILE_COMPILE, presence; off. The "[expr_nfa_detmin]" line of
  // a large determinization.
  bool profile_compile = false;
  // QUENLOR_DETERMINIZE_MAX_STATES, the finite-automata component's bound.
  std::uint64_t determinize_max_states = finite_automata::Settings{}.determinize_max_states;

  static DeterminizeSettings read();
};

}  // namespace quenlor::grammar
