// The token-mask cache section writer and the record codecs of its tails.
//
// A full form is sized before it is written: the tail goes into a scratch
// buffer first, then header, tail, sparse offsets, pairs, padding and prefix
// rows are copied into one buffer of the exact final size. Pairs are 6
// bytes (u16 word, u32 bits) with no alignment; the padding puts the prefix
// rows at a multiple of 4 from the magic, and the body writer puts the
// magic at a body offset divisible by 4.
#include "runtime/save/token_mask_cache_section.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "quenlor/artifact_bytes/backing.h"
#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/elapsed.h"
#include "quenlor/invariant/invariant.h"
#include "runtime/artifact/record_io.h"
#include "runtime/constraint/token_queries.h"
#include "runtime/static_mask/tables/static_tables.h"
#include "runtime/constraint/token_space.h"

namespace quenlor::runtime::save {
namespace token_mask_cache_writer {

using artifact_bytes::load_le;
using artifact_bytes::store_le;
using artifact_bytes::store_le_at;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > kU64Max - b ? kU64Max : a + b; }
std::uint32_t sat_add_u32(std::uint32_t a, std::uint64_t b) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(kU32Max, std::uint64_t{a} + std::min(b, kU32Max)));
}

// ---- Record writers.

void put_u16(Bytes& out, std::uint16_t v) { store_le(out, v); }
void put_u32(Bytes& out, std::uint32_t v) { store_le(out, v); }
void put_u64(Bytes& out, std::uint64_t v) { store_le(out, v); }

template <typename T>
void put_seq(Bytes& out, std::span<const T> values) {
  put_u64(out, values.size());
  const std::size_t at = out.size();
  out.resize(at + values.size() * sizeof(T));
  if (!values.empty()) std::memcpy(out.data() + at, values.data(), values.size() * sizeof(T));
}

void put_sparse_rows(Bytes& out, const std::vector<SparseMaskRow>& rows) {
  put_u64(out, rows.size());
  for (const SparseMaskRow& row : rows) {
    put_u64(out, row.size());
    for (const SparseMaskEntry& e : row) {
      put_u16(out, e.word);
      put_u32(out, e.bits);
    }
  }
}

void put_optional_rows(Bytes& out, const OptionalDenseRows& rows) {
  put_u64(out, rows.size());
  for (const std::optional<DenseRow>& row : rows) {
    out.push_back(row ? 1 : 0);
    if (row) put_seq<std::uint32_t>(out, *row);
  }
}

// Keys ascending, whatever the map's bucket order.
template <typename Map>
auto sorted_keys(const Map& map) {
  std::vector<std::decay_t<decltype(map.begin()->first)>> keys;
  keys.reserve(map.size());
  for (const auto& entry : map) keys.push_back(entry.first);
  std::sort(keys.begin(), keys.end());
  return keys;
}

void put_guarded_shift_index(Bytes& out, const GuardedShiftIndex& index) {
  put_u64(out, index.size());
  for (const auto& cells : index) {
    put_u64(out, cells.size());
    for (const std::uint32_t terminal : sorted_keys(cells)) {
      const glr::GuardedShiftCellIndex& cell = *cells.find(terminal);
      put_u32(out, terminal);
      put_seq<std::uint32_t>(out, cell.guard_pops);
      put_u64(out, cell.by_guard_key.size());
      for (const std::uint64_t key : sorted_keys(cell.by_guard_key)) {
        put_u32(out, static_cast<std::uint32_t>(key >> 32));
        put_u32(out, static_cast<std::uint32_t>(key));
        put_seq<std::uint32_t>(out, *cell.by_guard_key.find(key));
      }
      put_seq<std::uint16_t>(out, cell.guard_counts);
      put_seq<std::uint32_t>(out, cell.unguarded_indices);
    }
  }
}

void put_seed_map(Bytes& out, const SeedTerminalDense& map) {
  put_u64(out, map.size());
  for (const auto& key : sorted_keys(map)) {
    put_u32(out, key.first);
    put_u32(out, key.second);
    put_seq<std::uint64_t>(out, *map.find(key)->second);
  }
}

void put_seed_compact(Bytes& out, const SeedTerminalDenseCompact& seeds) {
  put_u64(out, seeds.masks.size());
  for (const SharedWords& mask : seeds.masks) put_seq<std::uint64_t>(out, *mask);
  put_u64(out, seeds.entries.size());
  for (const auto& [first, second, index] : seeds.entries) {
    put_u32(out, first);
    put_u32(out, second);
    put_u32(out, index);
  }
}

