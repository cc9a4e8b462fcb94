// Merging object variants that differ only in a string tag.
#include <gtest/gtest.h>

#include "json_schema/combinators/schema_rewrite.h"
#include "schema_rewrite_test_util.h"

namespace quenlor::json_schema {
namespace {

using rewrite_test::load;
using rewrite_test::load_list;
using rewrite_test::shaped_like;

std::vector<ObjectSchema> objects_of(std::string_view list) {
  std::vector<ObjectSchema> out;
  for (const Schema& s : load_list(list)) out.push_back(*s.kind.assertions().object);
  return out;
}

TEST(SchemaRewriteDiscriminator, MergeObjects) {
  using namespace combinators;
  struct Case {
    const char* variants;
    bool allowed;
    std::optional<const char*> merged;
    std::size_t count = 0;
  };
  const Case cases[] = {
      {R"([{"properties": {"kind": {"const": "a"}, "x": {"type": "string"}}, "required": ["kind"]},
           {"properties": {"kind": {"const": "b"}, "x": {"type": "string"}}, "required": ["kind"]}])",
       true, R"({"properties": {"kind": {"type": "string", "enum": ["a", "b"]}, "x": {"type": "string"}},
                 "required": ["kind"]})",
       1},
      // Not required: no tag; nor when the flag forbids one.
      {R"([{"properties": {"kind": {"const": "a"}}}, {"properties": {"kind": {"const": "b"}}}])", true,
       std::nullopt},
      {R"([{"properties": {"kind": {"const": "a"}}, "required": ["kind"]},
           {"properties": {"kind": {"const": "b"}}, "required": ["kind"]}])",
       false, std::nullopt},
      // Equal tags written differently are no discriminator.
      {R"([{"properties": {"kind": {"const": "a"}}, "required": ["kind"]},
           {"properties": {"kind": {"enum": ["a"]}}, "required": ["kind"]}])",
       true, std::nullopt},
      // Identical tags are simply shared.
      {R"([{"properties": {"kind": {"const": "a"}}, "required": ["kind"]},
           {"properties": {"kind": {"const": "a"}}, "required": ["kind"]}])",
       true, R"({"properties": {"kind": {"const": "a"}}, "required": ["kind"]})", 0},
      {R"([{"properties": {"kind": {"const": "a"}, "x": {"type": "string"}}, "required": ["kind"]},
           {"properties": {"kind": {"const": "b"}, "x": {"type": "integer"}}, "required": ["kind"]}])",
       true, std::nullopt},
      {R"([{"properties": {"kind": {"const": "a"}, "k2": {"const": "c"}}, "required": ["kind", "k2"]},
           {"properties": {"kind": {"const": "b"}, "k2": {"const": "d"}}, "required": ["kind", "k2"]}])",
       true, std::nullopt},
      // A tag inside a required nested object, also as an allOf.
      {R"([{"properties": {"body": {"properties": {"type": {"const": "p"}, "v": {}}, "required": ["type"]}},
            "required": ["body"]},
           {"properties": {"body": {"allOf": [{"properties": {"type": {"const": "q"}, "v": {}}},
                                              {"required": ["type"]}]}},
            "required": ["body"]}])",
       true, R"({"properties": {"body": {"type": "object", "properties": {"type": {"type": "string", "enum": ["p", "q"]},
                 "v": {}}, "required": ["type"]}}, "required": ["body"]})",
       1},
      // Candidates only: count bounds refuse.
      {R"([{"properties": {"kind": {"const": "a"}}, "required": ["kind"], "minProperties": 1},
           {"properties": {"kind": {"const": "b"}}, "required": ["kind"], "minProperties": 1}])",
       true, std::nullopt},
      {R"([{"properties": {"kind": {"const": "a"}, "x": {}}, "required": ["kind"]},
           {"properties": {"x": {}, "kind": {"const": "b"}}, "required": ["kind"]}])",
       true, std::nullopt},
  };
  for (const Case& c : cases) {
    auto merged = merge_singleton_string_discriminator_objects(objects_of(c.variants), c.allowed);
    ASSERT_EQ(merged.has_value(), c.merged.has_value()) << c.variants;
    if (!merged) continue;
    EXPECT_TRUE(shaped_like(merged->first, *c.merged)) << c.variants;
    EXPECT_EQ(merged->second, c.count) << c.variants;
  }
  const auto located = merge_singleton_string_discriminator_objects(
      objects_of(R"([{"properties": {"t": {"const": "a"}}, "required": ["t"]},
                     {"properties": {"t": {"const": "b"}}, "required": ["t"]}])"),
      true);
  EXPECT_EQ(located->first.properties[0].schema.location, "#/allOf/0/properties/t");
}

