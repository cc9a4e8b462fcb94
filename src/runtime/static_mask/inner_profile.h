// The inner profile line of one uncached static mask (queue walk plus
// finalization), printed under QUENLOR_PROFILE_MASK_INNER.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/constraint/token_masks/token_mask_caches.h"
#include "runtime/static_mask/finalize.h"
#include "runtime/static_mask/queue_walk.h"

namespace quenlor::runtime::static_mask {

// "[quenlor/debug][mask_inner] queue_mode=... total_ns=... ..." with the
// walk's and the queue's timers and counters, the finalization's figures
// and the constraint's expansion-table sizes. `total_ns` runs from the
// start of the uncached fill.
std::string mask_inner_line(MaskQueueMode mode, std::uint64_t total_ns, const QueueWalkResult& walk,
                            FinalizeRoad road, const FinalizeProfile& finalize, const TokenMaskCaches& caches);

}  // namespace quenlor::runtime::static_mask
