// Group reachability of NFA states and the group sets of subsets.
//
// Once per determinization every NFA state gets the groups accepted by some
// state reachable from it (itself included, any edge counting); a DFA state
// made of a subset then takes the union of its members' finalizers and of
// their reachable sets. Such interim futures include the state's own groups;
// minimization replaces them. One-group NFAs work on booleans and masks.
#include <algorithm>
#include <bit>
#include <deque>

#include "automata/lexer/determinize.h"
#include "automata/lexer/scc.h"
#include "quenlor/invariant/invariant.h"

namespace quenlor::lexer {

std::uint32_t nfa_group_count(std::span<const NFAState> states) {
  std::uint64_t groups = 0;
  for (const NFAState& state : states) {
    if (!state.finalizers.empty()) groups = std::max<std::uint64_t>(groups, std::uint64_t{*state.finalizers.rbegin()} + 1);
  }
  QUENLOR_INVARIANT(groups <= 0xFFFFFFFFull, "NFA group id out of range");
  return static_cast<std::uint32_t>(groups);
}

std::vector<base::BitSet> compute_reachable_groups(std::span<const NFAState> states, std::uint32_t groups) {
  const std::size_t n = states.size();
  if (groups == 0) return std::vector<base::BitSet>(n, base::BitSet(0));
  if (groups == 1) {
    std::vector<std::vector<std::uint32_t>> predecessors(n);
    for (std::size_t p = 0; p < n; ++p) {
      for (std::uint32_t e : states[p].epsilon_targets) predecessors[e].push_back(static_cast<std::uint32_t>(p));
      for (const NFATransition& t : states[p].transitions) predecessors[t.target].push_back(static_cast<std::uint32_t>(p));
    }
    std::vector<bool> marked(n, false);
    for (std::size_t s = 0; s < n; ++s) marked[s] = !states[s].finalizers.empty();
    mark_states_reaching(marked, [&](std::uint32_t s) -> const std::vector<std::uint32_t>& { return predecessors[s]; });
    std::vector<base::BitSet> result(n, base::BitSet(1));
    for (std::size_t s = 0; s < n; ++s) {
      if (marked[s]) result[s].set(0);
    }
    return result;
  }

  std::vector<std::vector<std::uint32_t>> successors(n);
  for (std::size_t s = 0; s < n; ++s) {
    auto& next = successors[s];
    next = states[s].epsilon_targets;
    for (const NFATransition& t : states[s].transitions) next.push_back(t.target);
    std::sort(next.begin(), next.end());
    next.erase(std::unique(next.begin(), next.end()), next.end());
  }
  const Components components = tarjan_components(
      n, [&](std::uint32_t v) { return std::span<const std::uint32_t>(successors[v]); }, "SCC stack underflow");
  const auto& component = components.of_state;
  const std::uint32_t count = components.count;
  std::vector<base::BitSet> sets(count, base::BitSet(groups));
  for (std::size_t s = 0; s < n; ++s) {
    for (std::uint32_t g : states[s].finalizers) sets[component[s]].set(g);
  }
  std::vector<std::vector<std::uint32_t>> next_components(count), previous_components(count);
  for (std::size_t s = 0; s < n; ++s) {
    for (std::uint32_t t : successors[s]) {
      if (component[t] != component[s]) next_components[component[s]].push_back(component[t]);
    }
  }
  std::vector<std::uint32_t> pending(count);
  for (std::uint32_t c = 0; c < count; ++c) {
    auto& next = next_components[c];
    std::sort(next.begin(), next.end());
    next.erase(std::unique(next.begin(), next.end()), next.end());
    pending[c] = static_cast<std::uint32_t>(next.size());
    for (std::uint32_t d : next) previous_components[d].push_back(c);
  }
  std::deque<std::uint32_t> queue;
  for (std::uint32_t c = 0; c < count; ++c) {
    if (pending[c] == 0) queue.push_back(c);
  }
  while (!queue.empty()) {
    std::uint32_t c = queue.front();
    queue.pop_front();
    for (std::uint32_t p : previous_components[c]) {
      sets[p].union_with(sets[c]);
      if (--pending[p] == 0) queue.push_back(p);
    }
  }
  std::vector<base::BitSet> result(n);
  for (std::size_t s = 0; s < n; ++s) result[s] = sets[component[s]];
  return result;
}

std::pair<base::BitSet, base::BitSet> compute_subset_metadata(std::span<const NFAState> states, std::span<const StateWord> subset,
                                                  std::uint32_t groups, std::span<const base::BitSet> reachable,
                                                  std::optional<std::span<const std::uint64_t>> final_mask,
                                                  std::optional<std::span<const std::uint64_t>> future_mask) {
  if (groups == 1) {
    QUENLOR_INVARIANT(final_mask.has_value(), "single-group finalizer mask missing");
    QUENLOR_INVARIANT(future_mask.has_value(), "single-group future mask missing");
    bool accepts = false, has_future = false;
    for (const auto& [index, word] : subset) {
      QUENLOR_INVARIANT(index < final_mask->size() && index < future_mask->size(), "subset word beyond mask");
      accepts = accepts || (word & (*final_mask)[index]) != 0;
      has_future = has_future || (word & (*future_mask)[index]) != 0;
      if (accepts && has_future) break;
    }
    base::BitSet finalizers(1), futures(1);
    if (accepts) finalizers.set(0);
    if (has_future) futures.set(0);
    return {std::move(finalizers), std::move(futures)};
  }
  base::BitSet finalizers(groups), futures(groups);
  for (const auto& [index, word] : subset) {
    for (std::uint64_t bits = word; bits != 0; bits &= bits - 1) {
      const std::uint64_t s = std::uint64_t{index} * 64 + static_cast<std::uint64_t>(std::countr_zero(bits));
      QUENLOR_INVARIANT(s < states.size() && s < reachable.size(), "subset member out of range");
      for (std::uint32_t g : states[s].finalizers) {
        if (g < groups) finalizers.set(g);
      }
      futures.union_with(reachable[s]);
    }
  }
  return {std::move(finalizers), std::move(futures)};
}

}  // namespace quenlor::lexer
