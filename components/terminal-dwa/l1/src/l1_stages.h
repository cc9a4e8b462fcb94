// The stages the production L1 builder runs between its first-target
// profiles and its DWA: profiles frozen per signature, the state keys that
// group raw states, the per-class token sets gathered from borrowed range
// lists, the merge of classes the DWA cannot tell apart, and the direct
// assembly of the two-state DWA from per-signature lists.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "quenlor/artifact/equiv_types.h"
#include "quenlor/weight/range_set.h"
#include "quenlor/weighted_automata/dwa.h"

namespace quenlor::terminal_dwa::l1 {

using weight::SharedTokenSet;
using weight::U32Range;

// One run of a first-target profile: the tokens first..last (identity
// order, inclusive) end in a state of signature value - 1.
struct ProfileRun {
  std::uint32_t value;
  std::uint32_t first;
  std::uint32_t last;
  bool operator==(const ProfileRun&) const = default;
  template <typename H>
  friend H AbslHashValue(H h, const ProfileRun& r) {
    return H::combine(std::move(h), r.value, r.first, r.last);
  }
};

using SharedRanges = std::shared_ptr<const std::vector<U32Range>>;
// Per signature id, in order of first occurrence, its token ranges.
using WalkProfile = std::shared_ptr<const std::vector<std::pair<std::uint32_t, SharedRanges>>>;

// Groups `runs` by signature (value - 1), skipping value 0.
WalkProfile freeze_l1_walk_profile(std::span<const ProfileRun> runs);

// The range count plus the wrapping sum of (first + last * 2^32) *
// 0x517cc1b727220a95: independent of the ranges' order, additive over parts.
std::uint64_t range_fingerprint(std::span<const U32Range> ranges);

struct IndexedProfileEntry {
  std::uint32_t signature;
  const std::vector<U32Range>* ranges;  // borrowed from the frozen profile
  std::uint64_t fingerprint;
  std::size_t count;
};
std::vector<IndexedProfileEntry> index_l1_walk_profile(const WalkProfile& profile);

// A token set held as borrowed, ascending range lists: only a part's first
// range may overlap or touch the previous part's last one.
struct LazyRanges {
  std::vector<const std::vector<U32Range>*> parts;
  std::uint64_t fingerprint = 0;
  std::size_t total = 0;

