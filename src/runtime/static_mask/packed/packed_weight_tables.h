// The packed form of a static constraint's non-DWA weights (top-accept
// weights and their parts, direct-regular completions, possible matches):
// one weight pool read in place plus, per map, the pool id of each key's
// weight. Large compiled constraints and every loaded one carry it beside
// the owned maps, whose keys (and part-list lengths) it mirrors; while it is
// present its ids are the authority for the weight values and the owned
// values may be placeholders.
//
// Beside it sits the final-mask cache of the rebuild: decoded entries of the
// most used pooled weights, and per pooled token set its dense internal
// words and the caller's row (or a marker for the direct-sparse road), so an
// accepting step need not decode ranges. It is filled only within budgets:
// a weight or set it lacks is read from the pool instead, with the same mask.
//
// Both are immutable once installed and shared by every copy of the tables;
// attaching again replaces the whole packed form.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <absl/container/btree_map.h>
#include <absl/container/flat_hash_map.h>

#include "quenlor/weight/runtime_pool.h"
#include "runtime/constraint/runtime_refs.h"
#include "runtime/constraint/token_masks/token_mask_caches.h"

namespace quenlor::runtime::static_mask {

// One pooled token set ready for the caller's mask.
struct CachedFinalMask {
  enum class Kind : std::uint8_t {
    Dense,         // `dense` holds the caller's row
    Sparse,        // `sparse` holds its nonzero words
    DirectSparse,  // small enough to expand token by token at mask time
  };
  Kind kind = Kind::DirectSparse;
  std::vector<std::uint32_t> dense;
  SparseMaskRow sparse;
  // The set's internal tokens as dense words (Dense and Sparse only).
  std::vector<std::uint64_t> internal;
};

struct PackedFinalMaskCache {
  // Pool weight id -> its decoded entries.
  absl::flat_hash_map<std::uint32_t, PackedWeightIndex> indices;
  // Pool token-set id -> its prepared forms.
  absl::flat_hash_map<std::uint32_t, CachedFinalMask> sets;
  std::uint64_t bytes = 0;  // accounted, not measured
  std::uint64_t scanned_entries = 0;
  std::uint64_t scanned_ranges = 0;
  std::uint64_t prefix_entries = 0;

  const CachedFinalMask* set(std::uint32_t id) const {
    const auto it = sets.find(id);
    return it == sets.end() ? nullptr : &it->second;
  }
};

struct PackedNonDwaWeights {
  std::shared_ptr<const PackedFinalMaskCache> final_masks = std::make_shared<const PackedFinalMaskCache>();
  std::shared_ptr<const weight::PackedRuntimeWeightPool> pool;
  absl::btree_map<std::int32_t, std::uint32_t> parser_top_accept;
  absl::btree_map<std::int32_t, std::vector<std::uint32_t>> parser_top_accept_parts;
  absl::btree_map<std::uint32_t, std::uint32_t> direct_regular_l1_complete_by_terminal;
  absl::btree_map<std::uint32_t, std::uint32_t> possible_matches;

  // A pool id as the mask roads read it: the cached decoded entries when
  // the final-mask cache has them, else the pool's weight; none past the
  // pool. The reference borrows this record.
  std::optional<RuntimeWeightRef> resolve(std::uint32_t id) const {
    if (const auto it = final_masks->indices.find(id); it != final_masks->indices.end()) {
      return RuntimeWeightRef::tsid_table(it->second);
    }
    if (id < pool->weight_count()) return RuntimeWeightRef::pooled(*pool, id);
    return std::nullopt;
  }
};

}  // namespace quenlor::runtime::static_mask
