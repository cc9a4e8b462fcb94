// The finite-automata component's environment switches; see switches.h.
#include "quenlor/finite_automata/switches.h"

#include "quenlor/finite_automata/determinize.h"
#include "quenlor/invariant/env.h"

namespace quenlor::finite_automata {

std::uint64_t determinize_max_states() {
  return env::number(kDeterminizeMaxStatesVariable, kDefaultDeterminizeMaxStates);
}

std::uint64_t determinize_max_work() {
  return env::number(kDeterminizeMaxWorkVariable, kDefaultDeterminizeMaxWork);
}

bool profile_compile() { return env::present("QUENLOR_PROFILE_COMPILE"); }

}  // namespace quenlor::finite_automata
