// One-byte hot ids for plain lexer states, shared by the configuration
// table and the dense hot lane, and the per-thread store that keeps such
// caches from one request to the next under QUENLOR_EXPERIMENT_HOT_SCALAR_PERSIST.
//
// A plain state (no epsilon moves, no virtual runtime, no matched terminal)
// steps by its physical transitions alone, so it can carry a one-byte hot
// id with a 256-byte successor row. The configuration walk sees hot id h as
// coordinate kHotConfigBase + h; interned configurations stay below that
// base, so the two never alias.
//
// Row entries: 0..252 the successor's hot id, 253 a successor that is not
// hot (recomputed each time), 254 no transition, 255 not computed yet. At
// most 253 states are held, so the three markers stay free. Ids are given
// in interning order, so they never depend on hashing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "quenlor/invariant/invariant.h"

namespace quenlor::runtime::dynamic_mask {

class FullWalkHotScalarCache {
 public:
  static constexpr std::uint32_t kCapacity = 253;
  static constexpr std::uint8_t kNotHot = 253;
  static constexpr std::uint8_t kNoTransition = 254;
  static constexpr std::uint8_t kUnknown = 255;

  // The state's hot id, interning it while fewer than 253 states are held.
  std::optional<std::uint8_t> intern(std::uint32_t state) {
    if (auto it = ids_.find(state); it != ids_.end()) return it->second;
    if (states_.size() >= kCapacity) return std::nullopt;
    const auto id = static_cast<std::uint8_t>(states_.size());
    ids_.emplace(state, id);
    states_.push_back(state);
    rows_.emplace_back();
    rows_.back().fill(kUnknown);
    return id;
  }

  // The state's hot id when it is held.
  std::optional<std::uint8_t> find(std::uint32_t state) const {
    if (auto it = ids_.find(state); it != ids_.end()) return it->second;
    return std::nullopt;
  }
  std::uint32_t size() const noexcept { return static_cast<std::uint32_t>(states_.size()); }
  std::uint32_t state(std::uint8_t id) const {
    QUENLOR_INVARIANT(id < states_.size(), "hot id outside the hot scalar cache");
    return states_[id];
  }
  // The held states by hot id.
  std::span<const std::uint32_t> states() const noexcept { return states_; }
  [[gnu::always_inline]] std::uint8_t entry(std::uint8_t id, std::uint8_t byte) const noexcept {
    return rows_[id][byte];
  }
  void set_entry(std::uint8_t id, std::uint8_t byte, std::uint8_t code) noexcept { rows_[id][byte] = code; }
  std::array<std::uint8_t, 256>& row(std::uint8_t id) { return rows_.at(id); }
  // The rows by hot id; valid until the next state is interned.
  std::array<std::uint8_t, 256>* rows() noexcept { return rows_.data(); }

  std::uint64_t misses = 0;  // entries found not computed
  std::uint64_t slow = 0;    // fills that found a successor which is not hot

 private:
  std::vector<std::uint32_t> states_;
  std::vector<std::array<std::uint8_t, 256>> rows_;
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

}  // namespace quenlor::runtime::dynamic_mask
