// The strict validator for user patterns.
//
// One left-to-right scan over the bytes, keeping the number of open groups
// and whether the last item can take a quantifier; the first failed check
// ends it with a fixed message. A pattern that passes the scan is then read
// by the parser, which must reach the end of the text: this catches patterns
// the scan accepts but the parser reads differently.
#include <charconv>

#include "automata/lexer/regex_internal.h"
#include "quenlor/lexer/regex.h"

namespace quenlor::lexer {
namespace regex {
namespace {

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

using Error = Unexpected<std::string>;

constexpr const char* LOOKAROUND =
    "lookaround, conditionals, inline flags, and other special regex groups are not supported";
constexpr const char* MALFORMED_REPETITION = "unterminated or malformed bounded regex repetition";

// A decimal bound at p, advancing p; false when it exceeds 64 bits.
bool read_bound(std::string_view t, std::size_t& p, std::uint64_t& value) {
  std::size_t end = p;
  while (end < t.size() && is_ascii_digit(t[end])) ++end;
  auto [ptr, ec] = std::from_chars(t.data() + p, t.data() + end, value);
  p = end;
  return ec == std::errc();
}

}  // namespace

Expected<std::size_t, std::string> require_hex(std::string_view text, std::size_t start, std::size_t count,
                                               std::string_view escape_name) {
  if (start + count > text.size()) return Error("incomplete " + std::string(escape_name) + " escape");
  for (std::size_t i = start; i < start + count; ++i) {
    if (!is_hex(text[i])) return Error("invalid " + std::string(escape_name) + " escape");
  }
  return start + count;
}

}  // namespace regex

Expected<void, std::string> validate_regular_regex(std::string_view t) {
  using regex::Error;
  const std::size_t n = t.size();
  std::size_t open_groups = 0;
  bool atom = false;
  std::size_t p = 0;
  while (p < n) {
    char c = t[p];
    switch (c) {
      case '^':
      case '$':
        return Error("regex anchors are not supported; QLOR regexes already use full-match semantics");
      case '(': {
        ++open_groups;
        atom = false;
        if (p + 1 >= n || t[p + 1] != '?') {
          ++p;
          break;
        }
        if (p + 2 >= n) return Error(regex::LOOKAROUND);
        std::size_t name = 0;
        if (t[p + 2] == ':') {
          p += 3;
          break;
        } else if (t[p + 2] == '<') {
          if (p + 3 < n && (t[p + 3] == '!' || t[p + 3] == '=')) return Error(regex::LOOKAROUND);
          name = p + 3;
        } else if (t[p + 2] == 'P' && p + 3 < n && t[p + 3] == '<') {
          name = p + 4;
        } else {
          return Error(regex::LOOKAROUND);
        }
        std::size_t close = t.find('>', name);
        if (close == std::string_view::npos) return Error("unterminated named regex group");
        if (close == name) return Error("empty named regex group");
        p = close + 1;
        break;
      }
      case '|':
        atom = false;
        ++p;
        break;
      case ')':
        if (open_groups == 0) return Error("unmatched ')' in regex");
        --open_groups;
        atom = true;
        ++p;
        break;
      case '*':
      case '+':
      case '?':
        if (!atom) return Error("postfix regex quantifier has no preceding atom");
        ++p;
        if (p < n && t[p] == '?') ++p;
        atom = false;
        break;
      case '[':
        ++p;
        for (;;) {
          if (p >= n) return Error("unterminated character class");
          if (t[p] == '\\') {
            if (p + 1 >= n) return Error("trailing backslash in character class");
            p += 2;
          } else if (t[p] == ']') {
            ++p;
            break;
          } else {
            ++p;
          }
        }
        atom = true;
        break;
      case '\\': {
        if (p + 1 >= n) return Error("trailing backslash in regex");
        char e = t[p + 1];
        if (regex::is_ascii_digit(e)) return Error("regex backreferences are not supported");
        if (!regex::is_letter(e) || std::string_view("dDsSwWnrt").find(e) != std::string_view::npos) {
          p += 2;
        } else if (e == 'x' || e == 'u' || e == 'U') {
          std::size_t count = e == 'x' ? 2 : e == 'u' ? 4 : 8;
          auto end = regex::require_hex(t, p + 2, count, std::string("\\") + e);
          if (!end) return Error(std::move(end.error()));
          p = *end;
        } else {
          return Error(std::string("unsupported regex escape \\") + e);
        }
        atom = true;
        break;
      }
      case '{': {
        if (!atom) return Error("bounded regex repetition has no preceding atom");
        std::size_t q = p + 1;
        if (q >= n || !regex::is_ascii_digit(t[q])) return Error("bounded regex repetition requires a lower bound");
        std::uint64_t min = 0;
        if (!regex::read_bound(t, q, min)) return Error("regex repetition bound is too large");
        std::uint64_t max = min;
        if (q < n && t[q] == ',') {
          ++q;
          if (q >= n) return Error(regex::MALFORMED_REPETITION);
          if (regex::is_ascii_digit(t[q])) {
            if (!regex::read_bound(t, q, max)) return Error("regex repetition bound is too large");
          } else {
            max = UINT64_MAX;  // no upper bound
          }
        }
        if (q >= n || t[q] != '}') return Error(regex::MALFORMED_REPETITION);
        if (max < min) {
          return Error("regex repetition upper bound " + std::to_string(max) + " is smaller than lower bound " +
                       std::to_string(min));
        }
        p = q + 1;
        if (p < n && t[p] == '?') ++p;
        atom = false;
        break;
      }
      case '}':
        return Error("unmatched '}' in regex");
      default:
        atom = true;
        ++p;
        break;
    }
  }
  if (open_groups > 0) return Error("unterminated '(' group in regex");
  regex::ParseResult parsed = regex::parse_alternation(t, 0, true);
  if (parsed.too_deep) return Error(regex::too_deep_message());
  if (parsed.stop != n) return Error("regex contains unsupported or malformed syntax");
  return {};
}

}  // namespace quenlor::lexer
