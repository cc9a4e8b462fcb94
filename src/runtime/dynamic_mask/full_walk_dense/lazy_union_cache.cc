// Clearing and locking of the lazy-union store; see lazy_union_cache.h.
#include "runtime/dynamic_mask/full_walk_dense/lazy_union_cache.h"

#include <exception>

namespace quenlor::runtime::dynamic_mask::full_walk_dense {

void DynamicLazyUnionCache::clear() noexcept {
  base_rows.clear();
  state_by_pair.reset();
  state_by_union_pair.reset();
  state_by_subset.clear();
  subsets.clear();
  rows.clear();
  metadata.clear();
  initial_states.clear();
  initial_union = 0;
  dense_output_hints.clear();
}

std::optional<LazyUnionCacheGuard> SharedLazyUnionCache::try_lock() {
  std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  return LazyUnionCacheGuard(std::move(lock), cache_);
}

LazyUnionCacheGuard SharedLazyUnionCache::lock() {
  return LazyUnionCacheGuard(std::unique_lock<std::mutex>(mutex_), cache_);
}

LazyUnionCacheGuard::LazyUnionCacheGuard(std::unique_lock<std::mutex> lock, DynamicLazyUnionCache& cache)
    : lock_(std::move(lock)), cache_(&cache), exceptions_at_lock_(std::uncaught_exceptions()) {}

LazyUnionCacheGuard::~LazyUnionCacheGuard() {
  if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_at_lock_) cache_->clear();
}

}  // namespace quenlor::runtime::dynamic_mask::full_walk_dense
