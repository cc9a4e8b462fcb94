// The schema model: a loaded JSON Schema document as a tree of `Schema`
// nodes, the only form the lowering reads.
//
// Every node owns its subtree; nested nodes are held by value, and through a
// `Box` where a type would otherwise contain itself. All types are values:
// copies are deep, equality is field by field in declared order (a node's
// location included; floats compare as floats; JSON values structurally), and
// the binary encoding writes the fields in that same order (see
// `encode_binary`), which is what the structural memo keys on.
//
// Every node carries its location, the JSON-pointer text of the place it was
// loaded from ("#", "#/properties/a~1b", ...), or a synthetic location in
// angle brackets for nodes the loader or the combinators make
// ("#/<ref-siblings>", "<implicit-array-items>").
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json_schema/load/json.h"

namespace quenlor::json_schema {

// One owned heap value with value semantics: copies are deep, equality
// compares the held values. Never empty except after being moved from.
template <typename T>
class Box {
 public:
  Box() : value_(std::make_unique<T>()) {}
  explicit Box(T value) : value_(std::make_unique<T>(std::move(value))) {}
  Box(const Box& other) : value_(std::make_unique<T>(*other.value_)) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& other) {
    if (this != &other) value_ = std::make_unique<T>(*other.value_);
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;

  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }
  T* operator->() { return value_.get(); }
  const T* operator->() const { return value_.get(); }

  friend bool operator==(const Box& a, const Box& b) { return *a.value_ == *b.value_; }

 private:
  std::unique_ptr<T> value_;
};

// The JSON types, in declared order; the order is also the one of ordered
// type sets.
enum class SchemaType : std::uint8_t { Null = 0, Boolean, Object, Array, String, Number, Integer };

// The type name as written in a document ("null", ..., "integer").
std::string_view schema_type_name(SchemaType type);

struct SchemaAssertions;

// What a node says: true (Any), false (Nothing), a "$ref", or keywords.
class SchemaKind {
 public:
  enum class Tag : std::uint8_t { Any = 0, Nothing = 1, Ref = 2, Assertions = 3 };

  SchemaKind();  // Any
  SchemaKind(const SchemaKind& other);
  SchemaKind(SchemaKind&&) noexcept;
  SchemaKind& operator=(const SchemaKind& other);
  SchemaKind& operator=(SchemaKind&&) noexcept;
  ~SchemaKind();

  static SchemaKind any();
  static SchemaKind nothing();
  static SchemaKind ref(std::string target);
  static SchemaKind assertions(SchemaAssertions assertions);

  Tag tag() const { return tag_; }
  bool is_any() const { return tag_ == Tag::Any; }
  bool is_nothing() const { return tag_ == Tag::Nothing; }
  bool is_ref() const { return tag_ == Tag::Ref; }
  bool is_assertions() const { return tag_ == Tag::Assertions; }

  // The reference text as loaded; only for Ref.
  const std::string& ref() const;
  // The keywords; only for Assertions.
  const SchemaAssertions& assertions() const;
  SchemaAssertions& assertions();

  friend bool operator==(const SchemaKind& a, const SchemaKind& b);

 private:
  Tag tag_ = Tag::Any;
  std::string ref_;
  std::unique_ptr<SchemaAssertions> assertions_;
};

struct Schema {
  std::string location;
  SchemaKind kind;

  Schema() = default;
  Schema(std::string location, SchemaKind kind) : location(std::move(location)), kind(std::move(kind)) {}

  static Schema any(std::string location) { return Schema(std::move(location), SchemaKind::any()); }
  static Schema nothing(std::string location) { return Schema(std::move(location), SchemaKind::nothing()); }
  static Schema ref(std::string location, std::string target) {
    return Schema(std::move(location), SchemaKind::ref(std::move(target)));
  }
  // A keyword node owning `assertions`.
  static Schema assertions(std::string location, SchemaAssertions assertions);

  // Rewrites, in place, the locations of this node and all its descendants
  // relative to `base`: `base` itself becomes "#", a location under it
  // ("{base}/...") becomes "#/...", anything else is kept. Ref texts and JSON
  // values are not touched.
  void normalize_locations_relative_to(std::string_view base);

  friend bool operator==(const Schema&, const Schema&) = default;
};

struct PropertySchema {
  std::string name;  // as written
  Schema schema;
  friend bool operator==(const PropertySchema&, const PropertySchema&) = default;
};

struct PatternPropertySchema {
  std::string pattern;  // the regular expression as written
  Schema schema;
  friend bool operator==(const PatternPropertySchema&, const PatternPropertySchema&) = default;
};

// "additionalProperties": absent or true, false, or a schema.
struct AdditionalProperties {
  enum class Tag : std::uint8_t { Allowed = 0, Forbidden = 1, Schema = 2 };
  Tag tag = Tag::Allowed;
  std::optional<Box<json_schema::Schema>> schema;  // present exactly for Tag::Schema

  static AdditionalProperties allowed() { return {}; }
  static AdditionalProperties forbidden() { return {Tag::Forbidden, std::nullopt}; }
  static AdditionalProperties of(json_schema::Schema schema) {
    return {Tag::Schema, Box<json_schema::Schema>(std::move(schema))};
  }
  friend bool operator==(const AdditionalProperties&, const AdditionalProperties&) = default;
};

struct ObjectSchema {
  std::vector<PropertySchema> properties;  // document order
  std::set<std::string> required;          // byte-wise order
  std::vector<std::string> required_order;  // as listed, repeats kept
  std::map<std::string, std::set<std::string>> dependent_required;
  std::uint64_t min_properties = 0;
  std::optional<std::uint64_t> max_properties;
  std::vector<PatternPropertySchema> pattern_properties;  // document order
  std::optional<Schema> property_names;
  AdditionalProperties additional_properties;
  friend bool operator==(const ObjectSchema&, const ObjectSchema&) = default;
};

