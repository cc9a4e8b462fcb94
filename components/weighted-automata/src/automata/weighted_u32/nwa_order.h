// Topological order of an NWA over epsilon and labelled edges.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "quenlor/invariant/invariant.h"
#include "quenlor/weighted_automata/nwa.h"

namespace quenlor::weighted_automata {

// Whether every start state and edge target names a state. The
// determinizations rely on it; a violation is a broken invariant of the
// builder, raised rather than read out of range.
inline void check_nwa_ids(const NWA& nwa, const char* what) {
  const std::size_t n = nwa.states().size();
  bool ok = true;
  for (std::uint32_t s : nwa.start_states()) ok = ok && s < n;
  for (const NWAState& s : nwa.states()) {
    for (const NwaEdge& e : s.epsilons) ok = ok && e.target < n;
    for (const auto& [label, edges] : s.transitions) {
      for (const NwaEdge& e : edges) ok = ok && e.target < n;
    }
  }
  QUENLOR_INVARIANT(ok, std::string(what) + ": a start state or edge target names no state");
}

// Kahn's order, first in first out: states without incoming edges in
// ascending id order; a taken state releases its epsilon targets, then its
// labelled targets in label and list order. None when there is a cycle.
// Every target must name a state.
template <typename States>
std::optional<std::vector<std::uint32_t>> epsilon_topological_order(const States& states) {
  std::vector<std::uint32_t> in_degree(states.size(), 0);
  for (const NWAState& s : states) {
    for (const NwaEdge& e : s.epsilons) ++in_degree[e.target];
    for (const auto& [label, edges] : s.transitions) {
      for (const NwaEdge& e : edges) ++in_degree[e.target];
    }
  }
  std::deque<std::uint32_t> queue;
  for (std::uint32_t s = 0; s < states.size(); ++s) {
    if (in_degree[s] == 0) queue.push_back(s);
  }
  std::vector<std::uint32_t> order;
  order.reserve(states.size());
  auto release = [&](std::uint32_t t) {
    if (--in_degree[t] == 0) queue.push_back(t);
  };
  while (!queue.empty()) {
    const std::uint32_t s = queue.front();
    queue.pop_front();
    order.push_back(s);
    for (const NwaEdge& e : states[s].epsilons) release(e.target);
    for (const auto& [label, edges] : states[s].transitions) {
      for (const NwaEdge& e : edges) release(e.target);
    }
  }
  if (order.size() < states.size()) return std::nullopt;
  return order;
}

}  // namespace quenlor::weighted_automata
