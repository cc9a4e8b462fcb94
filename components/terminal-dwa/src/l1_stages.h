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
// Null when no transition results. QUENLOR_L1_SEQUENTIAL_GROUP_ASSEMBLY
// forces the group assembly's mode; in parallel, builds that reuse the
// exact profiles (`profiles_reused`) fold at 50,000 TSIDs or more. Every
// mode gives the same weights.
std::optional<weighted_automata::DWA> build_direct_l1_dwa(std::span<const std::vector<std::uint32_t>> signatures,
                                                          const PerSignatureLists& lists, std::uint32_t num_tsids,
                                                          std::uint32_t max_internal_token,
                                                          std::uint32_t num_terminals,
                                                          DirectDwaReport* report = nullptr,
                                                          bool profiles_reused = false);

// Raw states grouped by their keys (rows of `columns` u32). `fill` writes
// rows [begin, end) into `out` (row-major, (end - begin) * columns); chunks
// of 512 rows run side by side when the pool has more than one thread,
// rows * columns exceeds `parallel_cells` and
// QUENLOR_DISABLE_PARALLEL_L1_STATE_KEYS is absent. Per row its class (by
// first row); `leaders` lists each class's first row, with its key.
struct StateKeyClasses {
  std::vector<std::uint32_t> group;
  std::vector<std::uint32_t> leaders;
  std::vector<std::vector<std::uint32_t>> leader_keys;
};
StateKeyClasses group_l1_state_keys(std::size_t rows, std::size_t columns,
                                    const std::function<void(std::size_t, std::size_t, std::span<std::uint32_t>)>& fill,
                                    std::uint64_t parallel_cells = 999999);

// The distinct (first byte, target) pairs the start states reach: per byte
// of `first_bytes` in list order, ascending targets. A start state or
// target whose admission flag is clear counts as dead. At least 4096 start
// states on a pool of two threads or more run in chunks side by side.
std::vector<std::pair<std::uint8_t, std::uint32_t>> collect_l1_unique_first_targets(
    std::span<const std::uint32_t> starts, std::span<const std::uint8_t> first_bytes,
    std::span<const std::uint32_t> flat, std::uint32_t num_states, std::span<const std::uint8_t> admitted);

// Targets cut into pieces of 512 consecutive ones, piece i dealt to list
// i mod `lists`; empty lists dropped.
std::vector<std::vector<std::uint32_t>> deal_packed_pieces(std::span<const std::uint32_t> targets, std::size_t lists);

}  // namespace quenlor::terminal_dwa::l1
