// The lexer's regular-expression dialect: a lenient parser to expressions and
// a strict validator for patterns taken from users.
//
// Patterns always describe a whole terminal (full-match semantics). In byte
// mode every byte of the pattern is a literal byte and `.` means any byte; in
// UTF-8 mode non-ASCII characters are atoms of their own, `\u`/`\U` escapes
// exist, and `.`, negated classes, `\D`, `\S`, `\W` match exactly one UTF-8
// encoded scalar value.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "quenlor/invariant/expected.h"
#include "quenlor/lexer/expr.h"

namespace quenlor::lexer {

// Groups nested deeper than this are refused: the parser recurses once per
// group level and every consumer of the resulting tree recurses with it.
// This is only the stack guard, at the rule expression depth of the grammar
// model: the grammar front ends first bound a pattern's groups by
// QUENLOR_GRAMMAR_TEXT_MAX_NESTING. Trees of 3,000 levels still compile on a
// pool thread's stack; 4,096 do not.
inline constexpr std::size_t MAX_REGEX_GROUP_DEPTH = 1024;

// Parses a pattern; anything unreadable becomes literal bytes. Raises
// CompilationResourceLimit when groups nest deeper than MAX_REGEX_GROUP_DEPTH.
Expr parse_regex(std::string_view pattern, bool utf8);

// The deepest group level of a pattern as parse_regex reads it (0 without
// groups); MAX_REGEX_GROUP_DEPTH + 1 for anything deeper than the guard.
std::size_t regex_group_depth(std::string_view pattern);

// Reads \uHHHH, a surrogate pair \uHHHH\uHHHH, or \UHHHHHHHH at the backslash
// at `pos`: the scalar value and the position after the escape.
std::optional<std::pair<char32_t, std::size_t>> decode_unicode_escape(std::string_view text, std::size_t pos);

// Appends the UTF-8 encoding of scalar value `c` (at most 0x10FFFF).
void append_utf8(std::string& out, char32_t c);

// Checks a pattern against the dialect; the first problem as a message.
Expected<void, std::string> validate_regular_regex(std::string_view pattern);

}  // namespace quenlor::lexer
