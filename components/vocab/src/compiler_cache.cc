// The per-vocabulary derived-data cache: one shared value per type.
//
// The lock guards only the map search, the insertion and the copy of a
// handle; values are computed by callers outside it. An insertion that throws
// with the lock held (out of memory) marks the cache broken, after which it
// reads as empty and drops every store: callers then recompute, which is
// always correct because cached values depend on the vocabulary alone.
#include "quenlor/vocab/compiler_cache.h"

namespace quenlor::vocab {

std::shared_ptr<const void> VocabCompilerCache::get_erased(std::type_index key) const {
  std::lock_guard<fork_safe::Mutex> lock(mutex_);
  if (broken_) return nullptr;
  auto it = values_.find(key);
  return it == values_.end() ? nullptr : it->second;
}

void VocabCompilerCache::set_erased(std::type_index key, std::shared_ptr<const void> value) {
  std::lock_guard<fork_safe::Mutex> lock(mutex_);
  if (broken_) return;
  try {
    // The first value stored for a type wins; a later offer is released.
    values_.try_emplace(key, std::move(value));
  } catch (...) {
    broken_ = true;
  }
}

std::size_t VocabCompilerCache::size() const {
  std::lock_guard<fork_safe::Mutex> lock(mutex_);
  return broken_ ? 0 : values_.size();
}

}  // namespace quenlor::vocab
