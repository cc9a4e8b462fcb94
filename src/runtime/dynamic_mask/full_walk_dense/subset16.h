// Dense subset tables: the subset construction over a tokenizer's Flat16
// cells, started from one set of physical states (the key) and bounded by
// the longest token of the vocabulary trie.
//
// A subset state stands for two or more physical states that a walk holds
// at the same time; stepping it by a byte gives the state of all its
// members' successors (one successor is that physical state, none is no
// transition). Ids below `base_state_count` are physical states read from
// the Flat16 cells; id `base_state_count` + i is subset i, created in
// breadth-first order from the key, so ids depend only on the key and the
// cells. A subset first reached at the depth bound is never stepped by a
// token no longer than the bound, and keeps a row without transitions; an
// inner subset near such rows is no root for a walk of its own.
//
// `DynamicDenseSubset16` is the immutable result, shared by reference count
// and kept in the vocabulary's `SharedDenseSubset16Cache`; a walk holds its
// own reference, so emptying the cache never disturbs a running walk.
// `FullWalkCachedSubset16` is the dense walk's view of one table beside the
// Flat16 cells of the physical states; `FullWalkDenseFlat` is the plain view
// of the flat cells alone.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>

#include "quenlor/base/bitset.h"
#include "quenlor/fork_safe/mutex.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"
#include "runtime/dynamic_mask/full_walk_dense/dense_types.h"
#include "runtime/dynamic_mask/full_walk_dense/lazy_union.h"

namespace quenlor::runtime::dynamic_mask::full_walk_dense {

// Subset states one table may hold (4 MiB of rows).
inline constexpr std::uint32_t kDenseSubset16MaxStates = 4096;
// Tables the vocabulary's cache holds before it empties itself.
inline constexpr std::size_t kDenseSubset16CacheMaxTables = 256;

using DenseSubsetMembers = absl::InlinedVector<std::uint32_t, 8>;
using DenseSubsetRow = std::array<std::uint32_t, 256>;

struct DynamicDenseSubset16 {
  // Where a walk over the table starts: the key's state (physical when the
  // key has one distinct state).
  std::uint32_t root_state = 0;
  std::uint32_t base_state_count = 0;
  // One row of 256 u32 cells per subset state (kNoCell, or the target with
  // kAcceptingBit when the target matches a terminal).
  std::vector<std::unique_ptr<DenseSubsetRow>> rows;
  std::vector<std::uint32_t> finalizer_code;
  std::vector<std::uint8_t> single_finalizer_continues;
  std::vector<base::BitSet> matched;
  std::vector<base::BitSet> futures;
  // Members of subset i, ascending, two or more.
  std::vector<DenseSubsetMembers> subsets;
  // Whether a walk may start at subset i (reading up to the depth bound, it
  // meets no row the bound left empty).
  std::vector<bool> root_subsets;

  std::uint32_t state_count() const noexcept { return base_state_count + static_cast<std::uint32_t>(subsets.size()); }
  // Bytes held, for the cache's budget.
  std::size_t byte_size() const noexcept;
};

// Builds the table of `key` (physical states, any order, repeats allowed)
// over Flat16 `cells` of `tokenizer`, expanding subsets first reached before
// `depth_bound` bytes. None when the key is empty, a member is not a
// physical state, more than kDenseSubset16MaxStates subsets are needed, or
// the cells do not cover every physical state (checked before any read).
std::optional<DynamicDenseSubset16> build_dense_subset16(const lexer::Tokenizer& tokenizer,
                                                         std::span<const std::uint16_t> cells,
                                                         std::span<const std::uint32_t> key, std::uint32_t depth_bound);

// The vocabulary's cache of subset tables by sorted key. Every operation
// takes the mutex for its own duration only; tables are built outside it.
// Past kDenseSubset16CacheMaxTables tables, or when a store would pass the
// byte budget, the cache empties itself before storing: it holds derived
// data only, so emptying it changes speed, never a mask.
class SharedDenseSubset16Cache {
 public:
  using Table = std::shared_ptr<const DynamicDenseSubset16>;

  // Stores `table` under `key` and answers the stored table; a table already
  // stored under an equal key wins and `table` is dropped. The cache empties
  // itself before a store that would pass `max_bytes`.
  Table store(std::vector<std::uint32_t> key, DynamicDenseSubset16 table, std::uint64_t max_bytes);
  // The table stored under exactly `key`.
  Table find(std::span<const std::uint32_t> key) const;
  // The first stored table (in storing order) with a subset state whose
  // members equal `subset` and that a walk may start from, and that state.
  std::optional<std::pair<Table, std::uint32_t>> find_state_for_subset(std::span<const std::uint32_t> subset) const;
  std::size_t size() const;
  std::size_t bytes() const;

