// `const` and `enum`: the exact JSON values a node admits, written as
// grammar expressions in the fixed layout and filtered by the node's other
// keywords before they are lowered.
//
// Numbers match textually: a value is admitted only in the one form its JSON
// text takes here (1.0 stays "1.0", the float 1e16 is "1e+16"), never in an
// equal but differently written form. The value tests evaluate a parsed
// value against schema nodes directly (no grammar); `$ref` cycles count as
// satisfied. The Lowerer methods live in lower.h; these are the free parts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json_schema/load/ast.h"
#include "json_schema/load/json.h"
#include "quenlor/grammar/named_grammar.h"
#include "quenlor/invariant/expected.h"

namespace quenlor::json_schema {

// `text` with every meta character of the lexer's regex dialect
// (\\ . + * ? ( ) | [ ] { } ^ $ # & - ~) behind a backslash.
std::string regex_escape(std::string_view text);

// A float in the shortest form that reads back as the same double: plain
// notation when the decimal exponent lies in -5..15 (an integral value gets
// ".0"), else "d[.ddd]e+X" / "e-X" without leading exponent zeros; "null"
// when not finite.
std::string json_float_text(double value);

// The JSON text of a scalar as literals write it: floats as above, integers
// in decimal, strings quoted with the writer's escapes (containers are
// written member by member by the lowering).
std::string json_literal_text(const JsonValue& value);

// Values other than numbers pass. Integral when `integer` is set; bounds
// compared as doubles; a multiple when the quotient is within 1e-9 of an
// integer.
bool number_value_satisfies_schema(const JsonValue& value, const NumberSchema& number);

// The quoted texts of a string enum large enough for one literal terminal
// (64 values, or 1024 bytes of quoted text, after the node's string
// keywords filtered them); none when the node says anything beyond strings
// or the enum is smaller. Errors are those of the string value test, whose
// patterns nest at most `max_nesting` levels.
Expected<std::optional<std::vector<std::string>>, std::string> large_string_enum_literals(
    const SchemaAssertions& assertions, const std::vector<const JsonValue*>& values, std::uint64_t max_nesting);

// Two or more strings as one opening quote followed by the choice of the
// rest of each quoted text; none otherwise.
std::optional<grammar::GrammarExpr> factored_small_string_enum_expr(const std::vector<const JsonValue*>& values);

}  // namespace quenlor::json_schema
