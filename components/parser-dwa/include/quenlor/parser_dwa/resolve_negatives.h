// Resolution of the PUSH codes of a parser NWA.
//
// Labels: 0 .. alphabet-1 consume that stack symbol (read top first);
// 0x7FFFFFFE consumes any symbol; a negative label pushes symbol
// label & 0x7FFFFFFF; with a POP-class table, 0x7FFFFFFD - k is class k.
//
// A PUSH of a followed (over epsilon and earlier cancellations) by an edge
// consuming a behaves like one epsilon edge weighted by the intersection
// along the way: the cancellations. After adding them, finality is carried
// backwards over epsilon, default and PUSH edges, and the PUSH edges go. The
// resolved NWA reads only symbols of the stack it is run on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "absl/container/btree_map.h"
#include "absl/container/inlined_vector.h"
#include "absl/types/span.h"
#include "quenlor/parser_dwa/pending_fragments.h"
#include "quenlor/weight/scoped_cache.h"
#include "quenlor/weight/weight.h"
#include "quenlor/weighted_automata/nwa.h"

namespace quenlor::parser_dwa {

class PopLabelClasses;

namespace resolve_negatives {

using weight::ScopedWeightOpCache;
using weight::Weight;
using weighted_automata::NWA;

inline constexpr std::int32_t kDefaultLabel = 0x7FFFFFFE;

// A state's default row, or null. Only 0x7FFFFFFF sorts after the default,
// so the row is read from the end rather than searched for.
inline const weighted_automata::NwaEdges* default_row(const weighted_automata::NWAState& state) {
  for (auto it = state.transitions.end(); it != state.transitions.begin();) {
    --it;
    if (it->first == kDefaultLabel) return &it->second;
    if (it->first < kDefaultLabel) return nullptr;
  }
  return nullptr;
}

// The resolution's switches and limits (quenlor/parser_dwa/switches.h); the
// forms that take them read nothing, the others read them once.
struct Settings;

// ---- Finality ---------------------------------------------------------------

// A final weight under construction; `guard` is the edge weight it was last
// narrowed by, so narrowing by that very weight again is skipped.
struct GuardedFinalWeight {
  Weight weight;
  std::optional<Weight> guard;

  static std::optional<GuardedFinalWeight> initial(const Weight& w);
  std::optional<GuardedFinalWeight> intersection_with_edge(const Weight& edge) const;
  std::optional<GuardedFinalWeight> intersection_with_edge_cached(const Weight& edge, ScopedWeightOpCache& cache) const;
};
using Finals = std::vector<std::optional<GuardedFinalWeight>>;
using PendingList = absl::InlinedVector<GuardedFinalWeight, 4>;

bool merge_guarded_final_weight(std::optional<GuardedFinalWeight>& slot, GuardedFinalWeight candidate,
                                ScopedWeightOpCache& cache);
std::optional<GuardedFinalWeight> union_guarded_pending(PendingList list, ScopedWeightOpCache& cache);

Finals collect_initial_final_weights(const NWA& nwa);
// Every state is written; an absent or empty final leaves none.
void write_final_weights(NWA& nwa, Finals finals);

struct OwnedPredEdge {
  Weight weight;
  std::uint32_t source;
};
// Per state, the edges into it, in one flat table: state t's edges are
// `edges_[first_[t]] .. edges_[first_[t + 1] - 1]`. A list per state cost a
// heap block per state (a hundred thousand on the largest schemas).
class PredLists {
 public:
  PredLists() = default;
  // `states` lists; edge k of `edges` goes into the list of `targets[k]`,
  // each list in the order given.
  PredLists(std::size_t states, const std::vector<std::uint32_t>& targets, std::vector<OwnedPredEdge> edges);
  // These lists with `more` (into `more_targets`) after each list's own.
  PredLists with(const std::vector<std::uint32_t>& more_targets, std::vector<OwnedPredEdge> more) &&;

  std::size_t size() const { return first_.empty() ? 0 : first_.size() - 1; }
  bool empty() const { return size() == 0; }
  absl::Span<const OwnedPredEdge> operator[](std::size_t t) const {
    return absl::MakeConstSpan(edges_.data() + first_[t], first_[t + 1] - first_[t]);
  }
  // Every edge, by target.
  absl::Span<const OwnedPredEdge> edges() const { return edges_; }

