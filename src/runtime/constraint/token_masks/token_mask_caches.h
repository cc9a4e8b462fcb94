// Internal-token mask caches: from dense internal-token sets to the caller's
// mask over original token ids.
//
// The static engine decides which internal tokens (classes of original
// tokens) are allowed as u64 words, bit t % 64 of word t / 64. The caller
// wants u32 words over original ids. Every original token belongs to at most
// one internal token, so the original-token sets of distinct internal tokens
// are disjoint; that makes three shortcuts exact: a union of consecutive
// word groups is a difference of two prefix rows, clearing one token's bits
// never removes another token's, and an almost full set is "all tokens"
// minus the missing ones.
//
// The caches below are derived once per constraint from the per-token
// sparse entries (`rebuild_token_mask_derived_caches`), then read-only and
// shared by every state. The expansion routines pick, per stretch of the
// input, the cheapest cached route (prefix difference, sliding row, word,
// byte or quad group, single token); a cache that was not built is empty and
// the routines fall back to the next route with the same result. Costs count
// output words written: a sparse entry 1, a dense row its length.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "quenlor/artifact_bytes/backing.h"
#include "quenlor/invariant/expected.h"

namespace quenlor::runtime {

// a * b, or the largest count when it overflows.
inline std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_mul_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

// A sparse mask entry: (model token id / 32, the word holding bit id % 32).
struct SparseMaskEntry {
  std::uint16_t word = 0;
  std::uint32_t bits = 0;
  bool operator==(const SparseMaskEntry&) const = default;
};
using SparseMaskRow = std::vector<SparseMaskEntry>;

// The 8-byte flat entry; the same bytes in memory and in a saved artifact.
struct PackedInternalTokenBufMask {
  std::uint16_t word_idx = 0;
  std::uint16_t pad = 0;
  std::uint32_t mask = 0;
  bool operator==(const PackedInternalTokenBufMask&) const = default;
};
static_assert(sizeof(PackedInternalTokenBufMask) == 8);

using DenseRow = std::vector<std::uint32_t>;
using OptionalDenseRows = std::vector<std::optional<DenseRow>>;

// One row of u32 mask words, wherever its table keeps it. Words are loaded
// (little-endian, any alignment), never read through a cast pointer, so a
// row may lie in artifact bytes. A view borrows its table's storage.
class DenseRowView {
 public:
  class const_iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = std::uint32_t;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::uint32_t;
    const_iterator() = default;
    explicit const_iterator(const std::uint8_t* at) : at_(at) {}
    std::uint32_t operator*() const { return artifact_bytes::load_le<std::uint32_t>(at_); }
    const_iterator& operator++() {
      at_ += 4;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator old = *this;
      at_ += 4;
      return old;
    }
    bool operator==(const const_iterator&) const = default;

   private:
    const std::uint8_t* at_ = nullptr;
  };

  DenseRowView() = default;
  // `len` words starting at byte `bytes`.
  DenseRowView(const std::uint8_t* bytes, std::size_t len) : bytes_(bytes), len_(len) {}
  explicit DenseRowView(std::span<const std::uint32_t> words)
      : bytes_(reinterpret_cast<const std::uint8_t*>(words.data())), len_(words.size()) {}
  std::size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  std::uint32_t operator[](std::size_t i) const { return artifact_bytes::load_le<std::uint32_t>(bytes_ + 4 * i); }
  const_iterator begin() const { return const_iterator(bytes_); }
  const_iterator end() const { return const_iterator(bytes_ + 4 * len_); }
  DenseRow to_vector() const { return DenseRow(begin(), end()); }
  // The row's little-endian bytes, for bulk copies.
  std::span<const std::uint8_t> bytes() const { return {bytes_, 4 * len_}; }

 private:
  const std::uint8_t* bytes_ = nullptr;
  std::size_t len_ = 0;
};