void put_group_masks(Bytes& out, const std::vector<SparseMaskRow>& quad_sparse, const OptionalDenseRows& quad_dense,
                     const std::vector<SparseMaskRow>& byte_sparse, const OptionalDenseRows& byte_dense) {
  put_sparse_rows(out, quad_sparse);
  put_optional_rows(out, quad_dense);
  put_sparse_rows(out, byte_sparse);
  put_optional_rows(out, byte_dense);
}

void put_group_masks(Bytes& out, const TokenMaskGroupMasks& g) {
  put_group_masks(out, g.quad_group_sparse_masks, g.quad_group_dense_masks, g.byte_group_sparse_masks,
                  g.byte_group_dense_masks);
}

// ---- Record readers.

template <typename T>
using Read = Expected<T, std::string>;

// `auto var = *expr`, or the reader's message returned.
#define QUENLOR_TMC_READ(var, expr)                                   \
  auto var##_read = (expr);                                           \
  if (!var##_read) return Unexpected(std::move(var##_read.error())); \
  auto var = std::move(*var##_read)
// `target = *expr`, or the reader's message returned.
#define QUENLOR_TMC_READ_INTO(target, expr)                        \
  do {                                                             \
    auto read_ = (expr);                                           \
    if (!read_) return Unexpected(std::move(read_.error()));       \
    (target) = std::move(*read_);                                  \
  } while (false)

template <typename T>
Read<std::vector<T>> get_seq(base::RecordReader& in) {
  QUENLOR_TMC_READ(n, in.count(sizeof(T)));
  QUENLOR_TMC_READ(raw, in.bytes(n * sizeof(T)));
  std::vector<T> out(n);
  if (n != 0) std::memcpy(out.data(), raw.data(), raw.size());
  return out;
}

// A counted sequence: its count (each element at least `min_bytes`, so a
// count past the bytes left fails before anything is reserved), then `one`
// reading each element into the sequence.
template <typename Out, typename One>
Read<Out> get_counted(base::RecordReader& in, std::uint64_t min_bytes, One&& one) {
  QUENLOR_TMC_READ(n, in.count(min_bytes));
  Out out;
  out.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    Expected<void, std::string> read = one(out);
    if (!read) return Unexpected(std::move(read.error()));
  }
  return out;
}

using Step = Expected<void, std::string>;

Read<std::vector<SparseMaskRow>> get_sparse_rows(base::RecordReader& in) {
  return get_counted<std::vector<SparseMaskRow>>(in, 8, [&](std::vector<SparseMaskRow>& out) -> Step {
    QUENLOR_TMC_READ(len, in.count(6));
    QUENLOR_TMC_READ(raw, in.bytes(len * 6));
    SparseMaskRow row(len);
    for (std::uint64_t i = 0; i < len; ++i) {
      row[i] = {load_le<std::uint16_t>(raw.data() + 6 * i), load_le<std::uint32_t>(raw.data() + 6 * i + 2)};
    }
    out.push_back(std::move(row));
    return {};
  });
}

Read<OptionalDenseRows> get_optional_rows(base::RecordReader& in) {
  return get_counted<OptionalDenseRows>(in, 1, [&](OptionalDenseRows& out) -> Step {
    QUENLOR_TMC_READ(tag, in.u8());
    if (tag > 1) return Unexpected("invalid optional tag " + std::to_string(tag));
    if (tag == 0) {
      out.emplace_back();
      return {};
    }
    QUENLOR_TMC_READ(row, get_seq<std::uint32_t>(in));
    out.emplace_back(std::move(row));
    return {};
  });
}

// One shift cell: its terminal, guard pops, positions by guard key, guard
// counts and unguarded indices.
Step get_shift_cell(base::RecordReader& in, glr::IntMap<std::uint32_t, glr::GuardedShiftCellIndex>& map) {
  QUENLOR_TMC_READ(terminal, in.u32());
  glr::GuardedShiftCellIndex cell;
  QUENLOR_TMC_READ(pops, get_seq<std::uint32_t>(in));
  cell.guard_pops = std::move(pops);
  QUENLOR_TMC_READ(keys, in.count(16));
  cell.by_guard_key.reserve(keys);
  for (std::uint64_t k = 0; k < keys; ++k) {
    QUENLOR_TMC_READ(depth, in.u32());
    QUENLOR_TMC_READ(state, in.u32());
    QUENLOR_TMC_READ(positions, get_seq<std::uint32_t>(in));
    cell.by_guard_key.insert(glr::GuardedShiftCellIndex::key(depth, state), std::move(positions));
  }
  QUENLOR_TMC_READ(counts, get_seq<std::uint16_t>(in));
  cell.guard_counts = std::move(counts);
  QUENLOR_TMC_READ(unguarded, get_seq<std::uint32_t>(in));
  cell.unguarded_indices = std::move(unguarded);
  map.insert(terminal, std::move(cell));
  return {};
}

Read<GuardedShiftIndex> get_guarded_shift_index(base::RecordReader& in) {
  using CellMap = glr::IntMap<std::uint32_t, glr::GuardedShiftCellIndex>;
  return get_counted<GuardedShiftIndex>(in, 8, [&](GuardedShiftIndex& out) -> Step {
    // A cell is at least its terminal and four empty sequences.
    QUENLOR_TMC_READ(map, get_counted<CellMap>(in, 36, [&](CellMap& cells) { return get_shift_cell(in, cells); }));
    out.push_back(std::move(map));
    return {};
  });
}

Read<SeedTerminalDense> get_seed_map(base::RecordReader& in) {
  return get_counted<SeedTerminalDense>(in, 16, [&](SeedTerminalDense& out) -> Step {
    QUENLOR_TMC_READ(first, in.u32());
    QUENLOR_TMC_READ(second, in.u32());
    QUENLOR_TMC_READ(mask, get_seq<std::uint64_t>(in));
    out[{first, second}] = std::make_shared<const Words>(std::move(mask));
    return {};
  });
}

Read<SeedTerminalDenseCompact> get_seed_compact(base::RecordReader& in) {
  SeedTerminalDenseCompact out;
  using Masks = std::vector<SharedWords>;
  QUENLOR_TMC_READ_INTO(out.masks, get_counted<Masks>(in, 8, [&](Masks& masks) -> Step {
    QUENLOR_TMC_READ(mask, get_seq<std::uint64_t>(in));
    masks.push_back(std::make_shared<const Words>(std::move(mask)));
    return {};
  }));
  using Entries = decltype(out.entries);
  QUENLOR_TMC_READ_INTO(out.entries, get_counted<Entries>(in, 12, [&](Entries& entries) -> Step {
    QUENLOR_TMC_READ(first, in.u32());
    QUENLOR_TMC_READ(second, in.u32());
    QUENLOR_TMC_READ(index, in.u32());
    entries.push_back({first, second, index});
    return {};
  }));
  return out;
}

Read<TokenMaskGroupMasks> get_group_masks(base::RecordReader& in) {
  TokenMaskGroupMasks g;
  QUENLOR_TMC_READ_INTO(g.quad_group_sparse_masks, get_sparse_rows(in));
  QUENLOR_TMC_READ_INTO(g.quad_group_dense_masks, get_optional_rows(in));
  QUENLOR_TMC_READ_INTO(g.byte_group_sparse_masks, get_sparse_rows(in));
  QUENLOR_TMC_READ_INTO(g.byte_group_dense_masks, get_optional_rows(in));
  return g;
}

// ---- Records by field list.

// How one field type is written and read; a record below names its fields
// and each takes its type's codec.
template <typename T>
struct Codec {
  void (*put)(Bytes&, const T&) = nullptr;
  Read<T> (*get)(base::RecordReader&) = nullptr;
};

template <typename T>
constexpr Codec<T> kCodec{};
template <>
constexpr Codec<GuardedShiftIndex> kCodec<GuardedShiftIndex>{put_guarded_shift_index, get_guarded_shift_index};
template <>
constexpr Codec<SeedTerminalDense> kCodec<SeedTerminalDense>{put_seed_map, get_seed_map};
template <>
constexpr Codec<SeedTerminalDenseCompact> kCodec<SeedTerminalDenseCompact>{put_seed_compact, get_seed_compact};
template <>
constexpr Codec<TokenMaskGroupMasks> kCodec<TokenMaskGroupMasks>{put_group_masks, get_group_masks};
template <>
constexpr Codec<std::vector<SparseMaskRow>> kCodec<std::vector<SparseMaskRow>>{put_sparse_rows, get_sparse_rows};
template <>
constexpr Codec<std::vector<std::uint32_t>> kCodec<std::vector<std::uint32_t>>{
    [](Bytes& out, const std::vector<std::uint32_t>& v) { put_seq<std::uint32_t>(out, v); }, get_seq<std::uint32_t>};
template <>
constexpr Codec<std::vector<std::uint64_t>> kCodec<std::vector<std::uint64_t>>{
    [](Bytes& out, const std::vector<std::uint64_t>& v) { put_seq<std::uint64_t>(out, v); }, get_seq<std::uint64_t>};
template <>
constexpr Codec<std::uint64_t> kCodec<std::uint64_t>{[](Bytes& out, const std::uint64_t& v) { put_u64(out, v); },
                                                     [](base::RecordReader& in) { return in.u64(); }};

// A record's fields in wire order, named once, so that its writer and its
// reader cannot drift apart. The reader stops at the first field that fails,
// with that field's message.
template <auto... Members>
struct Fields {
  template <auto Member>
  using Field = artifact::record_io::MemberType<Member>;

  static_assert(((kCodec<Field<Members>>.put != nullptr) && ...), "every field type has a codec");

  template <typename T>
  static void write(const T& record, Bytes& out) {
    (kCodec<Field<Members>>.put(out, record.*Members), ...);
  }
  template <typename T>
  static Read<T> read(base::RecordReader& in) {
    T record;
    std::string error;
    if (!(read_one<Members>(in, record, error) && ...)) return Unexpected(std::move(error));
    return record;
  }

 private:
  template <auto Member, typename T>
  static bool read_one(base::RecordReader& in, T& record, std::string& error) {
    Read<Field<Member>> value = kCodec<Field<Member>>.get(in);
    if (!value) {
      error = std::move(value.error());
      return false;
    }
    record.*Member = std::move(*value);
    return true;
  }
};

using IrregularFields =
    Fields<&TokenMaskCacheIrregular::guarded_shift_index, &TokenMaskCacheIrregular::seed_terminal_dense,
           &TokenMaskCacheIrregular::seed_universe_dense, &TokenMaskCacheIrregular::group_masks>;
using IrregularV5Fields =
    Fields<&TokenMaskCacheIrregularV5::guarded_shift_index, &TokenMaskCacheIrregularV5::seeds,
           &TokenMaskCacheIrregularV5::seed_universe_dense, &TokenMaskCacheIrregularV5::group_masks>;
using TailFields = Fields<&TokenMaskCacheTail::guarded_shift_index, &TokenMaskCacheTail::seed_terminal_dense,
                          &TokenMaskCacheTail::seed_universe_dense, &TokenMaskCacheTail::word_group_sparse_masks,
                          &TokenMaskCacheTail::word_group_sparse_prefix_entries, &TokenMaskCacheTail::group_masks,
                          &TokenMaskCacheTail::word_group_sparse_total_entries,
                          &TokenMaskCacheTail::word_group_sparse_max_entries, &TokenMaskCacheTail::all_tokens_buf_mask,
                          &TokenMaskCacheTail::total_internal_buf_cost, &TokenMaskCacheTail::heavy_token_indices,
                          &TokenMaskCacheTail::heavy_total_cost, &TokenMaskCacheTail::light_avg_cost_x256,
                          &TokenMaskCacheTail::internal_token_buf_op_costs,
                          &TokenMaskCacheTail::word_group_buf_op_costs>;

// ---- The writer.

const SeedTerminalDense& seed_map_of(const Constraint& c) {
  static const SeedTerminalDense kEmpty;
  return c.static_tables.static_mask_tables ? c.static_tables.static_mask_tables->seed_terminal_dense : kEmpty;
}

const Words& seed_universe_of(const Constraint& c) {
  static const Words kEmpty;
  return c.static_tables.static_mask_tables && c.static_tables.static_mask_tables->seed_universe_dense ? *c.static_tables.static_mask_tables->seed_universe_dense
                                                                           : kEmpty;
}

const GuardedShiftIndex& guarded_shift_index_of(const Constraint& c) {
  static const GuardedShiftIndex kEmpty;
  return !c.template_parser && c.table.table ? c.table.table->guarded_shift_index : kEmpty;
}

std::uint64_t pair_count(const std::vector<SparseMaskRow>& groups) {
  std::uint64_t p = 0;
  for (const SparseMaskRow& g : groups) p = sat_add(p, g.size());
  return p;
}

// G + 1 running pair counts, each addition saturating at u32.
void put_offsets_at(std::uint8_t* at, const std::vector<SparseMaskRow>& groups) {
  std::uint32_t running = 0;
  store_le_at(at, running);
  for (std::size_t g = 0; g < groups.size(); ++g) {
    running = sat_add_u32(running, groups[g].size());
    store_le_at(at + 4 * (g + 1), running);
  }
}

std::uint8_t* put_pairs_at(std::uint8_t* at, const std::vector<SparseMaskRow>& groups) {
  for (const SparseMaskRow& g : groups) {
    for (const SparseMaskEntry& e : g) {
      store_le_at(at, e.word);
      store_le_at(at + 2, e.bits);
      at += 6;
    }
  }
  return at;
}

Bytes encode_fast(const Constraint& c, const TokenMaskCacheDims& d, diag::Sink lines) {
  const TokenMaskCaches& caches = c.static_tables.token_mask_caches;
  const DenseBufMaskRows& prefix = caches.word_group_prefix_buf_masks;
  const std::uint64_t r = prefix.rows();
  const Clock::time_point tail_start = Clock::now();
  const SeedTerminalDense& seeds = seed_map_of(c);
  const bool compact = seeds.size() >= kSeedCompactMinEntries;
  Bytes tail;
  tail.reserve(32 * 1024);
  put_guarded_shift_index(tail, guarded_shift_index_of(c));
  if (compact) {
    put_seed_compact(tail, SeedTerminalDenseCompact::from_map(seeds));
  } else {
    put_seed_map(tail, seeds);
  }
  put_seq<std::uint64_t>(tail, seed_universe_of(c));
  put_group_masks(tail, caches.quad_group_sparse_masks, caches.quad_group_dense_masks, caches.byte_group_sparse_masks,
                  caches.byte_group_dense_masks);
  const double tail_ms = lines.on() ? ms_since(tail_start) : 0;

  const Clock::time_point body_start = Clock::now();
  const std::uint64_t p = pair_count(caches.word_group_sparse_masks);
  // Sums below saturate; a saturated size is far past the 4 MiB bound.
  const std::uint64_t pairs_end =
      sat_add(sat_add(24, tail.size()), sat_add(sat_mul(4, d.g + 1), sat_mul(6, p)));
  const std::uint64_t padded = pairs_end > kU64Max - 3 ? kU64Max : (pairs_end + 3) / 4 * 4;
  const std::uint64_t size = sat_add(padded, sat_mul(4, sat_mul(r, d.w)));
  if (size > kFastSectionMaxBytes) return encode_word_sparse_token_mask_cache(c);

  // Every count is below the section's 4 MiB.
  QUENLOR_INVARIANT(tail.size() <= kU32Max && d.w <= kU32Max && d.g < kU32Max && p <= kU32Max,
                    "token-mask cache dimension fits u32");
  Bytes out(size, 0);
  std::uint8_t* at = out.data();
  std::memcpy(at, compact ? "TMC7" : "TMC6", 4);
  store_le_at(at + 4, static_cast<std::uint32_t>(tail.size()));
  store_le_at(at + 8, static_cast<std::uint32_t>(d.w));
  store_le_at(at + 12, static_cast<std::uint32_t>(d.g));
  store_le_at(at + 16, static_cast<std::uint32_t>(p));
  store_le_at(at + 20, static_cast<std::uint32_t>(r));
  if (!tail.empty()) std::memcpy(at + 24, tail.data(), tail.size());
  put_offsets_at(at + 24 + tail.size(), caches.word_group_sparse_masks);
  std::uint8_t* const pairs_stop = put_pairs_at(at + 24 + tail.size() + 4 * (d.g + 1), caches.word_group_sparse_masks);
  QUENLOR_INVARIANT(static_cast<std::uint64_t>(pairs_stop - at) == pairs_end,
                    "token-mask cache serialization should succeed");
  std::uint8_t* row_at = at + padded;
  for (std::uint64_t i = 0; i < r; ++i) {
    const std::span<const std::uint8_t> row = prefix.row(i).bytes();
    if (!row.empty()) std::memcpy(row_at, row.data(), row.size());
    row_at += row.size();
  }
  QUENLOR_INVARIANT(row_at == at + out.size(), "token-mask cache serialization should succeed");
  if (lines.on()) {
    lines.line("[quenlor/profile][token_mask_cache_encode] tail_ms=%.3f body_ms=%.3f tail_bytes=%zu "
               "word_sparse_bytes=%llu prefix_bytes=%llu total_bytes=%zu",
               tail_ms, ms_since(body_start), tail.size(),
               static_cast<unsigned long long>(4 * d.g + 4 + 6 * p),
               static_cast<unsigned long long>(4 * r * d.w), out.size());
  }
  return out;
}

// ---- Record sizes for the cache-artifact profile.

std::uint64_t sparse_rows_size(const std::vector<SparseMaskRow>& rows) {
  std::uint64_t n = 8;
  for (const SparseMaskRow& row : rows) n += 8 + 6 * row.size();
  return n;
}
std::uint64_t dense_rows_size(const DenseBufMaskRows& rows) {
  // Backed rows count as the flat form they would be written as.
  const std::uint64_t storage = rows.storage() == DenseBufMaskRows::Storage::Rows
                                    ? 8 + rows.rows() * (8 + 4 * rows.row_len())
                                    : 8 + 4 * rows.rows() * rows.row_len();
  return 4 + storage + 8 + 8;
}
std::uint64_t optional_rows_size(const OptionalDenseRows& rows) {
  std::uint64_t n = 8;
  for (const auto& row : rows) n += 1 + (row ? 8 + 4 * row->size() : 0);
  return n;
}
template <typename T>
std::uint64_t seq_size(const std::vector<T>& v) {
  return 8 + sizeof(T) * v.size();
}

void put_dense_rows(Bytes& out, const DenseBufMaskRows& rows) {
  const bool per_row = rows.storage() == DenseBufMaskRows::Storage::Rows;
  put_u32(out, per_row ? 0 : 1);
  if (per_row) put_u64(out, rows.rows());
  if (!per_row) put_u64(out, rows.rows() * rows.row_len());
  for (std::size_t i = 0; i < rows.rows(); ++i) {
    const DenseRowView row = rows.row(i);
    if (per_row) put_u64(out, row.size());
    for (std::size_t w = 0; w < row.size(); ++w) put_u32(out, row[w]);
  }
  put_u64(out, rows.rows());
  put_u64(out, rows.row_len());
}

}  // namespace token_mask_cache_writer

