// The sparse minimiser's two containers. A region is an interned,
// caller-ordered list of (label, bits id) pairs: what each label of a row
// carries at one TSID, with the union of its token sets (its domain)
// recorded once. A `RowMap` is a partial map from integer keys (labels,
// TSIDs) to u32 values, dense (a vector, 0xFFFFFFFF for absent) when the
// keys are known to be small, else ordered; both list their entries in
// ascending key order.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "absl/container/btree_map.h"
#include "absl/container/flat_hash_map.h"
#include "absl/container/inlined_vector.h"
#include "quenlor/terminal_dwa/native_boundary/term_pool.h"

namespace quenlor::terminal_dwa::native_boundary {

inline constexpr std::size_t kMaxRegions = 65536;

using RegionKey = absl::InlinedVector<std::pair<std::int32_t, std::uint32_t>, 4>;

class Regions {
 public:
  struct Entry {
    std::uint32_t domain;  // bits id of the union of the key's sets
    RegionKey key;
  };
  // The 65,537th distinct key sets the pool's overflow flag and gives 0.
  std::uint32_t intern(RegionKey key, Pool& pool);
  const Entry& at(std::uint32_t id) const { return entries_.at(id); }
  std::size_t size() const { return entries_.size(); }

 private:
  std::vector<Entry> entries_;
  absl::flat_hash_map<RegionKey, std::uint32_t> index_;
};

class RowMap {
 public:
  static constexpr std::uint32_t kAbsent = 0xFFFFFFFFu;
  // Dense of length `dense` when given (every key must lie below it), else
  // ordered. A later entry with a present key overwrites it.
  static RowMap from_entries(std::optional<std::size_t> dense,
                             const std::vector<std::pair<std::uint64_t, std::uint32_t>>& entries);
  void extend(const std::vector<std::pair<std::uint64_t, std::uint32_t>>& entries);
  void set(std::uint64_t key, std::uint32_t value);
  std::optional<std::uint32_t> find(std::uint64_t key) const;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> entries() const;
  bool dense() const { return is_dense_; }

 private:
  bool is_dense_ = false;
  std::vector<std::uint32_t> slots_;
  absl::btree_map<std::uint64_t, std::uint32_t> sparse_;
};

}  // namespace quenlor::terminal_dwa::native_boundary
