// The token-mask cache section of a saved constraint (section 10): the
// record types of its tail and the writer.
//
// The section carries the internal-token mask caches a load would otherwise
// recompute: the word-group sparse rows, the dense prefix rows, the seed
// terminal masks, the quad and byte group masks and the LR table's guarded-
// shift index. The writer picks one form:
// - "TMC6" (fewer than 64 seed entries, the seed map written whole) or
//   "TMC7" (64 or more, each distinct seed mask stored once): header, tail
//   record, sparse offsets and pairs, zero bytes up to a multiple of 4, then
//   the prefix rows, so that a load can view the rows in place;
// - "TWS1", the word-group sparse rows only, when the prefix rows pass
//   524,288 words or the full form 4 MiB;
// - nothing (an empty section) when the caches do not fit the constraint's
//   dimensions or "TWS1" would pass 512 KiB.
// Every record order is sorted, never a hash order, so a save is
// reproducible. The readers are in runtime/load/token_mask_cache_section.h.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "quenlor/glr/table/glr_table.h"
#include "quenlor/base/record.h"
#include "quenlor/invariant/diagnostics.h"
#include "runtime/constraint/constraint.h"
#include "runtime/save/body_container.h"
#include "runtime/static_mask/dense_mask_acc.h"

namespace quenlor::runtime::save {

using static_mask::SharedWords;
using static_mask::Words;
using GuardedShiftIndex = std::vector<glr::IntMap<std::uint32_t, glr::GuardedShiftCellIndex>>;
using SeedTerminalDense = absl::flat_hash_map<std::pair<std::uint32_t, std::uint32_t>, SharedWords>;

// ---- Form limits.
inline constexpr std::uint64_t kFastPrefixMaxWords = 524'288;
inline constexpr std::uint64_t kFastSectionMaxBytes = 4'194'304;
inline constexpr std::uint64_t kWordSparseMaxBytes = 524'288;
// From this many seed entries on, the tail stores each distinct mask once.
inline constexpr std::size_t kSeedCompactMinEntries = 64;

// The quantities every form is sized by, taken from the constraint.
struct TokenMaskCacheDims {
  std::uint64_t n = 0;  // internal tokens
  std::uint64_t g = 0;  // word groups, ceil(n / 64)
  std::uint64_t w = 0;  // words per mask row: body_max_original_token_id / 32 + 1, or 0
};
TokenMaskCacheDims token_mask_cache_dims(const Constraint& c);
// The caches fit the constraint: per-token entries for n tokens (the
// caches' flat form, the loaded flat form or the per-token lists), g
// word-group rows and a w-word all-tokens row.
bool token_mask_cache_dimensions_hold(const Constraint& c);

// ---- Tail records (fixed-width little-endian record encoding).
// The quad (4-token) and byte (8-token) group masks, the last four fields
// of every tail.
struct TokenMaskGroupMasks {
  std::vector<SparseMaskRow> quad_group_sparse_masks;
  OptionalDenseRows quad_group_dense_masks;
  std::vector<SparseMaskRow> byte_group_sparse_masks;
  OptionalDenseRows byte_group_dense_masks;
};

// Tail of "TMC4"/"TMC6".
struct TokenMaskCacheIrregular {
  GuardedShiftIndex guarded_shift_index;
  SeedTerminalDense seed_terminal_dense;
  Words seed_universe_dense;
  TokenMaskGroupMasks group_masks;
};

// The seed map with each distinct mask once: entries (key first, key
// second, index into `masks`), ascending by key. Masks are shared with the
// map, not copied.
struct SeedTerminalDenseCompact {
  std::vector<SharedWords> masks;
  std::vector<std::array<std::uint32_t, 3>> entries;
  static SeedTerminalDenseCompact from_map(const SeedTerminalDense& map);
};

// Tail of "TMC5"/"TMC7".
struct TokenMaskCacheIrregularV5 {
  GuardedShiftIndex guarded_shift_index;
  SeedTerminalDenseCompact seeds;
  Words seed_universe_dense;
  TokenMaskGroupMasks group_masks;
  // The seed map rebuilt; "token-mask seed mask id is out of range" or
  // "duplicate token-mask seed key".
  Expected<TokenMaskCacheIrregular, std::string> into_irregular() &&;
};

// Tail of "TMC3" (read only): the eighteen fields of the older full form.
struct TokenMaskCacheTail {
  GuardedShiftIndex guarded_shift_index;
  SeedTerminalDense seed_terminal_dense;
  Words seed_universe_dense;
  std::vector<SparseMaskRow> word_group_sparse_masks;
  std::vector<std::uint64_t> word_group_sparse_prefix_entries;
  TokenMaskGroupMasks group_masks;
  std::uint64_t word_group_sparse_total_entries = 0;
  std::uint64_t word_group_sparse_max_entries = 0;
  DenseRow all_tokens_buf_mask;
  std::uint64_t total_internal_buf_cost = 0;
  std::vector<std::uint64_t> heavy_token_indices;
  std::uint64_t heavy_total_cost = 0;
  std::uint64_t light_avg_cost_x256 = 0;
  std::vector<std::uint64_t> internal_token_buf_op_costs;
  std::vector<std::uint64_t> word_group_buf_op_costs;
};

// Writers append to `out`; readers fail with the record reader's messages
// and never reserve more than the bytes left could hold.
void write_token_mask_cache_irregular(const TokenMaskCacheIrregular& tail, Bytes& out);
void write_token_mask_cache_irregular_v5(const TokenMaskCacheIrregularV5& tail, Bytes& out);
void write_token_mask_cache_tail(const TokenMaskCacheTail& tail, Bytes& out);
Expected<TokenMaskCacheIrregular, std::string> read_token_mask_cache_irregular(base::RecordReader& in);
Expected<TokenMaskCacheIrregularV5, std::string> read_token_mask_cache_irregular_v5(base::RecordReader& in);
Expected<TokenMaskCacheTail, std::string> read_token_mask_cache_tail(base::RecordReader& in);

// ---- Writer.
// "TMC6", "TMC7", "TWS1" or empty (nothing savable); never fails. With
// `lines` on a fast form prints its encode line, and every form the
// save-section line.
Bytes encode_token_mask_cache(const Constraint& c, diag::Sink lines = {});
// "TWS1", or empty when the word groups do not match the token count or the
// form would pass 512 KiB.
Bytes encode_word_sparse_token_mask_cache(const Constraint& c);

// The runtime-mask-cache size lines the save prints to `lines` under
// QUENLOR_PROFILE_CACHE_ARTIFACT: the record-encoded size of each cache
// ("[quenlor/profile][runtime_mask_cache_sizes] word_sparse=… …") and the
// size of the two cache groups encoded ("…[runtime_mask_cache_candidate]
// ms=… bytes=…"). Backed rows count by the flat rule.
void print_runtime_mask_cache_sizes(const Constraint& c, diag::Sink lines);

}  // namespace quenlor::runtime::save