struct ArraySchema {
  Box<Schema> items;  // every element past prefix_items
  std::vector<Schema> prefix_items;
  std::uint64_t min_items = 0;
  std::optional<std::uint64_t> max_items;

  // The array schema of an array lowered without keywords: any items, at the
  // location "<implicit-array-items>".
  static ArraySchema make_default();
  friend bool operator==(const ArraySchema&, const ArraySchema&) = default;
};

struct StringSchema {
  std::uint64_t min_length = 0;
  std::optional<std::uint64_t> max_length;
  std::optional<std::string> pattern;  // as written
  std::optional<std::string> format;
  friend bool operator==(const StringSchema&, const StringSchema&) = default;
};

struct NumberSchema {
  bool integer = false;  // false as loaded; the "integer" lowering sets it on a copy
  std::optional<double> minimum;
  std::optional<double> maximum;
  bool exclusive_minimum = false;
  bool exclusive_maximum = false;
  std::optional<double> multiple_of;  // > 0 when present
  std::optional<std::string> format;
  friend bool operator==(const NumberSchema&, const NumberSchema&) = default;
};

// The keywords of one object schema; absent fields said nothing.
struct SchemaAssertions {
  std::optional<std::vector<SchemaType>> types;  // each type once, first-appearance order; may be empty
  std::optional<JsonValue> const_value;
  std::optional<std::vector<JsonValue>> enum_values;
  std::optional<ObjectSchema> object;
  std::optional<ArraySchema> array;
  std::optional<StringSchema> string;
  std::optional<NumberSchema> number;
  std::vector<Schema> any_of;
  std::vector<Schema> one_of;
  std::vector<Schema> all_of;
  std::optional<Schema> not_schema;  // "not"

  // Nothing said at all: an empty but present `types` list counts as said.
  bool is_empty() const;
  // A deep copy without the four combinators (any_of, one_of, all_of, not).
  SchemaAssertions clone_without_combinators() const;

  friend bool operator==(const SchemaAssertions&, const SchemaAssertions&) = default;
};

struct SchemaDefinition {
  std::string pointer;  // the reference text it answers, such as "#/$defs/Name" or "#foo"
  Schema schema;
  friend bool operator==(const SchemaDefinition&, const SchemaDefinition&) = default;
};

struct SchemaDocument {
  Schema root;                                // location "#"
  std::vector<SchemaDefinition> definitions;  // "$defs" / "definitions", collection order
  std::vector<SchemaDefinition> ref_targets;  // identifier aliases, then other local targets
  friend bool operator==(const SchemaDocument&, const SchemaDocument&) = default;
};

// Which direct subschemas `for_each_subschema` names beside the others.
struct SubschemaFilter {
  bool property_names = true;
  bool not_schema = true;
};

// Calls `f` on each direct subschema of `a` (const or not), in keyword
// order: properties, pattern properties, property names, additional
// properties, items, prefix items, anyOf, oneOf, allOf, not.
template <typename Assertions, typename F>
void for_each_subschema(Assertions& a, F&& f, SubschemaFilter filter = {}) {
  if (a.object) {
    auto& o = *a.object;
    for (auto& p : o.properties) f(p.schema);
    for (auto& p : o.pattern_properties) f(p.schema);
    if (filter.property_names && o.property_names) f(*o.property_names);
    if (o.additional_properties.schema) f(**o.additional_properties.schema);
  }
  if (a.array) {
    f(*a.array->items);
    for (auto& item : a.array->prefix_items) f(item);
  }
  for (auto* list : {&a.any_of, &a.one_of, &a.all_of}) {
    for (auto& branch : *list) f(branch);
  }
  if (filter.not_schema && a.not_schema) f(*a.not_schema);
}

// Pre-order walk over the assertion nodes of a schema, with an explicit stack
// and children in the order of the recursive definition. `Any`, `Nothing` and
// `Ref` nodes are neither visited nor followed. `property_names` and `not` are
// followed only when asked.
template <typename Visit>
void walk_schema_assertions(const Schema& root, bool follow_names_and_not, Visit&& visit) {
  std::vector<const Schema*> stack{&root};
  std::vector<const Schema*> children;
  while (!stack.empty()) {
    const Schema* s = stack.back();
    stack.pop_back();
    if (!s->kind.is_assertions()) continue;
    const SchemaAssertions& a = s->kind.assertions();
    visit(a);
    children.clear();
    for_each_subschema(a, [&](const Schema& child) { children.push_back(&child); },
                       {.property_names = follow_names_and_not, .not_schema = follow_names_and_not});
    for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(*it);
  }
}

// The fixed-width little-endian encoding, appended to `out`: u64 values and
// lengths as 8 bytes, variant indices as 4, bools as 1, f64 as its 8 IEEE
// bytes; texts as length then bytes; optionals as a 0 byte, or a 1 byte and
// the value; lists, ordered sets and maps as a count then their elements (set
// and map in ascending key order); records as their fields in declared
// order. JSON values carry no tag, so different values may encode alike (0,
// "" and [] are all eight zero bytes): the encoding finds candidates, equality
// decides.
void encode_binary(const Schema& schema, std::string& out);
void encode_binary(const SchemaKind& kind, std::string& out);
void encode_binary(const JsonValue& value, std::string& out);

}  // namespace quenlor::json_schema
