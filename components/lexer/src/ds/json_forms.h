// Readers of the JSON forms of bit sets, byte sets and transition lists from
// an already parsed document, for readers of enclosing documents.
#pragma once

#include <string>

#include "ds/json_value.h"
#include "quenlor/lexer/bitset.h"
#include "quenlor/lexer/char_transitions.h"
#include "quenlor/lexer/dfa.h"
#include "quenlor/lexer/expr.h"
#include "quenlor/lexer/u8set.h"

namespace quenlor::lexer::json {

Expected<BitSet, std::string> read_bitset(const Value& value);
Expected<U8Set, std::string> read_u8set(const Value& value);
Expected<CharTransitions, std::string> read_char_transitions(const Value& value);
Expected<DFA, std::string> read_dfa(const Value& value);
Expected<Expr, std::string> read_expr(const Value& value);

}  // namespace quenlor::lexer::json
