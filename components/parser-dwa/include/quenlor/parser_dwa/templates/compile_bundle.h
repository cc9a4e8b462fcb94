// Weighted template bundles: at one terminal-automaton state, the templates
// of every terminal leaving it, each weighted by its edge weight, united and
// made deterministic over stack labels.
//
// The bundle state a label word reaches has as final weight the union of the
// weights of the terminals whose templates accept the word; an edge carries
// the union of the weights of the terminals that can still follow the word
// after its label, so weights narrow along a path as terminals drop out.
//
// Terminals of equal weight form one group whose DFA is the union of their
// template DFAs; the determinization works on groups, and group unions of
// weights go through a cache keyed by the group set. Every function here only
// reads `Templates` and may run on many threads at once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/inlined_vector.h"
#include "absl/types/span.h"
#include "quenlor/parser_dwa/templates/compile_dfa.h"
#include "quenlor/weight/weight.h"
#include "quenlor/weighted_automata/dwa.h"
#include "quenlor/weighted_automata/nwa.h"

namespace quenlor::parser_dwa::templates::compile_bundle {

using weight::Weight;
using weighted_automata::DWA;

// Terminal id -> weight of its outgoing edge, ascending.
using OutgoingMap = std::map<std::uint32_t, Weight>;

struct WeightGroup {
  Weight weight;
  std::vector<std::uint32_t> terminals;  // ascending, non-empty
};

// The DFA of one weight group: borrowed from the templates (one terminal),
// shared from the group DFA cache, or built for one bundle.
class BundleGroupDfa {
 public:
  static BundleGroupDfa borrowed(const DFA& dfa) { return BundleGroupDfa(&dfa); }
  static BundleGroupDfa shared(std::shared_ptr<const DFA> dfa) { return BundleGroupDfa(std::move(dfa)); }
  static BundleGroupDfa owned(DFA dfa) { return BundleGroupDfa(std::move(dfa)); }
  const DFA& dfa() const;
  bool is_borrowed() const { return rep_.index() == 0; }
  bool is_shared() const { return rep_.index() == 1; }

 private:
  template <typename T>
  explicit BundleGroupDfa(T&& rep) : rep_(std::forward<T>(rep)) {}
  std::variant<const DFA*, std::shared_ptr<const DFA>, DFA> rep_;
};

struct BundleGroup {
  Weight weight;
  BundleGroupDfa dfa;
};

// ---- Cached subset unions -------------------------------------------------

// A set of group indices as bit words and as its ascending member list.
struct GroupSet {
  absl::InlinedVector<std::uint64_t, 4> bits;
  absl::InlinedVector<std::uint32_t, 8> members;
  // An empty set over n groups.
  static GroupSet over(std::size_t n);
  void insert(std::uint32_t group);
  void clear();
};

using SubsetUnionCache = absl::flat_hash_map<absl::InlinedVector<std::uint64_t, 4>, Weight>;

// Precomputed unions: per block of 8 groups every sub-union, and a segment
// tree over the groups; a set is then the union of a few parts.
struct SubsetUnionIndex {
  std::vector<std::vector<Weight>> block_unions;
  std::vector<Weight> range_tree;  // 2L entries, entry 0 unused
  std::size_t leaf_base = 1;       // L: smallest power of two >= n, 1 when n < 2

