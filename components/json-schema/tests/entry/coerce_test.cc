#include <gtest/gtest.h>

#include "json_schema/load/json.h"
#include "json_schema/entry/mod.h"

namespace quenlor::json_schema {
namespace {

TEST(OneOfCoercion, RewritesSchemaPositionsOnly) {
  struct Case {
    const char* input;
    const char* output;
  };
  const Case cases[] = {
      {R"({"oneOf": [{"type": "null"}, {"oneOf": [true]}]})", R"({"anyOf":[{"type":"null"},{"anyOf":[true]}]})"},
      {R"({"type": "object", "oneOf": [true], "title": "t"})", R"({"type":"object","title":"t","anyOf":[true]})"},
      // Beside an anyOf: a one-member allOf holding the branches...
      {R"({"anyOf": [{"oneOf": [1]}], "oneOf": [false]})",
       R"({"anyOf":[{"anyOf":[1]}],"allOf":[{"anyOf":[false]}]})"},
      // ...or appended to an existing allOf array, whose own members are rewritten too.
      {R"({"allOf": [{"oneOf": [true]}], "oneOf": [false], "anyOf": []})",
       R"({"allOf":[{"anyOf":[true]},{"anyOf":[false]}],"anyOf":[]})"},
      // An allOf that is not an array is replaced in place.
      {R"({"allOf": {"oneOf": [true]}, "anyOf": [], "oneOf": [false], "x": 1})",
       R"({"allOf":[{"anyOf":[false]}],"anyOf":[],"x":1})"},
      // A oneOf that is not an array goes last, unchanged.
      {R"({"oneOf": {"a": 1}, "type": "string"})", R"({"type":"string","oneOf":{"a":1}})"},
      // Data members are copied; schema maps and unknown members are walked.
      {R"({"enum": [{"oneOf": [1]}], "const": {"oneOf": [2]}, "default": {"oneOf": []}, "examples": [{"oneOf": []}]})",
       R"({"enum":[{"oneOf":[1]}],"const":{"oneOf":[2]},"default":{"oneOf":[]},"examples":[{"oneOf":[]}]})"},
      {R"({"properties": {"p": {"oneOf": [true]}, "oneOf": {"type": "string"}}})",
       R"({"properties":{"p":{"anyOf":[true]},"oneOf":{"type":"string"}}})"},
      {R"({"x-ext": {"oneOf": [true]}, "x-list": [{"oneOf": [false]}, 3, [{"oneOf": []}]]})",
       R"({"x-ext":{"anyOf":[true]},"x-list":[{"anyOf":[false]},3,[{"oneOf":[]}]]})"},
      {R"({"items": [{"oneOf": [true]}], "not": {"oneOf": []}, "prefixItems": {"oneOf": [true]}})",
       R"({"items":[{"anyOf":[true]}],"not":{"anyOf":[]},"prefixItems":{"oneOf":[true]}})"},
      {R"({"$defs": {"a": {"oneOf": [true]}}, "dependencies": {"b": ["c"]}, "additionalProperties": {"oneOf": []}})",
       R"({"$defs":{"a":{"anyOf":[true]}},"dependencies":{"b":["c"]},"additionalProperties":{"anyOf":[]}})"},
      // Top-level values that are not objects are copied.
      {R"([{"oneOf": [true]}])", R"([{"oneOf":[true]}])"},
      {"true", "true"},
  };
  for (const Case& c : cases) {
    auto input = parse_json(c.input);
    ASSERT_TRUE(input.has_value()) << c.input;
    const JsonValue before = *input;
    EXPECT_EQ(to_json_text(coerce_one_of_to_any_of_schema_node(*input)), c.output) << c.input;
    EXPECT_TRUE(*input == before);
  }
}

}  // namespace
}  // namespace quenlor::json_schema
