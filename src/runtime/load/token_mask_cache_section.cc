// Decoding the token-mask cache section and installing it.
//
// Every length a header gives is checked against the section before
// anything is reserved: the fast forms must fill their section exactly, so
// the group, pair and row counts are bounded by its size. The sparse rows of
// a fast form decode in parallel from 128 groups on; the prefix rows are a
// view of the artifact when they can be, a copy otherwise. Install writes
// the caches, recomputes what the section leaves out from what it holds,
// and checks the result against the constraint's token layout, so that the
// run-time rebuild that follows finds the caches current and keeps them.
#include "runtime/load/token_mask_cache_section.h"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <limits>
#include <utility>

#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/elapsed.h"
#include "quenlor/invariant/invariant.h"
#include "runtime/switches.h"

namespace quenlor::runtime::load {
namespace token_mask_cache_reader {

using artifact_bytes::load_le;
using Clock = std::chrono::steady_clock;

constexpr char kMagics[6][5] = {"TMC3", "TMC4", "TMC5", "TMC6", "TMC7", "TWS1"};
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kBytesOverflow = std::uint64_t{1} << 62;
// Owned prefix rows of this many words or more go into one allocation.
constexpr std::uint64_t kFlatRowsMinWords = 131'072;
// Fewer groups decode their sparse rows on the calling thread.
constexpr std::uint32_t kParallelRowsMinGroups = 128;
constexpr const char* kTableMutationForbidden =
    "LR CONSTRAINT TABLE MUTATION IS FORBIDDEN: this parser has no retained LR table";

Unexpected<std::string> fail(const char* message) { return Unexpected(std::string(message)); }

std::uint32_t u32_at(ByteView s, std::uint64_t at) { return load_le<std::uint32_t>(s.data() + at); }

bool magic_at(ByteView s, std::size_t at) {
  if (s.size() < at + 4) return false;
  return std::any_of(std::begin(kMagics), std::end(kMagics),
                     [&](const char* m) { return std::memcmp(s.data() + at, m, 4) == 0; });
}

// Zero bytes the body writer may put before the magic.
std::size_t leading_pad(ByteView s) {
  if (magic_at(s, 0)) return 0;
  for (std::size_t k = 1; k <= 3; ++k) {
    if (s.size() < k + 4) break;
    if (s[k - 1] != 0) break;
    if (magic_at(s, k)) return k;
  }
  return 0;
}

// G + 1 offsets at `at`: 0 first, `pairs` last, never decreasing.
std::optional<std::vector<std::uint32_t>> read_offsets(ByteView s, std::uint64_t at, std::uint32_t groups,
                                                       std::uint32_t pairs) {
  std::vector<std::uint32_t> offsets(std::uint64_t{groups} + 1);
  for (std::uint64_t g = 0; g < offsets.size(); ++g) {
    offsets[g] = u32_at(s, at + 4 * g);
    if (g > 0 && offsets[g] < offsets[g - 1]) return std::nullopt;
  }
  if (offsets.front() != 0 || offsets.back() != pairs) return std::nullopt;
  return offsets;
}

// Row g of the pairs at `pairs`; false when a word reaches `max_word`.
bool decode_row(ByteView s, std::uint64_t pairs, const std::vector<std::uint32_t>& offsets, std::size_t g,
                std::uint64_t max_word, SparseMaskRow& row) {
  row.resize(offsets[g + 1] - offsets[g]);
  const std::uint8_t* at = s.data() + pairs + 6 * std::uint64_t{offsets[g]};
  for (SparseMaskEntry& e : row) {
    e.word = load_le<std::uint16_t>(at);
    e.bits = load_le<std::uint32_t>(at + 2);
    if (e.word >= max_word) return false;
    at += 6;
  }
  return true;
}

// The G sparse rows; `max_word` = kU64Max checks nothing.
Expected<std::vector<SparseMaskRow>, std::string> decode_rows(ByteView s, std::uint64_t pairs,
                                                              const std::vector<std::uint32_t>& offsets,
                                                              std::uint64_t max_word, bool parallel) {
  const std::size_t groups = offsets.size() - 1;
  std::vector<SparseMaskRow> rows(groups);
  const char* out_of_range = "fast token-mask sparse word out of range";
  if (!parallel || groups < kParallelRowsMinGroups || save::pool_threads() < 2) {
    for (std::size_t g = 0; g < groups; ++g) {
      if (!decode_row(s, pairs, offsets, g, max_word, rows[g])) return fail(out_of_range);
    }
    return rows;
  }
  std::atomic<bool> failed{false};
  fork_safe::parallel_for(tbb::blocked_range<std::size_t>(0, groups), [&](const tbb::blocked_range<std::size_t>& range) {
    for (std::size_t g = range.begin(); g != range.end(); ++g) {
      if (failed.load(std::memory_order_relaxed)) return;
      if (!decode_row(s, pairs, offsets, g, max_word, rows[g])) failed.store(true, std::memory_order_relaxed);
    }
  });
  if (failed.load()) return fail(out_of_range);
  return rows;
}

Expected<TokenMaskCacheArtifact, std::string> decode_word_sparse(ByteView s) {
  if (s.size() < 12) return fail("invalid sparse word-group cache header");
  const std::uint32_t groups = u32_at(s, 4);
  const std::uint32_t pairs = u32_at(s, 8);
  if (s.size() != 12 + 4 * (std::uint64_t{groups} + 1) + 6 * std::uint64_t{pairs}) {
    return fail("invalid sparse word-group cache length");
  }
  std::optional<std::vector<std::uint32_t>> offsets = read_offsets(s, 12, groups, pairs);
  if (!offsets) return fail("invalid sparse word-group cache offsets");
  auto rows = decode_rows(s, 16 + 4 * std::uint64_t{groups}, *offsets, kU64Max, false);
  if (!rows) return Unexpected(std::move(rows.error()));
  return TokenMaskCacheArtifact{TokenMaskCacheArtifact::WordSparse{std::move(*rows)}};
}

Expected<TokenMaskCacheArtifact, std::string> decode_full(ByteView s, diag::Sink lines) {
  if (s.size() < 16) return fail("invalid token-mask cache header");
  const std::uint64_t tail_len = u32_at(s, 4);
  const std::uint32_t width = u32_at(s, 8);
  const std::uint32_t rows = u32_at(s, 12);
  if (s.size() < 16 + tail_len) return fail("truncated token-mask cache tail");
  const Clock::time_point tail_start = Clock::now();
  base::RecordReader reader(s.subspan(16, tail_len));
  auto tail = save::read_token_mask_cache_tail(reader);
  if (!tail) return Unexpected(std::move(tail.error()));
  const double tail_ms = lines.on() ? ms_since(tail_start) : 0;
  const Clock::time_point prefix_start = Clock::now();
  std::uint64_t pos = 16 + tail_len;
  auto prefix = decode_cache_u32_rows(s, pos, rows, width);
  if (!prefix) return Unexpected(std::move(prefix.error()));
  if (pos != s.size()) return fail("trailing bytes in token-mask cache");
  if (lines.on()) {
    lines.line("[quenlor/profile][token_mask_cache_decode] tail_ms=%.3f prefix_ms=%.3f tail_bytes=%llu "
               "prefix_bytes=%llu",
               tail_ms, ms_since(prefix_start), static_cast<unsigned long long>(tail_len),
               static_cast<unsigned long long>(s.size() - (16 + tail_len)));
  }
  return TokenMaskCacheArtifact{TokenMaskCacheArtifact::Full{std::move(*tail), std::move(*prefix)}};
}

Expected<TokenMaskCacheArtifact, std::string> decode_fast(ByteView s, bool v5, bool padded,
                                                          const artifact_bytes::BackingRef& backing,
                                                          std::uint64_t base_offset, diag::Sink lines,
                                                          bool materialize_prefix) {
  if (s.size() < 24) return fail("invalid fast token-mask cache header");
  const std::uint64_t tail_len = u32_at(s, 4);
  const std::uint32_t width = u32_at(s, 8);
  const std::uint32_t groups = u32_at(s, 12);
  const std::uint32_t pairs = u32_at(s, 16);
  const std::uint32_t rows = u32_at(s, 20);
  if (std::uint64_t{rows} != std::uint64_t{groups} + 1) return fail("fast token-mask prefix row count mismatch");
  const std::uint64_t words = std::uint64_t{rows} * width;  // two u32: no overflow
  if (words >= kBytesOverflow) return fail("fast token-mask prefix bytes overflow");
  const std::uint64_t pairs_end = 24 + tail_len + 4 * std::uint64_t{rows} + 6 * std::uint64_t{pairs};
  const std::uint64_t pad = padded ? (4 - pairs_end % 4) % 4 : 0;
  if (pairs_end + pad > kU64Max - 4 * words) return fail("fast token-mask cache length overflow");
  if (pairs_end + pad + 4 * words != s.size()) return fail("invalid fast token-mask cache length");
  for (std::uint64_t i = pairs_end; i < pairs_end + pad; ++i) {
    if (s[i] != 0) return fail("invalid fast token-mask prefix padding");
  }

  const Clock::time_point tail_start = Clock::now();
  base::RecordReader reader(s.subspan(24, tail_len));
  Expected<save::TokenMaskCacheIrregular, std::string> tail = Unexpected(std::string());
  if (v5) {
    auto compact = save::read_token_mask_cache_irregular_v5(reader);
    if (!compact) return Unexpected(std::move(compact.error()));
    tail = std::move(*compact).into_irregular();
  } else {
    tail = save::read_token_mask_cache_irregular(reader);
  }
  if (!tail) return Unexpected(std::move(tail.error()));
  const double tail_ms = lines.on() ? ms_since(tail_start) : 0;

  const Clock::time_point body_start = Clock::now();
  std::optional<std::vector<std::uint32_t>> offsets = read_offsets(s, 24 + tail_len, groups, pairs);
  if (!offsets) return fail("invalid fast token-mask sparse offsets");
  auto sparse = decode_rows(s, 24 + tail_len + 4 * std::uint64_t{rows}, *offsets, width, true);
  if (!sparse) return Unexpected(std::move(sparse.error()));

  const std::uint64_t rows_at = pairs_end + pad;
  std::optional<DenseBufMaskRows> prefix;
  if (padded && backing != nullptr && !materialize_prefix) {
    if (base_offset > kU64Max - rows_at) return fail("fast token-mask backed prefix offset overflow");
    auto viewed = DenseBufMaskRows::from_backed(backing, base_offset + rows_at, rows, width);
    // A view that cannot be had (an address off the 4-byte grid, a range
    // outside the backing) is not an error: the rows are copied.
    if (viewed) prefix = std::move(*viewed);
  }
  if (!prefix) {
    std::uint64_t pos = rows_at;
    auto copied = decode_cache_u32_rows(s, pos, rows, width);
    if (!copied) return Unexpected(std::move(copied.error()));
    prefix = std::move(*copied);
  }
  if (lines.on()) {
    lines.line("[quenlor/profile][token_mask_cache_decode] tail_ms=%.3f body_ms=%.3f tail_bytes=%llu "
               "word_sparse_bytes=%llu prefix_bytes=%llu",
               tail_ms, ms_since(body_start), static_cast<unsigned long long>(tail_len),
               static_cast<unsigned long long>(4 * std::uint64_t{rows} + 6 * std::uint64_t{pairs}),
               static_cast<unsigned long long>(4 * words));
  }
  return TokenMaskCacheArtifact{
      TokenMaskCacheArtifact::Fast{std::move(*tail), std::move(*sparse), std::move(*prefix)}};
}

// ---- Install.

std::optional<std::string> install_guarded_shift_index(Constraint& c, save::GuardedShiftIndex index) {
  if (c.template_parser) {
    if (!index.empty()) return "table-free artifact contains an LR guarded-shift cache";
    return std::nullopt;
  }
  if (!c.table.table) fail_internal_invariant(kTableMutationForbidden);
  c.table.table->guarded_shift_index = std::move(index);
  return std::nullopt;
}

// The caches' own flat entries for every internal token: kept when current,
// else taken from the per-token lists or the loaded flat entries.
void adopt_per_token_entries(Constraint& c, std::uint64_t n) {
  TokenMaskCaches& caches = c.static_tables.token_mask_caches;
  const auto& offsets = caches.internal_token_buf_offsets;
  if (offsets.size() == n + 1 && offsets.back() == caches.internal_token_buf_flat.size()) return;
  if (c.static_tables.internal_token_buf_masks.size() == n) {
    auto [flat, flat_offsets] = compute_flat_buf_masks(c.static_tables.internal_token_buf_masks);
    caches.internal_token_buf_flat = std::move(flat);
    caches.internal_token_buf_offsets = std::move(flat_offsets);
    return;
  }
  const auto& loaded = c.static_tables.backed_internal_token_buf_flat;
  const auto& loaded_offsets = c.static_tables.internal_token_buf_offsets;
  if (loaded_offsets.size() != n + 1 || loaded_offsets.back() != (loaded ? loaded->len : 0)) return;
  std::vector<PackedInternalTokenBufMask> flat;
  if (loaded) {
    const std::optional<std::span<const std::uint8_t>> raw = loaded->raw_bytes();
    if (!raw) return;
    flat.resize(loaded->len);
    for (std::uint64_t i = 0; i < loaded->len; ++i) {
      const std::uint8_t* at = raw->data() + 8 * i;
      flat[i] = {load_le<std::uint16_t>(at), load_le<std::uint16_t>(at + 2), load_le<std::uint32_t>(at + 4)};
    }
  }
  caches.internal_token_buf_flat = std::move(flat);
  caches.internal_token_buf_offsets = c.static_tables.internal_token_buf_offsets;
}

// The seed tables, the word groups, the prefix rows and the group masks,
// which both full kinds carry; then the caches' per-token entries.
void install_common(Constraint& c, static_mask::StaticMaskTables& tables, save::SeedTerminalDense seeds,
                    static_mask::Words universe, std::vector<SparseMaskRow> word_groups, DenseBufMaskRows prefix,
                    save::TokenMaskGroupMasks groups) {
  const save::TokenMaskCacheDims d = save::token_mask_cache_dims(c);
  tables.seed_terminal_dense = std::move(seeds);
  tables.seed_universe_dense = std::make_shared<const static_mask::Words>(std::move(universe));
  // Pairs found missing at run time belong to the table they were missing
  // from; the new table starts without them.
  tables.seed_terminal_dense_fallback = std::make_shared<static_mask::SeedTerminalFallbackCache>();
  TokenMaskCaches& caches = c.static_tables.token_mask_caches;
  caches.width = d.w;
  caches.word_group_sparse_masks = std::move(word_groups);
  caches.word_group_prefix_buf_masks = std::move(prefix);
  caches.quad_group_sparse_masks = std::move(groups.quad_group_sparse_masks);
  caches.quad_group_dense_masks = std::move(groups.quad_group_dense_masks);
  caches.byte_group_sparse_masks = std::move(groups.byte_group_sparse_masks);
  caches.byte_group_dense_masks = std::move(groups.byte_group_dense_masks);
  adopt_per_token_entries(c, d.n);
}

std::optional<std::string> install_full(Constraint& c, static_mask::StaticMaskTables& tables,
                                        TokenMaskCacheArtifact::Full full) {
  save::TokenMaskCacheTail& t = full.tail;
  if (auto message = install_guarded_shift_index(c, std::move(t.guarded_shift_index))) return message;
  install_common(c, tables, std::move(t.seed_terminal_dense), std::move(t.seed_universe_dense),
                 std::move(t.word_group_sparse_masks), std::move(full.prefix_rows), std::move(t.group_masks));
  TokenMaskCaches& caches = c.static_tables.token_mask_caches;
  caches.word_group_sparse_prefix_entries = std::move(t.word_group_sparse_prefix_entries);
  caches.word_group_sparse_total_entries = t.word_group_sparse_total_entries;
  caches.word_group_sparse_max_entries = t.word_group_sparse_max_entries;
  caches.all_tokens_buf_mask = std::move(t.all_tokens_buf_mask);
  caches.total_internal_buf_cost = t.total_internal_buf_cost;
  caches.heavy_token_indices = std::move(t.heavy_token_indices);
  caches.heavy_total_cost = t.heavy_total_cost;
  caches.light_avg_cost_x256 = t.light_avg_cost_x256;
  caches.internal_token_buf_op_costs = std::move(t.internal_token_buf_op_costs);
  caches.word_group_buf_op_costs = std::move(t.word_group_buf_op_costs);
  rebuild_heavy_and_sliding_token_mask_caches(caches, c.static_tables.internal_token_buf_masks);
  std::vector<std::uint64_t> heavy;
  for (std::size_t i = 0; i < caches.heavy_token_dense_masks.size(); ++i) {
    if (caches.heavy_token_dense_masks[i]) heavy.push_back(i);
  }
  if (heavy != caches.heavy_token_indices) return "token-mask cache heavy-token index mismatch";
  if (!save::token_mask_cache_dimensions_hold(c)) {
    return "token-mask cache section does not match constraint dimensions";
  }
  return std::nullopt;
}

std::optional<std::string> install_fast(Constraint& c, static_mask::StaticMaskTables& tables,
                                        TokenMaskCacheArtifact::Fast fast) {
  if (auto message = install_guarded_shift_index(c, std::move(fast.tail.guarded_shift_index))) return message;
  save::TokenMaskCacheIrregular& t = fast.tail;
  install_common(c, tables, std::move(t.seed_terminal_dense), std::move(t.seed_universe_dense),
                 std::move(fast.word_group_sparse_masks), std::move(fast.prefix_rows), std::move(t.group_masks));
  rebuild_heavy_and_sliding_token_mask_caches(c.static_tables.token_mask_caches, c.static_tables.internal_token_buf_masks);
  rebuild_token_mask_cache_stats(c.static_tables.token_mask_caches);
  if (!save::token_mask_cache_dimensions_hold(c)) {
    return "fast token-mask cache section does not match constraint dimensions";
  }
  return std::nullopt;
}

}  // namespace token_mask_cache_reader

Expected<DenseBufMaskRows, std::string> decode_cache_u32_rows(ByteView bytes, std::uint64_t& pos, std::uint64_t rows,
                                                              std::uint64_t width) {
  using namespace token_mask_cache_reader;
  std::uint64_t words = 0;
  const bool overflow = __builtin_mul_overflow(rows, width, &words);
  if (!overflow && words >= kFlatRowsMinWords && words < kBytesOverflow) {
    const std::uint64_t len = 4 * words;
    if (pos > kU64Max - len) return fail("token-mask prefix offset overflow");
    if (pos + len > bytes.size()) return fail("truncated token-mask prefix");
    std::vector<std::uint32_t> flat(words);
    std::memcpy(flat.data(), bytes.data() + pos, len);
    pos += len;
    return DenseBufMaskRows::from_flat(std::move(flat), rows, width);
  }
  if (width >= kBytesOverflow) return fail("token-mask prefix row byte length overflow");
  if (rows == 0) return DenseBufMaskRows::from_rows({});
  // Rows of no words take no bytes: no count of them may allocate.
  if (width == 0) return DenseBufMaskRows::from_flat({}, rows, 0);
  std::vector<DenseRow> out;
  for (std::uint64_t r = 0; r < rows; ++r) {
    const std::uint64_t len = 4 * width;
    if (pos > kU64Max - len) return fail("token-mask prefix row offset overflow");
    if (pos + len > bytes.size()) return fail("truncated token-mask prefix row");
    DenseRow row(width);
    std::memcpy(row.data(), bytes.data() + pos, len);
    pos += len;
    out.push_back(std::move(row));
  }
  return DenseBufMaskRows::from_rows(std::move(out));
}

Expected<TokenMaskCacheArtifact, std::string> decode_token_mask_cache_impl(ByteView section,
                                                                           artifact_bytes::BackingRef backing,
                                                                           std::uint64_t base_offset,
                                                                           const SerializationSettings& settings) {
  const diag::Sink lines = diag::Sink::when(settings.profile);
  using namespace token_mask_cache_reader;
  const std::size_t pad = leading_pad(section);
  section = section.subspan(pad);
  if (backing != nullptr) {
    QUENLOR_INVARIANT(base_offset <= kU64Max - pad, "token-mask cache section offset cannot overflow");
    base_offset += pad;
  }
  if (!magic_at(section, 0)) return fail("invalid token-mask cache header");
  const auto is = [&](const char* magic) { return std::memcmp(section.data(), magic, 4) == 0; };
  if (is("TWS1")) return decode_word_sparse(section);
  if (is("TMC3")) return decode_full(section, lines);
  const bool v5 = is("TMC5") || is("TMC7");
  const bool padded = is("TMC6") || is("TMC7");
  return decode_fast(section, v5, padded, backing, base_offset, lines, settings.materialize_tmc_prefix);
}

Expected<std::optional<TokenMaskCacheArtifact>, std::string> decode_token_mask_cache_section(
    ByteView section, artifact_bytes::BackingRef backing, const SerializationSettings& settings) {
  using namespace token_mask_cache_reader;
  if (section.empty()) return std::optional<TokenMaskCacheArtifact>();
  const Clock::time_point start = Clock::now();
  std::uint64_t base_offset = 0;
  if (backing != nullptr) {
    const auto at = reinterpret_cast<std::uintptr_t>(section.data());
    const auto begin = reinterpret_cast<std::uintptr_t>(backing->data());
    if (at < begin || at - begin > backing->size() || backing->size() - (at - begin) < section.size()) {
      return fail("token-mask cache section does not belong to artifact backing");
    }
    base_offset = at - begin;
  }
  auto decoded = decode_token_mask_cache_impl(section, std::move(backing), base_offset, settings);
  diag::Sink::when(settings.profile).line("[quenlor/profile][constraint_section] name=token_mask_cache ms=%.3f", ms_since(start));
  if (!decoded) return Unexpected(std::move(decoded.error()));
  return std::optional<TokenMaskCacheArtifact>(std::move(*decoded));
}

std::optional<std::string> install_token_mask_cache(Constraint& c, static_mask::StaticMaskTables& tables,
                                                    TokenMaskCacheArtifact artifact) {
  using namespace token_mask_cache_reader;
  struct Visit {
    Constraint& c;
    static_mask::StaticMaskTables& tables;
    std::optional<std::string> operator()(TokenMaskCacheArtifact::Full& full) {
      return install_full(c, tables, std::move(full));
    }
    std::optional<std::string> operator()(TokenMaskCacheArtifact::Fast& fast) {
      return install_fast(c, tables, std::move(fast));
    }
    std::optional<std::string> operator()(TokenMaskCacheArtifact::WordSparse& sparse) {
      c.static_tables.token_mask_caches.word_group_sparse_masks = std::move(sparse.word_group_sparse_masks);
      return std::nullopt;
    }
  };
  return std::visit(Visit{c, tables}, artifact.value);
}

std::optional<std::string> install_token_mask_cache(Constraint& c, TokenMaskCacheArtifact artifact) {
  auto tables = std::make_shared<static_mask::StaticMaskTables>(c.static_tables.static_mask_tables ? *c.static_tables.static_mask_tables
                                                                                     : static_mask::StaticMaskTables{});
  std::optional<std::string> message = install_token_mask_cache(c, *tables, std::move(artifact));
  c.static_tables.static_mask_tables = std::move(tables);
  return message;
}

}  // namespace quenlor::runtime::load
