// The pattern parser and printer, and the canonicalizing node constructors.
//
// The parser is recursive descent over the pattern text with a nesting bound
// (groups, bracket classes and stacked repetitions), so neither parsing nor
// any later walk of the IR can exhaust the stack. Flags are resolved here:
// (?i) folds every literal and class, (?s) widens the dot, (?m) turns ^ and $
// into line assertions, (?U) swaps greedy and lazy, (?x) skips white space and
// # comments. The printer writes resolved nodes back without flags: classes as
// bracket classes, line assertions as (?m:^) and (?m:$).
#include "pattern/syntax.h"

#include <algorithm>
#include <charconv>
#include <set>

#include "pattern/unicode.h"
#include "pattern/utf8.h"

namespace quenlor::json_schema::pattern {

// ---------------------------------------------------------------------------
// Nodes

Hir Hir::literal(std::string utf8) {
  Hir h;
  if (utf8.empty()) return h;
  h.kind_ = HirKind::Literal;
  h.literal_ = std::move(utf8);
  return h;
}

Hir Hir::char_class(CharClass cls) {
  if (auto one = cls.single()) {
    std::string text;
    utf8::append(text, *one);
    return literal(std::move(text));
  }
  Hir h;
  h.kind_ = HirKind::Class;
  h.class_ = std::move(cls);
  return h;
}

Hir Hir::assertion(AssertionKind kind) {
  Hir h;
  h.kind_ = HirKind::Assertion;
  h.assertion_ = kind;
  return h;
}

Hir Hir::repetition(std::uint32_t min, std::optional<std::uint32_t> max, bool greedy, Hir sub) {
  Hir h;
  h.kind_ = HirKind::Repetition;
  h.min_ = min;
  h.max_ = max;
  h.greedy_ = greedy;
  h.subs_.push_back(std::move(sub));
  return h;
}

Hir Hir::capture(std::uint32_t index, std::optional<std::string> name, Hir sub) {
  Hir h;
  h.kind_ = HirKind::Capture;
  h.capture_index_ = index;
  h.name_ = std::move(name);
  h.subs_.push_back(std::move(sub));
  return h;
}

Hir Hir::concat(std::vector<Hir> parts) {
  std::vector<Hir> flat;
  const auto push = [&flat](Hir part) {
    if (part.kind_ == HirKind::Empty) return;
    if (part.kind_ == HirKind::Literal && !flat.empty() && flat.back().kind_ == HirKind::Literal) {
      flat.back().literal_ += part.literal_;
      return;
    }
    flat.push_back(std::move(part));
  };
  for (Hir& part : parts) {
    if (part.kind_ == HirKind::Concatenation) {
      for (Hir& sub : part.subs_) push(std::move(sub));
    } else {
      push(std::move(part));
    }
  }
  if (flat.empty()) return Hir();
  if (flat.size() == 1) return std::move(flat.front());
  Hir h;
  h.kind_ = HirKind::Concatenation;
  h.subs_ = std::move(flat);
  return h;
}

namespace {

bool single_character(const Hir& h) {
  if (h.kind() == HirKind::Class) return true;
  if (h.kind() != HirKind::Literal) return false;
  return utf8::decode(h.literal_bytes(), 0).length == h.literal_bytes().size();
}

}  // namespace

Hir Hir::alternation(std::vector<Hir> branches) {
  std::vector<Hir> flat;
  for (Hir& branch : branches) {
    if (branch.kind_ == HirKind::Alternation) {
      for (Hir& sub : branch.subs_) flat.push_back(std::move(sub));
    } else {
      flat.push_back(std::move(branch));
    }
  }
  if (flat.size() == 1) return std::move(flat.front());
  if (std::all_of(flat.begin(), flat.end(), single_character)) {
    CharClass cls;
    for (const Hir& branch : flat) {
      if (branch.kind_ == HirKind::Class) {
        cls.add(branch.class_);
      } else {
        const std::uint32_t cp = utf8::decode(branch.literal_, 0).cp;
        cls.add(cp, cp);
      }
    }
    Hir h = char_class(std::move(cls));
    return h;
  }
  Hir h;
  h.kind_ = HirKind::Alternation;
  h.subs_ = std::move(flat);
  return h;
}

std::string_view assertion_debug_name(AssertionKind kind) {
  switch (kind) {
    case AssertionKind::Start: return "Start";
    case AssertionKind::End: return "End";
    case AssertionKind::StartLF: return "StartLF";
    case AssertionKind::EndLF: return "EndLF";
    case AssertionKind::WordUnicode: return "WordUnicode";
    case AssertionKind::WordUnicodeNegate: return "WordUnicodeNegate";
  }
  return "Unknown";
}

const CharClass& unicode_digit_class() {
  static const CharClass cls = *unicode::property_class("Nd");
  return cls;
}

const CharClass& unicode_space_class() {
  static const CharClass cls = *unicode::property_class("White_Space");
  return cls;
}

// Letters, marks, decimal digits, connector punctuation and joiners (the
// word characters of UTS #18).
const CharClass& unicode_word_class() {
  static const CharClass cls = [] {
    CharClass word = *unicode::property_class("Alphabetic");
    word.add(*unicode::property_class("M"));
    word.add(*unicode::property_class("Nd"));
    word.add(*unicode::property_class("Pc"));
    word.add(*unicode::property_class("Join_Control"));
    return word;
  }();
  return cls;
}

// ---------------------------------------------------------------------------
// Parser

namespace {

struct ParseError {
  std::string message;
};

[[noreturn]] void fail(std::string message) { throw ParseError{std::move(message)}; }

struct Flags {
  bool i = false;
  bool m = false;
  bool s = false;
  bool U = false;
  bool x = false;
};

bool is_ascii_alnum(std::uint32_t c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool is_ascii_punct_or_space(std::uint32_t c) { return c >= 0x20 && c <= 0x7E && !is_ascii_alnum(c); }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

CharClass dot_class(bool all) {
  if (all) return CharClass({{0, kMaxCodePoint}});
  return CharClass({{0, '\n' - 1}, {'\n' + 1, kMaxCodePoint}});
}

// An escape inside or outside a class: one code point or a class.
struct Escaped {
  std::optional<std::uint32_t> cp;
  CharClass cls;
};

class Parser {
 public:
  Parser(std::string_view pattern, std::uint64_t max_nesting)
      : p_(pattern), max_nesting_(static_cast<int>(std::min(max_nesting, kMaxNestingCeiling))) {}

  Hir parse() {
    if (!env_valid_utf8()) fail("pattern is not valid UTF-8");
    Hir h = parse_alternation(Flags{}, 0);
    if (!at_end()) fail("unopened group: unbalanced closing parenthesis");
    return h;
  }

 private:
  bool env_valid_utf8() const {
    for (std::size_t i = 0; i < p_.size();) {
      const auto d = utf8::decode(p_, i);
      if (d.cp == utf8::kInvalid) return false;
      i += d.length;
    }
    return true;
  }

  bool at_end() const { return pos_ >= p_.size(); }
  char peek() const { return p_[pos_]; }
  bool lookahead(std::string_view s) const { return p_.substr(pos_).starts_with(s); }

  std::uint32_t next_cp() {
    const auto d = utf8::decode(p_, pos_);
    pos_ += d.length;
    return d.cp;
  }

  void check_depth(int depth) const {
    if (depth <= max_nesting_) return;
    const std::string head =
        "pattern nests groups, classes or repetitions deeper than " + std::to_string(max_nesting_) + " levels";
    if (static_cast<std::uint64_t>(max_nesting_) >= kMaxNestingCeiling) {
      fail(head + ", the most " + kMaxNestingVariable + " allows");
    }
    fail(head + " (raise " + kMaxNestingVariable + " to allow more)");
  }

  void skip_space(const Flags& flags) {
    if (!flags.x) return;
    while (!at_end()) {
      const char c = peek();
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
        ++pos_;
      } else if (c == '#') {
        while (!at_end() && peek() != '\n') ++pos_;
      } else {
        break;
      }
    }
  }

  static Hir char_node(std::uint32_t cp, const Flags& flags) {
    if (flags.i) {
      CharClass cls({{cp, cp}});
      cls.case_fold_simple();
      return Hir::char_class(std::move(cls));
    }
    std::string text;
    utf8::append(text, cp);
    return Hir::literal(std::move(text));
  }

  // An alternation up to a closing parenthesis or the end (neither consumed).
  Hir parse_alternation(Flags flags, int depth) {
    check_depth(depth);
    std::vector<Hir> branches;
    std::vector<Hir> items;
    // Groups and repetitions nested in the last item, and the most in any.
    int item_height = 0;
    int height = 0;
    bool can_repeat = false;  // whether a quantifier has an item to apply to
    for (;;) {
      skip_space(flags);
      if (at_end() || peek() == ')') break;
      const char c = peek();
      if (c == '|') {
        ++pos_;
        branches.push_back(Hir::concat(std::move(items)));
        items.clear();
        can_repeat = false;
        continue;
      }
      if (c == '*' || c == '+' || c == '?' || c == '{') {
        if (!can_repeat) fail("repetition operator missing expression");
        check_depth(depth + ++item_height);
        height = std::max(height, item_height);
        apply_repetition(items.back(), flags);
        continue;
      }
      if (c == '(') {
        std::optional<Hir> group = parse_group(flags, depth);
        can_repeat = group.has_value();
        if (group) {
          items.push_back(std::move(*group));
          item_height = last_height_ + 1;
          check_depth(depth + item_height);
          height = std::max(height, item_height);
        }
        continue;
      }
      items.push_back(parse_atom(flags, depth));
      item_height = 0;
      can_repeat = true;
    }
    last_height_ = height;
    if (branches.empty()) return Hir::concat(std::move(items));
    branches.push_back(Hir::concat(std::move(items)));
    return Hir::alternation(std::move(branches));
  }

  std::uint32_t parse_decimal() {
    const std::size_t start = pos_;
    while (!at_end() && peek() >= '0' && peek() <= '9') ++pos_;
    if (start == pos_) fail("invalid counted repetition: expected a decimal number");
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(p_.data() + start, p_.data() + pos_, value);
    if (ec != std::errc() || end != p_.data() + pos_) fail("counted repetition bound exceeds 4294967295");
    return value;
  }

  void apply_repetition(Hir& target, const Flags& flags) {
    const char c = peek();
    ++pos_;
    std::uint32_t min = 0;
    std::optional<std::uint32_t> max;
    if (c == '+') {
      min = 1;
    } else if (c == '?') {
      max = 1;
    } else if (c == '{') {
      skip_space(flags);
      min = parse_decimal();
      skip_space(flags);
      if (!at_end() && peek() == ',') {
        ++pos_;
        skip_space(flags);
        if (!at_end() && peek() != '}') max = parse_decimal();
      } else {
        max = min;
      }
      skip_space(flags);
      if (at_end() || peek() != '}') fail("unclosed counted repetition");
      ++pos_;
      if (max && min > *max) {
        fail("invalid counted repetition {" + std::to_string(min) + "," + std::to_string(*max) +
             "}: the minimum exceeds the maximum");
      }
    }
    bool lazy = false;
    if (!at_end() && peek() == '?') {
      ++pos_;
      lazy = true;
    }
    target = Hir::repetition(min, max, lazy == flags.U, std::move(target));
  }

  std::string parse_capture_name() {
    const std::size_t start = pos_;
    while (!at_end() && peek() != '>') ++pos_;
    if (at_end()) fail("unclosed capture group name");
    const std::string name(p_.substr(start, pos_ - start));
    ++pos_;
    if (name.empty()) fail("empty capture group name");
    const auto first = static_cast<unsigned char>(name[0]);
    bool valid = first == '_' || (is_ascii_alnum(first) && !(first >= '0' && first <= '9'));
    for (char c : name) {
      const auto u = static_cast<unsigned char>(c);
      valid = valid && (is_ascii_alnum(u) || c == '_' || c == '.' || c == '[' || c == ']');
    }
    if (!valid) fail("invalid capture group name " + name);
    if (!names_.insert(name).second) fail("duplicate capture group name " + name);
    return name;
  }

  // A group; nothing for a flag group such as (?i), which changes `flags`.
  std::optional<Hir> parse_group(Flags& flags, int depth) {
    ++pos_;  // '('
    std::optional<std::string> name;
    if (!at_end() && peek() == '?') {
      ++pos_;
      if (lookahead("=") || lookahead("!") || lookahead("<=") || lookahead("<!")) {
        fail("look-around, including look-ahead and look-behind, is not supported");
      }
      if (lookahead("P=") || lookahead("P>")) fail("backreferences are not supported");
      if (lookahead("P<")) {
        pos_ += 2;
        name = parse_capture_name();
      } else if (lookahead("<")) {
        pos_ += 1;
        name = parse_capture_name();
      } else {
        Flags local = flags;
        bool negate = false;
        bool any = false;
        for (;;) {
          if (at_end()) fail("unclosed group");
          const char c = peek();
          ++pos_;
          if (c == ')' || c == ':') {
            if (negate && !any) fail("flag negation without a flag");
            if (c == ')') {
              if (!any) fail("empty flag group");
              flags = local;
              return std::nullopt;
            }
            Hir body = parse_alternation(local, depth + 1);
            if (at_end()) fail("unclosed group");
            ++pos_;
            return body;
          }
          if (c == '-') {
            if (negate) fail("repeated flag negation");
            negate = true;
            any = false;
            continue;
          }
          bool* flag = c == 'i'   ? &local.i
                       : c == 'm' ? &local.m
                       : c == 's' ? &local.s
                       : c == 'U' ? &local.U
                       : c == 'x' ? &local.x
                                  : nullptr;
          if (flag == nullptr) fail(std::string("unrecognized flag ") + c);
          *flag = !negate;
          any = true;
        }
      }
    }
    const std::uint32_t index = next_capture_++;
    Hir body = parse_alternation(flags, depth + 1);
    if (at_end()) fail("unclosed group");
    ++pos_;
    return Hir::capture(index, std::move(name), std::move(body));
  }

  Hir parse_atom(const Flags& flags, int depth) {
    const char c = peek();
    if (c == '[') return Hir::char_class(parse_class(flags, depth + 1));
    if (c == '.') {
      ++pos_;
      return Hir::char_class(dot_class(flags.s));
    }
    if (c == '^') {
      ++pos_;
      return Hir::assertion(flags.m ? AssertionKind::StartLF : AssertionKind::Start);
    }
    if (c == '$') {
      ++pos_;
      return Hir::assertion(flags.m ? AssertionKind::EndLF : AssertionKind::End);
    }
    if (c == '\\') {
      ++pos_;
      if (at_end()) fail("incomplete escape sequence at the end of the pattern");
      switch (peek()) {
        case 'A': ++pos_; return Hir::assertion(AssertionKind::Start);
        case 'z': ++pos_; return Hir::assertion(AssertionKind::End);
        case 'b': ++pos_; return Hir::assertion(AssertionKind::WordUnicode);
        case 'B': ++pos_; return Hir::assertion(AssertionKind::WordUnicodeNegate);
        default: break;
      }
      Escaped e = parse_escape(flags);
      if (e.cp) return char_node(*e.cp, flags);
      return Hir::char_class(std::move(e.cls));
    }
    return char_node(next_cp(), flags);
  }

  std::uint32_t parse_hex(std::size_t fixed_digits) {
    std::size_t digits = fixed_digits;
    bool braced = false;
    if (!at_end() && peek() == '{') {
      ++pos_;
      braced = true;
      const std::size_t close = p_.find('}', pos_);
      if (close == std::string_view::npos) fail("unclosed hexadecimal escape");
      digits = close - pos_;
      if (digits == 0 || digits > 8) fail("invalid hexadecimal escape");
    }
    if (pos_ + digits > p_.size()) fail("invalid hexadecimal escape");
    std::uint64_t value = 0;
    for (std::size_t k = 0; k < digits; ++k) {
      const int v = hex_value(p_[pos_ + k]);
      if (v < 0) fail("invalid hexadecimal escape");
      value = value * 16 + static_cast<std::uint64_t>(v);
    }
    pos_ += digits + (braced ? 1 : 0);
    if (value > kMaxCodePoint || (value >= 0xD800 && value <= 0xDFFF)) {
      fail("hexadecimal escape is not a Unicode scalar value");
    }
    return static_cast<std::uint32_t>(value);
  }

  // After the backslash: the escapes shared by classes and the rest. Classes
  // come folded under (?i), and folded before they are negated.
  Escaped parse_escape(const Flags& flags) {
    const std::uint32_t c = next_cp();
    Escaped e;
    switch (c) {
      case 'd': case 'D': e.cls = unicode_digit_class(); break;
      case 's': case 'S': e.cls = unicode_space_class(); break;
      case 'w': case 'W': e.cls = unicode_word_class(); break;
      case 'p': case 'P': {
        std::string query;
        if (!at_end() && peek() == '{') {
          const std::size_t close = p_.find('}', pos_);
          if (close == std::string_view::npos) fail("unclosed Unicode class name");
          query = std::string(p_.substr(pos_ + 1, close - pos_ - 1));
          pos_ = close + 1;
        } else if (!at_end()) {
          const std::size_t start = pos_;
          next_cp();
          query = std::string(p_.substr(start, pos_ - start));
        } else {
          fail("incomplete Unicode class escape");
        }
        auto cls = unicode::property_class(query);
        if (!cls) fail("unrecognized Unicode class name " + query);
        e.cls = std::move(*cls);
        break;
      }
      case 'x': e.cp = parse_hex(2); return e;
      case 'u': e.cp = parse_hex(4); return e;
      case 'U': e.cp = parse_hex(8); return e;
      case 'a': e.cp = 0x07; return e;
      case 'f': e.cp = 0x0C; return e;
      case 't': e.cp = 0x09; return e;
      case 'n': e.cp = 0x0A; return e;
      case 'r': e.cp = 0x0D; return e;
      case 'v': e.cp = 0x0B; return e;
      case 'k': case 'g': fail("backreferences are not supported");
      default:
        if (c >= '0' && c <= '9') fail("backreferences are not supported");
        if (is_ascii_punct_or_space(c)) {
          e.cp = c;
          return e;
        }
        {
          std::string text = "unrecognized escape sequence \\";
          if (c != utf8::kInvalid) utf8::append(text, c);
          fail(std::move(text));
        }
    }
    if (flags.i) e.cls.case_fold_simple();
    if (c == 'D' || c == 'S' || c == 'W' || c == 'P') e.cls.negate();
    return e;
  }

  // A bracket class; the position is at its "[".
  CharClass parse_class(const Flags& flags, int depth) {
    check_depth(depth);
    ++pos_;  // '['
    bool negated = false;
    if (!at_end() && peek() == '^') {
      ++pos_;
      negated = true;
    }
    CharClass acc = parse_class_union(flags, depth, true);
    for (;;) {
      skip_space(flags);
      if (at_end()) fail("unclosed character class");
      if (peek() == ']') {
        ++pos_;
        break;
      }
      const std::string_view op = p_.substr(pos_, 2);
      pos_ += 2;
      CharClass rhs = parse_class_union(flags, depth, false);
      if (op == "&&") {
        acc.intersect(rhs);
      } else if (op == "--") {
        acc.subtract(rhs);
      } else {
        acc.symmetric_difference(rhs);
      }
    }
    if (negated) acc.negate();
    return acc;
  }

  // Items up to "]" or a set operator ("&&", "--", "~~").
  CharClass parse_class_union(const Flags& flags, int depth, bool first) {
    CharClass u;
    bool any = false;
    for (;;) {
      skip_space(flags);
      if (at_end()) fail("unclosed character class");
      const char c = peek();
      if (c == ']') {
        if (!first || any) break;
        ++pos_;  // a "]" opening the class is a member
        u.add(']', ']');
        any = true;
        continue;
      }
      if (any && (lookahead("&&") || lookahead("--") || lookahead("~~"))) break;
      any = true;
      if (c == '[') {
        if (auto posix = parse_posix_class()) {
          u.add(*posix);
        } else {
          u.add(parse_class(flags, depth + 1));
        }
        continue;
      }
      std::uint32_t lo = 0;
      if (c == '-') {  // a hyphen opening an item is a member, never a range start
        ++pos_;
        u.add('-', '-');
        continue;
      }
      if (c == '\\') {
        ++pos_;
        if (at_end()) fail("unclosed character class");
        Escaped e = parse_escape(flags);
        if (!e.cp) {
          u.add(e.cls);
          continue;
        }
        lo = *e.cp;
      } else {
        lo = next_cp();
      }
      std::uint32_t hi = lo;
      if (lookahead("-") && !lookahead("--") && pos_ + 1 < p_.size() && p_[pos_ + 1] != ']') {
        ++pos_;
        if (peek() == '\\') {
          ++pos_;
          if (at_end()) fail("unclosed character class");
          Escaped e = parse_escape(flags);
          if (!e.cp) fail("character class range ends in a class, not a single character");
          hi = *e.cp;
        } else if (peek() == '[') {
          fail("character class range ends in a class, not a single character");
        } else {
          hi = next_cp();
        }
        if (lo > hi) fail("invalid character class range: the start exceeds the end");
      }
      u.add(lo, hi);
    }
    if (!any) fail("a character class set operation lacks an operand");
    if (flags.i) u.case_fold_simple();
    return u;
  }

  // "[:name:]" or "[:^name:]"; nothing (position kept) when the text has
  // another shape.
  std::optional<CharClass> parse_posix_class() {
    if (!lookahead("[:")) return std::nullopt;
    const std::size_t close = p_.find(":]", pos_ + 2);
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view name = p_.substr(pos_ + 2, close - pos_ - 2);
    const bool negated = name.starts_with('^');
    if (negated) name.remove_prefix(1);
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char ch) { return ch >= 'a' && ch <= 'z'; })) {
      return std::nullopt;
    }
    auto cls = unicode::posix_class(name);
    if (!cls) fail("unrecognized POSIX class name " + std::string(name));
    pos_ = close + 2;
    if (negated) cls->negate();
    return cls;
  }

  std::string_view p_;
  int max_nesting_;
  std::size_t pos_ = 0;
  std::uint32_t next_capture_ = 1;
  std::set<std::string> names_;
  int last_height_ = 0;  // the height of the alternation parsed last
};

}  // namespace

