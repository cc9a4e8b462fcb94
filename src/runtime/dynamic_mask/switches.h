// The dynamic mask engine's names for the runtime switches, which
// runtime/switches.h lists with their rules and defaults.
#pragma once

#include <cstdint>
#include <optional>

#include "quenlor/invariant/env.h"
#include "runtime/switches.h"

namespace quenlor::runtime::dynamic_mask {

using runtime::dynamic_mask_cache_enabled;
using runtime::dynamic_mask_prewalk_profile_enabled;
using runtime::dynamic_mask_profile_enabled;
using runtime::DynamicMaskProfileSelector;
using runtime::full_walk_acceleration_enabled;

// Rule readers that engine files still call with a variable name; each goes
// once its callers use the accessors of runtime/switches.h.
inline bool env_present(const char* name) { return env::present(name); }
inline bool env_enabled_unless_present(const char* name) { return !env::present(name); }
inline std::optional<std::uint64_t> env_unsigned(const char* name) { return env::number(name, env::kExact); }

}  // namespace quenlor::runtime::dynamic_mask
