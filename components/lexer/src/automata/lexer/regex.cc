// The lenient regular-expression parser: pattern text to a lexer expression.
//
// A left-to-right recursive descent over byte positions (alternation, then
// sequence, then atom with at most one quantifier). It never reports a
// problem: unreadable escapes become literal bytes, unterminated groups and
// classes end with the text, and a pattern the descent cannot read to its end
// (a stray `)`, a `{` without `}`) becomes the literal bytes of the whole
// pattern. The tree is built as read: no flattening, merging or
// deduplication, which Expr::optimize does later. Group nesting is bounded by
// MAX_REGEX_GROUP_DEPTH, which also bounds the depth of the tree.
#include "quenlor/lexer/regex.h"

#include <algorithm>
#include <array>

#include "automata/lexer/regex_internal.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/utf8_ranges.h"

namespace quenlor::lexer {
namespace regex {
namespace {

using Ranges = std::vector<std::pair<char32_t, char32_t>>;

int hex_value(std::uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_digit(std::uint8_t c) { return c >= '0' && c <= '9'; }

std::vector<std::uint8_t> encode_utf8(char32_t c) {
  std::string text;
  append_utf8(text, c);
  return {text.begin(), text.end()};
}

Expr literal(std::vector<std::uint8_t> bytes) { return Expr::U8Seq{std::move(bytes)}; }
Expr literal_byte(std::uint8_t b) { return literal({b}); }

// The literal reading of a whole pattern when the descent stopped early.
Expr literal_fallback(std::string_view t) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t p = 0; p < t.size(); ++p) {
    std::uint8_t c = static_cast<std::uint8_t>(t[p]);
    if (c == '\\' && p + 1 < t.size()) {
      std::uint8_t e = static_cast<std::uint8_t>(t[++p]);
      c = e == 't' ? 0x09 : e == 'r' ? 0x0D : e == 'n' ? 0x0A : e;
    }
    bytes.push_back(c);
  }
  return literal(std::move(bytes));
}

struct ClassAtom {
  enum Kind { Byte, Char, End } kind;
  char32_t value = 0;
  std::size_t next = 0;
};

class Parser {
 public:
  Parser(std::string_view text, bool utf8) : t_(text), n_(text.size()), utf8_(utf8) {}

  std::uint8_t at(std::size_t p) const { return static_cast<std::uint8_t>(t_[p]); }

  std::pair<Expr, std::size_t> alternation(std::size_t p) {
    auto [first, q] = sequence(p);
    if (q >= n_ || at(q) != '|') return {std::move(first), q};
    std::vector<Expr> alternatives;
    alternatives.push_back(std::move(first));
    while (q < n_ && at(q) == '|') {
      auto [next, r] = sequence(q + 1);
      alternatives.push_back(std::move(next));
      q = r;
    }
    return {Expr::choice(std::move(alternatives)), q};
  }

  bool too_deep() const { return too_deep_; }
  std::size_t deepest() const { return deepest_; }

 private:
  std::pair<Expr, std::size_t> sequence(std::size_t p) {
    std::vector<Expr> items;
    while (p < n_ && at(p) != ')' && at(p) != '|') {
      auto [item, q] = atom(p);
      p = q;
      item = quantified(std::move(item), p);
      items.push_back(std::move(item));
    }
    if (items.empty()) return {Expr::epsilon(), p};
    if (items.size() == 1) return {std::move(items.front()), p};
    return {Expr::seq(std::move(items)), p};
  }

  // Applies at most one quantifier at p; moves p past it (or one past the end
  // of the text when a `{` never closes).
  Expr quantified(Expr atom, std::size_t& p) {
    if (p >= n_) return atom;
    std::uint64_t min = 0;
    std::optional<std::uint64_t> max;
    std::uint8_t c = at(p);
    if (c == '*') {
      ++p;
    } else if (c == '+') {
      min = 1;
      ++p;
    } else if (c == '?') {
      max = 1;
      ++p;
    } else if (c == '{') {
      if (!bounded(p, min, max)) {
        p = n_ + 1;
        return atom;
      }
    } else {
      return atom;
    }
    if (p < n_ && at(p) == '?') ++p;  // lazy form: no effect on the language
    return Expr::repeat(std::move(atom), min, max);
  }