// Rows of one width: one allocation per row, one flat buffer, or a window
// of artifact bytes (`Backed`, row 0 on a 4-byte address) that keeps the
// artifact alive; all read the same. A row the row count promises but the
// storage cannot supply is a broken cache ("dense mask row index out of
// bounds"). Copies share a backed window and copy owned rows.
class DenseBufMaskRows {
 public:
  enum class Storage : std::uint8_t { Rows, Flat, Backed };
  DenseBufMaskRows() = default;
  // Rows of differing lengths are a broken build.
  static DenseBufMaskRows from_rows(std::vector<DenseRow> rows);
  // `words` must hold exactly rows * row_len words.
  static DenseBufMaskRows from_flat(std::vector<std::uint32_t> words, std::size_t rows, std::size_t row_len);
  // `rows` rows of `row_len` words at byte `start` of the backing, viewed in
  // place. Fails ("backed dense mask ...") when the sizes overflow, the
  // range leaves the backing or row 0 is not on a 4-byte address.
  static Expected<DenseBufMaskRows, std::string> from_backed(artifact_bytes::BackingRef backing, std::uint64_t start,
                                                             std::uint64_t rows, std::uint64_t row_len);
  std::size_t rows() const { return rows_; }
  std::size_t row_len() const { return row_len_; }
  Storage storage() const { return storage_; }
  DenseRowView row(std::size_t index) const;
  // The backed window; none for owned storage.
  const std::optional<artifact_bytes::Window<std::uint32_t>>& backed() const { return backed_; }

 private:
  std::size_t rows_ = 0;
  std::size_t row_len_ = 0;
  Storage storage_ = Storage::Rows;
  std::vector<DenseRow> row_storage_;
  std::vector<std::uint32_t> flat_;
  std::optional<artifact_bytes::Window<std::uint32_t>> backed_;
};

// Diagnostics of one expansion (all zero from the non-counting form).
struct DenseToBufStats {
  std::uint64_t dense_words_visited = 0;
  std::uint64_t dense_normal_full_word_hits = 0;
  std::uint64_t dense_normal_group_complement_hits = 0;
  std::uint64_t dense_complement_full_word_hits = 0;
  std::uint64_t dense_complement_full_byte_groups = 0;
  std::uint64_t dense_complement_full_nibble_groups = 0;
  std::uint64_t dense_complement_remaining_bits = 0;
  std::uint64_t dense_normal_token_iterations = 0;
  std::uint64_t dense_complement_token_iterations = 0;
  std::uint64_t dense_normal_sparse_entries = 0;
  std::uint64_t dense_normal_group_complement_sparse_entries = 0;
  std::uint64_t dense_complement_sparse_entries = 0;
  std::uint64_t dense_complement_heavy_dense_clears = 0;
  std::uint64_t dense_complement_max_sparse_span = 0;
  std::uint64_t dense_group_or_sparse_entries = 0;
  std::uint64_t dense_group_andnot_sparse_entries = 0;
  bool dense_complement_path_used = false;
};

struct DenseDeltaStats {
  std::uint64_t delta_added_word_group_hits = 0;
  std::uint64_t delta_added_word_group_entries = 0;
  std::uint64_t delta_removed_word_group_hits = 0;
  std::uint64_t delta_removed_word_group_entries = 0;
  std::uint64_t delta_added_byte_group_hits = 0;
  std::uint64_t delta_added_byte_group_entries = 0;
  std::uint64_t delta_removed_byte_group_hits = 0;
  std::uint64_t delta_removed_byte_group_entries = 0;
  std::uint64_t delta_added_token_iterations = 0;
  std::uint64_t delta_added_token_entries = 0;
  std::uint64_t delta_removed_token_iterations = 0;
  std::uint64_t delta_removed_token_entries = 0;
};

enum class ReplayMode : std::uint8_t { Plain, Complement };

// Milliseconds per rebuild step; 0 when profiling is off or the step did
// not run.
struct TokenMaskRebuildTimings {
  double word_block_masks_ms = 0, quad_word_block_masks_ms = 0, byte_block_masks_ms = 0, block_masks_ms = 0;
  double pair_ms = 0, quad_ms = 0, super_ms = 0, mega_ms = 0, giga_ms = 0;
  double all_tokens_ms = 0, heavy_ms = 0, flat_ms = 0, costs_ms = 0, derived_masks_ms = 0;
};

// Block lists with their total and largest entry counts.
struct TokenBlockSparseMasks {
  std::vector<SparseMaskRow> masks;
  std::uint64_t total_entries = 0;
  std::uint64_t max_entries = 0;
};

// The token-mask caches of one constraint. Owned and copied deeply, except
// prefix rows a load views in its artifact (copies share those bytes);
// built by the rebuild below or installed by a load, read-only afterwards.
struct TokenMaskCaches {
  // Copies, moves and the destructor are defined once, in token_mask_caches.cc: defined
  // implicitly, every unit using the record compiled its own copy of them.
  TokenMaskCaches() = default;
  TokenMaskCaches(const TokenMaskCaches&);
  TokenMaskCaches(TokenMaskCaches&&) noexcept;
  TokenMaskCaches& operator=(const TokenMaskCaches&);
  TokenMaskCaches& operator=(TokenMaskCaches&&) noexcept;
  ~TokenMaskCaches();

