// The configuration walk's branches: the shared walk branch (see
// walk_branch.h) with a guard that keeps a shadow per pending longest match,
// and the per-depth branch set.
//
// A shadow is held in one of the tokenizer's coordinates (a lexer state, a
// virtual residual or a terminal's own automaton), so guards never come
// present and empty. Three guard-free branches on one parser node are always
// held in the shared compact `WalkTriple` form (four u32s). Everything here is a plain
// owned value, independent of the table type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <variant>

#include <absl/container/inlined_vector.h>

#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/virtual/residual_direct_coordinates.h"
#include "quenlor/lexer/virtual/residual_runtime.h"
#include "runtime/dynamic_mask/walk_branch.h"

namespace quenlor::runtime::dynamic_mask {

// A shadow held as a position inside one terminal's own automaton
// (tokenizer state, terminal, state of the terminal's automaton), or inside
// a virtual residual runtime. Both are the tokenizer's own coordinates:
// stored, compared and handed back to it for every step.
using TerminalResidualCoordinate = lexer::TerminalResidualDirectCoordinate;
using VirtualResidualDirectCoordinate = lexer::VirtualResidualDirectCoordinate;

// One pending longest-match guard: `terminal` ended on the branch while a
// longer match of it was still possible; the shadow keeps reading the bytes
// since then as if it had not ended.
struct FullWalkPruneMemory {
  struct Lexer {
    std::uint32_t state = 0;
    std::uint32_t terminal = 0;
    bool operator==(const Lexer&) const = default;
  };
  struct VirtualResidual {
    VirtualResidualDirectCoordinate coordinate;
    std::uint32_t terminal = 0;
    bool operator==(const VirtualResidual&) const = default;
  };
  struct TerminalResidual {
    TerminalResidualCoordinate coordinate;
    std::uint32_t terminal = 0;
    bool operator==(const TerminalResidual&) const = default;
  };
  std::variant<Lexer, VirtualResidual, TerminalResidual> memory;
  bool operator==(const FullWalkPruneMemory&) const = default;
};

// A branch's pending guards in insertion order; never present and empty.
using FullWalkPruneGuard = WalkPruneGuard<FullWalkPruneMemory>;
using FullWalkBranch = WalkBranch<FullWalkPruneMemory>;
using FullWalkBranches = WalkBranches<FullWalkPruneMemory>;

// The live branches at one trie depth.
struct FullWalkManyState {
  using Three = WalkTriple;
  std::variant<FullWalkBranches, Three> value;

  bool is_three() const noexcept { return value.index() == 1; }
  const Three& three() const { return std::get<Three>(value); }
  const FullWalkBranches& branches() const { return std::get<FullWalkBranches>(value); }
  FullWalkBranches& branches() { return std::get<FullWalkBranches>(value); }
  bool operator==(const FullWalkManyState&) const = default;
};

// `Three` for exactly three guard-free branches on one parser node, in
// vector order; otherwise the vector itself.
inline FullWalkManyState full_walk_many_state_from_branches(FullWalkBranches branches) {
  if (const std::optional<WalkTriple> three = walk_triple_of(branches)) return FullWalkManyState{*three};
  return FullWalkManyState{std::move(branches)};
}

// The branches of a set as a vector (a `Three` expanded in order).
inline FullWalkBranches full_walk_branches_of(const FullWalkManyState& state) {
  if (!state.is_three()) return state.branches();
  return walk_triple_branches<FullWalkPruneMemory>(state.three());
}

// Adds `branch` to the set in `slot`, creating the set when the slot is
// empty; the slot is present afterwards and in canonical form.
inline void full_walk_many_state_push_branch(std::optional<FullWalkManyState>& slot, FullWalkBranch branch) {
  FullWalkBranches branches;
  if (slot.has_value()) {
    // A triple's three lexer states differ (walk_branch.h), so its
    // branches are a set already.
    branches = slot->is_three() ? walk_triple_branches<FullWalkPruneMemory>(slot->three()) : std::move(slot->branches());
  }
  full_walk_push_unique(branches, std::move(branch));
  slot = full_walk_many_state_from_branches(std::move(branches));
}

using FullWalkOwnedSlots = absl::InlinedVector<std::optional<FullWalkManyState>, 8>;

// The slot of `depth`, growing the slot vector on demand but never past
// `bound` (the trie's depth bound).
inline std::optional<FullWalkManyState>& full_walk_owned_many_slot(FullWalkOwnedSlots& slots, std::size_t depth,
                                                                  std::size_t bound) {
  if (depth >= bound) fail_internal_invariant("owned DFS depth exceeds the trie bound");
  if (depth < slots.size()) return slots[depth];
  if (depth >= slots.capacity()) {
    const std::size_t capacity = slots.capacity();
    slots.reserve(std::min(std::max(2 * capacity, depth + 1), bound));
  }
  slots.resize(depth + 1);
  return slots[depth];
}

}  // namespace quenlor::runtime::dynamic_mask
