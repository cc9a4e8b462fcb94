#include "state_mask.h"

namespace quenlor {

std::optional<Error> fill_state_mask(const runtime::ConstraintState& state, std::span<std::uint32_t> mask) {
  return state.fill_mask(mask);
}

}  // namespace quenlor
