// Builders of the token-mask caches: per-token entries, their flat form,
// block merges, heavy rows, prefix and sliding rows and the cost tables.
// The expansion routines that read them are in token_mask_expand.cc.
#include "runtime/constraint/token_masks/token_mask_caches.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <string>

#include "quenlor/invariant/elapsed.h"
#include "runtime/switches.h"
#include "quenlor/invariant/invariant.h"

namespace quenlor::runtime {

namespace {

constexpr std::uint32_t kNoToken = 0xFFFFFFFFu;
// Output word indices are 16 bits wide: ids from 65,536 * 32 on cannot be
// expressed, and truncating them would set wrong bits.
constexpr std::uint32_t kMaxMaskedTokenId = 65536u * 32 - 1;

// A vocabulary id, not a broken rule: the compile refuses it as a limit of
// the static masks, which the dynamic engine does not have.
[[noreturn]] [[gnu::noinline]] void fail_unmaskable(std::uint32_t id) {
  fail_compilation_resource_limit("token id " + std::to_string(id) +
                                  " is beyond the 16-bit output word index of token masks (static masks serve ids "
                                  "below 2097152; FAST_BUILD serves any id)");
}
// Checked once per token id: the comparison inlines, the message stays out
// of the loops.
inline void check_maskable(std::uint32_t id) {
  if (id > kMaxMaskedTokenId) [[unlikely]] fail_unmaskable(id);
}
// Prefix rows up to this many words in all get one allocation per row.
constexpr std::uint64_t kPrefixRowsFormMaxWords = 131071;

void or_entries_into(std::span<std::uint32_t> row, std::span<const SparseMaskEntry> entries) {
  for (const SparseMaskEntry& e : entries) {
    QUENLOR_INVARIANT(e.word < row.size(), "sparse mask entry beyond the output row");
    row[e.word] |= e.bits;
  }
}

// A scratch row of `width` zero words with the list of words made non-zero
// since it was last cleared; one serves every block of a build.
struct MergeScratch {
  explicit MergeScratch(std::uint64_t width) : words(width, 0) {}
  std::vector<std::uint32_t> words;
  std::vector<std::uint16_t> touched;
};

// Merges the entries of tokens first..last-1 through `scratch`, recording
// each word when it first becomes non-zero, and returns the words in
// ascending order; the scratch is left zero. When every entry had bits, the
// touched words are exactly the non-zero ones, so a block that touches a
// good part of the row is read by one scan of it instead of a sort.
template <typename EntriesOf>
SparseMaskRow merge_entries(std::size_t first, std::size_t last, MergeScratch& scratch, EntriesOf&& entries_of) {
  std::vector<std::uint32_t>& row = scratch.words;
  std::vector<std::uint16_t>& touched = scratch.touched;
  const std::size_t width = row.size();
  bool empty_entry = false;
  for (std::size_t t = first; t < last; ++t) {
    entries_of(t, [&](std::uint16_t word, std::uint32_t bits) {
      QUENLOR_INVARIANT(word < width, "sparse mask entry beyond the output row");
      empty_entry = empty_entry || bits == 0;
      if (row[word] == 0) touched.push_back(word);
      row[word] |= bits;
    });
  }
  SparseMaskRow out;
  out.reserve(touched.size());
  if (!empty_entry && touched.size() * 16 >= width) {
    for (std::size_t w = 0; w < width; ++w) {
      if (row[w] != 0) {
        out.push_back({static_cast<std::uint16_t>(w), row[w]});
        row[w] = 0;
      }
    }
  } else {
    std::sort(touched.begin(), touched.end());
    for (std::uint16_t word : touched) out.push_back({word, row[word]});
    for (std::uint16_t word : touched) row[word] = 0;
  }
  touched.clear();
  return out;
}

// Whether the flat form covers its offsets: at least two offsets and the
// last one equal to the flat entry count.
bool flat_form_consistent(const TokenMaskCaches& caches) {
  const auto& offsets = caches.internal_token_buf_offsets;
  return offsets.size() >= 2 && offsets.back() == caches.internal_token_buf_flat.size();
}

// The build-time token count: the flat form's when consistent, else the
// nested lists'.
std::size_t build_token_count(const TokenMaskCaches& caches, const std::vector<SparseMaskRow>& nested) {
  return flat_form_consistent(caches) ? caches.internal_token_buf_offsets.size() - 1 : nested.size();
}

// Calls f(word, bits) for every entry of token t: the flat range when valid,
// else the nested list.
template <typename F>
void for_each_build_entry(const TokenMaskCaches& caches, const std::vector<SparseMaskRow>& nested, std::size_t t,
                          F&& f) {
  const auto& offsets = caches.internal_token_buf_offsets;
  if (t + 1 < offsets.size() && offsets[t] <= offsets[t + 1] &&
      offsets[t + 1] <= caches.internal_token_buf_flat.size()) {
    for (std::size_t i = offsets[t]; i < offsets[t + 1]; ++i) {
      const PackedInternalTokenBufMask& e = caches.internal_token_buf_flat[i];
      f(e.word_idx, e.mask);
    }
    return;
  }
  if (t < nested.size()) {
    for (const SparseMaskEntry& e : nested[t]) f(e.word, e.bits);
  }
}

std::size_t build_entry_count(const TokenMaskCaches& caches, const std::vector<SparseMaskRow>& nested,
                              std::size_t t) {
  const auto& offsets = caches.internal_token_buf_offsets;
  if (t + 1 < offsets.size() && offsets[t] <= offsets[t + 1] &&
      offsets[t + 1] <= caches.internal_token_buf_flat.size()) {
    return offsets[t + 1] - offsets[t];
  }
  return t < nested.size() ? nested[t].size() : 0;
}

DenseRow dense_row_of(std::span<const SparseMaskEntry> entries, std::uint64_t width) {
  DenseRow row(width, 0);
  or_entries_into(row, entries);
  return row;
}

DenseBufMaskRows prefix_rows_of(const std::vector<SparseMaskRow>& groups, std::uint64_t width) {
  const std::size_t rows = groups.size() + 1;
  std::vector<std::uint32_t> running(width, 0);
  if (sat_mul(rows, width) <= kPrefixRowsFormMaxWords) {
    std::vector<DenseRow> out;
    out.reserve(rows);
    out.push_back(running);
    for (const SparseMaskRow& g : groups) {
      or_entries_into(running, g);
      out.push_back(running);
    }
    return DenseBufMaskRows::from_rows(std::move(out));
  }
  std::vector<std::uint32_t> flat;
  flat.reserve(rows * width);
  flat.insert(flat.end(), running.begin(), running.end());
  for (const SparseMaskRow& g : groups) {
    or_entries_into(running, g);
    flat.insert(flat.end(), running.begin(), running.end());
  }
  return DenseBufMaskRows::from_flat(std::move(flat), rows, width);
}

}  // namespace

// ---- DenseBufMaskRows.

DenseBufMaskRows DenseBufMaskRows::from_rows(std::vector<DenseRow> rows) {
  DenseBufMaskRows out;
  out.rows_ = rows.size();
  out.row_len_ = rows.empty() ? 0 : rows.front().size();
  for (const DenseRow& r : rows) {
    QUENLOR_INVARIANT(r.size() == out.row_len_, "word-group prefix rows should have uniform dimensions");
  }
  out.storage_ = Storage::Rows;
  out.row_storage_ = std::move(rows);
  return out;
}

DenseBufMaskRows DenseBufMaskRows::from_flat(std::vector<std::uint32_t> words, std::size_t rows,
                                             std::size_t row_len) {
  QUENLOR_INVARIANT(sat_mul(rows, row_len) == words.size(), "dense mask rows should match their dimensions");
  DenseBufMaskRows out;
  out.rows_ = rows;
  out.row_len_ = row_len;
  out.storage_ = Storage::Flat;
  out.flat_ = std::move(words);
  return out;
}

Expected<DenseBufMaskRows, std::string> DenseBufMaskRows::from_backed(artifact_bytes::BackingRef backing,
                                                                      std::uint64_t start, std::uint64_t rows,
                                                                      std::uint64_t row_len) {
  std::uint64_t words = 0;
  if (__builtin_mul_overflow(rows, row_len, &words)) {
    return Unexpected(std::string("backed dense mask dimensions overflow"));
  }
  if (words >= (std::uint64_t{1} << 62)) return Unexpected(std::string("backed dense mask byte length overflow"));
  if (start > std::numeric_limits<std::uint64_t>::max() - 4 * words) {
    return Unexpected(std::string("backed dense mask range overflow"));
  }
  if (backing == nullptr || !artifact_bytes::range_inside(backing->size(), start, words, 4)) {
    return Unexpected(std::string("backed dense mask range is outside artifact"));
  }
  if (reinterpret_cast<std::uintptr_t>(backing->data() + start) % 4 != 0) {
    return Unexpected(std::string("backed dense mask range is not u32-aligned"));
  }
  DenseBufMaskRows out;
  out.rows_ = static_cast<std::size_t>(rows);
  out.row_len_ = static_cast<std::size_t>(row_len);
  out.storage_ = Storage::Backed;
  out.backed_ = artifact_bytes::Window<std::uint32_t>{std::move(backing), start, words};
  return out;
}

DenseRowView DenseBufMaskRows::row(std::size_t index) const {
  switch (storage_) {
    case Storage::Rows:
      QUENLOR_INVARIANT(index < row_storage_.size(), "dense mask row index out of bounds");
      return DenseRowView(row_storage_[index]);
    case Storage::Flat:
      QUENLOR_INVARIANT(index < rows_ && (index + 1) * row_len_ <= flat_.size(), "dense mask row index out of bounds");
      return DenseRowView(std::span<const std::uint32_t>(flat_).subspan(index * row_len_, row_len_));
    case Storage::Backed:
      // The window was checked to lie inside its backing when it was built.
      QUENLOR_INVARIANT(index < rows_, "dense mask row index out of bounds");
      return DenseRowView(backed_->data() + 4 * index * row_len_, row_len_);
  }
  fail_internal_invariant("dense mask row storage is unknown");
}

// ---- Per-token entries.

std::size_t TokenMaskCaches::internal_token_count() const {
  return internal_token_buf_offsets.size() < 2 ? 0 : internal_token_buf_offsets.size() - 1;
}

std::span<const PackedInternalTokenBufMask> TokenMaskCaches::token_entries(std::size_t t) const {
  const auto& offsets = internal_token_buf_offsets;
  if (t + 1 >= offsets.size()) return {};
  const std::uint32_t a = offsets[t];
  const std::uint32_t b = offsets[t + 1];
  if (a > b || b > internal_token_buf_flat.size()) return {};
  return std::span<const PackedInternalTokenBufMask>(internal_token_buf_flat).subspan(a, b - a);
}

SparseMaskRow build_internal_token_buf_mask(std::span<const std::uint32_t> original_ids) {
  SparseMaskRow out;
  if (original_ids.empty()) return out;
  // Each id is checked as the pass reaches it, in list order, so the id a
  // failure names is the first unmaskable one; a list found out of word
  // order has its remaining ids checked before the ordered rebuild.
  check_maskable(original_ids[0]);
  SparseMaskEntry current{static_cast<std::uint16_t>(original_ids[0] / 32), 1u << (original_ids[0] % 32)};
  // Ascending ids span this many words at most; a list of one class
  // mostly spans fewer.
  out.reserve(std::min<std::size_t>(original_ids.size(), original_ids.back() / 32 - original_ids[0] / 32 + 1));
  bool sorted = true;
  std::size_t i = 1;
  for (; i < original_ids.size(); ++i) {
    check_maskable(original_ids[i]);
    const auto word = static_cast<std::uint16_t>(original_ids[i] / 32);
    const std::uint32_t bit = 1u << (original_ids[i] % 32);
    if (word == current.word) {
      current.bits |= bit;
    } else if (word > current.word) {
      out.push_back(current);
      current = {word, bit};
    } else {
      sorted = false;
      break;
    }
  }
  if (sorted) {
    out.push_back(current);
    return out;
  }
  for (++i; i < original_ids.size(); ++i) check_maskable(original_ids[i]);
  std::map<std::uint16_t, std::uint32_t> by_word;
  for (std::uint32_t id : original_ids) by_word[static_cast<std::uint16_t>(id / 32)] |= 1u << (id % 32);
  out.clear();
  for (const auto& [word, bits] : by_word) out.push_back({word, bits});
  return out;
}

std::vector<SparseMaskRow> compute_buf_masks(const std::vector<std::vector<std::uint32_t>>& groups,
                                             std::span<const std::uint32_t> original_to_internal, bool grouped) {
  std::vector<SparseMaskRow> out;
  if (groups.empty()) return out;
  if (!grouped && !original_to_internal.empty()) {
    // Ascending original ids keep every list sorted without a merge.
    out.resize(groups.size());
    for (std::size_t t = 0; t < original_to_internal.size(); ++t) {
      const std::uint32_t i = original_to_internal[t];
      if (i == kNoToken || i >= groups.size()) continue;
      check_maskable(static_cast<std::uint32_t>(t));
      const auto word = static_cast<std::uint16_t>(t / 32);
      const std::uint32_t bit = 1u << (t % 32);
      SparseMaskRow& row = out[i];
      if (!row.empty() && row.back().word == word) {
        row.back().bits |= bit;
      } else {
        row.push_back({word, bit});
      }
    }
    return out;
  }
  out.reserve(groups.size());
  for (const auto& g : groups) out.push_back(build_internal_token_buf_mask(g));
  return out;
}

std::pair<std::vector<PackedInternalTokenBufMask>, std::vector<std::uint32_t>> compute_flat_buf_masks(
    const std::vector<SparseMaskRow>& masks) {
  std::uint64_t total = 0;
  for (const auto& m : masks) total += m.size();
  QUENLOR_INVARIANT(total <= std::numeric_limits<std::uint32_t>::max(), "token mask entries exceed u32 offsets");
  std::vector<PackedInternalTokenBufMask> flat;
  std::vector<std::uint32_t> offsets;
  flat.reserve(total);
  offsets.reserve(masks.size() + 1);
  for (const auto& m : masks) {
    offsets.push_back(static_cast<std::uint32_t>(flat.size()));
    for (const SparseMaskEntry& e : m) flat.push_back({e.word, 0, e.bits});
  }
  offsets.push_back(static_cast<std::uint32_t>(flat.size()));
  return {std::move(flat), std::move(offsets)};
}

SparseMaskRow dense_buf_to_sparse_entries(std::span<const std::uint32_t> words) {
  SparseMaskRow out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] != 0) out.push_back({static_cast<std::uint16_t>(i), words[i]});
  }
  return out;
}

