// Environment switches and limits of the finite-automata component, each
// with its value rule (quenlor/invariant/env.h) and default; both are read at
// each call.
#pragma once

#include <cstdint>

namespace quenlor::finite_automata {

// QUENLOR_DETERMINIZE_MAX_STATES (kDeterminizeMaxStatesVariable), number;
// 2000000. Also bounds the grammar component's determinizations.
std::uint64_t determinize_max_states();
// QUENLOR_DETERMINIZE_MAX_WORK (kDeterminizeMaxWorkVariable), number;
// 400000000.
std::uint64_t determinize_max_work();
// QUENLOR_PROFILE_COMPILE, presence: profile lines of the large
// minimizations.
bool profile_compile();

}  // namespace quenlor::finite_automata