 private:
  std::vector<std::uint32_t> first_;
  std::vector<OwnedPredEdge> edges_;
};

// Edges into each state that carry finality (epsilon, default, PUSH; non-empty
// weight; target in range), by ascending source.
PredLists finality_pred_lists(const NWA& nwa);

struct AcyclicFinalityPlan {
  PredLists preds;
  std::vector<std::uint32_t> order;  // reverse topological over every edge
};
// Nothing when any edge (of any label) closes a cycle.
std::optional<AcyclicFinalityPlan> prepare_acyclic_finality_plan(const NWA& nwa);
void apply_acyclic_finality_plan(NWA& nwa, const AcyclicFinalityPlan& plan);

// Every state gains, from each finality-carrying path to a final state, the
// final weight narrowed by the path. Large acyclic NWAs may be solved in
// parallel waves (QUENLOR_FORCE_PARALLEL_FINALITY exactly "1" forces the
// chunked waves from 512 edges per worker).
void apply_finality_fixpoint(NWA& nwa);
void apply_finality_fixpoint(NWA& nwa, const Settings& settings);
// The same for the states of `within` only (ascending, closed under the
// finality-carrying edges, so their paths stay inside it); the others keep
// their final weights.
void apply_finality_fixpoint_within(NWA& nwa, const std::vector<std::uint32_t>& within, const Settings& settings);
// `finality_pred_lists` of the states of `within`, in its numbering (state
// within[i] is i); an edge leaving `within` is an internal invariant failure.
PredLists finality_pred_lists_within(const NWA& nwa, const std::vector<std::uint32_t>& within);

// The parts of `apply_finality_fixpoint`, open for comparing solvers.
enum class FinalitySolver { kDedupWaves, kChunkedWaves, kDirect, kPending, kWorklist };
// The solver for `n` states and `edges` finality-carrying edges; switches
// read at each call.
FinalitySolver choose_finality_solver(std::size_t n, std::size_t edges, bool acyclic, std::size_t workers);
// Reverse topological over finality-carrying edges, or nothing when cyclic.
std::optional<std::vector<std::uint32_t>> finality_order(const PredLists& preds, std::size_t n);
std::vector<std::vector<std::uint32_t>> finality_reverse_topo_waves(const PredLists& preds, std::size_t n,
                                                                   const std::vector<std::uint32_t>& order);
// `order` is ignored by the worklist.
void solve_finality(FinalitySolver solver, const PredLists& preds, const std::vector<std::uint32_t>& order,
                    Finals& finals);

// ---- Cancellations ----------------------------------------------------------

struct DerivedEpsilon {
  std::uint32_t source;
  std::uint32_t target;
  Weight weight;
  friend bool operator==(const DerivedEpsilon&, const DerivedEpsilon&) = default;
};
// Derived edges already known per state (one entry per NWA state).
using DerivedTargets = absl::btree_map<std::uint32_t, Weight>;
using PrecomputedDerived = std::vector<DerivedTargets>;

// Upper bound on the derived edges of one computation; above it the solver
// raises CompilationResourceLimit. Read once per call by the number rule. The
// parser-DWA build solves only the sources its start states need, so there
// both bounds count that part's work.
inline constexpr char kPushCancellationMaxEdgesVariable[] = "QUENLOR_PUSH_CANCELLATION_MAX_EDGES";
inline constexpr std::uint64_t kDefaultPushCancellationMaxEdges = 50'000'000;
// Upper bound on the distinct queries (state, source, symbol) of one solver;
// PUSHes that stay open along a long chain of states make them quadratic in
// its length. Read once per call by the number rule.
inline constexpr char kPushCancellationMaxQueriesVariable[] = "QUENLOR_PUSH_CANCELLATION_MAX_QUERIES";
inline constexpr std::uint64_t kDefaultPushCancellationMaxQueries = std::uint64_t{1} << 22;

// The solver chosen by QUENLOR_CANCELLATION_SOLVER ("serial", "grouped") or
// else QUENLOR_ENABLE_GROUPED_CANCELLATION with `allow_grouped` from 4096
// states. Results are ascending by (source, target) for every solver.
// QUENLOR_ENABLE_GROUPED_CANCELLATION: off when unset or, trimmed, "", "0"
// or "false" in any case; on otherwise ("no" included).
// The selector's choice for an NWA of `n` states.
bool cancellation_uses_grouped(std::size_t n, bool allow_grouped, const Settings& settings);
std::vector<DerivedEpsilon> compute_cancellations_range(const NWA& nwa, std::uint32_t start, std::uint32_t end,
                                                        bool allow_grouped);
std::vector<DerivedEpsilon> compute_cancellations_range(const NWA& nwa, std::uint32_t start, std::uint32_t end,
                                                        bool allow_grouped, const Settings& settings);
std::vector<DerivedEpsilon> compute_cancellations_sources_with_pop_classes(const NWA& nwa, std::uint32_t start,
                                                                           std::uint32_t end,
                                                                           const PrecomputedDerived* precomputed,
                                                                           const PopLabelClasses* classes);
std::vector<DerivedEpsilon> compute_cancellations_range_grouped_inner(const NWA& nwa, std::uint32_t start,
                                                                      std::uint32_t end,
                                                                      const PrecomputedDerived* precomputed);
// What a reader from the start states comes to once the cancellations are
// in: `reached` (one flag per state) over epsilons and labels >= 0;
// `carriers`, ascending, the reached states and those they reach over
// epsilons, PUSHes and defaults, whose finals the reached ones read.
struct LiveStates {
  std::vector<char> reached;
  std::vector<std::uint32_t> carriers;
};

// The serial solver's cancellations for the sources a reader from the start
// states comes to once resolved (the reached states, those whose finals they
// read, and every state their queries pass through), seeded as the solve
// finds them: each such source gets exactly the derived edges of
// `compute_cancellations_range` over every state, so the work follows the
// live part of the NWA rather than all of it. With `fill`, each state is
// filled before the solve first reads it. With `live`, the walk that found
// those sources leaves there the live states of the NWA with the derived
// edges added, so that no second walk is needed.
std::vector<DerivedEpsilon> compute_cancellations_from_starts(const NWA& nwa, const StateFiller* fill,
                                                              const Settings& settings, LiveStates* live = nullptr);
// Layer by layer from the sinks; nothing on a one-thread pool or a cyclic NWA.
std::optional<std::vector<DerivedEpsilon>> compute_cancellations_reverse_topological_parallel(const NWA& nwa,
                                                                                               bool allow_grouped);
std::optional<std::vector<DerivedEpsilon>> compute_cancellations_reverse_topological_parallel(
    const NWA& nwa, bool allow_grouped, const Settings& settings);
// States by layers of no remaining successor; nothing when cyclic.
std::optional<std::vector<std::vector<std::uint32_t>>> reverse_topological_source_layers(const NWA& nwa);

// ---- Driver -----------------------------------------------------------------

// Cancellations added as epsilon edges, finality carried back, PUSH edges
// removed and default edges into terminal states pruned. Returns the
// finality plan's order when the plan ran.
std::optional<std::vector<std::uint32_t>> resolve_negative_codes_in_nwa(NWA& nwa, bool allow_grouped);
// The same for a caller that reads the NWA only from its start states (the
// parser-DWA build): finality is carried only into the states the starts
// reach once resolved (and those whose finals they read), and the states
// they do not reach are left unresolved, so the work follows the live part
// of the composed NWA rather than all of it. The cancellations are solved
// only for the sources those states need (`compute_cancellations_from_starts`)
// unless the grouped or reverse-topological solver is chosen. The reached
// states end as `resolve_negative_codes_in_nwa` leaves them;
// QUENLOR_DISABLE_LIVE_RESOLUTION (presence) resolves the whole NWA instead.
// With `pending` (the compose's fragments not yet copied), the solve and
// the live walk fill the states they come to, so every state a reader from
// the starts reads is filled and the rest may stay empty; a road that reads
// the whole NWA (the switch, the grouped or reverse-topological solver)
// fills it all first.
void resolve_negative_codes_from_starts(NWA& nwa, bool allow_grouped, PendingFragments* pending = nullptr);
void resolve_negative_codes_from_starts(NWA& nwa, bool allow_grouped, PendingFragments* pending,
                                        const Settings& settings);
// The table is validated against the NWA first; its error leaves the NWA as it was.
std::optional<std::string> resolve_negative_codes_in_nwa_with_pop_classes(NWA& nwa, const PopLabelClasses& classes);

// The clean-up steps; with `only`, the states it marks 0 are passed over
// (it must be closed under every edge but a PUSH).
void remove_negative_transitions(NWA& nwa, const std::vector<char>* only = nullptr);
void remove_redundant_default_transitions(NWA& nwa, const std::vector<char>* only = nullptr);
bool is_terminal_shape_candidate(const weighted_automata::NWAState& state);
void grow_terminal_state_set(const NWA& nwa, std::vector<char>& terminal, const std::vector<char>* only = nullptr);
void prune_terminal_default_targets(NWA& nwa, const std::vector<char>& terminal,
                                    const std::vector<char>* only = nullptr);

// Whether the finality plan is prepared for `n` states on `workers` workers.
bool precomputed_finality_wanted(std::size_t n, int workers, const Settings& settings);

}  // namespace resolve_negatives
}  // namespace quenlor::parser_dwa