std::vector<std::uint64_t> compute_sparse_entry_prefix(const std::vector<SparseMaskRow>& rows) {
  std::vector<std::uint64_t> out;
  out.reserve(rows.size() + 1);
  out.push_back(0);
  for (const auto& r : rows) out.push_back(out.back() + r.size());
  return out;
}

// ---- Blocks and heavy rows.

TokenBlockSparseMasks compute_token_block_sparse_masks(const TokenMaskCaches& caches,
                                                       const std::vector<SparseMaskRow>& nested, std::size_t k) {
  QUENLOR_INVARIANT(k >= 1, "token block size must be positive");
  TokenBlockSparseMasks out;
  const std::size_t n = build_token_count(caches, nested);
  if (n == 0) return out;
  // Quad and byte groups are used only when all their tokens exist: the
  // partial tail block is kept for word groups alone.
  const std::size_t blocks = k == 64 ? (n + 63) / 64 : n / k;
  out.masks.reserve(blocks);
  MergeScratch scratch(caches.width);
  for (std::size_t b = 0; b < blocks; ++b) {
    out.masks.push_back(merge_entries(b * k, std::min(n, b * k + k), scratch,
                                      [&](std::size_t t, auto&& f) { for_each_build_entry(caches, nested, t, f); }));
    out.total_entries += out.masks.back().size();
    out.max_entries = std::max<std::uint64_t>(out.max_entries, out.masks.back().size());
  }
  return out;
}

