// Lexer states that no token can tell apart: two states in one class give
// the same matched terminals, the same possible futures and the same dead
// ends at every byte of every string up to the horizon (the longest token),
// so a token lexes alike from either and a mask root may stand for both.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "quenlor/lexer/tokenizer/tokenizer.h"

namespace quenlor::runtime::dynamic_mask {

struct HorizonClasses {
  std::uint64_t tokenizer = 0;  // identity of the tokenizer they were read from
  std::uint64_t horizon = 0;
  // Class of each state below the tokenizer's state count; the start state,
  // states with epsilon moves and a runtime's states are classes of their
  // own, and a runtime's states past the count have none.
  std::vector<std::uint32_t> of_state;
};

// The classes after `horizon` rounds of refinement (fewer when the
// partition settles first); none for a zero horizon, or when the rounds
// (counted as at least 16) could examine more than `max_work` states and
// transitions, or their first keys more than `max_work` words.
std::optional<HorizonClasses> horizon_classes(const lexer::Tokenizer& tokenizer, std::uint64_t horizon,
                                              std::uint64_t max_work);

}  // namespace quenlor::runtime::dynamic_mask
