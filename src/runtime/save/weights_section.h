// The non-DWA weights of a static constraint in its artifact.
//
// The weights section is the pool of distinct weights as a "WPL3" blob; the
// core record writes each weight of the four maps as its 4-byte pool id, in
// the canonical order (packed_non_dwa_weights.h). A constraint carrying a
// packed form writes back the blob it keeps, byte for byte, and its ids off
// the packed maps; any other writes the pool of its owned maps. The load
// reads the core's ids without resolving them and attaches the packed form
// over the section (attach_packed_non_dwa_weights).
//
// In the core record the maps sit in two places: the top-accept weights,
// their parts and the direct-regular completions together, the possible
// matches further on. Each map is a u64 count and its (key, value) pairs in
// ascending key order; keys are i32 for the first two maps and u32 for the
// others; a part list is a u64 count and its weights.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "quenlor/lexer/record.h"
#include "quenlor/weight/weight.h"
#include "runtime/static_mask/static_tables.h"

namespace quenlor::runtime::save {

// What one save needs: the pool of the owned maps, empty when the packed
// form is present (its kept blob and ids serve instead).
std::vector<weight::Weight> non_dwa_weight_save_pool(const static_mask::StaticMaskTables& tables);

// The weights section: a copy of the kept blob when packed, else the pool
// of `non_dwa_weight_save_pool` packed.
std::vector<std::uint8_t> encode_non_dwa_weights_section(const static_mask::StaticMaskTables& tables,
                                                         std::span<const weight::Weight> pool);

// Opens, on this thread, the pooled encode context under which the core
// record is written, and closes it on destruction: the packed ids in order
// when packed, else the identity map of `pool` (which must outlive the
// scope). Every weight written while it is open is an id, so only the four
// maps may be written inside it; writing fewer weights than the packed ids
// is a broken invariant at the close.
class NonDwaWeightEncodeScope {
 public:
  NonDwaWeightEncodeScope(const static_mask::StaticMaskTables& tables, std::span<const weight::Weight> pool);
  ~NonDwaWeightEncodeScope();
  NonDwaWeightEncodeScope(const NonDwaWeightEncodeScope&) = delete;
  NonDwaWeightEncodeScope& operator=(const NonDwaWeightEncodeScope&) = delete;
};

// The top-accept weights, their parts and the direct-regular completions.
void write_top_accept_weight_maps(const static_mask::StaticMaskTables& tables, lexer::RecordWriter& out);
// The possible matches.
void write_possible_match_weight_map(const static_mask::StaticMaskTables& tables, lexer::RecordWriter& out);

// Opens, on this thread, the deferred decode state that records the ids read
// below `pool_weights` (the weights section's weight count) and hands out
// empty weights; closes it on destruction.
class NonDwaWeightDecodeScope {
 public:
  explicit NonDwaWeightDecodeScope(std::uint32_t pool_weights);
  ~NonDwaWeightDecodeScope();
  NonDwaWeightDecodeScope(const NonDwaWeightDecodeScope&) = delete;
  NonDwaWeightDecodeScope& operator=(const NonDwaWeightDecodeScope&) = delete;
  // The ids read so far, canonical order; taken once.
  std::vector<std::uint32_t> take_ids();
};

// The readers of the two writers above, into the tables' owned maps. They
// raise `artifact::record_io::RecordReadError`: the record's own messages,
// "invalid deferred pooled Weight index" for an id past the pool, and
// "non-DWA weight map keys are not ascending" for repeated or unordered keys.
void read_top_accept_weight_maps(lexer::RecordReader& in, static_mask::StaticMaskTables& tables);
void read_possible_match_weight_map(lexer::RecordReader& in, static_mask::StaticMaskTables& tables);

}  // namespace quenlor::runtime::save