  // Output words of a full row: body_max_original_token_id / 32 + 1, or 0
  // when the body has no token.
  std::uint64_t width = 0;

  // Per-token entries, all tokens back to back; token t owns flat entries
  // offsets[t] .. offsets[t + 1].
  std::vector<PackedInternalTokenBufMask> internal_token_buf_flat;
  std::vector<std::uint32_t> internal_token_buf_offsets;

  // Word groups (64 internal tokens each).
  std::vector<SparseMaskRow> word_group_sparse_masks;
  std::uint64_t word_group_sparse_total_entries = 0;
  std::uint64_t word_group_sparse_max_entries = 0;
  std::vector<std::uint64_t> word_group_sparse_prefix_entries;  // groups + 1
  DenseBufMaskRows word_group_prefix_buf_masks;  // row k = groups 0 .. k-1
  // Sliding rows over 2, 4, 8, 16 and 32 word groups: row i = groups i .. i+k-1.
  DenseBufMaskRows pair_word_group_buf_masks, quad_word_group_buf_masks, super_word_group_buf_masks,
      mega_word_group_buf_masks, giga_word_group_buf_masks;

  // Quad (4 tokens) and byte (8 tokens) groups; empty unless asked for.
  std::vector<SparseMaskRow> quad_group_sparse_masks, byte_group_sparse_masks;
  OptionalDenseRows quad_group_dense_masks, byte_group_dense_masks;

  // Full rows of tokens with more than width / 4 entries.
  OptionalDenseRows heavy_token_dense_masks;
  DenseRow all_tokens_buf_mask;

  // Costs in output words written.
  std::vector<std::uint64_t> internal_token_buf_op_costs;
  std::vector<std::uint64_t> word_group_buf_op_costs;
  std::uint64_t total_internal_buf_cost = 0;
  std::uint64_t heavy_total_cost = 0;
  std::uint64_t light_avg_cost_x256 = 0;
  std::vector<std::uint64_t> heavy_token_indices;

  // Internal token count: offsets length - 1, 0 below two offsets.
  std::size_t internal_token_count() const;
  // Token t's flat entries; empty when its range is not within the table.
  std::span<const PackedInternalTokenBufMask> token_entries(std::size_t t) const;
  // Words of a dense set over every internal token, ceil(n / 64).
  std::size_t internal_token_dense_words() const { return (internal_token_count() + 63) / 64; }

  // ---- Expansion. `dst` holds at least `width` words; `dst_empty` promises
  // it holds no bit, which lets a route overwrite words.
  // ORs the original tokens of every internal token set in `dense`.
  DenseToBufStats or_internal_dense_to_buf(std::span<const std::uint64_t> dense, std::span<std::uint32_t> dst,
                                           bool dst_empty) const;
  // The same without counters; `scratch` (optional) enables a complement
  // route into it when `dst` is not empty.
  void or_internal_dense_to_buf_fast(std::span<const std::uint64_t> dense, std::span<std::uint32_t> dst,
                                     bool dst_empty, std::vector<std::uint32_t>* scratch) const;
  // Overwrites `dst` with all tokens, then clears those missing from `dense`.
  void fill_internal_dense_complement_to_buf(std::span<const std::uint64_t> dense, std::span<std::uint32_t> dst,
                                             DenseToBufStats* stats) const;
  // Clears the tokens word * 64 + b for every bit b of `bits` (valid: `valid`).
  void andnot_internal_bits_from_buf_grouped(std::size_t word, std::uint64_t bits, std::uint64_t valid,
                                             std::span<std::uint32_t> dst, DenseToBufStats* stats) const;
  // `dst` holds the expansion of `prev`; afterwards that of `next`.
  DenseDeltaStats apply_internal_dense_delta_to_buf(std::span<const std::uint64_t> prev,
                                                    std::span<const std::uint64_t> next,
                                                    std::span<std::uint32_t> dst) const;
  // Expands the tokens of small inclusive ranges that are also in `filter`;
  // false, untouched, above 2,048 ranges or tokens. Sets `touched` when it
  // wrote.
  bool or_token_ranges_to_buf_sparse(std::span<const std::pair<std::uint32_t, std::uint32_t>> ranges,
                                     std::span<const std::uint64_t> filter, std::span<std::uint32_t> dst,
                                     bool& touched) const;

