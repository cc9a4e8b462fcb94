// The finite-automata component's environment switches; see switches.h.
#include "quenlor/finite_automata/switches.h"

#include "quenlor/finite_automata/determinize.h"
#include "quenlor/invariant/env.h"

namespace quenlor::finite_automata {

static_assert(Settings{}.determinize_max_states == kDefaultDeterminizeMaxStates);
static_assert(Settings{}.determinize_max_work == kDefaultDeterminizeMaxWork);

Settings Settings::read() {
  Settings s;
  s.determinize_max_states = env::number(kDeterminizeMaxStatesVariable, kDefaultDeterminizeMaxStates);
  s.determinize_max_work = env::number(kDeterminizeMaxWorkVariable, kDefaultDeterminizeMaxWork);
  s.profile_compile = env::present("QUENLOR_PROFILE_COMPILE");
  return s;
}

std::uint64_t determinize_max_states() { return Settings::read().determinize_max_states; }

}  // namespace quenlor::finite_automata
