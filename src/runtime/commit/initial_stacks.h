// The stacks every sequence starts from.
#pragma once

#include <cstdint>

#include "runtime/constraint/constraint.h"
#include "runtime/position/parser_state_map.h"

namespace quenlor::runtime {

// The stacks of a new state: parser state 0 closed over control terminals,
// under tokenizer state 0.
ParserStateMap initial_state_map(const Constraint& constraint);
// The entries of a recursive composition's initial map: the closed stacks
// split by active leaf, each under its leaf's reset state in the scoped
// coordinate. A graph that does not split, or a leaf without a reset
// state, is a broken invariant of the compiled composition.
ParserStateMap recursive_initial_entries(const Constraint& constraint, const ParserGss& closed);

}  // namespace quenlor::runtime
