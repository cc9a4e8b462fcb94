// The per-thread store of kept hot caches; see hot_scalar_cache.h.
#include "runtime/dynamic_mask/hot_scalar_cache.h"

#include <utility>

namespace quenlor::runtime::dynamic_mask {

namespace {

using HotPersistKey = std::pair<std::uint64_t, std::uint64_t>;

absl::flat_hash_map<HotPersistKey, FullWalkHotScalarCache>& thread_store() {
  thread_local absl::flat_hash_map<HotPersistKey, FullWalkHotScalarCache> store;
  return store;
}

}  // namespace

std::optional<FullWalkHotScalarCache> take_persisted_hot_cache(std::uint64_t tokenizer, std::uint64_t generation) {
  auto& store = thread_store();
  const auto it = store.find(HotPersistKey{tokenizer, generation});
  if (it == store.end()) return std::nullopt;
  std::optional<FullWalkHotScalarCache> out(std::move(it->second));
  store.erase(it);
  return out;
}

void persist_hot_cache(std::uint64_t tokenizer, std::uint64_t generation, FullWalkHotScalarCache cache) {
  auto& store = thread_store();
  const HotPersistKey key{tokenizer, generation};
  if (store.size() >= kHotPersistMaxEntries && !store.contains(key)) store.clear();
  store.insert_or_assign(key, std::move(cache));
}

std::size_t persisted_hot_cache_count() { return thread_store().size(); }

}  // namespace quenlor::runtime::dynamic_mask
