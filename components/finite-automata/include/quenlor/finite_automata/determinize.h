// Subset construction for acyclic NFAs, and the epsilon closure it uses.
//
// The result's numbering is breadth-first in order of discovery: state 0 is
// the closure of the start states, a new subset takes the next index when it
// is first produced, and labels are visited in ascending signed order. Every
// DFA state is reachable, there is no state for the empty subset, and equal
// inputs give identical DFAs on every run.
#pragma once

#include <absl/types/span.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "quenlor/finite_automata/dfa.h"
#include "quenlor/finite_automata/nfa.h"
#include "quenlor/finite_automata/switches.h"

namespace quenlor::finite_automata {

// Upper bound on the states one `determinize` call may create; above it the
// call raises CompilationResourceLimit. Read by the number rule into Settings.
inline constexpr char kDeterminizeMaxStatesVariable[] = "QUENLOR_DETERMINIZE_MAX_STATES";
inline constexpr std::uint64_t kDefaultDeterminizeMaxStates = 2'000'000;

// Upper bound on the work of one `determinize` call: NFA states scanned,
// targets gathered and states visited by the epsilon closures. A small NFA
// whose subsets grow with its size (templates of long nullable sequences) can
// need work far beyond its state count, so the states alone do not bound the
// time or the memory of the subset index. Read into Settings.
inline constexpr char kDeterminizeMaxWorkVariable[] = "QUENLOR_DETERMINIZE_MAX_WORK";
inline constexpr std::uint64_t kDefaultDeterminizeMaxWork = 400'000'000;

// The refusal of a subset construction at that bound: "<what>: the DFA would
// exceed <max_states> states (raise QUENLOR_DETERMINIZE_MAX_STATES to allow
// more)".
[[noreturn]] void fail_determinize_state_limit(const char* what, std::uint64_t max_states);

// Reusable work area of the epsilon closure. A state is visited in the
// current closure when its stamp equals `generation`, so the stamps are
// cleared only when the generation wraps, not per closure. Owned by one
// caller at a time; the fields are open so that the wrap can be exercised.
struct ClosureScratch {
  std::vector<std::uint32_t> stamps;
  std::vector<StateId> stack;
  std::vector<StateId> result;
  std::uint32_t generation = 0;

  // One zero stamp per NFA state.
  explicit ClosureScratch(std::size_t state_count);

  // The sorted, duplicate-free set of states reachable from `seeds` by
  // epsilon moves, seeds included. Seeds and epsilon targets that are not
  // below `states.size()` are skipped. The view borrows `result` and is
  // valid until the next call; `seeds` must not point into `result`.
  absl::Span<const StateId> epsilon_closure(absl::Span<const NFAState> states,
                                            absl::Span<const StateId> seeds);
};

// A DFA accepting the same label sequences as `nfa`, which is only read.
// A cyclic NFA raises InternalInvariantViolation
// "determinize: input NFA is cyclic". An NFA without states or start states
// gives `DFA()`. Creating more than QUENLOR_DETERMINIZE_MAX_STATES states
// raises CompilationResourceLimit.
DFA determinize(const NFA& nfa);
// The same under the bounds of `settings`, which a caller that determinizes
// many automata in one compile reads once where the compile starts.
DFA determinize(const NFA& nfa, const Settings& settings);

// A bound on the transitions of one determinization, for callers whose
// alphabet is wide enough that the state bound alone lets the rows grow
// past memory. `what` names the construction in the refusal and `variable`
// is the switch that raises the bound.
struct DeterminizeTransitionLimit {
  std::uint64_t max_transitions;
  const char* what;
  const char* variable;
};

// `determinize`, also raising CompilationResourceLimit
// "<what>: the DFA would exceed <max> transitions (raise <variable> to allow
// more)" as soon as it would create one transition more than the bound.
DFA determinize(const NFA& nfa, const DeterminizeTransitionLimit& limit);
DFA determinize(const NFA& nfa, const DeterminizeTransitionLimit& limit, const Settings& settings);

}  // namespace quenlor::finite_automata
