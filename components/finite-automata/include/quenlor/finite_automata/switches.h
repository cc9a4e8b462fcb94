// Environment switches and limits of the finite-automata component, each
// with its value rule (quenlor/invariant/env.h) and default. Settings::read()
// fills them where a determinization or a minimization starts.
#pragma once

#include <cstdint>

namespace quenlor::finite_automata {

// The finite-automata component's switches and limits.
struct Settings {
  // QUENLOR_DETERMINIZE_MAX_STATES (kDeterminizeMaxStatesVariable), number;
  // 2000000. Also bounds the grammar component's determinizations.
  std::uint64_t determinize_max_states = 2'000'000;
  // QUENLOR_DETERMINIZE_MAX_WORK (kDeterminizeMaxWorkVariable), number;
  // 400000000.
  std::uint64_t determinize_max_work = 400'000'000;
  // QUENLOR_PROFILE_COMPILE, presence: profile lines of the large
  // minimizations.
  bool profile_compile = false;

  // The only place the component reads the environment.
  static Settings read();
};

// The determinization bound alone, for builders of other components that
// apply it to subset constructions of their own: Settings::read()'s field.
std::uint64_t determinize_max_states();

}  // namespace quenlor::finite_automata
