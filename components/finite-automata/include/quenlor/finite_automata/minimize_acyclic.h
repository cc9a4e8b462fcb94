// Minimization and renumbering of acyclic DFAs.
//
// States are classed by their right language from the sinks upwards, in
// reverse topological order, so one pass with one hash lookup per state
// suffices. The outputs keep only states that are reachable and can reach
// acceptance, every transition leads to a smaller state index, and the start
// state is the last one. Callers test `DFA::compute_is_acyclic` first: on a
// cyclic DFA these functions terminate but their result means nothing.
#pragma once

#include <vector>

#include "quenlor/finite_automata/dfa.h"

namespace quenlor::finite_automata {

// The states reachable from the start in depth-first post-order, following
// transitions in ascending label order: in an acyclic DFA each transition's
// target stands before its source, and the start is last. Empty for a DFA
// without states; a start state that is not a state raises
// InternalInvariantViolation (as do the functions below).
std::vector<StateId> reverse_topological_order(const DFA& dfa);

// The minimal DFA of the same language. A DFA without states is returned as
// is; one whose start cannot reach acceptance gives `DFA()`.
// Language-equal inputs give identical outputs.
DFA minimize_acyclic(const DFA& dfa);

struct AcyclicDfaReindex {
  // Reachable old states in reverse topological order.
  std::vector<StateId> order;
  // Old state -> its position in `order`, or kUnreachable.
  std::vector<StateId> old_to_new;
  // New index of the old start state.
  StateId start = 0;

  static constexpr StateId kUnreachable = 0xFFFF'FFFF;

  friend bool operator==(const AcyclicDfaReindex&, const AcyclicDfaReindex&) = default;
};

// The renumbering that puts every transition's target below its source.
AcyclicDfaReindex reindex_minimized_acyclic_order(const DFA& dfa);

// `dfa` renumbered by `reindex_minimized_acyclic_order`, unreachable states
// dropped and nothing merged: for DFAs that are already minimal.
DFA reindex_minimized_acyclic_dfa(const DFA& dfa);

}  // namespace quenlor::finite_automata
