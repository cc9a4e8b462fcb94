// The lenient regex parser: exact trees for the dialect's cases, the literal
// fallback, the nesting bound, and the UTF-8 constructions checked against a
// brute-force matcher and a reference UTF-8 decoder.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "automata/lexer/regex_internal.h"
#include "automata_support.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/invariant/testing/thrown_message.h"
#include "quenlor/lexer/regex.h"
#include "quenlor/lexer/utf8_ranges.h"

namespace quenlor::lexer {
namespace {

using testing::choice;
using testing::lit;
using testing::seq;

Expr byte_class(std::uint8_t lo, std::uint8_t hi) { return Expr::u8class(base::U8Set::from_range(lo, hi)); }
Expr any_char() { return regex::utf8_aware_negated_ascii_class(0); }

// End positions of the matches of `e` in s starting at `start`, for the
// variants the parser produces.
std::set<std::size_t> match_ends(const Expr& e, std::string_view s, std::size_t start) {
  std::set<std::size_t> out;
  if (auto* x = e.as<Expr::U8Seq>()) {
    if (s.substr(start).starts_with(std::string_view(reinterpret_cast<const char*>(x->bytes.data()), x->bytes.size())))
      out.insert(start + x->bytes.size());
  } else if (auto* x = e.as<Expr::U8Class>()) {
    if (start < s.size() && x->set.contains(static_cast<std::uint8_t>(s[start]))) out.insert(start + 1);
  } else if (auto* x = e.as<Expr::Seq>()) {
    out = {start};
    for (const Expr& item : x->items) {
      std::set<std::size_t> next;
      for (std::size_t p : out) next.merge(match_ends(item, s, p));
      out = std::move(next);
    }
  } else if (auto* x = e.as<Expr::Choice>()) {
    for (const Expr& item : x->items) out.merge(match_ends(item, s, start));
  } else if (auto* x = e.as<Expr::Exclude>()) {
    for (std::size_t end : match_ends(*x->expr, s, start)) {
      if (!match_ends(*x->exclude, s.substr(start, end - start), 0).count(end - start)) out.insert(end);
    }
  } else if (auto* x = e.as<Expr::Repeat>()) {
    std::set<std::size_t> frontier{start};
    for (std::uint64_t n = 0;; ++n) {
      if (n >= x->min) out.insert(frontier.begin(), frontier.end());
      if ((x->max && n == *x->max) || frontier.empty() || n > s.size() + x->min) break;
      std::set<std::size_t> next;
      for (std::size_t p : frontier) next.merge(match_ends(*x->expr, s, p));
      frontier = std::move(next);
    }
  } else if (e.as<Expr::Epsilon>()) {
    out.insert(start);
  }
  return out;
}

bool full_match(const Expr& e, std::string_view s) { return match_ends(e, s, 0).count(s.size()) > 0; }

// Reference: does s hold exactly one well-formed UTF-8 scalar?
bool one_scalar(std::string_view s) {
  std::u32string decoded;
  if (s.empty()) return false;
  auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  std::size_t len = b(0) < 0x80 ? 1 : (b(0) & 0xE0) == 0xC0 ? 2 : (b(0) & 0xF0) == 0xE0 ? 3 : (b(0) & 0xF8) == 0xF0 ? 4 : 0;
  if (len == 0 || s.size() != len) return false;
  char32_t c = len == 1 ? b(0) : b(0) & (0x7F >> len);
  for (std::size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xC0) != 0x80) return false;
    c = (c << 6) | (b(i) & 0x3F);
  }
  static constexpr char32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
  return c >= min_for_len[len] && c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF);
}

std::string utf8(char32_t c) {
  std::string out;
  append_utf8(out, c);
  return out;
}

struct RegexCase {
  std::string pattern;
  bool utf8;
  Expr expected;
};

void check_regex(const std::vector<RegexCase>& cases) {
  for (const RegexCase& c : cases) {
    Expr got = parse_regex(c.pattern, c.utf8);
    EXPECT_EQ(got, c.expected) << "pattern " << c.pattern << (c.utf8 ? " (utf8)" : " (bytes)") << "\n got "
                               << got << "\nwant " << c.expected;
  }
}

