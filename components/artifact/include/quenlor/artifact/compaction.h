// Dimension compaction: renumber the TSIDs and internal tokens of a set of
// weights so that ids no weight tells apart merge, and the merged groups are
// numbered so that token sets and TSID ranges form few ranges.
//
// A plan depends only on the weights it was built from; applying it rewrites
// every listed weight and the id map. Token groups are numbered by first
// appearance, TSID groups by their occurrence profiles; a layout then orders
// the groups (a MinHash sketch of what touches each group, or the exact
// sorted item list on expensive plans). Caches go by the identity of shared
// weights and token sets and keep a weak reference to each source, so an
// address they remember is never taken for a later object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "quenlor/artifact/equiv_types.h"
#include "quenlor/artifact/mapped_artifact.h"
#include "quenlor/artifact/settings.h"

namespace quenlor::artifact {

using weight::SharedTokenSet;
using weight::TokenSet;

struct PermRun {
  std::uint32_t first;
  std::uint32_t last;  // inclusive
  std::uint32_t value;
  friend bool operator==(const PermRun&, const PermRun&) = default;
};

std::vector<PermRun> permutation_runs(const std::vector<std::uint32_t>& map);
// Every group g replaced by its position in `order`.
std::vector<std::uint32_t> compose_group_layout(std::vector<std::uint32_t> groups,
                                                const std::vector<std::uint32_t>& order);
// The set's ids through the runs; ids past the map disappear.
TokenSet permute_rangeset_with_runs(const TokenSet& set, const std::vector<PermRun>& runs);

// Source set identity -> rewritten set; a hit needs the source alive.
class TokenSetCache {
 public:
  const SharedTokenSet* find(const SharedTokenSet& source) const;
  void insert(const SharedTokenSet& source, SharedTokenSet result);
  std::size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }

 private:
  struct Entry {
    std::weak_ptr<const TokenSet> source;
    SharedTokenSet result;
  };
  absl::flat_hash_map<const TokenSet*, Entry> map_;
};

// Weight identity -> rewritten weight; a hit needs the source alive.
class WeightCache {
 public:
  const Weight* find(const Weight& source) const;
  void insert(const Weight& source, Weight result);
  std::size_t size() const { return map_.size(); }

 private:
  struct Entry {
    std::weak_ptr<const weight::TsidMap> source;
    Weight result;
  };
  absl::flat_hash_map<std::uintptr_t, Entry> map_;
};

struct PermutationContext {
  std::vector<PermRun> tsid_runs;
  std::vector<PermRun> token_runs;
  std::size_t tsid_target_count = 0;
  bool tsid_identity = true;
  bool tsid_bijection = true;
  bool token_identity = true;

  PermutationContext(const std::vector<std::uint32_t>& tsid_map, const std::vector<std::uint32_t>& token_map);
};

// The set through the caches, else rewritten and interned.
SharedTokenSet lookup_permuted_token_set(const SharedTokenSet& set, const std::vector<PermRun>& runs,
                                         const TokenSetCache& precomputed, const TokenSetCache& fallback);
// Merged TSIDs unite their sets; the full and empty weights pass unchanged.
Weight permute_weight_with_caches(const Weight& w, const PermutationContext& ctx, const TokenSetCache& precomputed,
                                  const TokenSetCache& fallback);

// Token groups (first-appearance order) and their count.
std::pair<std::vector<std::uint32_t>, std::uint32_t> build_exact_token_merge_permutation(
    const std::vector<Weight>& weights, std::size_t num_tokens);
// Ids ordered by profile (lexicographic, ties by id); equal profiles merge.
std::pair<std::vector<std::uint32_t>, std::uint32_t> build_profile_merge_permutation(
    const std::vector<std::vector<std::uint32_t>>& profiles);

std::vector<std::uint32_t> order_token_groups_sketch(const std::vector<Weight>& weights,
                                                     std::vector<std::uint32_t> groups, std::uint32_t num_groups);
std::vector<std::uint32_t> order_token_groups_exact_profile(const std::vector<Weight>& weights,
                                                            std::vector<std::uint32_t> groups,
                                                            std::uint32_t num_groups);
std::vector<std::uint32_t> order_tsid_groups_sketch(const std::vector<Weight>& weights,
                                                    std::vector<std::uint32_t> groups, std::uint32_t num_groups,
                                                    std::uint32_t num_tokens);
std::vector<std::uint32_t> order_tsid_groups_exact_profile(const std::vector<Weight>& weights,
                                                           std::vector<std::uint32_t> groups,
                                                           std::uint32_t num_groups, std::uint32_t num_tokens);

struct PrecomputedTokenCompaction {
  TokenSetCache token_sets;
  WeightCache weights;  // rewritten through the token map, TSIDs unchanged
};

