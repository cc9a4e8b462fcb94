// The steps the per-token road and the trie walk share: target collection
// over the dirty batch positions, suffix hashing and the per-state word.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>

#include "quenlor/invariant/elapsed.h"
#include "quenlor/terminal_dwa/vocab_equivalence/signature.h"

namespace quenlor::terminal_dwa::vocab_equiv::detail {

using Clock = std::chrono::steady_clock;
using ::quenlor::ms_since;

// Clears the token's target state, sized for a token of length `length`.
void reset_targets(Scratch& scratch, std::size_t length);
// Adds the targets of dirty position i (its groups' last positions).
void collect_position_targets(Scratch& scratch, std::size_t i);
// Whether the dense road refills the scratch's disallowed sets in place
// instead of copying them per token; the hashes are the same either way.
struct DenseReuse {
  bool slots = true;
  bool single_target = true;
};

// Hashes the suffixes every target position needs: the single-target fast
// path when it applies, else the general worklist procedure, or (`dense`)
// the same values by sweeps over the positions.
void hash_token_suffixes(const Dfa& dfa, std::string_view token, Scratch& scratch, bool dense,
                         DenseReuse reuse = {});
// The word of dirty position i from its current state; `clear` resets its
// last positions, group word and dirty flag while reading.
std::uint64_t dirty_word(const Dfa& dfa, Scratch& scratch, std::size_t i, std::size_t length, bool clear);
// The code of a walked entry (dead code for dead).
inline std::uint64_t entry_code(const Dfa& dfa, std::uint64_t q) {
  return q == kDeadState ? dfa.dead_code : dfa.state_codes[q];
}

}  // namespace quenlor::terminal_dwa::vocab_equiv::detail
