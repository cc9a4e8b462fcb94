// Expression NFAs: symbol interning, subset construction over any NFA, and
// the choice of minimizer.
//
// `determinize_nfa` copies epsilon-free single-target NFAs with one start
// state directly (breadth-first, the numbering the subset construction
// would give); every other NFA goes through `determinize_general_nfa`, which
// numbers subsets breadth-first in order of discovery with labels ascending
// and has no state for the empty subset. The minimal DFA then comes from the
// acyclic minimizer when the DFA has no cycle and from partition refinement
// otherwise; a DFA that is already minimal and acyclic is only renumbered.
// The construction is bounded by QUENLOR_DETERMINIZE_MAX_STATES, since
// subset construction can blow up exponentially on user automata.
#include "quenlor/grammar/expr_nfa.h"

#include <absl/container/btree_map.h>
#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <absl/strings/str_format.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <limits>
#include <set>

#include "grammar/switches.h"
#include "quenlor/finite_automata/determinize.h"
#include "quenlor/finite_automata/minimize_acyclic.h"
#include "quenlor/finite_automata/minimize_cyclic.h"
#include "quenlor/finite_automata/switches.h"
#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/invariant.h"

namespace quenlor::grammar {

namespace {

constexpr std::size_t kDetMinProfileMinStates = 1024;
constexpr fa::Label kDenseLabelMax = 4095;

std::size_t transition_count(const fa::DFA& dfa) {
  std::size_t n = 0;
  for (const fa::DFAState& s : dfa.states) n += s.transitions.size();
  return n;
}

}  // namespace

// ---- ExprNFA ----

ExprNFA ExprNFA::with_state_names(std::vector<std::string> names) && {
  state_names = std::move(names);
  return std::move(*this);
}

fa::DFA ExprNFA::determinize_and_minimize() const {
  if (from_minimized_dfa && minimized_dfa && minimized_dfa->compute_is_acyclic()) {
    return fa::reindex_minimized_acyclic_dfa(*minimized_dfa);
  }
  return determinize_and_minimize(DeterminizeSettings::read());
}

fa::DFA ExprNFA::determinize_and_minimize(const DeterminizeSettings& settings) const {
  if (from_minimized_dfa && minimized_dfa && minimized_dfa->compute_is_acyclic()) {
    return fa::reindex_minimized_acyclic_dfa(*minimized_dfa);
  }
  const bool timing = settings.profile_compile && nfa.states.size() >= kDetMinProfileMinStates;
  const auto t0 = std::chrono::steady_clock::now();
  fa::DFA determinized = determinize_nfa(nfa, settings.determinize_max_states);
  const auto t1 = std::chrono::steady_clock::now();
  fa::DFA result;
  if (determinized.compute_is_acyclic()) {
    result = from_minimized_dfa ? fa::reindex_minimized_acyclic_dfa(determinized) : fa::minimize_acyclic(determinized);
  } else {
    result = fa::minimize_cyclic(determinized);
  }
  if (timing) {
    const auto t2 = std::chrono::steady_clock::now();
    auto ms = [](auto a, auto b) { return std::chrono::duration<double, std::milli>(b - a).count(); };
    diag::line("[quenlor/profile][expr_nfa_detmin] nfa_states=%zu pre_states=%zu pre_transitions=%zu "
               "post_states=%zu post_transitions=%zu determinize_ms=%.3f minimize_ms=%.3f total_ms=%.3f",
               nfa.states.size(), determinized.states.size(), transition_count(determinized), result.states.size(),
               transition_count(result), ms(t0, t1), ms(t1, t2), ms(t0, t2));
  }
  return result;
}

ExprNFA ExprNFA::into_determinized_and_minimized() && {
  return std::move(*this).into_determinized_and_minimized(DeterminizeSettings::read());
}

ExprNFA ExprNFA::into_determinized_and_minimized(const DeterminizeSettings& settings) && {
  fa::DFA m = determinize_and_minimize(settings);
  fa::NFA out({}, {});
  for (std::size_t i = 0; i < m.states.size(); ++i) out.add_state();
  if (!m.states.empty()) out.start_states.push_back(m.start_state);
  for (std::size_t i = 0; i < m.states.size(); ++i) {
    out.states[i].is_accepting = m.states[i].is_accepting;
    for (const auto& [label, target] : m.states[i].transitions) {
      out.add_transition(static_cast<fa::StateId>(i), label, target);
    }
  }
  ExprNFA result(std::move(out), std::move(symbols));
  result.minimized_dfa = std::move(m);
  result.from_minimized_dfa = true;
  return result;
}

void ExprNFA::feed_hash_words(GrammarExpr::HashSink sink, void* context) const {
  auto u64 = [&](std::uint64_t v) { sink(context, &v, sizeof v); };
  auto u32 = [&](std::uint32_t v) { sink(context, &v, sizeof v); };
  u64(nfa.states.size());
  for (const fa::NFAState& state : nfa.states) {
    std::uint8_t accepting = state.is_accepting ? 1 : 0;
    sink(context, &accepting, 1);
    u64(state.transitions.size());
    for (const auto& [label, targets] : state.transitions) {
      u32(static_cast<std::uint32_t>(label));
      u64(targets.size());
      for (fa::StateId t : targets) u32(t);
    }
    u64(state.epsilons.size());
    for (fa::StateId t : state.epsilons) u32(t);
  }
  u64(nfa.start_states.size());
  for (fa::StateId s : nfa.start_states) u32(s);
  u64(symbols.size());
  for (const GrammarExpr& symbol : symbols) symbol.feed_hash_words(sink, context);
}

// ---- builder ----

std::uint32_t ExprNfaBuilder::add_symbol(GrammarExpr expr) {
  if (!symbol_ids_.empty()) {
    auto it = symbol_ids_.find(expr);
    if (it != symbol_ids_.end()) return it->second;
  }
  const std::size_t id = symbols_.size();
  QUENLOR_INVARIANT(id < (std::size_t{1} << 31), "ExprNFA symbol table exceeded i32 labels");
  symbols_.push_back(expr);
  symbol_ids_.emplace(std::move(expr), static_cast<std::uint32_t>(id));
  return static_cast<std::uint32_t>(id);
}

std::uint32_t ExprNfaBuilder::add_transition(fa::StateId from, GrammarExpr expr, fa::StateId to) {
  const std::uint32_t id = add_symbol(std::move(expr));
  nfa_.add_transition(from, static_cast<fa::Label>(id), to);
  return id;
}

void ExprNfaBuilder::add_labeled_transition(fa::StateId from, std::uint32_t label, fa::StateId to) {
  nfa_.add_transition(from, static_cast<fa::Label>(label), to);
}

ExprNFA ExprNfaBuilder::build() && { return ExprNFA(std::move(nfa_), std::move(symbols_)); }

std::pair<fa::NFA, std::vector<GrammarExpr>> ExprNfaBuilder::into_nfa_and_symbols() && {
  return {std::move(nfa_), std::move(symbols_)};
}

// ---- epsilon closures ----

EpsilonClosureCache::EpsilonClosureCache(const fa::NFA& nfa)
    : stamps(nfa.states.size(), 0), nfa_(nfa), closures_(nfa.states.size()) {}

bool EpsilonClosureCache::ensure_closure_for_state(fa::StateId state) {
  const std::size_t n = nfa_.states.size();
  if (state >= n) return false;
  if (closures_[state]) return true;
  // Most states have no epsilon edge: their closure is themselves.
  if (nfa_.states[state].epsilons.empty()) {
    closures_[state] = std::vector<fa::StateId>{state};
    return true;
  }
  std::vector<fa::StateId> members{state};
  absl::flat_hash_set<fa::StateId> seen{state};
  std::vector<fa::StateId> stack{state};
  while (!stack.empty()) {
    const fa::StateId s = stack.back();
    stack.pop_back();
    if (s >= n) continue;
    for (fa::StateId t : nfa_.states[s].epsilons) {
      if (!seen.insert(t).second) continue;
      members.push_back(t);
      stack.push_back(t);
    }
  }
  std::sort(members.begin(), members.end());
  closures_[state] = std::move(members);
  return true;
}

std::vector<fa::StateId> EpsilonClosureCache::union_(const std::vector<fa::StateId>& states) {
  if (generation == std::numeric_limits<std::uint32_t>::max()) {
    std::fill(stamps.begin(), stamps.end(), 0);
    generation = 1;
  } else {
    ++generation;
  }
  std::vector<fa::StateId> result;
  for (fa::StateId s : states) {
    if (!ensure_closure_for_state(s)) continue;
    for (fa::StateId member : *closures_[s]) {
      // An epsilon target outside the NFA is a builder fault.
      QUENLOR_INVARIANT(member < stamps.size(), "index out of bounds: epsilon target outside the NFA");
      if (stamps[member] != generation) {
        stamps[member] = generation;
        result.push_back(member);
      }
    }
  }
  std::sort(result.begin(), result.end());
  return result;
}

// ---- determinization ----

namespace {

struct SubsetHash {
  std::size_t operator()(const std::vector<fa::StateId>& v) const {
    std::uint64_t h = 0xCBF29CE484222325ull ^ v.size();
    for (fa::StateId s : v) h = (h ^ s) * 0x100000001B3ull;
    return static_cast<std::size_t>(h ^ (h >> 29));
  }
};

}  // namespace

fa::DFA determinize_general_nfa(const fa::NFA& nfa) {
  return determinize_general_nfa(nfa, fa::Settings::read().determinize_max_states);
}

fa::DFA determinize_general_nfa(const fa::NFA& nfa, std::uint64_t max_states) {
  const std::size_t n = nfa.states.size();
  if (n == 0 || nfa.start_states.empty()) return fa::DFA();

  bool dense = true;
  fa::Label largest = -1;
  for (const fa::NFAState& state : nfa.states) {
    for (const auto& entry : state.transitions) {
      if (static_cast<std::uint32_t>(entry.first) > static_cast<std::uint32_t>(kDenseLabelMax)) dense = false;
      largest = std::max(largest, entry.first);
    }
  }
  const std::size_t label_count = dense ? static_cast<std::size_t>(largest + 1) : 0;
  std::vector<std::vector<fa::StateId>> targets_by_label(label_count);
  std::vector<fa::Label> touched_labels;
  touched_labels.reserve(std::min<std::size_t>(label_count, 64));
  std::vector<bool> label_seen(label_count, false);

  EpsilonClosureCache closures(nfa);
  fa::DFA dfa({}, 0);
  absl::flat_hash_map<std::vector<fa::StateId>, fa::StateId, SubsetHash> subset_ids;
  subset_ids.reserve(n);
  std::deque<std::pair<std::vector<fa::StateId>, fa::StateId>> queue;

  std::vector<fa::StateId> start = closures.union_(nfa.start_states);
  dfa.add_state();
  dfa.start_state = 0;
  subset_ids.emplace(start, 0);
  queue.emplace_back(std::move(start), 0);

  while (!queue.empty()) {
    auto [subset, d] = std::move(queue.front());
    queue.pop_front();
    for (fa::StateId s : subset) {
      if (nfa.states[s].is_accepting) {
        dfa.states[d].is_accepting = true;
        break;
      }
    }
    auto step = [&](fa::Label label, const std::vector<fa::StateId>& targets) {
      std::vector<fa::StateId> next = closures.union_(targets);
      if (next.empty()) return;
      fa::StateId target;
      auto it = subset_ids.find(next);
      if (it != subset_ids.end()) {
        target = it->second;
      } else {
        if (dfa.states.size() >= max_states) fa::fail_determinize_state_limit("determinize", max_states);
        target = dfa.add_state();
        subset_ids.emplace(next, target);
        queue.emplace_back(std::move(next), target);
      }
      dfa.add_transition(d, label, target);
    };
    if (dense) {
      for (fa::StateId s : subset) {
        for (const auto& [label, targets] : nfa.states[s].transitions) {
          const auto l = static_cast<std::size_t>(label);
          if (!label_seen[l]) {
            label_seen[l] = true;
            touched_labels.push_back(label);
          }
          targets_by_label[l].insert(targets_by_label[l].end(), targets.begin(), targets.end());
        }
      }
      std::sort(touched_labels.begin(), touched_labels.end());
      for (fa::Label label : touched_labels) {
        const auto l = static_cast<std::size_t>(label);
        step(label, targets_by_label[l]);
        targets_by_label[l].clear();
        label_seen[l] = false;
      }
      touched_labels.clear();
    } else {
      absl::btree_map<fa::Label, std::vector<fa::StateId>> by_label;
      for (fa::StateId s : subset) {
        for (const auto& [label, targets] : nfa.states[s].transitions) {
          auto& v = by_label[label];
          v.insert(v.end(), targets.begin(), targets.end());
        }
      }
      for (const auto& [label, targets] : by_label) step(label, targets);
    }
  }
  return dfa;
}

fa::DFA determinize_nfa(const fa::NFA& nfa) { return determinize_nfa(nfa, fa::Settings::read().determinize_max_states); }

fa::DFA determinize_nfa(const fa::NFA& nfa, std::uint64_t max_states) {
  if (nfa.start_states.size() != 1) return determinize_general_nfa(nfa, max_states);
  const std::size_t n = nfa.states.size();
  if (n == 0) return fa::DFA();
  const fa::StateId start = nfa.start_states[0];
  bool simple = start < n;
  for (const fa::NFAState& state : nfa.states) {
    if (!simple) break;
    if (!state.epsilons.empty()) simple = false;
    for (const auto& entry : state.transitions) {
      if (entry.second.size() > 1) simple = false;
    }
  }
  if (!simple) return determinize_general_nfa(nfa, max_states);

  // Every reachable state is its own singleton subset: copy them in
  // breadth-first order.
  constexpr fa::StateId kNone = std::numeric_limits<fa::StateId>::max();
  std::vector<fa::StateId> dfa_of(n, kNone);
  fa::DFA dfa({}, 0);
  dfa_of[start] = dfa.add_state();
  std::deque<fa::StateId> queue{start};
  while (!queue.empty()) {
    const fa::StateId s = queue.front();
    queue.pop_front();
    const fa::StateId d = dfa_of[s];
    if (nfa.states[s].is_accepting) dfa.states[d].is_accepting = true;
    for (const auto& [label, targets] : nfa.states[s].transitions) {
      if (targets.empty()) continue;
      const fa::StateId t = targets[0];
      if (t >= n) continue;
      if (dfa_of[t] == kNone) {
        if (dfa.states.size() >= max_states) fa::fail_determinize_state_limit("determinize", max_states);
        dfa_of[t] = dfa.add_state();
        queue.push_back(t);
      }
      dfa.add_transition(d, label, dfa_of[t]);
    }
  }
  return dfa;
}

}  // namespace quenlor::grammar
