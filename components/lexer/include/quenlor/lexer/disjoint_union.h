// Several tokenizers side by side under a new epsilon root, so that one
// tokenizer runs all of them at once: the tokenizer of a composed
// constraint. Each part's terminals are shifted by its offset into one
// global terminal domain.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "quenlor/lexer/tokenizer.h"

namespace quenlor::lexer {

// The union and, per part in order, the state at which its state 0 was
// placed. State 0 is the new root with an epsilon edge to each part's root;
// part i's state s becomes roots[i] + s. Compressed segments move with their
// part; packed transitions and metadata are read into the union's DFA.
// Virtual runtimes are not carried (callers refuse such parts). Offsets past
// u32 are invariant failures ("merged tokenizer terminal ID overflow" and the
// segment offset texts).
std::pair<Tokenizer, std::vector<std::uint32_t>> disjoint_union_with_terminal_offsets(
    std::span<const std::pair<const Tokenizer*, std::uint32_t>> parts);

}  // namespace quenlor::lexer
