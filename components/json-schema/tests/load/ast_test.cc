#include "json_schema/load/ast.h"

#include <gtest/gtest.h>

#include <string>

#include "json_schema/load/load.h"

namespace quenlor::json_schema {
namespace {

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

std::string u64(std::uint64_t v) {
  std::string out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
  return out;
}

std::string text(std::string_view s) { return u64(s.size()) + std::string(s); }

std::string encoded(const SchemaKind& kind) {
  std::string out;
  encode_binary(kind, out);
  return out;
}

std::string encoded(const JsonValue& value) {
  std::string out;
  encode_binary(value, out);
  return out;
}

Schema load_schema(std::string_view json) {
  auto value = parse_json(json);
  EXPECT_TRUE(value.has_value());
  auto schema = load_schema_at(*value, "#");
  EXPECT_TRUE(schema.has_value()) << (schema ? "" : schema.error().message());
  return schema ? std::move(*schema) : Schema();
}

TEST(SchemaEncoding, KindsAndJsonValues) {
  EXPECT_EQ(encoded(SchemaKind::any()), bytes({0, 0, 0, 0}));
  EXPECT_EQ(encoded(SchemaKind::nothing()), bytes({1, 0, 0, 0}));
  EXPECT_EQ(encoded(SchemaKind::ref("#/$defs/a")), bytes({2, 0, 0, 0}) + text("#/$defs/a"));

  // JSON values carry no tag: 0, "" and [] collide; objects write members in order.
  EXPECT_EQ(encoded(*parse_json("0")), u64(0));
  EXPECT_EQ(encoded(*parse_json("\"\"")), u64(0));
  EXPECT_EQ(encoded(*parse_json("[]")), u64(0));
  EXPECT_EQ(encoded(*parse_json("null")), "");
  EXPECT_EQ(encoded(*parse_json("-2")), u64(static_cast<std::uint64_t>(-2)));
  EXPECT_EQ(encoded(*parse_json("1.5")), u64(0x3FF8000000000000));
  EXPECT_EQ(encoded(*parse_json(R"({"b": [true], "a": null})")),
            u64(2) + text("b") + u64(1) + bytes({1}) + text("a"));
}

TEST(SchemaEncoding, AssertionsFieldsInDeclaredOrder) {
  Schema s = load_schema(R"({"type": ["string", "null"], "maxLength": 3, "const": "x", "not": false})");
  std::string out;
  encode_binary(s, out);
  const std::string none = bytes({0});
  const std::string expected = text("#") + bytes({3, 0, 0, 0}) +
                               // types: present, two entries
                               bytes({1}) + u64(2) + bytes({4, 0, 0, 0}) + bytes({0, 0, 0, 0}) +
                               // const "x"; no enum, object, array
                               bytes({1}) + text("x") + none + none + none +
                               // string group: min 0, max 3, no pattern, no format
                               bytes({1}) + u64(0) + bytes({1}) + u64(3) + none + none +
                               // no number group; three empty branch lists
                               none + u64(0) + u64(0) + u64(0) +
                               // not: false at #/not
                               bytes({1}) + text("#/not") + bytes({1, 0, 0, 0});
  EXPECT_EQ(out, expected);

  Schema arr = load_schema(R"({"type": "array", "items": true})");
  out.clear();
  encode_binary(arr, out);
  EXPECT_EQ(out, text("#") + bytes({3, 0, 0, 0}) + bytes({1}) + u64(1) + bytes({3, 0, 0, 0}) + none + none + none +
                     // array group: items at #/items (Any), no prefix items, min 0, no max
                     bytes({1}) + text("#/items") + bytes({0, 0, 0, 0}) + u64(0) + u64(0) + none +
                     none + none + u64(0) + u64(0) + u64(0) + none);
}

TEST(SchemaModel, NormalizeLocationsRelativeTo) {
  struct Case {
    const char* location;
    const char* base;
    const char* expected;
  };
  const Case cases[] = {
      {"#/x", "#/x", "#"},
      {"#/x/properties/a", "#/x", "#/properties/a"},
      {"#/xy", "#/x", "#/xy"},
      {"#/ab", "#/a", "#/ab"},
      {"#/b/c", "#/a", "#/b/c"},
      {"<implicit-array-items>", "#/a", "<implicit-array-items>"},
      {"#/a/<ref-siblings>", "#/a", "#/<ref-siblings>"},
  };
  for (const Case& c : cases) {
    Schema s = Schema::any(c.location);
    s.normalize_locations_relative_to(c.base);
    EXPECT_EQ(s.location, c.expected) << c.location << " under " << c.base;
  }

  // Every descendant is rewritten; ref texts stay.
  Schema tree = load_schema(R"({"anyOf": [{"properties": {"p": {"$ref": "#/anyOf/0"}},
                                    "additionalProperties": {"type": "array", "prefixItems": [true]}}]})");
  Schema& branch = tree.kind.assertions().any_of[0];
  branch.normalize_locations_relative_to(branch.location);
  const ObjectSchema& object = *branch.kind.assertions().object;
  EXPECT_EQ(branch.location, "#");
  EXPECT_EQ(object.properties[0].schema.location, "#/properties/p");
  EXPECT_EQ(object.properties[0].schema.kind.ref(), "#/anyOf/0");
  const Schema& additional = **object.additional_properties.schema;
  EXPECT_EQ(additional.location, "#/additionalProperties");
  EXPECT_EQ(additional.kind.assertions().array->prefix_items[0].location, "#/additionalProperties/prefixItems/0");
  EXPECT_EQ(additional.kind.assertions().array->items->location, "<implicit-array-items>");
}

