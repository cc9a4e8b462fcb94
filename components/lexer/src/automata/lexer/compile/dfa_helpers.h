// Small questions the DFA compile passes ask of group sets and states.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "quenlor/base/bitset.h"
#include "quenlor/lexer/dfa.h"

namespace quenlor::lexer {

// Whether group 0 is in the set.
inline bool bit0(const base::BitSet& set) { return set.len() > 0 && set.contains(0); }

// A one-group set holding group 0 or nothing.
inline base::BitSet group0(bool member) {
  base::BitSet set(1);
  if (member) set.set(0);
  return set;
}

inline bool accepts(const DFAState& state) { return !state.finalizers.is_empty(); }

// Whether `group` is final here or can still become final further on.
inline bool group_live(const DFAState& state, std::size_t group) {
  return state.finalizers.contains(group) || state.possible_future_group_ids.contains(group);
}

inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

inline double millis(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

}  // namespace quenlor::lexer
