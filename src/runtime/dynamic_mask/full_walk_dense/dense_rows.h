// The parser's per-row terminal sets, as the dense parser cache reads them.
//
// When every stack of a parser node has the same LR state r on top, two
// questions need no admitted set: a terminal with no action in row r is
// rejected outright, and a lexer state whose future terminals meet row r's
// unconditional set (shift, skip, split with a shift: the terminal advances
// whatever lies below the top) certainly reaches a terminal the node takes.
// Control terminals rewrite the stacks before a terminal is taken, so a
// parser with any of them answers nothing here.
//
// `DenseRowAccess<C>` is how the cache asks: a constraint may offer the
// four members below itself; `GlrWalkConstraint` gets them from its GLR
// table; any other constraint has none ("undecided", "not rejected").
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "quenlor/base/bitset.h"
#include "runtime/dynamic_mask/glr_walk_constraint.h"

namespace quenlor::runtime::dynamic_mask::full_walk_dense {

// Both sets of row r: every terminal with some action (P) and the
// terminals that advance unconditionally (U).
struct DenseRowSets {
  const base::BitSet* possible = nullptr;
  const base::BitSet* unconditional = nullptr;
};

template <typename C>
concept DenseRowConstraint = requires(const C& c, const typename C::Stack& stacks, std::uint32_t r, std::uint32_t t) {
  // Row tests may be used at all for this constraint.
  { c.row_tests_eligible() } -> std::same_as<bool>;
  // The LR state on top of every stack, when there is one.
  { c.single_top_row(stacks) } -> std::same_as<std::optional<std::uint32_t>>;
  // None when the rows are not there to answer.
  { c.row_sets(r) } -> std::same_as<std::optional<DenseRowSets>>;
  { c.row_rejects(t, r) } -> std::same_as<bool>;
};

template <typename C>
struct DenseRowAccess {
  static constexpr bool kAvailable = DenseRowConstraint<C>;
  static bool eligible(const C& c) {
    if constexpr (kAvailable) return c.row_tests_eligible();
    return false;
  }
  static std::optional<std::uint32_t> single_top_row(const C& c, const typename C::Stack& stacks) {
    if constexpr (kAvailable) return c.single_top_row(stacks);
    return std::nullopt;
  }
  static std::optional<DenseRowSets> row_sets(const C& c, std::uint32_t r) {
    if constexpr (kAvailable) return c.row_sets(r);
    return std::nullopt;
  }
  static bool row_rejects(const C& c, std::uint32_t t, std::uint32_t r) {
    if constexpr (kAvailable) return c.row_rejects(t, r);
    return false;
  }
};

template <>
struct DenseRowAccess<GlrWalkConstraint> {
  static constexpr bool kAvailable = true;
  static bool eligible(const GlrWalkConstraint& c) { return c.rows_eligible(); }
  // A graph that also holds the empty stack has no single top.
  static std::optional<std::uint32_t> single_top_row(const GlrWalkConstraint&, const GlrWalkConstraint::Stack& stacks) {
    return stacks.single_exclusive_top_value();
  }
  static std::optional<DenseRowSets> row_sets(const GlrWalkConstraint& c, std::uint32_t r) {
    const auto rows = c.advance_rows(r);
    if (!rows) return std::nullopt;
    return DenseRowSets{rows->first, rows->second};
  }
  // `t` is a lexer terminal; the end of input never reaches the walk.
  static bool row_rejects(const GlrWalkConstraint& c, std::uint32_t t, std::uint32_t r) { return c.row_rejects(t, r); }
};

}  // namespace quenlor::runtime::dynamic_mask::full_walk_dense
