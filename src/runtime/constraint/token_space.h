// Token spaces: original token ids and tokenizer states against the compact
// internal coordinates of a compiled constraint.
//
// Precomputed vocabulary tables speak in internal tokens (classes of
// original tokens that behave alike for this constraint) and internal TSIDs
// (classes of tokenizer states); the caller speaks in original ids. These
// read-only queries translate. A constraint without an internal token map
// (every dynamic constraint today) answers with the identity: internal
// tokens are the original ids. The inverse groups are built once, on first
// use, in a once-only cell safe for concurrent first callers. 0xFFFFFFFF in
// any stored map means "no counterpart".
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "runtime/constraint/constraint.h"

namespace quenlor::runtime {

// Whether the constraint maps original ids to internal tokens at all.
bool has_internal_token_map(const Constraint& constraint);
// The original-to-internal map as one list (0xFFFFFFFF: no internal token),
// whether owned or packed inside a loaded body.
std::vector<std::uint32_t> original_token_map_entries(const Constraint& constraint);
std::size_t internal_token_count(const Constraint& constraint);
// Internal token -> ascending original ids; empty for the identity case.
const std::vector<std::vector<std::uint32_t>>& internal_token_groups(const Constraint& constraint);
// All internal tokens as one inclusive range; none for the empty set.
std::optional<std::pair<std::uint32_t, std::uint32_t>> internal_token_universe(const Constraint& constraint);
std::optional<std::uint32_t> final_internal_token_for_original(const Constraint& constraint, std::uint32_t original);
// The internal TSIDs of one tokenizer state (the stored value, 0xFFFFFFFF
// included, when only the single map holds the state).
std::vector<std::uint32_t> internal_tsids_for_state(const Constraint& constraint, std::uint32_t state);
// The runtime product state standing for exactly these source states, in
// this order.
std::optional<std::uint32_t> runtime_product_state_for_source_subset(const Constraint& constraint,
                                                                     const std::vector<std::uint32_t>& sources);

}  // namespace quenlor::runtime
