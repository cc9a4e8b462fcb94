// Single-character JSON forms, hex digits and the dot character.
#include "json_schema/string/string_chars.h"

#include <cstdio>

#include "json_schema/lower/lower.h"
#include "pattern/utf8.h"
#include "quenlor/invariant/invariant.h"

namespace quenlor::json_schema {
namespace {

using G = grammar::GrammarExpr;

bool is_alnum(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string hex_byte(unsigned char c) {
  char buf[5];
  std::snprintf(buf, sizeof buf, "\\x%02x", c);
  return buf;
}

std::string lower_hex4(std::uint32_t cp) {
  char buf[5];
  std::snprintf(buf, sizeof buf, "%04x", cp);
  return buf;
}

// A character whose \u escape a pattern literal may also be written as.
bool takes_unicode_escape(std::uint32_t cp) { return cp >= 0x20 && cp < 0x10000 && cp != '"' && cp != '\\' && cp != 0x7F; }

// The writer leaves U+007F raw, but no body character is a raw DEL (both
// modes take it only as \u007f), so a pattern's DEL is written that way:
// raw, it could never meet a length bound or any other body-character road.
constexpr std::uint32_t kDel = 0x7F;

// The raw pieces of the body character: printable ASCII but the quotation
// mark and the backslash, and well-formed UTF-8 without surrogates.
constexpr char kRawPieces[] =
    R"([\x20-\x21\x23-\x5B\x5D-\x7E]|[\xC2-\xDF][\x80-\xBF]|\xE0[\xA0-\xBF][\x80-\xBF]|)"
    R"([\xE1-\xEC\xEE-\xEF][\x80-\xBF]{2}|\xED[\x80-\x9F][\x80-\xBF]|\xF0[\x90-\xBF][\x80-\xBF]{2}|)"
    R"([\xF1-\xF3][\x80-\xBF]{3}|\xF4[\x80-\x8F][\x80-\xBF]{2})";
// The escapes of every character but line feed.
constexpr char kDotFullEscapes[] =
    R"(\\["/\\bfrt]|\\u(?:[1-9A-Fa-f][0-9A-Fa-f]{3}|0[1-9A-Fa-f][0-9A-Fa-f]{2}|00[1-9A-Fa-f][0-9A-Fa-f]|000[0-9B-Fb-f]))";
constexpr char kDotCompatEscapes[] = R"(\\["\\bfrt]|\\u00(?:0[0-9B-Fb-f]|1[0-9A-Fa-f]|7[Ff]))";
constexpr char kDotEmptyKeyEscapes[] = R"(\\["/\\bft]|\\u(?:[0-9A-Fa-f]{0,3})?$)";

}  // namespace

std::string hex_digit_exact_regex(std::uint32_t value) {
  if (value > 15) fail_internal_invariant("internal error: entered unreachable code: hex digit out of range");
  if (value < 10) return std::string(1, static_cast<char>('0' + value));
  const char upper = static_cast<char>('A' + value - 10);
  return std::string{'[', upper, static_cast<char>(upper + 32), ']'};
}

std::string ascii_hex_digit_regex_fragment(std::uint32_t value) {
  if (value > 15) {
    fail_internal_invariant("internal error: entered unreachable code: hex nibble out of range: " +
                            std::to_string(value));
  }
  return hex_digit_exact_regex(value);
}

G exact_hex_digit_expr(std::uint32_t value) {
  if (value > 15) fail_internal_invariant("internal error: entered unreachable code: hex digit out of range");
  if (value < 10) return G::literal(std::string(1, static_cast<char>('0' + value)));
  const char upper = static_cast<char>('A' + value - 10);
  return G::choice({G::literal(std::string(1, upper)), G::literal(std::string(1, static_cast<char>(upper + 32)))});
}

std::string escape_regex_literal(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (c >= 0x80 || c < 0x20 || c == 0x7F) {
      out += hex_byte(c);
    } else if (is_alnum(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::string canonical_json_char(std::uint32_t cp) {
  switch (cp) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case 0x08: return "\\b";
    case 0x0C: return "\\f";
    case 0x0A: return "\\n";
    case 0x0D: return "\\r";
    case 0x09: return "\\t";
    default: break;
  }
  if (cp < 0x20) return "\\u" + lower_hex4(cp);
  std::string out;
  pattern::utf8::append(out, cp);
  return out;
}

std::string json_body_char_regex_for_decoded_char(std::uint32_t cp, JsonStringCompatMode mode) {
  const std::string canonical = escape_regex_literal(canonical_json_char(cp));
  if (cp == '/' && mode == JsonStringCompatMode::Full) return "(?:" + canonical + "|\\\\\\/)";
  return canonical;
}

std::string json_body_char_regex_for_pattern_literal(std::uint32_t cp, JsonStringCompatMode mode) {
  if (cp == kDel) return "\\\\u007[Ff]";
  std::string canonical = json_body_char_regex_for_decoded_char(cp, mode);
  if (mode != JsonStringCompatMode::Full || !takes_unicode_escape(cp)) return canonical;
  std::string escape = "\\\\u";
  for (int shift = 12; shift >= 0; shift -= 4) escape += hex_digit_exact_regex((cp >> shift) & 0xF);
  return "(?:" + canonical + "|" + escape + ")";
}

G json_body_char_expr_for_pattern_literal(std::uint32_t cp, JsonStringCompatMode mode) {
  if (cp == kDel) return G::sequence({G::literal("\\u007"), exact_hex_digit_expr(0xF)});
  const bool full = mode == JsonStringCompatMode::Full;
  G canonical = G::literal(canonical_json_char(cp));
  if (cp == '/' && full) canonical = G::choice({std::move(canonical), G::literal("\\/")});
  if (!full || !takes_unicode_escape(cp)) return canonical;
  std::vector<G> escape{G::literal("\\u")};
  for (int shift = 12; shift >= 0; shift -= 4) escape.push_back(exact_hex_digit_expr((cp >> shift) & 0xF));
  return G::choice({std::move(canonical), G::sequence(std::move(escape))});
}

G plain_ascii_pattern_char_expr(std::uint8_t byte, JsonStringCompatMode mode, bool first) {
  const bool full = mode == JsonStringCompatMode::Full;
  G base = G::literal(std::string(1, static_cast<char>(byte)));
  if (byte == '/' && full) base = G::choice({std::move(base), G::literal("\\/")});
  if (!full && !first) return base;
  return G::choice({std::move(base), G::sequence({G::literal("\\u00"), exact_hex_digit_expr(byte >> 4),
                                                  exact_hex_digit_expr(byte & 0xF)})});
}

std::string json_dot_char_regex(JsonStringCompatMode mode, std::uint8_t context) {
  const char* escapes = mode == JsonStringCompatMode::Full ? kDotFullEscapes
                        : context == 2                       ? kDotEmptyKeyEscapes
                                                             : kDotCompatEscapes;
  return std::string("(?:") + kRawPieces + "|" + escapes + ")";
}

std::string bounded_json_string_body_regex(std::string_view body_char, std::uint64_t min,
                                           std::optional<std::uint64_t> max) {
  std::string g = "(?:" + std::string(body_char) + ")";
  if (!max) {
    if (min == 0) return g + "*";
    if (min == 1) return g + "+";
    return g + "{" + std::to_string(min) + ",}";
  }
  if (min == *max) return g + "{" + std::to_string(min) + "}";
  return g + "{" + std::to_string(min) + "," + std::to_string(*max) + "}";
}

}  // namespace quenlor::json_schema
