// Shared message pieces and bounds of the grammar text front ends.
#include "import/front_end_text.h"

namespace quenlor::grammar::text {

std::string nesting_too_deep_message() {
  return "grammar text nests deeper than " + std::to_string(kMaxTextNesting) + " levels";
}

std::string rule_depth_problem(const std::string& rule_name, const GrammarExpr& body) {
  if (grammar_expr_depth(body) <= kMaxGrammarExprDepth) return {};
  return "expression of rule " + rule_name + " nests deeper than " + std::to_string(kMaxGrammarExprDepth) +
         " levels";
}

std::string byte_as_char(std::uint8_t b) {
  std::string out;
  append_utf8(out, b);
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool read_u64_digits(std::string_view text, std::size_t& pos, std::uint64_t& value) {
  value = 0;
  bool fits = true;
  for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos) {
    const std::uint64_t d = static_cast<std::uint64_t>(text[pos] - '0');
    if (value > (UINT64_MAX - d) / 10) fits = false;
    if (fits) value = value * 10 + d;
  }
  return fits;
}

std::string integer_too_large_message(std::string_view digits) {
  return "integer literal " + std::string(digits) + " does not fit in 64 bits";
}

}  // namespace quenlor::grammar::text
