// DFA mutators and the structural hash. Every mutator here can change the
// hashed content, so each one empties the hash cell before it does anything.
#include "quenlor/lexer/dfa.h"

#include <algorithm>
#include <bit>

namespace quenlor::lexer {

DFA::DFA(const DFA& other) : states_(other.states_), group_id_to_u8set_(other.group_id_to_u8set_) {
  hash_.store(other.hash_.load(std::memory_order_acquire), std::memory_order_relaxed);
  hash_ready_.store(other.hash_ready_.load(std::memory_order_acquire), std::memory_order_release);
}

DFA& DFA::operator=(const DFA& other) {
  if (this != &other) {
    states_ = other.states_;
    group_id_to_u8set_ = other.group_id_to_u8set_;
    hash_.store(other.hash_.load(std::memory_order_acquire), std::memory_order_relaxed);
    hash_ready_.store(other.hash_ready_.load(std::memory_order_acquire), std::memory_order_release);
  }
  return *this;
}

std::uint32_t DFA::add_state() {
  forget_hash();
  DFAState state;
  state.finalizers = BitSet(num_groups());
  state.possible_future_group_ids = BitSet(num_groups());
  states_.push_back(std::move(state));
  return static_cast<std::uint32_t>(states_.size() - 1);
}

void DFA::add_transition(std::uint32_t state, std::uint8_t byte, std::uint32_t target) {
  forget_hash();
  if (state < states_.size()) states_[state].transitions.insert(byte, target);
}

void DFA::add_epsilon_transition(std::uint32_t source, std::uint32_t target) {
  forget_hash();
  if (source >= states_.size()) return;
  auto& targets = states_[source].epsilon_targets;
  if (std::find(targets.begin(), targets.end(), target) == targets.end()) targets.push_back(target);
}

void DFA::overwrite_state_metadata(std::uint32_t state, BitSet finalizers, BitSet futures) {
  forget_hash();
  if (state >= states_.size()) return;
  states_[state].finalizers = std::move(finalizers);
  states_[state].possible_future_group_ids = std::move(futures);
}

namespace {

BitSet widened(const BitSet& set, std::uint32_t n) {
  BitSet wide(n);
  for (std::uint64_t id : set.iter_ones()) wide.set(id);
  return wide;
}

}  // namespace

void DFA::ensure_group_capacity(std::uint32_t n) {
  forget_hash();
  if (group_id_to_u8set_.size() < n) group_id_to_u8set_.resize(n);
  for (DFAState& state : states_) {
    if (state.finalizers.len() < n) {
      state.finalizers = widened(state.finalizers, n);
      state.possible_future_group_ids = widened(state.possible_future_group_ids, n);
    }
  }
}

void DFA::set_group_u8set(std::uint32_t group, U8Set set) {
  forget_hash();
  if (group < group_id_to_u8set_.size()) group_id_to_u8set_[group] = set;
}

std::uint64_t DFA::structural_hash() const {
  if (hash_ready_.load(std::memory_order_acquire)) return hash_.load(std::memory_order_relaxed);
  std::uint64_t h = 0;
  auto absorb = [&h](std::uint64_t w) { h = (std::rotl(h, 5) ^ w) * 0x517CC1B727220A95ULL; };
  auto absorb_set = [&](const BitSet& set) {
    absorb(set.words().size());
    for (std::uint64_t w : set.words()) absorb(w);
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
  for (const U8Set& set : group_id_to_u8set_) {
    for (int k = 0; k < 4; ++k) absorb(set.word(k));
  }
  hash_.store(h, std::memory_order_relaxed);
  hash_ready_.store(true, std::memory_order_release);
  return h;
}

}  // namespace quenlor::lexer
