// Expansion of a representative DWA to every member of its classes. The
// multi-terminal build of a partition with interchangeable terminals sees
// one terminal per class; its minimised DWA is expanded here: a member's
// start edge carries the representative's start weight moved through the
// member's transport mode, the states below it are copies of the
// representative's, shared by members whose entry weights are disjoint (a
// direct suffix group), and every deeper edge labelled with a
// representative also carries its members' labels.
//
// In a copy, a (coordinate, token) pair sees the weights its own member's
// mode gives it: a copy's weight is the union over the group's modes of
// that mode's lift intersected with that mode's entry weight. Entry weights
// within a group are disjoint, so every pair that reaches a copy is read
// through exactly the mode it came in by.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "quenlor/artifact/equiv_types.h"
#include "quenlor/terminal_dwa/terminal_interchange/transport_map.h"
#include "quenlor/weighted_automata/dwa.h"

namespace quenlor::terminal_dwa::terminal_interchange {

// `rep` (read only) has weights over the classes of `ordinary`; the result
// has weights over the internal ids of `coordinates`, which must refine
// `ordinary` and be numbered so that the ordinary class of a coordinate's
// representative never decreases. `modes` starts with the ordinary mode.
// Nothing when the result would have more than `max_states` states (the
// caller then builds without interchangeability); broken inputs stop with
// an invariant failure.
std::optional<weighted_automata::DWA> expand_representative_dwa_after_minimization(
    const weighted_automata::DWA& rep, const artifact::ManyToOneIdMap& ordinary,
    const artifact::ManyToOneIdMap& coordinates, const std::vector<TerminalNwaTransportMode>& modes,
    std::uint64_t max_states);

}  // namespace quenlor::terminal_dwa::terminal_interchange
