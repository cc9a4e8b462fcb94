// The record form of compressed transition segments, inside the plain and
// compact tokenizer fields, the packed artifact and the segmented layout.
//
// A segment is its state range, its byte-to-class table, the member bytes of
// each class, its row offsets, its (class, local target) entries as one
// sequence of pairs, and its expanded transition count. The reader checks
// only the framing (counts against the bytes left, so a forged count
// allocates nothing); the ranges are checked where the segments are used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "quenlor/invariant/expected.h"
#include "quenlor/lexer/tokenizer/compressed_segment.h"
#include "quenlor/base/record.h"

namespace quenlor::lexer {

// A u64 count, then that many byte lists (a segment's class members, the
// packed artifact's byte rows); a forged count allocates nothing.
Expected<std::vector<std::vector<std::uint8_t>>, std::string> read_byte_lists(base::RecordReader& in);

void write_compressed_segment_record(const CompressedTransitionSegment& segment, base::RecordWriter& out);
Expected<CompressedTransitionSegment, std::string> read_compressed_segment_record(base::RecordReader& in);
// Exact bytes the writer appends.
std::size_t compressed_segment_record_size(const CompressedTransitionSegment& segment);

// A u64 count, then the records.
void write_compressed_segment_list(std::span<const CompressedTransitionSegment> segments, base::RecordWriter& out);
Expected<std::vector<CompressedTransitionSegment>, std::string> read_compressed_segment_list(base::RecordReader& in);
std::size_t compressed_segment_list_size(std::span<const CompressedTransitionSegment> segments);

// Every segment's range fits u32 and ends at or before `state_count`;
// otherwise the compact artifact's error text.
Expected<void, std::string> validate_segment_ranges(std::span<const CompressedTransitionSegment> segments,
                                                    std::uint64_t state_count);

// Every row of every segment lies in its entries, every class and target in
// its segment, classes ascend within a row: what stepping through a segment
// relies on. "invalid compressed tokenizer segment rows" otherwise.
Expected<void, std::string> validate_segment_rows(std::span<const CompressedTransitionSegment> segments);

}  // namespace quenlor::lexer
