// Interval maps of possible matches: which terminals apply to which ranges
// of token ranks, and the interner that numbers terminal sets.
//
// Ranks follow byte order (the ordered vocabulary), so the tokens below one
// prefix-tree node form one rank interval and a class's answer is a short
// list of (terminal set, rank ranges) groups. A rank's terminal set is the
// union over the groups whose ranges hold it. Ranges within a group are kept
// ascending, disjoint and not adjacent by merging appends on the fly.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

namespace quenlor::compiler::possible_matches {

// No id: an unset slot of the pass's maps and builders.
inline constexpr std::uint32_t kNone = 0xFFFFFFFFu;

using RankRange = std::pair<std::uint32_t, std::uint32_t>;  // inclusive

struct TerminalRangeGroup {
  std::vector<std::uint32_t> terminals;  // ascending, distinct, not empty
  std::vector<RankRange> ranges;         // ascending, disjoint, not adjacent, not empty
  bool operator==(const TerminalRangeGroup&) const = default;
};

// Immutable once built; shared.
using IntervalMap = std::shared_ptr<const std::vector<TerminalRangeGroup>>;

// Sorts and merges overlapping or adjacent ranges in place.
void normalize_token_ranges(std::vector<RankRange>& ranges);

// Assembles one map; the ranges of any one terminal list must be appended
// in ascending order of start.
class IntervalMapBuilder {
 public:
  // Nothing for an empty list or no ranges; reversed ranges are skipped.
  void append_ranges(const std::vector<std::uint32_t>& terminals, const std::vector<RankRange>& ranges);
  // Groups without ranges dropped, the rest sorted by terminal list.
  IntervalMap finish() &&;

 private:
  std::vector<TerminalRangeGroup> groups_;
  absl::flat_hash_map<std::vector<std::uint32_t>, std::size_t> group_index_;
};

// Numbers distinct terminal sets in order of first sight, for one
// collection; copies assign ids independently from then on.
class TerminalSetInterner {
 public:
  std::uint32_t intern_vec(std::vector<std::uint32_t> terminals);
  // The set of the 128-bit mask: bits of `low`, then 64 + bits of `high`.
  std::uint32_t intern_mask(std::uint64_t low, std::uint64_t high);
  const std::vector<std::vector<std::uint32_t>>& sets() const { return sets_; }

 private:
  std::vector<std::vector<std::uint32_t>> sets_;
  absl::flat_hash_map<std::vector<std::uint32_t>, std::uint32_t> set_ids_;
  absl::flat_hash_map<std::pair<std::uint64_t, std::uint64_t>, std::uint32_t> mask_ids_;
};

}  // namespace quenlor::compiler::possible_matches
