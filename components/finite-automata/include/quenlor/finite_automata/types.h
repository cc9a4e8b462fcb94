// The two integer kinds every unweighted automaton uses: edge labels are
// signed 32-bit symbol numbers (ordered as signed values, so -1 sorts before
// 0), and states are unsigned 32-bit indices into an automaton's state vector.
#pragma once

#include <cstdint>

namespace quenlor::finite_automata {

using Label = std::int32_t;
using StateId = std::uint32_t;

}  // namespace quenlor::finite_automata