  // Bounds read in decimal, saturating at the largest u64 (validated patterns
  // never exceed it). False when the closing `}` is missing.
  std::uint64_t digits(std::size_t& p) const {
    std::uint64_t value = 0;
    for (; p < n_ && is_digit(at(p)); ++p) {
      std::uint64_t d = at(p) - '0';
      value = value > (UINT64_MAX - d) / 10 ? UINT64_MAX : value * 10 + d;
    }
    return value;
  }

  bool bounded(std::size_t& p, std::uint64_t& min, std::optional<std::uint64_t>& max) {
    std::size_t q = p + 1;
    min = digits(q);
    if (q >= n_) return false;
    bool closed = false;
    if (at(q) == '}') {
      max = min;
      ++q;
      closed = true;
    } else if (at(q) == ',') {
      ++q;
      if (q >= n_) return false;
      if (at(q) == '}') {
        ++q;
        closed = true;
      } else if (is_digit(at(q))) {
        max = digits(q);
      }
    }
    if (!closed) {
      std::size_t close = t_.find('}', q);
      if (close == std::string_view::npos) return false;
      q = close + 1;
    }
    p = q;
    return true;
  }

  std::pair<Expr, std::size_t> atom(std::size_t p) {
    std::uint8_t c = at(p);
    switch (c) {
      case '(':
        return group(p);
      case '.':
        return {utf8_ ? utf8_aware_negated_ascii_class(0) : Expr::u8class(base::U8Set::all()), p + 1};
      case '[':
        return char_class(p);
      case '\\':
        return escape(p);
      default:
        if (!utf8_ || c < 0x80) return {literal_byte(c), p + 1};
        std::size_t end = char_end(p);
        return {literal(bytes(p, end)), end};
    }
  }

  std::pair<Expr, std::size_t> group(std::size_t p) {
    std::size_t inner = p + 1;
    std::string_view rest = t_.substr(inner);
    if (rest.starts_with("?:")) {
      inner += 2;
    } else if ((rest.starts_with("?P<") && rest.size() > 3) || (rest.starts_with("?<") && rest.size() > 2)) {
      // Names are dropped; a `)` before the `>` means this was no name.
      std::size_t name = inner + (rest[1] == 'P' ? 3 : 2);
      std::size_t close = t_.find_first_of(">)", name);
      if (close != std::string_view::npos && t_[close] == '>') inner = close + 1;
    }
    if (depth_ >= MAX_REGEX_GROUP_DEPTH) {
      too_deep_ = true;
      return {Expr::epsilon(), n_ + 1};
    }
    deepest_ = std::max(deepest_, ++depth_);
    auto [expr, q] = alternation(inner);
    --depth_;
    if (q < n_ && at(q) == ')') ++q;
    return {std::move(expr), q};
  }

  std::pair<Expr, std::size_t> escape(std::size_t p) {
    if (p + 1 >= n_) return {literal_byte('\\'), p + 1};
    if (utf8_) {
      if (auto decoded = decode_unicode_escape(t_, p)) return {literal(encode_utf8(decoded->first)), decoded->second};
      if (at(p + 1) >= 0x80) {
        std::size_t end = char_end(p + 1);
        return {literal(bytes(p + 1, end)), end};
      }
    }
    switch (at(p + 1)) {
      case 'd': return {Expr::u8class(digit_set()), p + 2};
      case 's': return {Expr::u8class(space_set()), p + 2};
      case 'w': return {Expr::u8class(word_set()), p + 2};
      case 'D': return {negated(digit_set()), p + 2};
      case 'S': return {negated(space_set()), p + 2};
      case 'W': return {negated(word_set()), p + 2};
      default: {
        auto [b, q] = escape_byte(p);
        return {literal_byte(b), q};
      }
    }
  }

