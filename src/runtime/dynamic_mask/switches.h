// Environment switches of the dynamic mask engine.
//
// Each variable follows one value rule (below). Cached switches are read once
// per process, at first use, into a function-local static and never change
// afterwards; the per-call readers follow the environment at every use. The
// profile selector decides which requests print profile lines: every request
// when QUENLOR_PROFILE_DYNAMIC_MASK is set, else the requests for states of
// the generation QUENLOR_PROFILE_DYNAMIC_MASK_GENERATION names.
#pragma once

#include <cstdint>
#include <optional>

namespace quenlor::runtime::dynamic_mask {

// Value rules. "Trimmed" removes leading and trailing white space; a value
// that is not valid UTF-8 counts as unset except for the presence rules.

// Flag rule: unset gives `fallback`; trimmed and lowercased, "", "0", "no",
// "off" and "false" give false, anything else true.
bool env_flag(const char* name, bool fallback);
// Presence: true when set at all, to any value.
bool env_present(const char* name);
// Disable-by-presence: on unless set.
bool env_enabled_unless_present(const char* name);
// Disable-when-truthy: on unless the trimmed, lowercased value is "1", "on",
// "yes" or "true".
bool env_enabled_unless_truthy(const char* name);
// Exact-true: on only for exactly "true" or "1".
bool env_exact_true(const char* name);
// Unsigned decimal with an optional leading "+", not trimmed; nothing when
// unset or unparsable (a lone sign, any other character, beyond 64 bits).
std::optional<std::uint64_t> env_unsigned(const char* name);

struct DynamicMaskProfileSelector {
  bool all = false;
  std::optional<std::uint64_t> generation;

  static DynamicMaskProfileSelector from_env();
  bool selects(std::uint64_t state_generation) const {
    return all || (generation && *generation == state_generation);
  }
};

// Whether profile lines print for a state of this generation (cached).
bool dynamic_mask_profile_enabled(std::uint64_t generation);

// Cached switches.
bool dynamic_mask_cache_enabled();            // QUENLOR_DISABLE_DYNAMIC_MASK_CACHE, disable-by-presence
bool dynamic_use_cached_topology();           // QUENLOR_DYNAMIC_USE_CACHED_TOPOLOGY, exact-true
bool raw_terminal_radius_enabled();           // QUENLOR_DISABLE_RAW_TERMINAL_RADIUS, disable-by-presence
bool root_admission_memo_enabled();           // QUENLOR_DISABLE_ROOT_ADMISSION_MEMO, disable-by-presence
bool full_walk_acceleration_enabled();        // QUENLOR_DISABLE_FULL_WALK_ACCELERATION, disable-when-truthy
bool dynamic_mask_proof_profile_enabled();    // QUENLOR_PROFILE_DYNAMIC_PROOF_PHASES, presence
bool dynamic_mask_flat16_profile_enabled();   // QUENLOR_PROFILE_DYNAMIC_FLAT16_PHASES, presence
bool dynamic_mask_prewalk_profile_enabled();  // QUENLOR_PROFILE_DYNAMIC_PREWALK_PHASES, presence

}  // namespace quenlor::runtime::dynamic_mask
