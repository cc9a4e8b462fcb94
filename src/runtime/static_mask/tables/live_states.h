// Per terminal, the tokenizer states from which that terminal can still be
// matched or completed: a state is live for t when some state of its
// epsilon closure matches t or has t among its possible futures.
#pragma once

#include <cstdint>
#include <vector>

#include "quenlor/lexer/tokenizer/tokenizer.h"

namespace quenlor::runtime::static_mask {

// T ascending, duplicate-free lists (T = the tokenizer's terminal count).
std::vector<std::vector<std::uint32_t>> compute_terminal_live_states(const lexer::Tokenizer& tokenizer);
// Fills `live` unless it already holds one list per terminal.
void ensure_terminal_live_states(const lexer::Tokenizer& tokenizer, std::vector<std::vector<std::uint32_t>>& live);

}  // namespace quenlor::runtime::static_mask