  void append(const std::vector<U32Range>* ranges, std::uint64_t part_fingerprint, std::size_t count) {
    parts.push_back(ranges);
    fingerprint += part_fingerprint;
    total += count;
  }
  std::vector<U32Range> materialize() const;
};

// The shared token set of the union of `ranges` (any order), or null for
// no range.
SharedTokenSet shared_rangeset_from_unsorted_pairs(std::span<const U32Range> ranges);

struct Contribution {
  std::uint32_t signature;
  std::uint32_t tsid;
  LazyRanges ranges;
};
struct SignatureEntry {
  std::uint32_t signature;
  std::uint32_t tsid;
  SharedTokenSet set;
};
// Contributions with equal ranges share one set: sorted by fingerprint,
// each run of equal fingerprints compares its entries (by their borrowed
// parts, else by content). Output in the sorted order.
std::vector<SignatureEntry> intern_l1_contributions(std::vector<Contribution> contributions);

// Per signature id, its (TSID, token set) pairs.
using PerSignatureLists = std::vector<std::vector<std::pair<std::uint32_t, SharedTokenSet>>>;

struct TsidMergeReport {
  std::uint64_t tsids_after = 0;
  std::uint64_t distinct_sets = 0;
};
// TSIDs with the same (signature, set object) occurrences merge; sets are
// compared by identity. When any merge, TSIDs are renumbered in the order
// of their sorted occurrence lists, `states` and `lists` rewritten in place.
TsidMergeReport merge_deferred_equivalent_tsids(artifact::ManyToOneIdMap& states, PerSignatureLists& lists);

struct DirectDwaReport {
  bool parallel = false;
  bool fold = false;  // the parallel form folding blocks of TSIDs
  std::uint64_t groups = 0;
  std::uint64_t group_visits = 0;
  double full_ranges_ms = 0;
  double terminal_group_ms = 0;
  double contribution_seed_ms = 0;
  double group_entries_ms = 0;
  double dwa_build_ms = 0;
  double total_ms = 0;  // from the end of the membership
};
// The two-state L1 DWA from the signatures' terminal lists and the
// per-signature lists: terminals in the same signatures share one weight.
// Null when no transition results. `forced`, when given (the room's
// QUENLOR_L1_SEQUENTIAL_GROUP_ASSEMBLY), forces the group assembly's mode,
// true sequential; in parallel, builds that reuse the exact profiles
// (`profiles_reused`) fold at 50,000 TSIDs or more. Every mode gives the
// same weights.
std::optional<weighted_automata::DWA> build_direct_l1_dwa(std::span<const std::vector<std::uint32_t>> signatures,
                                                          const PerSignatureLists& lists, std::uint32_t num_tsids,
                                                          std::uint32_t max_internal_token,
                                                          std::uint32_t num_terminals,
                                                          DirectDwaReport* report = nullptr,
                                                          bool profiles_reused = false,
                                                          std::optional<bool> forced = std::nullopt);

// Raw states grouped by their keys (rows of `columns` u32). `fill` writes
// rows [begin, end) into `out` (row-major, (end - begin) * columns); chunks
// of 512 rows run side by side when `may_parallel`, the pool has more than
// one thread and rows * columns exceeds `parallel_cells` (callers pass
// `may_parallel` false under QUENLOR_DISABLE_PARALLEL_L1_STATE_KEYS). Per
// row its class (by
// first row); `leaders` lists each class's first row, with its key.
// Rows are hashed side by side from 4096 rows on such a pool. `times`,
// when given, receives the fill and hashing time and the grouping time.
struct StateKeyClasses {
  std::vector<std::uint32_t> group;
  std::vector<std::uint32_t> leaders;
  std::vector<std::vector<std::uint32_t>> leader_keys;
};
struct StateKeyTimes {
  double fill_ms = 0;
  double group_ms = 0;
};
StateKeyClasses group_l1_state_keys(std::size_t rows, std::size_t columns,
                                    const std::function<void(std::size_t, std::size_t, std::span<std::uint32_t>)>& fill,
                                    std::uint64_t parallel_cells = 999999, bool may_parallel = true,
                                    StateKeyTimes* times = nullptr);

// Per state length h, each state's representative for inputs of at most h
// bytes (u32::MAX dead).
using HorizonQuotientMap = std::shared_ptr<const std::vector<std::uint32_t>>;

// How a start state's first targets are read: through the byte-major
// table (entry c * n + s) when given, else the flat one; a start or target
// whose admission flag is clear counts as dead; with quotient maps, the
// target of byte c is replaced by its entry in the map of c's suffix
// horizon.
struct FirstTargetTables {
  std::span<const std::uint32_t> suffix_horizons;  // 256 entries; read only with quotient maps
  std::span<const HorizonQuotientMap> quotient_maps;
  std::span<const std::uint32_t> flat;
  std::span<const std::uint32_t> byte_major;  // empty: none
  std::uint32_t num_states = 0;
  std::span<const std::uint8_t> admitted;
};

// The distinct (first byte, target) pairs the start states reach: per byte
// in list order, ascending targets. Recorded, also per (byte k, start j)
// the target reached, at k * starts + j (u32::MAX for none).
struct UniqueFirstTargets {
  std::vector<std::pair<std::uint8_t, std::uint32_t>> pairs;
  std::optional<std::vector<std::uint32_t>> table;
};
// Whether the target table of `starts` x `first_bytes` is small enough to
// record (at most 8,388,608 entries).
bool records_l1_first_target_table(std::size_t starts, std::size_t first_bytes);
// At least 4096 start states on a pool of two threads or more run in
// chunks side by side, unless the table is recorded or targets are read
// through the byte-major table or quotient maps.
void collect_l1_unique_first_targets(UniqueFirstTargets& out, std::span<const std::uint32_t> starts,
                                     std::span<const std::uint8_t> first_bytes, const FirstTargetTables& tables,
                                     bool record);

// The profile id of one first target.
struct FirstTargetProfileId {
  std::uint8_t byte;
  std::uint32_t target;
  std::uint32_t id;
};

// The classes of seed states keyed by [state value when `with_value`],
// then per first byte the profile id of the seed's target there (0 for
// none): those of `profile_ids`, which name every target the seeds reach
// (read through `tables` as `collect_l1_unique_first_targets` does, or from
// its recorded `table`). Streaming u16 keys, keeping only the classes'
// keys, serve when targets are read from the flat table without quotients,
// the profile ids stay below 65536 and every state value below 65536; a
// u32 key matrix otherwise. Both give the same classes.
struct StateKeyInputs {
  std::span<const std::uint32_t> seeds;
  std::span<const std::uint8_t> first_bytes;
  FirstTargetTables tables;
  const std::vector<std::uint32_t>* table = nullptr;  // recorded targets, k * seeds + j
  std::span<const FirstTargetProfileId> profile_ids;
  std::uint64_t num_profile_ids = 0;
  bool with_value = false;
  std::span<const std::uint32_t> state_values;  // one per state
  bool may_parallel = true;  // false keeps the key matrix on this thread
};
struct StateKeyReport {
  bool streaming = false;
  std::uint64_t lookup_bytes = 0;
  std::uint64_t representative_key_bytes = 0;
  double state_keys_ms = 0;  // streaming: keys and grouping; matrix: fill and hashes
  double group_ms = 0;
};
StateKeyClasses l1_first_target_state_keys(const StateKeyInputs& in, StateKeyReport* report = nullptr);

// Targets cut into pieces of 512 consecutive ones, piece i dealt to list
// i mod `lists`; empty lists dropped.
std::vector<std::vector<std::uint32_t>> deal_packed_pieces(std::span<const std::uint32_t> targets, std::size_t lists);

}  // namespace quenlor::terminal_dwa::l1
