#include "quenlor/weighted_automata/nwa.h"

#include <deque>

#include "graph.h"

namespace quenlor::weighted_automata {

void NWA::clear_caches() {
  transition_count_cache_.reset();
  acyclic_cache_.reset();
}

std::uint32_t NWA::add_state() {
  states_.emplace_back();
  return static_cast<std::uint32_t>(states_.size() - 1);
}

void NWA::add_transition(std::uint32_t source, std::int32_t label, std::uint32_t target, Weight weight) {
  clear_caches();
  if (source >= states_.size()) return;
  states_[source].transitions[label].push_back({target, std::move(weight)});
}

void NWA::add_epsilon(std::uint32_t source, std::uint32_t target, Weight weight) {
  clear_caches();
  if (source >= states_.size()) return;
  states_[source].epsilons.push_back({target, std::move(weight)});
}

void NWA::set_final_weight(std::uint32_t state, Weight weight) {
  if (state < states_.size()) states_[state].final_weight = std::move(weight);
}

std::vector<std::uint32_t> NWA::append_with_body(const NWA& other) {
  clear_caches();
  const auto offset = static_cast<std::uint32_t>(states_.size());
  states_.reserve(states_.size() + other.states_.size());
  for (const NWAState& s : other.states_) {
    NWAState copy = s;
    for (auto& [label, edges] : copy.transitions) {
      for (NwaEdge& e : edges) e.target += offset;
    }
    for (NwaEdge& e : copy.epsilons) e.target += offset;
    states_.push_back(std::move(copy));
  }
  std::vector<std::uint32_t> starts = other.start_states_;
  for (std::uint32_t& s : starts) s += offset;
  return starts;
}

std::vector<std::uint32_t> NWA::union_in_place(const NWA& other, const std::vector<std::uint32_t>& current) {
  std::vector<std::uint32_t> appended = append_with_body(other);
  std::vector<std::uint32_t> out = current;
  out.insert(out.end(), appended.begin(), appended.end());
  return out;
}

std::pair<std::vector<NWAState>, std::vector<std::uint32_t>> NWA::into_parts() && {
  return {std::move(states_).into_vector(), std::move(start_states_)};
}

std::size_t NWA::num_transitions() const {
  return transition_count_cache_.get_or_init([&] {
    std::size_t n = 0;
    for (const NWAState& s : states_) {
      n += s.epsilons.size();
      for (const auto& [label, edges] : s.transitions) n += edges.size();
    }
    return n;
  });
}

bool NWA::is_acyclic() const {
  return acyclic_cache_.get_or_init([&] { return compute_is_acyclic(); });
}

bool NWA::compute_is_acyclic() const {
  return kahn_acyclic(states_.size(), [&](std::uint32_t state, auto&& visit) {
    const NWAState& s = states_[state];
    for (const auto& [label, edges] : s.transitions) {
      for (const NwaEdge& e : edges) visit(e.target);
    }
    for (const NwaEdge& e : s.epsilons) visit(e.target);
  });
}

}  // namespace quenlor::weighted_automata
