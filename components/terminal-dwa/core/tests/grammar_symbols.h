// Terminal and nonterminal symbols of the grammars the tests write by hand.
#pragma once

#include <cstdint>

#include "quenlor/grammar/grammar_def.h"

namespace quenlor::terminal_dwa::testing {

inline grammar::Symbol t(std::uint32_t id) { return grammar::Symbol::terminal(id); }
inline grammar::Symbol n(std::uint32_t id) { return grammar::Symbol::nonterminal(id); }

}  // namespace quenlor::terminal_dwa::testing
