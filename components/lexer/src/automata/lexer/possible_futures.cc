// Possible-future group sets: for every state, the groups that can still be
// accepted after reading at least one more byte.
//
// future(s) is the union of finalizers(v) over every v reachable from s by one
// or more byte moves, epsilon moves allowed around each byte. A state's own
// finalizers count only when it can come back to itself by a byte. Three
// routes compute the same sets at different cost: a fixpoint when epsilon
// edges remain, a backward search over booleans for one-group DFAs, and a
// single pass over the strongly connected components otherwise. Minimization
// and every builder that rewrites transitions or finalizers call this.
#include <algorithm>

#include "automata/lexer/minimize.h"
#include "automata/lexer/scc.h"
#include "quenlor/lexer/dfa.h"

namespace quenlor::lexer {
namespace {

std::vector<base::BitSet> futures_with_epsilon(const DFA& dfa, std::size_t groups) {
  std::span<const DFAState> states = dfa.states();
  const std::size_t n = states.size();
  std::vector<std::vector<std::uint32_t>> adjacency(n);
  std::vector<base::BitSet> direct(n, base::BitSet(groups));
  for (std::size_t s = 0; s < n; ++s) {
    std::uint32_t source = static_cast<std::uint32_t>(s);
    StateList closure = dfa.epsilon_closure(std::span<const std::uint32_t>(&source, 1));
    auto& next = adjacency[s];
    for (std::uint32_t t : closure) {
      for (const CharTransition& tr : states[t].transitions) {
        StateList landed = dfa.epsilon_closure(std::span<const std::uint32_t>(&tr.target, 1));
        for (std::uint32_t u : landed) {
          next.push_back(u);
          direct[s].union_with(states[u].finalizers);
        }
      }
    }
    std::sort(next.begin(), next.end());
    next.erase(std::unique(next.begin(), next.end()), next.end());
  }
  std::vector<base::BitSet> current = direct;
  for (bool changed = true; changed;) {
    changed = false;
    for (std::size_t s = 0; s < n; ++s) {
      base::BitSet candidate = direct[s];
      for (std::uint32_t u : adjacency[s]) candidate.union_with(current[u]);
      if (!(candidate == current[s])) {
        current[s] = std::move(candidate);
        changed = true;
      }
    }
  }
  return current;
}

// Breadth-first builders number states so that most moves go to higher ids:
// sweeps from the last state down then settle in a round or two. A state is
// live when it accepts or a byte move reaches a live state; growing that set
// from the accepting states until a sweep adds nothing gives the least
// fixpoint without predecessor lists. A DFA that has not settled after a few
// sweeps searches backwards from the live states, over the moves of the
// states not yet live only: a state the sweeps missed reaches a live state
// through such states alone, and the sweeps have usually left few of them.
std::vector<base::BitSet> futures_single_group(std::span<const DFAState> states) {
  constexpr int kMaxSweeps = 3;
  const std::size_t n = states.size();
  std::vector<std::uint8_t> live(n), ahead(n);  // ahead: a byte move reaches a live state
  for (std::size_t s = 0; s < n; ++s) live[s] = !states[s].finalizers.is_empty();
  bool settled = false;
  for (int sweep = 0; sweep < kMaxSweeps && !settled; ++sweep) {
    settled = true;
    for (std::size_t s = n; s-- > 0;) {
      if (ahead[s]) continue;
      for (const CharTransition& t : states[s].transitions) {
        if (live[t.target]) {
          ahead[s] = 1;
          live[s] = 1;
          settled = false;
          break;
        }
      }
    }
  }
  if (!settled) {
    std::vector<std::uint32_t> offsets(n + 1, 0);
    for (std::size_t s = 0; s < n; ++s) {
      if (live[s]) continue;
      for (const CharTransition& t : states[s].transitions) ++offsets[t.target + 1];
    }
    for (std::size_t i = 0; i < n; ++i) offsets[i + 1] += offsets[i];
    std::vector<std::uint32_t> predecessors(offsets[n]);
    std::vector<std::uint32_t> cursor(offsets.begin(), offsets.end() - 1);
    for (std::size_t s = 0; s < n; ++s) {
      if (live[s]) continue;
      for (const CharTransition& t : states[s].transitions) {
        predecessors[cursor[t.target]++] = static_cast<std::uint32_t>(s);
      }
    }
    std::vector<std::uint32_t> stack;
    for (std::uint32_t s = 0; s < n; ++s) {
      if (live[s] && offsets[s + 1] != offsets[s]) stack.push_back(s);
    }
    while (!stack.empty()) {
      const std::uint32_t t = stack.back();
      stack.pop_back();
      for (std::uint32_t i = offsets[t]; i < offsets[t + 1]; ++i) {
        const std::uint32_t u = predecessors[i];
        if (live[u]) continue;
        live[u] = 1;
        stack.push_back(u);
      }
    }
    // Live states grew: a state's future is a move into them.
    for (std::size_t s = 0; s < n; ++s) {
      if (ahead[s]) continue;
      for (const CharTransition& t : states[s].transitions) {
        if (live[t.target]) {
          ahead[s] = 1;
          break;
        }
      }
    }
  }
  std::vector<base::BitSet> futures(n, base::BitSet(1));
  for (std::size_t s = 0; s < n; ++s) {
    if (ahead[s]) futures[s].set(0);
  }
  return futures;
}

// Tarjan numbers a component only after every component it reaches, so one
// ascending pass over the components finds each successor's future final.
std::vector<base::BitSet> futures_by_components(std::span<const DFAState> states, std::size_t groups) {
  const std::size_t n = states.size();
  const FlatAdjacency adjacency = flat_dedup_adjacency(states);
  const Components components = tarjan_components(
      n, [&](std::uint32_t v) { return adjacency.row(v); }, "SCC stack underflow");
  const std::vector<std::uint32_t>& component = components.of_state;
  const std::uint32_t count = components.count;

  std::vector<base::BitSet> accepted(count, base::BitSet(groups));
  std::vector<std::uint32_t> first(count + 1, 0);
  std::vector<bool> self_loop(count, false);
  for (std::size_t s = 0; s < n; ++s) {
    const std::uint32_t c = component[s];
    accepted[c].union_with(states[s].finalizers);
    ++first[c + 1];
    for (const std::uint32_t t : adjacency.row(static_cast<std::uint32_t>(s))) {
      if (t == s) self_loop[c] = true;
    }
  }
  for (std::uint32_t c = 0; c < count; ++c) first[c + 1] += first[c];
  std::vector<std::uint32_t> members(n);
  std::vector<std::uint32_t> cursor(first.begin(), first.end() - 1);
  for (std::size_t s = 0; s < n; ++s) members[cursor[component[s]]++] = static_cast<std::uint32_t>(s);

  std::vector<base::BitSet> future(count, base::BitSet(groups));
  for (std::uint32_t c = 0; c < count; ++c) {
    if (first[c + 1] - first[c] > 1 || self_loop[c]) future[c] = accepted[c];
    for (std::uint32_t i = first[c]; i < first[c + 1]; ++i) {
      for (const std::uint32_t t : adjacency.row(members[i])) {
        const std::uint32_t d = component[t];
        if (d == c) continue;
        future[c].union_with(accepted[d]);
        future[c].union_with(future[d]);
      }
    }
  }
  std::vector<base::BitSet> futures(n);
  for (std::size_t s = 0; s < n; ++s) futures[s] = future[component[s]];
  return futures;
}

}  // namespace

void DFA::recompute_possible_futures() {
  if (states_.empty()) return;
  const DfaDerivedStats& stats = derived_stats();
  const std::size_t groups = num_groups();
  std::vector<base::BitSet> futures;
  if (stats.epsilon_transition_count != 0) {
    futures = futures_with_epsilon(*this, groups);
  } else if (groups == 1) {
    futures = futures_single_group(states_);
  } else {
    futures = futures_by_components(states_, groups);
  }
  structural_hash_cell_.reset();
  for (std::size_t s = 0; s < states_.size(); ++s) states_[s].possible_future_group_ids = std::move(futures[s]);
}

}  // namespace quenlor::lexer
