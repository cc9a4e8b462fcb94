#include "quenlor/invariant/debug_quote.h"

#include <cstdio>

namespace quenlor {

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '\0') {
      out += "\\0";
    } else {
      append_debug_escaped(out, c);
    }
  }
  out += '"';
  return out;
}

void append_debug_escaped(std::string& out, unsigned char c) {
  if (const char* escape = short_escape(c)) {
    out += escape;
  } else if (c < 0x20 || c == 0x7f) {
    char buf[12];
    std::snprintf(buf, sizeof buf, "\\u{%x}", c);
    out += buf;
  } else {
    out += static_cast<char>(c);
  }
}

}  // namespace quenlor
