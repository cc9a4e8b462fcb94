// Whether a commit leaves a state's cached token mask valid.
//
// A commit moves the state to a new generation and so makes its cached mask
// stale, yet the new stacks often give the very same mask: a token read
// inside a string, a name or a comment moves the lexer to another state and
// leaves the parser stacks alone. Proving that is much cheaper than walking
// the vocabulary again. The proofs here run from cheap to dear:
//   1. identical maps: the same states with equal stack graphs;
//   2. projection match (dynamic backend): equal graphs under states that
//      the vocabulary's mask projection maps to one mask-tokenizer state;
//   3. parser-relative proof (dynamic backend, no virtual runtimes, no
//      composition): one entry differs only in its lexer state, its graph
//      is unguarded, and the two lexer states answer alike for the
//      terminals the graph admits, by a cached pair, by the terminals'
//      observation classes, or by stepping both states in lockstep down the
//      vocabulary trie within a step budget.
// Every doubt ends in "no", which only costs a mask computation. Proven
// pairs are remembered per state in `CommitBuffers::mask_eq_cache`.
#pragma once

#include <cstdint>

#include "quenlor/base/bitset.h"
#include "runtime/artifact/dynamic_mask_vocab.h"
#include "runtime/state/constraint_state.h"
#include "runtime/switches.h"

namespace quenlor::runtime::dynamic_mask {

// Whether the mask of `before` (the stacks the cached mask was computed
// for) is the mask of `state`'s stacks now. `state` is past the commit: its
// generation is already the new one. May add a pair to the state's
// equality cache; never touches the mask cache.
bool commit_mask_carries_over(ConstraintState& state, const ParserStateMap& before,
                              const CommitReuseSwitches& switches);
// The same for the stacks a commit's checkpoint kept; a shared counted run
// is put back into one map only for the parser-relative proof.
bool commit_mask_carries_over(ConstraintState& state, const ConstraintState::Checkpoint& before,
                              const CommitReuseSwitches& switches);

// The observation-class proof: lexer states `x` and `y` observe alike every
// terminal of `admitted` they can still match (each such terminal has equal
// non-zero classes at both). On success the pair is added to `buffers`'
// equality cache under `admitted`.
bool try_terminal_observation_quotient_commit_reuse(const artifact::DynamicMaskVocab& vocab,
                                                    const lexer::Tokenizer& tokenizer, std::uint32_t x,
                                                    std::uint32_t y, const base::BitSet& admitted,
                                                    CommitBuffers& buffers);

}  // namespace quenlor::runtime::dynamic_mask
