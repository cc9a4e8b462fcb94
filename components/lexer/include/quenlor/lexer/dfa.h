// DFA: the grouped byte automaton of the lexer (data model, equality and
// structural hash).
//
// State 0 is the start state. Each state holds its byte transitions, the
// groups it accepts (`finalizers`), the groups still reachable from it
// (`possible_future_group_ids`) and its epsilon targets; each group has a byte
// set. A DFA has one owner while it is built; afterwards it is shared through
// std::shared_ptr<const DFA> and read from any thread. Only the fields and
// mutators lexer expressions and their tests need are here so far; building,
// stepping and minimizing automata come with the automaton modules.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <vector>

#include "quenlor/lexer/bitset.h"
#include "quenlor/lexer/char_transitions.h"
#include "quenlor/lexer/u8set.h"

namespace quenlor::lexer {

struct DFAState {
  CharTransitions transitions;
  BitSet finalizers;
  BitSet possible_future_group_ids;
  std::vector<std::uint32_t> epsilon_targets;  // insertion order, no duplicates

  bool operator==(const DFAState&) const = default;
};

class DFA {
 public:
  // `new`: n states with empty lists and empty sets of domain length 0.
  explicit DFA(std::uint32_t n = 0) : states_(n) {}
  // A clone keeps the source's cached hash.
  DFA(const DFA& other);
  DFA& operator=(const DFA& other);

  // Appends a state whose sets span the current group count; returns its id.
  std::uint32_t add_state();
  // Ids that name no state are ignored.
  void add_transition(std::uint32_t state, std::uint8_t byte, std::uint32_t target);
  void add_epsilon_transition(std::uint32_t source, std::uint32_t target);
  void overwrite_state_metadata(std::uint32_t state, BitSet finalizers, BitSet futures);
  // Appends empty byte sets up to n groups and widens narrower state sets.
  void ensure_group_capacity(std::uint32_t n);
  void set_group_u8set(std::uint32_t group, U8Set set);

  std::span<const DFAState> states() const { return states_; }
  std::span<const U8Set> group_id_to_u8set() const { return group_id_to_u8set_; }
  std::size_t num_groups() const { return group_id_to_u8set_.size(); }

  // Multiply-rotate hash over the whole content; computed once per content.
  std::uint64_t structural_hash() const;
  // Content equality; the cached hash plays no part.
  bool operator==(const DFA& other) const {
    return states_ == other.states_ && group_id_to_u8set_ == other.group_id_to_u8set_;
  }

 private:
  void forget_hash() { hash_ready_.store(false, std::memory_order_relaxed); }

  std::vector<DFAState> states_;
  std::vector<U8Set> group_id_to_u8set_;
  // Readers racing on an empty cell compute the same value, so a plain
  // publish-after-store is enough; mutators run with exclusive access.
  mutable std::atomic<std::uint64_t> hash_{0};
  mutable std::atomic<bool> hash_ready_{false};
};

}  // namespace quenlor::lexer
