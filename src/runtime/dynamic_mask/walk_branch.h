// Walk branches: the live (lexer, parser, pending guards) alternatives that
// both vocabulary walks carry below each trie node.
//
// A branch is one way the bytes read so far can be lexed and parsed: a state
// of the walk's transition table, a node of the walk's parser cache, and the
// longest-match guards that may still kill it. The walks differ only in what
// one guard remembers: the dense walk a (table state, terminal) pair, the
// configuration walk a shadow in one of the tokenizer's coordinates. That
// is the `Memory` parameter; each walk's step rules give the guard list its
// meaning (whether a present empty list occurs, how a pair moves).
//
// A branch set is duplicate-free and keeps the order of first insertion;
// that order is part of its identity, and every step emits successors in a
// fixed order, so a walk's decisions never depend on hashing or addresses.
// Everything here is a plain owned value, copied with its branch.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <utility>

#include <absl/container/inlined_vector.h>

namespace quenlor::runtime::dynamic_mask {

// A branch's pending guards in insertion order; never two equal memories.
template <typename Memory>
using WalkPruneGuard = absl::InlinedVector<Memory, 2>;

// One live branch. An absent guard never equals a present empty one. The
// two states come first: equality then rejects most unequal branches
// before it looks at a guard.
template <typename Memory>
struct WalkBranch {
  std::uint32_t lexer = 0;
  std::uint32_t parser = 0;
  std::optional<WalkPruneGuard<Memory>> guard;

  bool guard_free() const noexcept { return !guard.has_value(); }
  bool operator==(const WalkBranch&) const = default;
};

// Branch sets keep insertion order, which is the order successors are made.
template <typename Memory>
using WalkBranches = absl::InlinedVector<WalkBranch<Memory>, 4>;

// Appends `branch` unless an equal branch (states and guard list) is already
// in `branches`.
template <typename Memory>
inline void full_walk_push_unique(WalkBranches<Memory>& branches, WalkBranch<Memory> branch) {
  for (const WalkBranch<Memory>& present : branches) {
    if (present == branch) return;
  }
  branches.push_back(std::move(branch));
}

// Three guard-free branches on one parser node, in branch order: the compact
// form both walks give their commonest wide frontier (four u32s, no heap).
// Sets built with push-unique never hold equal branches, so a triple's
// lexer states differ.
struct WalkTriple {
  std::array<std::uint32_t, 3> lexer{};
  std::uint32_t parser = 0;
  bool operator==(const WalkTriple&) const = default;
};

// The triple `branches` is, when it holds exactly three guard-free branches
// on one parser node.
template <typename Memory>
inline std::optional<WalkTriple> walk_triple_of(const WalkBranches<Memory>& branches) {
  if (branches.size() != 3 || !branches[0].guard_free() || !branches[1].guard_free() || !branches[2].guard_free() ||
      branches[0].parser != branches[1].parser || branches[0].parser != branches[2].parser) {
    return std::nullopt;
  }
  return WalkTriple{{branches[0].lexer, branches[1].lexer, branches[2].lexer}, branches[0].parser};
}

// The branches a triple stands for, in order.
template <typename Memory>
inline WalkBranches<Memory> walk_triple_branches(const WalkTriple& triple) {
  return {WalkBranch<Memory>{triple.lexer[0], triple.parser, std::nullopt},
          WalkBranch<Memory>{triple.lexer[1], triple.parser, std::nullopt},
          WalkBranch<Memory>{triple.lexer[2], triple.parser, std::nullopt}};
}

}  // namespace quenlor::runtime::dynamic_mask
