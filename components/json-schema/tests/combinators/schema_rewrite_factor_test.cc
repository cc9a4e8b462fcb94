// Factoring object choices into one object with a name condition, and
// moving combinator siblings into branches.
#include <gtest/gtest.h>

#include "json_schema/combinators/schema_rewrite.h"
#include "schema_rewrite_test_util.h"

namespace quenlor::json_schema {
namespace {

using rewrite_test::load;
using rewrite_test::shaped_like;

using Names = std::set<std::string>;
using Factor = std::optional<combinators::FactoredObject> (*)(const SchemaAssertions&);

struct FactorCase {
  const char* node;
  std::optional<const char*> object;
  Names names = {};
  bool exactly_one_each = false;
};

void check_factor(Factor factor, const std::vector<FactorCase>& cases) {
  for (const FactorCase& c : cases) {
    const Schema node = load(c.node);
    auto factored = factor(node.kind.assertions());
    ASSERT_EQ(factored.has_value(), c.object.has_value()) << c.node;
    if (!factored) continue;
    EXPECT_TRUE(shaped_like(factored->object, *c.object)) << c.node;
    EXPECT_EQ(factored->names, c.names) << c.node;
    EXPECT_EQ(factored->exactly_one_each, c.exactly_one_each) << c.node;
  }
}

TEST(SchemaRewriteFactor, RequiredPropertyAnyOf) {
  using namespace combinators;
  check_factor(try_factor_required_property_any_of,
        {
            {R"({"properties": {"a": {}, "b": {}}, "anyOf": [{"required": ["a"]}, {"required": ["b"]}]})",
             R"({"properties": {"a": {}, "b": {}}})", Names{"a", "b"}},
            {R"({"properties": {"a": {}, "b": {}}, "anyOf": [{"required": ["a"]}, {"required": ["a"]}]})",
             std::nullopt},
            {R"({"properties": {"a": {}, "b": {}}, "anyOf": [{"required": ["a"]}, {"required": ["c"]}]})",
             std::nullopt},
            {R"({"properties": {"a": {}}, "anyOf": [{"required": ["a"]}]})", std::nullopt},
            {R"({"properties": {"a": {}, "b": {}}, "anyOf": [{"required": ["a", "b"]}, {"required": ["b"]}]})",
             std::nullopt},
            {R"({"properties": {"a": {}, "b": {}}, "anyOf": [{"required": ["a"]}, {"properties": {"b": {}},
                "required": ["b"]}]})",
             std::nullopt},
            {R"({"properties": {"a": {}, "b": {}}, "patternProperties": {"^x": {}},
                "anyOf": [{"required": ["a"]}, {"required": ["b"]}]})",
             std::nullopt},
        });
  EXPECT_EQ(required_property_any_of_names(load(R"({"anyOf": [{"required": ["b"]}, {"required": ["a"]}]})")),
            (Names{"a", "b"}));
  EXPECT_FALSE(required_property_any_of_names(
      load(R"({"type": "object", "anyOf": [{"required": ["b"]}, {"required": ["a"]}]})")));
}

TEST(SchemaRewriteFactor, ClosedObjectVariants) {
  using namespace combinators;
  const char* id = R"("id": {"type": "integer"})";
  auto closed = [](std::string props) {
    return R"({"additionalProperties": false, "properties": {)" + props + "}}";
  };
  const std::string xy = R"({"anyOf": [)" + closed(std::string(id) + R"(, "x": {})") + ", " +
                         closed(std::string(id) + R"(, "y": {"type": "string"})") + "]}";
  const std::string with_bare = R"({"anyOf": [)" + closed(std::string(id) + R"(, "x": {})") + ", " +
                                closed(std::string(id) + R"(, "y": {})") + ", " + closed(id) + "]}";
  const std::string two_own = R"({"anyOf": [)" + closed(std::string(id) + R"(, "x": {}, "z": {})") + ", " +
                              closed(std::string(id) + R"(, "y": {})") + "]}";
  const std::string id_differs = R"({"anyOf": [)" + closed(std::string(id) + R"(, "x": {})") + ", " +
                                 closed(R"("id": {"type": "string"}, "y": {})") + "]}";
  const std::string same_own = R"({"anyOf": [)" + closed(std::string(id) + R"(, "x": {})") + ", " +
                               closed(std::string(id) + R"(, "x": {"type": "null"})") + "]}";
  const std::string all_bare = R"({"anyOf": [)" + closed(id) + ", " + closed(id) + "]}";
  const std::string typed_siblings = R"({"type": "object", "anyOf": [)" + closed(std::string(id) + R"(, "x": {})") +
                                     ", " + closed(std::string(id) + R"(, "y": {})") + "]}";
  check_factor(try_factor_closed_object_variant_any_of,
        {
            {xy.c_str(),
             R"({"additionalProperties": false, "properties": {"id": {"type": "integer"}, "x": {},
                 "y": {"type": "string"}}})",
             Names{"x", "y"}, true},
            {with_bare.c_str(),
             R"({"additionalProperties": false, "properties": {"id": {"type": "integer"}, "x": {}, "y": {}}})",
             Names{"x", "y"}, false},
            {two_own.c_str(), std::nullopt},
            {id_differs.c_str(), std::nullopt},
            {same_own.c_str(), std::nullopt},
            {all_bare.c_str(), std::nullopt},
            {typed_siblings.c_str(), std::nullopt},  // {"type": "object"} carries object keywords
        });
}