OptionalDenseRows compute_heavy_token_dense_masks(const TokenMaskCaches& caches,
                                                  const std::vector<SparseMaskRow>& nested) {
  OptionalDenseRows out;
  const std::uint64_t width = caches.width;
  if (width == 0) return out;
  const std::size_t n = build_token_count(caches, nested);
  out.resize(n);
  for (std::size_t t = 0; t < n; ++t) {
    if (build_entry_count(caches, nested, t) <= width / 4) continue;
    DenseRow row(width, 0);
    for_each_build_entry(caches, nested, t, [&](std::uint16_t word, std::uint32_t bits) {
      QUENLOR_INVARIANT(word < width, "sparse mask entry beyond the output row");
      row[word] |= bits;
    });
    out[t] = std::move(row);
  }
  return out;
}

OptionalDenseRows compute_heavy_group_dense_masks(const std::vector<SparseMaskRow>& rows, std::uint64_t width) {
  OptionalDenseRows out;
  if (width == 0) return out;
  out.resize(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].size() > width / 4) out[i] = dense_row_of(rows[i], width);
  }
  return out;
}

// ---- Sliding rows.

DenseBufMaskRows compute_sliding_word_group_dense_masks(const DenseBufMaskRows& prefix, std::size_t k) {
  const std::size_t r = prefix.rows();
  if (k == 0 || r == 0 || r - 1 < k) return {};
  const std::size_t rows = r - k;
  const std::size_t len = prefix.row_len();
  QUENLOR_INVARIANT(sat_mul(rows, len) != std::numeric_limits<std::uint64_t>::max(),
                    "sliding dense-mask dimensions fit usize");
  std::vector<std::uint32_t> flat(rows * len, 0);
  for (std::size_t i = 0; i < rows; ++i) {
    auto lo = prefix.row(i);
    auto hi = prefix.row(i + k);
    const std::size_t m = std::min({len, lo.size(), hi.size()});
    for (std::size_t w = 0; w < m; ++w) flat[i * len + w] = hi[w] & ~lo[w];
  }
  return DenseBufMaskRows::from_flat(std::move(flat), rows, len);
}