TEST(ParseRegex, Structure) {
  const Expr a = lit("a");
  auto rep = [](Expr e, std::uint64_t min, std::optional<std::uint64_t> max) {
    return Expr::repeat(std::move(e), min, max);
  };
  check_regex({
      {"", true, Expr::epsilon()},
      {"a|", true, choice({a, Expr::epsilon()})},
      {"()", true, Expr::epsilon()},
      {"abc", true, seq({lit("a"), lit("b"), lit("c")})},
      {"a|b|", false, choice({a, lit("b"), Expr::epsilon()})},
      {"(a|b)c", false, seq({choice({a, lit("b")}), lit("c")})},
      {"(a", false, a},
      {"a{3}", true, rep(a, 3, 3)},
      {"a{3,}", true, rep(a, 3, std::nullopt)},
      {"a{2,5}", true, rep(a, 2, 5)},
      {"a{}", true, rep(a, 0, 0)},
      {"a{x}", true, rep(a, 0, std::nullopt)},
      {"a{2,x}", true, rep(a, 2, std::nullopt)},
      {"a{2}?", true, rep(a, 2, 2)},
      {"a*?", true, rep(a, 0, std::nullopt)},
      {"a+", true, rep(a, 1, std::nullopt)},
      {"a?", true, rep(a, 0, 1)},
      {"a**", true, seq({rep(a, 0, std::nullopt), lit("*")})},
      {"(?P<name>x)", true, lit("x")},
      {"(?<name>x)", true, lit("x")},
      {"(?:x)", true, lit("x")},
      {"(?<a)b>", true, seq({seq({lit("?"), lit("<"), a}), lit("b"), lit(">")})},
      {"(?=a)", true, seq({lit("?"), lit("="), a})},
      {"^$}]", true, seq({lit("^"), lit("$"), lit("}"), lit("]")})},
      {".", false, Expr::u8class(base::U8Set::all())},
      {".", true, any_char()},
      {"\\d\\s\\w", false,
       seq({Expr::u8class(regex::digit_set()), Expr::u8class(regex::space_set()), Expr::u8class(regex::word_set())})},
      {"\\D", false, Expr::u8class(regex::digit_set().complement())},
      {"\\D", true, regex::utf8_aware_negated_ascii_class(regex::digit_set().lo())},
      {"\\n\\r\\t\\.\\\\", true, seq({lit("\n"), lit("\r"), lit("\t"), lit("."), lit("\\")})},
      {"\\xE9", true, lit("\xE9")},
      {"\\xE9", false, lit("\xE9")},
      {"\\xZZ", false, lit(std::string_view("\0", 1))},
      {"a\\x4", true, seq({a, lit("x"), lit("4")})},
      {"\\", true, lit("\\")},
      {"\\u00e9", true, lit("\xC3\xA9")},
      {"\\u00e9", false, seq({lit("u"), lit("0"), lit("0"), lit("e"), lit("9")})},
      {"\\U0001F600", true, lit("\xF0\x9F\x98\x80")},
      {"\\uD83D\\uDE00", true, lit("\xF0\x9F\x98\x80")},
      {"\\uD83D", true, seq({lit("u"), lit("D"), lit("8"), lit("3"), lit("D")})},
      {"\\é", true, lit("é")},
      {"é+", true, rep(lit("é"), 1, std::nullopt)},
      {"é+", false, seq({lit("\xC3"), rep(lit("\xA9"), 1, std::nullopt)})},
  });
}

TEST(ParseRegex, LiteralFallback) {
  check_regex({
      {"a)b", true, lit("a)b")},
      {"(?<a)b>)", true, lit("(?<a)b>)")},
      {"a\\tb)", true, lit("a\tb)")},
      {"a{3", true, lit("a{3")},
      {"a{2,5", true, lit("a{2,5")},
      {"a{2,", true, lit("a{2,")},
      {"(a{2)", false, lit("(a{2)")},
      {"\\d{2)\\x41\\", false, lit("d{2)x41\\")},
  });
}

TEST(ParseRegex, Classes) {
  const Expr empty = Expr::u8class(base::U8Set());
  base::U8Set not_a = base::U8Set::all();
  not_a = not_a.intersection(base::U8Set::from_bytes(std::string_view("a")).complement());
  base::U8Set a_excluded = base::U8Set::from_bytes(std::string_view("a"));
  check_regex({
      {"[é-ü]", true, seq({byte_class(0xC3, 0xC3), byte_class(0xA9, 0xBC)})},
      {"[^a]", true, regex::utf8_aware_negated_ascii_class(a_excluded.lo())},
      {"[^a]", false, Expr::u8class(not_a)},
      {"[^\\x80]", true, Expr::u8class(base::U8Set::from_range(0x80, 0x80).complement())},
      {"[b-a]", true, empty},
      {"[]", true, empty},
      {"[^]", true, any_char()},
      {"[^]", false, Expr::u8class(base::U8Set::all())},
      {"[a-c\\d_]", true, Expr::u8class(base::U8Set::from_bytes(std::string_view("abc0123456789_")))},
      {"[\\]]", true, Expr::u8class(base::U8Set::from_bytes(std::string_view("]")))},
      {"[a-]", true, Expr::u8class(base::U8Set::from_bytes(std::string_view("a-")))},
      {"[\\x41-\\x43]", true, byte_class('A', 'C')},
      {"[abc", true, byte_class('a', 'c')},
      {"[é]", false, Expr::u8class(base::U8Set::from_bytes(std::string_view("é")))},
      {"[aé]", true, choice({Expr::u8class(base::U8Set::from_bytes(std::string_view("a"))),
                             seq({byte_class(0xC3, 0xC3), byte_class(0xA9, 0xA9)})})},
      {"[^é]", true, Expr::exclude(any_char(), seq({byte_class(0xC3, 0xC3), byte_class(0xA9, 0xA9)}))},
      // Reversed and mixed ranges of the UTF-8 reading.
      {"[ü-é]", true, choice({Expr::u8class(base::U8Set::from_bytes(std::string_view("-"))),
                              seq({byte_class(0xC3, 0xC3), byte_class(0xBC, 0xBC)}),
                              seq({byte_class(0xC3, 0xC3), byte_class(0xA9, 0xA9)})})},
      {"[\\u0041-é]", true, choice({byte_class(0x41, 0x7F), seq({byte_class(0xC2, 0xC2), byte_class(0x80, 0xBF)}),
                                    seq({byte_class(0xC3, 0xC3), byte_class(0x80, 0xA9)})})},
      {"[\\xE9-é]", true, choice({Expr::u8class(base::U8Set::from_bytes(std::string_view("\xE9-"))),
                                  seq({byte_class(0xC3, 0xC3), byte_class(0xA9, 0xA9)})})},
  });
}