TEST(SchemaRewriteFactor, MutuallyExclusiveProperties) {
  using namespace combinators;
  check_factor(try_factor_mutually_exclusive_property_not_any_of,
        {
            {R"({"anyOf": [{"properties": {"a": {"type": "string"}}, "not": {"required": ["b"]}},
                           {"properties": {"b": {}}, "not": {"required": ["a"]}}]})",
             R"({"properties": {"a": {"type": "string"}, "b": {}}})", Names{"a", "b"}},
            // A bare "object" type beside the anyOf loads with default object
            // keywords, which add nothing.
            {R"({"type": "object", "anyOf": [{"properties": {"a": {}}, "not": {"required": ["b"]}},
                                             {"properties": {"b": {}}, "not": {"required": ["a"]}}]})",
             R"({"properties": {"a": {}, "b": {}}})", Names{"a", "b"}},
            {R"({"anyOf": [{"properties": {"a": {}}, "not": {"required": ["b"]}},
                           {"properties": {"b": {}}, "not": {"required": ["c"]}}]})",
             std::nullopt},
            {R"({"anyOf": [{"properties": {"a": {}}, "not": {"required": ["a"]}},
                           {"properties": {"b": {}}, "not": {"required": ["a"]}}]})",
             std::nullopt},
            {R"({"anyOf": [{"properties": {"a": {}}, "required": ["a"], "not": {"required": ["b"]}},
                           {"properties": {"b": {}}, "not": {"required": ["a"]}}]})",
             std::nullopt},
        });
}

TEST(SchemaRewriteFactor, OpenObjectsCoverEveryObject) {
  using namespace combinators;
  struct Case {
    const char* anyOf;
    bool covers;
  };
  const Case cases[] = {
      {R"({"anyOf": [{"properties": {"a": {}}}, {"properties": {"b": {}}}]})", true},
      {R"({"anyOf": [{"properties": {"a": {}, "b": {}}}, {"properties": {"a": {}}}]})", false},
      {R"({"anyOf": [{"properties": {"a": {}}}]})", false},
      {R"({"anyOf": [{"properties": {"a": {}}}, {"properties": {"b": {}}, "required": ["b"]}]})", false},
      {R"({"anyOf": [{"type": "object"}, {"properties": {"b": {}}}]})", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(open_object_any_of_covers_json_object(load(c.anyOf).kind.assertions().any_of), c.covers) << c.anyOf;
  }
}

TEST(SchemaRewriteFactor, Siblings) {
  using namespace combinators;
  EXPECT_FALSE(sibling_assertion_schema(load(R"({"anyOf": [{}], "not": {}})").kind.assertions()));
  auto siblings = sibling_assertion_schema(load(R"({"type": "object", "anyOf": [{}]})").kind.assertions());
  ASSERT_TRUE(siblings);
  EXPECT_EQ(siblings->location, kCombinatorSiblings);

  const Schema typed = branch_with_siblings(load(R"({"properties": {"a": {}}})", "#/anyOf/0"), siblings);
  EXPECT_TRUE(shaped_like(typed, R"({"type": "object", "properties": {"a": {}}})"));
  EXPECT_EQ(typed.location, "#/anyOf/0");

  auto bounded = sibling_assertion_schema(load(R"({"minProperties": 1, "anyOf": [{}]})").kind.assertions());
  const Schema pair = branch_with_siblings(load(R"({"properties": {"a": {}}})"), bounded);
  EXPECT_EQ(pair.location, kMergedAllOfProperty);
  EXPECT_TRUE(shaped_like(pair, R"({"allOf": [{"minProperties": 1}, {"properties": {"a": {}}}]})"));
  // A branch with nothing object-like is not retyped.
  EXPECT_TRUE(shaped_like(branch_with_siblings(load(R"({"const": 1})"), siblings),
                          R"({"allOf": [{"type": "object"}, {"const": 1}]})"));
  EXPECT_TRUE(shaped_like(branch_with_siblings(load(R"({"const": 1})"), std::nullopt), R"({"const": 1})"));
}

}  // namespace
}  // namespace quenlor::json_schema
