// Shared message pieces and bounds of the grammar text front ends.
#include "import/front_end_text.h"

#include "grammar/switches.h"
#include "quenlor/invariant/invariant.h"

namespace quenlor::grammar::text {

TextNesting::TextNesting() : max_(detail::Settings::read().text_max_nesting) {}

bool TextNesting::enter() {
  if (depth_ >= max_) return false;
  ++depth_;
  return true;
}

bool TextNesting::admits_pattern(std::string_view pattern) const {
  const std::size_t groups = lexer::regex_group_depth(pattern);
  // The lexer's stack guard stops one pattern's groups whatever the bound,
  // so past it no setting helps and the refusal says so.
  if (groups > lexer::MAX_REGEX_GROUP_DEPTH) {
    fail_compilation_resource_limit("regex groups nest deeper than " + std::to_string(lexer::MAX_REGEX_GROUP_DEPTH) +
                                        " levels, the most " + detail::kMaxTextNestingVariable +
                                        " allows in one pattern",
                                    {detail::kMaxTextNestingVariable});
  }
  return depth_ + groups <= max_;
}

std::string TextNesting::too_deep_message() const {
  const std::string head = "grammar text nests deeper than " + std::to_string(max_) + " levels";
  if (max_ >= detail::kMaxTextNestingCeiling) return head + ", the most " + detail::kMaxTextNestingVariable + " allows";
  return head + " (raise " + detail::kMaxTextNestingVariable + " to allow more)";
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
