// From a walk's internal-token set to the caller's mask, reusing the mask
// the state made last: copied when the internal tokens are unchanged,
// patched by the difference when that is clearly cheaper than expanding
// the whole set, else expanded afresh. The entry is then refreshed.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "runtime/constraint/token_masks/token_mask_caches.h"
#include "runtime/position/mask_cache_data.h"
#include "runtime/static_mask/dense_mask_acc.h"

namespace quenlor::runtime::static_mask {

enum class FinalizeRoad : std::uint8_t { Skipped, EqualCopy, Delta, Full };

struct FinalizeOutcome {
  FinalizeRoad road = FinalizeRoad::Full;
  // Delta and full conversion estimates, when an entry was compared.
  std::uint64_t delta_cost = 0, full_cost = 0;
};

// A patch pays when it saves more than 2048 units and costs less than half
// of a fresh expansion.
inline constexpr std::uint64_t kDeltaMinSavings = 2048;
bool delta_pays(std::uint64_t delta_cost, std::uint64_t full_cost);

struct WalkFlags {
  bool final_applied = false;
  // Every applied final weight met no token set.
  bool nothing_met = true;
};

// What one finalization did, for the inner mask profile: nanoseconds of
// the whole (`finalize_ns`), of copying the cached mask, of the conversion
// or patch and of the store; the delta statistics when `delta_stats` is
// set by the caller; and the counters the patch and the conversion return.
struct FinalizeProfile {
  bool delta_stats = false;
  std::uint64_t finalize_ns = 0, zero_ns = 0, dense_to_buf_ns = 0, cache_ns = 0;
  std::uint64_t prev_available = 0, added_bits = 0, removed_bits = 0, unchanged_words = 0, unchanged_bits = 0;
  std::uint64_t added_cost = 0, removed_cost = 0, copy_cost_words = 0;
  std::uint64_t scratch_estimated_cost = 0, estimated_cost = 0, estimated_savings = 0, used_seed = 0;
  DenseDeltaStats delta;
  DenseToBufStats conversion;
};

// Writes the caller's `mask` (body words) from `dense` and stores the
// result in `cache` with `generation`. An older generation's entry still
// seeds reuse: only its content is compared.
FinalizeOutcome finalize_static_mask(const TokenMaskCaches& caches, std::span<const std::uint64_t> dense,
                                     WalkFlags flags, std::optional<MaskCacheData>& cache,
                                     std::uint64_t generation, std::span<std::uint32_t> mask,
                                     FinalizeProfile* profile = nullptr);

}  // namespace quenlor::runtime::static_mask
