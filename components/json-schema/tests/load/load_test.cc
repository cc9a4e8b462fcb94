#include "json_schema/load/load.h"
#include "json_test_util.h"
#include "quenlor/invariant/testing/captured_lines.h"
#include "quenlor/invariant/testing/scoped_env.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <optional>
#include <string>

namespace quenlor::json_schema {
namespace {

using ::quenlor::test_support::ScopedEnv;

using testing::json;

Expected<SchemaDocument, SchemaImportError> load_value(const JsonValue& value) {
  DocumentFeatures features;
  scan_document_features_inner(value, true, features);
  return load_document_with_features(value, features);
}

SchemaDocument load_document(std::string_view text) {
  auto document = load_value(json(text));
  EXPECT_TRUE(document.has_value()) << text << ": " << (document ? "" : document.error().message());
  return document ? std::move(*document) : SchemaDocument();
}

std::string error_of(std::string_view text) {
  auto document = load_value(json(text));
  return document ? "<loaded>" : document.error().message();
}

std::vector<std::string> pointers(const std::vector<SchemaDefinition>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.pointer);
  return out;
}

const SchemaAssertions& keywords(const Schema& s) { return s.kind.assertions(); }

TEST(SchemaLoad, ErrorTexts) {
  struct Case {
    const char* schema;
    const char* error;
  };
  const Case cases[] = {
      {"3", "#: schema must be a boolean or object"},
      {R"("s")", "#: schema must be a boolean or object"},
      {R"({"contains": {}, "minContains": 1})", R"(#: Unimplemented keys: ["contains", "minContains"])"},
      {R"({"properties": {"p": {"x": 1, "unevaluatedItems": 1, "contains": {}}}})",
       R"(#/properties/p: Unimplemented keys: ["unevaluatedItems", "contains"])"},
      {R"({"$defs": {"x": {"contains": {}}}})", R"(#/$defs/x: Unimplemented keys: ["contains"])"},
      {R"({"dependentSchemas": {}, "maxContains": 1, "unevaluatedProperties": false})",
       R"(#: Unimplemented keys: ["dependentSchemas", "maxContains", "unevaluatedProperties"])"},
      {R"({"type": "object", "dependencies": {"a": {}}})", "#/dependencies/a: schema dependencies are not supported"},
      {R"({"type": "object", "dependencies": {"a/b": true}})",
       "#/dependencies/a~1b: schema dependencies are not supported"},
      {R"({"type": "object", "dependencies": {"a": 1}})",
       "#/dependencies/a: dependencies entries must be arrays or schemas"},
      {R"({"type": "object", "dependencies": []})", "#: dependencies must be an object"},
      {R"({"type": "object", "dependentRequired": 1})", "#: dependentRequired must be an object"},
      {R"({"type": "object", "dependentRequired": {"a": "b"}})",
       "#/dependentRequired/a: property dependency must be an array"},
      {R"({"type": "object", "dependentRequired": {"a": ["b", 1]}})",
       "#/dependentRequired/a: property dependency[1] must be a string"},
      {R"({"type": 1})", "#: type must be a string or string array"},
      {R"({"type": ["string", 1]})", "#: type[1] must be a string"},
      {R"({"type": "str"})", R"(#: unsupported JSON Schema type "str")"},
      {R"({"type": ["String"]})", R"(#: unsupported JSON Schema type "String")"},
      {R"({"type": "a\"b"})", R"(#: unsupported JSON Schema type "a\"b")"},
      {R"({"enum": "a"})", "#: enum must be an array"},
      {R"({"anyOf": {}})", "#: anyOf must be an array"},
      {R"({"oneOf": true})", "#: oneOf must be an array"},
      {R"({"allOf": 1})", "#: allOf must be an array"},
      {R"({"properties": []})", "#: properties must be an object"},
      {R"({"required": {}})", "#: required must be an array"},
      {R"({"required": ["a", 2]})", "#: required[1] must be a string"},
      {R"({"patternProperties": 1})", "#: patternProperties must be an object"},
      {R"({"minProperties": -1})", "#: minProperties must be a non-negative integer"},
      {R"({"maxProperties": 1.0})", "#: maxProperties must be a non-negative integer"},
      {R"({"minItems": "1"})", "#: minItems must be a non-negative integer"},
      {R"({"maxItems": -1})", "#: maxItems must be a non-negative integer"},
      {R"({"minLength": 2.0})", "#: minLength must be a non-negative integer"},
      {R"({"maxLength": 2e0})", "#: maxLength must be a non-negative integer"},
      {R"({"items": [true], "prefixItems": [true]})", "#: cannot use tuple-form items together with prefixItems"},
      {R"({"prefixItems": {}})", "#: prefixItems must be an array"},
      {R"({"pattern": 1})", "#: pattern must be a string"},
      {R"({"format": null})", "#: format must be a string"},
      {R"({"type": "number", "format": 1})", "#: format must be a string"},
      {R"({"minimum": "1"})", "#: minimum must be a number"},
      {R"({"maximum": null})", "#: maximum must be a number"},
      {R"({"multipleOf": "2"})", "#: multipleOf must be a number"},
      {R"({"exclusiveMinimum": "x"})", "#: exclusiveMinimum must be a bool or number"},
      {R"({"exclusiveMaximum": null})", "#: exclusiveMaximum must be a bool or number"},
      {R"({"multipleOf": 0})", "#: multipleOf must be positive"},
      {R"({"multipleOf": -0.5})", "#: multipleOf must be positive"},
      {R"({"type": "array", "items": 1})", "#/items: schema must be a boolean or object"},
      {R"({"anyOf": [true, {"not": 3}]})", "#/anyOf/1/not: schema must be a boolean or object"},
      {R"({"properties": {"a/b~": 3}})", "#/properties/a~1b~0: schema must be a boolean or object"},
      {R"({"patternProperties": {"^a/": null}})", "#/patternProperties/^a~1: schema must be a boolean or object"},
      {R"({"items": [true, 1]})", "#/items/1: schema must be a boolean or object"},
      {R"({"prefixItems": [1]})", "#/prefixItems/0: schema must be a boolean or object"},
      {R"({"items": [true], "additionalItems": 1})", "#/additionalItems: schema must be a boolean or object"},
      {R"({"additionalProperties": 1})", "#/additionalProperties: schema must be a boolean or object"},
      {R"({"propertyNames": []})", "#/propertyNames: schema must be a boolean or object"},
      {R"({"$ref": "#/x", "minLength": -1})", "#: minLength must be a non-negative integer"},
      {R"({"$defs": {"a": {"type": "null"}}, "oneOf": [{"$ref": "#/$defs/a"}, true]})",
       "#: oneOf constraints with mixed $ref and inline branches are not supported"},
      {R"({"oneOf": [{"$ref": "other.json#/x"}, {"type": "string"}]})",
       "#: oneOf constraints with mixed $ref and inline branches are not supported"},
      // A definition fails before the root; an alias target is loaded whole.
      {R"({"minLength": -1, "$defs": {"a": {"maxLength": -1}}})", "#/$defs/a: maxLength must be a non-negative integer"},
      {R"({"items": {"$id": "#i", "contains": {}}})", R"(#/items: Unimplemented keys: ["contains"])"},
      {R"({"$ref": "#/const", "const": {"contains": 1}})", R"(#/const: Unimplemented keys: ["contains"])"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.schema), c.error) << c.schema;
}

TEST(SchemaLoad, NestingIsBounded) {
  // As deep as the reader allows: loads.
  std::string text;
  for (std::size_t i = 0; i + 1 < MAX_JSON_NESTING; ++i) text += R"({"not":)";
  text += "true" + std::string(MAX_JSON_NESTING - 1, '}');
  EXPECT_TRUE(load_value(json(text)).has_value());

  // Built by hand far deeper: a clear error, no stack exhaustion.
  JsonValue deep = JsonValue::boolean(true);
  for (int i = 0; i < 100000; ++i) {
    JsonObject o;
    o.set("$defs", JsonValue::object({}));
    o.set("not", std::move(deep));
    deep = JsonValue::object(std::move(o));
  }
  auto refused = load_value(deep);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().message().ends_with(": schema nesting exceeds 256 levels")) << refused.error().message();
  EXPECT_TRUE(refused.error().message().starts_with("#/not/not/")) << refused.error().message().substr(0, 40);
}

TEST(SchemaLoad, ShortcutsMatchTheGeneralRoad) {
  for (const char* type : {"null", "boolean", "object", "array", "string", "number", "integer"}) {
    Schema shortcut = load_document(std::string(R"({"type": ")") + type + "\"}").root;
    // An ignored annotation sends the same object down the general road.
    Schema general = load_document(std::string(R"({"title": "t", "type": ")") + type + "\"}").root;
    EXPECT_EQ(shortcut, general) << type;
  }
  for (const char* items : {"true", "false", R"({"type": "string"})", R"({"$ref": "#/x"})"}) {
    Schema shortcut = load_document(std::string(R"({"type": "array", "items": )") + items + "}").root;
    Schema general = load_document(std::string(R"({"title": "t", "type": "array", "items": )") + items + "}").root;
    EXPECT_EQ(shortcut, general) << items;
    EXPECT_EQ(keywords(shortcut).array->items->location, "#/items");
  }
}

TEST(SchemaLoad, NodeForms) {
  EXPECT_EQ(load_document("true").root, Schema::any("#"));
  EXPECT_EQ(load_document("false").root, Schema::nothing("#"));
  EXPECT_EQ(load_document(R"({"$ref": "#/$defs/a", "title": "x"})").root, Schema::ref("#", "#/$defs/a"));
  EXPECT_EQ(load_document(R"({"allOf": [{"$ref": "#/a"}]})").root, Schema::ref("#", "#/a"));
  EXPECT_EQ(keywords(load_document(R"({"allOf": [{"$ref": "#/a"}, true]})").root).all_of.size(), 2u);
  EXPECT_EQ(keywords(load_document(R"({"type": "string", "allOf": [{"$ref": "#/a"}]})").root).all_of.size(), 1u);
  EXPECT_TRUE(keywords(load_document(R"({"if": {"type": "string"}, "then": false})").root).is_empty());
  EXPECT_TRUE(load_document(R"({"$ref": 1})").root.kind.assertions().is_empty());

  // "$ref" with keywords beside it: the reference and the siblings, both under allOf.
  Schema with_siblings = load_document(R"({"properties": {"p": {"$ref": "#/$defs/a", "minLength": 1}}})").root;
  const Schema& p = keywords(with_siblings).object->properties[0].schema;
  ASSERT_EQ(keywords(p).all_of.size(), 2u);
  EXPECT_EQ(keywords(p).all_of[0], Schema::ref("#/properties/p", "#/$defs/a"));
  EXPECT_EQ(keywords(p).all_of[1].location, "#/properties/p/<ref-siblings>");
  EXPECT_EQ(keywords(keywords(p).all_of[1]).string->min_length, 1u);
}

TEST(SchemaLoad, Keywords) {
  const SchemaAssertions types = keywords(load_document(R"({"type": ["string", "null", "string"]})").root);
  EXPECT_EQ(types.types, (std::vector<SchemaType>{SchemaType::String, SchemaType::Null}));
  EXPECT_EQ(keywords(load_document(R"({"type": []})").root).types, std::vector<SchemaType>{});
  EXPECT_EQ(keywords(load_document(R"({"enum": []})").root).enum_values, std::vector<JsonValue>{});
  EXPECT_EQ(*keywords(load_document(R"({"const": {"b": 1, "a": [2]}})").root).const_value, json(R"({"a": [2], "b": 1})"));

  NumberSchema n = *keywords(load_document(R"({"minimum": 3, "exclusiveMinimum": 5, "maximum": -2})").root).number;
  EXPECT_EQ(n.minimum, 5.0);
  EXPECT_TRUE(n.exclusive_minimum);
  EXPECT_EQ(n.maximum, -2.0);
  EXPECT_FALSE(n.exclusive_maximum);
  n = *keywords(load_document(R"({"minimum": 3, "exclusiveMinimum": true, "multipleOf": 0.5})").root).number;
  EXPECT_EQ(n.minimum, 3.0);
  EXPECT_TRUE(n.exclusive_minimum);
  EXPECT_EQ(n.multiple_of, 0.5);

  StringSchema s = *keywords(load_document(R"({"maxLength": 10})").root).string;
  EXPECT_EQ(s.max_length, 10u);
  EXPECT_EQ(s.min_length, 0u);
  EXPECT_FALSE(keywords(load_document(R"({"maxLength": 10})").root).number.has_value());

  // Groups open by type or by their own members; several may open at once.
  const SchemaAssertions both = keywords(load_document(R"({"type": ["string", "number"]})").root);
  EXPECT_TRUE(both.string && both.number && !both.object && !both.array);
  EXPECT_TRUE(keywords(load_document(R"({"format": "date"})").root).string.has_value());
  EXPECT_TRUE(keywords(load_document(R"({"minItems": 1})").root).array.has_value());
  EXPECT_TRUE(keywords(load_document(R"({"additionalItems": false})").root).is_empty());
  EXPECT_TRUE(keywords(load_document(R"({"dependentRequired": {"a": ["b"]}})").root).is_empty());
  EXPECT_EQ(keywords(load_document(R"({"maxProperties": 2})").root).object->max_properties, 2u);

  ArraySchema tuple = *keywords(load_document(R"({"items": [{"type": "string"}], "additionalItems": false})").root).array;
  ASSERT_EQ(tuple.prefix_items.size(), 1u);
  EXPECT_EQ(tuple.prefix_items[0].location, "#/items/0");
  EXPECT_EQ(*tuple.items, Schema::nothing("#/additionalItems"));
  ArraySchema plain = *keywords(load_document(R"({"items": {"type": "string"}, "additionalItems": false})").root).array;
  EXPECT_EQ(plain.items->location, "#/items");
  EXPECT_TRUE(plain.prefix_items.empty());
  ArraySchema prefixed = *keywords(load_document(R"({"items": true, "prefixItems": [false], "minItems": 2})").root).array;
  EXPECT_EQ(prefixed.prefix_items[0], Schema::nothing("#/prefixItems/0"));
  EXPECT_EQ(*prefixed.items, Schema::any("#/items"));
  EXPECT_EQ(prefixed.min_items, 2u);

  ObjectSchema deps = *keywords(load_document(R"({"type": "object", "dependencies": {"a": ["b"]},
      "dependentRequired": {"a": ["c", "b"], "z": []}, "required": ["y", "x", "y"]})").root).object;
  EXPECT_EQ(deps.dependent_required, (std::map<std::string, std::set<std::string>>{{"a", {"b", "c"}}}));
  EXPECT_EQ(deps.required, (std::set<std::string>{"x", "y"}));
  EXPECT_EQ(deps.required_order, (std::vector<std::string>{"y", "x", "y"}));

  EXPECT_EQ(keywords(load_document(R"({"properties": {"contains": {}, "minContains": true}})").root).object->properties.size(),
            2u);

  ObjectSchema props = *keywords(load_document(R"({"properties": {"a/b": {}, "c": true},
      "additionalProperties": {}, "patternProperties": {"^x": false}, "propertyNames": {"maxLength": 3}})").root).object;
  EXPECT_EQ(props.properties[0].name, "a/b");
  EXPECT_EQ(props.properties[0].schema.location, "#/properties/a~1b");
  EXPECT_EQ(props.properties[1].schema, Schema::any("#/properties/c"));
  EXPECT_EQ(props.additional_properties.tag, AdditionalProperties::Tag::Schema);
  EXPECT_TRUE(keywords(**props.additional_properties.schema).is_empty());
  EXPECT_EQ(props.pattern_properties[0].schema, Schema::nothing("#/patternProperties/^x"));
  EXPECT_EQ(props.property_names->location, "#/propertyNames");
  EXPECT_EQ(keywords(load_document(R"({"additionalProperties": true})").root).object->additional_properties,
            AdditionalProperties::allowed());
  EXPECT_EQ(keywords(load_document(R"({"additionalProperties": false})").root).object->additional_properties,
            AdditionalProperties::forbidden());
}

TEST(SchemaLoad, PropertiesLentByItems) {
  ObjectSchema lent = *keywords(load_document(R"({"required": ["b"], "items": {"properties": {"a": {"type": "string"},
      "b": {}, "c": {"type": "string"}}, "additionalProperties": false}})").root).object;
  ASSERT_EQ(lent.properties.size(), 3u);
  EXPECT_EQ(lent.properties[0], (PropertySchema{"b", Schema::any("#/items/properties/b")}));
  EXPECT_EQ(lent.properties[1], (PropertySchema{"a", Schema::any("#/items/properties/a")}));
  EXPECT_EQ(lent.properties[2].name, "c");
  EXPECT_EQ(lent.additional_properties, AdditionalProperties::forbidden());

  ObjectSchema none = *keywords(load_document(R"({"required": [], "items": {"properties": {"a": {}}}})").root).object;
  EXPECT_TRUE(none.properties.empty());
  EXPECT_EQ(none.additional_properties, AdditionalProperties::allowed());
}

TEST(SchemaLoad, MixedReferenceOneOf) {
  auto one_of = [](const char* branch) {
    return keywords(load_document(std::string(R"({"$defs": {"a": {}}, "oneOf": [{"$ref": "#/$defs/a"}, )") + branch + "]}")
                        .root)
        .one_of;
  };
  EXPECT_EQ(one_of(R"({"type": "null"})")[0], Schema::ref("#/oneOf/0", "#/$defs/a"));
  EXPECT_EQ(one_of(R"({"type": "string"})")[0], Schema::ref("#/oneOf/0", "#/$defs/a"));
  EXPECT_EQ(one_of(R"({"const": 3})")[0], Schema::ref("#/oneOf/0", "#/$defs/a"));
  std::vector<Schema> wrapped = one_of(R"({"type": "object"})");
  EXPECT_EQ(wrapped[0].location, "#/oneOf/0/<mixed-ref-oneof>");
  EXPECT_EQ(keywords(wrapped[0]).all_of, std::vector<Schema>{Schema::ref("#/oneOf/0", "#/$defs/a")});
  EXPECT_EQ(wrapped[1].location, "#/oneOf/1");
}

TEST(SchemaLoad, DefinitionsAliasesAndTargets) {
  SchemaDocument d = load_document(R"({"definitions": {"B": {}}, "$defs": {"A": {"$defs": {"N": {}}}, "a/b~c": true},
      "properties": {"p": {"$defs": {"Q": {}}}}, "anyOf": [{"$defs": {"Z": {}}}],
      "const": {"$defs": {"C": {}}}, "not": {"definitions": {"D": false}}})");
  EXPECT_EQ(pointers(d.definitions),
            (std::vector<std::string>{"#/$defs/A", "#/$defs/A/$defs/N", "#/$defs/a~1b~0c", "#/definitions/B",
                                      "#/properties/p/$defs/Q", "#/const/$defs/C", "#/not/definitions/D"}));
  EXPECT_EQ(d.definitions[2].schema, Schema::any("#/$defs/a~1b~0c"));

  SchemaDocument ids = load_document(R"({"$id": "urn:s#", "items": {"$id": "#item", "type": "string"},
      "const": {"$id": "#c"}, "properties": {"x": {"$id": "x", "id": "#y"}, "z": {"id": "#z"}}})");
  EXPECT_EQ(pointers(ids.ref_targets), (std::vector<std::string>{"urn:s#", "#z", "#item"}));
  EXPECT_EQ(ids.ref_targets[0].schema, ids.root);
  EXPECT_EQ(ids.ref_targets[2].schema.location, "#/items");
  EXPECT_EQ(load_document(R"({"items": {"$id": "urn:t#"}})").ref_targets.size(), 0u);

  SchemaDocument refs = load_document(R"({"properties": {"a": {"type": "null"}, "b": {"$ref": "#/properties/a"}},
      "anyOf": [{"$ref": "#/properties/a"}, {"$ref": "#/$defs/d"}, {"$ref": "#/missing"}, {"$ref": "#/anyOf/9"},
                {"$ref": "other.json#/x"}, {"$ref": "#foo"}, {"$ref": "#/anyOf/0"}], "$defs": {"d": {}}})");
  EXPECT_EQ(pointers(refs.definitions), std::vector<std::string>{"#/$defs/d"});
  EXPECT_EQ(pointers(refs.ref_targets), (std::vector<std::string>{"#/anyOf/0", "#/properties/a"}));
  EXPECT_EQ(refs.ref_targets[1].schema, keywords(refs.root).object->properties[0].schema);

  // Pointer segments are unescaped, never percent-decoded.
  SchemaDocument escaped = load_document(R"({"$defs": {"a b": {}, "x/y": {"items": [true, false]}},
      "anyOf": [{"$ref": "#/$defs/a%20b"}, {"$ref": "#/$defs/x~1y/items/1"}, {"$ref": "#/$defs/x~1y/items/01"}]})");
  EXPECT_EQ(pointers(escaped.ref_targets), std::vector<std::string>{"#/$defs/x~1y/items/1"});
  EXPECT_EQ(escaped.ref_targets[0].schema, Schema::nothing("#/$defs/x~1y/items/1"));
}

std::string many(const char* keyword, int n, const std::vector<std::pair<int, std::string>>& overrides) {
  std::string text = std::string("{\"") + keyword + "\": " + (keyword[0] == '$' ? "{" : "[");
  for (int i = 0; i < n; ++i) {
    std::string body = R"({"type": "object", "properties": {"x": {"anyOf": [{"type": "string"}, {"$ref": "#"}]}},
        "$defs": {"inner": {"minimum": 1}}})";
    for (const auto& [at, replacement] : overrides) {
      if (at == i) body = replacement;
    }
    if (i) text += ", ";
    if (keyword[0] == '$') text += "\"m" + std::to_string(i) + "\": ";
    text += body;
  }
  return text + (keyword[0] == '$' ? "}}" : "]}");
}

TEST(SchemaLoad, ParallelLoadingMatchesSequential) {
  const std::string defs = many("$defs", 40, {});
  SchemaDocument parallel, sequential;
  {
    ScopedEnv on("QUENLOR_JSON_SCHEMA_PARALLEL_DEFINITIONS", std::nullopt);
    parallel = load_document(defs);
  }
  {
    ScopedEnv off("QUENLOR_JSON_SCHEMA_PARALLEL_DEFINITIONS", " OFF ");
    sequential = load_document(defs);
  }
  EXPECT_EQ(parallel, sequential);
  ASSERT_EQ(parallel.definitions.size(), 80u);
  EXPECT_EQ(parallel.definitions[0].pointer, "#/$defs/m0");
  EXPECT_EQ(parallel.definitions[1].pointer, "#/$defs/m0/$defs/inner");
  EXPECT_EQ(parallel.definitions[79].pointer, "#/$defs/m39/$defs/inner");

  // anyOf always goes parallel from 16 branches; each branch loaded alone is the reference.
  const JsonValue any_of = json(many("anyOf", 20, {}));
  Schema root = load_value(any_of)->root;
  ASSERT_EQ(keywords(root).any_of.size(), 20u);
  for (std::size_t i = 0; i < 20; ++i) {
    auto alone = load_schema_at(any_of.as_object().find("anyOf")->as_array()[i], "#/anyOf/" + std::to_string(i));
    EXPECT_EQ(keywords(root).any_of[i], *alone);
  }
}

TEST(SchemaLoad, ParallelLoadingReportsTheFirstFailureInOrder) {
  const std::vector<std::pair<int, std::string>> failures = {
      {31, R"({"minLength": -1})"}, {9, R"({"anyOf": [true, 3]})"}, {12, R"({"contains": {}})"}};
  for (const char* keyword : {"$defs", "anyOf", "oneOf", "allOf"}) {
    const std::string text = many(keyword, 40, failures);
    const std::string first =
        std::string(keyword[0] == '$' ? "#/$defs/m9" : std::string("#/") + keyword + "/9") +
        "/anyOf/1: schema must be a boolean or object";
    for (const char* parallel : {"1", "0"}) {
      ScopedEnv env("QUENLOR_JSON_SCHEMA_PARALLEL_DEFINITIONS", parallel);
      for (int round = 0; round < 20; ++round) EXPECT_EQ(error_of(text), first) << keyword << " " << parallel;
    }
  }
}

TEST(SchemaLoad, ProfileLineOnSuccessOnly) {
  ScopedEnv profile("QUENLOR_PROFILE_COMPILE", "");
  const std::string printed = test_support::stderr_of([&] {
    load_document(R"({"$defs": {"a": {}}, "$ref": "#/properties/p", "properties": {"p": {"$id": "#p"}}})");
  });
  EXPECT_TRUE(printed.starts_with("[quenlor/profile][json_schema_load] definitions=1 ref_targets=2 definitions_ms="))
      << printed;
  EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1);
  EXPECT_TRUE(test_support::contains_all(printed, {" total_ms="}));

  ::testing::internal::CaptureStderr();
  EXPECT_EQ(error_of("3"), "#: schema must be a boolean or object");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(SchemaLoad, FeatureScan) {
  DocumentFeatures f;
  scan_document_features_inner(json(R"({"properties": {"oneOf": {"$ref": "#/b"}}, "enum": [{"$ref": "#/a"}],
      "const": {"$defs": 1, "$id": "#c"}, "items": {"$ref": 2}})"),
                               true, f);
  EXPECT_EQ(f.ref_texts, (std::set<std::string>{"#/a", "#/b"}));
  EXPECT_TRUE(f.has_one_of && f.has_definitions && f.has_local_ids);

  DocumentFeatures root_id, nested_id, plain;
  scan_document_features_inner(json(R"({"$id": "urn:x#"})"), true, root_id);
  scan_document_features_inner(json(R"({"items": {"$id": "urn:x#"}, "id": "#y", "$id": ""})"), true, nested_id);
  scan_document_features_inner(json(R"([{"oneOf": []}])"), true, plain);
  EXPECT_TRUE(root_id.has_local_ids);
  EXPECT_FALSE(nested_id.has_local_ids);
  EXPECT_TRUE(plain.has_one_of && !plain.has_definitions && !plain.has_local_ids && plain.ref_texts.empty());
}

}  // namespace
}  // namespace quenlor::json_schema
