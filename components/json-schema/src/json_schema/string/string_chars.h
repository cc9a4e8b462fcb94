// One decoded character of a JSON string as the JSON text of a string body
// writes it, and the body character itself.
//
// A pattern speaks about decoded characters, the grammar reads the JSON text:
// a character may be written raw (UTF-8), as a short escape or as a \u escape.
// Its canonical form is what the JSON writer produces (quotation mark and
// backslash escaped, the five short escapes for their controls, \u00xx for
// the other controls, everything else raw, the slash and U+007F included).
// The pattern-literal forms add the \u escape in full JSON mode wherever the
// body character admits it; the llguidance mode keeps the writer's form.
//
// Every regex text here is in the lexer's dialect and pure ASCII: non-ASCII
// bytes are written as \xHH, so a text never depends on how the lexer reads
// raw UTF-8. Nothing here keeps state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json_schema/entry/compat_mode.h"
#include "quenlor/grammar/named_grammar.h"

namespace quenlor::json_schema {

// The rule of one character inside a JSON string.
inline constexpr char kStringChar[] = "JSON_STRING_CHAR";

// ---- Hex digits ----

// A digit 0-9, or the bracket class of a letter's two cases ("[Aa]").
// Values above 15 are internal errors.
std::string hex_digit_exact_regex(std::uint32_t value);
// The same as a bare fragment for use inside larger texts.
std::string ascii_hex_digit_regex_fragment(std::uint32_t value);
// The same as an expression: the digit literal, or the choice of the two
// one-letter literals.
grammar::GrammarExpr exact_hex_digit_expr(std::uint32_t value);

// ---- Single characters ----

// Regex text of `text` where every byte is itself: punctuation gets a
// backslash, letters and digits stay, other bytes become \xHH.
std::string escape_regex_literal(std::string_view text);

// The writer's JSON form of `cp` (no quotation marks), as bytes.
std::string canonical_json_char(std::uint32_t cp);
// Regex of the canonical form; the slash also as "\/" in full JSON mode.
std::string json_body_char_regex_for_decoded_char(std::uint32_t cp, JsonStringCompatMode mode);
// A literal character of a pattern: the canonical form and, in full JSON
// mode for a character below U+10000 that is no control, quotation mark,
// backslash or U+007F, its \u escape in either hex case. U+007F, which no
// body character takes raw, is \u007f in either hex case, in both modes.
std::string json_body_char_regex_for_pattern_literal(std::uint32_t cp, JsonStringCompatMode mode);
grammar::GrammarExpr json_body_char_expr_for_pattern_literal(std::uint32_t cp, JsonStringCompatMode mode);
// One byte of a plain anchored ASCII literal pattern: the byte (the slash
// also escaped in full JSON mode), plus its \u00XX escape in full JSON mode
// or for the first character.
grammar::GrammarExpr plain_ascii_pattern_char_expr(std::uint8_t byte, JsonStringCompatMode mode, bool first);

// ---- The body character ----

// The 25 white-space code points of the pattern shorthand \s, in the order
// the white-space terminal lists them.
inline constexpr std::uint32_t kPatternWhitespace[] = {
    0x20,   0x0A,   0x0D,   0x09,   0x0B,   0x0C,   0x85,   0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003,
    0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};

// The body character of every character but line feed: the body character
// without "\n" and without the \u escape of U+000A. Context 2 (empty key
// patterns) writes the llguidance form with an unfinished \u escape at the
// end of the text instead.
std::string json_dot_char_regex(JsonStringCompatMode mode, std::uint8_t context = 0);

// "(?:C)" with its count: "*", "+", "{m,}", "{m}" or "{m,M}".
std::string bounded_json_string_body_regex(std::string_view body_char, std::uint64_t min,
                                           std::optional<std::uint64_t> max);

}  // namespace quenlor::json_schema
