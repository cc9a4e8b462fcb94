// Run-time caches of a dynamic-mask vocabulary: finished masks keyed by the
// state key of their request, and the blocked-token masks of pending guards.
//
// The result cache holds at most `capacity` slots (from a byte budget over
// the mask size, 64 to 4,096), reuses them first-in first-out and never
// refreshes an entry on lookup. A mask is stored in the smallest of three
// forms (dense words, the nonzero words, or the words that differ from the
// vocabulary's all-tokens words), and equal contents under different keys
// share one payload through a small index of recent payloads. A key seen
// once with a mask that was cheap to compute goes on probation: the slot
// records the key and the mask is kept only when the key comes back.
//
// Both caches hold derived data only: emptying them changes speed, never a
// result. Each is a shared object behind its own mutex; an operation holds
// that one lock for its whole run and never another. Stored payloads and
// blocked masks are immutable, so callers keep them after unlocking.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>

#include "quenlor/fork_safe/mutex.h"

namespace quenlor::runtime::artifact {

// The lexer side of one state-map entry of a cache key. `first` and
// `second` hold the variant's u32 fields in declaration order (`state` of
// `MaskProjection` is `first`); unused ones stay 0.
struct DynamicMaskLexerStateKey {
  enum class Tag : std::uint8_t {
    Exact = 0,
    RecursiveExact = 1,
    MaskProjection = 2,
    TerminalObservation = 3,
    VirtualDenseProjection = 4,
  };
  Tag tag = Tag::Exact;
  std::uint32_t first = 0;
  std::uint32_t second = 0;
  bool initial = false;

  static DynamicMaskLexerStateKey exact(std::uint32_t state) { return {Tag::Exact, state, 0, false}; }
  static DynamicMaskLexerStateKey mask_projection(std::uint32_t state, bool initial) {
    return {Tag::MaskProjection, state, 0, initial};
  }
  static DynamicMaskLexerStateKey terminal_observation(std::uint32_t terminal, std::uint32_t cls, bool initial) {
    return {Tag::TerminalObservation, terminal, cls, initial};
  }
  bool operator==(const DynamicMaskLexerStateKey&) const = default;
};

// One accumulator entry of a stack path: a tokenizer state and the
// terminals that must not complete from it.
struct DynamicMaskKeyAccumulatorEntry {
  std::uint32_t key = 0;
  std::vector<std::uint32_t> terminals;
  bool operator==(const DynamicMaskKeyAccumulatorEntry&) const = default;
};

struct DynamicMaskKeyPath {
  std::vector<std::uint32_t> values;  // top first
  std::vector<DynamicMaskKeyAccumulatorEntry> accumulator;
  bool operator==(const DynamicMaskKeyPath&) const = default;
};

struct DynamicMaskStateKeyEntry {
  DynamicMaskLexerStateKey lexer;
  std::vector<DynamicMaskKeyPath> paths;
  bool operator==(const DynamicMaskStateKeyEntry&) const = default;
};

// The owned state key the result cache stores: entries in key order.
using DynamicMaskStateKey = std::vector<DynamicMaskStateKeyEntry>;

using WordPairs = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// The stored form of one cached mask of W words.
struct DynamicMaskCachePayload {
  struct Probation {};
  struct Dense {
    std::shared_ptr<const std::vector<std::uint32_t>> words;
  };
  // All words 0 except the listed (index, word) pairs, ascending index.
  struct SparseZero {
    WordPairs words;
  };
  // The all-tokens words (0 beyond their length) except the listed pairs.
  struct SparseAllOriginal {
    WordPairs words;
  };
  std::variant<Probation, Dense, SparseZero, SparseAllOriginal> value;
};

using SharedMaskPayload = std::shared_ptr<const DynamicMaskCachePayload>;

struct DynamicMaskCacheEntry {
  DynamicMaskStateKey state;
  std::uint64_t hash = 0;
  // Absent: on probation (the key was seen once, its mask not kept).
  SharedMaskPayload mask;
};

// The payload form `words` takes: `Dense` under the dense-only switch, else
// the smaller sparse form when it beats the dense size (`SparseZero` on a
// tie), else `Dense`.
DynamicMaskCachePayload dynamic_mask_cache_payload(std::span<const std::uint32_t> words,
                                                   std::span<const std::uint32_t> all_words);

// The 64-bit content hash of a mask (eight multiply-rotate lanes over 64-byte
// blocks, then the count, the lanes and the tail).
std::uint64_t dynamic_mask_content_hash(std::span<const std::uint32_t> words);

// Recently made payloads by content, held without ownership; the oldest
// record is overwritten round-robin.
class MaskValueIndex {
 public:
  static constexpr std::size_t kCapacity = 64;
  SharedMaskPayload get(std::uint64_t content_hash, std::span<const std::uint32_t> words,
                        std::span<const std::uint32_t> all_words) const;
  void insert(std::uint64_t content_hash, std::size_t word_count, const SharedMaskPayload& payload);

