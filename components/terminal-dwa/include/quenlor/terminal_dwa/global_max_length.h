// The global tokenizer-state map handed to the family build: states that
// behave alike for every token up to the longest token length may share a
// class. Small tokenizers (at most 50,000 states) skip the max-length pass
// unless a pass list or QUENLOR_USE_GLOBAL_MAX_LENGTH asks for it; larger
// ones run it while the estimated signature table (states x (1 + S), S the
// number of bytes the vocabulary uses) stays within its limit.
//
// The max-length pass itself is not built yet: every road returns the
// identity (a copy of the initial map, else one class per state), which
// refines every map, and prints the identity line. The pass list is still
// resolved, so an unknown pass name stops the build.
//
// Variables: QUENLOR_USE_GLOBAL_MAX_LENGTH and
// QUENLOR_GLOBAL_MAX_LENGTH_STABLE_SIGNATURE_CELL_LIMIT (read once per
// process); QUENLOR_DISABLE_SMALL_GLOBAL_EQUIV_FAST_PATH (presence),
// QUENLOR_GLOBAL_STATE_EQUIV_PASSES and QUENLOR_STATE_EQUIV_PASSES (pass
// lists) and the compile-profile switches, read at each call.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "quenlor/artifact/equiv_types.h"
#include "quenlor/lexer/tokenizer.h"
#include "quenlor/vocab/vocab.h"

namespace quenlor::terminal_dwa {

enum class StateEquivalencePass : std::uint8_t { RestrictedObservation, MaxLength };

// The pass list from `variable` when set, else from QUENLOR_STATE_EQUIV_PASSES
// when set, else `defaults`. A set value is trimmed; empty gives no pass,
// otherwise comma-separated names (each trimmed). An unknown name raises
// InternalInvariantViolation "unknown state-equivalence pass `{}`; expected
// one of: restricted_observation, max_length".
std::vector<StateEquivalencePass> resolve_state_equivalence_passes(const char* variable,
                                                                  std::vector<StateEquivalencePass> defaults);

// QUENLOR_USE_GLOBAL_MAX_LENGTH, trimmed: "", "0", "false" (any case) false,
// anything else true; nothing when unset. Read once per process.
std::optional<bool> global_max_length_env_override();
// QUENLOR_GLOBAL_MAX_LENGTH_STABLE_SIGNATURE_CELL_LIMIT, untrimmed number
// with an optional "+"; 2,000,000 when unset or unparsable. Read once.
std::uint64_t global_max_length_stable_signature_cell_limit();

inline constexpr std::uint32_t kSmallGlobalEquivMaxStates = 50000;

artifact::ManyToOneIdMap build_global_max_length_state_map_with_initial(
    const lexer::Tokenizer& tokenizer, const vocab::Vocab& vocab, const std::optional<artifact::ManyToOneIdMap>& initial);

}  // namespace quenlor::terminal_dwa
