// The huge tokenizer wire form "TKS3" and the compaction into its shape.
//
// A large product tokenizer is a leading run of residual states 0..R-1 with
// flat byte rows, then packed compressed segments (packed_tables.h) covering
// every later state with deduplicated, delta-coded class rows, plus packed
// metadata (deduplicated finalizer and future rows with row ids, sparse
// epsilon lists) for all states. "TKS3" stores exactly that: a 52-byte
// header, fixed-size sections, then one record per segment. The reader
// validates every section before the tokenizer is built; given the artifact
// backing it keeps row ids, byte classes, entry classes and deltas as
// windows into it. The writer declines (none) every other shape; its callers
// then write "TKS2".
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quenlor/artifact_bytes/backing.h"
#include "quenlor/invariant/expected.h"
#include "quenlor/lexer/tokenizer/compressed_segment.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"

namespace quenlor::lexer {

// The rows of one compressed segment deduplicated by (class, target minus
// state), numbered by first use; a delta outside (-32768, 32767] is the
// marker -32768 plus an overflow entry.
struct PackedSegmentBuild {
  std::vector<std::uint32_t> row_ids;
  std::vector<std::uint32_t> row_offsets;
  std::vector<std::uint8_t> classes;
  std::vector<std::int16_t> deltas;
  std::vector<std::uint32_t> overflow_indices;
  std::vector<std::int32_t> overflow_deltas;
};
// None for 2^31 or more states, 256 or more classes, or counts beyond u32.
std::optional<PackedSegmentBuild> packed_segment_build(const CompressedTransitionSegment& segment);

// The "TKS3" bytes of a tokenizer whose compressed segments, or whose packed
// metadata and packed compressed segments, cover one contiguous run of
// states ending at the last one; none for any other shape.
std::optional<std::vector<std::uint8_t>> build_huge_bytes(const Tokenizer& tokenizer);

// `bytes` begins with "TKS3"; with a backing they lie at `offset` inside it.
Expected<Tokenizer, std::string> from_huge_bytes(std::span<const std::uint8_t> bytes,
                                                 const artifact_bytes::BackingRef& backing, std::uint64_t offset);

// Converts a tokenizer whose compressed segments cover at least 100,000
// states (at most 128 terminals, no packed metadata or packed segments yet)
// into packed segments and packed metadata; false, changing nothing, when it
// declines. The DFA is kept. Called once at compile time, before the
// tokenizer is shared.
bool compact_large_runtime(Tokenizer& tokenizer);

}  // namespace quenlor::lexer
