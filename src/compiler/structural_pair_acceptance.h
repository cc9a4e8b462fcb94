// When a compile takes the synthesized side of a structural tokenizer pair,
// and the quotient it reads the full side through when the token-quotient
// compile is off. One rule for every compile that accepts pairs.
#pragma once

#include <cstdint>

#include "quenlor/artifact/equiv_types.h"
#include "quenlor/terminal_dwa/vocab_exact_certification.h"

namespace quenlor::compiler {

// Whether a synthesized tokenizer of `synthesized` states saves enough of a
// full one of `full` states to pay for the map and the later work: a small
// one that saves anything (at most 20,000 states), a large gain (10,000
// states saved and at most half the size; above 100,000 states only with
// `allow_large`), or at most an eighth of the size within 250,000 states.
bool structural_pair_accepted(std::uint64_t full, std::uint64_t synthesized, bool allow_large);

// The full states grouped by the synthesized state they map to, classes
// numbered by first appearance in full-state order. An entry at or past
// `synthesized_states` stops with "certified synthesized state is in range".
struct TokenQuotient {
  artifact::ManyToOneIdMap map;
  std::uint32_t classes = 0;
};
TokenQuotient token_quotient_of(const terminal_dwa::CertifiedFullToSynthesizedStateMap& state_map,
                                std::uint32_t synthesized_states);

}  // namespace quenlor::compiler
