// Clearing and locking of the lazy-union store; see lazy_union_cache.h.
#include "runtime/dynamic_mask/full_walk_dense/lazy_union_cache.h"

#include <exception>
#include <memory>

#include "quenlor/fork_safe/mutex.h"
#include "runtime/artifact/dynamic_mask_vocab.h"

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
  std::unique_lock<fork_safe::Mutex> lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  return LazyUnionCacheGuard(std::move(lock), cache_);
}

LazyUnionCacheGuard SharedLazyUnionCache::lock() {
  return LazyUnionCacheGuard(std::unique_lock<fork_safe::Mutex>(mutex_), cache_);
}

LazyUnionCacheGuard::LazyUnionCacheGuard(std::unique_lock<fork_safe::Mutex> lock, DynamicLazyUnionCache& cache)
    : lock_(std::move(lock)), cache_(&cache), exceptions_at_lock_(std::uncaught_exceptions()) {}

LazyUnionCacheGuard::~LazyUnionCacheGuard() {
  if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_at_lock_) cache_->clear();
}

// The vocabulary's own cache of this kind (artifact/dynamic_mask_vocab.h
// holds it by handle; its members that reach it live here, with the type).
std::shared_ptr<SharedLazyUnionCache> new_shared_lazy_union_cache() { return std::make_shared<SharedLazyUnionCache>(); }

}  // namespace quenlor::runtime::dynamic_mask::full_walk_dense

namespace quenlor::runtime::artifact {

std::optional<dynamic_mask::full_walk_dense::LazyUnionCacheGuard> DynamicMaskVocab::try_lock_lazy_union_cache() const {
  return lazy_union_cache_->try_lock();
}

dynamic_mask::full_walk_dense::LazyUnionCacheGuard DynamicMaskVocab::lock_lazy_union_cache() const {
  return lazy_union_cache_->lock();
}

}  // namespace quenlor::runtime::artifact
