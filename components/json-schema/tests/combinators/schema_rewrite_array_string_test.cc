// allOf branches of arrays and of strings merged into one schema.
#include <gtest/gtest.h>

#include "json_schema/combinators/schema_rewrite.h"
#include "schema_rewrite_test_util.h"

namespace quenlor::json_schema {
namespace {

using rewrite_test::load_list;
using rewrite_test::shaped_like;

struct MergeCase {
  const char* branches;
  std::optional<const char*> merged;  // none: the merge declines
  const char* location = nullptr;
};

void check(std::optional<Schema> (*merge)(const std::vector<Schema>&), const std::vector<MergeCase>& cases) {
  for (const MergeCase& c : cases) {
    auto merged = merge(load_list(c.branches));
    ASSERT_EQ(merged.has_value(), c.merged.has_value()) << c.branches;
    if (!merged) continue;
    EXPECT_TRUE(shaped_like(*merged, *c.merged)) << c.branches;
    if (c.location) EXPECT_EQ(merged->location, c.location) << c.branches;
  }
}

TEST(SchemaRewriteArrayString, Arrays) {
  using namespace combinators;
  check(merge_all_of_array_like_schema,
        {
            {R"([{"type": "array", "items": {"type": "integer"}}, {"minItems": 2}, {"maxItems": 5},
                 {"maxItems": 7, "minItems": 1}])",
             R"({"type": "array", "items": {"type": "integer"}, "minItems": 2, "maxItems": 5})",
             kMergedAllOfArrayLike},
            // The empty range is left to the array lowering.
            {R"([{"type": "array", "prefixItems": [{"type": "null"}]}, {"minItems": 3}, {"maxItems": 1}])",
             R"({"type": "array", "prefixItems": [{"type": "null"}], "minItems": 3, "maxItems": 1})"},
            {R"([{"minItems": 1}, {"maxItems": 3}])", std::nullopt},
            {R"([{"type": "array", "items": {"type": "string"}}, {"type": "array", "items": {"type": "string"}}])",
             std::nullopt},
            {R"([{"items": {"type": "string"}}, {"minItems": 1}])", std::nullopt},
            {R"([{"type": "array", "items": {}}, {"minItems": 1, "type": "string"}])", std::nullopt},
        });
}

TEST(SchemaRewriteArrayString, Strings) {
  using namespace combinators;
  check(merge_all_of_string_like_schema,
        {
            {R"([{"type": "string", "minLength": 2}, {"maxLength": 5}])",
             R"({"type": "string", "minLength": 2, "maxLength": 5})", kMergedAllOfStringLike},
            {R"([{"type": "string", "minLength": 2}, {"maxLength": 1}])", "false", kMergedAllOfStringLikeEmpty},
            {R"([{"pattern": "^a"}, {"type": ["string", "null"]}, {"pattern": "^a", "format": "date"}])",
             R"({"type": "string", "pattern": "^a", "format": "date"})"},
            {R"([{"pattern": "^a"}, {"pattern": "^b"}])", std::nullopt},
            {R"([{"format": "date"}, {"format": "email"}])", std::nullopt},
            {R"([{"type": "string"}, {"type": "number"}])", std::nullopt},
            {R"([{"type": "string"}, {"minLength": 1, "not": {"const": "a"}}])", std::nullopt},
            {R"([{"type": "null"}])", std::nullopt},
            {"[]", std::nullopt},
        });
}

}  // namespace
}  // namespace quenlor::json_schema
