// DFA core: mutators, stepping, epsilon closures, the cached statistics, the
// shortest match and the structural hash.
//
// Every mutator empties the cells its change can alter before it looks at its
// arguments: transitions, epsilon edges or the state list affect all three
// cells; finalizers affect the shortest match and the hash; futures and group
// byte sets affect the hash only. Queries use local memory only, so a shared
// DFA can be stepped from many threads at once.
#include "quenlor/lexer/dfa.h"

#include <algorithm>
#include <bit>
#include <deque>
#include <limits>

#include <absl/container/flat_hash_set.h>

#include "quenlor/base/topological_peel.h"
#include "quenlor/invariant/invariant.h"

namespace quenlor::lexer {

std::size_t SingletonEpsilonClosures::size() const {
  if (const auto* sparse = std::get_if<Sparse>(&form_)) return sparse->identity.size();
  return std::get<Full>(form_).closures.size();
}

std::optional<std::span<const std::uint32_t>> SingletonEpsilonClosures::get(std::size_t state) const {
  if (state >= size()) return std::nullopt;
  if (const auto* sparse = std::get_if<Sparse>(&form_)) {
    if (const auto& closure = sparse->closures[state]) return std::span<const std::uint32_t>(*closure);
    return std::span<const std::uint32_t>(sparse->identity).subspan(state, 1);
  }
  return std::span<const std::uint32_t>(std::get<Full>(form_).closures[state]);
}

std::span<const std::uint32_t> SingletonEpsilonClosures::index(std::size_t state) const {
  auto closure = get(state);
  QUENLOR_INVARIANT(closure.has_value(), "singleton epsilon closure state out of range");
  return *closure;
}

// ---- Mutators

std::uint32_t DFA::add_state() {
  forget_all();
  DFAState state;
  state.finalizers = base::BitSet(num_groups());
  state.possible_future_group_ids = base::BitSet(num_groups());
  states_.push_back(std::move(state));
  return static_cast<std::uint32_t>(states_.size() - 1);
}

std::uint32_t DFA::clone_state(std::uint32_t src) {
  forget_all();
  QUENLOR_INVARIANT(src < states_.size(), "clone_state: source state out of range");
  DFAState copy = states_[src];
  states_.push_back(std::move(copy));
  return static_cast<std::uint32_t>(states_.size() - 1);
}

void DFA::add_transition(std::uint32_t state, std::uint8_t byte, std::uint32_t target) {
  forget_all();
  if (state < states_.size()) states_[state].transitions.insert(byte, target);
}

void DFA::set_transitions_from_sorted_entries(std::uint32_t state, std::vector<CharTransition> entries) {
  forget_all();
  if (state < states_.size()) states_[state].transitions = CharTransitions(std::move(entries));
}

void DFA::add_epsilon_transition(std::uint32_t source, std::uint32_t target) {
  forget_all();
  if (source >= states_.size()) return;
  auto& targets = states_[source].epsilon_targets;
  if (std::find(targets.begin(), targets.end(), target) == targets.end()) targets.push_back(target);
}

std::vector<DFAState>& DFA::states_mut() {
  forget_all();
  return states_;
}

void DFA::overwrite_state_metadata(std::uint32_t state, base::BitSet finalizers, base::BitSet futures) {
  forget_finalizer_dependents();
  if (state >= states_.size()) return;
  states_[state].finalizers = std::move(finalizers);
  states_[state].possible_future_group_ids = std::move(futures);
}

base::BitSet DFA::clear_finalizers_for_state(std::uint32_t state) {
  forget_finalizer_dependents();
  if (state >= states_.size()) return base::BitSet(0);
  return std::exchange(states_[state].finalizers, base::BitSet(num_groups()));
}

void DFA::set_possible_future_group_ids(std::uint32_t state, base::BitSet futures) {
  structural_hash_cell_.reset();
  if (state < states_.size()) states_[state].possible_future_group_ids = std::move(futures);
}

void DFA::set_group_u8set(std::uint32_t group, base::U8Set set) {
  structural_hash_cell_.reset();
  if (group < group_id_to_u8set_.size()) group_id_to_u8set_[group] = set;
}

void DFA::ensure_group_capacity(std::uint32_t n) {
  structural_hash_cell_.reset();
  if (group_id_to_u8set_.size() < n) group_id_to_u8set_.resize(n);
  for (DFAState& state : states_) {
    if (state.finalizers.len() < n) {
      state.finalizers = resized_bitset(state.finalizers, n);
      state.possible_future_group_ids = resized_bitset(state.possible_future_group_ids, n);
    }
  }
}

// ---- Stepping and closures

std::span<const CharTransition> DFA::transitions(std::uint32_t state) const {
  QUENLOR_INVARIANT(state < states_.size(), "transitions: state out of range");
  return states_[state].transitions.entries();
}

std::vector<bool> DFA::reachable_from_start(absl::FunctionRef<bool(std::uint32_t)> enter) const {
  const std::size_t n = states_.size();
  std::vector<bool> reached(n, false);
  if (n == 0) return reached;
  reached[0] = true;
  std::vector<std::uint32_t> stack{0};
  while (!stack.empty()) {
    const std::uint32_t s = stack.back();
    stack.pop_back();
    for (const CharTransition& t : states_[s].transitions.entries()) {
      if (t.target < n && !reached[t.target] && enter(t.target)) {
        reached[t.target] = true;
        stack.push_back(t.target);
      }
    }
  }
  return reached;
}

bool DFA::live_part_is_acyclic(absl::FunctionRef<bool(const DFAState&)> live) const {
  const std::size_t n = states_.size();
  if (n == 0 || !live(states_[0])) return true;
  // The live part reachable from the start, then Kahn's peel over it;
  // states outside it have no edges and peel off at once.
  const std::vector<bool> included = reachable_from_start([&](std::uint32_t s) { return live(states_[s]); });
  return base::topological_peel_count(n, [&](std::size_t s, auto visit) {
           if (!included[s]) return;
           for (const CharTransition& t : states_[s].transitions.entries()) {
             if (included[t.target]) visit(t.target);
           }
         }) == n;
}

std::optional<std::uint32_t> DFA::step(std::uint32_t state, std::uint8_t byte) const {
  if (state >= states_.size()) return std::nullopt;
  return states_[state].transitions.get(byte);
}

StateList DFA::epsilon_closure(std::span<const std::uint32_t> sources) const {
  const std::size_t n = states_.size();
  bool plain = true;
  for (std::uint32_t s : sources) {
    if (s >= n || !states_[s].epsilon_targets.empty()) {
      plain = false;
      break;
    }
  }
  if (plain) {
    StateList result(sources.begin(), sources.end());
    if (result.size() > 1) {
      std::sort(result.begin(), result.end());
      result.erase(std::unique(result.begin(), result.end()), result.end());
    }
    return result;
  }
  absl::flat_hash_set<std::uint32_t> seen;
  std::vector<std::uint32_t> stack;
  for (std::uint32_t s : sources) {
    if (s < n && seen.insert(s).second) stack.push_back(s);
  }
  StateList result;
  while (!stack.empty()) {
    std::uint32_t s = stack.back();
    stack.pop_back();
    result.push_back(s);
    for (std::uint32_t t : states_[s].epsilon_targets) {
      if (seen.insert(t).second) stack.push_back(t);
    }
  }
  std::sort(result.begin(), result.end());
  return result;
}

StateList DFA::step_all(std::span<const std::uint32_t> sources, std::uint8_t byte) const {
  if (sources.size() == 1 && sources[0] < states_.size() && states_[sources[0]].epsilon_targets.empty()) {
    std::optional<std::uint32_t> target = states_[sources[0]].transitions.get(byte);
    if (!target) return {};
    if (states_[*target].epsilon_targets.empty()) return StateList{*target};
  }
  const std::size_t n = states_.size();
  const auto plain = [&](std::span<const std::uint32_t> states) {
    return std::all_of(states.begin(), states.end(),
                       [&](std::uint32_t s) { return s < n && states_[s].epsilon_targets.empty(); });
  };
  // Without epsilon moves a closure is its sorted distinct states, so the
  // targets are stepped from the sources as they come and the sorted
  // targets are the answer: no closure copies.
  StateList closure;
  std::span<const std::uint32_t> from = sources;
  if (!plain(sources)) {
    closure = epsilon_closure(sources);
    from = closure;
  }
  StateList targets;
  for (std::uint32_t s : from) {
    if (auto t = states_[s].transitions.get(byte)) targets.push_back(*t);
  }
  std::sort(targets.begin(), targets.end());
  targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
  if (plain(targets)) return targets;
  return epsilon_closure(targets);
}

SingletonEpsilonClosures DFA::all_singleton_epsilon_closures() const {
  using Sparse = SingletonEpsilonClosures::Sparse;
  using Full = SingletonEpsilonClosures::Full;
  const std::size_t n = states_.size();
  Sparse sparse;
  if (n == 0) return SingletonEpsilonClosures(std::move(sparse));
  sparse.identity.resize(n);
  for (std::size_t i = 0; i < n; ++i) sparse.identity[i] = static_cast<std::uint32_t>(i);
  sparse.closures.resize(n);

  // One state with epsilon edges, all to states without any: no graph walk.
  std::optional<std::size_t> lone;
  bool single = true;
  for (std::size_t i = 0; i < n && single; ++i) {
    if (states_[i].epsilon_targets.empty()) continue;
    if (lone) single = false;
    lone = i;
  }
  if (!lone) return SingletonEpsilonClosures(std::move(sparse));
  if (single) {
    const auto& targets = states_[*lone].epsilon_targets;
    bool leaves = std::all_of(targets.begin(), targets.end(),
                              [&](std::uint32_t t) { return t < n && states_[t].epsilon_targets.empty(); });
    if (leaves) {
      std::vector<std::uint32_t> closure{static_cast<std::uint32_t>(*lone)};
      closure.insert(closure.end(), targets.begin(), targets.end());
      std::sort(closure.begin(), closure.end());
      closure.erase(std::unique(closure.begin(), closure.end()), closure.end());
      sparse.closures[*lone] = std::move(closure);
      return SingletonEpsilonClosures(std::move(sparse));
    }
  }

  // Kahn's order of the epsilon graph; a short order means a cycle.
  for (const DFAState& state : states_) {
    for (std::uint32_t t : state.epsilon_targets) QUENLOR_INVARIANT(t < n, "epsilon target out of range");
  }
  const std::vector<std::uint32_t> order = base::topological_order(n, [&](std::size_t s, auto visit) {
    for (const std::uint32_t t : states_[s].epsilon_targets) visit(t);
  });
  if (order.size() < n) {
    Full full;
    full.closures.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      std::uint32_t source = static_cast<std::uint32_t>(i);
      StateList closure = epsilon_closure(std::span<const std::uint32_t>(&source, 1));
      full.closures.emplace_back(closure.begin(), closure.end());
    }
    return SingletonEpsilonClosures(std::move(full));
  }

