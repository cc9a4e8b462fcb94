// Several tokenizers side by side under a new epsilon root, so that one
// tokenizer runs all of them at once: the tokenizer of a composed
// constraint, each part's terminals shifted by its offset into one global
// terminal domain; and the analysis union of two tokenizers over one shared
// terminal domain, in which analyses compare states of the two.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "quenlor/lexer/tokenizer/tokenizer.h"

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

struct AnalysisUnion {
  Tokenizer tokenizer;
  std::uint32_t first_offset = 1;   // the first tokenizer's state s is first_offset + s
  std::uint32_t second_offset = 1;  // 1 + the first tokenizer's state count
};
// The two tokenizers' states under a new root 0 with epsilon edges to both
// starts, terminals unshifted (each terminal's byte set is the union of the
// two). The root accepts nothing and may reach either start's futures. Rows
// stored packed or compressed are read into the copy; virtual runtimes are
// not carried. Different terminal counts are an invariant failure
// ("cross-tokenizer analysis requires one shared terminal-id domain").
AnalysisUnion disjoint_union_for_analysis(const Tokenizer& first, const Tokenizer& second);

}  // namespace quenlor::lexer
