// Anchors inside string patterns: the resolved parts, put back together with
// anchors only at their edges, match exactly what the pattern search engine
// matches, on every short string over the patterns' alphabet; and the string
// lowerings built from them (the body regex, the split expression, the large
// road) accept exactly the quoted strings the engine matches.
#include <gtest/gtest.h>

#include "json_body_reference.h"
#include "json_schema/string/pattern_anchor_resolve.h"
#include "json_schema/string/pattern_branch.h"
#include "quenlor/invariant/testing/captured_lines.h"

namespace quenlor::json_schema {
namespace {

// Anchors nested in groups, alternations and repetitions, at the edges and
// away from them.
const char* const kPatterns[] = {
    "(^|,)a",      "(a|$)",      "a(b|$)",        "(^|,)a(,|$)",      "a^b",           "a$b",
    "(a$)+",       "(^a)*b",     "(^|a)*b",       "(a|^)+,",          "(a$|b)*",       "(a$|b){2,3}",
    "(^a|b){2}",   "((^|,)a)+$", "^(a|$)b?",      "(b|^)(a|$)",       "a?^b",          "(a^)?b",
    "(^$|a)",      "(^|$)a",     "a($|^)",        "(,|^)(a|b)*($|,)", "(^b|a$)*",      "(^b*|a$){0,2},",
    "(^a?|b$)+",   "a|^b|(,$)",  "(?:^|a)(?:$|b)", "((a|^)b)*(b|$)a?", "(^|b){3,}a",   "(a$|^b){1,3}",
};

// Every string over a, b and the comma of up to `max` characters.
std::vector<std::string> texts(std::size_t max) {
  std::vector<std::string> out{""};
  for (std::size_t begin = 0, length = 0; length < max; ++length) {
    const std::size_t end = out.size();
    for (std::size_t i = begin; i < end; ++i) {
      for (char c : {'a', 'b', ','}) out.push_back(out[i] + c);
    }
    begin = end;
  }
  return out;
}

bool engine_matches(const std::string& pattern, const std::string& text) {
  auto regex = pattern::SearchRegex::compile(pattern, pattern::kDefaultMaxNesting);
  EXPECT_TRUE(regex.has_value()) << pattern;
  return regex->is_match(text);
}

TEST(InnerAnchors, PartsMatchWhatTheEngineMatches) {
  using namespace body_reference;
  const std::vector<std::string> all = texts(6);
  for (const char* pattern : kPatterns) {
    auto parts = resolve_pattern_anchors(parse(pattern));
    ASSERT_TRUE(parts.has_value()) << pattern << ": " << parts.error();
    std::string rebuilt;
    for (const AnchorFreePart& part : *parts) {
      EXPECT_FALSE(hir_has_absolute_anchor(part.node)) << pattern;
      rebuilt += std::string(rebuilt.empty() ? "" : "|") + (part.start_anchored ? "^" : "") + "(?:" +
                 pattern::print_pattern(part.node) + ")" + (part.end_anchored ? "$" : "");
    }
    // No part: the pattern matches nothing.
    if (rebuilt.empty()) rebuilt = "[^\\s\\S]";
    auto expected = pattern::SearchRegex::compile(pattern, pattern::kDefaultMaxNesting);
    auto got = pattern::SearchRegex::compile(rebuilt, pattern::kDefaultMaxNesting);
    ASSERT_TRUE(expected.has_value() && got.has_value()) << pattern << " / " << rebuilt;
    for (const std::string& text : all) {
      EXPECT_EQ(got->is_match(text), expected->is_match(text)) << pattern << " as " << rebuilt << " on " << text;
    }
  }
}

TEST(InnerAnchors, StringLoweringsAcceptWhatTheEngineMatches) {
  using namespace body_reference;
  const std::vector<std::string> all = texts(4);
  for (Mode mode : kModes) {
    for (const char* pattern : kPatterns) {
      // The small road: one body regex.
      auto body = string_pattern_as_body_regex(pattern, 0, mode, pattern::kDefaultMaxNesting);
      ASSERT_TRUE(body.has_value()) << pattern << ": " << body.error();
      // The split road and, in full mode, the large road node by node.
      Fixture f(mode);
      StringSchema schema;
      schema.pattern = pattern;
      auto split = f.lowerer->lower_constrained_string_terminal_expr_with_pattern_split(schema, true);
      ASSERT_TRUE(split.has_value()) << pattern << ": " << split.error();
      ExprLanguage split_language(*f.lowerer, *split);
      std::optional<ExprLanguage> large_language;
      if (mode == Mode::Full) {
        auto parts = f.lowerer->lower_large_ordinary_pattern_hir_branch_expr_parts(parse(pattern));
        ASSERT_TRUE(parts.has_value()) << pattern << ": " << parts.error();
        large_language.emplace(*f.lowerer, f.lowerer->lower_string_pattern_split_expr_from_expr_branches(*parts));
      }
      for (const std::string& text : all) {
        const bool expected = engine_matches(pattern, text);
        EXPECT_EQ(*body && regex_accepts(**body, text), expected) << pattern << " body regex on " << text;
        const std::string quoted = "\"" + text + "\"";
        EXPECT_EQ(split_language.accepts(quoted), expected) << pattern << " split on " << text;
        if (large_language) EXPECT_EQ(large_language->accepts(quoted), expected) << pattern << " large on " << text;
      }
    }
  }
}

TEST(InnerAnchors, ExpansionIsBounded) {
  using namespace body_reference;
  // Every anchor may meet every other one: the parts grow faster than the
  // pattern.
  std::string pattern;
  for (int i = 0; i < 400; ++i) pattern += "(?:^|a?)(?:b?|$)";
  auto parts = resolve_pattern_anchors(parse(pattern));
  ASSERT_FALSE(parts.has_value());
  EXPECT_TRUE(test_support::contains_all(parts.error(), {"QUENLOR_JSON_SCHEMA_PATTERN_ANCHOR_MAX_NODES"}));
}

}  // namespace
}  // namespace quenlor::json_schema
