// Compressed transition segments: lookup, expansion to byte rows and
// materialization into a plain DFA.
//
// A row is found through row_offsets and a byte's class through
// byte_to_class; the class is then binary-searched among the row's strictly
// increasing classes. Expansion goes through a class-indexed table so that
// bytes come out in increasing order without a sort. Inconsistent arrays are
// internal invariant failures: the segment was built (or validated on load)
// with every row inside its entries and every class below class_members.
#include "quenlor/lexer/tokenizer/compressed_segment.h"

#include <algorithm>
#include <array>
#include <string>

#include "quenlor/lexer/dfa.h"

namespace quenlor::lexer {

CompressedTransitionEntries CompressedTransitionEntries::from_parts(std::vector<std::uint8_t> classes,
                                                                    std::vector<std::uint32_t> targets) {
  QUENLOR_INVARIANT(classes.size() == targets.size(),
                    "compressed transition entries need one target per class: " + std::to_string(classes.size()) +
                        " != " + std::to_string(targets.size()));
  classes.shrink_to_fit();
  targets.shrink_to_fit();
  return {SharedTable<std::uint8_t>(std::move(classes)), SharedTable<std::uint32_t>(std::move(targets))};
}

std::pair<std::uint32_t, std::uint32_t> CompressedTransitionSegment::row_range(std::uint32_t local) const {
  QUENLOR_INVARIANT(std::size_t{local} + 1 < row_offsets.size(),
                    "index out of bounds: compressed segment has no row for local state " + std::to_string(local));
  const std::uint32_t begin = row_offsets[local];
  const std::uint32_t end = row_offsets[local + 1];
  QUENLOR_INVARIANT(begin <= end && end <= entries.classes.size() && end <= entries.targets.size(),
                    "index out of bounds: compressed segment row outside its entries");
  return {begin, end};
}

std::optional<std::uint32_t> CompressedTransitionSegment::local_transition(std::uint32_t local,
                                                                           std::uint8_t byte) const {
  QUENLOR_INVARIANT(byte < byte_to_class.size(), "index out of bounds: byte beyond the segment's class table");
  const std::uint8_t cls = byte_to_class[byte];
  const auto [begin, end] = row_range(local);
  const std::span<const std::uint8_t> classes = entries.classes.span().subspan(begin, end - begin);
  const auto it = std::lower_bound(classes.begin(), classes.end(), cls);
  if (it == classes.end() || *it != cls) return std::nullopt;
  return entries.targets[begin + static_cast<std::uint32_t>(it - classes.begin())];
}

std::uint64_t CompressedTransitionSegment::transition_count(std::uint32_t state) const {
  const auto [begin, end] = row_range(state - state_offset);
  std::uint64_t count = 0;
  for (std::uint32_t p = begin; p < end; ++p) {
    const std::uint8_t cls = entries.classes[p];
    QUENLOR_INVARIANT(cls < class_members->size(), "index out of bounds: compressed segment class");
    count += (*class_members)[cls].size();
  }
  return count;
}

std::vector<CharTransition> CompressedTransitionSegment::expanded_entries(std::uint32_t state) const {
  const auto [begin, end] = row_range(state - state_offset);
  std::array<std::uint32_t, 256> by_class;
  by_class.fill(DEAD_TRANSITION_TARGET);
  std::size_t capacity = 0;
  for (std::uint32_t p = begin; p < end; ++p) {
    const std::uint8_t cls = entries.classes[p];
    QUENLOR_INVARIANT(cls < class_members->size(), "index out of bounds: compressed segment class");
    by_class[cls] = entries.targets[p];
    capacity += (*class_members)[cls].size();
  }
  std::vector<CharTransition> out;
  out.reserve(capacity);
  const std::size_t bytes = std::min<std::size_t>(byte_to_class.size(), 256);
  for (std::size_t b = 0; b < bytes; ++b) {
    const std::uint32_t local = by_class[byte_to_class[b]];
    if (local != DEAD_TRANSITION_TARGET) out.push_back({static_cast<std::uint8_t>(b), state_offset + local});
  }
  return out;
}

void CompressedTransitionSegment::fill_transition_row(std::uint32_t state, std::span<std::uint32_t, 256> row) const {
  std::fill(row.begin(), row.end(), DEAD_TRANSITION_TARGET);
  transitions_satisfy(state, [&](std::uint8_t byte, std::uint32_t target) {
    row[byte] = target;
    return true;
  });
}

base::U8Set CompressedTransitionSegment::self_loop_bytes(std::uint32_t state) const {
  const std::uint32_t local = state - state_offset;
  const auto [begin, end] = row_range(local);
  base::U8Set bytes;
  for (std::uint32_t p = begin; p < end; ++p) {
    if (entries.targets[p] != local) continue;
    const std::uint8_t cls = entries.classes[p];
    QUENLOR_INVARIANT(cls < class_members->size(), "index out of bounds: compressed segment class");
    for (std::uint8_t byte : (*class_members)[cls]) bytes.insert(byte);
  }
  return bytes;
}

void CompressedTransitionSegment::materialize_into_dfa(DFA& dfa) const {
  for (std::uint32_t local = 0; local < state_count; ++local) {
    const std::uint32_t state = state_offset + local;
    dfa.set_transitions_from_sorted_entries(state, expanded_entries(state));
  }
}

}  // namespace quenlor::lexer
