// A scope's terminal DWA restricted to the label words that cross out of
// its start component: words holding some terminal owned by another
// component (or past the ownership table). Built as the product with a
// crossed/not-yet flag whose finals are only the crossed copies of the old
// finals, then trimmed to the states on an accepting path; it stays
// deterministic, and acyclic when the input is.
#pragma once

#include <cstdint>
#include <span>

#include "quenlor/weighted_automata/dwa.h"

namespace quenlor::terminal_dwa::postprocess {

// Nothing accepted gives one state without transitions or final weight. A
// negative label is an invariant failure (labels are terminal ids).
weighted_automata::DWA filter_dwa_to_crossing_paths(const weighted_automata::DWA& dwa,
                                                    std::span<const std::uint32_t> terminal_owners,
                                                    std::uint32_t start_component);

}  // namespace quenlor::terminal_dwa::postprocess
