// Commit in the scoped coordinate of a composed constraint
// (`uses_scoped_state_coordinate`): tokenizer states are the layout's scoped
// states, each run by its leaf constraint's own tokenizer; completed
// terminals are scoped terminals (the root's terminal count plus the leaf
// terminal coordinate), which the composed template parser takes as its
// views; after a terminal each leaf's part of the stacks restarts at that
// leaf's reset state.
//
// The exact path (the dynamic mask engine over the offset union of the
// component tokenizers) reads the union's coordinate. Its union numbers leaf
// i's state q as base(i) + q, where base(i) adds, per component on the path
// from the root to the leaf, one for the union's own root state and the
// component's tokenizer-state offset; its terminals are the scoped ones less
// the root's terminal count, and its one reset state is the union's root 0.
// `exact_path_state_map` gives a scoped map in those terms.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include <absl/functional/function_ref.h>

#include "quenlor/base/bitset.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"
#include "runtime/constraint/constraint.h"
#include "runtime/commit/commit_buffers.h"
#include "runtime/constraint/token_queries.h"

namespace quenlor::runtime::commit {

// The scoped terminals a scoped tokenizer state may still complete; empty
// for a state outside every leaf.
base::BitSet scoped_future_terminals(const Constraint& constraint, std::uint32_t state);
// The number of scoped terminals: the root's terminals and every leaf's.
std::uint32_t scoped_terminal_count(const Constraint& constraint);
// A scoped state at which its leaf's tokenizer restarts.
bool is_scoped_reset_state(const Constraint& constraint, std::uint32_t state);
// Whether a scoped terminal is its leaf's ignore terminal.
bool is_scoped_ignore_terminal(const Constraint& constraint, std::uint32_t terminal);

// The scans of tokenizer_scan.h from a scoped state, run in the state's leaf
// and answered in scoped states and terminals. A state outside every leaf,
// or a result outside the layout, fails the reusable scan and gives the
// small scan an empty result.
bool execute_scoped_tokenizer_reusable(const Constraint& constraint, std::span<const std::uint8_t> bytes,
                                       std::uint32_t start, ReusableTokenizerExecScratch& scratch);
lexer::TokenizerExecResult execute_scoped_tokenizer_small(const Constraint& constraint,
                                                          std::span<const std::uint8_t> bytes, std::uint32_t start);

// The stacks split by active leaf, each part under its leaf's reset state;
// false when a top state lies outside every leaf or a leaf has no reset
// state (parts already handed over stay).
bool for_each_scoped_reset_part(const Constraint& constraint, const ParserGss& stacks,
                                absl::FunctionRef<void(std::uint32_t, ParserGss)> f);

// The map the exact path computes masks for: keys and accumulator pairs in
// the union's coordinate, every reset state merged at the union's root.
ParserStateMap exact_path_state_map(const Constraint& constraint, const ParserStateMap& scoped);
// The inverse, for maps built in the union's coordinate of a constraint
// that keeps its own states scoped (a composed component seen from its
// parent's union): the root's stacks split by active leaf under the leaves'
// reset states.
ParserStateMap scoped_state_map_from_exact_path(const Constraint& constraint, const ParserStateMap& exact);

}  // namespace quenlor::runtime::commit
