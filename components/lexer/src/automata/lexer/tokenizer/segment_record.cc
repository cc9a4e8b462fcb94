// Compressed transition segment records; see segment_record.h.
#include "quenlor/lexer/tokenizer/segment_record.h"

#include <string>

namespace quenlor::lexer {

void write_compressed_segment_record(const CompressedTransitionSegment& segment, base::RecordWriter& out) {
  out.u32(segment.state_offset);
  out.u32(segment.state_count);
  out.u8s(segment.byte_to_class.span());
  const std::size_t classes = segment.class_members ? segment.class_members->size() : 0;
  out.u64(classes);
  for (std::size_t c = 0; c < classes; ++c) {
    const std::vector<std::uint8_t>& members = (*segment.class_members)[c];
    out.u8s(members);
  }
  out.u32s(segment.row_offsets.span());
  const std::size_t entries = segment.entries.classes.size();
  out.u64(entries);
  for (std::size_t i = 0; i < entries; ++i) {
    out.u8(segment.entries.classes[i]);
    out.u32(segment.entries.targets[i]);
  }
  out.u64(segment.expanded_transition_count);
}

std::size_t compressed_segment_record_size(const CompressedTransitionSegment& segment) {
  std::size_t n = 48 + segment.byte_to_class.size() + 4 * segment.row_offsets.size() +
                  5 * segment.entries.classes.size();
  if (segment.class_members) {
    for (const std::vector<std::uint8_t>& members : *segment.class_members) n += 8 + members.size();
  }
  return n;
}

Expected<std::vector<std::vector<std::uint8_t>>, std::string> read_byte_lists(base::RecordReader& in) {
  auto count = in.count(8);
  if (!count) return Unexpected(std::move(count.error()));
  std::vector<std::vector<std::uint8_t>> lists;
  lists.reserve(*count);
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto list = in.u8s();
    if (!list) return Unexpected(std::move(list.error()));
    lists.push_back(std::move(*list));
  }
  return lists;
}

Expected<CompressedTransitionSegment, std::string> read_compressed_segment_record(base::RecordReader& in) {
  CompressedTransitionSegment segment;
  auto offset = in.u32();
  if (!offset) return Unexpected(std::move(offset.error()));
  auto count = in.u32();
  if (!count) return Unexpected(std::move(count.error()));
  segment.state_offset = *offset;
  segment.state_count = *count;
  auto byte_to_class = in.u8s();
  if (!byte_to_class) return Unexpected(std::move(byte_to_class.error()));
  segment.byte_to_class = SharedTable<std::uint8_t>(std::move(*byte_to_class));
  auto members = read_byte_lists(in);
  if (!members) return Unexpected(std::move(members.error()));
  segment.class_members = std::make_shared<const std::vector<std::vector<std::uint8_t>>>(std::move(*members));
  auto row_offsets = in.u32s();
  if (!row_offsets) return Unexpected(std::move(row_offsets.error()));
  segment.row_offsets = SharedTable<std::uint32_t>(std::move(*row_offsets));
  auto entries = in.count(5);
  if (!entries) return Unexpected(std::move(entries.error()));
  std::vector<std::uint8_t> entry_classes;
  std::vector<std::uint32_t> targets;
  entry_classes.reserve(*entries);
  targets.reserve(*entries);
  for (std::uint64_t i = 0; i < *entries; ++i) {
    entry_classes.push_back(*in.u8());
    targets.push_back(*in.u32());
  }
  segment.entries = CompressedTransitionEntries::from_parts(std::move(entry_classes), std::move(targets));
  auto expanded = in.u64();
  if (!expanded) return Unexpected(std::move(expanded.error()));
  segment.expanded_transition_count = *expanded;
  return segment;
}

void write_compressed_segment_list(std::span<const CompressedTransitionSegment> segments, base::RecordWriter& out) {
  out.u64(segments.size());
  for (const CompressedTransitionSegment& segment : segments) write_compressed_segment_record(segment, out);
}

Expected<std::vector<CompressedTransitionSegment>, std::string> read_compressed_segment_list(base::RecordReader& in) {
  // A record is at least its two u32 fields, four counts and the total.
  auto n = in.count(48);
  if (!n) return Unexpected(std::move(n.error()));
  std::vector<CompressedTransitionSegment> out;
  out.reserve(*n);
  for (std::uint64_t i = 0; i < *n; ++i) {
    auto segment = read_compressed_segment_record(in);
    if (!segment) return Unexpected(std::move(segment.error()));
    out.push_back(std::move(*segment));
  }
  return out;
}

std::size_t compressed_segment_list_size(std::span<const CompressedTransitionSegment> segments) {
  std::size_t n = 8;
  for (const CompressedTransitionSegment& segment : segments) n += compressed_segment_record_size(segment);
  return n;
}

Expected<void, std::string> validate_segment_ranges(std::span<const CompressedTransitionSegment> segments,
                                                    std::uint64_t state_count) {
  for (const CompressedTransitionSegment& segment : segments) {
    const std::uint64_t end = std::uint64_t{segment.state_offset} + segment.state_count;
    if (end > 0xFFFFFFFFu) return Unexpected(std::string("compressed tokenizer segment state range overflow"));
    if (end > state_count) {
      return Unexpected("compressed tokenizer segment ends at " + std::to_string(end) + ", beyond " +
                        std::to_string(state_count) + " states");
    }
  }
  return {};
}

Expected<void, std::string> validate_segment_rows(std::span<const CompressedTransitionSegment> segments) {
  const Unexpected<std::string> invalid(std::string("invalid compressed tokenizer segment rows"));
  for (const CompressedTransitionSegment& segment : segments) {
    const std::size_t classes = segment.class_members ? segment.class_members->size() : 0;
    const std::size_t entries = segment.entries.classes.size();
    if (segment.entries.targets.size() != entries || segment.row_offsets.size() != std::size_t{segment.state_count} + 1) {
      return invalid;
    }
    for (std::uint8_t c : segment.byte_to_class) {
      if (c >= classes) return invalid;
    }
    for (std::size_t c = 0; c < classes; ++c) {
      for (std::uint8_t b : (*segment.class_members)[c]) {
        if (b >= segment.byte_to_class.size() || segment.byte_to_class[b] != c) return invalid;
      }
    }
    for (std::uint32_t l = 0; l < segment.state_count; ++l) {
      const std::uint32_t begin = segment.row_offsets[l], end = segment.row_offsets[l + 1];
      if (end < begin || end > entries) return invalid;
      for (std::uint32_t p = begin; p < end; ++p) {
        if (segment.entries.classes[p] >= classes || segment.entries.targets[p] >= segment.state_count) return invalid;
        if (p > begin && segment.entries.classes[p - 1] >= segment.entries.classes[p]) return invalid;
      }
    }
  }
  return {};
}

}  // namespace quenlor::lexer
