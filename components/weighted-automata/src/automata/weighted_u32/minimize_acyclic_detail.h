// The parts of the acyclic minimiser: per-run records, domain-restricted
// comparisons, token-behaviour regions, weight pushing and reconstruction,
// and the colourings of one height bucket.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/btree_map.h"
#include "absl/container/flat_hash_map.h"
#include "absl/container/inlined_vector.h"
#include "absl/types/span.h"
#include "quenlor/weight/weight.h"
#include "quenlor/weighted_automata/dwa.h"

namespace quenlor::weighted_automata::minimize_acyclic {

using weight::SharedTokenSet;
using weight::TokenSet;

inline constexpr std::uint32_t kNoClass = 0xFFFFFFFFu;

// ---- switches ----------------------------------------------------------

// The switches of one minimisation, read once at its start.
struct Switches {
  bool profile = false;
  bool disable_small_direct = false;
  bool assert_forward_domains = false;
  bool disable_monotone_pointwise = false;
  bool disable_pairwise_small = false;
  bool force_overlap_indexed = false;
  bool tsid_ranges = false;
  bool tsid_ranges_auto = false;
  std::optional<std::string> overlay_slots;  // trimmed value, when set
  bool direct_pointwise_reconstruct = true;
  // QUENLOR_WEIGHT_UNION_COALESCE_TOKEN_RANGES (parse_coalescing): the
  // reconstruction's unions coalesce token ranges.
  bool coalesce_token_ranges = false;
  // The minimization's switches and values (switches.h, switches.cc), read
  // once where a minimization starts.
  static Switches read();
};

// How often each colouring route ran in this process (for tests and
// benches).
struct RouteCounters {
  std::atomic<std::uint64_t> small_direct{0}, general{0}, fast_height0{0}, hybrid_pairwise{0}, exact_only{0},
      overlap{0}, overlap_summaries{0}, pointwise{0}, pointwise_builders{0}, pointwise_ranges{0},
      ranges_fallback{0}, pointwise_declined{0};
  // The largest height bucket of the general path.
  std::atomic<std::uint64_t> largest_bucket{0};
};
RouteCounters& route_counters();

// ---- records -------------------------------------------------------------

struct ProductiveTransition {
  Weight weight;
  std::int32_t label;
  std::uint32_t target;
};
using ProductiveRows = std::vector<std::vector<ProductiveTransition>>;

struct ClassProfile {
  std::vector<std::pair<std::int32_t, std::uint32_t>> class_edges;
  std::vector<std::pair<std::int32_t, Weight>> weight_edges;
  std::optional<Weight> final_weight;
};

struct PendingTransition {
  std::uint32_t target;
  std::vector<Weight> weights;
};

// One output state under assembly; unions wait for the rebuild.
struct MergedStateBuilder {
  std::vector<Weight> final_weights;
  absl::btree_map<std::int32_t, PendingTransition> transitions;
  // The first target given to a label stays.
  void add_transition(std::int32_t label, std::uint32_t target_class, Weight weight);
};

struct HybridColoring {
  std::vector<std::size_t> colors;
  std::optional<std::vector<MergedStateBuilder>> builders;
};

struct ExactGroupSummary {
  std::vector<std::pair<std::int32_t, Weight>> transitions;
  Weight domain;
  std::optional<Weight> final_weight;
};

// Kahn's order (FIFO, sources ascending); none on a cycle.
std::optional<std::vector<std::uint32_t>> compute_topo_order(const DWA& dwa);
ExactGroupSummary build_exact_group_summary(absl::Span<const std::size_t> members, absl::Span<const Weight> domains,
                                            absl::Span<const ClassProfile> profiles);

// ---- domain-restricted comparisons ----------------------------------------
// A full domain or weight stands for every pair.

bool token_sets_intersect_three(const TokenSet& a, const TokenSet& b, const TokenSet& c);
bool weights_equal_on_domain(const Weight& a, const Weight& b, const Weight& d);
bool weights_equal_on_domain_intersection(const Weight& a, const Weight& b, const Weight& d1, const Weight& d2);
bool weight_is_disjoint_from_domain_intersection(const Weight& w, const Weight& d1, const Weight& d2);
bool sorted_weights_compatible_on_domain_intersection(absl::Span<const std::pair<std::int32_t, Weight>> xs,
                                                      absl::Span<const std::pair<std::int32_t, Weight>> ys,
                                                      const Weight& d1, const Weight& d2);

struct PairKeyHash {
  std::size_t operator()(const std::pair<std::uintptr_t, std::uintptr_t>& k) const;
};
using IntersectionMemo = absl::flat_hash_map<std::pair<std::uintptr_t, std::uintptr_t>, Weight, PairKeyHash>;
// a ∩ b through the memo; `index`, when given, indexes b.
Weight memoized_intersection(IntersectionMemo& memo, const Weight& a, const Weight& b,
                             const weight::WeightIntersectionIndex* index);

// ---- token-behaviour regions ---------------------------------------------

struct PointwiseBehavior {
  bool is_final = false;
  std::vector<std::pair<std::int32_t, std::uint32_t>> edges;
  friend bool operator==(const PointwiseBehavior&, const PointwiseBehavior&) = default;
  template <typename H>
  friend H AbslHashValue(H h, const PointwiseBehavior& b) {
    return H::combine(std::move(h), b.is_final, b.edges);
  }
};

struct PointwiseBehaviorInterner {
  std::vector<PointwiseBehavior> behaviors;
  absl::flat_hash_map<PointwiseBehavior, std::uint32_t> ids;
  std::uint32_t id(const PointwiseBehavior& b);
};

struct TokenBehaviorRange {
  std::uint32_t start;
  std::uint32_t end;  // inclusive
  std::uint32_t behavior;
  friend bool operator==(const TokenBehaviorRange&, const TokenBehaviorRange&) = default;
};
using RegionRanges = std::vector<TokenBehaviorRange>;
using Region = std::shared_ptr<const RegionRanges>;

// Appends with coalescing of a touching range of the same behaviour.
void push_behavior_range(RegionRanges& out, std::uint32_t start, std::uint32_t end, std::uint32_t behavior);

class PointwiseRegionInterner {
 public:
  // Slot count from QUENLOR_WEIGHTED_MINIMIZE_DIRECT_OVERLAY_SLOTS.
  // 0 disables the overlay cache; otherwise a power of two.
  static PointwiseRegionInterner with_direct_overlay_slots(std::size_t slots);

