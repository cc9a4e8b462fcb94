// Cost of patching an expanded mask from one internal-token set to another,
// in the units of `TokenMaskCaches::estimate_internal_dense_to_buf_cost`.
#pragma once

#include <cstdint>
#include <span>

#include "runtime/constraint/token_masks/token_mask_caches.h"

namespace quenlor::runtime {

struct InternalDeltaCost {
  std::uint64_t added = 0;    // cost of setting the tokens new in `next`
  std::uint64_t removed = 0;  // cost of clearing the tokens gone from `prev`
  std::uint64_t added_bits = 0, removed_bits = 0;
};

// Over the valid bits of every word (missing words are zero): a whole word
// costs its word group's entries; otherwise byte groups, then nibble
// groups, then single tokens, as the expansion walks them.
InternalDeltaCost internal_dense_delta_cost(const TokenMaskCaches& caches, std::span<const std::uint64_t> prev,
                                            std::span<const std::uint64_t> next);

}  // namespace quenlor::runtime
