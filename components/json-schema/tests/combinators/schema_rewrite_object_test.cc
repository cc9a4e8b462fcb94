// Merging the object branches of an allOf: the keyword rules of one merge,
// the object views of branches, the closed-object conflict, and the
// compatibility and single-choice recognisers.
#include <gtest/gtest.h>

#include "json_schema/combinators/schema_rewrite.h"
#include "schema_rewrite_test_util.h"

namespace quenlor::json_schema {
namespace {

using rewrite_test::load;
using rewrite_test::load_list;
using rewrite_test::shaped_like;

ObjectSchema object_of(std::string_view text) { return *load(text).kind.assertions().object; }

TEST(SchemaRewriteObject, MergeTwoObjects) {
  using namespace combinators;
  struct Case {
    const char* a;
    const char* b;
    const char* merged;
  };
  const Case cases[] = {
      // A vacuous side gives way; otherwise both become an allOf, a's first.
      {R"({"properties": {"a": {"type": "string"}}})", R"({"properties": {"a": true}})",
       R"({"properties": {"a": {"type": "string"}}})"},
      {R"({"properties": {"a": {"type": "object"}}})", R"({"properties": {"a": {"required": ["x"]}}})",
       R"({"properties": {"a": {"required": ["x"]}}})"},
      // Equal schemas of a shared property are kept once.
      {R"({"properties": {"a": {"maxLength": 3}}})", R"({"properties": {"a": {"maxLength": 3}}})",
       R"({"properties": {"a": {"maxLength": 3}}})"},
      {R"({"properties": {"a": {"type": "string"}, "b": {}}})",
       R"({"properties": {"c": {}, "a": {"minLength": 2}}})",
       R"({"properties": {"a": {"allOf": [{"type": "string"}, {"minLength": 2}]}, "b": {}, "c": {}}})"},
      {R"({"minProperties": 1})", R"({"minProperties": 3, "maxProperties": 4})",
       R"({"minProperties": 3, "maxProperties": 4})"},
      {R"({"maxProperties": 2})", R"({"maxProperties": 4})", R"({"maxProperties": 2})"},
      // false additional properties win; two schemas become an allOf.
      {R"({"additionalProperties": false})", R"({"additionalProperties": {"type": "string"}})",
       R"({"additionalProperties": false})"},
      {R"({"additionalProperties": {"type": "string"}})", R"({"additionalProperties": false})",
       R"({"additionalProperties": false})"},
      {R"({"properties": {}})", R"({"additionalProperties": {"type": "string"}})",
       R"({"additionalProperties": {"type": "string"}})"},
      {R"({"additionalProperties": {"type": "string"}})", R"({"additionalProperties": {"maxLength": 3}})",
       R"({"additionalProperties": {"allOf": [{"type": "string"}, {"maxLength": 3}]}})"},
      {R"({"dependentRequired": {"a": ["b"]}, "propertyNames": {"maxLength": 3}})",
       R"({"dependentRequired": {"a": ["c"], "d": ["a"]}, "propertyNames": {"maxLength": 1}})",
       R"({"dependentRequired": {"a": ["b", "c"], "d": ["a"]}, "properties": {}})"},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(shaped_like(merge_two_objects(object_of(c.a), object_of(c.b)), c.merged)) << c.a << " + " << c.b;
  }

  const ObjectSchema slot = merge_two_objects(object_of(R"({"properties": {"a": {"type": "string"}}})"),
                                              object_of(R"({"properties": {"a": {"minLength": 2}}})"));
  EXPECT_EQ(slot.properties[0].schema.location, kMergedAllOfProperty);
  EXPECT_EQ(slot.properties[0].schema.kind.assertions().all_of[0].location, "#/properties/a");

  // The required listing keeps a's order, then b's new names in b's order.
  const ObjectSchema required = merge_two_objects(object_of(R"({"required": ["b", "a", "b"]})"),
                                                  object_of(R"({"required": ["c", "a", "d"]})"));
  EXPECT_EQ(required.required_order, (std::vector<std::string>{"b", "a", "b", "c", "d"}));
  EXPECT_EQ(required.required, (std::set<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(required.property_names, std::nullopt);

  // Pattern lists concatenate without de-duplication; propertyNames stay a's.
  const ObjectSchema patterns =
      merge_two_objects(object_of(R"({"patternProperties": {"^x": {}}, "propertyNames": {"maxLength": 3}})"),
                        object_of(R"({"patternProperties": {"^x": {}, "^y": {}}, "propertyNames": {}})"));
  ASSERT_EQ(patterns.pattern_properties.size(), 3u);
  EXPECT_EQ(patterns.pattern_properties[1].pattern, "^x");
  EXPECT_EQ(patterns.property_names->location, "#/propertyNames");
  EXPECT_TRUE(shaped_like(*patterns.property_names, R"({"maxLength": 3})"));

  // Folding many branches that share a property stays one allOf deep.
  ObjectSchema folded = object_of(R"({"properties": {"a": {"minLength": 1}}})");
  for (int i = 0; i < 3; ++i) folded = merge_two_objects(folded, object_of(R"({"properties": {"a": {"maxLength": 9}}})"));
  EXPECT_TRUE(shaped_like(folded, R"({"properties": {"a": {"allOf": [{"minLength": 1}, {"maxLength": 9},
                                                                      {"maxLength": 9}, {"maxLength": 9}]}}})"));
}

TEST(SchemaRewriteObject, MergeAllOfObjectLike) {
  using namespace combinators;
  struct Case {
    const char* branches;
    std::optional<const char*> merged;
    const char* location = kMergedAllOfObjectLike;
  };
  const Case cases[] = {
      {R"([{"type": "object", "additionalProperties": false, "properties": {"a": {}}, "required": ["a"]},
           {"type": "object", "additionalProperties": false, "properties": {"b": {}}}])",
       "false", kClosedRequiredConflict},
      {R"([{"type": "object", "additionalProperties": false, "properties": {"a": {}}},
           {"type": "object", "additionalProperties": false, "properties": {"b": {}}}])",
       R"({"type": "object", "additionalProperties": false, "properties": {"a": {}, "b": {}}})"},
      // An open side takes no part in the conflict test.
      {R"([{"additionalProperties": false, "properties": {"a": {}}, "required": ["a"]},
           {"properties": {"b": {}}}])",
       R"({"additionalProperties": false, "properties": {"a": {}, "b": {}}, "required": ["a"]})"},
      {R"([{"type": "object"}, {"type": "object"}])", R"({"type": "object"})"},
      {R"([{"type": "object"}, {"properties": {"a": {}}, "not": {"required": ["b"]}}])",
       R"({"type": "object", "properties": {"a": {}}})"},
      // A nested pure allOf merges first.
      {R"([{"allOf": [{"properties": {"a": {}}}, {"required": ["a"]}]}, {"minProperties": 1}])",
       R"({"properties": {"a": {}}, "required": ["a"], "minProperties": 1})"},
      {R"([{"type": "object"}, {"type": "string"}])", std::nullopt},
      {R"([{"type": "object"}, true])", std::nullopt},
      {R"([{"type": "object"}, {"properties": {"a": {}}, "anyOf": [{"required": ["a"]}]}])", std::nullopt},
      // The view keeps only object keywords (an approximation from above).
      {R"([{"properties": {"a": {}}, "minLength": 1}])", R"({"properties": {"a": {}}})"},
      // A nested conflict is no view the enclosing merge can use.
      {R"([{"allOf": [{"additionalProperties": false, "required": ["a"]}, {"additionalProperties": false}]},
           {"type": "object"}])",
       std::nullopt},
      {R"([])", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<Schema> merged = merge_all_of_object_like_schema(load_list(c.branches));
    ASSERT_EQ(merged.has_value(), c.merged.has_value()) << c.branches;
    if (!merged) continue;
    EXPECT_TRUE(shaped_like(*merged, *c.merged)) << c.branches;
    EXPECT_EQ(merged->location, c.location) << c.branches;
  }
  // Object-typed branches carry (empty) object keywords, so the merge has them.
  const Schema bare = *merge_all_of_object_like_schema(load_list(R"([{"type": "object"}, {"type": "object"}])"));
  EXPECT_TRUE(bare.kind.assertions().object.has_value());
}

