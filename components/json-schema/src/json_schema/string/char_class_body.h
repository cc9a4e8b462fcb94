// A pattern character class over the JSON string body: the set of body texts
// that decode to one of its members.
//
// Members are written raw where the body character allows it (printable
// ASCII but the quotation mark and backslash, UTF-8 of non-ASCII), the
// characters JSON escapes by their canonical escape, and, where the mode
// admits them, \u escapes (ASCII members as \u00XX, others by hex-range
// patterns). The llguidance body character takes \u escapes of the controls
// and U+007F only, so there only those members get them. Every text a class
// accepts is thus one body character of its mode. The common shorthand classes (\d, \D, \s, \S, the dot) are
// recognised by probe characters so that they can become references to the
// shared pattern character terminals or their fixed regexes. A class holding
// U+03C0, U+4E2D and U+1F600 is taken as broad: it stands for every non-ASCII
// character but the non-ASCII white space (plus its own members).
//
// An empty class has no regex: the translation answers none and callers
// drop it, never handing the lexer a text for it.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "json_schema/entry/compat_mode.h"
#include "pattern/syntax.h"
#include "pattern/utf8_ranges.h"

namespace quenlor::json_schema {

// ---- Recognisers (probe characters; see the file comment) ----

bool is_dot_like_unicode_class(const pattern::CharClass& cls);
bool is_unicode_decimal_digit_class(const pattern::CharClass& cls);
bool is_unicode_non_decimal_digit_class(const pattern::CharClass& cls);
bool is_unicode_pattern_whitespace_class(const pattern::CharClass& cls);
bool is_unicode_pattern_non_whitespace_class(const pattern::CharClass& cls);
// Whether some class of the pattern, through every node kind, is a \S class.
bool hir_contains_pattern_non_whitespace_class(const pattern::Hir& hir);

// ---- The translation ----

// The body regex of `cls`; none for the empty class. `context` is 0 for
// string values, 1 or 2 for key patterns; `unicode_escapes` admits \u forms
// of non-ASCII members (full JSON mode, or context 2).
std::optional<std::string> lower_decoded_class_to_json_body_regex(const pattern::CharClass& cls,
                                                                  std::uint8_t context, bool unicode_escapes,
                                                                  JsonStringCompatMode mode);

// ---- Generators ----

// The \u escapes whose value lies in [lo, hi] (hi <= U+FFFF), hex letters in
// either case; none when lo > hi.
std::optional<std::string> json_unicode_escape_range_regex_string(std::uint32_t lo, std::uint32_t hi);
// The \u00XX escapes of a set of ASCII codes; none for the empty set.
std::optional<std::string> json_unicode_escape_regex_for_ascii_codes(const std::set<std::uint8_t>& codes);
// One UTF-8 byte-range sequence as \xHH and [\xHH-\xHH] pieces.
std::string utf8_sequence_to_regex_string(const pattern::Utf8Sequence& sequence);
// The bracket-class pieces of the raw-safe characters of [lo, hi] (ASCII).
void push_safe_raw_char_ranges(std::uint32_t lo, std::uint32_t hi, std::string& pieces);
// Every non-ASCII character but the 19 non-ASCII white-space code points.
const std::string& broad_non_ascii_regex();
// The \u escapes of the 25 white-space code points, of the surrogates, and
// of the non-ASCII decimal digits (below U+10000), hex letters in either
// case.
const std::string& pattern_whitespace_unicode_escapes_regex();
const std::string& surrogate_unicode_escapes_regex();
const std::string& non_ascii_digit_unicode_escapes_regex();

}  // namespace quenlor::json_schema
