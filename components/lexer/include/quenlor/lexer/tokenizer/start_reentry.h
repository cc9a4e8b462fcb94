// Whether an automaton re-enters its start: start-state isolation copies
// the states of the start's epsilon closure exactly when a byte, or an
// epsilon edge from outside the closure, leads back into it.
#pragma once

#include "quenlor/lexer/tokenizer/compressed_segment.h"
#include "quenlor/lexer/dfa.h"

namespace quenlor::lexer {

// `segment`, when given, holds the byte transitions of the states it covers.
bool start_closure_reentered(const DFA& dfa, const CompressedTransitionSegment* segment = nullptr);

}  // namespace quenlor::lexer
