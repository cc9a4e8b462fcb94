// The dynamic engine's result cache (see the header).
#include "runtime/dynamic_mask/mask_caches.h"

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
