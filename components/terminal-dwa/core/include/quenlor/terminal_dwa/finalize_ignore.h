// Removing the ignore terminal from merged terminal families. Families are
// built with the ignore terminal as an ordinary label, left only on edges
// out of their start states; the parser never sees it, so each such edge
// becomes an epsilon move carrying its tokens. A DWA whose one ignore edge
// leads from the start into a state that carries no tokens onward folds the
// edge into the start's final weight and stays a DWA; any other family
// leaves in NWA form.
//
// Failures (InternalInvariantViolation): an ignore edge out of a state that
// is not a start state.
#pragma once

#include <cstdint>
#include <optional>

#include "quenlor/weighted_automata/nwa.h"
#include "quenlor/weighted_automata/terminal_automaton.h"

namespace quenlor::terminal_dwa {

// The family without ignore-labelled edges; unchanged without an ignore
// terminal or without such an edge.
weighted_automata::TerminalAutomaton erase_ignore_after_ti(weighted_automata::TerminalAutomaton family,
                                                           std::optional<std::uint32_t> ignore);

// Every start state's ignore edges with a non-empty weight become epsilon
// edges, in their order; start states listed twice are visited twice.
weighted_automata::TerminalAutomaton erase_start_ignore_from_nwa(weighted_automata::NWA nwa, std::uint32_t ignore);

}  // namespace quenlor::terminal_dwa