TEST(ParseRegex, AnyCharacterIsExactlyOneScalar) {
  const Expr any = any_char();
  ASSERT_EQ(any.as<Expr::Choice>()->items.size(), 9u);
  for (int b = 0; b < 256; ++b) {
    std::string s(1, static_cast<char>(b));
    EXPECT_EQ(full_match(any, s), one_scalar(s)) << b;
  }
  for (int b1 = 0x80; b1 < 256; ++b1) {
    for (int b2 = 0; b2 < 256; ++b2) {
      std::string s{static_cast<char>(b1), static_cast<char>(b2)};
      ASSERT_EQ(full_match(any, s), one_scalar(s)) << b1 << " " << b2;
    }
  }
  // Three- and four-byte forms: every lead byte with continuation bytes at
  // the edges of their ranges (overlong, surrogate and out-of-range cases).
  const int edges[] = {0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0};
  for (int b1 = 0xE0; b1 < 0x100; ++b1) {
    for (int b2 : edges) {
      for (int b3 : edges) {
        std::string s3{static_cast<char>(b1), static_cast<char>(b2), static_cast<char>(b3)};
        ASSERT_EQ(full_match(any, s3), one_scalar(s3)) << b1 << " " << b2 << " " << b3;
        for (int b4 : edges) {
          std::string s4 = s3 + static_cast<char>(b4);
          ASSERT_EQ(full_match(any, s4), one_scalar(s4)) << b1 << " " << b2 << " " << b3 << " " << b4;
        }
      }
    }
  }
  const Expr no_digits = regex::utf8_aware_negated_ascii_class(regex::digit_set().lo());
  EXPECT_FALSE(full_match(no_digits, "7"));
  EXPECT_TRUE(full_match(no_digits, "x"));
  EXPECT_TRUE(full_match(no_digits, "é"));
}

TEST(ParseRegex, ScalarRangesMatchExactlyTheirScalars) {
  std::vector<char32_t> probes;
  for (char32_t edge : {0x0u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xFFFu, 0x1000u, 0xD7FFu, 0xE000u, 0xFFFFu, 0x10000u,
                        0x3FFFFu, 0x40000u, 0xFFFFFu, 0x100000u, 0x10FFFFu}) {
    for (int d = -2; d <= 2; ++d) {
      char32_t c = edge + d;
      if (c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF)) probes.push_back(c);
    }
  }
  std::mt19937 rng(11);
  for (int i = 0; i < 200; ++i) {
    char32_t c = rng() % 0x110000;
    if (!(c >= 0xD800 && c <= 0xDFFF)) probes.push_back(c);
  }
  std::vector<std::pair<char32_t, char32_t>> ranges{{0, 0x10FFFF}, {0xD000, 0xE100}, {0x7F, 0x80}, {0xE9, 0xFC}};
  for (int i = 0; i < 60; ++i) {
    char32_t x = rng() % 0x110000, y = rng() % 0x110000;
    ranges.emplace_back(std::min(x, y), std::max(x, y));
  }
  for (auto [lo, hi] : ranges) {
    const Expr e = regex::utf8_range_expr(lo, hi);
    std::vector<char32_t> local = probes;
    for (char32_t c : {lo, hi, char32_t(lo + 1), char32_t(hi - 1)}) local.push_back(c);
    for (char32_t c : local) {
      if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) continue;
      ASSERT_EQ(full_match(e, utf8(c)), c >= lo && c <= hi) << std::hex << std::uint32_t(lo) << ".." << std::uint32_t(hi) << " at " << std::uint32_t(c);
    }
    EXPECT_FALSE(full_match(e, "\xED\xA0\x80")) << "surrogate";
    EXPECT_FALSE(full_match(e, "\xC0\x80")) << "overlong";
  }
  // An empty range and one inside the surrogates have no pieces.
  EXPECT_TRUE(utf8_sequences(0x80, 0x7F).empty());
  EXPECT_TRUE(utf8_sequences(0xD800, 0xDFFF).empty());
}