Expected<Hir, std::string> parse_pattern(std::string_view pattern, std::uint64_t max_nesting) {
  try {
    return Parser(pattern, max_nesting).parse();
  } catch (ParseError& error) {
    return Unexpected(std::move(error.message));
  }
}

// ---------------------------------------------------------------------------
// Printer

namespace {

void append_hex_escape(std::string& out, std::uint32_t cp) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  do {
    hex.insert(hex.begin(), kDigits[cp & 0xF]);
    cp >>= 4;
  } while (cp != 0);
  out += "\\x{" + hex + "}";
}

bool is_control(std::uint32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp < 0xA0); }

void print_literal_char(std::string& out, std::uint32_t cp) {
  static constexpr std::string_view kMeta = "\\.+*?()|[]{}^$#&-~";
  if (is_control(cp) || cp == ' ') {
    append_hex_escape(out, cp);
  } else if (cp < 0x80 && kMeta.find(static_cast<char>(cp)) != std::string_view::npos) {
    out.push_back('\\');
    out.push_back(static_cast<char>(cp));
  } else {
    utf8::append(out, cp);
  }
}

void print_class_char(std::string& out, std::uint32_t cp) {
  static constexpr std::string_view kClassMeta = "\\[]^-&~#";
  if (cp >= 0x80 || is_control(cp) || cp == ' ') {
    append_hex_escape(out, cp);
  } else {
    if (kClassMeta.find(static_cast<char>(cp)) != std::string_view::npos) out.push_back('\\');
    out.push_back(static_cast<char>(cp));
  }
}