  // Reverse topological order: every target's closure is final before its
  // sources read it. Generation marks stand in for a per-state seen set.
  std::vector<std::uint32_t> mark(n, 0);
  std::uint32_t generation = 0;
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    const std::uint32_t s = *it;
    if (states_[s].epsilon_targets.empty()) continue;
    if (generation == std::numeric_limits<std::uint32_t>::max()) {
      std::fill(mark.begin(), mark.end(), 0);
      generation = 0;
    }
    ++generation;
    std::vector<std::uint32_t> closure{s};
    mark[s] = generation;
    for (std::uint32_t t : states_[s].epsilon_targets) {
      auto add = [&](std::uint32_t id) {
        if (mark[id] != generation) {
          mark[id] = generation;
          closure.push_back(id);
        }
      };
      if (const auto& sub = sparse.closures[t]) {
        for (std::uint32_t id : *sub) add(id);
      } else {
        add(t);
      }
    }
    std::sort(closure.begin(), closure.end());
    sparse.closures[s] = std::move(closure);
  }
  return SingletonEpsilonClosures(std::move(sparse));
}

// ---- Cached values

const DfaDerivedStats& DFA::derived_stats() const {
  return derived_stats_cell_.get_or_init([this] {
    DfaDerivedStats stats;
    for (std::size_t i = 0; i < states_.size(); ++i) {
      const DFAState& state = states_[i];
      stats.transition_count += state.transitions.size();
      stats.epsilon_transition_count += state.epsilon_targets.size();
      if (!stats.has_self_loop) {
        for (const CharTransition& t : state.transitions) {
          if (t.target == i) {
            stats.has_self_loop = true;
            break;
          }
        }
      }
    }
    return stats;
  });
}

