// Minimization and renumbering of acyclic DFAs.
//
// Walking the states in reverse topological order means every target is
// classed before its source, so a state's class follows from its accepting
// flag and the classes of its targets: one pass, one hash lookup per state.
// Class 0 is the dead class (no acceptance reachable); its transitions are
// left out of signatures, so dead states vanish and missing moves and moves
// into dead states count as the same. Classes are numbered in the order
// their first state is met, which makes the output canonical: the walk
// meets the classes in the same order for every DFA of the same language.
#include "quenlor/finite_automata/minimize_acyclic.h"

#include <absl/container/flat_hash_map.h>
#include <absl/hash/hash.h>

#include <chrono>
#include <utility>

#include "automata/unweighted_u32/graph_checks.h"
#include "quenlor/finite_automata/switches.h"
#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/invariant.h"

namespace quenlor::finite_automata {
namespace {

using Class = std::size_t;

struct StateSignature {
  bool is_accepting = false;
  // (label, target class) in ascending label order, dead targets left out.
  std::vector<std::pair<Label, Class>> moves;

  friend bool operator==(const StateSignature&, const StateSignature&) = default;
  template <typename H>
  friend H AbslHashValue(H h, const StateSignature& s) {
    return H::combine(std::move(h), s.is_accepting, s.moves);
  }
};

// Small DFAs are never profiled, so that they do not pay for clock reads.
constexpr std::size_t kProfileMinStates = 1024;

using Clock = std::chrono::steady_clock;

double milliseconds(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

}  // namespace

std::vector<StateId> reverse_topological_order(const DFA& dfa) {
  const std::size_t n = dfa.states.size();
  std::vector<StateId> order;
  if (n == 0) return order;
  detail::check_state_index("reverse_topological_order", dfa.start_state, n);

  // Depth-first post-order on an explicit stack: paths may be as long as
  // the automaton.
  struct Frame {
    StateId state;
    absl::btree_map<Label, StateId>::const_iterator next;
  };
  std::vector<bool> visited(n, false);
  std::vector<Frame> stack;
  visited[dfa.start_state] = true;
  stack.push_back({dfa.start_state, dfa.states[dfa.start_state].transitions.begin()});
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == dfa.states[top.state].transitions.end()) {
      order.push_back(top.state);
      stack.pop_back();
      continue;
    }
    const StateId target = top.next->second;
    ++top.next;
    if (target >= n || visited[target]) continue;
    visited[target] = true;
    stack.push_back({target, dfa.states[target].transitions.begin()});
  }
  return order;
}

DFA minimize_acyclic(const DFA& dfa) {
  const std::size_t n = dfa.states.size();
  if (n == 0) return dfa;
  const bool profile = n >= kProfileMinStates && Settings::read().profile_compile;
  const Clock::time_point started = profile ? Clock::now() : Clock::time_point();

  const std::vector<StateId> order = reverse_topological_order(dfa);
  const Clock::time_point ordered = profile ? Clock::now() : Clock::time_point();

  constexpr StateId kNoRepresentative = 0xFFFF'FFFF;
  std::vector<Class> class_of(n, 0);
  absl::flat_hash_map<StateSignature, Class> classes;
  classes.emplace(StateSignature{}, 0);
  std::vector<StateId> representative{kNoRepresentative};
  Class next = 1;
  StateSignature signature;
  for (StateId s : order) {
    const DFAState& state = dfa.states[s];
    signature.is_accepting = state.is_accepting;
    signature.moves.clear();
    for (const auto& [label, target] : state.transitions) {
      const Class target_class = target < n ? class_of[target] : 0;
      if (target_class != 0) signature.moves.emplace_back(label, target_class);
    }
    const auto [it, inserted] = classes.try_emplace(signature, next);
    if (inserted) {
      representative.push_back(s);
      ++next;
    }
    class_of[s] = it->second;
  }
  const Clock::time_point classified = profile ? Clock::now() : Clock::time_point();

  DFA result;
  const Class start_class = class_of[dfa.start_state];
  if (start_class != 0) {
    result.states.assign(next - 1, DFAState{});
    result.start_state = static_cast<StateId>(start_class - 1);
    for (Class c = 1; c < next; ++c) {
      const StateId rep = representative[c];
      QUENLOR_INVARIANT(rep != kNoRepresentative,
                        "every non-dead acyclic DFA class has a representative");
      DFAState& out = result.states[c - 1];
      out.is_accepting = dfa.states[rep].is_accepting;
      for (const auto& [label, target] : dfa.states[rep].transitions) {
        const Class target_class = target < n ? class_of[target] : 0;
        if (target_class != 0) {
          out.transitions.emplace_hint(out.transitions.end(), label,
                                       static_cast<StateId>(target_class - 1));
        }
      }
    }
  }

  if (profile) {
    const Clock::time_point built = Clock::now();
    std::size_t transitions = 0;
    for (const DFAState& state : dfa.states) transitions += state.transitions.size();
    diag::line("[quenlor/profile][minimize_acyclic] states=%zu transitions=%zu classes=%zu "
               "topo_ms=%.3f classify_ms=%.3f build_ms=%.3f total_ms=%.3f",
               n, transitions, next - 1, milliseconds(ordered - started), milliseconds(classified - ordered),
               milliseconds(built - classified), milliseconds(built - started));
  }
  return result;
}

AcyclicDfaReindex reindex_minimized_acyclic_order(const DFA& dfa) {
  AcyclicDfaReindex reindex;
  if (dfa.states.empty()) return reindex;
  reindex.order = reverse_topological_order(dfa);
  reindex.old_to_new.assign(dfa.states.size(), AcyclicDfaReindex::kUnreachable);
  for (std::size_t i = 0; i < reindex.order.size(); ++i) {
    reindex.old_to_new[reindex.order[i]] = static_cast<StateId>(i);
  }
  reindex.start = reindex.old_to_new[dfa.start_state];
  return reindex;
}

DFA reindex_minimized_acyclic_dfa(const DFA& dfa) {
  const std::size_t n = dfa.states.size();
  if (n == 0) return dfa;
  const AcyclicDfaReindex reindex = reindex_minimized_acyclic_order(dfa);
  DFA result(std::vector<DFAState>(reindex.order.size()), reindex.start);
  for (std::size_t i = 0; i < reindex.order.size(); ++i) {
    const DFAState& old = dfa.states[reindex.order[i]];
    DFAState& out = result.states[i];
    out.is_accepting = old.is_accepting;
    for (const auto& [label, target] : old.transitions) {
      if (target >= n || reindex.old_to_new[target] == AcyclicDfaReindex::kUnreachable) continue;
      out.transitions.emplace_hint(out.transitions.end(), label, reindex.old_to_new[target]);
    }
  }
  return result;
}

}  // namespace quenlor::finite_automata
