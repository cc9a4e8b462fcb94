// A small compressed transition segment shared by the tests of the segmented
// tokenizer and of its saved form.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "quenlor/lexer/compressed_segment.h"

namespace quenlor::lexer::testing {

// Two states over classes {a}, {b,c}, rest: state 0 -a-> 1, -bc-> 0;
// state 1 has an empty row. Class 1 is used by state 0 only.
inline CompressedTransitionSegment small_segment(std::uint32_t offset) {
  CompressedTransitionSegment seg;
  seg.state_offset = offset;
  seg.state_count = 2;
  std::vector<std::uint8_t> byte_to_class(256, 2);
  byte_to_class['a'] = 0;
  byte_to_class['b'] = byte_to_class['c'] = 1;
  std::vector<std::vector<std::uint8_t>> members(3);
  for (int b = 0; b < 256; ++b) members[byte_to_class[b]].push_back(static_cast<std::uint8_t>(b));
  seg.byte_to_class = SharedTable<std::uint8_t>(std::move(byte_to_class));
  seg.class_members = std::make_shared<const std::vector<std::vector<std::uint8_t>>>(std::move(members));
  seg.row_offsets = SharedTable<std::uint32_t>(std::vector<std::uint32_t>{0, 2, 2});
  seg.entries = CompressedTransitionEntries::from_parts({0, 1}, {1, 0});
  seg.expanded_transition_count = 3;
  return seg;
}

}  // namespace quenlor::lexer::testing