TEST(SchemaRewriteObject, PlainObjectMergeAndViews) {
  using namespace combinators;
  const auto merged = try_merge_all_of_objects(load_list(R"([{"properties": {"a": {}}},
                                                              {"minLength": 3, "properties": {"b": {}}}])"));
  ASSERT_TRUE(merged);
  EXPECT_TRUE(shaped_like(*merged, R"({"properties": {"a": {}, "b": {}}})"));
  EXPECT_FALSE(try_merge_all_of_objects(load_list(R"([{"properties": {"a": {}}}, {"$ref": "#/$defs/A"}])")));
  EXPECT_FALSE(try_merge_all_of_objects({}));

  const Schema string_too = load(R"({"properties": {"a": {}}, "minLength": 3})");
  EXPECT_TRUE(plain_object_schema(string_too));
  EXPECT_FALSE(object_branch(string_too));

  // The view drops non-object keywords and keeps a type list only as [object].
  const auto view = object_like_schema(load(R"({"type": [], "properties": {"a": {}}, "not": {}})", "#/v"));
  ASSERT_TRUE(view);
  EXPECT_TRUE(shaped_like(*view, R"({"type": "object", "properties": {"a": {}}})"));
  EXPECT_EQ(view->location, "#/v");
}

TEST(SchemaRewriteObject, PropertyCompatibility) {
  using namespace combinators;
  struct Case {
    const char* branches;
    bool compatible;
  };
  const Case cases[] = {
      {R"([])", true},
      {R"([{"properties": {"a": {"type": "string"}}, "required": ["a"]},
           {"properties": {"a": {"type": "string"}, "b": {}}, "maxProperties": 2}, {"type": "object"}])",
       true},
      {R"([{"properties": {"a": {"type": "string"}}}, {"properties": {"a": {"type": "integer"}}}])", false},
      {R"([{"properties": {"a": {}}, "additionalProperties": false}, {"properties": {"b": {}}}])", false},
      {R"([{"additionalProperties": {"type": "string"}}, {"additionalProperties": {"type": "string"}}])", true},
      {R"([{"properties": {"a": {}}}, {"patternProperties": {"^x": {}}}])", false},
      {R"([{"properties": {"a": {}}}, {"type": "string"}])", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(object_like_all_of_properties_are_compatible(load_list(c.branches)), c.compatible) << c.branches;
  }
}

TEST(SchemaRewriteObject, SingleChoice) {
  using namespace combinators;
  const auto choice = object_branch_with_single_choice(
      load(R"({"type": "object", "properties": {"a": {}}, "oneOf": [{"required": ["a"]}, {"maxProperties": 0}]})"));
  ASSERT_TRUE(choice);
  EXPECT_TRUE(choice->one_of);
  EXPECT_EQ(choice->branches.size(), 2u);
  EXPECT_EQ(choice->sibling.location, kNestedObjectChoiceSibling);
  EXPECT_TRUE(shaped_like(choice->sibling, R"({"type": "object", "properties": {"a": {}}})"));
  EXPECT_FALSE(object_branch_with_single_choice(
      load(R"({"properties": {"a": {}}, "anyOf": [{"required": ["a"]}], "oneOf": [{"required": ["a"]}]})")));
  EXPECT_FALSE(object_branch_with_single_choice(load(R"({"properties": {"a": {}}})")));
  EXPECT_FALSE(object_branch_with_single_choice(
      load(R"({"propertyNames": {"maxLength": 2}, "anyOf": [{"required": ["a"]}]})")));
}

}  // namespace
}  // namespace quenlor::json_schema