std::array<DenseBufMaskRows, 5> compute_all_sliding_word_group_dense_masks(const DenseBufMaskRows& prefix) {
  static constexpr std::array<std::size_t, 5> kSpans{2, 4, 8, 16, 32};
  std::array<DenseBufMaskRows, 5> out;
  const std::size_t r = prefix.rows();
  if (r == 0) return out;
  const std::size_t len = prefix.row_len();
  std::array<std::size_t, 5> rows{};
  std::array<std::vector<std::uint32_t>, 5> bufs;
  for (std::size_t s = 0; s < 5; ++s) {
    rows[s] = r < kSpans[s] ? 0 : r - kSpans[s];
    bufs[s].assign(rows[s] * len, 0);
  }
  // Each prefix row is read once for all five spans.
  for (std::size_t j = 0; j + 1 < r; ++j) {
    auto base = prefix.row(j);
    for (std::size_t s = 0; s < 5; ++s) {
      if (j >= rows[s]) continue;
      auto hi = prefix.row(j + kSpans[s]);
      for (std::size_t w = 0; w < len; ++w) bufs[s][j * len + w] = ~base[w] & hi[w];
    }
  }
  for (std::size_t s = 0; s < 5; ++s) out[s] = DenseBufMaskRows::from_flat(std::move(bufs[s]), rows[s], len);
  return out;
}

