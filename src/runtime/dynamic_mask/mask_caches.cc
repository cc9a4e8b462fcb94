// The mask route's two caches (see the header).
#include "runtime/dynamic_mask/mask_caches.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

#include "quenlor/invariant/invariant.h"

namespace quenlor::runtime {

// ---- The per-state cache.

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

namespace quenlor::runtime::dynamic_mask {

// ---- The dynamic engine's result cache.

bool copy_result_cache_hit(const artifact::DynamicMaskVocab& vocab, const DynamicMaskLookupQuery& query,
                           std::span<std::uint32_t> body) {
  return vocab.mask_cache()->copy_cached_mask_with_predicate(
      query.hash, [&](const artifact::DynamicMaskStateKey& stored) { return query.scratch.matches_state(stored); },
      body, vocab.all_original_token_words().span());
}

void store_result_cache(const artifact::DynamicMaskVocab& vocab, const DynamicMaskLookupQuery& query,
                        std::span<const std::uint32_t> body, bool too_fast) {
  vocab.mask_cache()->cache_mask(query.scratch.to_owned_state_key(), query.hash, body, too_fast,
                                 vocab.all_original_token_words().span());
}

}  // namespace quenlor::runtime::dynamic_mask
