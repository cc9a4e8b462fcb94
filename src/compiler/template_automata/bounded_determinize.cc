#include "compiler/template_automata/bounded_determinize.h"

#include <algorithm>
#include <deque>
#include <map>
#include <utility>

#include <absl/container/flat_hash_map.h>

namespace quenlor::compiler::template_automata {

using finite_automata::StateId;

Expected<std::vector<StateId>, Error> ClosureScratch::closure(std::span<const finite_automata::NFAState> states,
                                                              std::span<const StateId> seeds,
                                                              ExpansionBudget& budget) {
  if (generation_ == 0xFFFFFFFFu) {
    std::fill(marks_.begin(), marks_.end(), 0u);
    generation_ = 1;
  } else {
    ++generation_;
  }
  stack_.clear();
  members_.clear();
  const auto visit = [&](StateId state) -> std::optional<Error> {
    if (std::optional<Error> over = budget.charge(0, 0, 1)) return over;
    if (marks_[state] != generation_) {
      marks_[state] = generation_;
      stack_.push_back(state);
      members_.push_back(state);
    }
    return std::nullopt;
  };
  for (const StateId seed : seeds) {
    if (std::optional<Error> over = visit(seed)) return Unexpected(std::move(*over));
  }
  while (!stack_.empty()) {
    const StateId state = stack_.back();
    stack_.pop_back();
    for (const StateId target : states[state].epsilons) {
      if (std::optional<Error> over = visit(target)) return Unexpected(std::move(*over));
    }
  }
  std::sort(members_.begin(), members_.end());
  return members_;
}

Expected<finite_automata::DFA, Error> bounded_determinize(const finite_automata::NFA& nfa, ExpansionBudget& budget) {
  using Subset = std::vector<StateId>;
  ClosureScratch scratch(nfa.states.size());
  const std::span<const finite_automata::NFAState> states(nfa.states);
  Expected<Subset, Error> first = scratch.closure(states, nfa.start_states, budget);
  if (!first) return Unexpected(std::move(first.error()));
  if (std::optional<Error> over = budget.charge_subset_state(first->size())) return Unexpected(std::move(*over));

  std::vector<finite_automata::DFAState> dfa(1);
  absl::flat_hash_map<Subset, StateId> ids;
  ids.emplace(*first, 0);
  std::deque<std::pair<StateId, Subset>> queue;
  queue.emplace_back(0, std::move(*first));
  while (!queue.empty()) {
    auto [d, subset] = std::move(queue.front());
    queue.pop_front();
    std::map<finite_automata::Label, std::vector<StateId>> moves;
    for (const StateId member : subset) {
      const finite_automata::NFAState& state = nfa.states[member];
      if (state.is_accepting) dfa[d].is_accepting = true;
      for (const auto& [label, targets] : state.transitions) {
        if (std::optional<Error> over = budget.charge(0, 0, targets.size())) return Unexpected(std::move(*over));
        std::vector<StateId>& into = moves[label];
        into.insert(into.end(), targets.begin(), targets.end());
      }
    }
    for (const auto& [label, targets] : moves) {
      Expected<Subset, Error> next = scratch.closure(states, targets, budget);
      if (!next) return Unexpected(std::move(next.error()));
      StateId target = 0;
      if (const auto known = ids.find(*next); known != ids.end()) {
        target = known->second;
      } else {
        if (std::optional<Error> over = budget.charge_subset_state(next->size())) return Unexpected(std::move(*over));
        target = static_cast<StateId>(dfa.size());
        dfa.emplace_back();
        ids.emplace(*next, target);
        queue.emplace_back(target, std::move(*next));
      }
      if (std::optional<Error> over = budget.charge(0, 1, 1)) return Unexpected(std::move(*over));
      dfa[d].transitions[label] = target;
    }
  }
  return finite_automata::DFA(std::move(dfa), 0);
}

}  // namespace quenlor::compiler::template_automata
