#include "runtime/static_mask/finalize.h"

#include <algorithm>
#include <bit>

#include "runtime/constraint/token_masks/token_mask_costs.h"
#include "runtime/static_mask/dense_mask_acc.h"
#include "runtime/static_mask/mask_queue.h"

namespace quenlor::runtime::static_mask {
namespace {

void store(std::optional<MaskCacheData>& cache, std::span<const std::uint32_t> mask,
           std::span<const std::uint64_t> dense, std::uint64_t generation) {
  if (!cache) cache.emplace();
  cache->mask_words.assign(mask.begin(), mask.end());
  cache->internal_words.assign(dense.begin(), dense.end());
  cache->generation = generation;
}

// Words and valid bits equal in both vectors, over the internal tokens.
void count_unchanged(std::size_t tokens, std::span<const std::uint64_t> prev, std::span<const std::uint64_t> next,
                     FinalizeProfile& p) {
  for (std::size_t w = 0; w < std::max(prev.size(), next.size()) && w * 64 < tokens; ++w) {
    const std::uint64_t valid = tokens - w * 64 >= 64 ? ~0ull : (std::uint64_t{1} << (tokens - w * 64)) - 1;
    const std::uint64_t a = (w < prev.size() ? prev[w] : 0) & valid;
    const std::uint64_t b = (w < next.size() ? next[w] : 0) & valid;
    p.unchanged_words += a == b;
    p.unchanged_bits += static_cast<std::uint64_t>(std::popcount(~(a ^ b) & valid));
  }
}

}  // namespace

bool delta_pays(std::uint64_t delta_cost, std::uint64_t full_cost) {
  const std::uint64_t savings = delta_cost >= full_cost ? 0 : full_cost - delta_cost;
  return savings > kDeltaMinSavings && delta_cost < (std::uint64_t{1} << 63) && 2 * delta_cost < full_cost;
}

FinalizeOutcome finalize_static_mask(const TokenMaskCaches& caches, std::span<const std::uint64_t> dense,
                                     WalkFlags flags, std::optional<MaskCacheData>& cache,
                                     std::uint64_t generation, std::span<std::uint32_t> mask,
                                     FinalizeProfile* profile) {
  auto timer = [&](std::uint64_t FinalizeProfile::*field) { return profile ? &(profile->*field) : nullptr; };
  const ScopedNs whole(timer(&FinalizeProfile::finalize_ns));
  FinalizeOutcome out;
  std::fill(mask.begin(), mask.end(), 0u);
  const bool zero = all_zero(dense);
  if (zero && flags.final_applied && flags.nothing_met) {
    out.road = FinalizeRoad::Skipped;
    const ScopedNs storing(timer(&FinalizeProfile::cache_ns));
    store(cache, mask, dense, generation);
    return out;
  }
  const bool stats = profile != nullptr && profile->delta_stats;
  if (cache && cache->internal_words.size() == dense.size() && !cache->internal_words.empty()) {
    if (stats) {
      profile->prev_available = 1;
      profile->copy_cost_words = caches.width;
      count_unchanged(caches.internal_token_count(), cache->internal_words, dense, *profile);
    }
    const bool same_length = cache->mask_words.size() == mask.size();
    if (same_length && std::equal(dense.begin(), dense.end(), cache->internal_words.begin())) {
      {
        const ScopedNs copying(timer(&FinalizeProfile::zero_ns));
        std::copy(cache->mask_words.begin(), cache->mask_words.end(), mask.begin());
      }
      const ScopedNs storing(timer(&FinalizeProfile::cache_ns));
      cache->generation = generation;
      out.road = FinalizeRoad::EqualCopy;
      if (stats) profile->used_seed = 1;
      return out;
    }
    const InternalDeltaCost delta = internal_dense_delta_cost(caches, cache->internal_words, dense);
    out.delta_cost = std::min<std::uint64_t>(UINT64_MAX - delta.removed, caches.width + delta.added) + delta.removed;
    out.full_cost = caches.estimate_internal_dense_to_buf_cost(dense);
    if (stats) {
      profile->added_bits = delta.added_bits;
      profile->removed_bits = delta.removed_bits;
      profile->added_cost = delta.added;
      profile->removed_cost = delta.removed;
      profile->scratch_estimated_cost = out.full_cost;
      profile->estimated_cost = out.delta_cost;
      profile->estimated_savings = out.delta_cost >= out.full_cost ? 0 : out.full_cost - out.delta_cost;
    }
    if (same_length && delta_pays(out.delta_cost, out.full_cost)) {
      {
        const ScopedNs copying(timer(&FinalizeProfile::zero_ns));
        std::copy(cache->mask_words.begin(), cache->mask_words.end(), mask.begin());
      }
      {
        const ScopedNs patching(timer(&FinalizeProfile::dense_to_buf_ns));
        const DenseDeltaStats applied = caches.apply_internal_dense_delta_to_buf(cache->internal_words, dense, mask);
        if (profile) profile->delta = applied;
      }
      out.road = FinalizeRoad::Delta;
      if (stats) profile->used_seed = 1;
      const ScopedNs storing(timer(&FinalizeProfile::cache_ns));
      store(cache, mask, dense, generation);
      return out;
    }
  }
  if (!zero) {
    const ScopedNs converting(timer(&FinalizeProfile::dense_to_buf_ns));
    if (profile) {
      profile->conversion = caches.or_internal_dense_to_buf(dense, mask, /*dst_empty=*/true);
    } else {
      caches.or_internal_dense_to_buf_fast(dense, mask, /*dst_empty=*/true, nullptr);
    }
  }
  out.road = FinalizeRoad::Full;
  const ScopedNs storing(timer(&FinalizeProfile::cache_ns));
  store(cache, mask, dense, generation);
  return out;
}

}  // namespace quenlor::runtime::static_mask
