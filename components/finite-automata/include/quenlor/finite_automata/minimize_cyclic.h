// Minimization of any DFA by partition refinement.
#pragma once

#include "quenlor/finite_automata/dfa.h"

namespace quenlor::finite_automata {

// Merges the reachable states of `dfa` until the partition is stable and
// returns the quotient with the start's class as state 0 and the other
// classes numbered by their lowest member. Missing transitions stay missing;
// states that cannot reach acceptance are kept (merging only with each other
// when their moves agree). A DFA without states is returned as is; a start
// state that is not a state gives `DFA()`.
DFA minimize_cyclic(const DFA& dfa);

}  // namespace quenlor::finite_automata
