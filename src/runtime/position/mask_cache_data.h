// The mask a state computed last, kept for the rest of its generation.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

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
// its own (mask code takes it alone). Read and written through the per-state
// cache of dynamic_mask/mask_caches.h.
struct MaskCacheSlot {
  std::mutex mutex;
  std::optional<MaskCacheData> data;
};

}  // namespace quenlor::runtime
