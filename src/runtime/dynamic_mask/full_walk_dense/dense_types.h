// The vocabulary the dense walk's pieces share: table cells and finalizer
// codes, branches, and the two interfaces the walk is generic over.
//
// The dense walk steps (lexer state, parser node) branches byte by byte
// through a transition table bound at build time. `DenseWalkTable` is what
// any such table answers (the lazy-union table through
// `DenseLazyUnionTable`, test tables directly); `DenseWalkConstraint` is
// the parser side, the walk's constraint interface with an optional fast
// path over the parser's per-row terminal sets (dense_rows.h).
//
// Table state ids below `physical_state_count()` are tokenizer states; ids
// from there up to `domain()` are states the table derives (unions). The
// table owns the physical finalizer rule: it answers `finalizer_code` and
// `single_finalizer_continues` for every id. A lookup on an id the table
// cannot resolve answers neutrally (no cell, no terminal, no future) and
// never stops the walk.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <span>

#include <absl/container/inlined_vector.h>

#include "quenlor/base/bitset.h"
#include "runtime/dynamic_mask/full_walk_dense/lazy_union.h"
#include "runtime/dynamic_mask/full_walk_dense/prune_guard.h"
#include "runtime/dynamic_mask/parser_cache.h"
#include "runtime/dynamic_mask/walk_table.h"

namespace quenlor::runtime::dynamic_mask::full_walk_dense {

// Cells: the target in bits 0-30, bit 31 set when the target matches some
// terminal; kNoCell is no transition. kUncomputedCell only marks a slot
// inside a stored row and is never an answer.
inline constexpr std::uint32_t kNoCell = kLazyUnionNoEntry;
inline constexpr std::uint32_t kUncomputedCell = kLazyUnionUncomputed;
inline constexpr std::uint32_t kAcceptingBit = kLazyUnionAcceptingBit;
inline constexpr std::uint32_t kCellTargetBits = ~kAcceptingBit;

// Finalizer codes: no terminal, two or more (read `matched_terminals`),
// else the one terminal. Flat fast tables store these as int32 -1 and -2.
inline constexpr std::uint32_t kNoFinalizer = kNoFinalizerCode;
inline constexpr std::uint32_t kManyFinalizers = kManyFinalizerCode;

// A rejected terminal's child in the parser cache.
inline constexpr std::uint32_t kNoChild = kNoParserNode;

using FullWalkTerminals = LazyUnionTerminals;
// The physical states that stand in for a table state in a witness test.
using FullWalkWitnessComponents = LazyUnionMembers;

// One live branch; its guards are (table state, terminal) pairs.
using FullWalkBranch = WalkBranch<FullWalkGuardPair>;
using FullWalkBranchVec = WalkBranches<FullWalkGuardPair>;

template <typename T>
concept DenseWalkTable = requires(T& t, std::uint32_t s, std::uint8_t b, const base::BitSet& terminals,
                                  std::span<const std::uint32_t> ids) {
  { t.cell(s, b) } -> std::same_as<std::uint32_t>;
  { t.finalizer_code(s) } -> std::same_as<std::uint32_t>;
  // The single matched terminal is also a possible future terminal.
  { t.single_finalizer_continues(s) } -> std::same_as<bool>;
  // Physical states: the tokenizer's order; derived states: ascending.
  { t.matched_terminals(s) } -> std::same_as<FullWalkTerminals>;
  { t.future_contains(s, s) } -> std::same_as<bool>;
  { t.future_intersects(s, terminals) } -> std::same_as<bool>;
  { t.sole_live_terminal(s) } -> std::same_as<std::optional<std::uint32_t>>;
  { t.proven_identity_byte_classes(s) } -> std::same_as<std::optional<FullWalkIdentityByteClasses>>;
  // None: the state has no witness (too wide, or unresolved).
  { t.continuation_witness_components(s) } -> std::same_as<std::optional<FullWalkWitnessComponents>>;
  // The state standing for the union of `ids`; none when the table cannot
  // make unions or the union cannot be interned.
  { t.intern_states(ids) } -> std::same_as<std::optional<std::uint32_t>>;
  // Every id the walk may meet is below this.
  { t.domain() } -> std::same_as<std::uint32_t>;
  { t.physical_state_count() } -> std::same_as<std::uint32_t>;
  t.tokenizer();
};

// The dense walk's parser side. Constraints may add the per-row queries of
// dense_rows.h; without them every row question is undecided, which costs
// speed only.
template <typename C>
concept DenseWalkConstraint = FullWalkConstraint<C>;

inline constexpr std::uint32_t cell_target(std::uint32_t cell) noexcept { return cell & kCellTargetBits; }
inline constexpr bool cell_accepting(std::uint32_t cell) noexcept { return (cell & kAcceptingBit) != 0; }

}  // namespace quenlor::runtime::dynamic_mask::full_walk_dense
