// The dynamic engine's result cache, shared by every state of one run-time
// vocabulary: finished bodies under the key of the state as the walk sees
// it (cache_keys.h), so that states with equal keys share one mask. Its
// store carries its own lock.
//
// A request asks the per-state cache first (position/mask_cache_data.h,
// from state/mask.cc), then the result cache (dynamic_mask/entry.cc); a
// walked body goes into the result cache and then into the state's.
#pragma once

#include <cstdint>
#include <span>

#include "runtime/artifact/dynamic_mask_vocab.h"
#include "runtime/dynamic_mask/cache_keys.h"

namespace quenlor::runtime::dynamic_mask {

// Copies the stored body of a state whose key equals `query` into `body`;
// false on a miss. A stored body that does not fit (a broken entry) misses
// after a partial copy: `body` is then to be written whole by the walk,
// which every road does.
bool copy_result_cache_hit(const artifact::DynamicMaskVocab& vocab, const DynamicMaskLookupQuery& query,
                           std::span<std::uint32_t> body);

// Offers the finished `body` to the result cache under `query`; `too_fast`:
// it was computed in less than the minimum store time.
void store_result_cache(const artifact::DynamicMaskVocab& vocab, const DynamicMaskLookupQuery& query,
                        std::span<const std::uint32_t> body, bool too_fast);

}  // namespace quenlor::runtime::dynamic_mask
