// Longest-match memory of a dense-walk branch.
//
// A token that ends with terminal t in lexer state s is wrong when the same
// bytes could have gone on to a longer match of t. The successor branch that
// starts the next token therefore carries the pair (s, t) while t is still a
// possible future terminal of s; the byte step moves each pair along and
// kills the branch as soon as a pair's state matches its terminal again.
//
// A memory is a short ordered list of such pairs, copied by value and owned
// by its branch: every operation here returns a new memory and never
// changes the one it is given. An absent memory (no pending guard) is not
// equal to a present empty one; the latter only comes from a root whose
// pending-guard list is empty.
#pragma once

#include <cstdint>
#include <optional>

#include "runtime/dynamic_mask/parser_cache.h"
#include "runtime/dynamic_mask/walk_branch.h"

namespace quenlor::runtime::dynamic_mask::full_walk_dense {

// A longer match of `terminal` is still possible from table state `state`.
struct FullWalkGuardPair {
  std::uint32_t state = 0;
  std::uint32_t terminal = 0;
  bool operator==(const FullWalkGuardPair&) const = default;
};

// In the order the pairs were added; never two equal pairs.
using FullWalkPruneGuard = WalkPruneGuard<FullWalkGuardPair>;

// A root's memory: (walk-table state, terminal) of each pending triple, in
// list order. An empty list gives a present memory with no pairs.
inline FullWalkPruneGuard full_walk_prune_guard_from_initial(const InitialPruneGuard& initial) {
  FullWalkPruneGuard guard;
  if (initial.triples == nullptr) return guard;
  for (const InitialPruneGuard::Triple& t : *initial.triples) guard.push_back({t.raw_state, t.terminal});
  return guard;
}

// The memory to carry into the token that starts after `terminal` ended in
// `state`: `memory` plus (state, terminal) when the terminal can still
// grow from there (once), else `memory` as it is. A table state the table
// cannot resolve has no future terminals and adds nothing.
template <typename Table>
std::optional<FullWalkPruneGuard> full_walk_remember_terminal_match(const std::optional<FullWalkPruneGuard>& memory,
                                                                    Table& table, std::uint32_t state,
                                                                    std::uint32_t terminal) {
  if (!table.future_contains(state, terminal)) return memory;
  FullWalkPruneGuard out = memory.value_or(FullWalkPruneGuard{});
  const FullWalkGuardPair pair{state, terminal};
  for (const FullWalkGuardPair& p : out) {
    if (p == pair) return out;
  }
  out.push_back(pair);
  return out;
}

}  // namespace quenlor::runtime::dynamic_mask::full_walk_dense
