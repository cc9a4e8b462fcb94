// Finite string literal sets under an allOf: the exact-pattern shortcut, the
// filter by other branches' string keywords, and singleton extraction.
#include <gtest/gtest.h>

#include "json_schema/combinators/schema_rewrite.h"
#include "schema_rewrite_test_util.h"

namespace quenlor::json_schema {
namespace {

using rewrite_test::load;
using rewrite_test::load_list;
using rewrite_test::shaped_like;

TEST(SchemaRewriteLiteral, LiteralValues) {
  using namespace combinators;
  struct Case {
    const char* schema;
    std::optional<std::vector<std::string>> values;
  };
  const Case cases[] = {
      {R"({"enum": ["a", "b", "a"]})", std::vector<std::string>{"a", "b", "a"}},
      {R"({"enum": ["a", 1]})", std::nullopt},
      {R"({"const": "x", "enum": [1]})", std::vector<std::string>{"x"}},
      {R"({"const": 1, "enum": ["x"]})", std::nullopt},
      {R"({"type": "string", "maxLength": 1, "enum": ["ab"]})", std::vector<std::string>{"ab"}},
      {R"({"type": ["string", "null"], "enum": ["a"]})", std::nullopt},
      {R"({"enum": ["a"], "not": {"const": "a"}})", std::nullopt},
      {R"({"type": "string"})", std::nullopt},
  };
  for (const Case& c : cases) {
    const Schema s = load(c.schema);
    auto values = string_literal_values(s.kind.assertions());
    ASSERT_EQ(values.has_value(), c.values.has_value()) << c.schema;
    if (!values) continue;
    std::vector<std::string> texts;
    for (const JsonValue* v : *values) texts.push_back(v->as_string());
    EXPECT_EQ(texts, *c.values) << c.schema;
  }
}

TEST(SchemaRewriteLiteral, MergeAllOf) {
  using namespace combinators;
  struct Case {
    const char* branches;
    std::optional<const char*> merged;  // none: the merge does not apply
    const char* location = kMergedFiniteStringLiterals;
  };
  const Case cases[] = {
      {R"([{"enum": ["a", "b"]}, {"pattern": "^a$"}])", R"({"type": "string", "enum": ["a"]})",
       kMergedFiniteStringLiteralsSingleton},
      {R"([{"pattern": "^a$"}, {"enum": ["a", "b"]}])", R"({"type": "string", "enum": ["a"]})",
       kMergedFiniteStringLiteralsSingleton},
      {R"([{"enum": ["a", "b"]}, {"pattern": "^c$"}])", "false", kMergedFiniteStringLiteralsEmptySingleton},
      {R"([{"pattern": "^c$"}, {"enum": ["a", "b"]}])", "false", kMergedFiniteStringLiteralsEmptySingleton},
      {R"([{"anyOf": [{"const": "a"}, {"enum": ["b", "c"]}]}, {"type": "string", "pattern": "^c$"}])",
       R"({"type": "string", "enum": ["c"]})", kMergedFiniteStringLiteralsSingleton},
      // Not a bare anchored literal: the full check filters.
      {R"([{"enum": ["a", "ab", "b"]}, {"pattern": "^a.$"}])", R"({"type": "string", "enum": ["ab"]})"},
      {R"([{"enum": ["ab", "abc"]}, {"maxLength": 2}])", R"({"type": "string", "enum": ["ab"]})"},
      {R"([{"enum": ["ab"]}, {"minLength": 5}])", "false", kMergedFiniteStringLiteralsEmpty},
      {R"([{"enum": ["a", "b", "a"]}, {"type": "string"}])", R"({"type": "string", "enum": ["a", "b", "a"]})"},
      {R"([{"type": "string", "maxLength": 1, "enum": ["a", "bb"]}, {"pattern": "^[a-z]"}])",
       R"({"type": "string", "enum": ["a"]})"},
      {R"([{"enum": ["a"]}, {"enum": ["a", "b"]}])", std::nullopt},
      {R"([{"enum": ["a"]}, {"minimum": 1}])", std::nullopt},
      {R"([{"enum": ["a"]}, {"pattern": "x", "maxLength": 3}])", std::nullopt},
      {R"([{"enum": ["a"]}, {"type": ["string", "null"], "minLength": 1}])", std::nullopt},
      {R"([{"enum": ["a"]}, true])", std::nullopt},
      {R"([{"type": "string"}, {"maxLength": 1}])", std::nullopt},
  };
  for (const Case& c : cases) {
    auto merged = merge_all_of_finite_string_literals(load_list(c.branches), pattern::kDefaultMaxNesting);
    ASSERT_TRUE(merged.has_value()) << c.branches;
    ASSERT_EQ(merged->has_value(), c.merged.has_value()) << c.branches;
    if (!*merged) continue;
    EXPECT_TRUE(shaped_like(**merged, *c.merged)) << c.branches;
    EXPECT_EQ((*merged)->location, c.location) << c.branches;
  }
  EXPECT_EQ(merge_all_of_finite_string_literals(load_list(R"([{"enum": ["a"]}, {"pattern": "("}])"), pattern::kDefaultMaxNesting)
                .error()
                .message(),
            merge_all_of_finite_string_literals(load_list(R"([{"enum": ["b"]}, {"pattern": "("}])"), pattern::kDefaultMaxNesting).error().message());
  EXPECT_TRUE(merge_all_of_finite_string_literals(load_list(R"([{"enum": ["a"]}, {"pattern": "("}])"),
                                                  pattern::kDefaultMaxNesting)
                  .error()
                  .message()
                  .starts_with("invalid string pattern \"(\""));

  // The exact-pattern shortcut alone: two branches, neither const and enum both.
  EXPECT_FALSE(merge_finite_string_union_with_exact_pattern(
      load_list(R"([{"enum": ["a"]}, {"pattern": "^a$"}, {"type": "string"}])")));
  EXPECT_FALSE(merge_finite_string_union_with_exact_pattern(
      load_list(R"([{"const": "a", "enum": ["a"]}, {"pattern": "^a$"}])")));
  EXPECT_FALSE(merge_finite_string_union_with_exact_pattern(
      load_list(R"([{"enum": ["a"]}, {"pattern": "^a$", "minLength": 1}])")));
  EXPECT_TRUE(simplify_finite_string_allof_schema(load(R"({"allOf": [{"enum": ["a"]}, {"pattern": "^a$"}]})")));
  EXPECT_FALSE(simplify_finite_string_allof_schema(
      load(R"({"allOf": [{"enum": ["a"]}, {"pattern": "^a$"}], "not": {}})")));
}

TEST(SchemaRewriteLiteral, Singletons) {
  using namespace combinators;
  struct Case {
    const char* schema;
    std::optional<std::string> literal;
    std::optional<std::string> unconstrained;
  };
  const Case cases[] = {
      {R"({"const": "x"})", "x", "x"},
      {R"({"enum": ["x"]})", "x", "x"},
      {R"({"type": "string", "const": "x"})", "x", std::nullopt},
      {R"({"enum": ["x", "y"]})", std::nullopt, std::nullopt},
      {R"({"const": "x", "maxLength": 3})", std::nullopt, std::nullopt},
      {R"({"allOf": [{"const": "x"}, {"type": "string"}]})", "x", std::nullopt},
      {R"({"allOf": [{"const": "x"}, {"const": "y"}]})", std::nullopt, std::nullopt},
      {R"({"allOf": [{"type": "string"}]})", std::nullopt, std::nullopt},
      {R"({"const": 1})", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(extract_singleton_string_literal(load(c.schema)), c.literal) << c.schema;
    EXPECT_EQ(extract_unconstrained_singleton_string_literal(load(c.schema)), c.unconstrained) << c.schema;
  }
  EXPECT_TRUE(singleton_string_literals_are_distinct({}));
  EXPECT_FALSE(singleton_string_literals_are_distinct({"a", "b", "a"}));
}

}  // namespace
}  // namespace quenlor::json_schema
