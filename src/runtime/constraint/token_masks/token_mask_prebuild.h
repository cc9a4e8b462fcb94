// The internal-token mask caches built from the token classes alone, before
// the constraint exists: the compile builds them beside the parser-automaton
// work, then installs them when they fit the assembled constraint, whose
// rebuild then finds them current and keeps them.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "runtime/constraint/constraint.h"

namespace quenlor::runtime {

struct TokenMaskCachePrebuild {
  std::vector<SparseMaskRow> internal_token_buf_masks;
  TokenMaskCaches caches;
  std::uint64_t mask_words = 0;  // the W it was built for

  // From the class maps (original -> internal, 0xFFFFFFFF for none;
  // internal -> originals) and the mask width W, with the switches the
  // rebuild reads.
  static TokenMaskCachePrebuild build(std::span<const std::uint32_t> original_to_internal,
                                      const std::vector<std::vector<std::uint32_t>>& internal_to_originals,
                                      std::uint64_t mask_words);
  // Same W and internal token count as the constraint.
  bool matches_constraint(const Constraint& constraint) const;
  // Moves the caches into the constraint, replacing its own.
  void install(Constraint& constraint) &&;
};

}  // namespace quenlor::runtime