// ---- Dimensions.

TokenMaskCacheDims token_mask_cache_dims(const Constraint& c) {
  TokenMaskCacheDims d;
  d.n = internal_token_count(c);
  d.g = (d.n + 63) / 64;
  const std::optional<std::uint32_t> largest = body_max_original_token_id(c);
  d.w = largest ? std::uint64_t{*largest} / 32 + 1 : 0;
  return d;
}

bool token_mask_cache_dimensions_hold(const Constraint& c) {
  const TokenMaskCacheDims d = token_mask_cache_dims(c);
  const TokenMaskCaches& caches = c.static_tables.token_mask_caches;
  // The flat entries of a compile or rebuild live in the caches; a load's
  // in the constraint, viewed in its artifact.
  const auto flat_covers = [&](const std::vector<std::uint32_t>& offsets, std::uint64_t entries) {
    return offsets.size() == d.n + 1 && offsets.size() >= 2 && offsets.back() == entries;
  };
  const std::uint64_t loaded_entries =
      c.static_tables.backed_internal_token_buf_flat ? c.static_tables.backed_internal_token_buf_flat->len : 0;
  const bool per_token =
      flat_covers(caches.internal_token_buf_offsets, caches.internal_token_buf_flat.size()) ||
      flat_covers(c.static_tables.internal_token_buf_offsets, loaded_entries) ||
      ((caches.internal_token_buf_offsets.size() == d.n + 1 || c.static_tables.internal_token_buf_offsets.size() == d.n + 1) &&
       c.static_tables.internal_token_buf_masks.size() == d.n);
  return per_token && caches.word_group_sparse_masks.size() == d.g && caches.all_tokens_buf_mask.size() == d.w;
}

