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
#include <memory>
#include <string>
#include <span>
#include <vector>

#include "quenlor/artifact_bytes/backing.h"
#include "quenlor/invariant/expected.h"
#include "quenlor/base/record.h"
#include "quenlor/weight/runtime_pool.h"
#include "quenlor/weight/weight.h"
#include "runtime/static_mask/tables/static_tables.h"

namespace quenlor::runtime::save {

// What one save needs: the pool of the owned maps, empty when the packed
// form is present (its kept blob and ids serve instead).
std::vector<weight::Weight> non_dwa_weight_save_pool(const static_mask::StaticMaskTables& tables);

// The weights section: a copy of the kept blob when packed, else the pool
// of `non_dwa_weight_save_pool` packed.
std::vector<std::uint8_t> encode_non_dwa_weights_section(const static_mask::StaticMaskTables& tables,
                                                         std::span<const weight::Weight> pool);

// The top-accept weights, their parts and the direct-regular completions,
// then (elsewhere in the record) the possible matches. Each writer opens
// the pooled encode context for its own weights on this thread and closes
// it before returning, so fields written between the two stay inline: with
// the packed form the ids come off the packed maps (their first run, then
// the rest), else each weight is its position in `pool`, which must be
// `non_dwa_weight_save_pool` of the same tables.
void write_top_accept_weight_maps(const static_mask::StaticMaskTables& tables, std::span<const weight::Weight> pool,
                                  base::RecordWriter& out);
void write_possible_match_weight_map(const static_mask::StaticMaskTables& tables,
                                     std::span<const weight::Weight> pool, base::RecordWriter& out);

// The run-time pool over a loaded weights section, viewing the section's
// bytes in the backing (the pool keeps the backing alive). Errors: "weights
// section lies outside the artifact" and the pool reader's framing errors.
Expected<std::shared_ptr<const weight::PackedRuntimeWeightPool>, std::string> non_dwa_weight_pool_from_section(
    const artifact_bytes::Window<std::uint8_t>& section);

// The readers of the two writers above, into the tables' owned maps (every
// value the empty placeholder weight). Each records the ids it reads, ids
// below `pool_weights` (the weights section's weight count), appending them
// to `ids`, under a deferred decode state of its own. They raise
// `artifact::record_io::RecordReadError`: the record's own messages,
// "invalid deferred pooled Weight index" for an id past the pool, and
// "non-DWA weight map keys are not ascending" for repeated or unordered keys.
void read_top_accept_weight_maps(base::RecordReader& in, std::uint32_t pool_weights,
                                 static_mask::StaticMaskTables& tables, std::vector<std::uint32_t>& ids);
void read_possible_match_weight_map(base::RecordReader& in, std::uint32_t pool_weights,
                                    static_mask::StaticMaskTables& tables, std::vector<std::uint32_t>& ids);

}  // namespace quenlor::runtime::save
