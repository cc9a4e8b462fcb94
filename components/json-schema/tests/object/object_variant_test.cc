// Object-variant queries: next keys and closing of fixed-order variants,
// structural equality of schemas, value identities and the shared key
// transitions of merged closed variants.
#include <gtest/gtest.h>

#include "json_schema/load/load.h"
#include "json_schema/object/object_variant.h"

namespace quenlor::json_schema {
namespace {

using G = grammar::GrammarExpr;

Schema load_at(std::string_view text, std::string_view location = "#") {
  auto json = parse_json(text);
  EXPECT_TRUE(json.has_value()) << text;
  auto schema = load_schema_at(*json, location);
  EXPECT_TRUE(schema.has_value()) << text;
  return schema ? std::move(*schema) : Schema();
}

AnyOfFixedObjectItem item(std::string key, bool required, std::string_view value = "{}") {
  Schema schema = load_at(value);
  std::optional<std::string> identity = exact_property_value_identity(schema);
  return {std::move(key), std::move(schema), std::move(identity), G::ref("v_" + std::string(value)), required};
}

TEST(ObjectVariants, NextKeysAndClosing) {
  const AnyOfFixedObjectVariant fixed{{item("a", false), item("b", true), item("c", false)}};
  EXPECT_EQ(fixed.legal_next_keys(0), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(fixed.legal_next_keys(2), (std::vector<std::string>{"c"}));
  EXPECT_TRUE(fixed.legal_next_keys(3).empty());
  EXPECT_ANY_THROW(fixed.legal_next_keys(4));
  const AnyOfObjectVariant open{{{"a", false}, {"b", true}, {"c", false}}};
  EXPECT_EQ(open.legal_next_keys(1), (std::vector<std::string>{"b"}));
  EXPECT_EQ(open.legal_next_keys(2), (std::vector<std::string>{"c"}));
  EXPECT_FALSE(open.close_allowed(0));
  EXPECT_FALSE(open.close_allowed(1));
  EXPECT_TRUE(open.close_allowed(2));
  EXPECT_TRUE(open.close_allowed(3));
}

TEST(ObjectVariants, StructuralEquality) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  const Case cases[] = {
      {R"({"properties": {"a": {"type": "string"}, "b": {}}, "required": ["a", "b"]})",
       R"({"properties": {"a": {"type": "string"}, "b": {}}, "required": ["b", "a", "a"]})", true},
      {R"({"properties": {"a": {}, "b": {}}})", R"({"properties": {"b": {}, "a": {}}})", false},
      {R"({"properties": {"a": {"minimum": 1}}})", R"({"properties": {"a": {"minimum": 1.0}}})", true},
      {R"({"properties": {"a": {"minimum": 1}}})", R"({"properties": {"a": {"minimum": 2}}})", false},
      {R"({"anyOf": [{"$ref": "#/$defs/A"}, true]})", R"({"anyOf": [{"$ref": "#/$defs/A"}, true]})", true},
      {R"({"anyOf": [{"$ref": "#/$defs/A"}]})", R"({"anyOf": [{"$ref": "#/$defs/B"}]})", false},
      {R"({"patternProperties": {"^x": {"type": "integer"}}, "additionalProperties": false})",
       R"({"patternProperties": {"^x": {"type": "integer"}}, "additionalProperties": false})", true},
      {R"({"patternProperties": {"^x": {}}, "additionalProperties": false})",
       R"({"patternProperties": {"^x": {}}, "additionalProperties": {"type": "null"}})", false},
      {R"({"items": {"type": "null"}, "not": {"const": 1}})", R"({"items": {"type": "null"}, "not": {"const": 1}})", true},
      {R"({"items": {"type": "null"}, "not": {"const": 1}})", R"({"items": {"type": "null"}, "not": {"const": 2}})", false},
      {R"({"items": {"type": "null"}})", R"({"items": {"type": "null"}, "not": {}})", false},
      {R"({"enum": ["x", 1]})", R"({"enum": [1, "x"]})", false},
  };
  for (const Case& c : cases) {
    // The same schema loaded at two places differs only in its locations.
    EXPECT_EQ(schemas_structurally_equal(load_at(c.a, "#/$defs/P"), load_at(c.b, "#/anyOf/3")), c.equal) << c.a << c.b;
  }
}

TEST(ObjectVariants, ValueIdentities) {
  EXPECT_EQ(exact_property_value_identity(load_at(R"({"$ref": "#/$defs/A"})")), "ref:#/$defs/A");
  EXPECT_EQ(exact_property_value_identity(load_at(R"({"enum": ["x\"y"]})")), R"(string:"x\"y")");
  EXPECT_EQ(exact_property_value_identity(load_at(R"({"type": "string", "enum": ["x"]})")), R"(string:"x")");
  EXPECT_EQ(exact_property_value_identity(load_at(R"({"type": ["string", "null"], "enum": ["x"]})")), std::nullopt);
  EXPECT_EQ(exact_property_value_identity(load_at(R"({"enum": ["x", "y"]})")), std::nullopt);
  EXPECT_EQ(exact_property_value_identity(load_at(R"({"enum": ["x"], "maxLength": 3})")), std::nullopt);

  EXPECT_EQ(singleton_string_enum_value(load_at(R"({"enum": ["x"], "minimum": 1})")), "x");
  EXPECT_EQ(singleton_string_enum_value(load_at(R"({"enum": [1]})")), std::nullopt);
  EXPECT_EQ(plain_singleton_string_enum_value(load_at(R"({"type": "string", "enum": ["x"]})")), "x");
  EXPECT_EQ(plain_singleton_string_enum_value(load_at(R"({"enum": ["x"]})")), std::nullopt);
  EXPECT_EQ(plain_singleton_string_enum_value(load_at(R"({"type": "string", "enum": ["x"], "minLength": 1})")),
            std::nullopt);
  EXPECT_EQ(plain_singleton_string_enum_value(load_at(R"({"type": "string", "enum": ["x"], "minimum": 1})")),
            std::nullopt);
}

TEST(ObjectVariants, PatternSchemaForProperty) {
  const Schema integer = load_at(R"({"type": "integer"})");
  const Schema minimum = load_at(R"({"minimum": 3})", "#/patternProperties/x");
  const Schema typed = pattern_schema_for_property(integer, minimum);
  EXPECT_EQ(typed.location, "#/patternProperties/x");
  ASSERT_TRUE(typed.kind.is_assertions());
  EXPECT_EQ(typed.kind.assertions().types, std::vector<SchemaType>{SchemaType::Integer});
  EXPECT_EQ(typed.kind.assertions().number, minimum.kind.assertions().number);
  for (const char* other : {R"({"minimum": 3, "maxLength": 2})", R"({"type": "number", "minimum": 3})"}) {
    const Schema s = load_at(other);
    EXPECT_EQ(pattern_schema_for_property(integer, s), s) << other;
  }
  EXPECT_EQ(pattern_schema_for_property(load_at(R"({"type": ["integer", "null"]})"), minimum), minimum);
}

TEST(ObjectVariants, SharedKeyTransitions) {
  const std::vector<AnyOfFixedObjectVariant> variants = {
      {{item("kind", true, R"({"enum": ["a"]})"), item("x", false), item("y", true)}},
      {{item("x", false), item("kind", true, R"({"type": "string", "enum": ["a"]})")}},
      {{item("kind", true, R"({"enum": ["b"]})")}},
      {{item("z", true), item("kind", true, R"({"enum": ["a"]})")}},
  };
  using C = AnyOfFixedObjectCursor;
  auto shared = shared_closed_any_of_key_transition(variants, {{0, 0}, {1, 0}}, "kind");
  ASSERT_TRUE(shared.has_value());
  EXPECT_EQ(shared->first, variants[0].items[0].expr);
  EXPECT_EQ(shared->second, (std::vector<C>{{0, 1}, {1, 2}}));
  EXPECT_FALSE(shared_closed_any_of_key_transition(variants, {{0, 0}}, "kind"));
  EXPECT_FALSE(shared_closed_any_of_key_transition(variants, {{0, 0}, {2, 0}}, "kind"));
  // Variant 3 would skip its required z.
  EXPECT_FALSE(shared_closed_any_of_key_transition(variants, {{0, 0}, {3, 0}}, "kind"));
  EXPECT_TRUE(shared_closed_any_of_key_transition(variants, {{0, 0}, {3, 1}}, "kind"));
  EXPECT_FALSE(shared_closed_any_of_key_transition(variants, {{0, 1}, {1, 0}}, "kind"));
  // Past the match: values compared on the variants' first items of the key.
  EXPECT_TRUE(shared_closed_any_of_key_transition(variants, {{0, 1}, {1, 0}}, "x"));

  EXPECT_TRUE(closed_any_of_variants_have_shareable_property({variants[0], variants[1]}));
  EXPECT_FALSE(closed_any_of_variants_have_shareable_property({variants[0], variants[2]}));
  EXPECT_TRUE(closed_any_of_variants_have_shareable_property({variants[2]}));
  EXPECT_FALSE(closed_any_of_variants_have_shareable_property({}));
  EXPECT_FALSE(closed_any_of_variants_have_shareable_property({AnyOfFixedObjectVariant{}, variants[0]}));
}

TEST(ObjectVariants, MergedStatesAndReferences) {
  grammar::ExprNfaBuilder builder;
  std::map<AnyOfFixedObjectMergedState, grammar::fa::StateId> ids;
  std::deque<AnyOfFixedObjectMergedState> queue;
  const AnyOfFixedObjectMergedState a{{{0, 1}, {1, 0}}, false};
  const AnyOfFixedObjectMergedState b{{{0, 1}, {1, 0}}, true};
  const auto first = merged_closed_any_of_state_id(builder, ids, queue, a);
  EXPECT_EQ(merged_closed_any_of_state_id(builder, ids, queue, a), first);
  EXPECT_NE(merged_closed_any_of_state_id(builder, ids, queue, b), first);
  EXPECT_EQ(queue, (std::deque<AnyOfFixedObjectMergedState>{a, b}));

  EXPECT_TRUE(all_of_has_explicit_object_only_type({load_at("{}"), load_at(R"({"allOf": [{"type": "object"}]})")}));
  EXPECT_TRUE(all_of_has_explicit_object_only_type({load_at(R"({"type": []})")}));
  EXPECT_FALSE(all_of_has_explicit_object_only_type({load_at(R"({"type": ["object", "null"]})")}));

  const G e = G::sequence({G::literal("{"), G::repeat(G::choice({G::ref("a"), G::group(G::ref("b"))}),
                                                      grammar::Quantifier::optional())});
  EXPECT_TRUE(expr_contains_ref(e, "b"));
  EXPECT_FALSE(expr_contains_ref(e, "c"));
  EXPECT_FALSE(expr_contains_ref(G::subtract(G::ref("c"), G::ref("d")), "c"));
}

}  // namespace
}  // namespace quenlor::json_schema
