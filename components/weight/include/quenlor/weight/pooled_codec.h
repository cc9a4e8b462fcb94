// The weight pool: a table of weights as one self-contained byte blob.
//
// Every token set the weights use is written once, as a length-prefixed
// body, and the weights name their sets by pool index; a weight's position
// in the blob is the index by which records refer to it. The writer emits
// "WPL3"; the reader also takes the older "WPL2" (weights split into a pooled
// TSID geometry and one set index per geometry range) and "WPL1" (bodies
// written inline, without length prefixes).
//
//   "WPL3"  S  S x (len, token-set body)  W  W x (len, weight body)
//   token-set body: R, then R (gap u64, length u32) pairs
//   weight body:    01 (full) | 00 E, then E (gap u64, length u32, set u32)
//
// All integers are unsigned LEB128. Ranges are inclusive; the first starts
// at its gap, each further one at the previous end + 1 + gap. Decoded sets
// and weights are artifact-local (never interned): one shared set per pooled
// set, shared by every weight naming it. Sections of 256 bodies or more are
// decoded on the data-parallel pool when it has two threads or more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "absl/types/span.h"
#include "quenlor/invariant/expected.h"
#include "quenlor/weight/weight.h"

namespace quenlor::weight {

using PoolBytes = absl::Span<const std::uint8_t>;

// Writes the table in order, pooling token sets by identity in order of
// first use; a weight listed twice is written twice. Never fails.
std::vector<std::uint8_t> pack_pooled_weights(absl::Span<const Weight> weights);

// Dispatches on the magic. QUENLOR_PROFILE_SERIALIZATION (presence, read at
// every call) prints one "[quenlor/profile][pooled_weight_load]" line after a
// successful read.
Expected<std::vector<Weight>, std::string> unpack_pooled_weights(PoolBytes bytes);
// The per-format readers; `bytes` is the whole blob, magic included.
Expected<std::vector<Weight>, std::string> unpack_pooled_weights_v1(PoolBytes bytes);
Expected<std::vector<Weight>, std::string> unpack_pooled_weights_v2(PoolBytes bytes);
Expected<std::vector<Weight>, std::string> unpack_pooled_weights_v3(PoolBytes bytes);

// Varint reads at a caller-owned cursor; a failure leaves it unchanged.
Expected<std::uint32_t, std::string> pooled_take_var_u32(PoolBytes bytes, std::size_t& pos);
Expected<std::uint64_t, std::string> pooled_take_var_u64(PoolBytes bytes, std::size_t& pos);
// `count` length-prefixed bodies (views into `bytes`); `label` names the
// section in the messages ("Weight-pool token set", ...).
Expected<std::vector<PoolBytes>, std::string> pooled_take_length_prefixed_slices(PoolBytes bytes, std::size_t& pos,
                                                                                 std::uint32_t count,
                                                                                 const char* label);

struct DecodedPooledTokenSet {
  SharedTokenSet set;
  std::uint32_t range_count = 0;  // as declared
};
struct DecodedPooledWeight {
  Weight weight;
  std::uint32_t entry_count = 0;  // 0 for the full and the empty weight
};
using PooledGeometry = std::vector<U32Range>;

Expected<DecodedPooledTokenSet, std::string> decode_pooled_token_set_v2(PoolBytes body);
Expected<PooledGeometry, std::string> decode_pooled_geometry_v2(PoolBytes body);
Expected<DecodedPooledWeight, std::string> decode_pooled_weight_v2(PoolBytes body,
                                                                  absl::Span<const SharedTokenSet> sets,
                                                                  absl::Span<const PooledGeometry> geometries);
Expected<DecodedPooledWeight, std::string> decode_pooled_weight_v3(PoolBytes body,
                                                                  absl::Span<const SharedTokenSet> sets);

// The messages of one kind of (gap, length) range list.
struct GapRangeMessages {
  const char* sum;    // start sum wraps 64 bits
  const char* start;  // start above 0xFFFFFFFF
  const char* end;    // end wraps 32 bits
};
inline constexpr GapRangeMessages kTokenSetGapRanges{
    "overflowing packed token-set range", "overflowing packed token-set start", "overflowing packed token-set end"};
inline constexpr GapRangeMessages kGeometryGapRanges{"overflowing packed weight geometry",
                                                     "overflowing packed weight geometry start",
                                                     "overflowing packed weight geometry end"};

// One (gap, length) range after `next` (0 first, else the previous end + 1).
// The varints go through the caller's readers, whose messages name its
// format; a range leaving the u32 domain fails with `m`.
template <typename TakeU64, typename TakeU32>
Expected<U32Range, std::string> take_gap_range(PoolBytes bytes, std::size_t& pos, std::uint64_t next,
                                               const GapRangeMessages& m, TakeU64&& take_u64, TakeU32&& take_u32) {
  using Fail = Unexpected<std::string>;
  auto gap = take_u64(bytes, pos);
  if (!gap) return Fail(std::move(gap.error()));
  if (*gap > UINT64_MAX - next) return Fail(m.sum);
  const std::uint64_t start = next + *gap;
  if (start > 0xFFFFFFFFu) return Fail(m.start);
  auto len = take_u32(bytes, pos);
  if (!len) return Fail(std::move(len.error()));
  if (*len > 0xFFFFFFFFu - start) return Fail(m.end);
  return U32Range{static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(start + *len)};
}

// Our refusals of ranges the writers never produce.
inline constexpr const char* kTouchingTokenRanges = "packed token set has touching ranges";
inline constexpr const char* kTouchingEqualEntries = "packed weight has touching entries with equal token sets";

}  // namespace quenlor::weight
