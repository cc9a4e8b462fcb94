// Packed compressed transition segments: class-compressed rows shared
// between states through delta-coded targets.
//
// A state's row is found through its row id; an entry's class is binary
// searched in the row, and its target is the state plus the entry's delta
// (the 16-bit value, or the overflow list's value where the marker stands).
// Lookups never trust the arrays: anything unreadable, and any target outside
// the segment, counts as "no transition", so a damaged table cannot lead a
// walk into another component. Conversion back to the owned compressed form
// is only for validated segments.
#include <algorithm>
#include <array>
#include <limits>

#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/tokenizer/packed_tables.h"

namespace quenlor::lexer {

std::optional<std::pair<std::uint64_t, std::uint64_t>> PackedCompressedTransitionSegment::row_of(
    std::uint32_t state) const {
  if (!covers(state)) return std::nullopt;
  const std::optional<std::uint32_t> row = row_ids.get(state - state_offset);
  if (!row || std::uint64_t{*row} + 1 >= row_offsets.size()) return std::nullopt;
  const std::uint64_t begin = row_offsets[*row], end = row_offsets[*row + 1];
  if (end < begin) return std::nullopt;
  return std::pair(begin, end);
}

std::optional<std::int32_t> PackedCompressedTransitionSegment::delta(std::uint64_t entry) const {
  const std::optional<std::int16_t> stored = deltas.get(entry);
  if (!stored) return std::nullopt;
  if (*stored != kOverflowMarker) return *stored;
  const auto it = std::lower_bound(overflow_indices.begin(), overflow_indices.end(), entry,
                                   [](std::uint32_t a, std::uint64_t b) { return a < b; });
  if (it == overflow_indices.end() || *it != entry) return std::nullopt;
  const std::size_t i = static_cast<std::size_t>(it - overflow_indices.begin());
  if (i >= overflow_deltas.size()) return std::nullopt;
  return overflow_deltas[i];
}

std::optional<std::uint32_t> PackedCompressedTransitionSegment::transition(std::uint32_t state,
                                                                           std::uint8_t byte) const {
  const std::optional<std::span<const std::uint8_t>> map = byte_to_class.bytes();
  if (!map || byte >= map->size()) return std::nullopt;
  const std::uint8_t cls = (*map)[byte];
  const auto range = row_of(state);
  const std::optional<std::span<const std::uint8_t>> all = classes.bytes();
  if (!range || !all || range->second > all->size()) return std::nullopt;
  const auto begin = all->begin() + static_cast<std::ptrdiff_t>(range->first);
  const auto end = all->begin() + static_cast<std::ptrdiff_t>(range->second);
  const auto it = std::lower_bound(begin, end, cls);
  if (it == end || *it != cls) return std::nullopt;
  const std::optional<std::int32_t> d = delta(static_cast<std::uint64_t>(it - all->begin()));
  if (!d) return std::nullopt;
  const std::int64_t target = std::int64_t{state} + *d;
  if (target < state_offset || target >= std::int64_t{state_offset} + state_count) return std::nullopt;
  return static_cast<std::uint32_t>(target);
}

std::uint64_t PackedCompressedTransitionSegment::transition_count(std::uint32_t state) const {
  const auto range = row_of(state);
  const std::optional<std::span<const std::uint8_t>> all = classes.bytes();
  if (!range || !all) return 0;
  std::uint64_t n = 0;
  for (std::uint64_t p = range->first; p < range->second && p < all->size(); ++p) {
    const std::uint8_t cls = (*all)[p];
    if (cls < class_members->size()) n += (*class_members)[cls].size();
  }
  return n;
}

void PackedCompressedTransitionSegment::fill_transition_row(std::uint32_t state,
                                                            std::span<std::uint32_t, 256> row) const {
  std::fill(row.begin(), row.end(), 0xFFFFFFFFu);
  const auto range = row_of(state);
  const std::optional<std::span<const std::uint8_t>> all = classes.bytes();
  if (!range || !all) return;
  for (std::uint64_t p = range->first; p < range->second && p < all->size(); ++p) {
    const std::uint8_t cls = (*all)[p];
    const std::optional<std::int32_t> d = delta(p);
    if (cls >= class_members->size() || !d) continue;
    const std::uint32_t target = state + static_cast<std::uint32_t>(*d);
    for (std::uint8_t byte : (*class_members)[cls]) row[byte] = target;
  }
}

std::vector<CharTransition> PackedCompressedTransitionSegment::expanded_entries(std::uint32_t state) const {
  std::array<std::uint32_t, 256> row;
  fill_transition_row(state, row);
  std::vector<CharTransition> out;
  for (unsigned b = 0; b < 256; ++b) {
    if (row[b] != 0xFFFFFFFFu) out.push_back({static_cast<std::uint8_t>(b), row[b]});
  }
  return out;
}

base::U8Set PackedCompressedTransitionSegment::self_loop_bytes(std::uint32_t state) const {
  base::U8Set bytes;
  const auto range = row_of(state);
  const std::optional<std::span<const std::uint8_t>> all = classes.bytes();
  if (!range || !all) return bytes;
  for (std::uint64_t p = range->first; p < range->second && p < all->size(); ++p) {
    const std::uint8_t cls = (*all)[p];
    if (cls >= class_members->size() || delta(p) != 0) continue;
    for (std::uint8_t byte : (*class_members)[cls]) bytes.insert(byte);
  }
  return bytes;
}

CompressedTransitionSegment PackedCompressedTransitionSegment::to_compressed_segment() const {
  CompressedTransitionSegment out;
  out.state_offset = state_offset;
  out.state_count = state_count;
  out.expanded_transition_count = expanded_transition_count;
  out.class_members = class_members;
  const std::optional<std::span<const std::uint8_t>> map = byte_to_class.bytes();
  const std::optional<std::span<const std::uint8_t>> all = classes.bytes();
  QUENLOR_INVARIANT(map && all, "validated packed segment covers every state");
  out.byte_to_class = SharedTable<std::uint8_t>(std::vector<std::uint8_t>(map->begin(), map->end()));
  std::vector<std::uint32_t> offsets{0};
  offsets.reserve(std::size_t{state_count} + 1);
  std::vector<std::uint8_t> entry_classes;
  std::vector<std::uint32_t> targets;
  for (std::uint32_t i = 0; i < state_count; ++i) {
    const std::optional<std::uint32_t> row = row_ids.get(i);
    QUENLOR_INVARIANT(row && std::uint64_t{*row} + 1 < row_offsets.size(), "validated packed segment covers every state");
    for (std::uint64_t p = row_offsets[*row]; p < row_offsets[*row + 1]; ++p) {
      const std::optional<std::int32_t> d = delta(p);
      QUENLOR_INVARIANT(d.has_value() && p < all->size(), "validated packed segment has every delta");
      const std::int64_t local = std::int64_t{i} + *d;
      QUENLOR_INVARIANT(local >= 0 && local < state_count, "packed segment target must remain in its component");
      entry_classes.push_back((*all)[p]);
      targets.push_back(static_cast<std::uint32_t>(local));
    }
    QUENLOR_INVARIANT(targets.size() <= std::numeric_limits<std::uint32_t>::max(),
                      "compressed segment entry count exceeds u32");
    offsets.push_back(static_cast<std::uint32_t>(targets.size()));
  }
  out.row_offsets = SharedTable<std::uint32_t>(std::move(offsets));
  out.entries = CompressedTransitionEntries::from_parts(std::move(entry_classes), std::move(targets));
  return out;
}

}  // namespace quenlor::lexer
