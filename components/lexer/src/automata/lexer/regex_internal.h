// Internal operations of the regular-expression parser, shared with the
// validator and the tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quenlor/invariant/expected.h"
#include "quenlor/lexer/expr.h"

namespace quenlor::lexer::regex {

base::U8Set digit_set();
base::U8Set space_set();
base::U8Set word_set();

struct ParseResult {
  Expr expr;
  std::size_t stop;     // one past the end when a `{` quantifier ran off the text
  bool too_deep = false;  // groups nested beyond MAX_REGEX_GROUP_DEPTH
  std::size_t deepest = 0;  // the deepest group level read
};

// Parses an alternation from `pos`; stops at the end, or at an unconsumed `)`.
ParseResult parse_alternation(std::string_view text, std::size_t pos, bool utf8);

// The message for patterns nested beyond MAX_REGEX_GROUP_DEPTH.
std::string too_deep_message();

// One UTF-8 encoded scalar not in the excluded ASCII bytes (the `.` of UTF-8
// mode when nothing is excluded): a nine-row choice of well-formed encodings.
Expr utf8_aware_negated_ascii_class(base::u128 excluded_ascii);

// Scalar ranges, both ends included, decomposed into UTF-8 byte sequences.
Expr utf8_range_expr(char32_t start, char32_t end);
Expr positive_utf8_class_expr(const base::U8Set& bytes, const std::vector<std::pair<char32_t, char32_t>>& ranges);

// The validator's digit check for \x, \u, \U; the position after the digits.
Expected<std::size_t, std::string> require_hex(std::string_view text, std::size_t start, std::size_t count,
                                               std::string_view escape_name);

}  // namespace quenlor::lexer::regex
