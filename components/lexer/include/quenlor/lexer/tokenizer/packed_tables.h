// Packed run-time tables of a tokenizer: flat transition rows and
// row-deduplicated per-state metadata at the narrowest integer width.
//
// A table either owns its elements (a shared immutable array) or is a window
// into the bytes of a loaded artifact (quenlor/artifact_bytes/backing.h), so a
// loaded tokenizer answers queries without copying its large arrays. Window
// elements are unaligned little-endian; every lookup on a window checks that
// the element lies inside the backing and answers none otherwise. Tables never
// change after construction and are shared freely between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "quenlor/artifact_bytes/backing.h"
#include "quenlor/artifact_bytes/table.h"
#include "quenlor/invariant/expected.h"
#include "quenlor/base/bitset.h"
#include "quenlor/lexer/char_transitions.h"
#include "quenlor/lexer/tokenizer/compressed_segment.h"
#include "quenlor/base/u8set.h"

namespace quenlor::lexer {

using artifact_bytes::BackingRef;
using artifact_bytes::Window;

// Per-state row indices, widened to u32 on read.
class PackedRowIds {
 public:
  enum class Kind { U8, U16, U32, BackedU8, BackedU16, BackedU32 };
  PackedRowIds() : ids_(artifact_bytes::Table<std::uint8_t>()) {}
  explicit PackedRowIds(artifact_bytes::Table<std::uint8_t> ids) : ids_(std::move(ids)) {}
  explicit PackedRowIds(artifact_bytes::Table<std::uint16_t> ids) : ids_(std::move(ids)) {}
  explicit PackedRowIds(artifact_bytes::Table<std::uint32_t> ids) : ids_(std::move(ids)) {}
  explicit PackedRowIds(Window<std::uint8_t> ids) : ids_(std::move(ids)) {}
  explicit PackedRowIds(Window<std::uint16_t> ids) : ids_(std::move(ids)) {}
  explicit PackedRowIds(Window<std::uint32_t> ids) : ids_(std::move(ids)) {}

  Kind kind() const { return static_cast<Kind>(ids_.index()); }
  // Bytes per stored id.
  unsigned width() const;
  std::uint64_t size() const;
  // None past the end or when a backed element leaves its backing.
  std::optional<std::uint32_t> get(std::uint64_t index) const;
  // Every id is below the bound; false for a window leaving its backing.
  bool all_lt(std::uint32_t bound) const;
  // The stored ids' little-endian bytes when owned at `width` bytes each.
  std::optional<std::span<const std::uint8_t>> owned_le_bytes(unsigned width) const;

