// The small-cone search: for two terminals a and b, a left and a right cone
// of topology states of equal size and a list of fixed states, look for an
// injective assignment of left states to right states whose involution
// (left <-> right, every other state in place) keeps the start state and
// passes a full transition and swapped-output check. Assignments are
// enumerated depth first in the lexicographic order of candidate indices
// along `order`; destinations outside the cones must be equivalent, which a
// breadth-first pair exploration proves and a caller-owned cache remembers.
//
// The enumeration is exponential in the cone size: at most
// `max_assignments` complete assignments are checked
// (QUENLOR_TI_SMALL_CONE_MAX_ASSIGNMENTS), after which the search ends
// without a map. It keeps its own stack, so no cone size reaches the
// thread's stack.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "quenlor/terminal_dwa/terminal_interchange/interchangeability_dfa.h"

namespace quenlor::terminal_dwa::terminal_interchange::raw_small_cone_interchange_map {

inline constexpr std::uint64_t kUnassigned = ~std::uint64_t{0};

// Where each topology state lies for the search under way, read instead of
// the index maps: a batch lends one to all its searches, each marks its cones
// and clears them when it ends. Position is the state's place in its list.
struct ConePlaces {
  enum : std::uint8_t { kOutside = 0, kLeft = 1, kRight = 2, kFixed = 3 };
  std::vector<std::uint8_t> place;      // one per state, the sink included
  std::vector<std::uint32_t> position;  // meaningful where place is not outside
};

struct SearchContext {
  std::uint64_t n = 0;  // right-cone size, equal to the left's
  const std::vector<std::uint32_t>* left = nullptr;
  const std::unordered_map<std::uint32_t, std::uint64_t>* left_index = nullptr;
  const std::vector<std::uint32_t>* right = nullptr;
  const std::unordered_map<std::uint32_t, std::uint64_t>* right_index = nullptr;
  const std::vector<std::uint32_t>* fixed = nullptr;
  const std::unordered_set<std::uint32_t>* fixed_set = nullptr;
  const InterchangeabilityDfa* dfa = nullptr;
  // (smaller, larger) state pair -> proved equivalent; kept across searches.
  std::unordered_map<std::uint64_t, bool>* pair_cache = nullptr;
  std::uint32_t a = 0;
  std::uint32_t b = 0;
  std::optional<std::vector<std::uint64_t>>* result = nullptr;
  std::uint64_t max_assignments = 0;
  // Complete assignments checked so far, across calls sharing the context.
  std::uint64_t checked_assignments = 0;
  // When set, the cones as marked in it; it then answers for the indexes.
  const ConePlaces* places = nullptr;
};

// Position per listed state (a state listed twice keeps its last position).
std::unordered_map<std::uint32_t, std::uint64_t> index_of(const std::vector<std::uint32_t>& states);

// True when an assignment passed; it is then in `*context.result` (which it
// replaces). False leaves `assignment` and `used` as they were given (all
// unassigned, all clear, from a fresh caller).
bool search(std::uint64_t depth, const std::vector<std::uint64_t>& order,
            const std::vector<std::vector<std::uint64_t>>& candidates, std::vector<std::uint64_t>& assignment,
            std::vector<std::uint8_t>& used, SearchContext& context);

// The state map of a finished assignment: left[i] -> right[assignment[i]],
// right[j] -> left[inverse[j]], every other state to itself.
std::uint32_t assignment_state_map(std::uint32_t state, const SearchContext& context,
                                   const std::vector<std::uint64_t>& assignment,
                                   const std::vector<std::uint64_t>& inverse);

// The raw cone of t: the predecessors of the states whose output holds t
// (matched, then future), closed under predecessors, ascending; nothing
// when it would need more than `cap` states.
std::optional<std::vector<std::uint32_t>> raw_cone(const InterchangeabilityDfa& dfa, std::uint32_t t,
                                                   std::uint64_t cap);

// For a topology whose swaps come back as materialized maps over raw states
// (a configuration topology): each raw state's image when nothing moves and
// the raw states of each topology state, built once for a batch so that a
// swap costs a copy and a patch instead of a walk over every raw state. The
// maps are those of `RestrictedTopology::scanner_map_from_state_targets`.
struct RawSwapTables {
  std::vector<std::uint32_t> unmoved;   // raw state -> representative of its state
  std::vector<std::uint32_t> offsets;   // topology state s -> raws[offsets[s] .. offsets[s + 1])
  std::vector<std::uint32_t> raws;
};
// Nothing for a topology whose swaps take another shape, or one where even the
// unmoved map would be refused (a raw state whose state has no representative).
std::optional<RawSwapTables> raw_swap_tables(const RestrictedTopology& topology);

// The transport map exchanging a and t found by the small-cone search over
// their raw cones (sorted): the states of A only are assigned to those of B
// only, the shared ones stay fixed. Nothing when the cones leave no state
// to move, differ in size, a state has no candidate or the search finds no
// assignment. `pair_cache` is shared by the searches of one batch;
// `max_assignments` bounds each search; `swap_tables`, the topology's own,
// builds the same map faster; `places`, all outside and one entry per state
// and the sink, replaces the index maps and is given back all outside.
std::optional<InterchangeMap> interchange_map(const InterchangeabilityDfa& dfa, std::uint32_t a,
                                              const std::vector<std::uint32_t>& cone_a, std::uint32_t t,
                                              const std::vector<std::uint32_t>& cone_t,
                                              std::unordered_map<std::uint64_t, bool>& pair_cache,
                                              std::uint64_t max_assignments,
                                              const RawSwapTables* swap_tables = nullptr,
                                              ConePlaces* places = nullptr);

}  // namespace quenlor::terminal_dwa::terminal_interchange::raw_small_cone_interchange_map
