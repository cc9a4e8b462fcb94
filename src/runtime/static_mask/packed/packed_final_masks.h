// The final-mask cache of a packed non-DWA weight form: within fixed
// budgets, the decoded entries of the most used acceptance weights and, per
// token set they name, what the accepting mask step needs (the caller's row
// or its nonzero words with the set's internal words, or a marker sending
// small sets down the direct-sparse road). Whatever the budgets leave out
// is read from the pool at mask time with the same result, so the cache
// changes speed, never a mask.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "quenlor/invariant/diagnostics.h"
#include "runtime/constraint/constraint.h"
#include "runtime/constraint/token_masks/token_mask_caches.h"
#include "runtime/static_mask/tables/static_tables.h"

namespace quenlor::runtime::static_mask {

struct PackedFinalMaskLimits {
  static constexpr std::size_t kCandidateWeights = 16'384;
  static constexpr std::size_t kCandidateSets = 16'384;
  static constexpr std::uint64_t kRangeBudget = 262'144;
  static constexpr std::uint64_t kByteBudget = 8'388'608;
  static constexpr std::uint64_t kSetScanStopBytes = 8'388'481;
  static constexpr std::uint64_t kItemOverhead = 128;
  static constexpr std::uint64_t kIndexEntryBytes = 12;
  static constexpr std::size_t kInternalTokenCeiling = 1'048'576;
  static constexpr std::uint64_t kOriginalTokenCeiling = 1ull << 26;
};

// What the builder reads of the constraint.
struct PackedFinalMaskInputs {
  const TokenMaskCaches* caches = nullptr;  // derived caches already built
  std::span<const SparseMaskRow> nested;    // per-token entries when not flat
  std::optional<std::uint32_t> largest_original_token;
  std::size_t internal_tokens = 0;
  std::size_t dense_words = 0;
  bool sparse_enabled = true;  // the direct-sparse switch
};

// Empty when a precondition fails (no dense words, no or too large an
// original token, 1,048,576 internal tokens or more).
PackedFinalMaskCache build_packed_final_mask_cache(const PackedNonDwaWeights& packed,
                                                   const PackedFinalMaskInputs& inputs);

// Installs the cache built for the constraint into the tables' packed form
// (a new packed record sharing the pool); nothing without a packed form.
// `sparse_enabled` is the rebuild's direct-sparse switch; `lines` takes the
// "[packed_final_masks]" line.
void rebuild_packed_final_mask_cache(const Constraint& constraint, StaticMaskTables& tables, bool sparse_enabled,
                                     diag::Sink lines);

}  // namespace quenlor::runtime::static_mask
