#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "pattern/search.h"
#include "pattern/syntax.h"
#include "pattern/utf8.h"
#include "pattern/utf8_ranges.h"
#include "quenlor/invariant/debug_quote.h"
#include "quenlor/invariant/testing/captured_lines.h"

namespace quenlor::json_schema::pattern {
namespace {

Hir parse(std::string_view pattern) {
  auto hir = parse_pattern(pattern, pattern::kDefaultMaxNesting);
  EXPECT_TRUE(hir.has_value()) << pattern << ": " << (hir ? "" : hir.error());
  return hir ? std::move(*hir) : Hir();
}

std::string encode(std::uint32_t cp) {
  std::string out;
  utf8::append(out, cp);
  return out;
}

TEST(PatternSyntax, PrintedPatternsParseBackToTheSameIr) {
  const char* patterns[] = {
      "",
      "a",
      "abc",
      "a|b",
      "ab|cd|",
      "|",
      "(?:)",
      "a*b+c?",
      "a*?b+?c??",
      "(?U)a*b*?",
      "(?:ab)*",
      "((a*)*b)+",
      "a{2}b{2,}c{2,5}?d{0,0}",
      "(a)(?P<name>b|cd)(?<x>(e))",
      "x(?:ab|cd)y",
      "[a-z0-9_]",
      "[^a-c]",
      ".",
      "(?s).",
      "\\d\\D\\s\\S\\w\\W",
      "\\p{Greek}\\P{L}\\pN\\p{sc=Latin}\\p{gc!=Lu}\\p{White_Space}",
      "(?i)k",
      "(?i)stra\xc3\x9f" "e[a-c]\\p{Lu}",
      "(?i)[^k]",
      "^a$",
      "(?m)^a$",
      "\\Aa\\z\\bx\\B",
      "^*",
      "[[a-z]&&[^aeiou]]",
      "[a-z--[aeiou]]",
      "[a-c~~b-d]",
      "[[:alpha:][:^digit:]]",
      "\\x{1F600}\\u00e9\\t\\n\\x00\\a\\f\\v\\r",
      "(?x) a b # comment\n c [ d e ]",
      "\\.\\*\\[\\]\\(\\)\\{\\}\\^\\$\\|\\?\\+\\\\\\#\\-\\&\\~ \"/",
      "[\\]\\[\\-\\^\\\\&~# ]",
      "[]a]",
      "[-a-]",
      "[^\\x{0}-\\x{10FFFF}]",
      "[\\x{0}-\\x{10FFFF}]",
      "\xc3\xa9+\xe4\xb8\xad{3}",
      "[\\x{D7FF}\\x{E000}]",
      "(?i)(?-i:A)a",
      "(a|b(c|d))*|e",
  };
  for (const char* pattern : patterns) {
    const Hir hir = parse(pattern);
    const std::string printed = print_pattern(hir);
    auto again = parse_pattern(printed, pattern::kDefaultMaxNesting);
    ASSERT_TRUE(again.has_value()) << pattern << " printed as " << printed << ": " << again.error();
    EXPECT_EQ(*again, hir) << pattern << " printed as " << printed;
    EXPECT_EQ(print_pattern(*again), printed) << pattern;
  }
}

// Token soup: whatever of it parses must print back to itself.
TEST(PatternSyntax, RandomPatternsRoundTrip) {
  const char* tokens[] = {"a", "b", "k", "\xc3\x9f", "\xcf\x80", " ", "#", "\n", "(", ")", "(?:", "(?i)", "(?-i:",
                          "(?m)", "(?s)", "(?x)", "(?U)", "(?P<n", ">", "|", "*", "+", "?", "{2}", "{1,3}", "{0,}",
                          "[", "]", "^", "-", "&&", "--", "~~", "[:alpha:]", ".", "$", "\\b", "\\B", "\\A",
                          "\\z", "\\d", "\\W", "\\p{Greek}", "\\PL", "\\x{10FFFF}", "\\-", "\\[", "\\]"};
  std::mt19937 rng(7);
  int parsed = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string pattern;
    const int length = static_cast<int>(rng() % 12);
    for (int k = 0; k < length; ++k) pattern += tokens[rng() % std::size(tokens)];
    auto hir = parse_pattern(pattern, pattern::kDefaultMaxNesting);
    if (!hir) continue;
    ++parsed;
    const std::string printed = print_pattern(*hir);
    auto again = parse_pattern(printed, pattern::kDefaultMaxNesting);
    ASSERT_TRUE(again.has_value()) << debug_quote(pattern) << " printed as " << debug_quote(printed) << ": "
                                   << again.error();
    ASSERT_EQ(*again, *hir) << debug_quote(pattern) << " printed as " << debug_quote(printed);
  }
  EXPECT_GT(parsed, 2000);
}

TEST(PatternSyntax, NodesMeanTheirFlags) {
  // The dot is every scalar value but \n; (?s) adds it.
  EXPECT_EQ(parse(".").char_class().ranges(), (std::vector<ClassRange>{{0, 9}, {0xB, 0x10FFFF}}));
  EXPECT_TRUE(parse("(?s).").char_class().contains('\n'));

  const Hir greek = parse("\\p{Greek}");
  ASSERT_EQ(greek.kind(), HirKind::Class);
  EXPECT_TRUE(greek.char_class().contains(0x03C0));  // π
  EXPECT_TRUE(greek.char_class().contains(0x1F00));  // ἀ
  EXPECT_FALSE(greek.char_class().contains('a'));
  EXPECT_FALSE(parse("\\P{Greek}").char_class().contains(0x03C0));

  const Hir k = parse("(?i)k");
  ASSERT_EQ(k.kind(), HirKind::Class);
  EXPECT_EQ(k.char_class().ranges(), (std::vector<ClassRange>{{'K', 'K'}, {'k', 'k'}, {0x212A, 0x212A}}));
  // Folding comes before negation and before set operations.
  EXPECT_FALSE(parse("(?i)[^k]").char_class().contains(0x212A));
  EXPECT_TRUE(parse("(?i)\\p{Lu}").char_class().contains('a'));
  EXPECT_FALSE(parse("(?i)\\P{Lu}").char_class().contains('a'));
  EXPECT_FALSE(parse("(?i)[\\P{Lu}]").char_class().contains('a'));
  // A literal without case variants stays a literal.
  EXPECT_EQ(parse("(?i)1").kind(), HirKind::Literal);
  // Flags end with their group.
  EXPECT_EQ(parse("(?i:a)a"), Hir::concat({parse("[Aa]"), Hir::literal("a")}));

  EXPECT_EQ(parse("^"), Hir::assertion(AssertionKind::Start));
  EXPECT_EQ(parse("$"), Hir::assertion(AssertionKind::End));
  EXPECT_EQ(parse("(?m)^"), Hir::assertion(AssertionKind::StartLF));
  EXPECT_EQ(parse("(?m)$"), Hir::assertion(AssertionKind::EndLF));
  EXPECT_EQ(parse("\\b"), Hir::assertion(AssertionKind::WordUnicode));
  EXPECT_EQ(assertion_debug_name(AssertionKind::WordUnicode), "WordUnicode");

  // Nested classes and set operations.
  EXPECT_EQ(parse("[a[b-c][[d]]]"), parse("[a-d]"));
  EXPECT_EQ(parse("[a-z&&[^b-y]]"), parse("[az]"));
  EXPECT_EQ(parse("[a-c--b]"), parse("[ac]"));
  EXPECT_EQ(parse("[a-c~~b-d]"), parse("[ad]"));
  EXPECT_EQ(parse("[\\p{Greek}&&\\p{Lu}]").char_class().contains(0x03A0), true);  // Π
  EXPECT_EQ(parse("[\\p{Greek}&&\\p{Lu}]").char_class().contains(0x03C0), false);

  // Unicode shorthands.
  EXPECT_TRUE(parse("\\d").char_class().contains(0x0663));  // Arabic-Indic three
  EXPECT_TRUE(parse("\\s").char_class().contains(0x3000));
  EXPECT_TRUE(parse("\\w").char_class().contains(0x00E9));
  EXPECT_FALSE(parse("\\W").char_class().contains('_'));

  // The constructors' canonical forms.
  EXPECT_EQ(parse("ab"), Hir::literal("ab"));
  EXPECT_EQ(parse("a|b|[c-d]"), parse("[a-d]"));
  EXPECT_EQ(parse("[a]"), Hir::literal("a"));
  const Hir none = parse("a{0,0}");  // kept, not simplified away
  ASSERT_EQ(none.kind(), HirKind::Repetition);
  EXPECT_EQ(none.max(), 0u);
  const Hir captures = parse("(a)((?P<n>b))");
  ASSERT_EQ(captures.kind(), HirKind::Concatenation);
  EXPECT_EQ(captures.subs()[0].capture_index(), 1u);
  EXPECT_EQ(captures.subs()[1].capture_index(), 2u);
  EXPECT_EQ(captures.subs()[1].sub().capture_index(), 3u);
  EXPECT_EQ(captures.subs()[1].sub().capture_name(), "n");
  // A class spans the surrogate block as one range and holds none of it.
  const CharClass around = parse("[\\x{D7FF}\\x{E000}]").char_class();
  EXPECT_EQ(around.ranges(), (std::vector<ClassRange>{{0xD7FF, 0xE000}}));
  EXPECT_FALSE(around.contains(0xD800));
}

TEST(PatternSyntax, RefusalsAreOurMessages) {
  const std::string deep = std::string(300, '(') + std::string(300, ')');
  const std::string too_deep =
      "pattern nests groups, classes or repetitions deeper than 250 levels (raise "
      "QUENLOR_JSON_SCHEMA_PATTERN_MAX_NESTING to allow more)";
  struct Case {
    std::string pattern;
    std::string message;
  };
  const Case cases[] = {
      {"(", "unclosed group"},
      {"a)", "unopened group: unbalanced closing parenthesis"},
      {"(?=a)", "look-around, including look-ahead and look-behind, is not supported"},
      {"(?!a)", "look-around, including look-ahead and look-behind, is not supported"},
      {"(?<=a)b", "look-around, including look-ahead and look-behind, is not supported"},
      {"(?<!a)b", "look-around, including look-ahead and look-behind, is not supported"},
      {"(a)\\1", "backreferences are not supported"},
      {"(?P<n>a)(?P=n)", "backreferences are not supported"},
      {"(?<n>a)\\k<n>", "backreferences are not supported"},
      {"*a", "repetition operator missing expression"},
      {"a|*", "repetition operator missing expression"},
      {"(?i)*", "repetition operator missing expression"},
      {"a{2,1}", "invalid counted repetition {2,1}: the minimum exceeds the maximum"},
      {"a{x}", "invalid counted repetition: expected a decimal number"},
      {"a{2", "unclosed counted repetition"},
      {"a{99999999999}", "counted repetition bound exceeds 4294967295"},
      {"[a", "unclosed character class"},
      {"[]", "unclosed character class"},
      {"[z-a]", "invalid character class range: the start exceeds the end"},
      {"[a-\\d]", "character class range ends in a class, not a single character"},
      {"[a&&]", "a character class set operation lacks an operand"},
      {"[[:alfa:]]", "unrecognized POSIX class name alfa"},
      {"\\p{Nope}", "unrecognized Unicode class name Nope"},
      {"\\q", "unrecognized escape sequence \\q"},
      {"a\\", "incomplete escape sequence at the end of the pattern"},
      {"\\x{110000}", "hexadecimal escape is not a Unicode scalar value"},
      {"\\x{D800}", "hexadecimal escape is not a Unicode scalar value"},
      {"\\xZZ", "invalid hexadecimal escape"},
      {"(?z)", "unrecognized flag z"},
      {"(?)", "empty flag group"},
      {"(?i-)", "flag negation without a flag"},
      {"(?P<1a>x)", "invalid capture group name 1a"},
      {"(?P<a>x)(?P<a>y)", "duplicate capture group name a"},
      {"\xff", "pattern is not valid UTF-8"},
      {deep, too_deep},
      {"a" + std::string(300, '*'), too_deep},
      // Repetitions stacked on groups count with the groups they wrap.
      {[] {
         std::string p;
         for (int k = 0; k < 20; ++k) p = "(" + p + "a)" + std::string(20, '*');
         return p;
       }(),
       too_deep},
      {std::string(300, '[') + std::string(300, ']'), too_deep},
  };
  for (const Case& c : cases) {
    auto hir = parse_pattern(c.pattern, pattern::kDefaultMaxNesting);
    ASSERT_FALSE(hir.has_value()) << c.pattern;
    EXPECT_EQ(hir.error(), c.message) << c.pattern;
  }
  // Callers frame the message with the debug-quoted pattern.
  auto refused = SearchRegex::compile("\"(\n", kDefaultMaxNesting);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(debug_quote("\"(\n") + ": " + refused.error(), "\"\\\"(\\n\": unclosed group");
}

TEST(PatternSyntax, NestingBoundIsTheCallersUpToTheCeiling) {
  // Each shape nests n levels: groups, stacked repetitions, classes in classes.
  const std::vector<std::string (*)(std::size_t)> shapes = {
      [](std::size_t n) { return std::string(n, '(') + "a" + std::string(n, ')'); },
      [](std::size_t n) { return "a" + std::string(n, '*'); },
      [](std::size_t n) { return std::string(n, '[') + "a" + std::string(n, ']'); },
  };
  // (bound given, bound applied)
  const std::pair<std::uint64_t, std::size_t> bounds[] = {
      {1, 1}, {7, 7}, {kDefaultMaxNesting, 250}, {kMaxNestingCeiling, 1000}, {1u << 20, 1000}};
  for (const auto& [given, applied] : bounds) {
    for (auto shape : shapes) {
      EXPECT_TRUE(parse_pattern(shape(applied), given).has_value()) << given << " " << shape(1);
      auto refused = parse_pattern(shape(applied + 1), given);
      ASSERT_FALSE(refused.has_value()) << given << " " << shape(1);
      // At the ceiling no setting lifts the bound, so the refusal asks for none.
      const std::string tail = applied == kMaxNestingCeiling
                                   ? ", the most QUENLOR_JSON_SCHEMA_PATTERN_MAX_NESTING allows"
                                   : " (raise QUENLOR_JSON_SCHEMA_PATTERN_MAX_NESTING to allow more)";
      EXPECT_EQ(refused.error(), "pattern nests groups, classes or repetitions deeper than " + std::to_string(applied) +
                                     " levels" + tail);
    }
  }
}

TEST(PatternSearch, MatchesAnywhereWithAnchorsAndUnicodeClasses) {
  struct Case {
    const char* pattern;
    std::string text;
    bool expected;
  };
  const Case cases[] = {
      {"a", "xay", true},
      {"a", "xyz", false},
      {"^a$", "xay", false},
      {"^a$", "a", true},
      {"^a", "ab", true},
      {"a$", "ba", true},
      {"a$", "ab", false},
      {"a$", "a\n", false},
      {"^b", "a\nb", false},
      {"(?m)^b", "a\nb", true},
      {"(?m)a$", "a\nb", true},
      {"(?m)^c$", "a\nb\nc", true},
      {"(?m)^b$", "a\nbc", false},
      {"\\Ab", "a\nb", false},
      {"", "", true},
      {"^$", "", true},
      {"^$", "a", false},
      {"x*", "", true},
      {".", "\n", false},
      {"(?s).", "\n", true},
      {"^.$", "\xf0\x9f\x98\x80", true},  // one character, four bytes
      {"\\p{Greek}", "abc\xcf\x80", true},
      {"\\p{Greek}", "abc", false},
      {"[^\\p{L}]", "abc\xcf\x80", false},
      {"(?i)k", "\xe2\x84\xaa", true},  // U+212A KELVIN SIGN
      {"k", "\xe2\x84\xaa", false},
      {"(?i)\xc3\x9f", "\xe1\xba\x9e", true},  // ß and ẞ fold together
      {"(?i)[^k]", "\xe2\x84\xaa", false},
      {"\\d", "\xd9\xa3", true},  // U+0663
      {"^\\d+$", "12a", false},
      {"\\w", "\xc3\xa9", true},
      {"\\s", "\xe3\x80\x80", true},  // U+3000
      {"\\bfoo\\b", "a foo b", true},
      {"\\bfoo\\b", "afoo", false},
      {"\\Bfoo", "afoo", true},
      {"\\b\xcf\x80", "\xce\xb1\xcf\x80", false},  // απ: no boundary between letters
      {"\\b\xcf\x80", " \xcf\x80", true},
      {"a{3}", "aa", false},
      {"a{3}", "xaaa", true},
      {"^a{2,3}$", "aaaa", false},
      {"^a{2,3}$", "aaa", true},
      {"^(ab|cd)+$", "abcdab", true},
      {"^(ab|cd)+$", "abc", false},
      {"^a{0,0}$", "", true},
      {"[a-z&&[^aeiou]]", "e", false},
      {"[a-z&&[^aeiou]]", "ex", true},
      {"[^\\x{0}-\\x{10FFFF}]", "abc", false},
      {"caf\xc3\xa9", "un caf\xc3\xa9", true},
      {".", "\xff", false},  // malformed bytes match no class
      {"a", "\xff" "a", true},
      {"^[^a]$", "\xc3", false},
  };
  for (const Case& c : cases) {
    auto regex = SearchRegex::compile(c.pattern, pattern::kDefaultMaxNesting);
    ASSERT_TRUE(regex.has_value()) << c.pattern << ": " << regex.error();
    EXPECT_EQ(regex->is_match(c.text), c.expected) << c.pattern << " on " << debug_quote(c.text);
  }
}

// Random patterns over {a, b} in the syntax both dialects share, searched in
// every text of up to five letters, against the standard library's
// backtracking engine.
TEST(PatternSearch, AgreesWithABacktrackingEngineOnSmallPatterns) {
  std::mt19937 rng(2024);
  const auto pick = [&rng](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
  std::function<std::string(int)> gen = [&](int depth) -> std::string {
    switch (depth <= 0 ? pick(3) : pick(10)) {
      case 0: return "a";
      case 1: return "b";
      case 2: return pick(2) ? "^" : "$";
      case 3: return "[ab]";
      case 4: return gen(depth - 1) + gen(depth - 1);
      case 5: return "(?:" + gen(depth - 1) + "|" + gen(depth - 1) + ")";
      case 6: return "(" + gen(depth - 1) + ")*";
      case 7: return "(" + gen(depth - 1) + ")+";
      case 8: return "(" + gen(depth - 1) + ")?";
      default: return "(" + gen(depth - 1) + "){1,2}";
    }
  };
  std::vector<std::string> texts{""};
  for (std::size_t i = 0; i < texts.size() && texts[i].size() < 5; ++i) {
    texts.push_back(texts[i] + "a");
    texts.push_back(texts[i] + "b");
  }
  for (int round = 0; round < 300; ++round) {
    const std::string pattern = gen(4);
    auto regex = SearchRegex::compile(pattern, pattern::kDefaultMaxNesting);
    ASSERT_TRUE(regex.has_value()) << pattern << ": " << regex.error();
    const std::regex reference(pattern, std::regex::ECMAScript);
    for (const std::string& text : texts) {
      ASSERT_EQ(regex->is_match(text), std::regex_search(text, reference)) << pattern << " on " << text;
    }
  }
}

TEST(PatternSearch, NestedRepetitionsStayLinear) {
  const std::string as(20000, 'a');
  for (const char* pattern : {"(a*)*b", "(a|a)*b", "(a+a+)+b", "^(a|aa)*$"}) {
    auto regex = SearchRegex::compile(pattern, pattern::kDefaultMaxNesting);
    ASSERT_TRUE(regex.has_value()) << pattern;
    EXPECT_EQ(regex->is_match(as), std::string(pattern) == "^(a|aa)*$") << pattern;
  }
}

TEST(PatternSearch, SizeLimit) {
  // A counted repetition is unrolled: two million states pass the default.
  auto big = SearchRegex::compile("(?:a{1000}){2000}", pattern::kDefaultMaxNesting);
  ASSERT_FALSE(big.has_value());
  EXPECT_TRUE(test_support::contains_all(big.error(), {
      "Compiled regex exceeds size limit",
      "QUENLOR_JSON_SCHEMA_REGEX_MAX_NFA_STATES"}));

  const Hir hir = parse("abcdefgh");
  auto small = SearchRegex::compile(hir, 5);
  ASSERT_FALSE(small.has_value());
  EXPECT_EQ(small.error(),
            "Compiled regex exceeds size limit of 5 NFA states (QUENLOR_JSON_SCHEMA_REGEX_MAX_NFA_STATES)");
  auto fits = SearchRegex::compile(hir, 9);  // eight characters and the match state
  ASSERT_TRUE(fits.has_value());
  EXPECT_EQ(fits->state_count(), 9u);
  EXPECT_TRUE(fits->is_match("xabcdefghx"));
}

// Every scalar value's encoding matches exactly one sequence of its range and
// none outside it, and the sequences hold no more byte strings than the range
// holds scalar values: so they match exactly the range's encodings.
TEST(Utf8Ranges, SequencesMatchExactlyTheEncodings) {
  const std::pair<std::uint32_t, std::uint32_t> ranges[] = {
      {0, 0x10FFFF}, {'a', 'z'},       {0x7F, 0x80},     {0x7FF, 0x800},      {0xD000, 0xE100},
      {0xD800, 0xDFFF}, {0xFFFF, 0x10000}, {0x10000, 0x10FFFF}, {0x3B1, 0x1F00}, {0x1234, 0x2F001},
  };
  for (const auto& [lo, hi] : ranges) {
    const std::vector<Utf8Sequence> seqs = utf8_sequences(lo, hi);
    std::uint64_t strings = 0;
    for (std::size_t i = 0; i < seqs.size(); ++i) {
      std::uint64_t product = 1;
      for (std::size_t k = 0; k < seqs[i].length; ++k) product *= seqs[i].ranges[k].hi - seqs[i].ranges[k].lo + 1u;
      strings += product;
      if (i > 0) EXPECT_LT(seqs[i - 1].ranges[0].lo, seqs[i].ranges[0].hi + 1u);
    }
    std::uint64_t scalars = 0;
    for (std::uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
      if (cp >= 0xD800 && cp <= 0xDFFF) continue;
      const bool inside = cp >= lo && cp <= hi;
      scalars += inside;
      const std::string bytes = encode(cp);
      int matching = 0;
      for (const Utf8Sequence& seq : seqs) {
        if (seq.length != bytes.size()) continue;
        bool all = true;
        for (std::size_t k = 0; k < bytes.size(); ++k) {
          const auto b = static_cast<std::uint8_t>(bytes[k]);
          all = all && b >= seq.ranges[k].lo && b <= seq.ranges[k].hi;
        }
        matching += all;
      }
      ASSERT_EQ(matching, inside ? 1 : 0) << std::hex << lo << "-" << hi << " at " << cp;
    }
    EXPECT_EQ(strings, scalars) << std::hex << lo << "-" << hi;
  }
  EXPECT_EQ(utf8_sequences(0x80, 0x7FF).size(), 1u);
  EXPECT_EQ(utf8_sequences(CharClass({{'a', 'b'}, {0x80, 0x7FF}})).size(), 2u);
}

}  // namespace
}  // namespace quenlor::json_schema::pattern
