// The two-level children maps of branching nodes: `CompactMap` from a value
// to its child group, and `CompactOrdMap` (the child group) from a child's
// depth to the child.
//
// Both keep a few pairs inline in the owning node (4 values, 2 children) and
// move, at the first insertion beyond that, to a shared, counted array that
// copies share until one of them writes (copy on write by exact owner count).
// Pairs are always kept in ascending key order, in both forms, so iteration,
// rebuilt maps and everything derived from them are reproducible. Keys are
// unique; there is no removal, and the shared form never returns inline.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "quenlor/glr/gss/rc.h"

namespace quenlor::glr {

template <typename V, std::size_t InlineCap>
class SortedChildMap {
 public:
  using Entry = std::pair<std::uint32_t, V>;

  SortedChildMap() = default;

  // Fills the inline form directly, past its capacity if need be; the pairs
  // are sorted by key (stable) but not checked for repeats.
  static SortedChildMap from_entries_inline(std::vector<Entry> entries) {
    SortedChildMap map;
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.first < b.first; });
    map.inline_.reserve(entries.size());
    for (auto& e : entries) map.inline_.push_back(std::move(e));
    return map;
  }

  bool is_persistent() const { return static_cast<bool>(shared_); }
  std::size_t size() const { return shared_ ? shared_->items.size() : inline_.size(); }
  bool empty() const { return size() == 0; }

  std::span<const Entry> entries() const {
    if (shared_) return std::span<const Entry>(shared_->items.data(), shared_->items.size());
    return std::span<const Entry>(inline_.data(), inline_.size());
  }
  auto begin() const { return entries().begin(); }
  auto end() const { return entries().end(); }
  const Entry& front() const { return entries().front(); }
  const Entry& back() const { return entries().back(); }

  const V* find(std::uint32_t key) const {
    auto e = entries();
    auto it = lower(e, key);
    return (it != e.end() && it->first == key) ? &it->second : nullptr;
  }
  bool contains(std::uint32_t key) const { return find(key) != nullptr; }

  // Lookup for change: unshares the shared form first.
  V* find_mut(std::uint32_t key) {
    if (shared_) unshare();
    Entry* first = shared_ ? shared_->items.data() : inline_.data();
    Entry* last = first + size();
    Entry* it = std::lower_bound(first, last, key, [](const Entry& e, std::uint32_t k) { return e.first < k; });
    return (it != last && it->first == key) ? &it->second : nullptr;
  }

  // Adds or replaces; returns the previous value of the key.
  std::optional<V> insert(std::uint32_t key, V value) {
    if (V* slot = find_mut(key)) {
      std::optional<V> previous(std::move(*slot));
      *slot = std::move(value);
      return previous;
    }
    if (!shared_ && inline_.size() < InlineCap) {
      auto it = std::lower_bound(inline_.begin(), inline_.end(), key,
                                 [](const Entry& e, std::uint32_t k) { return e.first < k; });
      inline_.insert(it, Entry(key, std::move(value)));
      return std::nullopt;
    }
    if (!shared_) {
      auto shared = Rc<Shared>::make();
      shared->items.reserve(inline_.size() + 1);
      for (auto& e : inline_) shared->items.push_back(std::move(e));
      inline_.clear();
      shared_ = std::move(shared);
    }
    auto& items = shared_->items;
    auto it = std::lower_bound(items.begin(), items.end(), key,
                               [](const Entry& e, std::uint32_t k) { return e.first < k; });
    items.insert(it, Entry(key, std::move(value)));
    return std::nullopt;
  }

  // Same shared array: equal without looking (the shared short cut).
  bool shares_storage_with(const SortedChildMap& other) const {
    return shared_ && shared_ == other.shared_;
  }

 private:
  struct Shared : RcCounted, RcDeleteHook<Shared> {
    std::vector<Entry> items;
  };

  static auto lower(std::span<const Entry> e, std::uint32_t key) {
    return std::lower_bound(e.begin(), e.end(), key,
                            [](const Entry& x, std::uint32_t k) { return x.first < k; });
  }

  void unshare() {
    if (shared_.unique()) return;
    auto copy = Rc<Shared>::make();
    copy->items = shared_->items;
    shared_ = std::move(copy);
  }

  absl::InlinedVector<Entry, InlineCap> inline_;
  Rc<Shared> shared_;
};

// A child group: children keyed by their depth.
template <typename T>
using CompactOrdMap = SortedChildMap<T, 2>;

// A children map: value to child group.
template <typename T>
using CompactMap = SortedChildMap<CompactOrdMap<T>, 4>;

// Content equality of two children maps, children compared by `child_eq`
// (pointer identity first). The forms do not matter: both iterate by key.
template <typename T, typename ChildEq>
bool children_maps_equal(const CompactMap<T>& a, const CompactMap<T>& b, ChildEq&& child_eq) {
  if (a.shares_storage_with(b)) return true;
  if (a.size() != b.size()) return false;
  auto ea = a.entries(), eb = b.entries();
  for (std::size_t i = 0; i < ea.size(); ++i) {
    if (ea[i].first != eb[i].first) return false;
    const auto& ga = ea[i].second;
    const auto& gb = eb[i].second;
    if (ga.shares_storage_with(gb)) continue;
    if (ga.size() != gb.size()) return false;
    auto ca = ga.entries(), cb = gb.entries();
    for (std::size_t j = 0; j < ca.size(); ++j) {
      if (ca[j].first != cb[j].first) return false;
      if (!(ca[j].second == cb[j].second) && !child_eq(ca[j].second, cb[j].second)) return false;
    }
  }
  return true;
}

}  // namespace quenlor::glr
