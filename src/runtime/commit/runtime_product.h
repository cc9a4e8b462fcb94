// Runtime product states: a constraint whose lexer runs as a product numbers
// its tokenizer states in two ranges, product states below the source offset
// o and source states from o on (source s is tokenizer state o + s). Commit
// works on source states; between commits the map holds product states
// where it can.
//
// Neither operation fails: whatever they refuse leaves the map exactly as it
// was. Both return after one scan of the keys when there is nothing to do,
// before the environment is read. Graph handles are shared, never copied.
#pragma once

#include "runtime/constraint/constraint.h"
#include "runtime/commit/commit_buffers.h"
#include "runtime/constraint/token_queries.h"

namespace quenlor::runtime::commit {

// Before a commit: every entry under a product state is replaced by one
// entry per source state it stands for, sharing its graph (product 0 with an
// exact source goes to that source alone). Entries keep their insertion
// order under one state; several may share a state. What they do prints
// to `lines`.
void expand_runtime_product_states(const Constraint& constraint, ParserStateMap& map, diag::Sink lines = {});
// After a commit: a map of source-state entries that hold, state for state,
// the same graphs with empty accumulators becomes the product state of
// those sources, when the constraint has one.
void coalesce_uniform_runtime_source_states(const Constraint& constraint, ParserStateMap& map,
                                            diag::Sink lines = {});

}  // namespace quenlor::runtime::commit
