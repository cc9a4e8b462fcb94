// The read-only lookups of a constraint that the static mask roads and the
// commit paths make per step: parser-DWA transitions, top-accept weights,
// possible-match weights, the TSIDs of a tokenizer state and whether a
// tokenizer state can still match anything. Weights come back as references
// into the constraint's tables (owned or packed DWA), never as copies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <absl/container/inlined_vector.h>

#include "quenlor/error.h"
#include "runtime/constraint/constraint.h"
#include "runtime/static_mask/tables/static_tables.h"

namespace quenlor::runtime::static_mask {

// The edge on `label`, else on its domain label (none for i32::MAX or a
// label past the domain table), else the default edge. None without static
// tables.
std::optional<ParserDwaStep> runtime_parser_dwa_transition(const Constraint& constraint, std::uint32_t state,
                                                           std::int32_t label);
// The key's weight, else the default label's.
std::optional<RuntimeWeightRef> runtime_parser_top_accept(const Constraint& constraint, std::int32_t key);
absl::InlinedVector<RuntimeWeightRef, 4> runtime_parser_top_accept_parts(const Constraint& constraint,
                                                                         std::int32_t key);
// Exact terminal only: possible matches have no default.
std::optional<RuntimeWeightRef> runtime_possible_match_weight(const Constraint& constraint, std::uint32_t terminal);
// Ascending.
std::vector<std::uint32_t> runtime_possible_match_terminals(const Constraint& constraint);

// A composition with a finite observation: the state's observation key,
// which is its TSID. A recursive composition (and an observed state without
// a key): a physical scoped state's entry of the composition's physical
// image; a virtual scoped state has none, since components keep no map from
// their own TSIDs into the composed ones.
// A constraint without TSID tables: every state below the tokenizer's
// state count is its own TSID. Otherwise states past the count have none; a
// Static constraint over virtual residual states first projects the state
// through its mask tokenizer; then the offsets slice when it is a valid
// range (possibly empty), else the single map, else an empty list.
std::optional<absl::InlinedVector<std::uint32_t, 4>> runtime_internal_tsids_for_tokenizer_state(
    const Constraint& constraint, std::uint32_t state);

// The start state always has a future; other states are asked of the
// tokenizer when it has virtual residual states (its error text passes
// through), else true.
Expected<bool, std::string> exact_runtime_tokenizer_state_has_future(const Constraint& constraint,
                                                                     std::uint32_t state);

}  // namespace quenlor::runtime::static_mask
