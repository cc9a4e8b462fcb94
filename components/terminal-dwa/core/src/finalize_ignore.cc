#include "quenlor/terminal_dwa/finalize_ignore.h"

#include <set>
#include <utility>
#include <vector>

#include "quenlor/invariant/invariant.h"

namespace quenlor::terminal_dwa {

using weighted_automata::DWA;
using weighted_automata::NWA;
using weighted_automata::NwaEdge;
using weighted_automata::NwaEdges;
using weighted_automata::NWAState;
using weighted_automata::TerminalAutomaton;
using weighted_automata::Weight;

namespace {

// The fold of the start's one ignore edge into its final weight, when that
// edge is the only one and its target carries no tokens onward.
bool try_fold_start_ignore(DWA& dwa, std::int32_t label) {
  const std::uint32_t s = dwa.start_state;
  const std::size_t n = dwa.states.size();
  if (s >= n) return false;
  const auto& start_row = dwa.states[s].transitions.view();
  const auto edge = start_row.find(label);
  if (edge == start_row.end()) return false;
  for (std::size_t q = 0; q < n; ++q) {
    if (q != s && dwa.states[q].transitions.view().contains(label)) return false;
  }
  const std::uint32_t target = edge->second.target;
  if (target >= n) return false;
  for (const auto& [l, arc] : dwa.states[target].transitions.view()) {
    if (!arc.weight.is_empty()) return false;
  }
  const Weight carried = edge->second.weight;
  dwa.invalidate_graph_caches();
  const std::optional<Weight>& target_final = dwa.states[target].final_weight;
  const Weight kept = target_final ? carried.intersection(*target_final) : Weight::empty();
  dwa.states[s].transitions.write().erase(label);
  if (!kept.is_empty()) {
    std::optional<Weight>& final_weight = dwa.states[s].final_weight;
    final_weight = final_weight ? final_weight->union_with(kept) : kept;
  }
  dwa.invalidate_graph_caches();
  return true;
}

}  // namespace

TerminalAutomaton erase_start_ignore_from_nwa(NWA nwa, std::uint32_t ignore) {
  const auto label = static_cast<std::int32_t>(ignore);
  const std::vector<std::uint32_t> starts = nwa.start_states();
  const std::set<std::uint32_t> start_set(starts.begin(), starts.end());
  for (std::size_t q = 0; q < nwa.states().size(); ++q) {
    if (!start_set.contains(static_cast<std::uint32_t>(q)) && nwa.states()[q].transitions.contains(label)) {
      fail_internal_invariant("labelled IGNORE survived outside a terminal-family start state after TI expansion");
    }
  }
  for (std::uint32_t s : starts) {
    if (s >= nwa.states().size()) continue;
    NWAState& state = nwa.states_mut()[s];
    const auto it = state.transitions.find(label);
    if (it == state.transitions.end()) continue;
    NwaEdges removed = std::move(it->second);
    state.transitions.erase(it);
    for (NwaEdge& e : removed) {
      if (!e.weight.is_empty()) state.epsilons.push_back(std::move(e));
    }
  }
  for (const NWAState& state : nwa.states()) {
    if (state.transitions.contains(label)) {
      fail_internal_invariant("final terminal family still contains a labelled IGNORE edge");
    }
  }
  // Epsilon edges make it a general NWA: the token-deterministic form has
  // none, and the parser-DWA build reads epsilons only from the general one.
  return TerminalAutomaton::nwa_other(std::move(nwa));
}

TerminalAutomaton erase_ignore_after_ti(TerminalAutomaton family, std::optional<std::uint32_t> ignore) {
  if (!ignore) return family;
  const auto label = static_cast<std::int32_t>(*ignore);
  if (NWA* nwa = family.as_nwa_mut()) {
    for (const NWAState& state : nwa->states()) {
      if (state.transitions.contains(label)) return erase_start_ignore_from_nwa(std::move(*nwa), *ignore);
    }
    return family;
  }
  DWA& dwa = *family.as_dwa_mut();
  bool any = false;
  for (const auto& state : dwa.states) any = any || state.transitions.view().contains(label);
  if (!any) return family;
  if (try_fold_start_ignore(dwa, label)) return family;
  return erase_start_ignore_from_nwa(dwa.to_nwa(), *ignore);
}

}  // namespace quenlor::terminal_dwa
