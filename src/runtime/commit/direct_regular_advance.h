// The sparse direct-regular runtime's step and admission (the runtime is
// described in constraint/direct_regular/direct_regular_runtime.h). They read the frontiers
// kept tabled, the constraint's hot ones and the static tables' wide ones,
// so they sit above the static tables; a commit on this runtime calls them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "quenlor/base/bitset.h"
#include "quenlor/glr/parser/step.h"
#include "runtime/artifact/direct_regular_caches.h"
#include "runtime/constraint/constraint.h"

namespace quenlor::runtime {

// The stacks after shifting `terminal`; a present empty graph when no stack
// survives, none when the caller must step otherwise.
std::optional<glr::ParserGss> direct_regular_cached_advance(const Constraint& constraint,
                                                            const glr::ParserGss& stacks, std::uint32_t terminal);

// The index of the graph's entry in the static tables' wide-frontier list,
// always below its length: by the identity of its lower node (the tables'
// lookup, no lock), then, for a depth-1 graph as wide as some entry, the
// cache of the chosen vocabulary and its sorted top values, a hit stored in
// the cache. None with a template parser, without entries, for a branch top
// or a narrower graph.
std::optional<std::size_t> direct_regular_wide_frontier_index_for_gss(const Constraint& constraint,
                                                                      const glr::ParserGss& stacks);

// The full step of the sparse runtime: the cached advance, else each top
// value's stacks stepped on their own and merged. A value past the automaton
// is a broken invariant.
glr::ParserGss advance_sparse_direct_regular_stacks(const Constraint& constraint, const glr::ParserGss& stacks,
                                                    std::uint32_t terminal);

// The terminals the top values can shift (a `BitSet` of the table's
// terminal count); none off the sparse runtime or at another depth.
std::optional<base::BitSet> direct_regular_admissible_terminals(const Constraint& constraint,
                                                                 const glr::ParserGss& stacks);

// The first hot frontier whose states are the graph's top values; none off
// the sparse runtime's depth 1 or without hot frontiers.
const artifact::DirectRegularDynamicHotFrontier* direct_regular_dynamic_hot_frontier_for_gss(
    const Constraint& constraint, const glr::ParserGss& stacks);

}  // namespace quenlor::runtime
