// The per-state mask cache (see the header).
#include "runtime/position/mask_cache_data.h"

#include <algorithm>

#include "quenlor/invariant/invariant.h"

namespace quenlor::runtime {

bool copy_state_cache_hit(MaskCacheSlot& slot, std::uint64_t generation, std::span<std::uint32_t> body) {
  std::lock_guard lock(slot.mutex);
  const std::optional<MaskCacheData>& entry = slot.data;
  if (!entry.has_value() || entry->generation != generation) return false;
  // The body length is fixed per constraint.
  QUENLOR_INVARIANT(entry->mask_words.size() == body.size(), "cached mask length differs from the body length");
  std::copy(entry->mask_words.begin(), entry->mask_words.end(), body.begin());
  return true;
}

void store_state_cache(MaskCacheSlot& slot, std::uint64_t generation, std::span<const std::uint32_t> body,
                       std::span<const std::uint64_t> internal_words) {
  std::lock_guard lock(slot.mutex);
  std::optional<MaskCacheData>& entry = slot.data;
  if (!entry.has_value()) entry.emplace();
  entry->generation = generation;
  // Both assignments reuse the old entry's storage.
  entry->mask_words.assign(body.begin(), body.end());
  entry->internal_words.assign(internal_words.begin(), internal_words.end());
}

}  // namespace quenlor::runtime
