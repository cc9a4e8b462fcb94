// IntMap: an open-addressing hash map from an unsigned integer key to a value,
// used by the parse table wherever the design calls for a hashed row.
//
// The hash is the unseeded multiplicative one (k * 0x517CC1B727220A95, top
// bits as the bucket), probing is linear and removal shifts later entries
// back, so the same sequence of operations always yields the same layout and
// the same iteration order, in every run and on every machine. Iteration is
// bucket order: reproducible, but neither sorted nor insertion order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "quenlor/invariant/invariant.h"

namespace quenlor::glr {

template <typename K, typename V>
class IntMap {
 public:
  using Entry = std::pair<K, V>;

  class const_iterator {
   public:
    const_iterator(const IntMap* map, std::size_t slot) : map_(map), slot_(slot) { skip(); }
    const Entry& operator*() const { return map_->slots_[slot_]; }
    const Entry* operator->() const { return &map_->slots_[slot_]; }
    const_iterator& operator++() {
      ++slot_;
      skip();
      return *this;
    }
    bool operator==(const const_iterator& other) const { return slot_ == other.slot_; }

   private:
    void skip() {
      while (slot_ < map_->used_.size() && !map_->used_[slot_]) ++slot_;
    }
    const IntMap* map_;
    std::size_t slot_;
  };

  IntMap() = default;

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, used_.size()); }

  void reserve(std::size_t n) {
    std::size_t cap = 16;
    while (cap * 3 < n * 4 + 4) cap *= 2;
    if (cap > used_.size()) rehash(cap);
  }

  const V* find(K key) const {
    if (size_ == 0) return nullptr;
    const std::size_t mask = used_.size() - 1;
    for (std::size_t i = bucket(key);; i = (i + 1) & mask) {
      if (!used_[i]) return nullptr;
      if (slots_[i].first == key) return &slots_[i].second;
    }
  }
  V* find(K key) { return const_cast<V*>(static_cast<const IntMap*>(this)->find(key)); }
  bool contains(K key) const { return find(key) != nullptr; }

  // Sets the value; returns the one it replaced.
  std::optional<V> insert(K key, V value) {
    if (V* existing = find(key)) {
      std::optional<V> old(std::move(*existing));
      *existing = std::move(value);
      return old;
    }
    place(key, std::move(value));
    return std::nullopt;
  }

  // The value of `key`, inserted default-constructed when absent.
  V& operator[](K key) {
    if (V* existing = find(key)) return *existing;
    return *place(key, V{});
  }

  std::optional<V> remove(K key) {
    if (size_ == 0) return std::nullopt;
    const std::size_t mask = used_.size() - 1;
    std::size_t i = bucket(key);
    for (;; i = (i + 1) & mask) {
      if (!used_[i]) return std::nullopt;
      if (slots_[i].first == key) break;
    }
    std::optional<V> old(std::move(slots_[i].second));
    // Backward-shift deletion: later entries of the cluster move up when
    // their home bucket allows it, so lookups never need tombstones.
    std::size_t hole = i;
    for (std::size_t j = (i + 1) & mask; used_[j]; j = (j + 1) & mask) {
      const std::size_t home = bucket(slots_[j].first);
      const bool movable = hole <= j ? (home <= hole || home > j) : (home <= hole && home > j);
      if (movable) {
        slots_[hole] = std::move(slots_[j]);
        hole = j;
      }
    }
    used_[hole] = 0;
    slots_[hole] = Entry{};
    --size_;
    return old;
  }

  // Visits every entry in iteration order with a mutable value.
  template <typename F>
  void for_each_mut(F&& f) {
    for (std::size_t i = 0; i < used_.size(); ++i) {
      if (used_[i]) f(slots_[i].first, slots_[i].second);
    }
  }

  // Reorders `entries` (distinct keys, at most 12) into the iteration order
  // of a map that inserted them in their given order: they fit the first 16
  // buckets without a rehash, so no map is allocated for them.
  static void order_as_built(std::vector<Entry>& entries) {
    constexpr std::size_t kFirst = 16;
    QUENLOR_INVARIANT(entries.size() * 4 <= kFirst * 3, "IntMap::order_as_built: more entries than a first map holds");
    std::uint8_t at[kFirst];
    bool used[kFirst] = {};
    for (std::size_t e = 0; e < entries.size(); ++e) {
      std::size_t i = bucket_at(entries[e].first, kFirstShift);
      while (used[i]) i = (i + 1) & (kFirst - 1);
      used[i] = true;
      at[i] = static_cast<std::uint8_t>(e);
    }
    std::vector<Entry> ordered;
    ordered.reserve(entries.size());
    for (std::size_t i = 0; i < kFirst; ++i) {
      if (used[i]) ordered.push_back(std::move(entries[at[i]]));
    }
    entries = std::move(ordered);
  }

  friend bool operator==(const IntMap& a, const IntMap& b) {
    if (a.size_ != b.size_) return false;
    for (const auto& [key, value] : a) {
      const V* other = b.find(key);
      if (other == nullptr || !(*other == value)) return false;
    }
    return true;
  }

 private:
  static constexpr std::uint64_t kMul = 0x517CC1B727220A95ULL;
  // The shift of a first map's 16 buckets.
  static constexpr int kFirstShift = 60;

  static std::size_t bucket_at(K key, int shift) {
    return static_cast<std::size_t>((static_cast<std::uint64_t>(key) * kMul) >> shift);
  }
  std::size_t bucket(K key) const { return bucket_at(key, shift_); }

  V* place(K key, V value) {
    if (used_.empty() || (size_ + 1) * 4 > used_.size() * 3) rehash(used_.empty() ? 16 : used_.size() * 2);
    const std::size_t mask = used_.size() - 1;
    std::size_t i = bucket(key);
    while (used_[i]) i = (i + 1) & mask;
    used_[i] = 1;
    slots_[i] = Entry(key, std::move(value));
    ++size_;
    return &slots_[i].second;
  }

  void rehash(std::size_t cap) {
    std::vector<Entry> old_slots = std::move(slots_);
    std::vector<std::uint8_t> old_used = std::move(used_);
    slots_.assign(cap, Entry{});
    used_.assign(cap, 0);
    int bits = 0;
    while ((std::size_t{1} << bits) < cap) ++bits;
    shift_ = 64 - bits;
    size_ = 0;
    for (std::size_t i = 0; i < old_used.size(); ++i) {
      if (old_used[i]) place(old_slots[i].first, std::move(old_slots[i].second));
    }
  }

  std::vector<Entry> slots_;
  std::vector<std::uint8_t> used_;
  std::size_t size_ = 0;
  int shift_ = kFirstShift;
};

}  // namespace quenlor::glr