  SubsetUnionIndex(absl::Span<const Weight> weights, std::size_t n);
  // The parts the index unites for `set`: the block parts, or the range
  // parts when they are fewer.
  std::vector<Weight> parts(const GroupSet& set) const;
  Weight query(const GroupSet& set) const;
};
std::vector<std::vector<Weight>> build_subset_block_unions(absl::Span<const Weight> weights, std::size_t n);

using SingleStateEntries = std::vector<std::pair<std::uint32_t, weight::SharedTokenSet>>;


// The union of the members' weights. A single member returns its weight and
// the empty set the empty weight, both without touching the cache.
Weight cached_subset_union(SubsetUnionCache& cache, const GroupSet& set, absl::Span<const Weight> weights,
                           std::size_t n, const SubsetUnionIndex* index, const SingleStateEntries* single_state);

// ---- Bundle-group determinization -----------------------------------------

struct LabelTarget {
  std::int32_t label;
  std::uint32_t group;
  std::uint32_t target;
};
using LabelTargets = absl::InlinedVector<LabelTarget, 8>;
using SubsetKey = std::vector<std::pair<std::uint32_t, std::uint32_t>>;  // (group, DFA state), ascending

// The (label, group, target) triples of the key's DFA states, sorted by
// (label, group).
void collect_label_targets(absl::Span<const BundleGroup> groups, const SubsetKey& key, LabelTargets& out);

// The weighted union of the groups as a DWA; states are numbered in
// breadth-first order of discovery and runs whose weight is empty add no
// edge. No group gives `DWA()`. Small-bundle variants are chosen by the
// QUENLOR_EXPERIMENT_SMALL_BUNDLE_FIXED_KEY, ..._SUBSET_WEIGHTS and
// QUENLOR_EXPERIMENT_PARALLEL_BUNDLE_DETERMINIZE switches (set at all = on);
// every variant builds the same DWA.
DWA determinize_bundle_groups(absl::Span<const BundleGroup> groups);
// The same with the settings of the build it serves (entries that take a
// `const Settings&` read nothing themselves).
DWA determinize_bundle_groups(absl::Span<const BundleGroup> groups, const Settings& settings);
// Step times (ms) and counts of one default-road determinization.
struct DeterminizeBundleProfile {
  double det_pop_ms = 0, det_alive_ms = 0, det_final_ms = 0, det_collect_labels_ms = 0, det_next_state_ms = 0,
         det_edge_weight_ms = 0, det_lookup_ms = 0, det_add_transition_ms = 0;
  std::uint64_t det_states = 0, det_labels = 0, det_transitions = 0, det_edge_subset_total = 0,
                det_edge_subset_max = 0, det_edge_cache_hits = 0, det_edge_cache_misses = 0;
  std::uint64_t union_cache_entries = 0, edge_cache_hit_set_sizes = 0, edge_cache_miss_set_sizes = 0;
};
// The default road (no experiments), timed; label runs are scanned with the
// state, so their successor keys count under det_collect_labels_ms.
std::pair<DWA, DeterminizeBundleProfile> determinize_bundle_groups_profiled(absl::Span<const BundleGroup> groups);
std::pair<DWA, DeterminizeBundleProfile> determinize_bundle_groups_profiled(absl::Span<const BundleGroup> groups,
                                                                             const Settings& settings);
// The fixed-key construction for 1 to 8 groups with an NWA as output (one
// edge per state and label); nothing otherwise.
std::optional<NWA> determinize_bundle_groups_serial_small_fixed_nwa(absl::Span<const BundleGroup> groups);

// ---- Bundles ---------------------------------------------------------------

// Terminals with a non-empty weight and a template DFA, grouped by equal
// weight; groups ordered by their smallest terminal.
std::vector<WeightGroup> group_terminals_by_weight(const Templates& templates, const OutgoingMap& outgoing);

// Present only for exactly one entry: its skeleton carrying its weight, or a
// one-state NWA accepting nothing when the weight is empty or there is no
// skeleton.
std::optional<NWA> build_single_terminal_bundle(const Templates& templates, const OutgoingMap& outgoing);

// The minimal acyclic DFA of the union of the languages, under the
// determinization bounds of `settings` (the form without them reads them).
DFA union_unweighted_dfas(absl::Span<const DFA* const> dfas);
DFA union_unweighted_dfas(absl::Span<const DFA* const> dfas, const finite_automata::Settings& settings);

// Terminal lists that occur as multi-terminal groups in two or more of the
// planned bundles, ascending.
struct BundleGroupDfaCachePlan {
  std::vector<std::vector<std::uint32_t>> groups;
  std::uint64_t multi_group_occurrences = 0;
  std::uint64_t repeated_groups = 0;
  std::uint64_t repeated_occurrences = 0;
  std::uint64_t repeated_terminal_occurrences = 0;
  std::uint64_t max_repeated_group_terminals = 0;
};
using GroupDfaCache = absl::flat_hash_map<std::vector<std::uint32_t>, std::shared_ptr<const DFA>>;

BundleGroupDfaCachePlan plan_bundle_group_dfa_cache(const Templates& templates,
                                                     absl::Span<const OutgoingMap* const> outgoing_maps);
// Built in parallel unless QUENLOR_DISABLE_MACRO_PARALLELISM is on.
GroupDfaCache build_bundle_group_dfa_cache_from_plan(const Templates& templates,
                                                     std::vector<std::vector<std::uint32_t>> groups);
GroupDfaCache build_bundle_group_dfa_cache_from_plan(const Templates& templates,
                                                     std::vector<std::vector<std::uint32_t>> groups,
                                                     const Settings& settings);

// The group list of a bundle; a multi-terminal group is taken from `cache`
// when it holds the group's terminal list.
std::vector<BundleGroup> build_bundle_group_list(const Templates& templates, std::vector<WeightGroup> weight_groups,
                                                 const GroupDfaCache* cache);
std::vector<BundleGroup> build_bundle_group_list(const Templates& templates, std::vector<WeightGroup> weight_groups,
                                                 const GroupDfaCache* cache, const Settings& settings);

// The bundle of one terminal-automaton state. QUENLOR_MINIMIZE_TEMPLATE_BUNDLES
// (on only for exactly "1") minimizes bundles of two or more groups and turns
// the small-bundle NWA experiments off.
NWA build_bundle_with_group_cache(const Templates& templates, const OutgoingMap& outgoing,
                                  const GroupDfaCache* cache);
NWA build_bundle_with_group_cache(const Templates& templates, const OutgoingMap& outgoing,
                                  const GroupDfaCache* cache, const Settings& settings);

struct BundleProfile {
  NWA nwa;
  std::uint64_t terminals = 0, grouped_terminals = 0, weight_groups = 0, single_entry_weights = 0,
                single_tsid_weights = 0, total_weight_outer_ranges = 0, single_terminal_groups = 0, union_groups = 0,
                largest_group = 0;
  double build_group_dfas_ms = 0, union_groups_ms = 0;
  std::uint64_t slowest_union_terminals = 0, slowest_union_states = 0, slowest_union_transitions = 0;
  double slowest_union_ms = 0;
  double determinize_bundle_ms = 0;
  DeterminizeBundleProfile determinize;
  double minimize_ms = 0, dwa_to_nwa_ms = 0;
  std::uint64_t result_dwa_states = 0, result_dwa_transitions = 0, result_nwa_states = 0, result_nwa_transitions = 0;
  double total_ms = 0;
  bool single_terminal_shortcut = false, minimize_skipped = false;
};
// The bundle by the default road without a cache or experiments, timed.
BundleProfile build_bundle_profiled(const Templates& templates, const OutgoingMap& outgoing);
BundleProfile build_bundle_profiled(const Templates& templates, const OutgoingMap& outgoing,
                                    const Settings& settings);
// "[quenlor/profile][parser_bundle] bundle_id=... result_nwa_transitions=..."
std::string parser_bundle_profile_line(std::uint64_t bundle_id, const BundleProfile& p);

// The skeleton with every present weight replaced by `w`.
NWA instantiate_weighted_nwa_from_skeleton(const NWA& skeleton, const Weight& w);

}  // namespace quenlor::parser_dwa::templates::compile_bundle
