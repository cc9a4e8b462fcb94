// Loading schemas from JSON text for the schema-rewrite tests, and a check
// that a rewrite result has an expected shape and location.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "json_schema/load/load.h"
#include "json_schema/combinators/schema_rewrite.h"

namespace quenlor::json_schema::rewrite_test {

inline Schema load(std::string_view text, std::string_view location = "#") {
  auto json = parse_json(text);
  EXPECT_TRUE(json.has_value()) << text;
  if (!json) return Schema();
  auto schema = load_schema_at(*json, location);
  EXPECT_TRUE(schema.has_value()) << text;
  return schema ? std::move(*schema) : Schema();
}

// The members of a JSON array of schemas, each at "#/allOf/{i}".
inline std::vector<Schema> load_list(std::string_view text) {
  auto json = parse_json(text);
  EXPECT_TRUE(json.has_value() && json->is_array()) << text;
  std::vector<Schema> out;
  if (!json || !json->is_array()) return out;
  const auto& items = json->as_array();
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto schema = load_schema_at(items[i], "#/allOf/" + std::to_string(i));
    EXPECT_TRUE(schema.has_value()) << text;
    if (schema) out.push_back(std::move(*schema));
  }
  return out;
}

// Removes the keyword families that say nothing (a loaded {"type":
// "string"} carries empty string keywords, a built node need not), at every
// depth.
inline void strip_empty_families(Schema& s) {
  if (!s.kind.is_assertions()) return;
  SchemaAssertions& a = s.kind.assertions();
  if (a.object && combinators::option_objects_shape_equivalent(a.object, ObjectSchema{})) a.object.reset();
  if (a.array && combinators::option_arrays_shape_equivalent(a.array, ArraySchema::make_default())) a.array.reset();
  if (a.string && *a.string == StringSchema{}) a.string.reset();
  if (a.number && combinators::option_numbers_shape_equivalent(a.number, NumberSchema{})) a.number.reset();
  if (a.object) {
    for (auto& p : a.object->properties) strip_empty_families(p.schema);
    for (auto& p : a.object->pattern_properties) strip_empty_families(p.schema);
    if (a.object->additional_properties.schema) strip_empty_families(**a.object->additional_properties.schema);
  }
  if (a.array) {
    strip_empty_families(*a.array->items);
    for (auto& item : a.array->prefix_items) strip_empty_families(item);
  }
  for (auto* list : {&a.any_of, &a.one_of, &a.all_of}) {
    for (auto& branch : *list) strip_empty_families(branch);
  }
  if (a.not_schema) strip_empty_families(*a.not_schema);
}

// Shape-equivalent to the loaded `expected`, keyword families that say
// nothing ignored on both sides.
inline ::testing::AssertionResult shaped_like(const Schema& actual, std::string_view expected) {
  Schema a = actual;
  Schema e = load(expected);
  strip_empty_families(a);
  strip_empty_families(e);
  if (combinators::schemas_shape_equivalent(a, e)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "not shaped like " << expected;
}

inline ::testing::AssertionResult shaped_like(const ObjectSchema& actual, std::string_view expected) {
  SchemaAssertions a;
  a.object = actual;
  return shaped_like(Schema::assertions("#", std::move(a)), expected);
}

}  // namespace quenlor::json_schema::rewrite_test
