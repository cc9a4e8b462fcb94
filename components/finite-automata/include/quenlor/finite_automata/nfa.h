// A nondeterministic automaton over integer labels, with epsilon moves and
// any number of start states.
//
// It is a plain value: copying copies every state. Builders write the open
// fields directly (start states, accepting flags) and use the adding
// operations for moves. Targets are not checked when added; every reader
// skips a target that is not below the state count, so a half-built or
// foreign NFA never makes a reader step outside the state vector.
#pragma once

#include <absl/container/btree_map.h>
#include <absl/container/inlined_vector.h>

#include <vector>

#include "quenlor/base/heap.h"
#include "quenlor/finite_automata/types.h"

namespace quenlor::finite_automata {

// Targets of one label or of the epsilon moves, in the order added, with
// duplicates kept. Most lists hold one or two states, so they stay inline.
using StateList = absl::InlinedVector<StateId, 4, base::heap::Allocator<StateId>>;

struct NFAState {
  StateList epsilons;
  // Ascending signed label -> targets.
  absl::btree_map<Label, StateList> transitions;
  bool is_accepting = false;

  friend bool operator==(const NFAState&, const NFAState&) = default;
};

struct NFA {
  std::vector<NFAState> states;
  std::vector<StateId> start_states;

  // One state (index 0, no moves, not accepting) that is the only start.
  NFA();
  NFA(std::vector<NFAState> states, std::vector<StateId> start_states);

  // Appends a state without moves, not accepting; returns its index.
  StateId add_state();
  // Appends `to` to the targets of `label` in `from`. A `from` that is not a
  // state raises InternalInvariantViolation.
  void add_transition(StateId from, Label label, StateId to);
  // Appends `to` to the epsilon moves of `from`; same rule for `from`.
  void add_epsilon(StateId from, StateId to);
  // The state's flag; false for an index past the last state.
  bool is_accepting(StateId state) const;
  // True when labelled and epsilon moves together form no cycle. Every state
  // counts, reachable or not, and a self-loop is a cycle.
  bool compute_is_acyclic() const;

  friend bool operator==(const NFA&, const NFA&) = default;
};

}  // namespace quenlor::finite_automata
