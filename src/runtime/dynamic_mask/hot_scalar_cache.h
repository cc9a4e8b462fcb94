// One-byte coordinates for plain tokenizer states of the configuration walk.
//
// A plain state (no epsilon moves, no virtual runtime, no matched terminal)
// steps by its physical transitions alone, so it can carry a one-byte hot
// id with a 256-byte successor row instead of going through the scan
// cache's configuration machinery. The walk sees hot id h as coordinate
// kHotConfigBase + h; interned configurations stay below that base, so the
// two never alias.
//
// Row entries: 0..252 the successor's hot id, 253 a successor that is not
// hot (recomputed each time), 254 no transition, 255 not computed yet. At
// most 253 states are held, so the three markers stay free.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "runtime/dynamic_mask/nfa_scan_cache.h"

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
    // Reserved once, so a row's address stays fixed while the cache grows.
    if (rows_.empty()) rows_.reserve(kCapacity);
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
  std::uint32_t state(std::uint8_t id) const { return states_.at(id); }
  std::uint8_t entry(std::uint8_t id, std::uint8_t byte) const { return rows_.at(id)[byte]; }
  std::array<std::uint8_t, 256>& row(std::uint8_t id) { return rows_.at(id); }
  // Stable once the first state is held (the rows are reserved then).
  std::array<std::uint8_t, 256>* rows() noexcept { return rows_.data(); }

  std::uint64_t misses = 0;  // entries found not computed
  std::uint64_t slow = 0;    // fills that found a successor which is not hot

 private:
  std::vector<std::uint32_t> states_;
  std::vector<std::array<std::uint8_t, 256>> rows_;
  absl::flat_hash_map<std::uint32_t, std::uint8_t> ids_;
};

}  // namespace quenlor::runtime::dynamic_mask
