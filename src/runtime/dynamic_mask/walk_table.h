// What both vocabulary walks ask a transition table in the same words.
//
// Each walk steps its own table type (flat or configuration tables for the
// configuration walk, the lazy-union table for the dense walk), but both
// name a state's finished terminals by one finalizer code: none, two or more
// (then `matched_terminals` lists them), else the one terminal itself. The
// longest-match guards of either walk ask the same question of it: does a
// given terminal end in this state. Nothing here holds state.
#pragma once

#include <algorithm>
#include <cstdint>

namespace quenlor::runtime::dynamic_mask {

// Finalizer codes: no terminal ends in the state, or two or more do.
inline constexpr std::uint32_t kNoFinalizerCode = 0xFFFFFFFF;
inline constexpr std::uint32_t kManyFinalizerCode = 0xFFFFFFFE;

// Whether `terminal` ends in `state` of `table`.
template <typename Table>
bool full_walk_state_matches(Table& table, std::uint32_t state, std::uint32_t terminal) {
  const std::uint32_t code = table.finalizer_code(state);
  if (code == kNoFinalizerCode) return false;
  if (code != kManyFinalizerCode) return code == terminal;
  const auto matched = table.matched_terminals(state);
  return std::find(matched.begin(), matched.end(), terminal) != matched.end();
}

}  // namespace quenlor::runtime::dynamic_mask
