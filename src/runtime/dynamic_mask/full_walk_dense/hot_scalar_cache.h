// Lexer states named by one-byte hot ids, each with a 256-byte hot row,
// shared by the hot lanes; and the per-thread store that keeps such caches
// from one request to the next under QUENLOR_EXPERIMENT_HOT_SCALAR_PERSIST.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "quenlor/invariant/invariant.h"

namespace quenlor::runtime::dynamic_mask::full_walk_dense {

// Hot-row entries: 0..252 the successor's hot id, else one of these.
inline constexpr std::uint8_t kHotSlow = 253;
inline constexpr std::uint8_t kHotDead = 254;
inline constexpr std::uint8_t kHotUnknown = 255;
inline constexpr std::size_t kHotMaxStates = 253;

// Lexer states by hot id, with one row of hot-row entries per id. Ids are
// given in interning order, so they never depend on hashing.
class FullWalkHotScalarCache {
 public:
  struct Interned {
    bool interned = false;
    std::uint8_t id = 0;  // the count held when refused
  };

  Interned intern(std::uint32_t state) {
    if (auto it = ids_.find(state); it != ids_.end()) return {true, it->second};
    if (states_.size() >= kHotMaxStates) return {false, static_cast<std::uint8_t>(states_.size())};
    const auto id = static_cast<std::uint8_t>(states_.size());
    states_.push_back(state);
    rows_.resize(rows_.size() + 256, kHotUnknown);
    ids_.emplace(state, id);
    return {true, id};
  }

  std::uint32_t state(std::uint8_t id) const {
    QUENLOR_INVARIANT(id < states_.size(), "hot id outside the hot scalar cache");
    return states_[id];
  }
  std::span<const std::uint32_t> states() const noexcept { return states_; }
  std::size_t size() const noexcept { return states_.size(); }
  std::size_t row_bytes() const noexcept { return rows_.size(); }
  [[gnu::always_inline]] std::uint8_t entry(std::uint8_t id, std::uint8_t byte) const noexcept {
    return rows_[std::size_t{id} * 256 + byte];
  }
  void set_entry(std::uint8_t id, std::uint8_t byte, std::uint8_t code) noexcept {
    rows_[std::size_t{id} * 256 + byte] = code;
  }

  std::uint64_t misses = 0;
  std::uint64_t slow = 0;

 private:
  std::vector<std::uint32_t> states_;
  std::vector<std::uint8_t> rows_;
  absl::flat_hash_map<std::uint32_t, std::uint8_t> ids_;
};

// The calling thread's kept hot caches, keyed by (tokenizer identity,
// generation). Identities are process-unique, so a key never names another
// tokenizer's states. Past kHotPersistMaxEntries keys the store empties
// wholesale before taking a new one: it only saves rebuilding rows.
inline constexpr std::size_t kHotPersistMaxEntries = 64;

// The cache kept under the key, taken out of the store; none when absent.
std::optional<FullWalkHotScalarCache> take_persisted_hot_cache(std::uint64_t tokenizer, std::uint64_t generation);
// Keeps `cache` under the key, replacing an earlier one.
void persist_hot_cache(std::uint64_t tokenizer, std::uint64_t generation, FullWalkHotScalarCache cache);
// Keys the calling thread's store holds.
std::size_t persisted_hot_cache_count();

}  // namespace quenlor::runtime::dynamic_mask::full_walk_dense
