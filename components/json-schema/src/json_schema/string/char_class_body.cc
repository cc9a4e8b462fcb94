// Character classes to JSON body regexes and expressions.
#include "json_schema/string/char_class_body.h"

#include <algorithm>
#include <iterator>

#include "json_schema/lower/lower.h"
#include "json_schema/string/string_chars.h"

namespace quenlor::json_schema {
namespace {

using pattern::CharClass;
using pattern::Hir;
using pattern::HirKind;

constexpr std::uint32_t kWide[] = {0x03C0, 0x4E2D, 0x1F600};
// The characters JSON or this translation writes by an escape or that a
// broad class must list itself, in order.
constexpr std::uint32_t kEscapeNeeding[] = {'"',    '/',    '\\',   0x0A,   0x0D,   0x09,   0x08,
                                            0x0C,   0x85,   0xA0,   0x1680, 0x2000, 0x2001, 0x2002,
                                            0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009,
                                            0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};

bool has_all(const CharClass& cls, std::initializer_list<std::uint32_t> cps) {
  return std::all_of(cps.begin(), cps.end(), [&](std::uint32_t c) { return cls.contains(c); });
}
bool has_none(const CharClass& cls, std::initializer_list<std::uint32_t> cps) {
  return std::none_of(cps.begin(), cps.end(), [&](std::uint32_t c) { return cls.contains(c); });
}
bool has_wide(const CharClass& cls) { return has_all(cls, {kWide[0], kWide[1], kWide[2]}); }
bool has_no_wide(const CharClass& cls) { return has_none(cls, {kWide[0], kWide[1], kWide[2]}); }
bool all_whitespace(const CharClass& cls) {
  return std::all_of(std::begin(kPatternWhitespace), std::end(kPatternWhitespace),
                     [&](std::uint32_t c) { return cls.contains(c); });
}
bool no_whitespace(const CharClass& cls) {
  return std::none_of(std::begin(kPatternWhitespace), std::end(kPatternWhitespace),
                      [&](std::uint32_t c) { return cls.contains(c); });
}

bool raw_safe(std::uint32_t c) { return c >= 0x20 && c != '"' && c != '\\' && c != 0x7F; }

std::string hex2(std::uint32_t b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  return std::string{'\\', 'x', kDigits[(b >> 4) & 0xF], kDigits[b & 0xF]};
}

// A class character inside brackets: '-', '\', ']', '^' and every other
// punctuation get a backslash; letters and digits stay.
std::string escape_regex_class_char(std::uint32_t c) {
  const std::string one(1, static_cast<char>(c));
  return escape_regex_literal(one);
}

std::string regex_char_class_range(std::uint32_t lo, std::uint32_t hi) {
  const std::string a = escape_regex_class_char(lo);
  const std::string b = escape_regex_class_char(hi);
  return a == b ? a : a + "-" + b;
}

// A run of hex digit values as bracket-class pieces, letters in both cases.
void push_hex_nibble_class_range(std::uint32_t lo, std::uint32_t hi, std::string& pieces) {
  if (lo <= 9) {
    const std::uint32_t top = std::min<std::uint32_t>(hi, 9);
    pieces += static_cast<char>('0' + lo);
    if (top > lo) pieces += std::string("-") + static_cast<char>('0' + top);
  }
  if (hi >= 10) {
    const std::uint32_t from = std::max<std::uint32_t>(lo, 10);
    for (char base : {'A', 'a'}) {
      pieces += static_cast<char>(base + from - 10);
      if (hi > from) pieces += std::string("-") + static_cast<char>(base + hi - 10);
    }
  }
}

std::string hex_nibble_range_regex(std::uint32_t lo, std::uint32_t hi) {
  if (lo == hi) return hex_digit_exact_regex(lo);
  std::string pieces;
  push_hex_nibble_class_range(lo, hi, pieces);
  return "[" + pieces + "]";
}

std::string any_hex(std::uint32_t count) {
  if (count == 0) return "";
  return count == 1 ? "[0-9A-Fa-f]" : "[0-9A-Fa-f]{" + std::to_string(count) + "}";
}

// The four-digit patterns of [lo, hi] below `prefix`, most significant
// nibble first (depth 0), ascending. The depth is at most 4.
void push_hex_range_patterns(std::uint32_t lo, std::uint32_t hi, std::uint32_t depth, const std::string& prefix,
                             std::vector<std::string>& out) {
  if (depth == 4) {
    out.push_back(prefix);
    return;
  }
  const std::uint32_t shift = 12 - 4 * depth;
  const std::uint32_t rest_mask = (1u << shift) - 1;
  const std::uint32_t ln = (lo >> shift) & 0xF, hn = (hi >> shift) & 0xF;
  if (ln == hn) {
    push_hex_range_patterns(lo, hi, depth + 1, prefix + hex_digit_exact_regex(ln), out);
    return;
  }
  const bool low_whole = (lo & rest_mask) == 0;
  const bool high_whole = (hi & rest_mask) == rest_mask;
  if (!low_whole) push_hex_range_patterns(lo, lo | rest_mask, depth + 1, prefix + hex_digit_exact_regex(ln), out);
  const std::uint32_t from = low_whole ? ln : ln + 1;
  const std::uint32_t to = high_whole ? hn : hn - 1;
  if (from <= to) out.push_back(prefix + hex_nibble_range_regex(from, to) + any_hex(3 - depth));
  if (!high_whole) push_hex_range_patterns(hi & ~rest_mask, hi, depth + 1, prefix + hex_digit_exact_regex(hn), out);
}

CharClass complement(CharClass cls) {
  cls.negate();
  return cls;
}

std::string alternation_text(const std::vector<std::string>& alts) {
  if (alts.size() == 1) return alts.front();
  std::string out = "(?:";
  for (std::size_t i = 0; i < alts.size(); ++i) {
    if (i) out += "|";
    out += alts[i];
  }
  return out + ")";
}

}  // namespace

bool is_dot_like_unicode_class(const CharClass& cls) {
  const auto& r = cls.ranges();
  // Classes never hold surrogates, so U+000B-U+10FFFF is stored whole.
  return r.size() == 2 && r[0] == pattern::ClassRange{0, 9} && r[1] == pattern::ClassRange{0x0B, pattern::kMaxCodePoint};
}

bool is_unicode_decimal_digit_class(const CharClass& cls) {
  const auto& r = cls.ranges();
  if (r.size() < 10 || !(r[0] == pattern::ClassRange{'0', '9'})) return false;
  // Every further range is a whole number of decades of non-ASCII digits
  // (neighbouring decades are stored as one range).
  return std::all_of(r.begin() + 1, r.end(),
                     [](const pattern::ClassRange& x) { return x.lo >= 0xB2 && (x.hi - x.lo + 1) % 10 == 0; });
}

bool is_unicode_non_decimal_digit_class(const CharClass& cls) {
  return has_none(cls, {'0', '1', '9'}) && has_all(cls, {'A', '_', '-'}) && has_wide(cls);
}

bool is_unicode_pattern_whitespace_class(const CharClass& cls) {
  return all_whitespace(cls) && has_none(cls, {'A', '0', '_', '-', '/'}) && has_no_wide(cls);
}

bool is_unicode_pattern_non_whitespace_class(const CharClass& cls) {
  return no_whitespace(cls) && has_all(cls, {'A', '0', '_', '-', '/'}) && has_wide(cls);
}

bool hir_contains_pattern_non_whitespace_class(const Hir& hir) {
  std::vector<const Hir*> stack{&hir};
  while (!stack.empty()) {
    const Hir* node = stack.back();
    stack.pop_back();
    if (node->kind() == HirKind::Class && is_unicode_pattern_non_whitespace_class(node->char_class())) return true;
    for (const Hir& sub : node->subs()) stack.push_back(&sub);
  }
  return false;
}

std::optional<std::string> json_unicode_escape_range_regex_string(std::uint32_t lo, std::uint32_t hi) {
  if (lo > hi) return std::nullopt;
  std::vector<std::string> patterns;
  push_hex_range_patterns(lo, hi, 0, "", patterns);
  return "\\\\u" + alternation_text(patterns);
}

std::optional<std::string> json_unicode_escape_regex_for_ascii_codes(const std::set<std::uint8_t>& codes) {
  if (codes.empty()) return std::nullopt;
  std::vector<std::string> groups;
  for (auto it = codes.begin(); it != codes.end();) {
    const std::uint32_t high = *it >> 4;
    std::vector<std::uint32_t> lows;
    for (; it != codes.end() && (*it >> 4) == high; ++it) lows.push_back(*it & 0xF);
    std::string low;
    if (lows.size() == 1) {
      low = hex_digit_exact_regex(lows.front());
    } else {
      std::string pieces;
      for (std::size_t i = 0; i < lows.size();) {
        std::size_t j = i;
        while (j + 1 < lows.size() && lows[j + 1] == lows[j] + 1) ++j;
        push_hex_nibble_class_range(lows[i], lows[j], pieces);
        i = j + 1;
      }
      low = "[" + pieces + "]";
    }
    groups.push_back(ascii_hex_digit_regex_fragment(high) + low);
  }
  return "\\\\u00" + alternation_text(groups);
}

std::string utf8_sequence_to_regex_string(const pattern::Utf8Sequence& sequence) {
  std::string out;
  for (std::uint8_t i = 0; i < sequence.length; ++i) {
    const pattern::ByteRange& b = sequence.ranges[i];
    out += b.lo == b.hi ? hex2(b.lo) : "[" + hex2(b.lo) + "-" + hex2(b.hi) + "]";
  }
  return out;
}

void push_safe_raw_char_ranges(std::uint32_t lo, std::uint32_t hi, std::string& pieces) {
  for (std::uint32_t c = lo; c <= hi;) {
    if (!raw_safe(c)) {
      ++c;
      continue;
    }
    std::uint32_t end = c;
    while (end + 1 <= hi && raw_safe(end + 1)) ++end;
    pieces += regex_char_class_range(c, end);
    c = end + 1;
  }
}

const std::string& broad_non_ascii_regex() {
  static const std::string text = [] {
    CharClass cls({{0x80, pattern::kMaxCodePoint}});
    for (std::uint32_t cp : kPatternWhitespace) {
      if (cp >= 0x80) cls.subtract(CharClass({{cp, cp}}));
    }
    std::vector<std::string> alts;
    for (const pattern::Utf8Sequence& s : pattern::utf8_sequences(cls)) alts.push_back(utf8_sequence_to_regex_string(s));
    return alternation_text(alts);
  }();
  return text;
}

std::optional<std::string> lower_decoded_class_to_json_body_regex(const CharClass& cls, std::uint8_t context,
                                                                  bool unicode_escapes, JsonStringCompatMode mode) {
  const bool full = mode == JsonStringCompatMode::Full;
  if (is_unicode_decimal_digit_class(cls)) return full ? "(?:[0-9]|\\\\u003[0-9])" : "[0-9]";
  if (is_dot_like_unicode_class(cls)) return json_dot_char_regex(mode, context);

  const bool broad = has_wide(cls);
  // Which ASCII members get \u00XX escapes: every one where the body
  // character takes them; in the llguidance mode only the controls and
  // U+007F (a key pattern's broad class keeps the key form).
  const bool collect_all_ascii = full || (context == 1 && broad);
  auto collected = [&](std::uint32_t c) { return collect_all_ascii || (context == 0 && (c < 0x20 || c == 0x7F)); };
  std::string raw;
  std::set<std::uint8_t> ascii_escapes;
  std::vector<std::string> non_ascii;
  std::vector<std::string> escapes;
  for (const pattern::ClassRange& range : cls.ranges()) {
    if (range.lo < 0x80) {
      const std::uint32_t top = std::min<std::uint32_t>(range.hi, 0x7F);
      push_safe_raw_char_ranges(range.lo, top, raw);
      for (std::uint32_t c = range.lo; c <= top; ++c) {
        if (collected(c)) ascii_escapes.insert(static_cast<std::uint8_t>(c));
      }
    }
    const std::uint32_t from = std::max<std::uint32_t>(range.lo, 0x80);
    // A broad class takes every non-ASCII character through the broad regex.
    if (range.hi >= 0x80 && !broad) {
      for (const pattern::Utf8Sequence& s : pattern::utf8_sequences(from, range.hi)) {
        non_ascii.push_back(utf8_sequence_to_regex_string(s));
      }
    }
    if (unicode_escapes) {
      // ASCII members collected above already have their escapes.
      const std::uint32_t esc_lo = collect_all_ascii ? from : range.lo;
      const std::uint32_t esc_hi = std::min<std::uint32_t>(range.hi, 0xFFFF);
      // A stored range may span the surrogates, which are no members.
      for (auto [lo, hi] : {std::pair{esc_lo, std::min<std::uint32_t>(esc_hi, 0xD7FF)},
                            std::pair{std::max<std::uint32_t>(esc_lo, 0xE000), esc_hi}}) {
        if (auto e = json_unicode_escape_range_regex_string(lo, hi)) escapes.push_back(std::move(*e));
      }
    }
  }

  std::vector<std::string> alts;
  if (!raw.empty()) alts.push_back("[" + raw + "]");
  if (auto e = json_unicode_escape_regex_for_ascii_codes(ascii_escapes)) alts.push_back(std::move(*e));
  for (std::uint32_t cp : kEscapeNeeding) {
    // Non-ASCII members of a class that is not broad are in its UTF-8 ranges.
    if (!cls.contains(cp) || (cp >= 0x80 && !broad)) continue;
    alts.push_back(json_body_char_regex_for_decoded_char(cp, mode));
  }
  if (non_ascii.size() == 1) alts.push_back(std::move(non_ascii.front()));
  if (non_ascii.size() > 1) alts.push_back(alternation_text(non_ascii));
  for (std::string& e : escapes) alts.push_back(std::move(e));
  if (broad) alts.push_back(broad_non_ascii_regex());
  if (alts.empty()) return std::nullopt;
  return alternation_text(alts);
}

const std::string& pattern_whitespace_unicode_escapes_regex() {
  static const std::string text = [] {
    std::vector<std::string> alts;
    for (const pattern::ClassRange& range : pattern::unicode_space_class().ranges()) {
      alts.push_back(*json_unicode_escape_range_regex_string(range.lo, range.hi));
    }
    return alternation_text(alts);
  }();
  return text;
}

const std::string& surrogate_unicode_escapes_regex() {
  static const std::string text = *json_unicode_escape_range_regex_string(0xD800, 0xDFFF);
  return text;
}

const std::string& non_ascii_digit_unicode_escapes_regex() {
  static const std::string text = [] {
    std::vector<std::string> alts;
    for (const pattern::ClassRange& range : pattern::unicode_digit_class().ranges()) {
      if (range.hi < 0x80 || range.lo > 0xFFFF) continue;
      alts.push_back(*json_unicode_escape_range_regex_string(std::max<std::uint32_t>(range.lo, 0x80),
                                                             std::min<std::uint32_t>(range.hi, 0xFFFF)));
    }
    return alternation_text(alts);
  }();
  return text;
}

std::optional<GrammarExpr> Lowerer::lower_decoded_class_to_json_body_expr(const CharClass& cls) {
  // The shorthand terminals stand for exactly their classes: a class that
  // only passes the probes (say [^\sx]) takes the general road below.
  static const CharClass non_digit = complement(pattern::unicode_digit_class());
  static const CharClass non_ascii_digit = complement(CharClass({{'0', '9'}}));
  static const CharClass non_space = complement(pattern::unicode_space_class());
  const bool full = config_.compat_mode == JsonStringCompatMode::Full;
  if (is_unicode_decimal_digit_class(cls)) return string_pattern_digit_char_ref();
  if (cls == non_digit || cls == non_ascii_digit) {
    // What the class regex takes: every body character but the digit
    // terminal's texts and, in full JSON mode, the \u escapes of the
    // surrogates (no class member) and, for \D, of the other decimal digits.
    // Raw non-ASCII digits stay with \D, the class being broad.
    std::vector<GrammarExpr> excluded{string_pattern_digit_char_ref()};
    if (full) {
      if (cls == non_digit) excluded.push_back(GrammarExpr::regex(non_ascii_digit_unicode_escapes_regex()));
      excluded.push_back(GrammarExpr::regex(surrogate_unicode_escapes_regex()));
    }
    return GrammarExpr::subtract(r("JSON_STRING_CHAR"), choice(std::move(excluded)));
  }
  if (cls == pattern::unicode_space_class()) return string_pattern_whitespace_char_ref();
  if (cls == non_space) return string_pattern_non_whitespace_char_ref();
  if (config_.compat_mode == JsonStringCompatMode::Full) return std::nullopt;
  if (is_dot_like_unicode_class(cls)) return string_pattern_dot_char_ref();
  std::optional<std::string> regex = lower_decoded_class_to_json_body_regex(cls, 0, false, config_.compat_mode);
  if (!regex) return std::nullopt;
  return GrammarExpr::regex(std::move(*regex));
}

}  // namespace quenlor::json_schema
