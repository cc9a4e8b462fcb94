#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "json_body_reference.h"
#include "json_schema/string/pattern_anchor.h"
#include "pattern/search.h"
#include "pattern/syntax.h"

namespace quenlor::json_schema {
namespace {

using pattern::Hir;

using body_reference::parse;

struct StripCase {
  const char* pattern;
  const char* body;  // parsed and compared as IR
  bool start;
  bool end;
};

void expect_strip(const StripCase& c, const StrippedPattern& got) {
  EXPECT_EQ(got.node, parse(c.body)) << c.pattern << " gave " << pattern::print_pattern(got.node);
  EXPECT_EQ(got.start_anchored, c.start) << c.pattern;
  EXPECT_EQ(got.end_anchored, c.end) << c.pattern;
}

TEST(PatternAnchors, StripOuterAnchors) {
  const StripCase cases[] = {
      {"abc", "abc", false, false},
      {"^abc$", "abc", true, true},
      {"\\Aabc\\z", "abc", true, true},
      {"^", "", true, false},
      {"$", "", false, true},
      {"^$", "", true, true},
      {"((^abc))", "abc", true, false},
      {"(^abc)$", "^abc", false, true},  // the caret sits inside a capture
      {"^(abc)$", "abc", true, true},
      {"(?m)^a$", "a", true, true},
      {"a^b", "a^b", false, false},
      {"^a^b", "a^b", true, false},
      {"^(a|bc)$", "a|bc", true, true},
      {"(^a$|^bc$)", "a|bc", true, true},
      {"^a$|^bc$", "a|bc", true, true},
      {"^a|b", "^a|b", false, false},
      {"(^a|b)", "^a|b", false, false},
      {"^a|^bc$", "a|bc$", true, false},
      {"a$|(b)$", "a|(b)", false, true},
      {"(?m:^a)|^b", "a|b", true, false},  // a single-character alternation is a class
      {"^(^a|^b)", "^a|^b", true, false},
      {"(^a)(b$)", "(^a)(b$)", false, false},  // both anchors sit inside captures
      {"^a*$", "a*", true, true},
  };
  for (const StripCase& c : cases) expect_strip(c, strip_outer_anchors(parse(c.pattern)));
}

TEST(PatternAnchors, AbsoluteVariantKeepsLineAnchors) {
  const StripCase cases[] = {
      {"(?m)^a$", "(?m)^a$", false, false},
      {"(?m)^a\\z", "(?m)^a", false, true},
      {"^a$", "a", true, true},
      {"\\Aa|\\Ab", "a|b", true, false},
      {"(?m:^a)|^b", "(?m:^a)|^b", false, false},
  };
  for (const StripCase& c : cases) expect_strip(c, strip_outer_absolute_anchors(parse(c.pattern)));
  EXPECT_FALSE(strip_outer_absolute_start_anchor(parse("(?m)^a")).has_value());
  EXPECT_TRUE(strip_outer_start_anchor(parse("(?m)^a")).has_value());
  EXPECT_FALSE(strip_outer_absolute_end_anchor(parse("(?m)a$")).has_value());
  EXPECT_EQ(strip_outer_end_anchor(parse("(?m)a$")), parse("a"));
}

TEST(PatternAnchors, SingleSideStrippers) {
  EXPECT_EQ(strip_outer_start_anchor(parse("^")), Hir::empty());
  EXPECT_EQ(strip_outer_start_anchor(parse("((^ab))")), parse("ab"));
  EXPECT_FALSE(strip_outer_start_anchor(parse("(^)ab")).has_value());  // the anchor is inside a capture
  EXPECT_FALSE(strip_outer_start_anchor(parse("a^")).has_value());
  EXPECT_EQ(strip_outer_end_anchor(parse("(ab$)")), parse("ab"));
  EXPECT_FALSE(strip_outer_end_anchor(parse("^ab")).has_value());
  EXPECT_EQ(pattern::print_pattern(strip_outer_captures(parse("((a)b)"))), "(a)b");
}

// Stripping keeps the language: for patterns without line anchors, the body
// searched with \A in front when start anchored and \z behind when end
// anchored matches exactly the texts the whole pattern matches somewhere.
TEST(PatternAnchors, StrippedBodyKeepsTheLanguage) {
  const char* patterns[] = {"ab",       "^ab",        "ab$",      "^ab$",        "^a|b",        "^a$|^b$",
                            "(^a|^ba)", "^(a|b)$",    "(^ab$)",   "a^b",         "^a*$",        "^$",
                            "^",        "(^a)(b$)",   "^a|^bb$",  "(?:^a|^b)a$", "^(?:a|b)*b$", "\\Aa|b\\z"};
  std::vector<std::string> texts{""};
  for (std::size_t i = 0; i < texts.size() && texts[i].size() < 4; ++i) {
    for (const char c : std::string("ab")) texts.push_back(texts[i] + c);
  }
  for (const char* text : patterns) {
    const StrippedPattern s = strip_outer_anchors(parse(text));
    const std::string rebuilt = std::string(s.start_anchored ? "\\A" : "") + "(?:" + pattern::print_pattern(s.node) +
                                ")" + (s.end_anchored ? "\\z" : "");
    auto original = pattern::SearchRegex::compile(text, pattern::kDefaultMaxNesting);
    auto stripped = pattern::SearchRegex::compile(rebuilt, pattern::kDefaultMaxNesting);
    ASSERT_TRUE(original && stripped) << text;
    for (const std::string& t : texts) {
      EXPECT_EQ(original->is_match(t), stripped->is_match(t)) << text << " as " << rebuilt << " on " << t;
    }
  }
}

TEST(PatternAnchors, CanMatchEmpty) {
  const std::pair<const char*, bool> cases[] = {
      {"", true},     {"a", false},     {"[ab]", false}, {"^$", true},       {"\\b", true},     {"a*", true},
      {"a+", false},  {"(a?)+", true},  {"(a)", false},  {"a?b?", true},     {"a?b", false},    {"a|b*", true},
      {"a|b", false}, {"(?:a|)", true}, {"a{0}", true},  {"(?:)", true},     {"^a{0,3}$", true}, {"[^\\s\\S]", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(hir_can_match_empty(parse(text)), expected) << text;
}

TEST(PatternAnchors, PlainFullyAnchoredAsciiLiteral) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"^abc$", "abc"},       {"^$", ""},           {"^a-b_c:/,'@!#%&=<>;`~$", "a-b_c:/,'@!#%&=<>;`~"},
      {"^a b$", std::nullopt}, {"^a.b$", std::nullopt}, {"abc$", std::nullopt},
      {"^abc", std::nullopt},  {"^", std::nullopt},    {"$", std::nullopt},
      {"^a\"b$", std::nullopt}, {"^a\\db$", std::nullopt}, {"^a$b$", std::nullopt},
      {"^a^b$", std::nullopt}, {"^(a)$", std::nullopt}, {"^a*$", std::nullopt},
      {"^a+$", std::nullopt},  {"^a?$", std::nullopt},  {"^[a]$", std::nullopt},
      {"^{1}$", std::nullopt}, {"^a|b$", std::nullopt}, {"^\xc3\xa9$", std::nullopt},
      {"^a\tb$", std::nullopt}, {"^a\x7f$", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(plain_fully_anchored_ascii_literal(text), expected) << text;
}

}  // namespace
}  // namespace quenlor::json_schema