  // ---- Cost estimates, without writing.
  // Expanding into an empty mask (no prefix spans or sliding rows modelled).
  std::uint64_t estimate_internal_dense_to_buf_cost(std::span<const std::uint64_t> dense) const;
  // The run and group choices of a non-overwriting expansion with a
  // destination of `dst_len` words.
  std::uint64_t internal_dense_buf_replay_cost(std::span<const std::uint64_t> dense, std::size_t dst_len,
                                               ReplayMode mode) const;
};

// ---- Builders.
struct TokenMaskCacheSettings;
// One token's sorted entries from its original ids (any order, repeats ok).
SparseMaskRow build_internal_token_buf_mask(std::span<const std::uint32_t> original_ids);
// Entries of every internal token: by scanning `original_to_internal` when
// not `grouped` (TokenMaskCacheSettings) and the map is present, else per
// group. 0xFFFFFFFF (or a value past the groups) in the map belongs to no
// token.
std::vector<SparseMaskRow> compute_buf_masks(const std::vector<std::vector<std::uint32_t>>& groups,
                                             std::span<const std::uint32_t> original_to_internal, bool grouped);
std::pair<std::vector<PackedInternalTokenBufMask>, std::vector<std::uint32_t>> compute_flat_buf_masks(
    const std::vector<SparseMaskRow>& masks);
SparseMaskRow dense_buf_to_sparse_entries(std::span<const std::uint32_t> words);
std::vector<std::uint64_t> compute_sparse_entry_prefix(const std::vector<SparseMaskRow>& rows);
// Merged entries per block of k tokens: ceil(n / 64) blocks for k = 64,
// floor(n / k) otherwise. Tokens come from the flat form when consistent,
// else from `nested`.
TokenBlockSparseMasks compute_token_block_sparse_masks(const TokenMaskCaches& caches,
                                                       const std::vector<SparseMaskRow>& nested, std::size_t k);
OptionalDenseRows compute_heavy_token_dense_masks(const TokenMaskCaches& caches,
                                                  const std::vector<SparseMaskRow>& nested);
OptionalDenseRows compute_heavy_group_dense_masks(const std::vector<SparseMaskRow>& rows, std::uint64_t width);
DenseBufMaskRows compute_sliding_word_group_dense_masks(const DenseBufMaskRows& prefix, std::size_t k);
// The five sliding tables (2, 4, 8, 16, 32) in one pass over the prefix.
std::array<DenseBufMaskRows, 5> compute_all_sliding_word_group_dense_masks(const DenseBufMaskRows& prefix);
std::vector<std::uint64_t> compute_internal_token_buf_op_costs(const TokenMaskCaches& caches);
std::vector<std::uint64_t> compute_word_group_buf_op_costs(std::span<const std::uint64_t> token_costs);
// Recomputes prefix entries, totals, the all-tokens mask (last prefix row)
// and the costs from the installed tables (after a load).
void rebuild_token_mask_cache_stats(TokenMaskCaches& caches);
// Recomputes the heavy-token rows and, when some run of up to 32 word
// groups has more than width / 4 entries, the sliding rows (after a load).
void rebuild_heavy_and_sliding_token_mask_caches(TokenMaskCaches& caches, const std::vector<SparseMaskRow>& nested);
// Derives every grouped cache from the per-token entries (`nested`, or the
// flat form when consistent). `has_packed_parser_dwa` lets the load
// switches of `settings` leave dense group caches empty.
TokenMaskRebuildTimings rebuild_token_mask_derived_caches(TokenMaskCaches& caches,
                                                          const std::vector<SparseMaskRow>& nested,
                                                          std::uint64_t width, bool has_packed_parser_dwa,
                                                          bool profile, const TokenMaskCacheSettings& settings);

// ---- Token sets as dense internal words.
// ORs inclusive ranges into `words`, clipped at the last bit.
void fill_dense_words_from_ranges(std::span<std::uint64_t> words,
                                  std::span<const std::pair<std::uint32_t, std::uint32_t>> ranges);
// Whether the ranges touch at least `threshold` dense words of `word_count`.
bool token_set_dense_word_spans_at_least(std::span<const std::pair<std::uint32_t, std::uint32_t>> ranges,
                                         std::size_t word_count, std::uint64_t threshold);

}  // namespace quenlor::runtime