// ---- Seed masks.

SeedTerminalDenseCompact SeedTerminalDenseCompact::from_map(const SeedTerminalDense& map) {
  using namespace token_mask_cache_writer;
  SeedTerminalDenseCompact out;
  absl::flat_hash_map<Words, std::uint32_t> index_of;
  for (const auto& key : sorted_keys(map)) {
    const SharedWords& mask = map.find(key)->second;
    const auto [it, fresh] = index_of.try_emplace(*mask, static_cast<std::uint32_t>(out.masks.size()));
    if (fresh) out.masks.push_back(mask);
    out.entries.push_back({key.first, key.second, it->second});
  }
  return out;
}

Expected<TokenMaskCacheIrregular, std::string> TokenMaskCacheIrregularV5::into_irregular() && {
  TokenMaskCacheIrregular out;
  out.seed_terminal_dense.reserve(seeds.entries.size());
  for (const auto& [first, second, index] : seeds.entries) {
    if (index >= seeds.masks.size()) return Unexpected(std::string("token-mask seed mask id is out of range"));
    if (!out.seed_terminal_dense.try_emplace({first, second}, seeds.masks[index]).second) {
      return Unexpected(std::string("duplicate token-mask seed key"));
    }
  }
  out.guarded_shift_index = std::move(guarded_shift_index);
  out.seed_universe_dense = std::move(seed_universe_dense);
  out.group_masks = std::move(group_masks);
  return out;
}

