// Bringing weighted artifacts onto one id space.
//
// The common refinement of several id maps puts two originals in one class
// exactly when they share a class (or are both unmapped) in every input;
// classes are numbered in ascending order of their per-input key, an
// unmapped position sorting last. Weights move from a local map into a
// common map that refines it: each local TSID or token becomes every common
// id that lies inside it. Deferred token lists are spelled out before a map
// is read, so a weight keeps its meaning whichever form its map is in.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"

#include "quenlor/artifact/equiv_types.h"
#include "quenlor/artifact/mapped_artifact.h"
#include "quenlor/artifact/settings.h"

namespace quenlor::artifact {

// Per local id, the ascending common ids inside it.
using LocalToCommonMap = std::vector<std::vector<std::uint32_t>>;

// One dimension's common refinement over `num_originals` originals; in
// preserving mode an original unmapped everywhere stays unmapped, otherwise
// such originals form the last class.
ManyToOneIdMap build_common_many_to_one_id_map(const std::vector<const ManyToOneIdMap*>& inputs,
                                               std::size_t num_originals, bool preserve_unmapped);
// Tokens are always preserved; tokenizer states when asked.
InternalIdMap build_common_internal_id_map_impl(const std::vector<const InternalIdMap*>& inputs,
                                                bool preserve_unmapped_tokenizer);
InternalIdMap build_common_internal_id_map_preserving_unmapped_tokenizer(
    const std::vector<const InternalIdMap*>& inputs);
InternalIdMap common_internal_id_map(const std::vector<const InternalIdMap*>& inputs);
InternalIdMap common_internal_id_map(const std::vector<const InternalIdMap*>& inputs, const Settings& settings);

// Whether every class of `fine` lies inside one coarse class.
bool many_to_one_id_map_refines(const ManyToOneIdMap& fine, const std::vector<std::uint32_t>& coarse,
                                bool allow_unmapped);
// Tokenizer states strictly, tokens allowing unmapped ids.
bool internal_id_map_refines(const InternalIdMap& fine, const InternalIdMap& coarse);

LocalToCommonMap build_local_to_common_tsid_map(const InternalIdMap& local,
                                                const std::vector<std::uint32_t>& common_forward);
LocalToCommonMap build_local_to_common_token_map_from_common_classes(
    const InternalIdMap& local, const std::vector<std::vector<std::uint32_t>>& common_members);

// A local-to-common map in which every local id has at most one common id
// and no common id is used twice.
struct InjectiveLocalMap {
  std::vector<std::uint32_t> targets;  // kUnmapped where a local id has none
  bool order_preserving = true;
  static std::optional<InjectiveLocalMap> from_local_to_common(const LocalToCommonMap& map, std::uint32_t count);
};

// A local-to-common map in which every common id belongs to at most one
// local id, each local id owning runs of consecutive common ids. When the
// runs follow one another in local order, `run_starts[i]` is the first
// common id at or after local id i and `run_ends[i]` the last at or before
// it, so a local range maps to one common range in constant time.
struct DisjointRunLocalMap {
  std::vector<std::vector<weight::U32Range>> runs;
  std::optional<std::vector<std::uint32_t>> run_starts;
  std::optional<std::vector<std::uint32_t>> run_ends;
  bool order_preserving = true;
  static std::optional<DisjointRunLocalMap> from_local_to_common(const LocalToCommonMap& map, std::uint32_t count);
};

// Source set identity -> remapped set, for one bulk remap whose sources
// stay alive throughout.
using TokenSetRemap = absl::flat_hash_map<const weight::TokenSet*, weight::SharedTokenSet>;
struct LocalRangeHash {
  std::size_t operator()(const std::pair<std::uint32_t, std::uint32_t>& r) const {
    return (std::uint64_t{r.first} << 32 | r.second) * 0x9e3779b97f4a7c15ull;
  }
};
using LocalRangeRemap =
    absl::flat_hash_map<std::pair<std::uint32_t, std::uint32_t>, weight::SharedTokenSet, LocalRangeHash>;

weight::TokenSet remap_token_set_with_injective_map(const weight::TokenSet& set, const InjectiveLocalMap& map);
weight::TokenSet remap_token_set_with_disjoint_runs_uncached(const weight::TokenSet& set,
                                                             const DisjointRunLocalMap& map);
weight::TokenSet remap_local_token_range_with_disjoint_runs(std::uint32_t lo, std::uint32_t hi,
                                                            const DisjointRunLocalMap& map);
weight::TokenSet remap_token_set_with_precomputed_local_ranges(const weight::TokenSet& set,
                                                               const LocalRangeRemap& table);

// Token kernels tried in order: precomputed, injective, disjoint runs,
// general. A precomputed remap must hold every source set.
struct TokenKernels {
  const InjectiveLocalMap* injective = nullptr;
  const DisjointRunLocalMap* runs = nullptr;
  const TokenSetRemap* precomputed = nullptr;
  const LocalToCommonMap* general = nullptr;
};
Weight remap_weight_with_injective_maps(const Weight& w, const InjectiveLocalMap& tsids,
                                        const InjectiveLocalMap& tokens, const TokenSetRemap* precomputed);
// None for the full weight or a local TSID past the map.
std::optional<Weight> remap_weight_with_disjoint_tsid_runs(const Weight& w, const DisjointRunLocalMap& tsids,
                                                           const TokenKernels& tokens);

// The weight in common ids; the full weight becomes every reachable common
// pair.
Weight remap_weight_general(const Weight& w, const LocalToCommonMap& tsids, const LocalToCommonMap& tokens,
                            std::uint32_t num_common_tsids);
// Token sets rewritten, TSID ranges kept (local TSIDs are the common ones).
Weight remap_weight_with_identity_tsids(const Weight& w, const TokenKernels& tokens);

// What a bulk remap did.
struct RemapReport {
  bool skipped = false;          // identity maps
  bool precomputed = false;      // token sets remapped once for the whole list
  bool range_mode = false;       // ... through a table of local ranges
  std::size_t unique_weights = 0;
};
// Every listed weight rewritten in place, each distinct weight once and in
// parallel from 128 distinct weights; identity maps touch nothing.
RemapReport remap_weights_with_maps(const WeightListMut& weights, const LocalToCommonMap& tsids,
                                    const LocalToCommonMap& tokens, std::uint32_t num_common_tsids);

void remap_weights_into_existing_common(const WeightListMut& weights, const InternalIdMap& local,
                                        const InternalIdMap& common);
void remap_weights_into_existing_common(const WeightListMut& weights, const InternalIdMap& local,
                                        const InternalIdMap& common, const Settings& settings);
// Each reconciliation below without a `Settings` reads the table once.
// Both lists end in one id space; both maps become its map.
void reconcile_weight_id_maps(const WeightListMut& left, InternalIdMap& left_map, const WeightListMut& right,
                              InternalIdMap& right_map);
void reconcile_weight_id_maps(const WeightListMut& left, InternalIdMap& left_map, const WeightListMut& right,
                              InternalIdMap& right_map, const Settings& settings);
InternalIdMap reconcile_weight_id_maps_into_common(const WeightListMut& left, const InternalIdMap& left_map,
                                                   const WeightListMut& right, const InternalIdMap& right_map);
InternalIdMap reconcile_weight_id_maps_into_common(const WeightListMut& left, const InternalIdMap& left_map,
                                                   const WeightListMut& right, const InternalIdMap& right_map,
                                                   const Settings& settings);
// Always builds the common refinement, even for equal maps.
InternalIdMap reconcile_weight_id_maps_into_forced_common(const WeightListMut& left, const InternalIdMap& left_map,
                                                          const WeightListMut& right,
                                                          const InternalIdMap& right_map);
InternalIdMap reconcile_weight_id_maps_into_forced_common(const WeightListMut& left, const InternalIdMap& left_map,
                                                          const WeightListMut& right, const InternalIdMap& right_map,
                                                          const Settings& settings);

// Folds the inputs pairwise in input order onto one map.
template <typename T>
MappedArtifact<std::vector<T>> reconcile_vec(std::vector<MappedArtifact<T>> inputs, const Settings& settings);
template <typename T>
MappedArtifact<std::vector<T>> reconcile_vec(std::vector<MappedArtifact<T>> inputs);
MappedArtifact<std::vector<DWA>> reconcile_vec_preserving_unmapped_tokenizer(std::vector<MappedArtifact<DWA>> inputs);

// `target` refines the artifact's map (the caller's duty).
template <typename T>
MappedArtifact<T> remap_into_existing_common(MappedArtifact<T> mapped, const InternalIdMap& target,
                                             const Settings& settings) {
  if (same_id_space(mapped.id_map, target)) return mapped;
  remap_weights_into_existing_common(weight_refs_mut(mapped.artifact), mapped.id_map, target, settings);
  mapped.id_map = target;
  return mapped;
}
template <typename T>
MappedArtifact<T> remap_into_existing_common(MappedArtifact<T> mapped, const InternalIdMap& target) {
  if (same_id_space(mapped.id_map, target)) return mapped;
  return remap_into_existing_common(std::move(mapped), target, Settings::read());
}

// The artifact of remap_into_existing_common, for a caller that holds
// `target` itself: no copy of the map.
template <typename T>
T remap_artifact_into_existing_common(MappedArtifact<T> mapped, const InternalIdMap& target,
                                      const Settings& settings) {
  if (!same_id_space(mapped.id_map, target)) {
    remap_weights_into_existing_common(weight_refs_mut(mapped.artifact), mapped.id_map, target, settings);
  }
  return std::move(mapped.artifact);
}

template <typename A, typename B>
struct ForcedCommonPair {
  InternalIdMap id_map;
  A left;
  B right;
};

template <typename A, typename B>
ForcedCommonPair<A, B> pair_forced_common(MappedArtifact<A> left, MappedArtifact<B> right, const Settings& settings) {
  if (same_id_space(left.id_map, right.id_map)) {
    return {std::move(left.id_map), std::move(left.artifact), std::move(right.artifact)};
  }
  InternalIdMap common = reconcile_weight_id_maps_into_forced_common(
      weight_refs_mut(left.artifact), left.id_map, weight_refs_mut(right.artifact), right.id_map, settings);
  return {std::move(common), std::move(left.artifact), std::move(right.artifact)};
}
template <typename A, typename B>
ForcedCommonPair<A, B> pair_forced_common(MappedArtifact<A> left, MappedArtifact<B> right) {
  if (same_id_space(left.id_map, right.id_map)) {
    return {std::move(left.id_map), std::move(left.artifact), std::move(right.artifact)};
  }
  return pair_forced_common(std::move(left), std::move(right), Settings::read());
}

// A pair of mapped artifacts as one mapped pair.
template <typename A, typename B>
MappedArtifact<std::pair<A, B>> join_pair(MappedArtifact<A> left, MappedArtifact<B> right, const Settings& settings) {
  if (same_id_space(left.id_map, right.id_map)) {
    return {{std::move(left.artifact), std::move(right.artifact)}, std::move(left.id_map)};
  }
  InternalIdMap common = reconcile_weight_id_maps_into_common(weight_refs_mut(left.artifact), left.id_map,
                                                              weight_refs_mut(right.artifact), right.id_map, settings);
  return {{std::move(left.artifact), std::move(right.artifact)}, std::move(common)};
}
template <typename A, typename B>
MappedArtifact<std::pair<A, B>> join_pair(MappedArtifact<A> left, MappedArtifact<B> right) {
  if (same_id_space(left.id_map, right.id_map)) {
    return {{std::move(left.artifact), std::move(right.artifact)}, std::move(left.id_map)};
  }
  return join_pair(std::move(left), std::move(right), Settings::read());
}

[[noreturn]] void fail_empty_reconcile(const char* operation);

template <typename T>
MappedArtifact<std::vector<T>> reconcile_vec(std::vector<MappedArtifact<T>> inputs, const Settings& settings) {
  if (inputs.empty()) fail_empty_reconcile("MappedArtifact::reconcile_vec");
  MappedArtifact<std::vector<T>> acc;
  acc.id_map = std::move(inputs.front().id_map);
  acc.artifact.push_back(std::move(inputs.front().artifact));
  for (std::size_t i = 1; i < inputs.size(); ++i) {
    reconcile_weight_id_maps(weight_refs_mut(acc.artifact), acc.id_map, weight_refs_mut(inputs[i].artifact),
                             inputs[i].id_map, settings);
    acc.artifact.push_back(std::move(inputs[i].artifact));
  }
  return acc;
}
template <typename T>
MappedArtifact<std::vector<T>> reconcile_vec(std::vector<MappedArtifact<T>> inputs) {
  return reconcile_vec(std::move(inputs), Settings::read());
}

}  // namespace quenlor::artifact
