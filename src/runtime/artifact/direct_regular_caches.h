// The run-time caches of the direct-regular runtime, kept in the
// dynamic-mask vocabulary and shared by every state and thread of its
// constraint: frontier entries (per frontier, the terminals it acts on and
// where each takes it) and the wide-frontier entry a frontier graph is.
//
// It is keyed by the identity of a frontier graph's lower node. An entry
// holds its graph, so the node cannot die and its address cannot be reused
// by another node while the entry is cached. Each map sits behind its own
// mutex, locked for one lookup or one insert, never while computing, and is
// emptied at an insert that finds it full (`kEntries`), which bounds what it
// keeps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "quenlor/fork_safe/mutex.h"
#include "quenlor/glr/parser/step.h"
#include "quenlor/base/bitset.h"

namespace quenlor::runtime::artifact {

// Sorted encoded parser values (automaton state t is t + 1).
using DirectRegularTargets = std::shared_ptr<const std::vector<std::uint32_t>>;
// Per terminal with a non-empty advance, ascending by terminal.
using DirectRegularAdvanceTable = std::vector<std::pair<std::uint32_t, DirectRegularTargets>>;

// Copying shares `source` and the advance table and copies the bit set.
struct DirectRegularDynamicFrontierCacheEntry {
  glr::ParserGss source;
  base::BitSet actionable_terminals;
  std::shared_ptr<const DirectRegularAdvanceTable> advance_by_terminal;
};

// A frequent frontier of the sparse runtime with its advances, built by the
// dynamic rebuild so that a step from it is one binary search.
struct DirectRegularDynamicHotFrontier {
  DirectRegularTargets frontier_states;
  // One one-value stack per frontier value, with the empty accumulator.
  glr::ParserGss empty_acc_frontier;
  std::shared_ptr<const DirectRegularAdvanceTable> advance_by_terminal;
  base::BitSet actionable_terminals;
};

// A cached wide-frontier entry index with the frontier it named. The index
// is into the static tables of the moment; a rebuild may install others, so
// a hit stands only while that entry still holds `frontier_states`.
struct DirectRegularWideIndex {
  std::size_t index = 0;
  DirectRegularTargets frontier_states;
};

class DirectRegularRuntimeCaches {
 public:
  // An insert into a map already holding this many entries empties it first.
  static constexpr std::size_t kEntries = 1024;

  std::optional<DirectRegularDynamicFrontierCacheEntry> find_frontier(std::uintptr_t key) const;
  // The entry cached under `key` after the insert: a concurrent caller's
  // when it was first, else `entry`.
  DirectRegularDynamicFrontierCacheEntry insert_frontier(std::uintptr_t key,
                                                         DirectRegularDynamicFrontierCacheEntry entry);
  std::size_t frontier_entries() const;

  // The wide-frontier entry index found for the graph whose lower node is
  // `key`. An insert holds `holder` (that graph) like a frontier entry,
  // replaces an entry naming another frontier and empties the map when it
  // finds `kEntries` entries.
  std::optional<DirectRegularWideIndex> find_wide_index(std::uintptr_t key) const;
  void insert_wide_index(std::uintptr_t key, glr::ParserGss holder, DirectRegularWideIndex index);
  std::size_t wide_index_entries() const;

 private:
  mutable fork_safe::Mutex frontier_mutex_;
  absl::flat_hash_map<std::uintptr_t, DirectRegularDynamicFrontierCacheEntry> frontier_;
  mutable fork_safe::Mutex wide_mutex_;
  absl::flat_hash_map<std::uintptr_t, std::pair<glr::ParserGss, DirectRegularWideIndex>> wide_;
};

inline std::optional<DirectRegularDynamicFrontierCacheEntry> DirectRegularRuntimeCaches::find_frontier(
    std::uintptr_t key) const {
  const std::lock_guard lock(frontier_mutex_);
  if (const auto it = frontier_.find(key); it != frontier_.end()) return it->second;
  return std::nullopt;
}

inline DirectRegularDynamicFrontierCacheEntry DirectRegularRuntimeCaches::insert_frontier(
    std::uintptr_t key, DirectRegularDynamicFrontierCacheEntry entry) {
  const std::lock_guard lock(frontier_mutex_);
  if (const auto it = frontier_.find(key); it != frontier_.end()) return it->second;
  if (frontier_.size() >= kEntries) frontier_.clear();
  frontier_.emplace(key, entry);
  return entry;
}

inline std::size_t DirectRegularRuntimeCaches::frontier_entries() const {
  const std::lock_guard lock(frontier_mutex_);
  return frontier_.size();
}

inline std::optional<DirectRegularWideIndex> DirectRegularRuntimeCaches::find_wide_index(
    std::uintptr_t key) const {
  const std::lock_guard lock(wide_mutex_);
  if (const auto it = wide_.find(key); it != wide_.end()) return it->second.second;
  return std::nullopt;
}

inline void DirectRegularRuntimeCaches::insert_wide_index(std::uintptr_t key, glr::ParserGss holder,
                                                          DirectRegularWideIndex index) {
  const std::lock_guard lock(wide_mutex_);
  if (const auto it = wide_.find(key); it != wide_.end()) {
    if (it->second.second.frontier_states.get() == index.frontier_states.get()) return;
    it->second = std::pair(std::move(holder), std::move(index));
    return;
  }
  if (wide_.size() >= kEntries) wide_.clear();
  wide_.emplace(key, std::pair(std::move(holder), index));
}

inline std::size_t DirectRegularRuntimeCaches::wide_index_entries() const {
  const std::lock_guard lock(wide_mutex_);
  return wide_.size();
}

}  // namespace quenlor::runtime::artifact
