// The words of the grammars the tests write by hand: the grammar types and
// terminal and nonterminal symbols. A test takes them with
// `using namespace testing::grammar_words`.
#pragma once

#include <cstdint>

#include "quenlor/grammar/grammar_def.h"

namespace quenlor::terminal_dwa::testing::grammar_words {

using grammar::DirectRegularAutomaton;
using grammar::GrammarDef;
using grammar::Rule;
using grammar::Symbol;
using grammar::Terminal;

inline grammar::Symbol t(std::uint32_t id) { return grammar::Symbol::terminal(id); }
inline grammar::Symbol n(std::uint32_t id) { return grammar::Symbol::nonterminal(id); }

}  // namespace quenlor::terminal_dwa::testing::grammar_words