  Expr negated(const base::U8Set& ascii) const {
    return utf8_ ? utf8_aware_negated_ascii_class(ascii.lo()) : Expr::u8class(ascii.complement());
  }

  // `parse_escape_byte`: the byte of a one-byte escape at the backslash at p.
  std::pair<std::uint8_t, std::size_t> escape_byte(std::size_t p) const {
    std::uint8_t c = at(p + 1);
    switch (c) {
      case 'n': return {0x0A, p + 2};
      case 'r': return {0x0D, p + 2};
      case 't': return {0x09, p + 2};
      case 'x':
        if (p + 3 < n_) {
          int hi = hex_value(at(p + 2)), lo = hex_value(at(p + 3));
          return {static_cast<std::uint8_t>((hi < 0 ? 0 : hi) * 16 + (lo < 0 ? 0 : lo)), p + 4};
        }
        return {'x', p + 2};
      default: return {c, p + 2};
    }
  }

  // `utf8_char_end`. A position inside a character (reachable only through a
  // `\x` escape whose digits swallow part of one in an unvalidated pattern)
  // reads as a single byte.
  std::size_t char_end(std::size_t p) const {
    std::uint8_t c = at(p);
    std::size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return std::min(p + len, n_);
  }

  // `utf8_char_at`.
  char32_t char_at(std::size_t p) const {
    std::size_t end = char_end(p);
    std::uint8_t c = at(p);
    if (end - p == 1) return c;
    char32_t value = c & (0x7F >> (end - p));
    for (std::size_t i = p + 1; i < end; ++i) value = (value << 6) | (at(i) & 0x3F);
    return value;
  }

  std::vector<std::uint8_t> bytes(std::size_t from, std::size_t to) const {
    return {t_.begin() + from, t_.begin() + to};
  }

  // Classes with non-ASCII content or \u escapes are read as scalar values in
  // UTF-8 mode; everything else as bytes.
  bool class_needs_utf8(std::size_t p) const {
    while (p < n_ && at(p) != ']') {
      if (at(p) >= 0x80) return true;
      if (at(p) == '\\') {
        if (p + 1 >= n_) return false;
        if (at(p + 1) >= 0x80 || decode_unicode_escape(t_, p)) return true;
        p += 2;
      } else {
        ++p;
      }
    }
    return false;
  }

  std::pair<Expr, std::size_t> char_class(std::size_t p) {
    ++p;
    bool negate = p < n_ && at(p) == '^';
    if (negate) ++p;
    if (utf8_ && class_needs_utf8(p)) return utf8_class(p, negate);

    base::U8Set set;
    // One class item: a byte, or a set escape (\d, \s, \w) that takes no range.
    auto item = [&](std::size_t& q, bool allow_sets) -> std::optional<std::uint8_t> {
      if (at(q) != '\\') return at(q++);
      if (q + 1 >= n_) {
        ++q;
        return std::uint8_t{'\\'};
      }
      if (allow_sets) {
        std::uint8_t e = at(q + 1);
        if (e == 'd' || e == 's' || e == 'w') {
          set.union_with(e == 'd' ? digit_set() : e == 's' ? space_set() : word_set());
          q += 2;
          return std::nullopt;
        }
      }
      auto [b, next] = escape_byte(q);
      q = next;
      return b;
    };
    while (p < n_) {
      if (at(p) == ']') {
        ++p;
        break;
      }
      auto first = item(p, true);
      if (!first) continue;
      if (p + 1 < n_ && at(p) == '-' && at(p + 1) != ']') {
        ++p;
        std::uint8_t last = *item(p, false);
        if (last >= *first) set.union_with(base::U8Set::from_range(*first, last));
      } else {
        set.insert(*first);
      }
    }
    if (!negate) return {Expr::u8class(set), p};
    if (utf8_ && set.hi() == 0) return {utf8_aware_negated_ascii_class(set.lo()), p};
    return {Expr::u8class(set.complement()), p};
  }

