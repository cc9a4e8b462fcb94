// Regions and row maps; see regions.h.
#include "quenlor/terminal_dwa/native_boundary/regions.h"

#include "quenlor/invariant/invariant.h"

namespace quenlor::terminal_dwa::native_boundary {

std::uint32_t Regions::intern(RegionKey key, Pool& pool) {
  if (const auto it = index_.find(key); it != index_.end()) return it->second;
  TokenBits domain;
  for (const auto& [label, bits] : key) {
    const TokenBits& b = pool.bits(bits);
    for (int w = 0; w < 8; ++w) domain.words[w] |= b.words[w];
  }
  const std::uint32_t u = pool.intern_bits(domain);
  if (entries_.size() >= kMaxRegions) {
    pool.set_overflow();
    return 0;
  }
  const auto id = static_cast<std::uint32_t>(entries_.size());
  entries_.push_back({u, key});
  index_.emplace(std::move(key), id);
  return id;
}

RowMap RowMap::from_entries(std::optional<std::size_t> dense,
                            const std::vector<std::pair<std::uint64_t, std::uint32_t>>& entries) {
  RowMap map;
  if (dense) {
    map.is_dense_ = true;
    map.slots_.assign(*dense, kAbsent);
  }
  map.extend(entries);
  return map;
}

void RowMap::set(std::uint64_t key, std::uint32_t value) {
  if (is_dense_) {
    QUENLOR_INVARIANT(key < slots_.size(), "dense row map key out of range");
    slots_[key] = value;
  } else {
    sparse_.insert_or_assign(key, value);
  }
}

void RowMap::extend(const std::vector<std::pair<std::uint64_t, std::uint32_t>>& entries) {
  for (const auto& [key, value] : entries) set(key, value);
}

std::optional<std::uint32_t> RowMap::find(std::uint64_t key) const {
  if (is_dense_) {
    if (key >= slots_.size() || slots_[key] == kAbsent) return std::nullopt;
    return slots_[key];
  }
  const auto it = sparse_.find(key);
  if (it == sparse_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::pair<std::uint64_t, std::uint32_t>> RowMap::entries() const {
  std::vector<std::pair<std::uint64_t, std::uint32_t>> out;
  if (is_dense_) {
    for (std::size_t k = 0; k < slots_.size(); ++k) {
      if (slots_[k] != kAbsent) out.emplace_back(k, slots_[k]);
    }
  } else {
    out.assign(sparse_.begin(), sparse_.end());
  }
  return out;
}

}  // namespace quenlor::terminal_dwa::native_boundary
