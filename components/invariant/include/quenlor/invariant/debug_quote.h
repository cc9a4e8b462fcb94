// Strings as debug texts show them, for messages that name user input.
#pragma once

#include <string>
#include <string_view>

namespace quenlor {

// The text in double quotes with \" \\ \n \r \t \0 escaped and \u{..} for
// other control characters; other bytes (UTF-8 included) pass through.
std::string debug_quote(std::string_view text);

// The two-character escapes that debug texts, JSON strings and the reports'
// byte strings share: \" \\ \n \r \t for the quote, the backslash, a
// newline, a carriage return and a tab; null for any other byte, which each
// form escapes in its own way.
inline const char* short_escape(unsigned char c) {
  switch (c) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    default: return nullptr;
  }
}

// One byte as debug texts show it: short_escape's five, \u{..} (lowercase
// hex) for other control characters, NUL included, and the byte itself
// otherwise.
void append_debug_escaped(std::string& out, unsigned char c);

// Numbers as messages and debug texts list them: "[3, 7]" (`open` and
// `close` around, ", " between), in the range's order.
template <typename Numbers>
std::string debug_number_list(const Numbers& numbers, std::string_view open = "[", std::string_view close = "]") {
  std::string out(open);
  bool first = true;
  for (const auto n : numbers) {
    if (!first) out += ", ";
    first = false;
    out += std::to_string(n);
  }
  out += close;
  return out;
}

}  // namespace quenlor
