// The FAST_RUNTIME road of a parser program: a constraint for the static
// engine whose parser DWA is precomputed from the vocabulary's terminal DWA
// and one deterministic action automaton per terminal.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "quenlor/error.h"
#include "quenlor/lexer/tokenizer.h"
#include "quenlor/vocab/vocab.h"
#include "runtime/constraint/constraint.h"

namespace quenlor::template_parser {
class ParserProgram;
}

namespace quenlor::template_parser::static_compile {

Result<runtime::Constraint> compile(const ParserProgram& program, lexer::Tokenizer tokenizer,
                                    std::optional<std::uint32_t> ignore_terminal, const vocab::Vocab& vocab,
                                    std::vector<runtime::SpecialTokenTerminal> special_token_terminals);

}  // namespace quenlor::template_parser::static_compile