struct CompactPlan {
  std::vector<std::uint32_t> tsid_map;
  std::vector<std::uint32_t> token_map;
  std::shared_ptr<const PrecomputedTokenCompaction> precomputed;
  std::size_t tsid_count = 0;
  std::size_t token_count = 0;
};

struct CompactStats {
  std::size_t tsids_before = 0, tsids_after = 0, tokens_before = 0, tokens_after = 0;
  std::size_t ranges_before = 0, ranges_after = 0;
  friend bool operator==(const CompactStats&, const CompactStats&) = default;
};

struct CompactReport {
  std::optional<CompactStats> stats;
  std::vector<std::uint32_t> tsid_map;
  std::vector<std::uint32_t> token_map;
};

struct CompactOptions {
  bool expensive_layout = false;
  bool reorder_groups = false;
  bool keep_unmerged_tsid_order = false;
  bool skip_tsid_merge = false;
};

// Pool size from QUENLOR_COMPACTION_THREADS (read by the pool once): an
// explicit n > 1 is n, 1 is no pool; unset, 0 or unparsable give
// min(usable CPUs, 16) when that is at least 2.
std::optional<std::size_t> compaction_thread_count();

// Each entry below without a `Settings` reads the table once.
CompactPlan plan_compaction_for_weight_refs(const WeightList& weights, const InternalIdMap& map,
                                            CompactOptions options);
CompactPlan plan_compaction_for_weight_refs(const WeightList& weights, const InternalIdMap& map,
                                            CompactOptions options, const Settings& settings);
CompactReport apply_compaction_plan_to_weight_refs(const WeightListMut& weights, InternalIdMap& map,
                                                   bool with_stats, const CompactPlan& plan);
CompactReport apply_compaction_plan_to_weight_refs(const WeightListMut& weights, InternalIdMap& map,
                                                   bool with_stats, const CompactPlan& plan,
                                                   const Settings& settings);
// The id map that applying the plan for `weights` would leave, the weights
// themselves untouched: for a caller that keeps only the map.
InternalIdMap compacted_id_map_for_weight_refs(const WeightList& weights, const InternalIdMap& map,
                                               CompactOptions options, const Settings& settings);
// Internal ids renumbered through `perm` into `n` classes.
void apply_perm_to_id_map(ManyToOneIdMap& map, const std::vector<std::uint32_t>& perm, std::size_t n);
// (entries of distinct weights, ranges of distinct token sets), by identity.
std::pair<std::size_t, std::size_t> count_unique_storage_for_weight_refs(const WeightList& weights);

template <typename T>
CompactReport compact_with(MappedArtifact<T>& mapped, CompactOptions options, bool with_stats,
                           const Settings& settings) {
  const CompactPlan plan =
      plan_compaction_for_weight_refs(weight_refs(mapped.artifact), mapped.id_map, options, settings);
  return apply_compaction_plan_to_weight_refs(weight_refs_mut(mapped.artifact), mapped.id_map, with_stats, plan,
                                              settings);
}
template <typename T>
CompactReport compact_with(MappedArtifact<T>& mapped, CompactOptions options, bool with_stats) {
  return compact_with(mapped, options, with_stats, Settings::read());
}

template <typename T>
CompactReport compact_dimensions_fast(MappedArtifact<T>& m, bool with_stats, const Settings& settings) {
  return compact_with(m, {false, true, false, false}, with_stats, settings);
}
template <typename T>
CompactReport compact_dimensions_fast(MappedArtifact<T>& m, bool with_stats = false) {
  return compact_with(m, {false, true, false, false}, with_stats);
}
// The id map compact_dimensions_fast leaves on a copy of `m`.
template <typename T>
InternalIdMap compacted_id_map_fast(const MappedArtifact<T>& m, const Settings& settings) {
  return compacted_id_map_for_weight_refs(weight_refs(m.artifact), m.id_map, {false, true, false, false}, settings);
}
template <typename T>
InternalIdMap compacted_id_map_fast(const MappedArtifact<T>& m) {
  return compacted_id_map_fast(m, Settings::read());
}
template <typename T>
CompactReport compact_dimensions_fast_l1(MappedArtifact<T>& m, bool with_stats = false) {
  return compact_with(m, {false, false, true, true}, with_stats);
}
template <typename T>
CompactReport compact_dimensions_merge_only_fast(MappedArtifact<T>& m, bool with_stats = false) {
  return compact_with(m, {false, false, false, false}, with_stats);
}
template <typename T>
CompactReport compact_dimensions(MappedArtifact<T>& m, const Settings& settings) {
  return compact_with(m, {true, true, false, false}, false, settings);
}
template <typename T>
CompactReport compact_dimensions(MappedArtifact<T>& m) {
  return compact_with(m, {true, true, false, false}, false);
}

}  // namespace quenlor::artifact
