// The tokenizer run that starts every byte commit.
//
// The committed bytes run through the constraint's tokenizer from the
// tokenizer state (or states) a sequence holds. The answer has two halves:
// the states reached after the last byte (the text ends inside a terminal
// those states are matching) and, per terminal completed inside the bytes,
// its longest completion (width and the state it ended in). Commit then
// advances parser stacks by those terminals and restarts the lexer behind
// them.
//
// The reusable scan works only inside the fixed buffers of a
// `ReusableTokenizerExecScratch` and answers false as soon as a set would
// outgrow them, so the caller can take the allocating route; the small scan
// allocates its result and never gives up. The constraint is only read.
#pragma once

#include <cstdint>
#include <span>

#include "quenlor/lexer/tokenizer/tokenizer.h"
#include "runtime/constraint/constraint.h"
#include "runtime/commit/commit_buffers.h"
#include "runtime/constraint/token_queries.h"

namespace quenlor::runtime::commit {

// Runs `bytes` from `start`. True: end states ascending in `scratch.states`,
// longest completions in `scratch.matches` (one per terminal, ordered by
// width). False: a bound was hit or the start cannot be seeded; the scratch
// then holds anything.
bool execute_tokenizer_reusable(const Constraint& constraint, std::span<const std::uint8_t> bytes,
                                std::uint32_t start, ReusableTokenizerExecScratch& scratch);
bool execute_tokenizer_reusable_from_states(const Constraint& constraint, std::span<const std::uint8_t> bytes,
                                            std::span<const std::uint32_t> starts,
                                            ReusableTokenizerExecScratch& scratch);
// The allocating scan of `bytes` from `start`.
lexer::TokenizerExecResult execute_tokenizer_from_state_small(const Constraint& constraint,
                                                              std::span<const std::uint8_t> bytes,
                                                              std::uint32_t start);

}  // namespace quenlor::runtime::commit