TEST(SchemaRewriteDiscriminator, RequiredTagProperty) {
  using namespace combinators;
  struct Case {
    const char* object;
    std::optional<std::pair<std::string, std::string>> tag;
  };
  const Case cases[] = {
      {R"({"properties": {"x": {}, "t": {"enum": ["a"]}}, "required": ["t", "x"]})", std::pair{"t", "a"}},
      {R"({"properties": {"t": {"type": "string", "const": "a"}}, "required": ["t"]})", std::nullopt},
      {R"({"properties": {"t": {"const": "a"}, "u": {"const": "b"}}, "required": ["t", "u"]})", std::nullopt},
      {R"({"properties": {"t": {"const": "a"}, "u": {"const": "b"}}, "required": ["t"]})", std::pair{"t", "a"}},
      {R"({"properties": {"t": {"const": "a"}}, "required": ["t", "missing"]})", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(required_singleton_string_discriminator_property(*load(c.object).kind.assertions().object), c.tag)
        << c.object;
  }
}

TEST(SchemaRewriteDiscriminator, OneOfMerge) {
  using namespace combinators;
  struct Case {
    const char* branches;
    std::optional<const char*> merged;
  };
  const Case cases[] = {
      {R"([{"properties": {"x": {}, "t": {"const": "a"}, "y": {}}, "required": ["t"]},
           {"properties": {"x": {}, "t": {"const": "b"}, "y": {}}, "required": ["t"]}])",
       R"({"properties": {"x": {}, "t": {"type": "string", "enum": ["a", "b"]}, "y": {}}, "required": ["t"]})"},
      {R"([{"properties": {"t": {"const": "a"}, "y": {}}, "required": ["t"]},
           {"properties": {"t": {"const": "b"}, "y": {"type": "null"}}, "required": ["t"]}])",
       std::nullopt},
      {R"([{"properties": {"t": {"const": "a"}, "u": {"const": "c"}}, "required": ["t", "u"]},
           {"properties": {"t": {"const": "b"}, "u": {"const": "d"}}, "required": ["t", "u"]}])",
       std::nullopt},
      {R"([{"properties": {"t": {"type": "string", "const": "a"}}, "required": ["t"]},
           {"properties": {"t": {"type": "string", "const": "b"}}, "required": ["t"]}])",
       std::nullopt},
      {R"([{"properties": {"t": {"const": "a"}}}, {"properties": {"t": {"const": "b"}}}])", std::nullopt},
      {R"([])", std::nullopt},
  };
  for (const Case& c : cases) {
    auto merged = try_merge_required_singleton_property_one_of_objects(load_list(c.branches));
    ASSERT_EQ(merged.has_value(), c.merged.has_value()) << c.branches;
    if (merged) EXPECT_TRUE(shaped_like(*merged, *c.merged)) << c.branches;
  }

  EXPECT_TRUE(object_choice_branches_have_singleton_discriminator(
      load_list(R"([{"allOf": [{"properties": {"t": {"const": "x"}}, "required": ["t"]}]},
                    {"properties": {"t": {"const": "y"}}, "required": ["t"]}])")));
  EXPECT_FALSE(object_choice_branches_have_singleton_discriminator(
      load_list(R"([{"allOf": [{"properties": {"t": {"const": "x"}}, "required": ["t"]}]},
                    {"properties": {"t": {"const": "x"}}, "required": ["t"]}])")));
  EXPECT_FALSE(object_choice_branches_have_singleton_discriminator(
      load_list(R"([{"properties": {"t": {"const": "x"}}, "required": ["t"]},
                    {"properties": {"u": {"const": "y"}}, "required": ["u"]}])")));
  EXPECT_FALSE(object_choice_branches_have_singleton_discriminator({}));
}

}  // namespace
}  // namespace quenlor::json_schema