 private:
  struct Entry {
    std::vector<std::uint32_t> key;
    Table table;
  };
  mutable fork_safe::Mutex mutex_;
  // Entries in storing order, so lookups that scan never depend on hash order.
  std::vector<Entry> entries_;
  absl::flat_hash_map<std::vector<std::uint32_t>, std::size_t> by_key_;
  std::size_t bytes_ = 0;
};

// The Flat16 cell widened to the u32 form.
inline std::uint32_t widen_flat16_cell(std::uint16_t cell) noexcept {
  if (cell == 0xFFFF) return kNoCell;
  return (cell & 0x7FFFu) | ((cell & 0x8000u) != 0 ? kAcceptingBit : 0u);
}

// Physical-state answers shared by the flat and cached-subset views: the
// flat cells and finalizer arrays, the tokenizer for terminal sets.
template <typename Cell>
class DenseFlatPhysical {
 public:
  DenseFlatPhysical(const lexer::Tokenizer& tokenizer, std::span<const Cell> cells,
                    std::span<const std::int32_t> finalizer_code, std::span<const std::uint8_t> continues)
      : tokenizer_(&tokenizer), cells_(cells), finalizer_code_(finalizer_code), continues_(continues) {}

  [[gnu::always_inline]] std::uint32_t physical_cell(std::uint32_t state, std::uint8_t byte) const {
    const Cell c = cells_[(std::size_t{state} << 8) | byte];
    if constexpr (sizeof(Cell) == 2) {
      return widen_flat16_cell(c);
    } else {
      return c;
    }
  }
  std::uint32_t physical_finalizer_code(std::uint32_t state) const {
    return static_cast<std::uint32_t>(finalizer_code_[state]);
  }
  bool physical_continues(std::uint32_t state) const { return continues_[state] != 0; }
  FullWalkTerminals physical_matched(std::uint32_t state) const {
    const std::span<const std::uint32_t> m = tokenizer_->matched_terminals_slice(state);
    return FullWalkTerminals(m.begin(), m.end());
  }
  const base::BitSet& physical_futures(std::uint32_t state) const { return tokenizer_->state_futures(state); }
  std::optional<std::uint32_t> physical_sole_live(std::uint32_t state) const {
    return state_sole_live_terminal(*tokenizer_, state);
  }
  const lexer::Tokenizer& tokenizer() const noexcept { return *tokenizer_; }
  std::uint32_t base() const noexcept { return tokenizer_->num_states(); }

 private:
  const lexer::Tokenizer* tokenizer_;
  std::span<const Cell> cells_;
  std::span<const std::int32_t> finalizer_code_;
  std::span<const std::uint8_t> continues_;
};

// Self-loop bytes of `state` from its 256 cells (`cell(b)`).
template <typename CellOf>
FullWalkIdentityByteClasses identity_classes_from_cells(std::uint32_t state, CellOf&& cell) {
  FullWalkIdentityByteClasses classes;
  for (int b = 0; b < 256; ++b) {
    const std::uint32_t c = cell(static_cast<std::uint8_t>(b));
    if (c == kNoCell || cell_target(c) != state) continue;
    (cell_accepting(c) ? classes.flagged : classes.plain).insert(static_cast<std::uint8_t>(b));
  }
  return classes;
}

// The plain dense view of flat Flat16 or Flat32 cells: physical states only,
// no unions.
template <typename Cell>
class FullWalkDenseFlat {
 public:
  static constexpr const char* kTypeName = "quenlor::runtime::dynamic_mask::full_walk_dense::FullWalkDenseFlat";

  FullWalkDenseFlat(const lexer::Tokenizer& tokenizer, std::span<const Cell> cells,
                    std::span<const std::int32_t> finalizer_code, std::span<const std::uint8_t> continues)
      : phys_(tokenizer, cells, finalizer_code, continues) {}