TEST(SchemaModel, EqualBranchesAgreeOnlyAfterNormalization) {
  Schema s = load_schema(R"({"anyOf": [{"type": "object", "properties": {"a": {"type": "string"}}},
                                {"type": "object", "properties": {"a": {"type": "string"}}}]})");
  Schema a = s.kind.assertions().any_of[0];
  Schema b = s.kind.assertions().any_of[1];
  EXPECT_NE(a, b);
  EXPECT_NE(a.kind, b.kind);
  a.normalize_locations_relative_to(a.location);
  b.normalize_locations_relative_to(b.location);
  EXPECT_EQ(a.kind, b.kind);
  std::string ka, kb;
  encode_binary(a.kind, ka);
  encode_binary(b.kind, kb);
  EXPECT_EQ(ka, kb);
}

TEST(SchemaModel, EmptinessCopiesAndDefaults) {
  EXPECT_TRUE(load_schema("{}").kind.assertions().is_empty());
  EXPECT_FALSE(load_schema(R"({"type": []})").kind.assertions().is_empty());

  Schema full = load_schema(R"({"type": "object", "const": 1, "enum": [2], "minItems": 1, "minLength": 1, "minimum": 0,
                         "anyOf": [true], "oneOf": [true, false], "allOf": [true, true], "not": true})");
  const SchemaAssertions& a = full.kind.assertions();
  SchemaAssertions stripped = a.clone_without_combinators();
  EXPECT_EQ(stripped.types, a.types);
  EXPECT_EQ(stripped.const_value, a.const_value);
  EXPECT_EQ(stripped.enum_values, a.enum_values);
  EXPECT_EQ(stripped.object, a.object);
  EXPECT_EQ(stripped.array, a.array);
  EXPECT_EQ(stripped.string, a.string);
  EXPECT_EQ(stripped.number, a.number);
  EXPECT_TRUE(stripped.any_of.empty() && stripped.one_of.empty() && stripped.all_of.empty());
  EXPECT_FALSE(stripped.not_schema.has_value());

  // Copies are deep.
  Schema copy = full;
  copy.kind.assertions().any_of[0].location = "#/changed";
  EXPECT_EQ(full.kind.assertions().any_of[0].location, "#/anyOf/0");

  ArraySchema array = ArraySchema::make_default();
  EXPECT_EQ(array.items->location, "<implicit-array-items>");
  EXPECT_TRUE(array.items->kind.is_any());
  EXPECT_TRUE(array.prefix_items.empty());
  EXPECT_EQ(array.min_items, 0u);
  EXPECT_FALSE(array.max_items.has_value());

  // Floats compare as floats.
  NumberSchema zero, negative_zero, nan;
  zero.minimum = 0.0;
  negative_zero.minimum = -0.0;
  nan.minimum = std::nan("");
  EXPECT_EQ(zero, negative_zero);
  EXPECT_NE(nan, nan);
}

}  // namespace
}  // namespace quenlor::json_schema
