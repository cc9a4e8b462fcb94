// How many bytes a grammar's long literals and pattern chains hold: what the
// static roads' literal bound counts before any tokenizer state is built.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quenlor/grammar/grammar_def.h"
#include "quenlor/grammar/named_grammar.h"

namespace quenlor::grammar {

// The bytes of the grammar's literals of at least `min_bytes` each, plus the
// atoms of its patterns' unrepeated chains of at least `min_bytes` atoms, over
// every rule body and the symbol tables of its expression automata.
std::uint64_t long_literal_bytes(const NamedGrammar& grammar, std::size_t min_bytes);

// The same count over a flat grammar's terminals: its literals, its patterns'
// chains, and the byte sequences inside its lexer expressions.
std::uint64_t long_literal_bytes(const GrammarDef& grammar, std::size_t min_bytes);

}  // namespace quenlor::grammar
