#include "quenlor/weighted_automata/terminal_automaton.h"

#include <set>

namespace quenlor::weighted_automata {

const NWA* TerminalAutomaton::as_nwa() const {
  if (const NWA* a = std::get_if<1>(&automaton_)) return a;
  return std::get_if<2>(&automaton_);
}

std::vector<std::uint32_t> TerminalAutomaton::start_states() const {
  if (const DWA* d = as_dwa()) return {d->start_state};
  return as_nwa()->start_states();
}

std::uint64_t TerminalAutomaton::num_states() const {
  if (const DWA* d = as_dwa()) return d->states.size();
  return as_nwa()->states().size();
}

std::uint64_t TerminalAutomaton::num_transitions() const {
  if (const DWA* d = as_dwa()) return d->num_transitions();
  return as_nwa()->num_transitions();
}

AutomatonStats TerminalAutomaton::stats() const {
  if (const DWA* d = as_dwa()) return d->stats();
  const NWA& a = *as_nwa();
  AutomatonStats out;
  out.states = a.states().size();
  out.transitions = a.num_transitions();
  InternedRangeCounter ranges;
  std::set<std::uint32_t> targets;
  for (const NWAState& s : a.states()) {
    targets.clear();
    if (s.final_weight) ranges.add(*s.final_weight);
    for (const auto& [label, edges] : s.transitions) {
      for (const NwaEdge& e : edges) {
        targets.insert(e.target);
        ranges.add(e.weight);
      }
    }
    out.distinct_targets += targets.size();
  }
  out.interned_ranges = ranges.total();
  return out;
}

}  // namespace quenlor::weighted_automata
