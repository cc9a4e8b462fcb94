// Epsilon condensation of the lexer NFA.
//
// Every strongly connected component of the epsilon graph (byte transitions
// ignored) becomes one state carrying the union of its members' finalizers,
// the concatenation of their transitions in ascending old-id order and the
// sorted, deduplicated epsilon targets that leave the component. Components
// are found by an iterative Tarjan walk (roots ascending, edges in list
// order) and numbered in completion order, which becomes the new state
// numbering; an NFA without an epsilon cycle is left exactly as it was. It
// runs on every compile path before determinization.
#include <algorithm>

#include "automata/lexer/scc.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/nfa.h"

namespace quenlor::lexer {

std::vector<NFAState> build_states(std::size_t n) { return std::vector<NFAState>(n); }

void NFA::condense_epsilon_sccs() {
  const std::size_t n = states.size();
  if (n < 2) return;
  const Components components = tarjan_components(
      n, [&](std::uint32_t v) { return std::span<const std::uint32_t>(states[v].epsilon_targets); },
      "epsilon SCC stack underflow");
  const std::vector<std::uint32_t>& component = components.of_state;
  const std::uint32_t count = components.count;
  if (count == n) return;

  QUENLOR_INVARIANT(start_state < n, "NFA start state out of range");
  std::vector<NFAState> merged = build_states(count);
  for (std::size_t s = 0; s < n; ++s) {
    NFAState& into = merged[component[s]];
    NFAState& from = states[s];
    into.finalizers.insert(from.finalizers.begin(), from.finalizers.end());
    for (const NFATransition& t : from.transitions) {
      QUENLOR_INVARIANT(t.target < n, "NFA transition target out of range");
      into.transitions.push_back({t.label, component[t.target]});
    }
    for (std::uint32_t t : from.epsilon_targets) {
      if (component[t] != component[s]) into.epsilon_targets.push_back(component[t]);
    }
  }
  for (NFAState& state : merged) {
    auto& eps = state.epsilon_targets;
    std::sort(eps.begin(), eps.end());
    eps.erase(std::unique(eps.begin(), eps.end()), eps.end());
  }
  states = std::move(merged);
  start_state = component[start_state];
}

}  // namespace quenlor::lexer
