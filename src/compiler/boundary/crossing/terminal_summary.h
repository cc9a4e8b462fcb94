// The model tokens a boundary terminal DWA accepts, in one topological pass
// over the acyclic automaton: each state unites its incoming weights once,
// and only non-empty intersections travel on. Gives nothing for automata
// outside its limits or with a cycle anywhere (reachable or not); callers
// then take constraint_compose::accepted_original_tokens.
#pragma once

#include <cstdint>
#include <optional>
#include <set>

#include "compiler/switches.h"
#include "quenlor/artifact/equiv_types.h"
#include "quenlor/weight/weight.h"
#include "quenlor/weighted_automata/dwa.h"

namespace quenlor::compiler::boundary_terminal_summary {

inline constexpr std::size_t kMaxStates = 100000;
inline constexpr std::uint64_t kMaxTransitions = 1000000;

// The accepted weight; nothing past the limits or on a cycle.
std::optional<weight::Weight> accepted_weight(const weighted_automata::DWA& dwa);

// The accepted model token ids. With the settings'
// `batched_token_support.validate` the accepted weight is checked against
// the plain support (a difference is an invariant failure); `profile_compose`
// prints one profile line.
std::optional<std::set<std::uint32_t>> accepted_tokens(const weighted_automata::DWA& dwa,
                                                       const artifact::InternalIdMap& map,
                                                       const BoundarySettings& settings);

// The model tokens of a weight's internal tokens (ranges past the id map
// are cut at its last internal token).
std::set<std::uint32_t> project_accepted_tokens(const weight::Weight& weight, const artifact::InternalIdMap& map);

}  // namespace quenlor::compiler::boundary_terminal_summary
