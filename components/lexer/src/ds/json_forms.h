// Readers of the JSON forms of transition lists, automata and expressions
// from an already parsed document, for readers of enclosing documents.
#pragma once

#include <string>

#include "quenlor/base/json_forms.h"
#include "quenlor/base/json_value.h"
#include "quenlor/lexer/char_transitions.h"
#include "quenlor/lexer/dfa.h"
#include "quenlor/lexer/expr.h"
#include "quenlor/lexer/expr_record.h"

namespace quenlor::lexer::json {

// The lexer's readers name the document tree as their own.
using base::json::invalid_type;
using base::json::parse;
using base::json::read_document;
using base::json::read_bitset;
using base::json::read_u8set;
using base::json::struct_fields;
using base::json::unsigned_integer;
using base::json::Value;

Expected<CharTransitions, std::string> read_char_transitions(const Value& value);
Expected<DFA, std::string> read_dfa(const Value& value);

}  // namespace quenlor::lexer::json