  // `parse_utf8_class_atom`.
  ClassAtom class_atom(std::size_t p) const {
    if (p >= n_ || at(p) == ']') return {ClassAtom::End, 0, p};
    if (at(p) == '\\') {
      if (auto decoded = decode_unicode_escape(t_, p)) return {ClassAtom::Char, decoded->first, decoded->second};
      if (p + 1 >= n_) return {ClassAtom::Byte, '\\', p + 1};
      if (at(p + 1) < 0x80) {
        auto [b, q] = escape_byte(p);
        return {ClassAtom::Byte, b, q};
      }
      return {ClassAtom::Char, char_at(p + 1), char_end(p + 1)};
    }
    if (at(p) < 0x80) return {ClassAtom::Byte, at(p), p + 1};
    return {ClassAtom::Char, char_at(p), char_end(p)};
  }

  std::pair<Expr, std::size_t> utf8_class(std::size_t p, bool negate) {
    base::U8Set set;
    Ranges ranges;
    while (p < n_) {
      if (at(p) == ']') {
        ++p;
        break;
      }
      if (at(p) == '\\' && p + 1 < n_ && (at(p + 1) == 'd' || at(p + 1) == 's' || at(p + 1) == 'w')) {
        std::uint8_t e = at(p + 1);
        set.union_with(e == 'd' ? digit_set() : e == 's' ? space_set() : word_set());
        p += 2;
        continue;
      }
      ClassAtom first = class_atom(p);
      p = first.next;
      if (!(p + 1 < n_ && at(p) == '-' && at(p + 1) != ']')) {
        if (first.kind == ClassAtom::Byte) {
          set.insert(static_cast<std::uint8_t>(first.value));
        } else {
          ranges.emplace_back(first.value, first.value);
        }
        continue;
      }
      ClassAtom last = class_atom(p + 1);
      p = last.next;
      add_range(first, last, set, ranges);
    }
    Expr cls = positive_utf8_class_expr(set, ranges);
    if (!negate) return {std::move(cls), p};
    return {Expr::exclude(utf8_aware_negated_ascii_class(0), std::move(cls)), p};
  }

  // A range between two class atoms; byte ends above 7F are raw bytes, not
  // scalars, so they never span a range with a character.
  static void add_range(const ClassAtom& a, const ClassAtom& b, base::U8Set& set, Ranges& ranges) {
    auto byte = [](const ClassAtom& atom) { return static_cast<std::uint8_t>(atom.value); };
    bool in_order = b.value >= a.value;
    if (a.kind == ClassAtom::Byte && b.kind == ClassAtom::Byte) {
      if (in_order) set.union_with(base::U8Set::from_range(byte(a), byte(b)));
    } else if (a.kind == ClassAtom::Byte) {
      if (in_order && a.value < 0x80) {
        ranges.emplace_back(a.value, b.value);
      } else {
        set.insert(byte(a));
        set.insert('-');
        ranges.emplace_back(b.value, b.value);
      }
    } else if (b.kind == ClassAtom::Byte) {
      if (in_order && b.value < 0x80) {
        ranges.emplace_back(a.value, b.value);
      } else {
        ranges.emplace_back(a.value, a.value);
        set.insert('-');
        set.insert(byte(b));
      }
    } else if (in_order) {
      ranges.emplace_back(a.value, b.value);
    } else {
      ranges.emplace_back(a.value, a.value);
      ranges.emplace_back(b.value, b.value);
      set.insert('-');
    }
  }

