// Lexer states that no token can tell apart: two states in one class give
// the same matched terminals, the same possible futures and the same dead
// ends at every byte of every string up to the horizon (the longest token),
// so a token lexes alike from either and a mask root may stand for both.
// A constraint keeps them once a mask has read them; the commit reads them
// there too, so the table sits below both.
#pragma once

#include <cstdint>
#include <vector>

namespace quenlor::runtime::dynamic_mask {

struct HorizonClasses {
  std::uint64_t tokenizer = 0;  // identity of the tokenizer they were read from
  std::uint64_t horizon = 0;
  // Class of each state below the tokenizer's state count; the start state,
  // states with epsilon moves and a runtime's states are classes of their
  // own, and a runtime's states past the count have none.
  std::vector<std::uint32_t> of_state;
};

}  // namespace quenlor::runtime::dynamic_mask
