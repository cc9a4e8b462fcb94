// Transport after discovery. The representative build of a partition sees
// one terminal per class; every other member is recovered by moving the
// representative's weights through a scanner map. This header composes each
// member's round-local witnesses into that map (one transport mode per
// member, after the ordinary identity mode) and refines the ordinary
// tokenizer-state classes into transport coordinates, on which every mode
// is exact: two raw states share a coordinate only when every mode sends
// them to states of equal coordinates.
#pragma once

#include <cstdint>
#include <vector>

#include "quenlor/artifact/equiv_types.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"
#include "quenlor/terminal_dwa/terminal_interchange/discovery_round.h"
#include "quenlor/terminal_dwa/terminal_interchange/transport_map.h"

namespace quenlor::terminal_dwa::terminal_interchange {

// Replays the captured rounds from `initial_active` and returns the ordinary
// mode, then one mode per member x != u of every class u of `final_partition`
// (classes in key order, members ascending) with pair (u, x). A replay that
// does not match the rounds or the final partition stops with an invariant
// failure.
std::vector<TerminalNwaTransportMode> binary_transport_modes_from_witnesses(
    const lexer::Tokenizer& tokenizer, const std::vector<std::uint8_t>& initial_active,
    const TiPartition& final_partition, const std::vector<TiRoundTransportWitnesses>& rounds);

// The ordinary quotient refined so that every mode moves weights over the
// result exactly; coordinates are numbered in order of first raw state and
// represented by their smallest raw state.
artifact::ManyToOneIdMap transport_coordinate_quotient(const artifact::ManyToOneIdMap& ordinary,
                                                       const std::vector<TerminalNwaTransportMode>& modes);

namespace transport_modes_detail {
// The same quotient with every group labelled by evaluating each mode on
// each class; the reference the shortcuts of the shared-exit and
// sparse-tail shapes are checked against.
artifact::ManyToOneIdMap transport_coordinate_quotient_generic(const artifact::ManyToOneIdMap& ordinary,
                                                               const std::vector<TerminalNwaTransportMode>& modes);
}  // namespace transport_modes_detail

}  // namespace quenlor::terminal_dwa::terminal_interchange
