// Dense ids for keys in the order they are first seen, the numbering that
// the analyses give their classes so that no id depends on hash order.
// `Map` (key -> id) is the table behind it; only its lookups and size are
// used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "absl/container/flat_hash_map.h"

namespace quenlor::terminal_dwa {

template <typename Key, typename Map = absl::flat_hash_map<Key, std::uint32_t>>
class FirstAppearance {
 public:
  // The number of distinct keys seen before `key` first was.
  std::uint32_t id_of(Key key) {
    const auto [it, inserted] = ids_.try_emplace(std::move(key), static_cast<std::uint32_t>(ids_.size()));
    return it->second;
  }
  // The same, for a key the caller keeps (a reused buffer): it is copied
  // only when first seen.
  std::uint32_t id_of_kept(const Key& key) {
    if (const auto it = ids_.find(key); it != ids_.end()) return it->second;
    return ids_.emplace(key, static_cast<std::uint32_t>(ids_.size())).first->second;
  }
  std::size_t size() const { return ids_.size(); }

 private:
  Map ids_;
};

}  // namespace quenlor::terminal_dwa
