// A weight inside a record of the fixed-width record encoding.
//
// Two forms, told apart only by the reading thread's context:
//  - inline: the full flag (u8 0/1), a u64 entry count, and per entry its
//    first and last TSID (u32 each), a u64 range count and the token ranges
//    as (first, last) u32 pairs; the full weight is 01 and eight zero bytes;
//  - pooled: a u32 index into the weight table that the artifact stores once
//    as a weight pool (pooled_codec.h).
// While an encode context is open on a thread, every weight it writes is
// written as its pool index; while a decode context (a decoded table) or the
// deferred state (a count only) is open, every weight it reads is an index,
// resolved at once or only recorded. Contexts are per thread and never seen
// by other threads; the saver and loader open and end them around the
// records they encode or decode on that thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "absl/types/span.h"
#include "quenlor/invariant/expected.h"
#include "quenlor/base/record.h"
#include "quenlor/weight/weight.h"

namespace quenlor::weight {

struct WeightSerdeEntry {
  std::array<std::uint32_t, 2> tsid;                 // first, last (inclusive)
  std::vector<std::array<std::uint32_t, 2>> tokens;  // ascending (first, last) ranges
  friend bool operator==(const WeightSerdeEntry&, const WeightSerdeEntry&) = default;
};

// The inline value of a weight; no entries for the full weight.
struct WeightSerde {
  bool full = false;
  std::vector<WeightSerdeEntry> entries;
  friend bool operator==(const WeightSerde&, const WeightSerde&) = default;
};

// The interned weight of inline entries; entries with no tokens are dropped.
// Ranges out of order, overlapping or touching (and touching entries with
// equal sets) are refused.
Expected<Weight, std::string> weight_from_serde_entries(const std::vector<WeightSerdeEntry>& entries);

// The form the thread's context selects. A pooled write of a weight the
// context does not know fails with "Weight missing from active pooled
// serialization context".
Expected<void, std::string> write_weight(base::RecordWriter& out, const Weight& w);
Expected<Weight, std::string> read_weight(base::RecordReader& in);
// The inline form whatever the context.
void write_inline_weight(base::RecordWriter& out, const Weight& w);

// Encode context: the identity map of a table (the caller keeps the table's
// weights alive until the end; a weight listed twice keeps its last
// position), or a ready list of indices handed out in order whatever weight
// is written. Beginning a second one on a thread is a broken invariant; so
// is ending a ready list before every index was handed out.
void begin_pooled_weight_serde_encode(absl::Span<const Weight> table);
void begin_pooled_weight_serde_encode_ids(std::vector<std::uint32_t> ids);
bool pooled_weight_serde_encode_enabled();
std::optional<std::uint32_t> pooled_weight_serde_encode_index(const Weight& w);
void end_pooled_weight_serde_encode();

// Decode context: a decoded table (owned by the context), and the deferred
// state, which records indices below its limit and hands out the empty
// weight as a placeholder. Ending the decode context ends both; the recorded
// list stays until taken or until the next deferred begin.
void begin_pooled_weight_serde_decode(std::vector<Weight> table);
void begin_pooled_weight_serde_deferred_decode(std::uint32_t count);
bool pooled_weight_serde_decode_enabled();
std::optional<Weight> pooled_weight_serde_decode_index(std::uint32_t index);
std::optional<Weight> pooled_weight_serde_deferred_decode_index(std::uint32_t index);
std::vector<std::uint32_t> take_pooled_weight_serde_deferred_ids();
void end_pooled_weight_serde_decode();

// Record-reading helpers shared with the other records that hold weights:
// a bool byte (0 or 1), and how many elements a declared count may reserve
// ahead (at most 1 MiB worth).
Expected<bool, std::string> read_record_bool(base::RecordReader& in);
std::size_t record_reserve_cap(std::uint64_t count, std::size_t element_bytes);

}  // namespace quenlor::weight
