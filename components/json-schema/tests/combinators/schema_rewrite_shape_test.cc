// Shape equivalence, vacuity, branch families, the allOf branch
// normalisation and the terminal-safety test of lowered branches.
#include <gtest/gtest.h>

#include "json_schema/combinators/schema_rewrite.h"
#include "schema_rewrite_test_util.h"

namespace quenlor::json_schema {
namespace {

using rewrite_test::load;
using rewrite_test::load_list;
using rewrite_test::shaped_like;
using G = grammar::GrammarExpr;

TEST(SchemaRewriteShape, Equivalence) {
  using namespace combinators;
  struct Case {
    const char* a;
    const char* b;
    bool equivalent;
  };
  const Case cases[] = {
      {R"({"properties": {"a": {"type": "string"}}, "required": ["a"]})",
       R"({"properties": {"a": {"type": "string"}}, "required": ["a"]})", true},
      {R"({"anyOf": [{"type": "string"}, {"type": "null"}]})", R"({"anyOf": [{"type": "null"}, {"type": "string"}]})",
       false},
      {R"({"type": ["string", "null"]})", R"({"type": ["null", "string"]})", false},
      {R"({"properties": {"a": {}, "b": {}}, "required": ["a", "b"]})",
       R"({"properties": {"a": {}, "b": {}}, "required": ["b", "a"]})", true},
      {R"({"properties": {"a": {}}, "propertyNames": {"maxLength": 3}})", R"({"properties": {"a": {}}})", true},
      {R"({"properties": {"a": {}, "b": {}}})", R"({"properties": {"b": {}, "a": {}}})", false},
      {R"({"const": 1})", R"({"const": 1.0})", false},
      {R"({"const": {"x": 1, "y": [2]}})", R"({"const": {"y": [2], "x": 1}})", true},
      {R"({"enum": ["a", "b"]})", R"({"enum": ["b", "a"]})", false},
      {R"({"$ref": "#/$defs/A"})", R"({"$ref": "#/$defs/A"})", true},
      {R"({"$ref": "#/$defs/A"})", R"({"$ref": "#/$defs/B"})", false},
      {R"({"minimum": 1})", R"({"minimum": 1.0})", true},
      {R"({"minimum": 1})", R"({"minimum": 1, "exclusiveMinimum": true})", false},
      {R"({"items": {"type": "string"}, "maxItems": 2})", R"({"items": {"type": "string"}, "maxItems": 2})", true},
      {R"({"items": {"type": "string"}})", R"({"items": {"type": "integer"}})", false},
      {R"({"additionalProperties": false})", R"({"additionalProperties": {}})", false},
      {R"({"not": {"type": "null"}})", R"({"not": {"type": "null"}})", true},
      {R"({"not": {"type": "null"}})", R"({})", false},
      {"true", "true", true},
      {"true", "false", false},
  };
  for (const Case& c : cases) {
    // Loaded at two places, so every location differs.
    EXPECT_EQ(schemas_shape_equivalent(load(c.a, "#/$defs/P"), load(c.b, "#/anyOf/3")), c.equivalent)
        << c.a << " vs " << c.b;
  }
  EXPECT_FALSE(option_arrays_shape_equivalent(std::nullopt, ArraySchema::make_default()));
  NumberSchema formatted;
  formatted.format = "int32";
  EXPECT_TRUE(option_numbers_shape_equivalent(formatted, NumberSchema{}));
  EXPECT_EQ(schema_subsumption_key(load(R"({"type": "null"})", "#/$defs/a")).value(), "loc:#/$defs/a");
  EXPECT_EQ(schema_subsumption_key(load(R"({"$ref": "#/$defs/b"})")).value(), "ref:#/$defs/b");
  EXPECT_EQ(schema_subsumption_key(load(R"({"$ref": "other.json"})")).error().message(),
            "only local JSON pointer $ref values are supported, got \"other.json\"");
}

TEST(SchemaRewriteShape, Vacuity) {
  using namespace combinators;
  struct Case {
    const char* schema;
    bool json_value;
    bool object;
    bool string;
  };
  const Case cases[] = {
      {"true", true, false, false},
      {"false", false, false, false},
      {R"({"type": ["null", "boolean", "object", "array", "string", "number"]})", true, false, false},
      {R"({"type": ["null", "boolean", "object", "array", "string", "number"], "minLength": 1})", false, false,
       false},
      {R"({"properties": {}})", false, false, false},
      {R"({"type": "object"})", false, true, false},
      {R"({"type": "object", "properties": {}})", false, true, false},
      {R"({"type": "object", "minProperties": 1})", false, false, false},
      {R"({"type": ["object", "null"]})", false, false, false},
      {R"({"type": "object", "anyOf": [{"required": ["a"]}]})", false, false, false},
      {R"({"type": "string"})", false, false, true},
      {R"({"type": "string", "maxLength": 3})", false, false, false},
      {R"({"type": "string", "not": {"const": "a"}})", false, false, false},
      {R"({"$ref": "#/$defs/A"})", false, false, false},
  };
  for (const Case& c : cases) {
    const Schema s = load(c.schema);
    EXPECT_EQ(is_vacuous_json_value_schema(s), c.json_value) << c.schema;
    EXPECT_EQ(is_vacuous_object_schema(s), c.object) << c.schema;
    EXPECT_EQ(is_vacuous_string_schema(s), c.string) << c.schema;
  }
}

TEST(SchemaRewriteShape, VacuousBranchDrops) {
  using namespace combinators;
  struct Case {
    const char* branches;
    const char* strings_dropped;                // drop_vacuous_string_branches
    std::optional<const char*> family_dropped;  // drop_vacuous_untyped_family_branches
  };
  const Case cases[] = {
      {R"([{"type": "string"}, {"type": "string", "maxLength": 3}])", R"([{"type": "string", "maxLength": 3}])",
       R"([{"type": "string"}, {"type": "string", "maxLength": 3}])"},
      {R"([{"type": "string"}, {"type": "number"}])", R"([{"type": "string"}, {"type": "number"}])", std::nullopt},
      {R"([{"type": "string"}, {"pattern": "^a"}, {"type": "string"}])", R"([{"pattern": "^a"}])",
       R"([{"type": "string"}, {"pattern": "^a"}, {"type": "string"}])"},
      {R"([{"type": "object"}, {"minLength": 2}])", R"([{"type": "object"}, {"minLength": 2}])",
       R"([{"type": "object"}])"},
      {R"([{"type": "integer"}, {"minimum": 0}])", R"([{"type": "integer"}, {"minimum": 0}])",
       R"([{"type": "integer"}, {"minimum": 0}])"},
      {R"([{"minLength": 2}, {"minItems": 1}])", R"([{"minLength": 2}, {"minItems": 1}])",
       R"([{"minLength": 2}, {"minItems": 1}])"},
      // Two families at once, or a const, is not a branch of one excluded family.
      {R"([{"type": "object"}, {"minLength": 2, "minimum": 1}, {"const": "x", "minLength": 1}])",
       R"([{"type": "object"}, {"minLength": 2, "minimum": 1}, {"const": "x", "minLength": 1}])",
       R"([{"type": "object"}, {"minLength": 2, "minimum": 1}, {"const": "x", "minLength": 1}])"},
  };
  auto same = [](const std::vector<Schema>& actual, const char* expected) {
    const std::vector<Schema> want = load_list(expected);
    if (actual.size() != want.size()) return false;
    for (std::size_t i = 0; i < want.size(); ++i) {
      if (!schemas_shape_equivalent(actual[i], want[i])) return false;
    }
    return true;
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(same(drop_vacuous_string_branches(load_list(c.branches)), c.strings_dropped)) << c.branches;
    auto families = drop_vacuous_untyped_family_branches(load_list(c.branches));
    ASSERT_EQ(families.has_value(), c.family_dropped.has_value()) << c.branches;
    if (families) EXPECT_TRUE(same(*families, *c.family_dropped)) << c.branches;
  }
}

TEST(SchemaRewriteShape, BranchFamilies) {
  using namespace combinators;
  EXPECT_EQ(value_primitive_type(JsonValue::u64(3)), BranchFamily::Integer);
  EXPECT_EQ(value_primitive_type(JsonValue::i64(-3)), BranchFamily::Integer);
  EXPECT_EQ(value_primitive_type(JsonValue::f64(1.0)), BranchFamily::Number);
  EXPECT_EQ(value_primitive_type(JsonValue::null()), std::nullopt);
  struct Case {
    const char* schema;
    std::optional<BranchFamily> family;
  };
  const Case cases[] = {
      {R"({"type": "integer", "minimum": 0})", BranchFamily::Integer},
      {R"({"const": 2.5})", BranchFamily::Number},
      {R"({"const": null})", std::nullopt},
      {R"({"type": "object", "properties": {"a": {}}})", BranchFamily::Object},
      {R"({"type": []})", BranchFamily::Object},
      {R"({"type": "null"})", BranchFamily::Null},
      {R"({"type": ["string", "null"]})", std::nullopt},
      {R"({"type": "string", "anyOf": [{"minLength": 1}]})", std::nullopt},
      {R"({"$ref": "#/$defs/A"})", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(supported_inline_branch_family(load(c.schema)), c.family) << c.schema;

  EXPECT_TRUE(schema_contains_ref(load(R"({"anyOf": [{"not": {"$ref": "#/$defs/A"}}]})")));
  EXPECT_FALSE(schema_contains_ref(load(R"({"properties": {"a": {"$ref": "#/$defs/A"}}})")));
}

TEST(SchemaRewriteShape, AllOfNormalisation) {
  using namespace combinators;
  // Pure allOf lists splice in order, at any depth; a branch with any other
  // keyword beside its allOf (a type, or another combinator) stays whole.
  const std::vector<Schema> flat = flatten_pure_all_of_branches(load_list(
      R"([{"allOf": [{"const": "A"}, {"allOf": [{"const": "B"}, {"const": "C"}]}]}, {"const": "D"},
          {"type": "object", "allOf": [{"const": "E"}]}, {"allOf": [{"const": "F"}], "anyOf": [{"const": "G"}]},
          {"allOf": [{"const": "H"}], "not": {"const": "I"}}])"));
  ASSERT_EQ(flat.size(), 7u);
  const char* expected[] = {R"({"const": "A"})",
                            R"({"const": "B"})",
                            R"({"const": "C"})",
                            R"({"const": "D"})",
                            R"({"type": "object", "allOf": [{"const": "E"}]})",
                            R"({"allOf": [{"const": "F"}], "anyOf": [{"const": "G"}]})",
                            R"({"allOf": [{"const": "H"}], "not": {"const": "I"}})"};
  for (std::size_t i = 0; i < 7; ++i) EXPECT_TRUE(shaped_like(flat[i], expected[i])) << i;

  const std::vector<Schema> collapsed = collapse_pure_single_choice_branches(load_list(
      R"([{"anyOf": [{"const": "A"}]}, {"oneOf": [{"const": "B"}, {"const": "C"}]},
          {"anyOf": [{"const": "A"}], "oneOf": [{"const": "B"}]}, {"oneOf": [{"const": "D"}], "not": {}},
          {"type": "string", "anyOf": [{"const": "E"}]}])"));
  ASSERT_EQ(collapsed.size(), 5u);
  EXPECT_TRUE(shaped_like(collapsed[0], R"({"const": "A"})"));
  EXPECT_EQ(collapsed[0].location, "#/allOf/0/anyOf/0");
  EXPECT_TRUE(shaped_like(collapsed[1], R"({"oneOf": [{"const": "B"}, {"const": "C"}]})"));
  EXPECT_TRUE(shaped_like(collapsed[2], R"({"anyOf": [{"const": "A"}], "oneOf": [{"const": "B"}]})"));
  EXPECT_TRUE(shaped_like(collapsed[3], R"({"const": "D"})"));
  EXPECT_TRUE(shaped_like(collapsed[4], R"({"type": "string", "anyOf": [{"const": "E"}]})"));
}

TEST(SchemaRewriteShape, TypeIntersectionAndPruning) {
  using namespace combinators;
  using T = SchemaType;
  struct Case {
    const char* branches;
    std::optional<std::set<T>> types;
  };
  const Case cases[] = {
      {R"([{"type": ["string", "null"]}, {"type": "string"}, {"minLength": 1}])", std::set<T>{T::String}},
      {R"([{"minLength": 1}])", std::nullopt},
      {R"([{"type": "string"}, {"type": "number"}])", std::set<T>{}},
      {R"([{"type": "number"}, {"type": "integer"}])", std::set<T>{}},
      {R"([{"type": ["integer", "null", "object"]}, true, {"type": ["object", "integer"]}])",
       std::set<T>{T::Object, T::Integer}},
  };
  for (const Case& c : cases) EXPECT_EQ(explicit_all_of_type_intersection(load_list(c.branches)), c.types) << c.branches;

  Schema s = load(R"({"type": ["string", "object", "integer"], "const": "x", "minLength": 1, "minItems": 2,
                     "properties": {"a": {}}, "minimum": 0})");
  SchemaAssertions& a = s.kind.assertions();
  a.types = std::vector<T>{T::String};
  prune_assertion_families_to_types(a);
  EXPECT_TRUE(a.string && !a.object && !a.array && !a.number && a.const_value);
  a.types = std::vector<T>{T::Integer};
  a.number = NumberSchema{};
  prune_assertion_families_to_types(a);
  EXPECT_TRUE(a.number && !a.string);
  SchemaAssertions untyped = load(R"({"minLength": 1, "minimum": 0})").kind.assertions();
  prune_assertion_families_to_types(untyped);
  EXPECT_TRUE(untyped.string && untyped.number);
}

TEST(SchemaRewriteShape, TerminalSafety) {
  using namespace combinators;
  std::vector<grammar::NamedRule> rules = {
      {"word", G::sequence({G::literal("a"), G::ref("letters")}), true},
      {"letters", G::repeat(G::char_class("a-z", false, false), grammar::Quantifier::zero_or_more()), true},
      {"loop", G::choice({G::literal("x"), G::sequence({G::literal("y"), G::ref("loop")})}), true},
      {"outer", G::group(G::ref("loop")), true},
      {"value", G::ref("JSON_STRING"), false},
      {"special", G::special_token(7), true},
  };
  struct Case {
    G expr;
    bool safe;
  };
  const Case cases[] = {
      {G::ref("JSON_STRING"), true},
      {G::literal("abc"), true},
      {G::sequence({G::ref("word"), G::ref("word"), G::ref("letters")}), true},
      {G::subtract(G::ref("word"), G::intersect(G::ref("letters"), G::regex("a+"))), true},
      {G::choice({}), true},
      {G::ref("value"), false},     // a nonterminal rule
      {G::ref("missing"), false},
      {G::ref("outer"), false},     // its body refers back to itself
      {G::choice({G::literal("a"), G::ref("special")}), false},
      {G::separated_sequence({}, G::literal(","), true), false},
  };
  for (const Case& c : cases) EXPECT_EQ(all_of_intersection_terminal_safe(c.expr, rules), c.safe);
}

}  // namespace
}  // namespace quenlor::json_schema
