// The FAST_RUNTIME road of a parser program: a constraint for the static
// engine whose parser DWA is precomputed from the vocabulary's terminal DWA
// and one deterministic action automaton per terminal
// (compiler/template_automata/). A program has no grammar rules, so the terminal
// DWA and the template composition read a lexical context instead: an
// analysed grammar that knows only the terminals.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "compiler/template_automata/lexical_context.h"
#include "quenlor/error.h"
#include "quenlor/finite_automata/dfa.h"
#include "quenlor/glr/analysis/analyzed_grammar.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"
#include "quenlor/vocab/vocab.h"
#include "runtime/constraint/constraint.h"

namespace quenlor::template_parser {
class ParserProgram;
}

namespace quenlor::template_parser::static_compile {

using compiler::template_automata::lexical_context;

// Per terminal the action DFA of its template, all charged to one budget in
// ascending terminal order. Errors: "missing selected terminal relation {}",
// "terminal {}: {}" around the budget's full display text.
Result<std::map<std::uint32_t, finite_automata::DFA>> action_dfas(const ParserProgram& program);

Result<runtime::Constraint> compile(const ParserProgram& program, lexer::Tokenizer tokenizer,
                                    std::optional<std::uint32_t> ignore_terminal, const vocab::Vocab& vocab,
                                    std::vector<runtime::SpecialTokenTerminal> special_token_terminals);

}  // namespace quenlor::template_parser::static_compile
