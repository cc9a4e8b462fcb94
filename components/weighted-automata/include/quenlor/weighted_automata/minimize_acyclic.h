// Minimisation of acyclic weighted DWAs.
//
// States that contribute the same weighted suffix language on every
// (TSID, token) pair that can reach them are merged; the result gives every
// label word the weight the input gives it and never has more states.
// Cyclic automata and automata without states come back unchanged.
//
// Push mode restricts every transition to what its target can still accept
// and compares states on those pushed weights; path-conditioned mode leaves
// the weights alone and compares states on the union of what enters them.
#pragma once

#include <cstdint>

#include "quenlor/weighted_automata/dwa.h"

namespace quenlor::weighted_automata {

// Push mode on a copy; fills the argument's acyclicity cache.
DWA minimize(const DWA& dwa);
DWA minimize_owned(DWA dwa);
DWA minimize_owned_path_conditioned(DWA dwa);
// `pointwise_class_order` non-zero: the pointwise colourings visit larger
// classes first.
DWA minimize_owned_with_pointwise_class_order(DWA dwa, std::uint8_t pointwise_class_order);
// Push mode without an acyclicity test of its own (a cycle found on the way
// returns the input).
DWA minimize_acyclic_owned(DWA dwa);

}  // namespace quenlor::weighted_automata
