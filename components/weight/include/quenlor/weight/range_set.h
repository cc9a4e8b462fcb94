// The two ordered range containers under every weight.
//
// `RangeSet` is a set of u32 values kept as sorted, disjoint, non-touching
// inclusive ranges plus a cached member count; token sets are range sets of
// token ids. `TsidMap` maps sorted, disjoint inclusive u32 ranges to shared
// token sets, never letting two touching ranges carry equal sets; every
// weight holds one. Both are plain values: the weight layer shares them
// behind `std::shared_ptr<const ...>` and never changes one once shared.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <ostream>

#include "absl/container/inlined_vector.h"
#include "absl/types/span.h"
#include "quenlor/base/heap.h"

namespace quenlor::weight {

struct U32Range {
  std::uint32_t start;
  std::uint32_t end;  // inclusive
  friend bool operator==(const U32Range&, const U32Range&) = default;
};

class RangeSet {
 public:
  // Every weight holds some: on the private heap (quenlor/base/heap.h).
  using Ranges = absl::InlinedVector<U32Range, 2, base::heap::Allocator<U32Range>>;

  RangeSet() = default;
  // Any ranges in any order; overlapping and touching ones merge, and a
  // range whose end lies below its start is ignored.
  static RangeSet from_ranges(absl::Span<const U32Range> ranges);
  static RangeSet from_ranges(std::initializer_list<U32Range> ranges) {
    return from_ranges(absl::Span<const U32Range>(ranges.begin(), ranges.size()));
  }
  static RangeSet from_values(absl::Span<const std::uint32_t> values);
  // Ranges that are already sorted, disjoint and non-touching (checked).
  static RangeSet from_canonical(Ranges ranges);

  void insert(std::uint32_t start, std::uint32_t end);

  absl::Span<const U32Range> ranges() const { return ranges_; }
  std::size_t range_count() const { return ranges_.size(); }
  std::uint64_t count() const { return count_; }
  bool empty() const { return ranges_.empty(); }
  bool contains(std::uint32_t value) const;
  // True when every member of this set lies in `other`; stops at the first
  // member that does not.
  bool is_subset_of(const RangeSet& other) const;

  friend bool operator==(const RangeSet& a, const RangeSet& b) {
    return a.count_ == b.count_ && a.ranges_ == b.ranges_;
  }
  friend std::ostream& operator<<(std::ostream& os, const RangeSet& set);

 private:
  Ranges ranges_;
  std::uint64_t count_ = 0;
};

using TokenSet = RangeSet;
// Interned token sets are shared by pointer; the address is their identity.
using SharedTokenSet = std::shared_ptr<const TokenSet>;

// True when a and b are the same object or have equal contents.
bool same_shared_token_set(const SharedTokenSet& a, const SharedTokenSet& b);

struct TsidMapEntry {
  std::uint32_t start;
  std::uint32_t end;  // inclusive
  SharedTokenSet set;
};

class TsidMap {
 public:
  using Entries = absl::InlinedVector<TsidMapEntry, 1, base::heap::Allocator<TsidMapEntry>>;

  // Gives `set` to the whole range: overlapped entries are trimmed or split,
  // then the range merges with touching neighbours holding an equal set.
  // A range whose end lies below its start changes nothing.
  void insert(std::uint32_t start, std::uint32_t end, SharedTokenSet set);
  // The entry containing `key`, or null.
  const TsidMapEntry* find(std::uint32_t key) const;

  absl::Span<const TsidMapEntry> entries() const { return entries_; }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  std::uint64_t covered_count() const { return covered_; }
  std::size_t capacity() const { return entries_.capacity(); }
  // Empties the map and keeps its entries' allocation, for a builder that
  // fills map after map.
  void clear_keeping_capacity() {
    entries_.erase(entries_.begin(), entries_.end());
    covered_ = 0;
  }

  friend std::ostream& operator<<(std::ostream& os, const TsidMap& map);

 private:
  Entries entries_;
  std::uint64_t covered_ = 0;
};

}  // namespace quenlor::weight
