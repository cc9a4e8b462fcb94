// The vocabulary's lazy-union store: sets of tokenizer states that the dense
// walk met at the same time, interned on demand as union states, with their
// byte rows and terminal metadata.
//
// A union is a sorted, duplicate-free list of two or more physical states;
// its state id is `base_state_count` + its index, so ids are handed out in
// the order unions are first needed and never depend on hash order. The
// three per-union vectors (`subsets`, `rows`, `metadata`) always grow
// together; a union index is valid exactly while it is below all three.
// Nothing is removed from the store except by `clear`, which empties it
// whole: union ids mean nothing across a clearing.
//
// One store per vocabulary, shared by every thread that computes masks over
// it and guarded by one mutex (`SharedLazyUnionCache`). A walk holds the
// lock for its whole run through a `LazyUnionCacheGuard`, so the walk's
// lookups mutate the store without further locking and no other walk ever
// sees a half-added union. A guard released while its thread unwinds from
// an exception clears the store first: the unwound walk may have left a
// union's rows, members and metadata out of step, which would give later
// walks wrong masks.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>

#include "quenlor/base/bitset.h"
#include "quenlor/fork_safe/mutex.h"

namespace quenlor::runtime::dynamic_mask::full_walk_dense {

// Union ids: at most this many unions exist at once.
inline constexpr std::uint32_t kLazyUnionCapacity = 8192;
// A new table finding more unions than this starts from an empty store, so
// a walk always has at least half the id space to grow into.
inline constexpr std::uint32_t kLazyUnionKeptAtNewTable = 4095;
// The two-id request memo stops taking entries at this size.
inline constexpr std::size_t kLazyUnionPairMemoLimit = 2048;
// Tables are made only for tokenizers below this state count, so every
// union id fits in the 31 target bits of a cell.
inline constexpr std::uint32_t kLazyUnionMaxBaseStates = 0x7FFFE000;
// A Sparse row holds this many (byte, cell) pairs before it turns Dense.
inline constexpr std::size_t kLazyUnionSparseBytes = 8;

// Cells: no transition; not computed yet (only inside stored rows, never an
// answer); otherwise the target in bits 0-30 and bit 31 set when the target
// matches at least one terminal.
inline constexpr std::uint32_t kLazyUnionNoEntry = 0xFFFFFFFF;
inline constexpr std::uint32_t kLazyUnionUncomputed = 0xFFFFFFFE;
inline constexpr std::uint32_t kLazyUnionAcceptingBit = 0x80000000;

using LazyUnionMembers = absl::InlinedVector<std::uint32_t, 8>;
using LazyUnionCells = std::array<std::uint32_t, 256>;

// A union's transition row: up to 8 computed (byte, cell) pairs in the
// order they were stored, then a full 256-cell row whose missing cells read
// kLazyUnionUncomputed. A Dense row never turns back.
struct DynamicLazyUnionRow {
  using Sparse = absl::InlinedVector<std::pair<std::uint8_t, std::uint32_t>, kLazyUnionSparseBytes>;
  using Dense = std::unique_ptr<LazyUnionCells>;
  std::variant<Sparse, Dense> cells;
};

// Terminal metadata of one union, built on first use and then kept.
struct DynamicLazyUnionMetadata {
  // 0xFFFFFFFF: matches no terminal; 0xFFFFFFFE: two or more; else the one.
  std::uint32_t finalizer_code = 0xFFFFFFFF;
  // 1 when the union matches a single terminal that is also among `futures`.
  std::uint8_t single_finalizer_continues = 0;
  base::BitSet matched;  // terminals some member matches
  // `matched` as ascending ids, for the token-end steps that list them.
  absl::InlinedVector<std::uint32_t, 4> matched_list;
  base::BitSet futures;  // terminals some member can still complete
};

struct DynamicLazyUnionCache {
  // The physical state count the contents belong to; 0 before first use.
  std::uint32_t base_state_count = 0;
  // Physical cells computed from the tokenizer, one optional row per state;
  // used only by tables without flat cells.
  std::vector<std::unique_ptr<LazyUnionCells>> base_rows;
  // Two-member unions made while the pair switch is on, keyed
  // first << 32 | second.
  std::unique_ptr<absl::flat_hash_map<std::uint64_t, std::uint32_t>> state_by_pair;
  // Two requested ids (physical or union), smaller << 32 | larger, to the
  // state they were interned as.
  std::unique_ptr<absl::flat_hash_map<std::uint64_t, std::uint32_t>> state_by_union_pair;
  absl::flat_hash_map<LazyUnionMembers, std::uint32_t> state_by_subset;
  std::vector<LazyUnionMembers> subsets;
  std::vector<DynamicLazyUnionRow> rows;
  std::vector<std::optional<DynamicLazyUnionMetadata>> metadata;
  // The last table's initial states and the union they became: every walk
  // of a tokenizer starts from the same dispatch roots, so a repeat skips
  // interning them.
  std::vector<std::uint32_t> initial_states;
  std::uint32_t initial_union = 0;
  // Output hint of the hot root lane per root lexer state (1 or 2).
  absl::flat_hash_map<std::uint32_t, std::uint8_t> dense_output_hints;

  std::size_t union_count() const noexcept { return subsets.size(); }
  // Whether union index `index` names a union: below all three lengths.
  bool valid_index(std::uint64_t index) const noexcept {
    return index < subsets.size() && index < rows.size() && index < metadata.size();
  }
  // Empties everything and keeps `base_state_count`.
  void clear() noexcept;
};

class LazyUnionCacheGuard;

// The mutex-guarded store a vocabulary holds (shared by its copies).
class SharedLazyUnionCache {
 public:
  // The guard, or none at once when another thread holds the lock.
  std::optional<LazyUnionCacheGuard> try_lock();
  // The guard, waiting for the lock.
  LazyUnionCacheGuard lock();

 private:
  friend class LazyUnionCacheGuard;
  fork_safe::Mutex mutex_;
  DynamicLazyUnionCache cache_;
};

// Exclusive access to the store. Move-only; releasing it unlocks the store,
// after clearing it when the thread is unwinding from an exception that was
// not already in flight when the lock was taken.
class LazyUnionCacheGuard {
 public:
  LazyUnionCacheGuard(LazyUnionCacheGuard&&) noexcept = default;
  LazyUnionCacheGuard& operator=(LazyUnionCacheGuard&&) = delete;
  LazyUnionCacheGuard(const LazyUnionCacheGuard&) = delete;
  ~LazyUnionCacheGuard();

  DynamicLazyUnionCache& cache() const noexcept { return *cache_; }

 private:
  friend class SharedLazyUnionCache;
  LazyUnionCacheGuard(std::unique_lock<fork_safe::Mutex> lock, DynamicLazyUnionCache& cache);

  std::unique_lock<fork_safe::Mutex> lock_;
  DynamicLazyUnionCache* cache_;
  int exceptions_at_lock_;
};

}  // namespace quenlor::runtime::dynamic_mask::full_walk_dense