  [[gnu::always_inline]] std::uint32_t cell(std::uint32_t s, std::uint8_t b) { return phys_.physical_cell(s, b); }
  std::uint32_t finalizer_code(std::uint32_t s) { return phys_.physical_finalizer_code(s); }
  bool single_finalizer_continues(std::uint32_t s) { return phys_.physical_continues(s); }
  FullWalkTerminals matched_terminals(std::uint32_t s) { return phys_.physical_matched(s); }
  bool future_contains(std::uint32_t s, std::uint32_t t) {
    const base::BitSet& f = phys_.physical_futures(s);
    return t < f.len() && f.contains(t);
  }
  bool future_intersects(std::uint32_t s, const base::BitSet& terminals) {
    return !phys_.physical_futures(s).is_disjoint(terminals);
  }
  std::optional<std::uint32_t> sole_live_terminal(std::uint32_t s) { return phys_.physical_sole_live(s); }
  std::optional<FullWalkIdentityByteClasses> proven_identity_byte_classes(std::uint32_t s) {
    return identity_classes_from_cells(s, [&](std::uint8_t b) { return phys_.physical_cell(s, b); });
  }
  std::optional<FullWalkWitnessComponents> continuation_witness_components(std::uint32_t s) {
    return FullWalkWitnessComponents{s};
  }
  std::optional<std::uint32_t> intern_states(std::span<const std::uint32_t>) { return std::nullopt; }
  std::uint32_t domain() const noexcept { return phys_.base(); }
  std::uint32_t physical_state_count() const noexcept { return phys_.base(); }
  const lexer::Tokenizer& tokenizer() const noexcept { return phys_.tokenizer(); }

 private:
  DenseFlatPhysical<Cell> phys_;
};

// One shared subset table over the Flat16 cells of the physical states. The
// view holds a reference to the table for as long as the walk holds the view.
class FullWalkCachedSubset16 {
 public:
  static constexpr const char* kTypeName = "quenlor::runtime::dynamic_mask::full_walk_dense::FullWalkCachedSubset16";

  FullWalkCachedSubset16(const lexer::Tokenizer& tokenizer, std::span<const std::uint16_t> cells,
                         std::span<const std::int32_t> finalizer_code, std::span<const std::uint8_t> continues,
                         std::shared_ptr<const DynamicDenseSubset16> table)
      : phys_(tokenizer, cells, finalizer_code, continues), table_(std::move(table)), base_(table_->base_state_count) {}

  [[gnu::always_inline]] std::uint32_t cell(std::uint32_t s, std::uint8_t b) {
    if (s < base_) return phys_.physical_cell(s, b);
    return (*table_->rows[s - base_])[b];
  }
  std::uint32_t finalizer_code(std::uint32_t s) {
    return s < base_ ? phys_.physical_finalizer_code(s) : table_->finalizer_code[s - base_];
  }
  bool single_finalizer_continues(std::uint32_t s) {
    return s < base_ ? phys_.physical_continues(s) : table_->single_finalizer_continues[s - base_] != 0;
  }
  FullWalkTerminals matched_terminals(std::uint32_t s) {
    if (s < base_) return phys_.physical_matched(s);
    FullWalkTerminals out;
    for (std::uint64_t t : table_->matched.at(s - base_).iter_ones()) out.push_back(static_cast<std::uint32_t>(t));
    return out;
  }
  bool future_contains(std::uint32_t s, std::uint32_t t) {
    const base::BitSet& f = futures(s);
    return t < f.len() && f.contains(t);
  }
  bool future_intersects(std::uint32_t s, const base::BitSet& terminals) { return !futures(s).is_disjoint(terminals); }
  std::optional<std::uint32_t> sole_live_terminal(std::uint32_t s) {
    if (s < base_) return phys_.physical_sole_live(s);
    return bitset_sole_live_terminal(table_->matched.at(s - base_), table_->futures.at(s - base_));
  }
  std::optional<FullWalkIdentityByteClasses> proven_identity_byte_classes(std::uint32_t s) {
    return identity_classes_from_cells(s, [&](std::uint8_t b) { return cell(s, b); });
  }
  std::optional<FullWalkWitnessComponents> continuation_witness_components(std::uint32_t s) {
    return FullWalkWitnessComponents{s};
  }
  // The table's states are fixed; a walk never adds one.
  std::optional<std::uint32_t> intern_states(std::span<const std::uint32_t>) { return std::nullopt; }
  std::uint32_t domain() const noexcept { return table_->state_count(); }
  std::uint32_t physical_state_count() const noexcept { return base_; }
  const lexer::Tokenizer& tokenizer() const noexcept { return phys_.tokenizer(); }
  const DynamicDenseSubset16& table() const noexcept { return *table_; }

 private:
  const base::BitSet& futures(std::uint32_t s) const {
    return s < base_ ? phys_.physical_futures(s) : table_->futures.at(s - base_);
  }

  DenseFlatPhysical<std::uint16_t> phys_;
  std::shared_ptr<const DynamicDenseSubset16> table_;
  std::uint32_t base_;
};

static_assert(DenseWalkTable<FullWalkDenseFlat<std::uint16_t>>);
static_assert(DenseWalkTable<FullWalkDenseFlat<std::uint32_t>>);
static_assert(DenseWalkTable<FullWalkCachedSubset16>);

}  // namespace quenlor::runtime::dynamic_mask::full_walk_dense
