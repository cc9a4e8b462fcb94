// Pooling, packing and unpacking of a static constraint's non-DWA weights.
//
// The four maps are always visited in one canonical order: the top-accept
// weights, their parts (each list in stored order), the direct-regular
// completions, then the possible matches, each map by ascending key. The
// pool lists each distinct weight once, by identity (two equal weights that
// are distinct objects are two entries), in order of first visit; the id
// list holds one pool id per visited weight in that order. The artifact's
// weights section is the pool as a "WPL3" blob, and the core record names
// each weight by its id.
//
// A packed form (packed_weight_tables.h) is attached to large compiled
// constraints and to every loaded one; it only ever replaces the tables'
// `packed_non_dwa_weights` whole, leaving the owned maps as they are.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quenlor/invariant/expected.h"
#include "quenlor/weight/runtime_pool.h"
#include "quenlor/weight/weight.h"
#include "runtime/constraint/constraint.h"
#include "runtime/static_mask/tables/static_tables.h"

namespace quenlor::runtime::static_mask {

// Compaction packs once the range entries of the distinct non-full weights
// exceed this.
inline constexpr std::uint64_t kNonDwaWeightCompactRangeEntries = 99'999;
// From this many ids on, attach builds its maps on the data-parallel pool.
inline constexpr std::size_t kParallelAttachIds = 1'024;

struct SerializedWeightPool {
  std::vector<weight::Weight> pool;  // extra references, nothing copied
  std::vector<std::uint32_t> ids;    // canonical order
};

// f(const weight::Weight&) per weight of the owned maps, canonical order.
template <typename F>
void for_each_non_dwa_weight(const StaticMaskTables& tables, F&& f) {
  for (const auto& [key, w] : tables.parser_top_accept) f(w);
  for (const auto& [key, parts] : tables.parser_top_accept_parts) {
    for (const weight::Weight& w : parts) f(w);
  }
  for (const auto& [key, w] : tables.direct_regular_l1_complete_by_terminal) f(w);
  for (const auto& [key, w] : tables.possible_matches) f(w);
}

// How many ids the owned maps take; none on overflow.
std::optional<std::size_t> non_dwa_weight_id_count(const StaticMaskTables& tables);

// Never fails.
SerializedWeightPool constraint_serialized_weight_pool_with_ids(const StaticMaskTables& tables);

// The id list read off the packed maps along the owned keys; none without a
// packed form. Keys the packed form lacks, or a part list of another
// length, are broken invariants.
std::optional<std::vector<std::uint32_t>> packed_constraint_serialized_weight_ids(const StaticMaskTables& tables);

// Builds the packed form from `ids` (canonical order) over `pool` and
// installs it with an empty final-mask cache. Errors: "packed Weight id
// count overflow", "packed Weight id count mismatch: expected {}, found {}";
// on error nothing changes. Ids are not checked against the pool here:
// lookups skip ids past it, and materializing refuses them.
Expected<void, std::string> attach_packed_non_dwa_weights(StaticMaskTables& tables,
                                                          std::shared_ptr<const weight::PackedRuntimeWeightPool> pool,
                                                          std::vector<std::uint32_t> ids);
// The same on a constraint nobody shares yet: its tables are copied (rows
// and sets stay shared), the copy is attached and installed.
Expected<void, std::string> attach_packed_non_dwa_weights(Constraint& constraint,
                                                          std::shared_ptr<const weight::PackedRuntimeWeightPool> pool,
                                                          std::vector<std::uint32_t> ids);

// Attaches a packed form built from the owned maps when their distinct
// non-full weights hold more than 99,999 range entries and none is attached
// yet; answers whether it attached.
bool compact_large_non_dwa_weight_runtime(StaticMaskTables& tables);
// The same on a constraint nobody shares yet; an attached form is followed
// by its final-mask cache, as a load would build it.
bool compact_large_non_dwa_weight_runtime(Constraint& constraint);

// Replaces the owned values by the pooled weights and drops the packed form
// (gone also on failure). Errors: the pool reader's, "packed non-DWA Weight
// id {} is out of range" (maps finished before it stay installed).
Expected<void, std::string> materialize_non_dwa_weights(StaticMaskTables& tables);

}  // namespace quenlor::runtime::static_mask