  Region intern(RegionRanges ranges);
  Region overlay_compatible(const Region& left, const Region& right);

  std::size_t interned_count() const { return interned_.size(); }
  std::size_t slots() const { return slots_.size(); }
  std::uint64_t hits = 0, misses = 0, replacements = 0;

 private:
  struct ContentHash {
    std::size_t operator()(const Region& r) const;
  };
  struct ContentEq {
    bool operator()(const Region& a, const Region& b) const { return *a == *b; }
  };
  absl::flat_hash_map<Region, char, ContentHash, ContentEq> interned_;
  // Overlay cache, enabled when `slots_` is not empty.
  std::vector<Region> compact_;
  absl::flat_hash_map<const RegionRanges*, std::uint32_t> compact_ids_;
  std::vector<std::optional<std::pair<std::uint64_t, std::uint32_t>>> slots_;
};

struct RegionEdge {
  std::int32_t label;
  std::uint32_t target;
  const SharedTokenSet* set;
};

struct PointwiseRegionBuildCache {
  using Key = std::pair<std::pair<std::uintptr_t, std::uintptr_t>,
                        absl::InlinedVector<std::tuple<std::int32_t, std::uint32_t, std::uintptr_t>, 4>>;
  absl::flat_hash_map<Key, std::optional<Region>> entries;
  std::uint64_t hits = 0, misses = 0;
};

std::optional<Region> build_token_behavior_region(const SharedTokenSet& domain, const SharedTokenSet* final_set,
                                                  absl::Span<const RegionEdge> edges,
                                                  PointwiseBehaviorInterner& behaviors,
                                                  PointwiseRegionInterner& regions, PointwiseRegionBuildCache& cache);
RegionRanges overlay_compatible_token_behavior_ranges(absl::Span<const TokenBehaviorRange> left,
                                                      absl::Span<const TokenBehaviorRange> right);

struct PointwiseTsidRange {
  Region region;
  std::uint32_t start;
  std::uint32_t end;  // inclusive
};
void push_pointwise_tsid_range(std::vector<PointwiseTsidRange>& list, std::uint32_t start, std::uint32_t end,
                               Region region);

struct DecodedPointwiseRegion {
  std::vector<std::tuple<std::int32_t, std::uint32_t, SharedTokenSet>> transitions;
  SharedTokenSet final_set;  // null when none
};
DecodedPointwiseRegion decode_pointwise_region(absl::Span<const TokenBehaviorRange> ranges,
                                               absl::Span<const PointwiseBehavior> behaviors);

// ---- pointwise colourings ---------------------------------------------------

struct PointwiseMergeGroup {
  std::vector<std::size_t> members;
  absl::flat_hash_map<std::int32_t, std::uint32_t> targets;
  // Dense form (index = TSID) when `dense` is set, else the sparse map.
  bool dense = false;
  std::vector<Region> dense_map;
  absl::flat_hash_map<std::uint32_t, Region> sparse_map;
};
using DecodeCache = absl::flat_hash_map<const RegionRanges*, DecodedPointwiseRegion>;

std::vector<MergedStateBuilder> pointwise_groups_to_builders_cached(absl::Span<const PointwiseMergeGroup> groups,
                                                                    const PointwiseBehaviorInterner& behaviors,
                                                                    DecodeCache& cache);

struct PointwiseInputs {
  std::size_t candidates;
  absl::Span<const std::size_t> class_of;
  absl::Span<const Weight> class_domains;
  absl::Span<const ClassProfile> class_profiles;
  bool class_order;
  bool profiling;
  bool monotone;
};
std::optional<HybridColoring> try_build_and_color_pointwise(const PointwiseInputs& in, std::size_t overlay_slots,
                                                            const Switches& sw);
std::optional<HybridColoring> try_build_and_color_pointwise_ranges(const PointwiseInputs& in, const Switches& sw);
// Overlays a compatible ascending run list into `map`.
void merge_range_profile(std::vector<PointwiseTsidRange>& map, absl::Span<const PointwiseTsidRange> profile,
                         PointwiseRegionInterner& interner);

// ---- pushing, merging, rebuilding -----------------------------------------

struct PushResult {
  std::vector<std::uint32_t> order;
  std::vector<Weight> pushed;
};
std::optional<PushResult> push_weights(DWA& dwa, const Switches& sw);

// With `domain`, the state's weights are restricted to it first.
void merge_state_into_builder(std::uint32_t state, std::size_t row, const DWA& dwa,
                              absl::Span<const std::uint32_t> classes, absl::Span<MergedStateBuilder> builders,
                              const Weight* domain = nullptr);

struct ReconstructCounters {
  std::uint64_t final_pending_weights = 0, max_final_pending_weights = 0, final_batches_over_16 = 0;
  std::uint64_t transition_batches = 0, transition_pending_weights = 0, max_transition_pending_weights = 0,
                transition_batches_over_16 = 0;
  double final_union_ms = 0, transition_union_ms = 0, insert_ms = 0;
};
DWA reconstruct_dwa(std::uint32_t start, absl::Span<const std::uint32_t> classes,
                    std::vector<MergedStateBuilder> builders, const Switches& sw,
                    ReconstructCounters* counters = nullptr);
Weight batch_build_weight(std::vector<Weight> weights, const Switches& sw);

// ---- colourings of one bucket -----------------------------------------------

struct BucketInputs {
  const std::vector<DWAState>& states;
  absl::Span<const std::uint32_t> candidates;
  absl::Span<const Weight> domains;
  absl::Span<const std::uint32_t> classes;
  const ProductiveRows& productive;
};
ClassProfile build_class_profile(std::uint32_t state, const BucketInputs& in);
std::vector<std::size_t> build_and_color_pairwise_greedy(const BucketInputs& in);
HybridColoring build_and_color_hybrid(const BucketInputs& in, bool pointwise_class_order, bool monotone_pointwise,
                                      const Switches& sw);

// ---- driver -------------------------------------------------------------------

DWA minimize_acyclic_owned_impl(DWA dwa, std::uint8_t pointwise_class_order, bool path_conditioned);
// The empty-language automaton: one state, no final weight, start 0.
DWA empty_language_dwa();

}  // namespace quenlor::weighted_automata::minimize_acyclic