 private:
  struct Record {
    std::uint64_t hash = 0;
    std::size_t word_count = 0;
    std::weak_ptr<const DynamicMaskCachePayload> payload;
  };
  std::vector<Record> records_;
  std::size_t next_ = 0;
};

// The result cache.
class DynamicMaskCache {
 public:
  using Predicate = std::function<bool(const DynamicMaskStateKey&)>;

  // Slots for masks of `word_count` words under the budget switch and `cap`.
  static std::size_t capacity_for(std::size_t word_count, std::optional<std::size_t> cap);

  // Stores a finished mask under (key, key_hash); `cheap` = the caller
  // computed it quickly. The first mask stored for a key stays.
  void cache_mask(DynamicMaskStateKey key, std::uint64_t key_hash, std::span<const std::uint32_t> words, bool cheap,
                  std::span<const std::uint32_t> all_words);
  // Writes the stored mask of the newest entry of `key_hash` that passes
  // `predicate` into `out`; false on a miss, on probation, or when the mask
  // does not fit `out` (then `out` must not be used).
  bool copy_cached_mask_with_predicate(std::uint64_t key_hash, const Predicate& predicate,
                                       std::span<std::uint32_t> out, std::span<const std::uint32_t> all_words);
  // Whether an entry of `key_hash` passing `predicate` has a mask.
  bool has_cached_mask_with_predicate(std::uint64_t key_hash, const Predicate& predicate);
  // Caps the slots (clamped to 1..4,096); only while the cache is empty.
  void set_entry_cap(std::size_t cap);
  std::size_t slot_count();

 private:
  // The newest live entry of `key_hash` that passes `predicate` (and has a
  // mask, when `with_mask`); the caller holds the mutex.
  const DynamicMaskCacheEntry* newest_entry(std::uint64_t key_hash, const Predicate& predicate, bool with_mask) const;

  fork_safe::Mutex mutex_;
  std::optional<std::size_t> entry_cap_;
  std::vector<std::optional<DynamicMaskCacheEntry>> entries_;
  absl::flat_hash_map<std::uint64_t, absl::InlinedVector<std::size_t, 1>> by_hash_;
  std::size_t next_slot_ = 0;
  MaskValueIndex values_;
};

// Blocked-token masks of pending guards, keyed by sorted (source state,
// terminal) pairs; cleared wholesale when a new key meets 256 entries.
class PendingGuardBlockedMaskCache {
 public:
  using Key = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  using Mask = std::shared_ptr<const std::vector<std::uint32_t>>;
  static constexpr std::size_t kMaxEntries = 256;

  // The stored mask for an equal key, else `mask` now stored.
  Mask cache(std::span<const std::pair<std::uint32_t, std::uint32_t>> key, std::vector<std::uint32_t> mask);
  Mask cached(std::span<const std::pair<std::uint32_t, std::uint32_t>> key);
  std::size_t size();

 private:
  fork_safe::Mutex mutex_;
  absl::flat_hash_map<Key, Mask> masks_;
};

}  // namespace quenlor::runtime::artifact