TEST(ParseRegex, DecodeUnicodeEscape) {
  struct Decode {
    std::string text;
    std::optional<std::pair<char32_t, std::size_t>> result;
  };
  for (const Decode& d : std::vector<Decode>{
           {"\\u00e9", std::pair{char32_t{0xE9}, std::size_t{6}}},
           {"\\U0010FFFF", std::pair{char32_t{0x10FFFF}, std::size_t{10}}},
           {"\\uD83D\\uDE00x", std::pair{char32_t{0x1F600}, std::size_t{12}}},
           {"\\U00110000", std::nullopt},
           {"\\U0000D800", std::nullopt},
           {"\\uDE00", std::nullopt},
           {"\\uD83D\\u0041", std::nullopt},
           {"\\uD83D", std::nullopt},
           {"\\u00e", std::nullopt},
           {"\\x41", std::nullopt},
           {"\\", std::nullopt},
       }) {
    EXPECT_EQ(decode_unicode_escape(d.text, 0), d.result) << d.text;
  }
}

// Random patterns from the dialect's pieces (including escapes that end inside
// a multi-byte character) parse in both modes without failing, and the
// validator's verdict always agrees with where the UTF-8 parse stops.
TEST(ParseRegex, RandomPatternsNeverFail) {
  const std::vector<std::string> pieces{"a", "é", "😀", "(", ")", "(?:", "(?<n>", "(?P<", ">", "[", "]", "^",
                                        "-", "|", "*", "+", "?", "{", "}", ",", "2", "\\", "\\x", "\\u00e9",
                                        "\\d", "\\W", ".", "\\"};
  std::mt19937 rng(5);
  for (int i = 0; i < 20000; ++i) {
    std::string pattern;
    for (int n = rng() % 12; n > 0; --n) pattern += pieces[rng() % pieces.size()];
    for (bool utf8 : {false, true}) (void)parse_regex(pattern, utf8);
    regex::ParseResult read = regex::parse_alternation(pattern, 0, true);
    if (validate_regular_regex(pattern)) EXPECT_EQ(read.stop, pattern.size()) << pattern;
  }
}

TEST(ParseRegex, NestingIsBounded) {
  auto nested = [](std::size_t depth) { return std::string(depth, '(') + "a" + std::string(depth, ')'); };
  EXPECT_EQ(parse_regex(nested(MAX_REGEX_GROUP_DEPTH), true), lit("a"));
  EXPECT_TRUE(validate_regular_regex(nested(MAX_REGEX_GROUP_DEPTH)));

  const std::string message = "regex groups nest deeper than 1024 levels";
  for (std::size_t depth : {MAX_REGEX_GROUP_DEPTH + 1, std::size_t{1000000}}) {
    EXPECT_EQ(test_support::thrown_message<CompilationResourceLimit>([&] { (void)parse_regex(nested(depth), false); }),
              message)
        << depth;
    auto verdict = validate_regular_regex(nested(depth));
    ASSERT_FALSE(verdict);
    EXPECT_EQ(verdict.error(), message);
  }
  // Unclosed groups nest just the same.
  EXPECT_THROW((void)parse_regex(std::string(100000, '('), true), CompilationResourceLimit);
}

TEST(ParseRegex, GroupDepthCountsTheDeepestGroup) {
  const std::string deep = std::string(MAX_REGEX_GROUP_DEPTH, '(') + "a" + std::string(MAX_REGEX_GROUP_DEPTH, ')');
  const std::pair<std::string, std::size_t> cases[] = {
      {"abc", 0},           {"(a)(b)(c)", 1},         {"((a)|(b(c)))", 3},      {"(?:a(?P<n>b))", 2},
      {R"(\(\(a\))", 0},    {"[(][(]a", 0},           {"((a", 2},               {deep, MAX_REGEX_GROUP_DEPTH},
      {"(" + deep + ")", MAX_REGEX_GROUP_DEPTH + 1},  {std::string(100000, '('), MAX_REGEX_GROUP_DEPTH + 1},
  };
  for (const auto& [pattern, depth] : cases) EXPECT_EQ(regex_group_depth(pattern), depth) << pattern.substr(0, 40);
}

}  // namespace
}  // namespace quenlor::lexer
