// Which terminals of one leaf of a recursive composition the parser cursor
// could admit next once its pending control structure is closed: computed
// once per question by the vocabulary walk at a token boundary, then asked
// how many of a candidate set it retains. Every dimension is bounded; a
// bound that is hit answers none and the caller takes its general road.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "quenlor/glr/parser/provider.h"
#include "quenlor/glr/parser/step_support.h"
#include "quenlor/base/bitset.h"
#include "runtime/constraint/constraint.h"

namespace quenlor::runtime::scoped_admission_support {

inline constexpr std::size_t kMaxStackDepth = 256;
inline constexpr std::uint64_t kClosureBudget = 16'000'000;
inline constexpr std::size_t kMaxTopStates = 16;
inline constexpr std::uint32_t kMaxLeafTerminals = 4096;
inline constexpr std::size_t kInsertionBudget = 4096;

struct ScopedAdmissionSupport {
  const Constraint* root = nullptr;
  const RecursiveParserLayout* layout = nullptr;
  glr::ParserGss closed;
  // Over the leaf's own terminals.
  base::BitSet admitted;
  std::uint32_t leaf = 0;
  // Local terminal t is scoped terminal terminal_base + t.
  std::uint32_t terminal_base = 0;

  // The admitted terminals whose scoped id `scoped` holds.
  std::size_t retained_count(const base::BitSet& scoped) const;
};

// The support of `leaf` from the cursor: the cursor closed over control
// symbols (the root's template composition provider, else the compact
// provider over the leaves' tables), then per top state in the leaf its
// advance row below the leaf's terminal count, its ignore terminal and its
// parser's skip terminals. None for a cursor or closed graph deeper than
// kMaxStackDepth, no layout, a leaf out of range or with more than
// kMaxLeafTerminals terminals, more than kMaxTopStates top states, a top
// state outside every leaf, a top without an advance row, or more than
// kInsertionBudget row insertions.
std::optional<ScopedAdmissionSupport> prepare_scoped_admission_support(const Constraint& constraint,
                                                                       const glr::ParserVStack& cursor,
                                                                       std::size_t leaf);

// A provider whose stacks are closed already (no control symbols; the rest
// is the wrapped provider's), that scopes a leaf's local parser state along
// the leaf's path in `layout`: the provider's state offset of the leaf plus
// the state, when the state is below the leaf's LR-table state count.
template <typename P>
struct AlreadyClosed : glr::AlreadyClosed<P> {
  const Constraint& root;
  const RecursiveParserLayout& layout;

  AlreadyClosed(const P& inner, const Constraint& root, const RecursiveParserLayout& layout)
      : glr::AlreadyClosed<P>{inner}, root(root), layout(layout) {}

  std::optional<std::uint32_t> scope_state(std::uint32_t component, std::uint32_t local) const {
    const Constraint* leaf = root.recursive_leaf_constraint(component);
    if (leaf == nullptr || !leaf->table.table || local >= leaf->table.table->num_states) return std::nullopt;
    if constexpr (requires { this->inner.state_offsets(); }) {
      const std::span<const std::uint32_t> offsets = this->inner.state_offsets();
      if (component >= offsets.size()) return std::nullopt;
      const std::uint64_t scoped = std::uint64_t{offsets[component]} + local;
      if (scoped > 0xFFFFFFFFull) return std::nullopt;
      return static_cast<std::uint32_t>(scoped);
    } else {
      // A provider without per-component offsets scopes nothing.
      return std::nullopt;
    }
  }
};

}  // namespace quenlor::runtime::scoped_admission_support
