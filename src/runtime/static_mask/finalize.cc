#include "runtime/static_mask/finalize.h"

#include <algorithm>

#include "runtime/constraint/token_mask_costs.h"

namespace quenlor::runtime::static_mask {
namespace {

bool all_zero(std::span<const std::uint64_t> words) {
  return std::all_of(words.begin(), words.end(), [](std::uint64_t w) { return w == 0; });
}

void store(std::optional<StaticMaskCacheEntry>& cache, std::span<const std::uint32_t> mask,
           std::span<const std::uint64_t> dense, std::uint64_t generation) {
  if (!cache) cache.emplace();
  cache->mask_words.assign(mask.begin(), mask.end());
  cache->dense.assign(dense.begin(), dense.end());
  cache->generation = generation;
}

}  // namespace

bool delta_pays(std::uint64_t delta_cost, std::uint64_t full_cost) {
  const std::uint64_t savings = delta_cost >= full_cost ? 0 : full_cost - delta_cost;
  return savings > kDeltaMinSavings && delta_cost < (std::uint64_t{1} << 63) && 2 * delta_cost < full_cost;
}

FinalizeOutcome finalize_static_mask(const TokenMaskCaches& caches, std::span<const std::uint64_t> dense,
                                     WalkFlags flags, std::optional<StaticMaskCacheEntry>& cache,
                                     std::uint64_t generation, std::span<std::uint32_t> mask) {
  FinalizeOutcome out;
  std::fill(mask.begin(), mask.end(), 0u);
  const bool zero = all_zero(dense);
  if (zero && flags.final_applied && flags.nothing_met) {
    out.road = FinalizeRoad::Skipped;
    store(cache, mask, dense, generation);
    return out;
  }
  if (cache && cache->dense.size() == dense.size() && !cache->dense.empty()) {
    const bool same_length = cache->mask_words.size() == mask.size();
    if (same_length && std::equal(dense.begin(), dense.end(), cache->dense.begin())) {
      std::copy(cache->mask_words.begin(), cache->mask_words.end(), mask.begin());
      cache->generation = generation;
      out.road = FinalizeRoad::EqualCopy;
      return out;
    }
    const InternalDeltaCost delta = internal_dense_delta_cost(caches, cache->dense, dense);
    out.delta_cost = std::min<std::uint64_t>(UINT64_MAX - delta.removed, caches.width + delta.added) + delta.removed;
    out.full_cost = caches.estimate_internal_dense_to_buf_cost(dense);
    if (same_length && delta_pays(out.delta_cost, out.full_cost)) {
      std::copy(cache->mask_words.begin(), cache->mask_words.end(), mask.begin());
      caches.apply_internal_dense_delta_to_buf(cache->dense, dense, mask);
      out.road = FinalizeRoad::Delta;
      store(cache, mask, dense, generation);
      return out;
    }
  }
  if (!zero) caches.or_internal_dense_to_buf_fast(dense, mask, /*dst_empty=*/true, nullptr);
  out.road = FinalizeRoad::Full;
  store(cache, mask, dense, generation);
  return out;
}

}  // namespace quenlor::runtime::static_mask
