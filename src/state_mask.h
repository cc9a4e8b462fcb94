// The token mask of a constraint state as the public API hands it out.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "error.h"

#include "runtime/state/constraint_state.h"

namespace quenlor {

// Writes every word of `mask`: the tokens allowed next (end tokens only
// where the state accepts), zero past the constraint's mask length and
// everywhere once the state is terminated or rejected. A buffer shorter
// than `mask_len` words is refused untouched.
std::optional<Error> fill_state_mask(const runtime::ConstraintState& state, std::span<std::uint32_t> mask);

}  // namespace quenlor