// ---- Record codecs.

void write_token_mask_cache_irregular(const TokenMaskCacheIrregular& t, Bytes& out) {
  token_mask_cache_writer::IrregularFields::write(t, out);
}

void write_token_mask_cache_irregular_v5(const TokenMaskCacheIrregularV5& t, Bytes& out) {
  token_mask_cache_writer::IrregularV5Fields::write(t, out);
}

void write_token_mask_cache_tail(const TokenMaskCacheTail& t, Bytes& out) {
  token_mask_cache_writer::TailFields::write(t, out);
}

Expected<TokenMaskCacheIrregular, std::string> read_token_mask_cache_irregular(base::RecordReader& in) {
  return token_mask_cache_writer::IrregularFields::read<TokenMaskCacheIrregular>(in);
}

Expected<TokenMaskCacheIrregularV5, std::string> read_token_mask_cache_irregular_v5(base::RecordReader& in) {
  return token_mask_cache_writer::IrregularV5Fields::read<TokenMaskCacheIrregularV5>(in);
}

Expected<TokenMaskCacheTail, std::string> read_token_mask_cache_tail(base::RecordReader& in) {
  return token_mask_cache_writer::TailFields::read<TokenMaskCacheTail>(in);
}

// ---- The writer.

Bytes encode_token_mask_cache(const Constraint& c, diag::Sink lines) {
  using namespace token_mask_cache_writer;
  const Clock::time_point start = Clock::now();
  const auto encode = [&]() -> Bytes {
    if (!token_mask_cache_dimensions_hold(c)) return {};
    const TokenMaskCacheDims d = token_mask_cache_dims(c);
    const DenseBufMaskRows& prefix = c.static_tables.token_mask_caches.word_group_prefix_buf_masks;
    std::uint64_t words = 0;
    if (__builtin_mul_overflow(std::uint64_t{prefix.rows()}, d.w, &words) || words >= (std::uint64_t{1} << 62) ||
        words > kFastPrefixMaxWords) {
      return encode_word_sparse_token_mask_cache(c);
    }
    if (prefix.rows() != d.g + 1 || (prefix.rows() != 0 && prefix.row_len() != d.w)) return {};
    return encode_fast(c, d, lines);
  };
  Bytes out = encode();
  if (lines.on()) {
    lines.line("[quenlor/profile][constraint_save_section] name=token_mask_cache ms=%.3f bytes=%zu", ms_since(start),
               out.size());
  }
  return out;
}