  std::string_view t_;
  std::size_t n_;
  bool utf8_;
  std::size_t depth_ = 0;
  std::size_t deepest_ = 0;
  bool too_deep_ = false;
};

Expr byte_range_class(std::uint8_t lo, std::uint8_t hi) { return Expr::u8class(base::U8Set::from_range(lo, hi)); }

// `utf8_sequence_expr`: one class per byte position.
Expr utf8_sequence_expr(const std::vector<std::pair<std::uint8_t, std::uint8_t>>& seq) {
  if (seq.size() == 1) return byte_range_class(seq[0].first, seq[0].second);
  std::vector<Expr> items;
  for (auto [lo, hi] : seq) items.push_back(byte_range_class(lo, hi));
  return Expr::seq(std::move(items));
}

}  // namespace

base::U8Set digit_set() { return base::U8Set::from_range('0', '9'); }
base::U8Set space_set() { return base::U8Set::from_bytes(std::string_view("\t\n\v\f\r ")); }
base::U8Set word_set() {
  base::U8Set set = base::U8Set::from_range('0', '9');
  set.union_with(base::U8Set::from_range('A', 'Z'));
  set.union_with(base::U8Set::from_range('a', 'z'));
  set.insert('_');
  return set;
}

ParseResult parse_alternation(std::string_view text, std::size_t pos, bool utf8) {
  Parser parser(text, utf8);
  auto [expr, stop] = parser.alternation(pos);
  return {std::move(expr), stop, parser.too_deep(), parser.deepest()};
}

std::string too_deep_message() {
  return "regex groups nest deeper than " + std::to_string(MAX_REGEX_GROUP_DEPTH) + " levels";
}

Expr utf8_aware_negated_ascii_class(base::u128 excluded_ascii) {
  using Row = std::vector<std::pair<std::uint8_t, std::uint8_t>>;
  static const std::array<Row, 8> multi_byte_rows = {{
      {{0xC2, 0xDF}, {0x80, 0xBF}},
      {{0xE0, 0xE0}, {0xA0, 0xBF}, {0x80, 0xBF}},
      {{0xE1, 0xEC}, {0x80, 0xBF}, {0x80, 0xBF}},
      {{0xED, 0xED}, {0x80, 0x9F}, {0x80, 0xBF}},
      {{0xEE, 0xEF}, {0x80, 0xBF}, {0x80, 0xBF}},
      {{0xF0, 0xF0}, {0x90, 0xBF}, {0x80, 0xBF}, {0x80, 0xBF}},
      {{0xF1, 0xF3}, {0x80, 0xBF}, {0x80, 0xBF}, {0x80, 0xBF}},
      {{0xF4, 0xF4}, {0x80, 0x8F}, {0x80, 0xBF}, {0x80, 0xBF}},
  }};
  std::vector<Expr> rows;
  base::U8Set ascii(~excluded_ascii, 0);
  if (!ascii.is_empty()) rows.push_back(Expr::u8class(ascii));
  for (const Row& row : multi_byte_rows) rows.push_back(utf8_sequence_expr(row));
  return Expr::choice(std::move(rows));
}

Expr utf8_range_expr(char32_t start, char32_t end) {
  std::vector<Expr> sequences;
  for (const Utf8Sequence& piece : utf8_sequences(start, end)) {
    std::vector<std::pair<std::uint8_t, std::uint8_t>> seq;
    for (std::size_t k = 0; k < piece.length; ++k) seq.emplace_back(piece.ranges[k].lo, piece.ranges[k].hi);
    sequences.push_back(utf8_sequence_expr(seq));
  }
  if (sequences.size() == 1) return std::move(sequences.front());
  return Expr::choice(std::move(sequences));
}

Expr positive_utf8_class_expr(const base::U8Set& bytes, const Ranges& ranges) {
  std::vector<Expr> alternatives;
  if (!bytes.is_empty()) alternatives.push_back(Expr::u8class(bytes));
  for (auto [start, end] : ranges) alternatives.push_back(utf8_range_expr(start, end));
  if (alternatives.size() == 1) return std::move(alternatives.front());
  return Expr::choice(std::move(alternatives));
}

}  // namespace regex