// ---- Costs.

std::vector<std::uint64_t> compute_internal_token_buf_op_costs(const TokenMaskCaches& caches) {
  const auto& offsets = caches.internal_token_buf_offsets;
  const std::size_t n = offsets.empty() ? 0 : offsets.size() - 1;
  std::vector<std::uint64_t> out(n);
  for (std::size_t t = 0; t < n; ++t) {
    const bool heavy = t < caches.heavy_token_dense_masks.size() && caches.heavy_token_dense_masks[t].has_value();
    out[t] = heavy ? caches.width : static_cast<std::uint32_t>(offsets[t + 1] - offsets[t]);
  }
  return out;
}

std::vector<std::uint64_t> compute_word_group_buf_op_costs(std::span<const std::uint64_t> token_costs) {
  std::vector<std::uint64_t> out((token_costs.size() + 63) / 64, 0);
  for (std::size_t t = 0; t < token_costs.size(); ++t) out[t / 64] += token_costs[t];
  return out;
}

namespace {

// Per-token costs and the totals derived from them.
void install_costs(TokenMaskCaches& caches) {
  caches.internal_token_buf_op_costs = compute_internal_token_buf_op_costs(caches);
  caches.total_internal_buf_cost = 0;
  for (std::uint64_t c : caches.internal_token_buf_op_costs) caches.total_internal_buf_cost += c;
  caches.heavy_token_indices.clear();
  for (std::size_t t = 0; t < caches.heavy_token_dense_masks.size(); ++t) {
    if (caches.heavy_token_dense_masks[t]) caches.heavy_token_indices.push_back(t);
  }
  caches.heavy_total_cost = sat_mul(caches.heavy_token_indices.size(), caches.width);
  caches.word_group_buf_op_costs = compute_word_group_buf_op_costs(caches.internal_token_buf_op_costs);
  const std::uint64_t n = caches.internal_token_buf_op_costs.size();
  const std::uint64_t heavy = caches.heavy_token_indices.size();
  if (heavy >= n) {
    caches.light_avg_cost_x256 = 0;
  } else {
    const std::uint64_t light = caches.total_internal_buf_cost > caches.heavy_total_cost
                                    ? caches.total_internal_buf_cost - caches.heavy_total_cost
                                    : 0;
    caches.light_avg_cost_x256 = sat_mul(light, 256) / (n - heavy);
  }
}

void install_word_group_totals(TokenMaskCaches& caches) {
  caches.word_group_sparse_total_entries = 0;
  caches.word_group_sparse_max_entries = 0;
  for (const auto& g : caches.word_group_sparse_masks) {
    caches.word_group_sparse_total_entries += g.size();
    caches.word_group_sparse_max_entries = std::max<std::uint64_t>(caches.word_group_sparse_max_entries, g.size());
  }
}

}  // namespace

