// Per-weight token masks prepared by the static runtime-cache rebuild. Each
// distinct token set a weight of the parser DWA (or a top-level acceptance
// weight) carries, keyed by the address of its shared body, gets the
// cheapest form the mask roads can use:
// - direct sparse: a small final set whose few internal tokens are
//   expanded straight into the caller's mask at run time; nothing stored;
// - dense internal words: the other final sets, and transition sets
//   touching at least 16 dense words;
// - output rows: for final sets with dense words, the expanded caller's row
//   (W u32 words) or, when it is cheap and sparse, its nonzero words.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "runtime/constraint/token_masks/token_mask_caches.h"
#include "runtime/static_mask/tables/static_tables.h"
#include "runtime/switches.h"

namespace quenlor::runtime::static_mask {

using TokenSetKey = const weight::TokenSet*;

struct WeightTokenSetInventory {
  // Sets of final and top-level acceptance weights, in first-seen order.
  std::vector<std::pair<TokenSetKey, weight::SharedTokenSet>> final_sets;
  absl::flat_hash_map<TokenSetKey, weight::SharedTokenSet> transition_sets;
};

// Every set of the owned parser DWA's transition and final weights, then of
// the top-accept weights and their parts (full, empty and repeated weights
// skipped).
WeightTokenSetInventory weight_token_set_inventory(const StaticMaskTables& tables);


// The direct limit for a row of W words: min(W / 2, 2048).
std::uint64_t direct_sparse_limit(std::uint64_t width);

// prefix[i + 1] = prefix[i] + the expansion cost of internal token i: its
// entry count, or a full row W above W / 4 entries.
std::vector<std::uint64_t> direct_sparse_work_prefix(const TokenMaskCaches& caches,
                                                     std::span<const SparseMaskRow> nested, std::uint64_t width);
// (within, work): the set's internal tokens plus their costs, stopping as
// soon as the work passes the limit (work then counts the ranges before).
std::pair<bool, std::uint64_t> direct_sparse_expanded_work_at_most(const weight::TokenSet& set,
                                                                   std::span<const std::uint64_t> prefix,
                                                                   std::uint64_t limit);

struct DirectSparseClassification {
  std::vector<std::pair<TokenSetKey, weight::SharedTokenSet>> fallback;
  absl::flat_hash_set<TokenSetKey> direct;
};
// `enabled` is the switch; the path also needs 1 <= W <= 65535.
DirectSparseClassification classify_direct_sparse_final_sets(
    const TokenMaskCaches& caches, std::span<const SparseMaskRow> nested,
    std::span<const std::pair<TokenSetKey, weight::SharedTokenSet>> final_sets, bool enabled);

// Dense words of every final set not served directly, and of every
// transition set touching at least 16 dense words.
DenseRowMap dense_token_masks_excluding_direct_final(const WeightTokenSetInventory& inventory,
                                                     const absl::flat_hash_set<TokenSetKey>& direct,
                                                     std::size_t dense_words);

struct WeightTokenBufMasks {
  absl::flat_hash_map<TokenSetKey, std::vector<std::uint32_t>> rows;
  absl::flat_hash_map<TokenSetKey, SparseMaskRow> sparse;
};
// Expanded rows of the fallback sets that have dense words and a nonzero
// cost; sparse when W <= 65535, the cost is below W / 2 and so is the entry
// count.
WeightTokenBufMasks weight_token_buf_masks(const TokenMaskCaches& caches,
                                           std::span<const std::pair<TokenSetKey, weight::SharedTokenSet>> fallback,
                                           const DenseRowMap& dense);

}  // namespace quenlor::runtime::static_mask
