#include "runtime/constraint/token_masks/token_mask_prebuild.h"

#include "runtime/constraint/token_queries.h"
#include "runtime/constraint/token_space.h"
#include "runtime/switches.h"

namespace quenlor::runtime {

TokenMaskCachePrebuild TokenMaskCachePrebuild::build(
    std::span<const std::uint32_t> original_to_internal,
    const std::vector<std::vector<std::uint32_t>>& internal_to_originals, std::uint64_t mask_words) {
  const TokenMaskCacheSettings settings = TokenMaskCacheSettings::read();
  TokenMaskCachePrebuild out;
  out.mask_words = mask_words;
  out.internal_token_buf_masks = compute_buf_masks(internal_to_originals, original_to_internal, settings.grouped);
  // The rebuild's own derivation: a prebuild equals what the rebuild would
  // compute for a constraint with these classes.
  (void)rebuild_token_mask_derived_caches(out.caches, out.internal_token_buf_masks, mask_words,
                                          /*has_packed_parser_dwa=*/false, /*profile=*/false, settings);
  return out;
}

bool TokenMaskCachePrebuild::matches_constraint(const Constraint& constraint) const {
  const std::optional<std::uint32_t> largest = body_max_original_token_id(constraint);
  const std::uint64_t width = largest ? std::uint64_t{*largest} / 32 + 1 : 0;
  return mask_words == width && internal_token_buf_masks.size() == internal_token_count(constraint);
}

void TokenMaskCachePrebuild::install(Constraint& constraint) && {
  constraint.static_tables.internal_token_buf_masks = std::move(internal_token_buf_masks);
  constraint.static_tables.token_mask_caches = std::move(caches);
}

}  // namespace quenlor::runtime