void rebuild_token_mask_cache_stats(TokenMaskCaches& caches) {
  caches.word_group_sparse_prefix_entries = compute_sparse_entry_prefix(caches.word_group_sparse_masks);
  install_word_group_totals(caches);
  const DenseBufMaskRows& prefix = caches.word_group_prefix_buf_masks;
  caches.all_tokens_buf_mask.clear();
  if (prefix.rows() > 0) {
    auto last = prefix.row(prefix.rows() - 1);
    caches.all_tokens_buf_mask.assign(last.begin(), last.end());
  }
  install_costs(caches);
}

void rebuild_heavy_and_sliding_token_mask_caches(TokenMaskCaches& caches, const std::vector<SparseMaskRow>& nested) {
  const std::size_t r = caches.word_group_prefix_buf_masks.rows();
  const std::size_t groups = r == 0 ? 0 : r - 1;
  const std::uint64_t threshold = caches.width / 4;
  const auto& prefix_entries = caches.word_group_sparse_prefix_entries;
  auto window_entries = [&](std::size_t j, std::size_t k) -> std::uint64_t {
    if (j + k < prefix_entries.size()) return prefix_entries[j + k] - prefix_entries[j];
    std::uint64_t sum = 0;
    for (std::size_t g = j; g < j + k && g < caches.word_group_sparse_masks.size(); ++g) {
      sum += caches.word_group_sparse_masks[g].size();
    }
    return sum;
  };
  bool pays_off = false;
  for (std::size_t k : {2, 4, 8, 16, 32}) {
    if (k > groups || pays_off) continue;
    for (std::size_t j = 0; j + k <= groups && !pays_off; ++j) pays_off = window_entries(j, k) > threshold;
  }
  caches.heavy_token_dense_masks = compute_heavy_token_dense_masks(caches, nested);
  std::array<DenseBufMaskRows, 5> sliding;
  if (pays_off) sliding = compute_all_sliding_word_group_dense_masks(caches.word_group_prefix_buf_masks);
  caches.pair_word_group_buf_masks = std::move(sliding[0]);
  caches.quad_word_group_buf_masks = std::move(sliding[1]);
  caches.super_word_group_buf_masks = std::move(sliding[2]);
  caches.mega_word_group_buf_masks = std::move(sliding[3]);
  caches.giga_word_group_buf_masks = std::move(sliding[4]);
}

