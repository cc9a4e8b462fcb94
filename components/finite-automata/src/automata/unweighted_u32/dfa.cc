// Building, inspecting and printing the unweighted DFA. Unlike the NFA, a
// transition from a missing state is dropped silently rather than refused.
#include "quenlor/finite_automata/dfa.h"

#include <absl/strings/str_cat.h>

#include <utility>

#include "automata/unweighted_u32/graph_checks.h"

namespace quenlor::finite_automata {

DFA::DFA() : states(1), start_state(0) {}

DFA::DFA(std::vector<DFAState> states, StateId start_state)
    : states(std::move(states)), start_state(start_state) {}

StateId DFA::add_state() {
  states.emplace_back();
  return static_cast<StateId>(states.size() - 1);
}

void DFA::add_transition(StateId from, Label label, StateId to) {
  if (from >= states.size()) return;
  states[from].transitions.insert_or_assign(label, to);
}

bool DFA::compute_is_acyclic() const {
  return detail::has_no_cycle(states.size(), [this](std::size_t s, auto&& visit) {
    for (const auto& [label, target] : states[s].transitions) visit(target);
  });
}

std::string debug_text(const DFA& dfa) {
  std::string out = "DFA { states: [";
  for (std::size_t i = 0; i < dfa.states.size(); ++i) {
    const DFAState& state = dfa.states[i];
    absl::StrAppend(&out, i == 0 ? "" : ", ", "DFAState { is_accepting: ",
                    state.is_accepting ? "true" : "false", ", transitions: {");
    bool first = true;
    for (const auto& [label, target] : state.transitions) {
      absl::StrAppend(&out, first ? "" : ", ", label, ": ", target);
      first = false;
    }
    out += "} }";
  }
  absl::StrAppend(&out, "], start_state: ", dfa.start_state, " }");
  return out;
}

std::ostream& operator<<(std::ostream& out, const DFA& dfa) { return out << debug_text(dfa); }

}  // namespace quenlor::finite_automata
