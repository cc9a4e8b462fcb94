// The per-state mask cache: the body a state computed last, kept for the
// rest of its generation. Both engines read and write it through the two
// functions below; a commit makes it stale without touching it. (The
// dynamic engine's result cache, shared by the states of one vocabulary,
// is dynamic_mask/mask_caches.h.)
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "quenlor/fork_safe/mutex.h"

namespace quenlor::runtime {

// Valid only while `generation` equals the state's generation. The static
// roads also keep the internal tokens the mask was expanded from, so the
// next generation's walk can copy or patch the mask instead of expanding
// afresh; every other store leaves `internal_words` empty.
struct MaskCacheData {
  std::vector<std::uint32_t> mask_words;  // the body words, one bit per token id
  std::vector<std::uint64_t> internal_words;
  std::uint64_t generation = 0;
};

// A state's cache slot: the body of its current generation, under a lock of
// its own (mask code takes it alone).
struct MaskCacheSlot {
  fork_safe::Mutex mutex;
  std::optional<MaskCacheData> data;
};

// Copies the slot's body into `body` when it was stored in `generation`;
// false otherwise.
bool copy_state_cache_hit(MaskCacheSlot& slot, std::uint64_t generation, std::span<std::uint32_t> body);
// Makes `body` (with the internal tokens it was expanded from, if kept) the
// slot's entry for `generation`, reusing the old entry's storage.
void store_state_cache(MaskCacheSlot& slot, std::uint64_t generation, std::span<const std::uint32_t> body,
                       std::span<const std::uint64_t> internal_words);

}  // namespace quenlor::runtime
