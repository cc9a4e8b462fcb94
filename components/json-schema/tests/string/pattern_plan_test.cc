#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json_body_reference.h"
#include "json_schema/string/pattern_plan.h"
#include "pattern/syntax.h"

namespace quenlor::json_schema {
namespace {

using pattern::Hir;
using SearchKind = RepeatSearch::Kind;

using body_reference::parse;

std::optional<ComplexPatternPlan> plan_of(std::string_view pattern, std::uint64_t min = 0,
                                          std::optional<std::uint64_t> max = std::nullopt) {
  auto plan = analyze_complex_anchored_pattern(pattern, min, max, pattern::kDefaultMaxNesting);
  EXPECT_TRUE(plan.has_value()) << pattern;
  return plan ? *plan : std::nullopt;
}

TEST(PatternPlan, NodeCountBranchesAndCharBounds) {
  EXPECT_EQ(hir_node_count(parse("[a-z]+,")), 4u);  // concatenation, repetition, class, literal
  EXPECT_EQ(hir_node_count(parse("(a|bc)*")), 5u);
  EXPECT_EQ(top_level_branches(parse("((a|bc))")).size(), 2u);
  EXPECT_EQ(top_level_branches(parse("a(b|c)")).size(), 1u);

  // Saturating instead of no answer, and an unbounded repetition of an item
  // that only matches the empty text has maximum 0.
  EXPECT_EQ(decoded_char_bounds(parse("(?:a{4294967295}){4294967295}(?:a{4294967295}){4294967295}")),
            (PatternLengthBounds{UINT64_MAX, UINT64_MAX}));
  EXPECT_EQ(decoded_char_bounds(parse("(?:)*")), (PatternLengthBounds{0, 0}));
  EXPECT_EQ(decoded_char_bounds(parse("(?:^$)+")), (PatternLengthBounds{0, 0}));
  EXPECT_EQ(decoded_char_bounds(parse("a*b")), (PatternLengthBounds{1, std::nullopt}));
}

TEST(PatternPlan, ComplexRepetitionsAndTheirSearch) {
  EXPECT_TRUE(repetition_is_complex(100, parse("[a-z]+,")));   // 100 x 4 nodes > 255
  EXPECT_FALSE(repetition_is_complex(63, parse("[a-z]+,")));   // 252 nodes
  EXPECT_TRUE(repetition_is_complex(64, parse("[a-z]+,")));    // 256 nodes
  EXPECT_FALSE(repetition_is_complex(1000, parse("ab")));      // fixed width
  EXPECT_FALSE(repetition_is_complex(1000, parse("(?:ab|cd)")));

  struct Case {
    const char* pattern;
    SearchKind kind;
    std::size_t prefix = 0, suffix = 0;
    std::uint64_t count = 0;
  };
  const Case cases[] = {
      {"(?:[a-z]+,){0,100}", SearchKind::One, 0, 0, 100},
      {"x(?:[a-z]+,){0,100}[a-z]+", SearchKind::One, 1, 1, 100},
      {"x(y(?:[a-z]+,){0,100}z)w", SearchKind::One, 2, 2, 100},  // the nested concatenation's items join in
      {"(?:[a-z]+,){0,23}", SearchKind::None},                    // below 24
      {"(?:[a-z]+,){1,100}", SearchKind::None},                   // minimum not 0
      {"(?:[a-z]+,){0,}", SearchKind::None},                      // no maximum
      {"(?:[a-z]*){0,100}", SearchKind::None},                    // the item can be empty
      {"(?:ab){0,100}", SearchKind::None},                        // fixed width
      {"(?:(?:[a-z]+,){0,100}){0,30}", SearchKind::None},         // the outer item is nullable, the inside is not searched
      {"(?:[a-z]+,){0,100};(?:[a-z]+,){0,100}", SearchKind::Several},
      {"(?:[a-z]+,){0,100}|x", SearchKind::None},  // alternations are not searched
  };
  for (const Case& c : cases) {
    const RepeatSearch got = extract_unique_repeat(parse(c.pattern));
    ASSERT_EQ(got.kind, c.kind) << c.pattern;
    if (c.kind != SearchKind::One) continue;
    EXPECT_EQ(got.context->prefix.size(), c.prefix) << c.pattern;
    EXPECT_EQ(got.context->suffix.size(), c.suffix) << c.pattern;
    EXPECT_EQ(got.context->count, c.count) << c.pattern;
    EXPECT_EQ(got.context->item, parse("[a-z]+,")) << c.pattern;
  }
}

TEST(PatternPlan, CommaSeparatedWords) {
  const std::optional<ComplexPatternPlan> plan = plan_of("^(?:[a-z]+,){0,100}[a-z]+$");
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->size(), 1u);
  const std::optional<CountedPatternBranch>& counted = plan->front().counted;
  ASSERT_TRUE(counted);
  EXPECT_EQ(counted->prefix, Hir::empty());
  EXPECT_EQ(counted->item, parse("[a-z]+,"));
  EXPECT_EQ(counted->suffix, parse("[a-z]+"));
  EXPECT_EQ(counted->count, 100u);
  EXPECT_EQ(counted->chunk, 8u);
  // q = 12 full chunks and a tail of up to 4: 13 alternatives.
  const auto ranges = counted_branch_ranges(counted->count, counted->chunk);
  ASSERT_EQ(ranges.size(), 13u);
  EXPECT_EQ(ranges[11], (std::pair<std::uint64_t, std::uint64_t>{88, 95}));
  EXPECT_EQ(ranges[12], (std::pair<std::uint64_t, std::uint64_t>{96, 100}));
}

// The ranges tile 0..N once each, with at most 33 of them and chunks of
// ceil(N/32) but at least 8.
TEST(PatternPlan, ChunkRangesTileEveryCount) {
  for (const std::uint64_t n : {24ull, 31ull, 100ull, 256ull, 257ull, 1000ull, 4294967295ull}) {
    const std::string text = "^(?:[a-z]+,){0," + std::to_string(n) + "}$";
    const std::optional<ComplexPatternPlan> plan = plan_of(text);
    if (n * 4 <= 255) {
      EXPECT_FALSE(plan) << n;
      continue;
    }
    ASSERT_TRUE(plan && plan->front().counted) << n;
    const std::uint64_t chunk = plan->front().counted->chunk;
    EXPECT_EQ(chunk, std::max<std::uint64_t>((n + 31) / 32, 8)) << n;
    const auto ranges = counted_branch_ranges(n, chunk);
    EXPECT_LE(ranges.size(), 33u) << n;
    std::uint64_t next = 0;
    for (const auto& [lo, hi] : ranges) {
      ASSERT_EQ(lo, next) << n;
      ASSERT_LE(hi - lo + 1, chunk) << n;
      next = hi + 1;
    }
    EXPECT_EQ(next, n + 1) << n;
  }
}

TEST(PatternPlan, PlansNeedAnchorsOneRepeatAndImpliedLengths) {
  struct Case {
    const char* pattern;
    std::uint64_t min;
    std::optional<std::uint64_t> max;
    bool planned;
  };
  const Case cases[] = {
      {"^(?:[a-z]+,){0,100}[a-z]+$", 1, std::nullopt, true},
      {"^(?:[a-z]+,){0,100}[a-z]+$", 2, std::nullopt, false},   // the pattern allows 1 character
      {"^(?:[a-z]+,){0,100}[a-z]+$", 0, 500, false},            // no maximum of its own
      {"^(?:[a-z]{1,3},){0,100}$", 0, 400, true},
      {"^(?:[a-z]{1,3},){0,100}$", 0, 399, false},
      {"^(?:[a-z]+,){0,100}", 0, std::nullopt, false},          // not end anchored
      {"(?:[a-z]+,){0,100}$", 0, std::nullopt, false},
      {"^(?:ab){0,100}$", 0, std::nullopt, false},
      {"^(?:[a-z]+,){0,23}$", 0, std::nullopt, false},
      {"^(?:[a-z]+,){0,100};(?:[a-z]+,){0,100}$", 0, std::nullopt, false},
      {"^a(?:b|[a-z]+){0,100}$|^c$", 0, std::nullopt, true},
      {"^a(?:b|[a-z]+){0,100}$|^c$", 2, std::nullopt, false},
      {"^a(?:b|[a-z]+){0,50}$|^c$", 0, std::nullopt, false},    // 50 x 4 nodes is not complex
      {"^a(?:b|[a-z]+){0,100}$|c$", 0, std::nullopt, false},    // a branch without both anchors
      {"^a$|^b$", 0, std::nullopt, false},                      // nothing counted
  };
  for (const Case& c : cases) EXPECT_EQ(plan_of(c.pattern, c.min, c.max).has_value(), c.planned) << c.pattern;

  const std::optional<ComplexPatternPlan> two = plan_of("^a(?:b|[a-z]+){0,100}$|^(c)$");
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ(two->front().counted->prefix, parse("a"));
  EXPECT_EQ(two->front().counted->suffix, Hir::empty());
  EXPECT_FALSE(two->back().counted);
  EXPECT_EQ(two->back().plain, parse("c"));  // anchors and captures taken off
}

TEST(PatternPlan, SchemaQueryNeedsTheSwitchFullJsonAndNoFormat) {
  StringSchema schema;
  schema.pattern = "^(?:\\w+,){0,100}\\w+$";  // \w preprocessed to ASCII
  auto on = complex_anchored_pattern_plan(JsonStringCompatMode::Full, true, schema, pattern::kDefaultMaxNesting);
  ASSERT_TRUE(on);
  ASSERT_TRUE(on->has_value());
  EXPECT_EQ((*on)->front().counted->item, parse("[A-Za-z0-9_]+,"));
  EXPECT_FALSE(complex_anchored_pattern_plan(JsonStringCompatMode::Full, false, schema, pattern::kDefaultMaxNesting)->has_value());
  EXPECT_FALSE(complex_anchored_pattern_plan(JsonStringCompatMode::Llguidance, true, schema, pattern::kDefaultMaxNesting)->has_value());
  for (const char* format : {"date", "date-time", "uuid"}) {
    StringSchema formatted = schema;
    formatted.format = format;
    EXPECT_FALSE(complex_anchored_pattern_plan(JsonStringCompatMode::Full, true, formatted, pattern::kDefaultMaxNesting)->has_value()) << format;
  }
  StringSchema unknown_format = schema;
  unknown_format.format = "Date";
  EXPECT_TRUE(complex_anchored_pattern_plan(JsonStringCompatMode::Full, true, unknown_format, pattern::kDefaultMaxNesting)->has_value());

  // With the switch off nothing is parsed, so a broken pattern is no error.
  StringSchema broken;
  broken.pattern = "(";
  EXPECT_FALSE(complex_anchored_pattern_plan(JsonStringCompatMode::Full, false, broken, pattern::kDefaultMaxNesting)->has_value());
  auto error = complex_anchored_pattern_plan(JsonStringCompatMode::Full, true, broken, pattern::kDefaultMaxNesting);
  ASSERT_FALSE(error);
  EXPECT_EQ(error.error(), "invalid string pattern \"(\": unclosed group");
}

}  // namespace
}  // namespace quenlor::json_schema