TokenMaskRebuildTimings rebuild_token_mask_derived_caches(TokenMaskCaches& caches,
                                                          const std::vector<SparseMaskRow>& nested,
                                                          std::uint64_t width, bool has_packed_parser_dwa,
                                                          bool profile, const TokenMaskCacheSettings& settings) {
  TokenMaskRebuildTimings timings;
  using Clock = std::chrono::steady_clock;
  caches.width = width;
  const bool skip_dense_groups = has_packed_parser_dwa && settings.skip_packed_dense_groups;
  const bool skip_sliding = has_packed_parser_dwa && settings.skip_packed_sliding;
  const auto block_start = Clock::now();
  const bool skip_small = settings.skip_small_groups;
  const std::size_t n = build_token_count(caches, nested);

  // Word-group lists of the right count are kept; their totals are redone.
  if (caches.word_group_sparse_masks.size() != (n + 63) / 64) {
    const auto start = Clock::now();
    TokenBlockSparseMasks words = compute_token_block_sparse_masks(caches, nested, 64);
    caches.word_group_sparse_masks = std::move(words.masks);
    if (profile) timings.word_block_masks_ms = ms_since(start);
  }
  install_word_group_totals(caches);
  TokenBlockSparseMasks quads, bytes;
  if (!skip_small) {
    auto start = Clock::now();
    quads = compute_token_block_sparse_masks(caches, nested, 4);
    if (profile) timings.quad_word_block_masks_ms = ms_since(start);
    start = Clock::now();
    bytes = compute_token_block_sparse_masks(caches, nested, 8);
    if (profile) timings.byte_block_masks_ms = ms_since(start);
  }
  caches.word_group_prefix_buf_masks =
      skip_dense_groups ? DenseBufMaskRows{} : prefix_rows_of(caches.word_group_sparse_masks, width);
  caches.word_group_sparse_prefix_entries = compute_sparse_entry_prefix(caches.word_group_sparse_masks);
  caches.quad_group_sparse_masks = std::move(quads.masks);
  caches.byte_group_sparse_masks = std::move(bytes.masks);
  caches.quad_group_dense_masks = compute_heavy_group_dense_masks(caches.quad_group_sparse_masks, width);
  caches.byte_group_dense_masks = compute_heavy_group_dense_masks(caches.byte_group_sparse_masks, width);
  if (profile) timings.block_masks_ms = ms_since(block_start);

  const auto derived_start = Clock::now();
  DenseBufMaskRows* sliding[5] = {&caches.pair_word_group_buf_masks, &caches.quad_word_group_buf_masks,
                                  &caches.super_word_group_buf_masks, &caches.mega_word_group_buf_masks,
                                  &caches.giga_word_group_buf_masks};
  double* sliding_ms[5] = {&timings.pair_ms, &timings.quad_ms, &timings.super_ms, &timings.mega_ms,
                           &timings.giga_ms};
  for (std::size_t s = 0; s < 5; ++s) {
    const auto start = Clock::now();
    *sliding[s] = skip_dense_groups || skip_sliding
                      ? DenseBufMaskRows{}
                      : compute_sliding_word_group_dense_masks(caches.word_group_prefix_buf_masks, 2u << s);
    if (profile && !(skip_dense_groups || skip_sliding)) *sliding_ms[s] = ms_since(start);
  }

  auto start = Clock::now();
  caches.all_tokens_buf_mask.assign(width, 0);
  for (const auto& g : caches.word_group_sparse_masks) or_entries_into(caches.all_tokens_buf_mask, g);
  if (profile) timings.all_tokens_ms = ms_since(start);

  start = Clock::now();
  caches.heavy_token_dense_masks = compute_heavy_token_dense_masks(caches, nested);
  if (profile) timings.heavy_ms = ms_since(start);

  if (!flat_form_consistent(caches) || caches.internal_token_buf_offsets.size() != n + 1) {
    start = Clock::now();
    auto [flat, offsets] = compute_flat_buf_masks(nested);
    caches.internal_token_buf_flat = std::move(flat);
    caches.internal_token_buf_offsets = std::move(offsets);
    if (profile) timings.flat_ms = ms_since(start);
  }

  start = Clock::now();
  install_costs(caches);
  if (profile) {
    timings.costs_ms = ms_since(start);
    timings.derived_masks_ms = ms_since(derived_start);
  }
  return timings;
}

