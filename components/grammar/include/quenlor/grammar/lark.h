// Lark grammar text to the named grammar.
//
// A subset of the Lark notation: rule and terminal definitions (lowercase
// names are rules, uppercase names terminals), alternatives that may continue
// on following lines with a leading `|`, string literals and `"a".."z"`
// ranges, `/regex/`, `@token(N)`, grouping, `[optional]`, `*`, `+`, `?`,
// `~ n` and `~ n..m`, and `%ignore`. Priorities, `?`/`!` rule prefixes and
// `-> alias` are read and dropped; other `%` directives are skipped.
// Normalization then checks references, refuses cycles among terminals and
// decides which terminal rules survive. Pure apart from the environment
// variables it reads at each call; any thread.
#pragma once

#include <string_view>

#include "quenlor/grammar/named_grammar.h"
#include "quenlor/invariant/expected.h"

namespace quenlor::grammar {

// Parsing and normalization, then (unless QUENLOR_ENABLE_RIGHT_LINEAR_
// COMPRESSION switches it off) right-linear compression of the grammar.
Expected<NamedGrammar, Error> parse_lark_to_named(std::string_view text);

// Parsing and normalization only.
Expected<NamedGrammar, Error> parse_lark_to_named_uncompressed(std::string_view text);

// Checks a Lark-shaped named grammar's references and terminal cycles and
// settles its terminal rules; the message of the first failure otherwise.
Expected<NamedGrammar, std::string> normalize_lark_named(NamedGrammar grammar);

}  // namespace quenlor::grammar
