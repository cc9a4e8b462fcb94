// EBNF grammar text to the named grammar.
//
// A small line-oriented dialect: one rule per line (`name ::= body`, with
// `:=` or `:` as equivalent separators), quoted literals with escapes,
// bracketed character classes, `.` for any byte, `@token(N)` special tokens,
// grouping, `|` and the postfix `*`, `+`, `?`. The first rule is the start;
// names made only of uppercase letters, digits and `_` are terminal rules.
// Nothing is normalized here: the grammar goes to the passes and the
// lowering as read. Pure; any thread.
#pragma once

#include <string_view>

#include "quenlor/grammar/named_grammar.h"
#include "quenlor/invariant/expected.h"

namespace quenlor::grammar {

// The named grammar, or a grammar error with the front end's message.
Expected<NamedGrammar, Error> parse_ebnf_to_named(std::string_view text);

}  // namespace quenlor::grammar