// ---- Token sets as dense words.

void fill_dense_words_from_ranges(std::span<std::uint64_t> words,
                                  std::span<const std::pair<std::uint32_t, std::uint32_t>> ranges) {
  if (words.empty()) return;
  const std::uint64_t last_bit = 64 * static_cast<std::uint64_t>(words.size()) - 1;
  for (auto [s64, e64] : ranges) {
    const std::uint64_t s = s64;
    if (s > last_bit || e64 < s64) continue;
    const std::uint64_t e = std::min<std::uint64_t>(e64, last_bit);
    const std::size_t ws = s / 64, we = e / 64;
    const auto bits_from = [](unsigned lo) { return ~0ull << lo; };
    const auto bits_to = [](unsigned hi) { return hi == 63 ? ~0ull : (1ull << (hi + 1)) - 1; };
    if (ws == we) {
      words[ws] |= bits_from(s % 64) & bits_to(e % 64);
      continue;
    }
    words[ws] |= bits_from(s % 64);
    for (std::size_t w = ws + 1; w < we; ++w) words[w] = ~0ull;
    words[we] |= bits_to(e % 64);
  }
}

bool token_set_dense_word_spans_at_least(std::span<const std::pair<std::uint32_t, std::uint32_t>> ranges,
                                         std::size_t word_count, std::uint64_t threshold) {
  if (word_count == 0 || threshold == 0) return threshold == 0;
  const std::uint64_t last_bit = 64 * static_cast<std::uint64_t>(word_count) - 1;
  std::uint64_t sum = 0;
  for (auto [first, last] : ranges) {
    if (first > last_bit) continue;
    const std::uint64_t e = std::min<std::uint64_t>(last, last_bit);
    const std::uint64_t add = e / 64 - first / 64 + 1;
    sum = sum + add < sum ? std::numeric_limits<std::uint64_t>::max() : sum + add;
    if (sum >= threshold) return true;
  }
  return false;
}

TokenMaskCaches::TokenMaskCaches(const TokenMaskCaches&) = default;
TokenMaskCaches::TokenMaskCaches(TokenMaskCaches&&) noexcept = default;
TokenMaskCaches& TokenMaskCaches::operator=(const TokenMaskCaches&) = default;
TokenMaskCaches& TokenMaskCaches::operator=(TokenMaskCaches&&) noexcept = default;
TokenMaskCaches::~TokenMaskCaches() = default;

}  // namespace quenlor::runtime
