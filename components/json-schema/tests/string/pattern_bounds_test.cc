#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "json_body_reference.h"
#include "json_schema/string/pattern_bounds.h"
#include "json_schema/string/string_value.h"
#include "pattern/search.h"
#include "pattern/syntax.h"

namespace quenlor::json_schema {
namespace {

using pattern::Hir;
using Relation = PatternLengthRelation;
using ClampKind = PatternClamp::Kind;
constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();

using body_reference::parse;

// Every text over `alphabet` of at most `max_len` characters.
std::vector<std::string> texts_up_to(std::string_view alphabet, std::size_t max_len) {
  std::vector<std::string> texts{""};
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (texts[i].size() == max_len) continue;
    for (const char c : alphabet) texts.push_back(texts[i] + c);
  }
  return texts;
}

// The pattern as a whole-text matcher.
pattern::SearchRegex whole(std::string_view pattern) {
  auto re = pattern::SearchRegex::compile("\\A(?:" + std::string(pattern) + ")\\z", pattern::kDefaultMaxNesting);
  EXPECT_TRUE(re.has_value()) << pattern;
  return std::move(*re);
}

TEST(PatternBounds, LengthBoundsAndFixedLength) {
  struct Case {
    const char* pattern;
    std::optional<PatternLengthBounds> bounds;
    std::optional<std::uint64_t> fixed;
  };
  const Case cases[] = {
      {"", PatternLengthBounds{0, 0}, 0},
      {"abc", PatternLengthBounds{3, 3}, 3},
      {"\xc3\xa9\xe4\xb8\xad", PatternLengthBounds{2, 2}, 2},  // two characters, five bytes
      {"[a-z]", PatternLengthBounds{1, 1}, 1},
      {"^ab$", PatternLengthBounds{2, 2}, std::nullopt},  // an assertion has no fixed length
      {"a{3}", PatternLengthBounds{3, 3}, 3},
      {"(?:ab){2,5}", PatternLengthBounds{4, 10}, std::nullopt},
      {"a*", PatternLengthBounds{0, std::nullopt}, std::nullopt},
      {"(?:)*", PatternLengthBounds{0, std::nullopt}, std::nullopt},  // unbounded although the item is empty
      {"ab+c", PatternLengthBounds{3, std::nullopt}, std::nullopt},
      {"a|bcd", PatternLengthBounds{1, 3}, std::nullopt},
      {"ab|cd", PatternLengthBounds{2, 2}, 2},
      {"(ab|cd)x", PatternLengthBounds{3, 3}, 3},
      {"a|b*", PatternLengthBounds{0, std::nullopt}, std::nullopt},
      {"[^\\s\\S]", PatternLengthBounds{1, 1}, 1},
      {"(?:a{4294967295}){4294967295}", PatternLengthBounds{18446744065119617025ull, 18446744065119617025ull},
       18446744065119617025ull},
      {"(?:(?:a{4294967295}){4294967295}){2}", std::nullopt, std::nullopt},  // overflow
      {"(?:a{4294967295}){4294967295}(?:a{4294967295}){4294967295}", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const Hir hir = parse(c.pattern);
    EXPECT_EQ(decoded_pattern_length_bounds(hir), c.bounds) << c.pattern;
    EXPECT_EQ(fixed_decoded_pattern_length(hir), c.fixed) << c.pattern;
  }
}

// The bounds against the lengths of the matches of every short text.
TEST(PatternBounds, BoundsHoldAndAreReachedOnShortTexts) {
  const char* patterns[] = {"a", "ab?", "(?:ab|b)*", "a{2,4}b", "(?:a|bb){1,2}", "a|b(?:ab)?", "[ab]{0,3}a"};
  const std::vector<std::string> texts = texts_up_to("ab", 7);
  for (const char* text : patterns) {
    const std::optional<PatternLengthBounds> b = decoded_pattern_length_bounds(parse(text));
    ASSERT_TRUE(b) << text;
    const pattern::SearchRegex re = whole(text);
    std::optional<std::uint64_t> seen_min, seen_max;
    for (const std::string& t : texts) {
      if (!re.is_match(t)) continue;
      EXPECT_GE(t.size(), b->min) << text << " on " << t;
      if (b->max) EXPECT_LE(t.size(), *b->max) << text << " on " << t;
      seen_min = seen_min ? std::min<std::uint64_t>(*seen_min, t.size()) : t.size();
      seen_max = seen_max ? std::max<std::uint64_t>(*seen_max, t.size()) : t.size();
    }
    EXPECT_EQ(seen_min, b->min) << text;
    if (b->max) EXPECT_EQ(seen_max, b->max) << text;
  }
}

TEST(PatternBounds, EnvelopeRelation) {
  struct Case {
    const char* pattern;
    std::uint64_t min, max;
    std::optional<Relation> relation;
  };
  const Case cases[] = {
      {"^a{2}$", 3, 5, Relation::Disjoint},
      {"^a{2}", 3, 5, Relation::Overlapping},
      {"a{7}", 0, 5, Relation::Disjoint},  // longer than the maximum, anchors or not
      {"^[0-9]{3}$", 1, 5, Relation::Implied},
      {"^[0-9]{3}$", 3, 3, Relation::Implied},
      {"^[0-9]{3}$", 4, 5, Relation::Disjoint},
      {"^[0-9]{2,4}$", 3, 5, Relation::Overlapping},
      {"^[0-9]+$", 1, 5, Relation::Overlapping},
      {"(?m)^a{2}$", 1, 5, Relation::Overlapping},  // line anchors do not count
      {"\\Aa{2}\\z", 1, 5, Relation::Implied},
      {"^a$|^bcd$", 1, 3, Relation::Implied},
      {"^a$|^bcd$", 4, 9, Relation::Disjoint},
      {"(", 0, 5, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pattern_length_envelope_relation(c.pattern, c.min, c.max, pattern::kDefaultMaxNesting), c.relation)
        << c.pattern << " [" << c.min << ", " << c.max << "]";
  }
  // After the ASCII preprocessing \d is a class like any other.
  EXPECT_EQ(pattern_length_envelope_relation(preprocess_ascii_shorthand("^\\d{3}$"), 1, 5, pattern::kDefaultMaxNesting), Relation::Implied);
}

// The relation against the texts themselves: disjoint means no short text
// both matches and fits, implied means every matching text fits.
TEST(PatternBounds, EnvelopeRelationAgreesWithShortTexts) {
  const char* patterns[] = {"^a{2}$", "^a{2}", "^(?:ab|b){1,2}$", "^a+$", "b{3}", "^(?:a|bbb)$", "^$"};
  const std::vector<std::string> texts = texts_up_to("ab", 7);
  for (const char* text : patterns) {
    auto re = pattern::SearchRegex::compile(text, pattern::kDefaultMaxNesting);
    ASSERT_TRUE(re);
    for (std::uint64_t min = 0; min <= 4; ++min) {
      for (std::uint64_t max = min; max <= 5; ++max) {
        const std::optional<Relation> rel = pattern_length_envelope_relation(text, min, max, pattern::kDefaultMaxNesting);
        ASSERT_TRUE(rel) << text;
        for (const std::string& t : texts) {
          const bool fits = t.size() >= min && t.size() <= max;
          if (*rel == Relation::Disjoint) EXPECT_FALSE(fits && re->is_match(t)) << text << " " << min << " " << max;
          if (*rel == Relation::Implied && re->is_match(t)) EXPECT_TRUE(fits) << text << " on " << t;
        }
      }
    }
  }
}

TEST(PatternBounds, ClampSingleFixedWidthRepetition) {
  struct Case {
    const char* pattern;
    std::uint64_t min, max;
    ClampKind kind;
    const char* clamped;  // parsed and compared as IR
  };
  const Case cases[] = {
      {"^ab[0-9]*$", 4, 6, ClampKind::Clamped, "^ab[0-9]{2,4}$"},
      {"^ab[0-9]*$", 9, 6, ClampKind::Empty, ""},
      {"^ab[0-9]*$", 0, 1, ClampKind::Empty, ""},  // the fixed part alone is too long
      {"^ab[0-9]+c$", 0, 100, ClampKind::Clamped, "^ab[0-9]{1,97}c$"},
      {"^(?:xy){1,10}$", 5, 9, ClampKind::Clamped, "^(?:xy){3,4}$"},
      {"^(?:xy){1,2}$", 5, 9, ClampKind::Empty, ""},
      {"^a*?$", 2, 3, ClampKind::Clamped, "^a{2,3}?$"},  // laziness kept
      {"^(a)[b-c]{0,}(d|e)$", 3, 3, ClampKind::Clamped, "^(a)[b-c]{1}(d|e)$"},
      {"^a[0-9]*b*$", 1, 5, ClampKind::NotApplicable, ""},  // two variable repetitions
      {"^ab[0-9]*", 1, 5, ClampKind::NotApplicable, ""},    // not end anchored
      {"(?m)^ab[0-9]*$", 1, 5, ClampKind::NotApplicable, ""},
      {"^ab[0-9]{3}$", 1, 5, ClampKind::NotApplicable, ""},  // nothing variable
      {"^(?:a|bc)*$", 1, 5, ClampKind::NotApplicable, ""},  // the item has no fixed width
      {"^(?:)*$", 1, 5, ClampKind::NotApplicable, ""},      // nor a positive one
      {"^a|b*$", 1, 5, ClampKind::NotApplicable, ""},
      {"^a(b*)$", 1, 5, ClampKind::NotApplicable, ""},  // a capture is not a repetition
      {"^$", 0, 5, ClampKind::NotApplicable, ""},
      {"(", 0, 5, ClampKind::NotApplicable, ""},
  };
  for (const Case& c : cases) {
    const PatternClamp got = clamp_absolute_single_fixed_width_repetition(c.pattern, c.min, c.max, pattern::kDefaultMaxNesting);
    EXPECT_EQ(got.kind, c.kind) << c.pattern << " [" << c.min << ", " << c.max << "]";
    if (c.kind == ClampKind::Clamped && got.kind == ClampKind::Clamped) {
      EXPECT_EQ(parse(got.pattern), parse(c.clamped)) << c.pattern << " gave " << got.pattern;
    }
  }
}

// A clamped pattern matches exactly the matches of the original whose length
// lies in the range, on every short text.
TEST(PatternBounds, ClampKeepsExactlyTheMatchesInRange) {
  const char* patterns[] = {"^ab[ab]*$", "^a(?:ba){0,3}b$", "^(?:ab)+$", "^b*?a$"};
  const std::vector<std::string> texts = texts_up_to("ab", 8);
  for (const char* text : patterns) {
    const pattern::SearchRegex original = whole(text);
    for (std::uint64_t min = 0; min <= 8; ++min) {
      for (std::uint64_t max = 0; max <= 8; ++max) {
        const PatternClamp got = clamp_absolute_single_fixed_width_repetition(text, min, max, pattern::kDefaultMaxNesting);
        ASSERT_NE(got.kind, ClampKind::NotApplicable) << text;
        const std::optional<pattern::SearchRegex> clamped =
            got.kind == ClampKind::Clamped ? std::optional(whole(got.pattern)) : std::nullopt;
        for (const std::string& t : texts) {
          const bool expected = original.is_match(t) && t.size() >= min && t.size() <= max;
          const bool actual = clamped && clamped->is_match(t);
          ASSERT_EQ(actual, expected) << text << " [" << min << ", " << max << "] as " << got.pattern << " on " << t;
        }
      }
    }
  }
}

TEST(PatternBounds, ClampedCountsStayWithinTheDialect) {
  // A count above 2^32 - 1 cannot be written: not applicable.
  EXPECT_EQ(clamp_absolute_single_fixed_width_repetition("^a*$", 0, 1ull << 33, pattern::kDefaultMaxNesting).kind, ClampKind::NotApplicable);
  const PatternClamp at_limit = clamp_absolute_single_fixed_width_repetition("^a*$", 0, 4294967295ull, pattern::kDefaultMaxNesting);
  ASSERT_EQ(at_limit.kind, ClampKind::Clamped);
  EXPECT_EQ(parse(at_limit.pattern), parse("^a{0,4294967295}$"));
  EXPECT_EQ(clamp_absolute_single_fixed_width_repetition("^ab*$", kMax64, kMax64, pattern::kDefaultMaxNesting).kind, ClampKind::NotApplicable);
}

TEST(PatternBounds, ComplexityRecords) {
  struct Case {
    const char* pattern;
    std::uint64_t budget;
    PatternLengthComplexity expected;  // {max_known, max, score, variable_repeats, min, variable}
  };
  const Case cases[] = {
      {"[a-z]", 10, {true, 1, 0, 0, 1, false}},
      {"abc", 10, {true, 1, 0, 0, 1, false}},  // a literal is one unit
      {"", 10, {true, 0, 0, 0, 0, false}},
      {"[a-z]*", 10, {false, 0, 11, 1, 0, true}},
      {"[a-z]+", 10, {false, 0, 10, 1, 1, true}},
      {"[a-z]{3}", 10, {true, 3, 0, 0, 3, false}},
      {"[a-z]{2,20}", 10, {true, 20, 9, 1, 2, true}},  // counts 2..10 within the budget
      {"(?:)*", 10, {false, 0, 0, 0, 0, true}},        // a nullable item costs nothing
      {"([a-z]+,)*", 10, {false, 0, 198, 2, 0, true}},
      {"[a-z]*[0-9]*", 10, {false, 0, 11 + 11 + 4 * 11, 2, 0, true}},
      {"a|bc|[a-z]*", 10, {false, 1, 2 + 11, 1, 0, true}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pattern_hir_length_complexity(parse(c.pattern), c.budget), c.expected) << c.pattern;
  }
}

TEST(PatternBounds, ComplexityScores) {
  EXPECT_EQ(pattern_max_length_complexity_score("([a-z]+,)*", 10, pattern::kDefaultMaxNesting), 198u);
  EXPECT_EQ(pattern_max_length_complexity_score("^([a-z]+,)*$", 10, pattern::kDefaultMaxNesting), 198u);  // anchors are taken off first
  EXPECT_EQ(pattern_max_length_complexity_score("(", 10, pattern::kDefaultMaxNesting), kMax64);
  // Nested unbounded repetitions under a huge budget saturate instead of wrapping.
  EXPECT_EQ(pattern_max_length_complexity_score("(?:(?:(?:[a-z]+,)*;)*:)*", kMax64, pattern::kDefaultMaxNesting), kMax64);

  // Array items: budget plus 3 on top of the score; the pattern's own maximum
  // when no budget is given.
  EXPECT_EQ(pattern_array_repeat_complexity_score("^[a-z]{2,4}$", std::nullopt, pattern::kDefaultMaxNesting), std::optional<std::uint64_t>(3 + 4 + 3));
  EXPECT_EQ(pattern_array_repeat_complexity_score("[a-z]*", std::nullopt, pattern::kDefaultMaxNesting), std::nullopt);
  EXPECT_EQ(pattern_array_repeat_complexity_score("[a-z]*", 10, pattern::kDefaultMaxNesting), std::optional<std::uint64_t>(11 + 10 + 3));
  EXPECT_EQ(pattern_array_repeat_complexity_score("(", 10, pattern::kDefaultMaxNesting), std::nullopt);
  EXPECT_EQ(pattern_array_repeat_complexity_score("(?:(?:[a-z]+,)*)*", kMax64, pattern::kDefaultMaxNesting), kMax64);
}

}  // namespace
}  // namespace quenlor::json_schema
