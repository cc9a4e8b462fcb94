// A structural scan of a Python-notation pattern: groups, classes, escapes
// and quantifiers, tracking whether the previous item can take a quantifier.
// It stops at the first construct whose lenient reading differs from the
// author's (see regex_fidelity.h); everything else is left to the lowering.
#include "import/regex_fidelity.h"

#include <cstdint>

#include "import/front_end_text.h"
#include "quenlor/lexer/regex.h"

namespace quenlor::grammar::text {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The escape at the backslash at `p`: empty and `next` behind it, or why it
// is misread.
std::string escape_problem(std::string_view t, std::size_t p, bool in_class, std::size_t& next) {
  if (p + 1 >= t.size()) return "trailing backslash";
  const char e = t[p + 1];
  next = p + 2;
  if (!is_digit(e) && !is_letter(e)) return {};
  const std::string_view supported = in_class ? "dswnrt" : "dDsSwWnrt";
  if (supported.find(e) != std::string_view::npos) return {};
  if (e == 'x') {
    if (p + 3 < t.size() && is_hex(t[p + 2]) && is_hex(t[p + 3])) {
      next = p + 4;
      return {};
    }
    return "malformed \\x escape";
  }
  if (e == 'u' || e == 'U') {
    if (auto decoded = lexer::decode_unicode_escape(t, p)) {
      next = decoded->second;
      return {};
    }
    return std::string("malformed \\") + e + " escape";
  }
  return std::string("escape \\") + e + " is not supported";
}

// Scans a class from just behind its `[`; `next` is behind its `]`.
std::string class_problem(std::string_view t, std::size_t p, std::size_t& next) {
  if (p < t.size() && t[p] == '^') ++p;
  if (p < t.size() && t[p] == ']') return "a ']' at the start of a character class must be escaped as '\\]'";
  while (p < t.size()) {
    if (t[p] == ']') {
      next = p + 1;
      return {};
    }
    if (t[p] == '\\') {
      if (std::string problem = escape_problem(t, p, true, p); !problem.empty()) return problem;
      continue;
    }
    ++p;
  }
  return "unterminated character class";
}

enum class Bound { None, Valid, Reversed, TooLarge };

// Reads `{n}`, `{n,}`, `{,m}`, `{n,m}` or `{,}` at the `{` at `p`.
Bound read_bound(std::string_view t, std::size_t p, std::size_t& next) {
  std::size_t q = p + 1;
  const std::size_t min_start = q;
  std::uint64_t min = 0, max = 0;
  bool fits = read_u64_digits(t, q, min);
  const bool has_min = q > min_start;
  if (q < t.size() && t[q] == '}') {
    if (!has_min) return Bound::None;
    next = q + 1;
    return fits ? Bound::Valid : Bound::TooLarge;
  }
  if (q >= t.size() || t[q] != ',') return Bound::None;
  ++q;
  const std::size_t max_start = q;
  fits = read_u64_digits(t, q, max) && fits;
  const bool has_max = q > max_start;
  if (q >= t.size() || t[q] != '}') return Bound::None;
  next = q + 1;
  if (!fits) return Bound::TooLarge;
  return has_max && max < min ? Bound::Reversed : Bound::Valid;
}

}  // namespace

std::string pattern_misreading(std::string_view t) {
  enum class Last { Nothing, Atom, Quantifier };
  Last last = Last::Nothing;
  std::size_t open = 0;
  std::size_t p = 0;
  auto quantifier = [&](std::size_t next) -> std::string {
    if (last == Last::Nothing) return "nothing to repeat";
    if (last == Last::Quantifier) return "multiple repeat";
    p = next;
    if (p < t.size() && t[p] == '?') ++p;  // lazy: same language
    last = Last::Quantifier;
    return {};
  };
  while (p < t.size()) {
    const char c = t[p];
    std::string problem;
    switch (c) {
      case '\\':
        problem = escape_problem(t, p, false, p);
        last = Last::Atom;
        break;
      case '^':
      case '$':
        return "anchors ^ and $ are not supported; patterns always match a whole terminal";
      case '(': {
        std::string_view rest = t.substr(p + 1);
        if (rest.starts_with("?:")) {
          p += 3;
        } else if (rest.starts_with("?P<") || (rest.starts_with("?<") && !rest.starts_with("?<=") &&
                                               !rest.starts_with("?<!"))) {
          const std::size_t name = p + 1 + (rest[1] == 'P' ? 3 : 2);
          const std::size_t close = t.find_first_of(">)", name);
          if (close == std::string_view::npos || t[close] != '>' || close == name) {
            return "malformed named group";
          }
          p = close + 1;
        } else if (rest.starts_with("?")) {
          return "inline flags, lookaround, conditionals and other special groups are not supported";
        } else {
          ++p;
        }
        ++open;
        last = Last::Nothing;
        break;
      }
      case ')':
        if (open == 0) return "unbalanced parenthesis";
        --open;
        ++p;
        last = Last::Atom;
        break;
      case '|':
        ++p;
        last = Last::Nothing;
        break;
      case '*':
      case '+':
      case '?':
        problem = quantifier(p + 1);
        break;
      case '{': {
        std::size_t next = p;
        switch (read_bound(t, p, next)) {
          case Bound::None:
            // A brace that starts no repetition is a literal brace, but the
            // lenient reader takes one behind an atom as a repetition.
            if (last == Last::Atom) return "a '{' that does not start a repetition must be escaped as '\\{'";
            ++p;
            last = Last::Atom;
            break;
          case Bound::Reversed:
            return "repetition bounds are out of order";
          case Bound::TooLarge:
            return "repetition bound does not fit in 64 bits";
          case Bound::Valid:
            problem = quantifier(next);
            break;
        }
        break;
      }
      case '[':
        problem = class_problem(t, p + 1, p);
        last = Last::Atom;
        break;
      default:
        ++p;
        last = Last::Atom;
        break;
    }
    if (!problem.empty()) return problem;
  }
  if (open > 0) return "missing ')'";
  return {};
}

std::string class_body_misreading(std::string_view body) {
  for (std::size_t p = 0; p < body.size();) {
    if (body[p] != '\\') {
      ++p;
      continue;
    }
    if (std::string problem = escape_problem(body, p, true, p); !problem.empty()) return problem;
  }
  return {};
}

}  // namespace quenlor::grammar::text