std::optional<std::size_t> DFA::min_match_byte_len() const {
  return min_match_byte_len_cell_.get_or_init([this]() -> std::optional<std::size_t> {
    // 0-1 breadth-first search: epsilon edges cost nothing, bytes one each.
    if (states_.empty()) return std::nullopt;
    constexpr std::size_t kFar = std::numeric_limits<std::size_t>::max();
    std::vector<std::size_t> dist(states_.size(), kFar);
    std::deque<std::uint32_t> queue{0};
    dist[0] = 0;
    while (!queue.empty()) {
      std::uint32_t g = queue.front();
      queue.pop_front();
      const std::size_t d = dist[g];
      const DFAState& state = states_[g];
      if (!state.finalizers.is_empty()) return d;
      for (std::uint32_t t : state.epsilon_targets) {
        if (d < dist[t]) {
          dist[t] = d;
          queue.push_front(t);
        }
      }
      const std::size_t d1 = d == kFar ? kFar : d + 1;
      for (const CharTransition& t : state.transitions) {
        if (d1 < dist[t.target]) {
          dist[t.target] = d1;
          queue.push_back(t.target);
        }
      }
    }
    return std::nullopt;
  });
}

std::uint64_t DFA::structural_hash() const {
  return structural_hash_cell_.get_or_init([this] {
    std::uint64_t h = 0;
    auto absorb = [&h](std::uint64_t w) { h = (std::rotl(h, 5) ^ w) * 0x517CC1B727220A95ULL; };
    auto absorb_set = [&](const base::BitSet& set) {
      // Every word, zeros included, whatever the set's layout.
      absorb(set.word_count());
      std::size_t next = 0;
      set.for_each_nonzero_word([&](std::size_t k, std::uint64_t w) {
        for (; next < k; ++next) absorb(0);
        absorb(w);
        next = k + 1;
      });
      for (; next < set.word_count(); ++next) absorb(0);
      absorb(set.len());
    };
    absorb(states_.size());
    for (const DFAState& state : states_) {
      absorb(state.transitions.size());
      for (const CharTransition& t : state.transitions) {
        absorb(t.byte);
        absorb(t.target);
      }
      absorb_set(state.finalizers);
      absorb_set(state.possible_future_group_ids);
      const auto& eps = state.epsilon_targets;
      absorb(eps.size());
      std::size_t i = 0;
      for (; i + 1 < eps.size(); i += 2) absorb(std::uint64_t{eps[i]} | (std::uint64_t{eps[i + 1]} << 32));
      if (i < eps.size()) absorb(eps[i]);
    }
    absorb(group_id_to_u8set_.size());
    for (const base::U8Set& set : group_id_to_u8set_) {
      for (int k = 0; k < 4; ++k) absorb(set.word(k));
    }
    return h;
  });
}

}  // namespace quenlor::lexer
