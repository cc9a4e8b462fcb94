// For tests: the token ids a mask allows, read from its bits or found by
// committing each token to a copy of a state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "runtime/state/constraint_state.h"

namespace quenlor::test_support {

// The ids whose bits `mask` sets (bit id % 32 of word id / 32), ascending;
// with `limit`, only those below it.
inline std::vector<std::uint32_t> mask_ids(std::span<const std::uint32_t> mask,
                                           std::optional<std::size_t> limit = std::nullopt) {
  const std::size_t end = limit ? *limit : mask.size() * 32;
  std::vector<std::uint32_t> out;
  for (std::uint32_t id = 0; id < end; ++id) {
    if (id / 32 < mask.size() && (mask[id / 32] >> (id % 32) & 1u)) out.push_back(id);
  }
  return out;
}

// The ids below `tokens` that a clone of `state` commits without an error,
// ascending: the mask the state should give, by its definition.
inline std::vector<std::uint32_t> committable_ids(const runtime::ConstraintState& state, std::size_t tokens) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t t = 0; t < tokens; ++t) {
    runtime::ConstraintState probe = state.clone();
    if (!probe.commit_token(t).has_value()) out.push_back(t);
  }
  return out;
}

}  // namespace quenlor::test_support