// Splits until a piece fits one encoding length and one run of shared
// leading bits: at the length boundaries (U+007F, U+07FF, U+FFFF), around the
// surrogates, and where the low 6, 12 or 18 bits of the two ends are not
// all-zero / all-one. Then its two ends, encoded, give the byte ranges. The
// upper parts wait on the stack, so pieces come out in increasing order.
std::vector<Utf8Sequence> utf8_sequences(char32_t start, char32_t end) {
  std::vector<Utf8Sequence> out;
  std::vector<std::pair<char32_t, char32_t>> pending{{start, end}};
  while (!pending.empty()) {
    auto [s, e] = pending.back();
    pending.pop_back();
    for (bool split = true; split;) {
      split = false;
      if (s < 0xE000 && e > 0xD7FF) {  // drop the surrogates
        pending.emplace_back(0xE000, e);
        e = 0xD7FF;
      }
      if (s > e) break;
      for (char32_t boundary : {0x7Fu, 0x7FFu, 0xFFFFu}) {
        if (s <= boundary && boundary < e) {
          pending.emplace_back(boundary + 1, e);
          e = boundary;
          split = true;
          break;
        }
      }
      if (split) continue;
      for (int i = 1; i <= 3 && e > 0x7F && !split; ++i) {
        const char32_t m = (char32_t{1} << (6 * i)) - 1;
        if ((s & ~m) == (e & ~m)) continue;
        if (s & m) {
          pending.emplace_back((s | m) + 1, e);
          e = s | m;
          split = true;
        } else if ((e & m) != m) {
          pending.emplace_back(e & ~m, e);
          e = (e & ~m) - 1;
          split = true;
        }
      }
      if (split) continue;
      std::string lo;
      std::string hi;
      append_utf8(lo, s);
      append_utf8(hi, e);
      Utf8Sequence piece;
      piece.length = static_cast<std::uint8_t>(lo.size());
      for (std::size_t k = 0; k < lo.size(); ++k) {
        piece.ranges[k] = {static_cast<std::uint8_t>(lo[k]), static_cast<std::uint8_t>(hi[k])};
      }
      out.push_back(piece);
    }
  }
  return out;
}

Expr utf8_scalar_range_expr(char32_t start, char32_t end) { return regex::utf8_range_expr(start, end); }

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

std::optional<std::pair<char32_t, std::size_t>> decode_unicode_escape(std::string_view text, std::size_t pos) {
  // `parse_unicode_hex`: exactly `count` hex digits at p.
  auto hex = [&text](std::size_t p, std::size_t count) -> std::optional<char32_t> {
    if (p + count > text.size()) return std::nullopt;
    char32_t value = 0;
    for (std::size_t i = p; i < p + count; ++i) {
      int d = regex::hex_value(static_cast<std::uint8_t>(text[i]));
      if (d < 0) return std::nullopt;
      value = value * 16 + static_cast<char32_t>(d);
    }
    return value;
  };
  if (pos + 1 >= text.size() || text[pos] != '\\') return std::nullopt;
  if (text[pos + 1] == 'U') {
    auto value = hex(pos + 2, 8);
    if (!value || *value > 0x10FFFF || (*value >= 0xD800 && *value <= 0xDFFF)) return std::nullopt;
    return std::pair{*value, pos + 10};
  }
  if (text[pos + 1] != 'u') return std::nullopt;
  auto value = hex(pos + 2, 4);
  if (!value || (*value >= 0xDC00 && *value <= 0xDFFF)) return std::nullopt;
  if (*value < 0xD800 || *value > 0xDBFF) return std::pair{*value, pos + 6};
  if (pos + 8 > text.size() || text[pos + 6] != '\\' || text[pos + 7] != 'u') return std::nullopt;
  auto low = hex(pos + 8, 4);
  if (!low || *low < 0xDC00 || *low > 0xDFFF) return std::nullopt;
  return std::pair{0x10000 + (*value - 0xD800) * 0x400 + (*low - 0xDC00), pos + 12};
}

Expr parse_regex(std::string_view pattern, bool utf8) {
  regex::ParseResult result = regex::parse_alternation(pattern, 0, utf8);
  if (result.too_deep) fail_compilation_resource_limit(regex::too_deep_message());
  if (result.stop == pattern.size()) return std::move(result.expr);
  return regex::literal_fallback(pattern);
}

std::size_t regex_group_depth(std::string_view pattern) {
  regex::ParseResult result = regex::parse_alternation(pattern, 0, true);
  return result.too_deep ? MAX_REGEX_GROUP_DEPTH + 1 : result.deepest;
}

}  // namespace quenlor::lexer
