// A deterministic automaton over integer labels with one start state.
//
// A plain value: copying copies every state, and two DFAs are equal when
// their state vectors and start states are equal. A missing transition means
// rejection; there is no implicit dead state. Consumers require `start_state`
// to be below the state count; transition targets are not checked when added
// and readers skip those that are not states.
#pragma once

#include <absl/container/btree_map.h>

#include <ostream>
#include <string>
#include <vector>

#include "quenlor/finite_automata/types.h"

namespace quenlor::finite_automata {

struct DFAState {
  bool is_accepting = false;
  // Ascending signed label -> target.
  absl::btree_map<Label, StateId> transitions;

  friend bool operator==(const DFAState&, const DFAState&) = default;
};

struct DFA {
  std::vector<DFAState> states;
  StateId start_state = 0;

  // One state (index 0, no transitions, not accepting) that is the start.
  DFA();
  DFA(std::vector<DFAState> states, StateId start_state);

  // Appends a state without transitions, not accepting; returns its index.
  StateId add_state();
  // Sets the target of `label` in `from`, replacing an earlier one. A `from`
  // that is not a state leaves the DFA unchanged.
  void add_transition(StateId from, Label label, StateId to);
  // True when the transition graph has no cycle; every state counts.
  bool compute_is_acyclic() const;

  friend bool operator==(const DFA&, const DFA&) = default;
};

// The debug form used in messages that compare DFAs:
// DFA { states: [DFAState { is_accepting: true, transitions: {-1: 0} }], start_state: 0 }
std::string debug_text(const DFA& dfa);
std::ostream& operator<<(std::ostream& out, const DFA& dfa);

}  // namespace quenlor::finite_automata
