// The names and the analysed grammar of a parser program's terminals when no
// grammar rules stand behind them: the static compile of a program and the
// template-boundary installation of a composition without a usable link
// grammar both read their terminals through this context.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "quenlor/glr/analysis/analyzed_grammar.h"

namespace quenlor::compiler::template_automata {

// "terminal_" followed by the id in decimal, for ids 0 .. count - 1.
std::vector<std::string> terminal_names(std::uint32_t count);

// An analysed grammar of `terminal_count` terminals named "terminal_{i}" and
// nothing else: no rules, no nonterminals, no special-token terminals, no
// direct-regular automaton.
glr::AnalyzedGrammar lexical_context(std::uint32_t terminal_count);

}  // namespace quenlor::compiler::template_automata