Bytes encode_word_sparse_token_mask_cache(const Constraint& c) {
  using namespace token_mask_cache_writer;
  const TokenMaskCacheDims d = token_mask_cache_dims(c);
  const std::vector<SparseMaskRow>& groups = c.static_tables.token_mask_caches.word_group_sparse_masks;
  if (groups.size() != d.g) return {};
  const std::uint64_t p = pair_count(groups);
  const std::uint64_t size = sat_add(16, sat_add(sat_mul(4, d.g), sat_mul(6, p)));
  if (size > kWordSparseMaxBytes) return {};
  QUENLOR_INVARIANT(d.g < kU32Max && p <= kU32Max, "token-mask cache dimension fits u32");
  Bytes out(size, 0);
  std::memcpy(out.data(), "TWS1", 4);
  store_le_at(out.data() + 4, static_cast<std::uint32_t>(d.g));
  store_le_at(out.data() + 8, static_cast<std::uint32_t>(p));
  put_offsets_at(out.data() + 12, groups);
  put_pairs_at(out.data() + 16 + 4 * d.g, groups);
  return out;
}

// ---- Cache-artifact profile.

void print_runtime_mask_cache_sizes(const Constraint& c, diag::Sink lines) {
  using namespace token_mask_cache_writer;
  const Clock::time_point start = Clock::now();
  const TokenMaskCaches& k = c.static_tables.token_mask_caches;
  const std::pair<const char*, std::uint64_t> sizes[] = {
      {"word_sparse", sparse_rows_size(k.word_group_sparse_masks)},
      {"word_prefix", dense_rows_size(k.word_group_prefix_buf_masks)},
      {"word_sparse_prefix", seq_size(k.word_group_sparse_prefix_entries)},
      {"pair", dense_rows_size(k.pair_word_group_buf_masks)},
      {"quad", dense_rows_size(k.quad_word_group_buf_masks)},
      {"super", dense_rows_size(k.super_word_group_buf_masks)},
      {"mega", dense_rows_size(k.mega_word_group_buf_masks)},
      {"giga", dense_rows_size(k.giga_word_group_buf_masks)},
      {"all", seq_size(k.all_tokens_buf_mask)},
      {"heavy", optional_rows_size(k.heavy_token_dense_masks)},
      {"flat", seq_size(k.internal_token_buf_flat)},
      {"offsets", seq_size(k.internal_token_buf_offsets)},
      {"op_costs", seq_size(k.internal_token_buf_op_costs)},
      {"word_costs", seq_size(k.word_group_buf_op_costs)},
  };
  std::string line;
  std::uint64_t expected = 0;
  for (const auto& [name, size] : sizes) {
    if (!line.empty()) line += ' ';
    line += std::string(name) + "=" + std::to_string(size);
    expected += size;
  }
  // The per-token group adds its three scalar costs and the heavy ids.
  expected += 8 * 3 + seq_size(k.heavy_token_indices);
  lines.line("[quenlor/profile][runtime_mask_cache_sizes] %s", line.c_str());

  Bytes words;
  words.reserve(expected);
  put_sparse_rows(words, k.word_group_sparse_masks);
  put_dense_rows(words, k.word_group_prefix_buf_masks);
  put_seq<std::uint64_t>(words, k.word_group_sparse_prefix_entries);
  for (const DenseBufMaskRows* rows : {&k.pair_word_group_buf_masks, &k.quad_word_group_buf_masks,
                                       &k.super_word_group_buf_masks, &k.mega_word_group_buf_masks,
                                       &k.giga_word_group_buf_masks}) {
    put_dense_rows(words, *rows);
  }
  put_seq<std::uint32_t>(words, k.all_tokens_buf_mask);
  Bytes tokens;
  put_optional_rows(tokens, k.heavy_token_dense_masks);
  put_u64(tokens, k.internal_token_buf_flat.size());
  for (const PackedInternalTokenBufMask& e : k.internal_token_buf_flat) {
    put_u16(tokens, e.word_idx);
    put_u16(tokens, e.pad);
    put_u32(tokens, e.mask);
  }
  put_seq<std::uint32_t>(tokens, k.internal_token_buf_offsets);
  put_u64(tokens, k.total_internal_buf_cost);
  put_seq<std::uint64_t>(tokens, k.heavy_token_indices);
  put_u64(tokens, k.heavy_total_cost);
  put_u64(tokens, k.light_avg_cost_x256);
  put_seq<std::uint64_t>(tokens, k.internal_token_buf_op_costs);
  put_seq<std::uint64_t>(tokens, k.word_group_buf_op_costs);
  QUENLOR_INVARIANT(words.size() + tokens.size() == expected,
                    "runtime mask cache profiling serialization should succeed");
  lines.line("[quenlor/profile][runtime_mask_cache_candidate] ms=%.3f bytes=%zu", ms_since(start),
             words.size() + tokens.size());
}

#undef QUENLOR_TMC_READ
#undef QUENLOR_TMC_READ_INTO

}  // namespace quenlor::runtime::save