void print_class(std::string& out, const CharClass& cls) {
  CharClass complement = cls;
  complement.negate();
  const bool negated = cls.empty() || (!complement.empty() && complement.ranges().size() < cls.ranges().size());
  out += negated ? "[^" : "[";
  for (const ClassRange& r : (negated ? complement : cls).ranges()) {
    print_class_char(out, r.lo);
    if (r.hi != r.lo) {
      out.push_back('-');
      print_class_char(out, r.hi);
    }
  }
  out.push_back(']');
}

void print(std::string& out, const Hir& h);

// A node as the operand of a quantifier.
void print_operand(std::string& out, const Hir& h) {
  const bool atom = h.kind() == HirKind::Class || h.kind() == HirKind::Capture ||
                    h.kind() == HirKind::Assertion || (h.kind() == HirKind::Literal && single_character(h));
  if (atom) {
    print(out, h);
  } else {
    out += "(?:";
    print(out, h);
    out += ")";
  }
}

void print(std::string& out, const Hir& h) {
  switch (h.kind()) {
    case HirKind::Empty:
      out += "(?:)";
      return;
    case HirKind::Literal: {
      const std::string& bytes = h.literal_bytes();
      for (std::size_t i = 0; i < bytes.size();) {
        const auto d = utf8::decode(bytes, i);
        print_literal_char(out, d.cp);
        i += d.length;
      }
      return;
    }
    case HirKind::Class:
      print_class(out, h.char_class());
      return;
    case HirKind::Assertion:
      switch (h.assertion_kind()) {
        case AssertionKind::Start: out += "\\A"; break;
        case AssertionKind::End: out += "\\z"; break;
        case AssertionKind::StartLF: out += "(?m:^)"; break;
        case AssertionKind::EndLF: out += "(?m:$)"; break;
        case AssertionKind::WordUnicode: out += "\\b"; break;
        case AssertionKind::WordUnicodeNegate: out += "\\B"; break;
      }
      return;
    case HirKind::Repetition: {
      print_operand(out, h.sub());
      const auto& max = h.max();
      if (h.min() == 0 && !max) {
        out += "*";
      } else if (h.min() == 1 && !max) {
        out += "+";
      } else if (h.min() == 0 && max == 1u) {
        out += "?";
      } else {
        out.push_back('{');
        out.append(std::to_string(h.min()));
        if (!max) {
          out.push_back(',');
        } else if (*max != h.min()) {
          out.push_back(',');
          out.append(std::to_string(*max));
        }
        out.push_back('}');
      }
      if (!h.greedy()) out += "?";
      return;
    }
    case HirKind::Capture:
      out += "(";
      if (h.capture_name()) out += "?P<" + *h.capture_name() + ">";
      print(out, h.sub());
      out += ")";
      return;
    case HirKind::Concatenation:
      for (const Hir& part : h.subs()) {
        if (part.kind() == HirKind::Alternation) {
          out += "(?:";
          print(out, part);
          out += ")";
        } else {
          print(out, part);
        }
      }
      return;
    case HirKind::Alternation:
      if (h.subs().empty()) {
        print_class(out, CharClass());
        return;
      }
      for (std::size_t i = 0; i < h.subs().size(); ++i) {
        if (i > 0) out += "|";
        if (h.subs()[i].kind() != HirKind::Empty) print(out, h.subs()[i]);
      }
      return;
  }
}

}  // namespace

std::string print_pattern(const Hir& hir) {
  std::string out;
  print(out, hir);
  return out;
}

}  // namespace quenlor::json_schema::pattern
