// Building and inspecting the unweighted NFA. The adding operations refuse a
// missing source state, since a move from nowhere is always a builder bug.
#include "quenlor/finite_automata/nfa.h"

#include <utility>

#include "automata/unweighted_u32/graph_checks.h"

namespace quenlor::finite_automata {

NFA::NFA() : states(1), start_states{0} {}

NFA::NFA(std::vector<NFAState> states, std::vector<StateId> start_states)
    : states(std::move(states)), start_states(std::move(start_states)) {}

StateId NFA::add_state() {
  states.emplace_back();
  return static_cast<StateId>(states.size() - 1);
}

void NFA::add_transition(StateId from, Label label, StateId to) {
  detail::check_state_index("NFA::add_transition", from, states.size());
  states[from].transitions[label].push_back(to);
}

void NFA::add_epsilon(StateId from, StateId to) {
  detail::check_state_index("NFA::add_epsilon", from, states.size());
  states[from].epsilons.push_back(to);
}

bool NFA::is_accepting(StateId state) const {
  return state < states.size() && states[state].is_accepting;
}

bool NFA::compute_is_acyclic() const {
  // The peel walks every state's moves twice; walking the label maps once
  // into flat successor lists is cheaper than chasing their nodes again.
  const std::size_t n = states.size();
  std::vector<std::size_t> first(n + 1, 0);
  std::vector<StateId> successors;
  successors.reserve(n);
  for (std::size_t s = 0; s < n; ++s) {
    const NFAState& state = states[s];
    for (const auto& [label, targets] : state.transitions) {
      successors.insert(successors.end(), targets.begin(), targets.end());
    }
    successors.insert(successors.end(), state.epsilons.begin(), state.epsilons.end());
    first[s + 1] = successors.size();
  }
  return detail::has_no_cycle(n, [&](std::size_t s, auto&& visit) {
    for (std::size_t e = first[s]; e < first[s + 1]; ++e) visit(successors[e]);
  });
}

}  // namespace quenlor::finite_automata
