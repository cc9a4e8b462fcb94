// From a walk's internal-token set to the caller's mask, reusing the mask
// the state made last: copied when the internal tokens are unchanged,
// patched by the difference when that is clearly cheaper than expanding
// the whole set, else expanded afresh. The entry is then refreshed.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "runtime/constraint/token_mask_caches.h"
#include "runtime/static_mask/dense_mask_acc.h"

namespace quenlor::runtime::static_mask {

// The state's last static mask: the caller's words and the internal tokens
// they came from (empty when none were kept). An older generation's entry
// still seeds reuse: only its content is compared.
struct StaticMaskCacheEntry {
  std::vector<std::uint32_t> mask_words;
  Words dense;
  std::uint64_t generation = 0;
};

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

// Writes the caller's `mask` (body words) from `dense` and stores the
// result in `cache` with `generation`.
FinalizeOutcome finalize_static_mask(const TokenMaskCaches& caches, std::span<const std::uint64_t> dense,
                                     WalkFlags flags, std::optional<StaticMaskCacheEntry>& cache,
                                     std::uint64_t generation, std::span<std::uint32_t> mask);

}  // namespace quenlor::runtime::static_mask
