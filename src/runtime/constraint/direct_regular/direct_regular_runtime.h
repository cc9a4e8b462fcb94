// The sparse direct-regular runtime: how a constraint that keeps a
// direct-regular automaton and a table without rules or action rows (the
// compact table) advances, admits and accepts without a template parser.
//
// Every stack of such a constraint holds one value: 0 is the start marker
// (all start states of the automaton), v > 0 is automaton state v - 1, and
// every frontier built here holds encoded values. A step walks the
// automaton from the top values, pruned by the terminal support when the
// dynamic-mask vocabulary carries one, and otherwise reads the frontier
// entry cached under the frontier's lower node.
//
// Every query answers none (or false) for a constraint of another shape, a
// graph of another depth or, for the advance, paths with different
// accumulators; `advance_sparse_direct_regular_stacks` then steps stack by
// stack. Nothing here reads action rows, so the general GLR step is never
// needed on this road. The step and the admission, which also read the
// static tables' wide frontiers, are commit/direct_regular_advance.h's.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "quenlor/glr/parser/step.h"
#include "quenlor/base/bitset.h"
#include "runtime/artifact/direct_regular_caches.h"
#include "runtime/constraint/constraint.h"

namespace quenlor::runtime {

// No template parser, an automaton, and a retained table with no rules and
// no action rows. An automaton without any parser stops with the
// LR-forbidden message. Inline: the commit's step and admission ask it first.
inline bool uses_sparse_direct_regular_runtime(const Constraint& constraint) {
  if (constraint.template_parser || !constraint.direct_regular_automaton) return false;
  const glr::GLRTable& table = constraint.retained_table();
  return table.num_rules == 0 && table.action.empty();
}

// The frontier entry of a depth-1 graph: per terminal below the table's
// terminal count, the sorted values its top values reach. Cached under the
// lower node of an Interface top in the chosen vocabulary; a branch top is
// computed uncached. None off the sparse runtime, at another depth or for a
// value past the automaton.
std::optional<artifact::DirectRegularDynamicFrontierCacheEntry> direct_regular_dynamic_frontier(
    const Constraint& constraint, const glr::ParserGss& stacks);

// Whether some top value reaches an accepting state by epsilon moves; none
// off the sparse runtime, at another depth or for a value past the
// automaton.
std::optional<bool> sparse_direct_regular_gss_is_complete(const Constraint& constraint,
                                                          const glr::ParserGss& stacks);

// Per parser state (0 the start marker, v automaton state v - 1), the
// terminals a state can shift: its epsilon closure's transition keys below
// `num_terminals`. Empty rows for values past the automaton.
std::vector<base::BitSet> direct_regular_shift_rows(const grammar::DirectRegularAutomaton& automaton,
                                                     std::uint32_t num_terminals);

// Builds the terminal support of a sparse-runtime constraint into its eager
// vocabulary; clears it on any other shape.
void install_direct_regular_terminal_support(Constraint& constraint);

// ---- Hot frontiers.

// Per terminal (no terminal-count bound), the sorted values `frontier`
// reaches; empty when a value is the start marker or past the automaton.
std::shared_ptr<const artifact::DirectRegularAdvanceTable> direct_regular_frontier_advances(
    const Constraint& constraint, const artifact::DirectRegularTargets& frontier);
artifact::DirectRegularDynamicHotFrontier direct_regular_dynamic_hot_frontier_summary(
    const Constraint& constraint, artifact::DirectRegularTargets frontier_states,
    std::shared_ptr<const artifact::DirectRegularAdvanceTable> advance_by_terminal);

// Automata from this many states get hot frontiers.
inline constexpr std::size_t kHotFrontierMinStates = 16384;
// The frontier of the state with the widest support (then the most
// transition targets below it), and the widest frontier one step from it
// when that holds 64 states or more; none for a small or cyclic automaton or
// off the sparse runtime. Reads the installed terminal support; `profile`
// prints the frontiers' line.
std::vector<artifact::DirectRegularDynamicHotFrontier> compute_direct_regular_dynamic_hot_frontiers(
    const Constraint& constraint, bool profile = false);

}  // namespace quenlor::runtime
