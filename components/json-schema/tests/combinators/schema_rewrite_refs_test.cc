// Rewrites through references: the allOf object merge with reference
// branches, and whether a schema leads back to a pointer.
#include <gtest/gtest.h>

#include <map>

#include "json_schema/lower/lower.h"
#include "json_schema/combinators/schema_rewrite.h"
#include "schema_rewrite_test_util.h"

namespace quenlor::json_schema {
namespace {

using rewrite_test::load;
using rewrite_test::load_list;
using rewrite_test::shaped_like;

// A Lowerer whose definitions are the given pointers.
struct RefsFixture {
  SchemaDocument document{Schema::any("#"), {}, {}};
  JsonSchemaConfig config;
  std::map<std::string, Schema> targets;
  std::optional<Lowerer> lowerer;

  explicit RefsFixture(std::initializer_list<std::pair<const char*, const char*>> defs) {
    for (const auto& [pointer, text] : defs) targets.emplace(pointer, load(text, pointer));
    lowerer.emplace(config, document);
    for (const auto& [pointer, schema] : targets) lowerer->definitions.emplace(pointer, &schema);
  }

  Expected<bool, SchemaImportError> reaches(const char* text, const std::string& pointer) {
    std::set<std::string> visited;
    return combinators::schema_transitively_refs_pointer(*lowerer, load(text), pointer, visited);
  }
};

TEST(SchemaRewriteRefs, MergeResolvingRefs) {
  using namespace combinators;
  RefsFixture f({{"#/$defs/A", R"({"type": "object", "properties": {"a": true}, "required": ["a"]})"},
             {"#/$defs/S", R"({"type": "string"})"},
             {"#/$defs/R", R"({"$ref": "#/$defs/A"})"}});
  auto merged = try_merge_all_of_objects_resolving_refs(
      *f.lowerer, load_list(R"([{"properties": {"b": {}}}, {"$ref": "#/$defs/A"}, {"$ref": "#/$defs/A"}])"));
  ASSERT_TRUE(merged.has_value() && merged->has_value());
  EXPECT_TRUE(shaped_like(**merged, R"({"properties": {"b": {}, "a": true}, "required": ["a"]})"));

  for (const char* declined : {R"([{"$ref": "#/$defs/S"}])", R"([{"$ref": "#/$defs/R"}])",
                               R"([{"properties": {"b": {}}}, true])", R"([])"}) {
    auto result = try_merge_all_of_objects_resolving_refs(*f.lowerer, load_list(declined));
    ASSERT_TRUE(result.has_value()) << declined;
    EXPECT_FALSE(result->has_value()) << declined;
  }
  EXPECT_EQ(try_merge_all_of_objects_resolving_refs(*f.lowerer, load_list(R"([{"$ref": "#/$defs/Missing"}])"))
                .error()
                .message(),
            "unsupported or unresolved local $ref \"#/$defs/Missing\"");
}

TEST(SchemaRewriteRefs, TransitiveReference) {
  using namespace combinators;
  RefsFixture f({{"#/$defs/Tree", R"({"properties": {"kids": {"items": {"$ref": "#/$defs/Tree"}}}})"},
             {"#/$defs/A", R"({"anyOf": [{"type": "null"}, {"$ref": "#/$defs/B"}]})"},
             {"#/$defs/B", R"({"not": {"$ref": "#/$defs/A"}})"},
             {"#/$defs/Names", R"({"propertyNames": {"$ref": "#/$defs/Names"}})"},
             {"#/$defs/Leaf", R"({"type": "string"})"},
             {"#/$defs/Broken", R"({"additionalProperties": {"$ref": "#/$defs/Missing"}})"}});
  struct Case {
    const char* pointer;
    bool recursive;
  };
  const Case cases[] = {
      {"#/$defs/Tree", true}, {"#/$defs/A", true}, {"#/$defs/B", true}, {"#/$defs/Names", false}, {"#/$defs/Leaf", false},
  };
  for (const Case& c : cases) {
    std::set<std::string> visited;
    auto result = schema_transitively_refs_pointer(*f.lowerer, *f.lowerer->definitions.at(c.pointer), c.pointer,
                                                   visited);
    ASSERT_TRUE(result.has_value()) << c.pointer;
    EXPECT_EQ(*result, c.recursive) << c.pointer;
  }
  // A reference met before the broken one answers first; a broken one errs.
  EXPECT_TRUE(*f.reaches(R"({"allOf": [{"$ref": "#/$defs/Leaf"}], "not": {"$ref": "#/$defs/Broken"}})",
                         "#/$defs/Leaf"));
  EXPECT_EQ(f.reaches(R"({"patternProperties": {"^x": {"$ref": "#/$defs/Broken"}}})", "#/$defs/Leaf").error().message(),
            "unsupported or unresolved local $ref \"#/$defs/Missing\"");
  EXPECT_FALSE(f.reaches(R"({"propertyNames": {"$ref": "#/$defs/Broken"}})", "#/$defs/Leaf").value());

  // A chain through many definitions walks without native recursion.
  RefsFixture chain({});
  for (int i = 0; i < 20000; ++i) {
    const std::string pointer = "#/$defs/n" + std::to_string(i);
    const std::string next = "{\"$ref\": \"#/$defs/n" + std::to_string(i + 1) + "\"}";
    chain.targets.emplace(pointer, load("{\"properties\": {\"x\": " + next + "}}", pointer));
  }
  chain.targets.emplace("#/$defs/n20000", load(R"({"$ref": "#/$defs/n0"})", "#/$defs/n20000"));
  for (const auto& [pointer, schema] : chain.targets) chain.lowerer->definitions.emplace(pointer, &schema);
  EXPECT_TRUE(chain.reaches(R"({"$ref": "#/$defs/n1"})", "#/$defs/n0").value());
}

}  // namespace
}  // namespace quenlor::json_schema
