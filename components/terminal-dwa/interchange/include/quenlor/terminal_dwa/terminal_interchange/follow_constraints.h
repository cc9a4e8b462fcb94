// Follow constraints around terminal interchangeability. A representative
// build sees one terminal per class, so it can only respect the class-level
// follow constraints (`coalesced_disallowed_follows`: a class disallows
// another only when every member of the second is disallowed after every
// member of the first). After the expansion has put the members back, the
// exact per-terminal constraints are re-applied by a product of the DWA with
// the last constraining terminal (`restore_raw_follow_constraints_impl`);
// terminals with equal follow rows share one context when the product stays
// small.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "quenlor/base/bitset.h"
#include "quenlor/terminal_dwa/grammar_helpers.h"
#include "quenlor/terminal_dwa/terminal_interchange/discovery_round.h"
#include "quenlor/weighted_automata/dwa.h"

namespace quenlor::terminal_dwa::terminal_interchange {

// Class key -> the class keys it disallows after it; one set per class.
DisallowedFollows coalesced_disallowed_follows(const TiPartition& partition, const DisallowedFollows& disallowed,
                                               std::uint32_t terminals);

// The DWA with every label that a disallowed follow forbids after the last
// constraining terminal removed, and whether terminals shared contexts by
// equal rows. Labels below zero, the pass-through terminal and the members
// of the pass-through set keep the context; labels at or above `terminals`
// reset it.
std::pair<weighted_automata::DWA, bool> restore_raw_follow_constraints_impl(
    const weighted_automata::DWA& dwa, const DisallowedFollows& disallowed, std::uint32_t terminals,
    std::optional<std::uint32_t> pass_through, const base::BitSet* pass_through_set, bool boundary);
// The restoration without a pass-through set, the boundary flag off (after
// an expansion) or on (a boundary shard's walk).
std::pair<weighted_automata::DWA, bool> restore_raw_follow_constraints_after_expansion(
    const weighted_automata::DWA& dwa, const DisallowedFollows& disallowed, std::uint32_t terminals,
    std::optional<std::uint32_t> pass_through);
std::pair<weighted_automata::DWA, bool> restore_boundary_follow_constraints(const weighted_automata::DWA& dwa,
                                                                            const DisallowedFollows& disallowed,
                                                                            std::uint32_t terminals,
                                                                            std::optional<std::uint32_t> pass_through);

}  // namespace quenlor::terminal_dwa::terminal_interchange
