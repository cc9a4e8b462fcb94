// Compressed transition segments for the tests of the segmented tokenizer
// and of its saved form: a builder and a small fixed segment.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "quenlor/lexer/tokenizer/compressed_segment.h"

namespace quenlor::lexer::testing {

// A segment for states offset..offset+count-1 over a byte-to-class map,
// written row by row; `classes` may exceed the classes the map uses (those
// have no bytes).
class SegmentBuilder {
 public:
  SegmentBuilder(std::uint32_t offset, std::uint32_t count, std::vector<std::uint8_t> byte_to_class,
                 std::size_t classes)
      : byte_to_class_(std::move(byte_to_class)), members_(classes) {
    seg_.state_offset = offset;
    seg_.state_count = count;
    for (int b = 0; b < 256; ++b) members_[byte_to_class_[b]].push_back(static_cast<std::uint8_t>(b));
  }

  // An entry of the current row: class `cls` moves to `target`.
  void move(std::uint8_t cls, std::uint32_t target) {
    entry_classes_.push_back(cls);
    targets_.push_back(target);
    expanded_ += members_[cls].size();
  }
  void end_row() { offsets_.push_back(static_cast<std::uint32_t>(targets_.size())); }

  CompressedTransitionSegment finish() && {
    seg_.byte_to_class = SharedTable<std::uint8_t>(std::move(byte_to_class_));
    seg_.class_members = std::make_shared<const std::vector<std::vector<std::uint8_t>>>(std::move(members_));
    seg_.row_offsets = SharedTable<std::uint32_t>(std::move(offsets_));
    seg_.entries = CompressedTransitionEntries::from_parts(std::move(entry_classes_), std::move(targets_));
    seg_.expanded_transition_count = expanded_;
    return std::move(seg_);
  }

 private:
  CompressedTransitionSegment seg_;
  std::vector<std::uint8_t> byte_to_class_;
  std::vector<std::vector<std::uint8_t>> members_;
  std::vector<std::uint32_t> offsets_{0};
  std::vector<std::uint8_t> entry_classes_;
  std::vector<std::uint32_t> targets_;
  std::uint64_t expanded_ = 0;
};

// Two states over classes {a}, {b,c}, rest: state 0 -a-> 1, -bc-> 0;
// state 1 has an empty row. Class 1 is used by state 0 only.
inline CompressedTransitionSegment small_segment(std::uint32_t offset) {
  std::vector<std::uint8_t> byte_to_class(256, 2);
  byte_to_class['a'] = 0;
  byte_to_class['b'] = byte_to_class['c'] = 1;
  SegmentBuilder seg(offset, 2, std::move(byte_to_class), 3);
  seg.move(0, 1);
  seg.move(1, 0);
  seg.end_row();
  seg.end_row();
  return std::move(seg).finish();
}

}  // namespace quenlor::lexer::testing