 private:
  std::variant<artifact_bytes::Table<std::uint8_t>, artifact_bytes::Table<std::uint16_t>, artifact_bytes::Table<std::uint32_t>,
               Window<std::uint8_t>, Window<std::uint16_t>, Window<std::uint32_t>>
      ids_;
};

// A byte string, owned or backed.
class PackedRuntimeBytes {
 public:
  PackedRuntimeBytes() = default;
  explicit PackedRuntimeBytes(artifact_bytes::Table<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  explicit PackedRuntimeBytes(Window<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  bool is_backed() const { return bytes_.index() == 1; }
  std::uint64_t size() const;
  // All bytes; none when a window leaves its backing.
  std::optional<std::span<const std::uint8_t>> bytes() const;
  const BackingRef* backing() const;

 private:
  std::variant<artifact_bytes::Table<std::uint8_t>, Window<std::uint8_t>> bytes_;
};

// A sequence of i16 values, owned or backed.
class PackedI16Values {
 public:
  PackedI16Values() = default;
  explicit PackedI16Values(artifact_bytes::Table<std::int16_t> values) : values_(std::move(values)) {}
  explicit PackedI16Values(Window<std::int16_t> values) : values_(std::move(values)) {}
  std::uint64_t size() const;
  std::optional<std::int16_t> get(std::uint64_t index) const;
  // The raw bytes of a backed sequence; none when owned or outside the backing.
  std::optional<std::span<const std::uint8_t>> backed_le_bytes() const;

 private:
  std::variant<artifact_bytes::Table<std::int16_t>, Window<std::int16_t>> values_;
};

// Transition target state ids at 2 or 4 bytes, owned or backed.
class PackedRuntimeTargets {
 public:
  enum class Kind { U16, U32, BackedU16, BackedU32 };
  PackedRuntimeTargets() = default;
  explicit PackedRuntimeTargets(artifact_bytes::Table<std::uint16_t> t) : targets_(std::move(t)) {}
  explicit PackedRuntimeTargets(artifact_bytes::Table<std::uint32_t> t) : targets_(std::move(t)) {}
  explicit PackedRuntimeTargets(Window<std::uint16_t> t) : targets_(std::move(t)) {}
  explicit PackedRuntimeTargets(Window<std::uint32_t> t) : targets_(std::move(t)) {}
  Kind kind() const { return static_cast<Kind>(targets_.index()); }
  unsigned width() const { return kind() == Kind::U16 || kind() == Kind::BackedU16 ? 2 : 4; }
  std::uint64_t size() const;
  std::optional<std::uint32_t> get(std::uint64_t index) const;
  // All targets as little-endian bytes at the stored width; none when a
  // window leaves its backing.
  std::optional<std::span<const std::uint8_t>> le_bytes() const;
  const BackingRef* backing() const;

 private:
  std::variant<artifact_bytes::Table<std::uint16_t>, artifact_bytes::Table<std::uint32_t>, Window<std::uint16_t>,
               Window<std::uint32_t>>
      targets_;
};

// Flat transition rows: state s reads bytes[i] -> targets[i] for
// byte_offsets[s] <= i < byte_offsets[s + 1], bytes ascending per state.
class PackedRuntimeTransitions {
 public:
  PackedRuntimeTransitions() = default;
  PackedRuntimeTransitions(artifact_bytes::Table<std::uint32_t> byte_offsets, PackedRuntimeBytes bytes,
                           PackedRuntimeTargets targets);

  const artifact_bytes::Table<std::uint32_t>& byte_offsets() const { return byte_offsets_; }
  const PackedRuntimeBytes& bytes() const { return bytes_; }
  const PackedRuntimeTargets& targets() const { return targets_; }
  // States covered: byte_offsets has one entry more.
  std::uint32_t state_count() const {
    return byte_offsets_.empty() ? 0 : static_cast<std::uint32_t>(byte_offsets_.size() - 1);
  }
  std::uint64_t transition_count() const { return byte_offsets_.empty() ? 0 : byte_offsets_.back(); }

  // One state's row: its bytes, its targets' raw bytes and their width.
  struct Row {
    const std::uint8_t* bytes = nullptr;
    const std::uint8_t* targets = nullptr;
    unsigned width = 4;
    std::uint32_t count = 0;
    std::uint32_t target(std::uint32_t i) const {
      return width == 2 ? artifact_bytes::load_le<std::uint16_t>(targets + 2 * std::size_t{i})
                        : artifact_bytes::load_le<std::uint32_t>(targets + 4 * std::size_t{i});
    }
  };
  // The row of a covered state. Rows that do not fit the stored arrays raise
  // InternalInvariantViolation (readers validate them).
  Row row(std::uint32_t state) const;
  std::optional<std::uint32_t> step(std::uint32_t state, std::uint8_t byte) const;

 private:
  artifact_bytes::Table<std::uint32_t> byte_offsets_;
  PackedRuntimeBytes bytes_;
  PackedRuntimeTargets targets_;
  // Resolved once: the arrays lie wholly in memory and cover byte_offsets.
  const std::uint8_t* bytes_data_ = nullptr;
  const std::uint8_t* targets_data_ = nullptr;
  bool covers_ = false;
};

// Row-deduplicated finalizers, futures and epsilon edges of `state_count`
// states. Row ids index the row tables; rows are numbered in the order of
// the first state using them.
struct PackedTokenizerMetadata {
  std::uint32_t state_count = 0;
  PackedRowIds finalizer_row_ids;
  std::vector<base::BitSet> finalizer_rows;
  std::vector<std::vector<std::uint32_t>> finalizer_lists;
  PackedRowIds future_row_ids;
  std::vector<base::BitSet> future_rows;
  artifact_bytes::Table<std::uint32_t> epsilon_states;   // strictly ascending
  artifact_bytes::Table<std::uint32_t> epsilon_offsets;  // epsilon_states.size() + 1 entries
  artifact_bytes::Table<std::uint32_t> epsilon_targets;

  const base::BitSet* finalizers(std::uint32_t state) const;
  const base::BitSet* futures(std::uint32_t state) const;
  std::optional<std::span<const std::uint32_t>> finalizer_list(std::uint32_t state) const;
  std::span<const std::uint32_t> epsilon_targets_of(std::uint32_t state) const;
  // Terminal ids shifted by `offset` into a domain of `merged_count`; the
  // row-id tables and epsilon arrays are shared.
  std::shared_ptr<const PackedTokenizerMetadata> rebased_terminals(std::uint32_t offset,
                                                                   std::uint32_t merged_count) const;
};

// The transitions of a contiguous range of states by byte class, with rows
// shared between states: a row holds (class, delta) entries, the target of
// an entry being the source state plus its delta, so states whose relative
// targets agree share one row. A delta that does not fit 16 bits is stored
// as the marker -32768 and found, by entry position, in the overflow lists.
// Every array may be owned or a window into artifact bytes; lookups on
// damaged arrays answer "no transition" instead of failing. Built by
// compaction and by the "TKS3" reader; immutable afterwards.
struct PackedCompressedTransitionSegment {
  static constexpr std::int16_t kOverflowMarker = -32768;

  std::uint32_t state_offset = 0;
  std::uint32_t state_count = 0;
  PackedRuntimeBytes byte_to_class;
  std::shared_ptr<const std::vector<std::vector<std::uint8_t>>> class_members;
  PackedRowIds row_ids;                          // one per local state
  artifact_bytes::Table<std::uint32_t> row_offsets;  // rows + 1 entries
  PackedRuntimeBytes classes;                    // strictly increasing within a row
  PackedI16Values deltas;
  artifact_bytes::Table<std::uint32_t> overflow_indices;  // strictly increasing
  artifact_bytes::Table<std::int32_t> overflow_deltas;
  std::uint64_t expanded_transition_count = 0;

  bool covers(std::uint32_t state) const {
    return state >= state_offset && state - state_offset < state_count;
  }
  std::uint64_t row_count() const { return row_offsets.empty() ? 0 : row_offsets.size() - 1; }
  // The target of tokenizer state `state` on the byte; none when the entry
  // is missing, unreadable or leads outside the segment.
  std::optional<std::uint32_t> transition(std::uint32_t state, std::uint8_t byte) const;
  // The delta of an entry position, through the overflow lists.
  std::optional<std::int32_t> delta(std::uint64_t entry) const;
  std::uint64_t transition_count(std::uint32_t state) const;
  // Overwrites the 256 entries with targets or 0xFFFFFFFF; unreadable
  // entries are skipped.
  void fill_transition_row(std::uint32_t state, std::span<std::uint32_t, 256> row) const;
  // (byte, target) of the state, increasing by byte.
  std::vector<CharTransition> expanded_entries(std::uint32_t state) const;
  base::U8Set self_loop_bytes(std::uint32_t state) const;
  // The owned compressed form; the segment must have been validated when
  // it was read (InternalInvariantViolation otherwise).
  CompressedTransitionSegment to_compressed_segment() const;

 private:
  // The entry range of the state's row; none without a readable row.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> row_of(std::uint32_t state) const;
};

// Row-id codec shared by the packed tokenizer wire forms. The width follows
// the number of rows: 1 byte up to 256 rows, 4 above 65,536, else 2.
PackedRowIds packed_row_ids_from_u32(std::vector<std::uint32_t> ids, std::uint64_t row_count);
// Reads `count` ids of `width` bytes at `pos` (advanced past them). With a
// backing the ids stay a window at base + pos inside it.
Expected<PackedRowIds, std::string> read_packed_row_ids(std::span<const std::uint8_t> bytes, std::uint64_t& pos,
                                                        std::uint64_t count, unsigned width,
                                                        const BackingRef& backing, std::uint64_t base);
void write_packed_row_ids(std::span<const std::uint32_t> ids, std::vector<std::uint8_t>& out, unsigned width);
void write_packed_row_ids_any(const PackedRowIds& ids, std::vector<std::uint8_t>& out, unsigned width);

}  // namespace quenlor::lexer
