// Nondeterministic weighted automaton over i32 labels and u32 state ids.
//
// Every labelled edge, epsilon edge and final state carries a `Weight`, the
// set of (tokenizer state, token) pairs for which it holds. Targets and
// start states are not validated: graph queries ignore targets at or beyond
// the state count. The transition count and acyclicity are computed lazily
// into cells that every edge-adding mutator clears on entry (also when it
// then ignores an out-of-range source).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "quenlor/fork_safe/once_value.h"
#include "quenlor/weight/weight.h"
#include "quenlor/weighted_automata/nwa_states.h"

namespace quenlor::weighted_automata {

using weight::Weight;

class NWA {
 public:
  NWA() = default;
  NWA(NwaStates states, std::vector<std::uint32_t> start_states)
      : states_(std::move(states)), start_states_(std::move(start_states)) {}

  // Mutators ignore an out-of-range source or state (dropping the weight).
  std::uint32_t add_state();
  void add_transition(std::uint32_t source, std::int32_t label, std::uint32_t target, Weight weight);
  void add_epsilon(std::uint32_t source, std::uint32_t target, Weight weight);
  void set_final_weight(std::uint32_t state, Weight weight);
  void set_start_states(std::vector<std::uint32_t> starts) { start_states_ = std::move(starts); }
  // Appends copies of `other`'s states with targets shifted by the current
  // state count (32-bit, wrapping) and returns `other`'s start list shifted
  // likewise; this NWA's own start list is not touched.
  std::vector<std::uint32_t> append_with_body(const NWA& other);
  // `current` followed by the start list `append_with_body(other)` returns.
  std::vector<std::uint32_t> union_in_place(const NWA& other, const std::vector<std::uint32_t>& current);

  // Paged (nwa_states.h): a state never written costs no page.
  const NwaStates& states() const { return states_; }
  // Writable states for rewriting weights in place; clears the caches first.
  NwaStates& states_mut() {
    clear_caches();
    return states_;
  }
  const std::vector<std::uint32_t>& start_states() const { return start_states_; }
  // A copy of the start list.
  std::vector<std::uint32_t> body() const { return start_states_; }
  std::pair<std::vector<NWAState>, std::vector<std::uint32_t>> into_parts() &&;

  // Labelled entries plus epsilon edges; cached.
  std::size_t num_transitions() const;
  // Over labelled and epsilon edges of all states, reachable or not; cached.
  bool is_acyclic() const;
  bool compute_is_acyclic() const;
  bool transition_count_cached() const { return transition_count_cache_.is_filled(); }
  bool acyclicity_cached() const { return acyclic_cache_.is_filled(); }

 private:
  void clear_caches();

  NwaStates states_;
  std::vector<std::uint32_t> start_states_;
  fork_safe::OnceValue<std::size_t> transition_count_cache_;
  fork_safe::OnceValue<bool> acyclic_cache_;
};

}  // namespace quenlor::weighted_automata
