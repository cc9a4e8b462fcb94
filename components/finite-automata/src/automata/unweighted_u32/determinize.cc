// Subset construction for acyclic NFAs.
//
// Each DFA state stands for one epsilon-closed set of NFA states. States are
// created in the order their subsets are first produced and processed in
// index order, which is the breadth-first queue order, so the numbering
// depends only on the NFA: the hash tables below are used for lookups only.
#include "quenlor/finite_automata/determinize.h"

#include <absl/container/flat_hash_map.h>
#include <absl/strings/str_cat.h>

#include <algorithm>
#include <array>
#include <limits>

#include "quenlor/finite_automata/subset_index.h"
#include "quenlor/finite_automata/switches.h"
#include "quenlor/invariant/invariant.h"

namespace quenlor::finite_automata {

ClosureScratch::ClosureScratch(std::size_t state_count) : stamps(state_count, 0) {}

absl::Span<const StateId> ClosureScratch::epsilon_closure(absl::Span<const NFAState> states,
                                                          absl::Span<const StateId> seeds) {
  stack.clear();
  result.clear();
  if (stamps.size() < states.size()) stamps.resize(states.size(), 0);
  if (generation == std::numeric_limits<std::uint32_t>::max()) {
    std::fill(stamps.begin(), stamps.end(), 0);
    generation = 1;
  } else {
    ++generation;
  }
  auto visit = [&](StateId s) {
    if (s < states.size() && stamps[s] != generation) {
      stamps[s] = generation;
      stack.push_back(s);
      result.push_back(s);
    }
  };
  for (StateId seed : seeds) visit(seed);
  while (!stack.empty()) {
    const StateId s = stack.back();
    stack.pop_back();
    for (StateId t : states[s].epsilons) visit(t);
  }
  std::sort(result.begin(), result.end());
  return result;
}

namespace {

DFA determinize_bounded(const NFA& nfa, const DeterminizeTransitionLimit* limit) {
  if (!nfa.compute_is_acyclic()) fail_internal_invariant("determinize: input NFA is cyclic");
  if (nfa.states.empty() || nfa.start_states.empty()) return DFA();

  // Acyclic NFAs still blow up exponentially on some inputs (a choice of k
  // positions among n), so the size is bounded by the user-adjustable limit.
  const std::uint64_t max_states = determinize_max_states();
  const std::uint64_t max_work = determinize_max_work();
  std::uint64_t work = 0;
  auto spend = [&](std::uint64_t steps) {
    work += steps;
    if (work > max_work) {
      fail_compilation_resource_limit(absl::StrCat("determinize: the subset construction would exceed ", max_work,
                                                   " steps (raise ", kDeterminizeMaxWorkVariable,
                                                   " to allow more)"));
    }
  };

  const std::size_t n = nfa.states.size();
  ClosureScratch scratch(n);
  SubsetIndex subsets;
  DFA dfa({}, 0);

  auto state_of = [&](absl::Span<const StateId> subset) -> StateId {
    if (const StateId* known = subsets.find(subset)) return *known;
    if (dfa.states.size() >= max_states) {
      fail_determinize_state_limit("determinize", max_states);
    }
    const StateId d = dfa.add_state();
    subsets.add(d, subset);
    return d;
  };

  state_of(scratch.epsilon_closure(nfa.states, nfa.start_states));

  // Targets per label for the subset being processed. Buckets keep their
  // storage between subsets; only the touched ones are emptied.
  absl::flat_hash_map<Label, std::vector<StateId>> buckets;
  std::vector<Label> touched;
  std::uint64_t transition_count = 0;

  for (StateId d = 0; d < dfa.states.size(); ++d) {
    // `subset` is read only before new subsets are added below.
    const absl::Span<const StateId> subset = subsets.subset(d);
    bool accepting = false;
    for (StateId s : subset) {
      const NFAState& state = nfa.states[s];
      accepting = accepting || state.is_accepting;
      spend(1 + state.transitions.size());
      for (const auto& [label, targets] : state.transitions) {
        if (targets.empty()) continue;
        spend(targets.size());
        std::vector<StateId>& bucket = buckets[label];
        if (bucket.empty()) touched.push_back(label);
        bucket.insert(bucket.end(), targets.begin(), targets.end());
      }
    }
    dfa.states[d].is_accepting = accepting;
    std::sort(touched.begin(), touched.end());

    for (Label label : touched) {
      auto bucket = buckets.find(label);
      QUENLOR_INVARIANT(bucket != buckets.end(),
                        "touched determinization label must have a target bucket");
      const std::vector<StateId>& targets = bucket->second;
      std::array<StateId, 1> single;
      absl::Span<const StateId> target_subset;
      if (targets.size() == 1 && targets[0] < n && nfa.states[targets[0]].epsilons.empty()) {
        single[0] = targets[0];
        target_subset = single;
      } else {
        target_subset = scratch.epsilon_closure(nfa.states, targets);
        spend(target_subset.size());
      }
      if (target_subset.empty()) continue;
      if (limit != nullptr && ++transition_count > limit->max_transitions) {
        fail_compilation_resource_limit(absl::StrCat(limit->what, ": the DFA would exceed ", limit->max_transitions,
                                                     " transitions (raise ", limit->variable, " to allow more)"));
      }
      const StateId target = state_of(target_subset);
      auto& transitions = dfa.states[d].transitions;
      transitions.emplace_hint(transitions.end(), label, target);
    }

    for (Label label : touched) {
      auto bucket = buckets.find(label);
      QUENLOR_INVARIANT(bucket != buckets.end(),
                        "touched determinization label must remain allocated");
      bucket->second.clear();
    }
    touched.clear();
  }
  dfa.start_state = 0;
  return dfa;
}

}  // namespace

void fail_determinize_state_limit(const char* what, std::uint64_t max_states) {
  fail_compilation_resource_limit(absl::StrCat(what, ": the DFA would exceed ", max_states, " states (raise ",
                                               kDeterminizeMaxStatesVariable, " to allow more)"));
}

DFA determinize(const NFA& nfa) { return determinize_bounded(nfa, nullptr); }

DFA determinize(const NFA& nfa, const DeterminizeTransitionLimit& limit) { return determinize_bounded(nfa, &limit); }

}  // namespace quenlor::finite_automata
