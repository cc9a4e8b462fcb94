// The crossing-path filter: a breadth-first product over (state, crossed),
// numbered in discovery order, then the states that reach a crossed final.
#include "quenlor/terminal_dwa/scope/crossing_paths.h"

#include <map>
#include <utility>
#include <vector>

#include "quenlor/invariant/invariant.h"

namespace quenlor::terminal_dwa::postprocess {

using weighted_automata::DWA;

DWA filter_dwa_to_crossing_paths(const DWA& dwa, std::span<const std::uint32_t> terminal_owners,
                                 std::uint32_t start_component) {
  const std::size_t n = dwa.states.size();
  DWA empty;
  if (dwa.start_state >= n) return empty;
  struct Edge {
    std::int32_t label;
    std::uint32_t target;
    const weight::Weight* weight;
  };
  // Product state p = (old state, crossed); index by old * 2 + crossed.
  std::vector<std::uint32_t> index(n * 2, 0xFFFFFFFFu);
  std::vector<std::pair<std::uint32_t, bool>> states;
  std::vector<std::vector<Edge>> edges;
  auto visit = [&](std::uint32_t old, bool crossed) {
    std::uint32_t& id = index[std::size_t{old} * 2 + crossed];
    if (id == 0xFFFFFFFFu) {
      id = static_cast<std::uint32_t>(states.size());
      states.emplace_back(old, crossed);
      edges.emplace_back();
    }
    return id;
  };
  visit(dwa.start_state, false);
  for (std::size_t at = 0; at < states.size(); ++at) {
    const auto [old, crossed] = states[at];
    auto entries = dwa.states[old].transitions.entries();
    while (auto e = entries.next()) {
      QUENLOR_INVARIANT(e->label >= 0, "crossing-path filter met a negative terminal label");
      QUENLOR_INVARIANT(e->target < n, "crossing-path filter met a transition target out of range");
      const auto terminal = static_cast<std::uint32_t>(e->label);
      const bool foreign = terminal >= terminal_owners.size() || terminal_owners[terminal] != start_component;
      const std::uint32_t target = visit(e->target, crossed || foreign);
      edges[at].push_back({e->label, target, e->weight});
    }
  }
  // Keep the states from which a crossed final is reachable.
  std::vector<std::vector<std::uint32_t>> reverse(states.size());
  for (std::uint32_t p = 0; p < states.size(); ++p) {
    for (const Edge& e : edges[p]) reverse[e.target].push_back(p);
  }
  std::vector<bool> keep(states.size(), false);
  std::vector<std::uint32_t> work;
  for (std::uint32_t p = 0; p < states.size(); ++p) {
    const auto& final_weight = dwa.states[states[p].first].final_weight;
    if (states[p].second && final_weight && !final_weight->is_empty()) {
      keep[p] = true;
      work.push_back(p);
    }
  }
  while (!work.empty()) {
    const std::uint32_t p = work.back();
    work.pop_back();
    for (std::uint32_t q : reverse[p]) {
      if (!keep[q]) {
        keep[q] = true;
        work.push_back(q);
      }
    }
  }
  if (!keep[0]) return empty;
  std::vector<std::uint32_t> renumber(states.size(), 0xFFFFFFFFu);
  DWA out;  // state 0 is the kept start
  std::uint32_t kept = 0;
  for (std::uint32_t p = 0; p < states.size(); ++p) {
    if (!keep[p]) continue;
    renumber[p] = kept++;
    if (renumber[p] != 0) out.add_state();
  }
  for (std::uint32_t p = 0; p < states.size(); ++p) {
    if (!keep[p]) continue;
    for (const Edge& e : edges[p]) {
      if (keep[e.target]) out.add_transition(renumber[p], e.label, renumber[e.target], *e.weight);
    }
    if (states[p].second) {
      const auto& final_weight = dwa.states[states[p].first].final_weight;
      if (final_weight && !final_weight->is_empty()) out.set_final_weight(renumber[p], *final_weight);
    }
  }
  return out;
}

}  // namespace quenlor::terminal_dwa::postprocess
