// The types of the recursive layout queries of `Constraint` (constraint.h),
// and the table source that gives the GLR step engine a recursive
// composition's leaves as components.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <absl/container/inlined_vector.h>

#include "quenlor/glr/parser/provider.h"
#include "quenlor/glr/parser/step.h"
#include "quenlor/glr/table/glr_table.h"
#include "quenlor/base/bitset.h"
#include "runtime/constraint/composition/composition_records.h"

namespace quenlor::runtime {

struct Constraint;

// Whether an overlay runs as the compact segmented parser; the constraint's
// `uses_compact_segmented_parser_runtime` asks this of its overlay.
bool overlay_uses_compact_segmented_parser_runtime(const StaticDynamicOverlayMetadata& overlay);

// Future terminals of a scoped tokenizer state: none, the layout's cell, or
// a set built for a virtual state.
using RecursiveFutureTerminals = std::variant<std::monostate, const base::BitSet*, base::BitSet>;
// (leaf, the stacks whose top lies in it), ascending by leaf.
using RecursiveLeafGraphs = absl::InlinedVector<std::pair<std::size_t, glr::ParserGss>, 4>;
using ScopedParserSymbols = absl::InlinedVector<glr::ScopedParserSymbol, 8>;
// Per terminal, further terminal symbols it stands for, in order.
using RecursiveExplicitControlTable = std::vector<absl::InlinedVector<glr::ScopedParserSymbol, 4>>;

// The explicit control table of per-terminal (scope, terminal) pairs (the
// layout's `terminal_targets` are such pairs), pairs kept in order.
RecursiveExplicitControlTable recursive_explicit_control_table(
    const std::vector<absl::InlinedVector<std::pair<std::uint32_t, std::uint32_t>, 4>>& pairs);

// A recursive composition's leaves as the components of a
// DisjointComponentActionProvider (built with the layout's links and
// `leaf_state_offsets`): component c is leaf c. Borrows both; they must
// outlive it and every provider over it.
struct RecursiveSegmentedParserTables {
  const Constraint* root = nullptr;
  const RecursiveParserLayout* layout = nullptr;

  std::size_t component_count() const { return layout->leaves.size(); }
  // The leaf's retained LR table; null for a leaf that has none or whose
  // path leaves the tree.
  const glr::GLRTable* component_table(std::uint32_t c) const;
  // The leaf's ignore terminal unless its parser skips it already.
  std::optional<std::uint32_t> component_ignore_terminal(std::uint32_t c) const;
};
static_assert(glr::ParserComponentTableSource<RecursiveSegmentedParserTables>);

}  // namespace quenlor::runtime
