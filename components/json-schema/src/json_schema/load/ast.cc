// The schema model's kinds, normalization and binary encoding.
//
// The encoding is the schema part of the structural memo key: fixed-width
// little-endian fields in declared order, no names, no framing, no tags on
// JSON values. It must stay exactly as documented in ast.h, since equal keys
// are what lets two lowerings share one rule.
#include "json_schema/load/ast.h"

#include <bit>
#include <cstring>

#include "quenlor/invariant/invariant.h"

namespace quenlor::json_schema {

std::string_view schema_type_name(SchemaType type) {
  switch (type) {
    case SchemaType::Null: return "null";
    case SchemaType::Boolean: return "boolean";
    case SchemaType::Object: return "object";
    case SchemaType::Array: return "array";
    case SchemaType::String: return "string";
    case SchemaType::Number: return "number";
    case SchemaType::Integer: return "integer";
  }
  return "";
}

SchemaKind::SchemaKind() = default;
SchemaKind::SchemaKind(SchemaKind&&) noexcept = default;
SchemaKind& SchemaKind::operator=(SchemaKind&&) noexcept = default;
SchemaKind::~SchemaKind() = default;

SchemaKind::SchemaKind(const SchemaKind& other) : tag_(other.tag_), ref_(other.ref_) {
  if (other.assertions_) assertions_ = std::make_unique<SchemaAssertions>(*other.assertions_);
}

SchemaKind& SchemaKind::operator=(const SchemaKind& other) {
  if (this != &other) {
    SchemaKind copy(other);
    *this = std::move(copy);
  }
  return *this;
}

SchemaKind SchemaKind::any() { return SchemaKind(); }

SchemaKind SchemaKind::nothing() {
  SchemaKind kind;
  kind.tag_ = Tag::Nothing;
  return kind;
}

SchemaKind SchemaKind::ref(std::string target) {
  SchemaKind kind;
  kind.tag_ = Tag::Ref;
  kind.ref_ = std::move(target);
  return kind;
}

SchemaKind SchemaKind::assertions(SchemaAssertions assertions) {
  SchemaKind kind;
  kind.tag_ = Tag::Assertions;
  kind.assertions_ = std::make_unique<SchemaAssertions>(std::move(assertions));
  return kind;
}

const std::string& SchemaKind::ref() const {
  QUENLOR_INVARIANT(tag_ == Tag::Ref, "schema kind is not a $ref");
  return ref_;
}

const SchemaAssertions& SchemaKind::assertions() const {
  QUENLOR_INVARIANT(tag_ == Tag::Assertions && assertions_, "schema kind has no keywords");
  return *assertions_;
}

SchemaAssertions& SchemaKind::assertions() {
  QUENLOR_INVARIANT(tag_ == Tag::Assertions && assertions_, "schema kind has no keywords");
  return *assertions_;
}

bool operator==(const SchemaKind& a, const SchemaKind& b) {
  if (a.tag_ != b.tag_) return false;
  switch (a.tag_) {
    case SchemaKind::Tag::Any:
    case SchemaKind::Tag::Nothing: return true;
    case SchemaKind::Tag::Ref: return a.ref_ == b.ref_;
    case SchemaKind::Tag::Assertions: return *a.assertions_ == *b.assertions_;
  }
  return false;
}

Schema Schema::assertions(std::string location, SchemaAssertions assertions) {
  return Schema(std::move(location), SchemaKind::assertions(std::move(assertions)));
}

void Schema::normalize_locations_relative_to(std::string_view base_view) {
  // `base` is often this node's own location, which the first step rewrites.
  const std::string base(base_view);
  std::vector<Schema*> pending{this};
  while (!pending.empty()) {
    Schema* node = pending.back();
    pending.pop_back();
    std::string& location = node->location;
    if (location == base) {
      location.assign(1, '#');
    } else if (location.size() > base.size() && location.starts_with(base) && location[base.size()] == '/') {
      std::string rewritten(1, '#');
      rewritten.append(location, base.size());
      location = std::move(rewritten);
    }
    if (!node->kind.is_assertions()) continue;
    // Pushed in reverse, so nodes are rewritten in keyword order (the result
    // does not depend on it).
    std::vector<Schema*> children;
    for_each_subschema(node->kind.assertions(), [&](Schema& child) { children.push_back(&child); });
    pending.insert(pending.end(), children.rbegin(), children.rend());
  }
}

ArraySchema ArraySchema::make_default() {
  ArraySchema array;
  array.items = Box<Schema>(Schema::any("<implicit-array-items>"));
  return array;
}

bool SchemaAssertions::is_empty() const {
  return !types && !const_value && !enum_values && !object && !array && !string && !number && any_of.empty() &&
         one_of.empty() && all_of.empty() && !not_schema;
}

SchemaAssertions SchemaAssertions::clone_without_combinators() const {
  SchemaAssertions copy;
  copy.types = types;
  copy.const_value = const_value;
  copy.enum_values = enum_values;
  copy.object = object;
  copy.array = array;
  copy.string = string;
  copy.number = number;
  return copy;
}

namespace {

void append_u64(std::uint64_t value, std::string& out) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

void append_u32(std::uint32_t value, std::string& out) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

void put_bool(bool value, std::string& out) { out.push_back(value ? 1 : 0); }

void put_f64(double value, std::string& out) { append_u64(std::bit_cast<std::uint64_t>(value), out); }

void put_text(std::string_view text, std::string& out) {
  append_u64(text.size(), out);
  out.append(text);
}

template <typename T, typename F>
void put_optional(const std::optional<T>& value, std::string& out, F&& put) {
  if (!value) {
    out.push_back(0);
    return;
  }
  out.push_back(1);
  put(*value, out);
}

void put_schemas(const std::vector<Schema>& list, std::string& out) {
  append_u64(list.size(), out);
  for (const Schema& s : list) encode_binary(s, out);
}

void put_text_set(const std::set<std::string>& set, std::string& out) {
  append_u64(set.size(), out);
  for (const std::string& s : set) put_text(s, out);
}

void put_object(const ObjectSchema& o, std::string& out) {
  append_u64(o.properties.size(), out);
  for (const PropertySchema& p : o.properties) {
    put_text(p.name, out);
    encode_binary(p.schema, out);
  }
  put_text_set(o.required, out);
  append_u64(o.required_order.size(), out);
  for (const std::string& s : o.required_order) put_text(s, out);
  append_u64(o.dependent_required.size(), out);
  for (const auto& [name, names] : o.dependent_required) {
    put_text(name, out);
    put_text_set(names, out);
  }
  append_u64(o.min_properties, out);
  put_optional(o.max_properties, out, append_u64);
  append_u64(o.pattern_properties.size(), out);
  for (const PatternPropertySchema& p : o.pattern_properties) {
    put_text(p.pattern, out);
    encode_binary(p.schema, out);
  }
  put_optional(o.property_names, out, [](const Schema& s, std::string& o2) { encode_binary(s, o2); });
  append_u32(static_cast<std::uint32_t>(o.additional_properties.tag), out);
  if (o.additional_properties.tag == AdditionalProperties::Tag::Schema) {
    QUENLOR_INVARIANT(o.additional_properties.schema.has_value(), "additionalProperties schema is missing");
    encode_binary(**o.additional_properties.schema, out);
  }
}

void put_array(const ArraySchema& a, std::string& out) {
  encode_binary(*a.items, out);
  put_schemas(a.prefix_items, out);
  append_u64(a.min_items, out);
  put_optional(a.max_items, out, append_u64);
}

void put_string(const StringSchema& s, std::string& out) {
  append_u64(s.min_length, out);
  put_optional(s.max_length, out, append_u64);
  put_optional(s.pattern, out, put_text);
  put_optional(s.format, out, put_text);
}

void put_number(const NumberSchema& n, std::string& out) {
  put_bool(n.integer, out);
  put_optional(n.minimum, out, put_f64);
  put_optional(n.maximum, out, put_f64);
  put_bool(n.exclusive_minimum, out);
  put_bool(n.exclusive_maximum, out);
  put_optional(n.multiple_of, out, put_f64);
  put_optional(n.format, out, put_text);
}

void put_json(const JsonValue& v, std::string& out) { encode_binary(v, out); }

void put_assertions(const SchemaAssertions& a, std::string& out) {
  put_optional(a.types, out, [](const std::vector<SchemaType>& types, std::string& o) {
    append_u64(types.size(), o);
    for (SchemaType t : types) append_u32(static_cast<std::uint32_t>(t), o);
  });
  put_optional(a.const_value, out, put_json);
  put_optional(a.enum_values, out, [](const std::vector<JsonValue>& values, std::string& o) {
    append_u64(values.size(), o);
    for (const JsonValue& v : values) encode_binary(v, o);
  });
  put_optional(a.object, out, put_object);
  put_optional(a.array, out, put_array);
  put_optional(a.string, out, put_string);
  put_optional(a.number, out, put_number);
  put_schemas(a.any_of, out);
  put_schemas(a.one_of, out);
  put_schemas(a.all_of, out);
  put_optional(a.not_schema, out, [](const Schema& s, std::string& o) { encode_binary(s, o); });
}

}  // namespace

void encode_binary(const SchemaKind& kind, std::string& out) {
  append_u32(static_cast<std::uint32_t>(kind.tag()), out);
  if (kind.is_ref()) put_text(kind.ref(), out);
  if (kind.is_assertions()) put_assertions(kind.assertions(), out);
}

void encode_binary(const Schema& schema, std::string& out) {
  put_text(schema.location, out);
  encode_binary(schema.kind, out);
}

void encode_binary(const JsonValue& value, std::string& out) {
  using Kind = JsonValue::Kind;
  // Work items are values to write, or member names to write before their
  // value; pushed in reverse so they pop in document order.
  struct Item {
    const JsonValue* value;
    const std::string* name;
  };
  std::vector<Item> pending{{&value, nullptr}};
  while (!pending.empty()) {
    Item item = pending.back();
    pending.pop_back();
    if (item.name != nullptr) {
      put_text(*item.name, out);
      continue;
    }
    const JsonValue& v = *item.value;
    switch (v.kind()) {
      case Kind::Null: break;
      case Kind::Bool: put_bool(v.as_bool(), out); break;
      case Kind::U64: append_u64(v.as_u64(), out); break;
      case Kind::I64: append_u64(static_cast<std::uint64_t>(v.as_i64()), out); break;
      case Kind::F64: put_f64(v.as_f64(), out); break;
      case Kind::String: put_text(v.as_string(), out); break;
      case Kind::Array: {
        const auto& items = v.as_array();
        append_u64(items.size(), out);
        for (std::size_t i = items.size(); i-- > 0;) pending.push_back({&items[i], nullptr});
        break;
      }
      case Kind::Object: {
        const auto& members = v.as_object();
        append_u64(members.size(), out);
        for (std::size_t i = members.size(); i-- > 0;) {
          pending.push_back({&members.at(i).second, nullptr});
          pending.push_back({nullptr, &members.at(i).first});
        }
        break;
      }
    }
  }
}

}  // namespace quenlor::json_schema
