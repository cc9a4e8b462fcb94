// Loading: parsed JSON value -> schema model.
//
// `load_document_with_features` collects the definitions and identifier
// aliases, loads every local "$ref" target not already among them, then the
// root. `load_schema_at` loads one node (two shortcuts for the commonest
// small nodes, the refused-keyword test, then `load_assertions`), and every
// keyword loader comes back to it for nested schemas, with the location
// built from the parent's. The first error ends everything.
//
// Arrays of schemas and definition maps of 16 or more members load in
// parallel on the current oneTBB arena. Each member's result or error goes to
// its own slot and members past the first failure found so far are passed
// over, so the outcome, the reported error included, is that of the
// sequential road: the first failing member in document order.
//
// Recursion follows the document's nesting, one level per nested JSON value
// the loader enters, and stops at MAX_SCHEMA_NESTING with an error.
#include "json_schema/load/load.h"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <unordered_set>
#include <utility>

#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/invariant/debug_quote.h"
#include "quenlor/invariant/diagnostics.h"
#include "json_schema/entry/switches.h"
#include "quenlor/invariant/elapsed.h"

namespace quenlor::json_schema {
namespace {

using Error = SchemaImportError;
template <typename T>
using Result = Expected<T, Error>;

constexpr std::size_t kParallelThreshold = 16;

std::string child(std::string_view parent, std::string_view segment) {
  std::string out;
  out.reserve(parent.size() + 1 + segment.size());
  out.append(parent).push_back('/');
  out.append(segment);
  return out;
}

std::string child(std::string_view parent, std::string_view segment, std::size_t index) {
  return child(child(parent, segment), std::to_string(index));
}

Result<void> check_depth(std::string_view location, std::size_t depth) {
  if (depth <= MAX_SCHEMA_NESTING) return {};
  return Unexpected(Error::at(location, "schema nesting exceeds " + std::to_string(MAX_SCHEMA_NESTING) + " levels"));
}

// Runs `load(i)` for i in [0, n) and gives the results in order, or the error
// of the lowest failing i. In parallel each index fills its own slot; an
// index above the lowest failure seen so far is passed over, so every index
// below the final lowest failure has run and the reported error is the
// sequential road's.
template <typename T, typename F>
Result<std::vector<T>> map_in_order(std::size_t n, bool parallel, F&& load) {
  std::vector<T> out;
  out.reserve(n);
  if (!parallel) {
    for (std::size_t i = 0; i < n; ++i) {
      Result<T> r = load(i);
      if (!r) return Unexpected(std::move(r).error());
      out.push_back(std::move(*r));
    }
    return out;
  }
  std::vector<std::optional<T>> slots(n);
  std::vector<std::optional<Error>> errors(n);
  std::atomic<std::size_t> first_failure{n};
  fork_safe::parallel_for(tbb::blocked_range<std::size_t>(0, n, 1), [&](const tbb::blocked_range<std::size_t>& range) {
    for (std::size_t i = range.begin(); i != range.end(); ++i) {
      if (i > first_failure.load(std::memory_order_relaxed)) return;
      Result<T> r = load(i);
      if (r) {
        slots[i].emplace(std::move(*r));
        continue;
      }
      errors[i].emplace(std::move(r).error());
      std::size_t seen = first_failure.load(std::memory_order_relaxed);
      while (i < seen && !first_failure.compare_exchange_weak(seen, i, std::memory_order_relaxed)) {
      }
      return;
    }
  });
  const std::size_t failed = first_failure.load();
  if (failed < n) return Unexpected(std::move(*errors[failed]));
  for (auto& slot : slots) out.push_back(std::move(*slot));
  return out;
}

Result<SchemaType> parse_type_name(std::string_view name, std::string_view location) {
  static constexpr SchemaType kTypes[] = {SchemaType::Null,   SchemaType::Boolean, SchemaType::Object,
                                          SchemaType::Array,  SchemaType::String,  SchemaType::Number,
                                          SchemaType::Integer};
  for (SchemaType type : kTypes) {
    if (schema_type_name(type) == name) return type;
  }
  return Unexpected(Error::at(location, "unsupported JSON Schema type " + debug_quote(name)));
}

bool has_type(const std::optional<std::vector<SchemaType>>& types, SchemaType type) {
  return types && std::find(types->begin(), types->end(), type) != types->end();
}

bool has_any_member(const JsonObject& object, std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    if (object.contains(name)) return true;
  }
  return false;
}

Result<std::uint64_t> non_negative_integer(const JsonValue& value, std::string_view keyword,
                                           std::string_view location) {
  if (value.is_u64()) return value.as_u64();
  return Unexpected(Error::at(location, std::string(keyword) + " must be a non-negative integer"));
}

Result<std::optional<std::uint64_t>> read_usize_keyword(const JsonObject& object, std::string_view keyword,
                                                        std::string_view location) {
  const JsonValue* value = object.find(keyword);
  if (value == nullptr) return std::optional<std::uint64_t>();
  auto n = non_negative_integer(*value, keyword, location);
  if (!n) return Unexpected(std::move(n).error());
  return std::optional<std::uint64_t>(*n);
}

Result<std::optional<double>> read_f64_keyword(const JsonObject& object, std::string_view keyword,
                                               std::string_view location) {
  const JsonValue* value = object.find(keyword);
  if (value == nullptr) return std::optional<double>();
  if (!value->is_number()) return Unexpected(Error::at(location, std::string(keyword) + " must be a number"));
  return std::optional<double>(value->number_as_f64());
}

Result<std::optional<std::string>> read_string_keyword(const JsonObject& object, std::string_view keyword,
                                                       std::string_view location) {
  const JsonValue* value = object.find(keyword);
  if (value == nullptr) return std::optional<std::string>();
  if (!value->is_string()) return Unexpected(Error::at(location, std::string(keyword) + " must be a string"));
  return std::optional<std::string>(value->as_string());
}

Result<void> validate_supported_keys(const JsonObject& object, std::string_view location) {
  static constexpr std::string_view kRefused[] = {"contains",        "minContains",      "maxContains",
                                                  "dependentSchemas", "unevaluatedItems", "unevaluatedProperties"};
  std::string listed;
  for (const auto& [name, value] : object) {
    if (std::find(std::begin(kRefused), std::end(kRefused), name) == std::end(kRefused)) continue;
    if (!listed.empty()) listed += ", ";
    listed += debug_quote(name);
  }
  if (listed.empty()) return {};
  return Unexpected(Error::at(location, "Unimplemented keys: [" + listed + "]"));
}

Result<std::vector<Schema>> load_schema_array(const JsonObject& object, std::string_view keyword,
                                              std::string_view location, std::size_t depth) {
  const JsonValue* value = object.find(keyword);
  if (value == nullptr) return std::vector<Schema>();
  if (!value->is_array()) return Unexpected(Error::at(location, std::string(keyword) + " must be an array"));
  const JsonValue::Array& items = value->as_array();
  return map_in_order<Schema>(items.size(), items.size() >= kParallelThreshold, [&](std::size_t i) {
    return load_schema_at(items[i], child(location, keyword, i), depth + 1);
  });
}

Result<std::optional<Schema>> load_schema_member(const JsonObject& object, std::string_view keyword,
                                                 std::string_view location, std::size_t depth) {
  const JsonValue* value = object.find(keyword);
  if (value == nullptr) return std::optional<Schema>();
  auto schema = load_schema_at(*value, child(location, keyword), depth + 1);
  if (!schema) return Unexpected(std::move(schema).error());
  return std::optional<Schema>(std::move(*schema));
}

// The group a lone `"type": name` gets, as the general road would load it.
std::optional<Schema> load_trivial_single_type_schema(const JsonObject& object, std::string_view location) {
  if (object.size() != 1) return std::nullopt;
  const JsonValue* type = object.find("type");
  if (type == nullptr || !type->is_string()) return std::nullopt;
  auto parsed = parse_type_name(type->as_string(), location);
  if (!parsed) return std::nullopt;
  SchemaAssertions a;
  a.types = std::vector<SchemaType>{*parsed};
  switch (*parsed) {
    case SchemaType::Object: a.object.emplace(); break;
    case SchemaType::Array: a.array = ArraySchema::make_default(); break;
    case SchemaType::String: a.string.emplace(); break;
    case SchemaType::Number:
    case SchemaType::Integer: a.number.emplace(); break;
    case SchemaType::Null:
    case SchemaType::Boolean: break;
  }
  return Schema::assertions(std::string(location), std::move(a));
}

std::optional<std::string> singleton_all_of_ref_without_siblings(const SchemaAssertions& a) {
  if (a.all_of.size() != 1 || !a.all_of[0].kind.is_ref()) return std::nullopt;
  if (a.types || a.const_value || a.enum_values || a.object || a.array || a.string || a.number ||
      !a.any_of.empty() || !a.one_of.empty() || a.not_schema) {
    return std::nullopt;
  }
  return a.all_of[0].kind.ref();
}

bool is_local_ref(const Schema& s) {
  return s.kind.is_ref() && !s.kind.ref().empty() && s.kind.ref()[0] == '#';
}

bool is_structured(const Schema& s) {
  return s.kind.is_assertions() && (s.kind.assertions().object || s.kind.assertions().array);
}

bool is_plain_null(const Schema& s) {
  if (!s.kind.is_assertions()) return false;
  const SchemaAssertions& a = s.kind.assertions();
  return a.types == std::vector<SchemaType>{SchemaType::Null} && !a.const_value && !a.enum_values && !a.object &&
         !a.array && !a.string && !a.number && a.any_of.empty() && a.one_of.empty() && a.all_of.empty();
}

bool one_of_can_defer_local_ref_disjoint_family_proof(const std::vector<Schema>& branches) {
  for (const Schema& s : branches) {
    if (is_local_ref(s) || is_structured(s)) continue;
    if (!s.kind.is_assertions()) return false;
    const SchemaAssertions& a = s.kind.assertions();
    const bool no_branches = a.any_of.empty() && a.one_of.empty() && a.all_of.empty();
    const bool null_typed = a.types == std::vector<SchemaType>{SchemaType::Null} && !a.const_value &&
                            !a.enum_values && !a.string && !a.number && no_branches;
    if (null_typed) continue;
    bool scalar = false;
    if (!a.object && !a.array && no_branches && !a.not_schema) {
      if (a.types && a.types->size() == 1) {
        SchemaType t = (*a.types)[0];
        scalar = t == SchemaType::Boolean || t == SchemaType::String || t == SchemaType::Number ||
                 t == SchemaType::Integer;
      }
      if (!scalar && a.const_value) {
        scalar = a.const_value->is_bool() || a.const_value->is_number() || a.const_value->is_string();
      }
    }
    if (!scalar) return false;
  }
  return true;
}

void normalize_mixed_ref_one_of_branches(std::vector<Schema>& branches) {
  for (Schema& branch : branches) {
    if (!branch.kind.is_ref()) continue;
    std::string location = branch.location + "/<mixed-ref-oneof>";
    SchemaAssertions wrapper;
    wrapper.all_of.push_back(std::move(branch));
    branch = Schema::assertions(std::move(location), std::move(wrapper));
  }
}

Result<void> apply_mixed_ref_one_of_rule(std::vector<Schema>& branches, std::string_view location) {
  if (branches.size() < 2) return {};
  if (std::none_of(branches.begin(), branches.end(), [](const Schema& s) { return s.kind.is_ref(); })) return {};
  if (std::all_of(branches.begin(), branches.end(),
                  [](const Schema& s) { return s.kind.is_ref() || is_plain_null(s); })) {
    return {};
  }
  if (std::all_of(branches.begin(), branches.end(),
                  [](const Schema& s) { return is_local_ref(s) || is_structured(s) || is_plain_null(s); })) {
    normalize_mixed_ref_one_of_branches(branches);
    return {};
  }
  if (one_of_can_defer_local_ref_disjoint_family_proof(branches)) return {};
  return Unexpected(Error::at(location, "oneOf constraints with mixed $ref and inline branches are not supported"));
}

Result<void> load_property_dependency_array(const JsonValue& value, std::string_view entry_location,
                                            const std::string& name, ObjectSchema& object) {
  if (!value.is_array()) return Unexpected(Error::at(entry_location, "property dependency must be an array"));
  const JsonValue::Array& items = value.as_array();
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!items[i].is_string()) {
      return Unexpected(
          Error::at(entry_location, "property dependency[" + std::to_string(i) + "] must be a string"));
    }
    object.dependent_required[name].insert(items[i].as_string());
  }
  return {};
}

#define QUENLOR_TRY(expr)                                         \
  do {                                                            \
    auto quenlor_try_result = (expr);                             \
    if (!quenlor_try_result) return Unexpected(std::move(quenlor_try_result).error()); \
  } while (0)

#define QUENLOR_TRY_ASSIGN(target, expr)                          \
  do {                                                            \
    auto quenlor_try_result = (expr);                             \
    if (!quenlor_try_result) return Unexpected(std::move(quenlor_try_result).error()); \
    target = std::move(*quenlor_try_result);                      \
  } while (0)

Result<ObjectSchema> load_object_keywords(const JsonObject& node, std::string_view location, std::size_t depth) {
  ObjectSchema out;
  const JsonValue* items = node.find("items");
  const JsonValue* required = node.find("required");
  const bool borrow = items != nullptr && items->is_object() && !node.contains("properties") &&
                      items->as_object().contains("properties") && required != nullptr && required->is_array() &&
                      std::any_of(required->as_array().begin(), required->as_array().end(),
                                  [](const JsonValue& v) { return v.is_string(); });
  const JsonObject* lender = borrow ? &items->as_object() : nullptr;
  const std::string items_location = child(location, "items");
  // A keyword of the node itself, else (when borrowing) of the lender, and
  // whether it was borrowed.
  const auto own_or_lent = [&](const char* keyword) -> std::pair<const JsonValue*, bool> {
    if (const JsonValue* own = node.find(keyword)) return {own, false};
    const JsonValue* lent = borrow ? lender->find(keyword) : nullptr;
    return {lent, lent != nullptr};
  };

  const JsonValue* properties = borrow ? lender->find("properties") : node.find("properties");
  if (properties != nullptr) {
    if (!properties->is_object()) return Unexpected(Error::at(location, "properties must be an object"));
    const std::string base = child(borrow ? items_location : std::string(location), "properties");
    for (const auto& [name, value] : properties->as_object()) {
      std::string property_location = child(base, escape_pointer_segment(name));
      if (borrow) {
        out.properties.push_back({name, Schema::any(std::move(property_location))});
      } else {
        auto schema = load_schema_at(value, property_location, depth + 2);
        if (!schema) return Unexpected(std::move(schema).error());
        out.properties.push_back({name, std::move(*schema)});
      }
    }
  }

  if (required != nullptr) {
    if (!required->is_array()) return Unexpected(Error::at(location, "required must be an array"));
    const JsonValue::Array& names = required->as_array();
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (!names[i].is_string()) {
        return Unexpected(Error::at(location, "required[" + std::to_string(i) + "] must be a string"));
      }
      out.required_order.push_back(names[i].as_string());
      out.required.insert(names[i].as_string());
    }
  }

  if (borrow) {
    // Required names first, as "required" lists them; the rest after, in
    // document order (the sort is stable).
    auto rank = [&](const PropertySchema& p) {
      auto it = std::find(out.required_order.begin(), out.required_order.end(), p.name);
      return static_cast<std::size_t>(it - out.required_order.begin());
    };
    std::stable_sort(out.properties.begin(), out.properties.end(),
                     [&](const PropertySchema& a, const PropertySchema& b) { return rank(a) < rank(b); });
  }

  if (const JsonValue* dependencies = node.find("dependencies")) {
    if (!dependencies->is_object()) return Unexpected(Error::at(location, "dependencies must be an object"));
    for (const auto& [name, value] : dependencies->as_object()) {
      const std::string entry = child(child(location, "dependencies"), escape_pointer_segment(name));
      if (value.is_array()) {
        QUENLOR_TRY(load_property_dependency_array(value, entry, name, out));
      } else if (value.is_bool() || value.is_object()) {
        return Unexpected(Error::at(entry, "schema dependencies are not supported"));
      } else {
        return Unexpected(Error::at(entry, "dependencies entries must be arrays or schemas"));
      }
    }
  }

  if (const JsonValue* dependent = node.find("dependentRequired")) {
    if (!dependent->is_object()) return Unexpected(Error::at(location, "dependentRequired must be an object"));
    for (const auto& [name, value] : dependent->as_object()) {
      const std::string entry = child(child(location, "dependentRequired"), escape_pointer_segment(name));
      QUENLOR_TRY(load_property_dependency_array(value, entry, name, out));
    }
  }

  const auto [patterns, patterns_borrowed] = own_or_lent("patternProperties");
  if (patterns != nullptr) {
    if (!patterns->is_object()) return Unexpected(Error::at(location, "patternProperties must be an object"));
    const std::string base = child(patterns_borrowed ? items_location : std::string(location), "patternProperties");
    for (const auto& [pattern, value] : patterns->as_object()) {
      auto schema = load_schema_at(value, child(base, escape_pointer_segment(pattern)),
                                   depth + (patterns_borrowed ? 3 : 2));
      if (!schema) return Unexpected(std::move(schema).error());
      out.pattern_properties.push_back({pattern, std::move(*schema)});
    }
  }

  QUENLOR_TRY_ASSIGN(out.property_names, load_schema_member(node, "propertyNames", location, depth));

  const auto [additional, additional_borrowed] = own_or_lent("additionalProperties");
  if (additional != nullptr) {
    if (additional->is_bool()) {
      out.additional_properties =
          additional->as_bool() ? AdditionalProperties::allowed() : AdditionalProperties::forbidden();
    } else {
      auto schema = load_schema_at(
          *additional, child(additional_borrowed ? items_location : std::string(location), "additionalProperties"),
          depth + (additional_borrowed ? 2 : 1));
      if (!schema) return Unexpected(std::move(schema).error());
      out.additional_properties = AdditionalProperties::of(std::move(*schema));
    }
  }

  if (const JsonValue* min = node.find("minProperties")) {
    QUENLOR_TRY_ASSIGN(out.min_properties, non_negative_integer(*min, "minProperties", location));
  }
  QUENLOR_TRY_ASSIGN(out.max_properties, read_usize_keyword(node, "maxProperties", location));
  return out;
}

Result<ArraySchema> load_array_keywords(const JsonObject& node, std::string_view location, std::size_t depth) {
  ArraySchema out = ArraySchema::make_default();
  bool tuple_items = false;
  if (const JsonValue* items = node.find("items")) {
    if (items->is_array()) {
      tuple_items = true;
      const JsonValue::Array& list = items->as_array();
      for (std::size_t i = 0; i < list.size(); ++i) {
        auto schema = load_schema_at(list[i], child(location, "items", i), depth + 2);
        if (!schema) return Unexpected(std::move(schema).error());
        out.prefix_items.push_back(std::move(*schema));
      }
    } else {
      auto schema = load_schema_at(*items, child(location, "items"), depth + 1);
      if (!schema) return Unexpected(std::move(schema).error());
      out.items = Box<Schema>(std::move(*schema));
    }
  }
  if (const JsonValue* prefix = node.find("prefixItems")) {
    if (tuple_items) {
      return Unexpected(Error::at(location, "cannot use tuple-form items together with prefixItems"));
    }
    if (!prefix->is_array()) return Unexpected(Error::at(location, "prefixItems must be an array"));
    const JsonValue::Array& list = prefix->as_array();
    for (std::size_t i = 0; i < list.size(); ++i) {
      auto schema = load_schema_at(list[i], child(location, "prefixItems", i), depth + 2);
      if (!schema) return Unexpected(std::move(schema).error());
      out.prefix_items.push_back(std::move(*schema));
    }
  }
  if (!out.prefix_items.empty()) {
    if (const JsonValue* additional = node.find("additionalItems")) {
      auto schema = load_schema_at(*additional, child(location, "additionalItems"), depth + 1);
      if (!schema) return Unexpected(std::move(schema).error());
      out.items = Box<Schema>(std::move(*schema));
    }
  }
  if (const JsonValue* min = node.find("minItems")) {
    QUENLOR_TRY_ASSIGN(out.min_items, non_negative_integer(*min, "minItems", location));
  }
  QUENLOR_TRY_ASSIGN(out.max_items, read_usize_keyword(node, "maxItems", location));
  return out;
}

Result<StringSchema> load_string_keywords(const JsonObject& node, std::string_view location) {
  StringSchema out;
  if (const JsonValue* min = node.find("minLength")) {
    QUENLOR_TRY_ASSIGN(out.min_length, non_negative_integer(*min, "minLength", location));
  }
  QUENLOR_TRY_ASSIGN(out.max_length, read_usize_keyword(node, "maxLength", location));
  QUENLOR_TRY_ASSIGN(out.pattern, read_string_keyword(node, "pattern", location));
  QUENLOR_TRY_ASSIGN(out.format, read_string_keyword(node, "format", location));
  return out;
}

Result<NumberSchema> load_number_keywords(const JsonObject& node, std::string_view location) {
  NumberSchema out;
  QUENLOR_TRY_ASSIGN(out.minimum, read_f64_keyword(node, "minimum", location));
  QUENLOR_TRY_ASSIGN(out.maximum, read_f64_keyword(node, "maximum", location));
  QUENLOR_TRY_ASSIGN(out.multiple_of, read_f64_keyword(node, "multipleOf", location));
  QUENLOR_TRY_ASSIGN(out.format, read_string_keyword(node, "format", location));
  // `lower` for a lower bound. A numeric exclusive bound beside the inclusive
  // one: an instance must meet both, so the tighter stands (the exclusive one
  // at a tie).
  auto exclusive = [&](const char* keyword, std::optional<double>& bound, bool& flag, bool lower) -> Result<void> {
    const JsonValue* value = node.find(keyword);
    if (value == nullptr) return {};
    if (value->is_bool()) {
      flag = value->as_bool();
    } else if (value->is_number()) {
      const double x = value->number_as_f64();
      if (!bound || (lower ? x >= *bound : x <= *bound)) {
        bound = x;
        flag = true;
      }
    } else {
      return Unexpected(Error::at(location, std::string(keyword) + " must be a bool or number"));
    }
    return {};
  };
  QUENLOR_TRY(exclusive("exclusiveMinimum", out.minimum, out.exclusive_minimum, true));
  QUENLOR_TRY(exclusive("exclusiveMaximum", out.maximum, out.exclusive_maximum, false));
  if (out.multiple_of && !(*out.multiple_of > 0)) {
    return Unexpected(Error::at(location, "multipleOf must be positive"));
  }
  out.integer = false;
  return out;
}

Result<SchemaAssertions> load_assertions(const JsonObject& node, std::string_view location, std::size_t depth) {
  SchemaAssertions a;
  if (const JsonValue* type = node.find("type")) {
    if (type->is_string()) {
      SchemaType parsed;
      QUENLOR_TRY_ASSIGN(parsed, parse_type_name(type->as_string(), location));
      a.types = std::vector<SchemaType>{parsed};
    } else if (type->is_array()) {
      std::vector<SchemaType> types;
      const JsonValue::Array& names = type->as_array();
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (!names[i].is_string()) {
          return Unexpected(Error::at(location, "type[" + std::to_string(i) + "] must be a string"));
        }
        SchemaType parsed;
        QUENLOR_TRY_ASSIGN(parsed, parse_type_name(names[i].as_string(), location));
        if (std::find(types.begin(), types.end(), parsed) == types.end()) types.push_back(parsed);
      }
      a.types = std::move(types);
    } else {
      return Unexpected(Error::at(location, "type must be a string or string array"));
    }
  }
  if (const JsonValue* value = node.find("const")) a.const_value = *value;
  if (const JsonValue* values = node.find("enum")) {
    if (!values->is_array()) return Unexpected(Error::at(location, "enum must be an array"));
    a.enum_values = values->as_array();
  }
  QUENLOR_TRY_ASSIGN(a.any_of, load_schema_array(node, "anyOf", location, depth));
  QUENLOR_TRY_ASSIGN(a.one_of, load_schema_array(node, "oneOf", location, depth));
  QUENLOR_TRY(apply_mixed_ref_one_of_rule(a.one_of, location));
  QUENLOR_TRY_ASSIGN(a.all_of, load_schema_array(node, "allOf", location, depth));
  QUENLOR_TRY_ASSIGN(a.not_schema, load_schema_member(node, "not", location, depth));

  if (has_type(a.types, SchemaType::Object) ||
      has_any_member(node, {"properties", "required", "patternProperties", "propertyNames", "additionalProperties",
                            "minProperties", "maxProperties"})) {
    QUENLOR_TRY_ASSIGN(a.object, load_object_keywords(node, location, depth));
  }
  if (has_type(a.types, SchemaType::Array) || has_any_member(node, {"items", "prefixItems", "minItems", "maxItems"})) {
    QUENLOR_TRY_ASSIGN(a.array, load_array_keywords(node, location, depth));
  }
  if (has_type(a.types, SchemaType::String) || has_any_member(node, {"minLength", "maxLength", "pattern", "format"})) {
    QUENLOR_TRY_ASSIGN(a.string, load_string_keywords(node, location));
  }
  if (has_type(a.types, SchemaType::Number) || has_type(a.types, SchemaType::Integer) ||
      has_any_member(node, {"minimum", "maximum", "exclusiveMinimum", "exclusiveMaximum", "multipleOf"})) {
    QUENLOR_TRY_ASSIGN(a.number, load_number_keywords(node, location));
  }
  return a;
}

}  // namespace

std::string escape_pointer_segment(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  for (char c : segment) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

void scan_document_features_inner(const JsonValue& value, bool is_root, DocumentFeatures& features) {
  std::vector<std::pair<const JsonValue*, bool>> pending{{&value, is_root}};
  while (!pending.empty()) {
    auto [v, root] = pending.back();
    pending.pop_back();
    if (v->is_array()) {
      for (const JsonValue& item : v->as_array()) pending.emplace_back(&item, false);
      continue;
    }
    if (!v->is_object()) continue;
    const JsonObject& object = v->as_object();
    if (object.contains("oneOf")) features.has_one_of = true;
    if (object.contains("$defs") || object.contains("definitions")) features.has_definitions = true;
    if (const JsonValue* ref = object.find("$ref"); ref != nullptr && ref->is_string()) {
      features.ref_texts.insert(ref->as_string());
    }
    const JsonValue* id = object.find("$id");
    if (id == nullptr) id = object.find("id");
    if (id != nullptr && id->is_string() && !id->as_string().empty()) {
      const std::string& s = id->as_string();
      if (s.front() == '#' || (root && s.back() == '#')) features.has_local_ids = true;
    }
    for (const auto& [name, member] : object) pending.emplace_back(&member, false);
  }
}

Result<Schema> load_schema_at(const JsonValue& value, std::string_view location, std::size_t depth) {
  QUENLOR_TRY(check_depth(location, depth));
  if (value.is_bool()) {
    return value.as_bool() ? Schema::any(std::string(location)) : Schema::nothing(std::string(location));
  }
  if (!value.is_object()) return Unexpected(Error::at(location, "schema must be a boolean or object"));
  const JsonObject& object = value.as_object();

  if (std::optional<Schema> trivial = load_trivial_single_type_schema(object, location)) return std::move(*trivial);

  if (object.size() == 2) {
    const JsonValue* type = object.find("type");
    const JsonValue* items = object.find("items");
    if (type != nullptr && type->is_string() && type->as_string() == "array" && items != nullptr &&
        (items->is_bool() || items->is_object())) {
      auto loaded = load_schema_at(*items, child(location, "items"), depth + 1);
      if (!loaded) return Unexpected(std::move(loaded).error());
      SchemaAssertions a;
      a.types = std::vector<SchemaType>{SchemaType::Array};
      a.array = ArraySchema::make_default();
      a.array->items = Box<Schema>(std::move(*loaded));
      return Schema::assertions(std::string(location), std::move(a));
    }
  }

  QUENLOR_TRY(validate_supported_keys(object, location));

  const JsonValue* ref = object.find("$ref");
  auto assertions = load_assertions(object, location, depth);
  if (!assertions) return Unexpected(std::move(assertions).error());
  if (ref != nullptr && ref->is_string()) {
    if (assertions->is_empty()) return Schema::ref(std::string(location), ref->as_string());
    SchemaAssertions both;
    both.all_of.push_back(Schema::ref(std::string(location), ref->as_string()));
    both.all_of.push_back(Schema::assertions(child(location, "<ref-siblings>"), std::move(*assertions)));
    return Schema::assertions(std::string(location), std::move(both));
  }
  if (std::optional<std::string> target = singleton_all_of_ref_without_siblings(*assertions)) {
    return Schema::ref(std::string(location), std::move(*target));
  }
  return Schema::assertions(std::string(location), std::move(*assertions));
}

Result<void> collect_definitions(const JsonValue& value, std::string_view location, std::vector<SchemaDefinition>& out,
                                 std::size_t depth) {
  if (!value.is_object()) return {};
  QUENLOR_TRY(check_depth(location, depth));
  const JsonObject& object = value.as_object();
  for (std::string_view keyword : {std::string_view("$defs"), std::string_view("definitions")}) {
    const JsonValue* defs = object.find(keyword);
    if (defs == nullptr || !defs->is_object()) continue;
    const JsonObject& entries = defs->as_object();
    const std::string base = child(location, escape_pointer_segment(keyword));
    // Each entry gives its own record followed by the records nested in it.
    auto entry = [&](std::size_t i) -> Result<std::vector<SchemaDefinition>> {
      const auto& [name, body] = entries.at(i);
      std::string pointer = child(base, escape_pointer_segment(name));
      auto schema = load_schema_at(body, pointer, depth + 2);
      if (!schema) return Unexpected(std::move(schema).error());
      std::vector<SchemaDefinition> records;
      records.push_back({pointer, std::move(*schema)});
      QUENLOR_TRY(collect_definitions(body, pointer, records, depth + 2));
      return records;
    };
    const bool parallel = entries.size() >= kParallelThreshold && parallel_definitions_enabled();
    auto lists = map_in_order<std::vector<SchemaDefinition>>(entries.size(), parallel, entry);
    if (!lists) return Unexpected(std::move(lists).error());
    for (auto& list : *lists) {
      for (auto& record : list) out.push_back(std::move(record));
    }
  }
  for (const auto& [name, member] : object) {
    if (name == "$defs" || name == "definitions") continue;
    const std::string member_location = child(location, escape_pointer_segment(name));
    if ((name == "properties" || name == "patternProperties") && member.is_object()) {
      for (const auto& [entry_name, entry] : member.as_object()) {
        QUENLOR_TRY(collect_definitions(entry, child(member_location, escape_pointer_segment(entry_name)), out,
                                        depth + 2));
      }
    } else {
      QUENLOR_TRY(collect_definitions(member, member_location, out, depth + 1));
    }
  }
  return {};
}

Result<void> collect_local_id_aliases(const JsonValue& value, std::string_view location,
                                      std::vector<SchemaDefinition>& out, std::size_t depth) {
  if (!value.is_object()) return {};
  QUENLOR_TRY(check_depth(location, depth));
  const JsonObject& object = value.as_object();
  const JsonValue* id = object.find("$id");
  if (id == nullptr) id = object.find("id");
  if (id != nullptr && id->is_string() && !id->as_string().empty()) {
    const std::string& s = id->as_string();
    if (s.front() == '#' || (location == "#" && s.back() == '#')) {
      auto schema = load_schema_at(value, location, depth);
      if (!schema) return Unexpected(std::move(schema).error());
      out.push_back({s, std::move(*schema)});
    }
  }
  for (std::string_view keyword : {"properties", "patternProperties", "$defs", "definitions"}) {
    const JsonValue* map = object.find(keyword);
    if (map == nullptr || !map->is_object()) continue;
    const std::string base = child(location, keyword);
    for (const auto& [name, entry] : map->as_object()) {
      QUENLOR_TRY(collect_local_id_aliases(entry, child(base, escape_pointer_segment(name)), out, depth + 2));
    }
  }
  for (std::string_view keyword :
       {"additionalProperties", "not", "if", "then", "else", "contains", "propertyNames"}) {
    if (const JsonValue* member = object.find(keyword)) {
      QUENLOR_TRY(collect_local_id_aliases(*member, child(location, keyword), out, depth + 1));
    }
  }
  if (const JsonValue* items = object.find("items")) {
    if (items->is_array()) {
      const JsonValue::Array& list = items->as_array();
      for (std::size_t i = 0; i < list.size(); ++i) {
        QUENLOR_TRY(collect_local_id_aliases(list[i], child(location, "items", i), out, depth + 2));
      }
    } else {
      QUENLOR_TRY(collect_local_id_aliases(*items, child(location, "items"), out, depth + 1));
    }
  }
  for (std::string_view keyword : {"prefixItems", "anyOf", "oneOf", "allOf"}) {
    const JsonValue* member = object.find(keyword);
    if (member == nullptr || !member->is_array()) continue;
    const JsonValue::Array& list = member->as_array();
    for (std::size_t i = 0; i < list.size(); ++i) {
      QUENLOR_TRY(collect_local_id_aliases(list[i], child(location, keyword, i), out, depth + 2));
    }
  }
  return {};
}

const JsonValue* resolve_local_pointer(const JsonValue& document, std::string_view ref) {
  if (ref.empty() || ref[0] != '#') return nullptr;
  std::string_view pointer = ref.substr(1);
  if (pointer.empty()) return &document;
  if (pointer[0] != '/') return nullptr;
  const JsonValue* at = &document;
  std::size_t start = 1;
  while (true) {
    std::size_t end = pointer.find('/', start);
    std::string_view raw = pointer.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    std::string segment;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '~' && i + 1 < raw.size() && raw[i + 1] == '1') {
        segment.push_back('/');
        ++i;
      } else if (raw[i] == '~' && i + 1 < raw.size() && raw[i + 1] == '0') {
        segment.push_back('~');
        ++i;
      } else {
        segment.push_back(raw[i]);
      }
    }
    if (at->is_object()) {
      at = at->as_object().find(segment);
    } else if (at->is_array()) {
      // A decimal index without sign or leading zeros.
      if (segment.empty() || segment.size() > 19 || segment.find_first_not_of("0123456789") != std::string::npos ||
          (segment.size() > 1 && segment[0] == '0')) {
        return nullptr;
      }
      std::size_t index = std::stoull(segment);
      at = index < at->as_array().size() ? &at->as_array()[index] : nullptr;
    } else {
      return nullptr;
    }
    if (at == nullptr) return nullptr;
    if (end == std::string_view::npos) return at;
    start = end + 1;
  }
}

Result<SchemaDocument> load_document_with_features(const JsonValue& document, const DocumentFeatures& features) {
  return load_document_with_features(document, features, Settings::read());
}

Result<SchemaDocument> load_document_with_features(const JsonValue& document, const DocumentFeatures& features,
                                                   const Settings& settings) {
  const bool profile = settings.profile_compile;
  const auto start = std::chrono::steady_clock::now();
  SchemaDocument out;

  auto step = start;
  if (features.has_definitions) QUENLOR_TRY(collect_definitions(document, "#", out.definitions));
  const double definitions_ms = profile ? ms_since(step) : 0;

  step = std::chrono::steady_clock::now();
  if (features.has_local_ids) QUENLOR_TRY(collect_local_id_aliases(document, "#", out.ref_targets));
  const double aliases_ms = profile ? ms_since(step) : 0;

  step = std::chrono::steady_clock::now();
  std::unordered_set<std::string_view> listed;
  for (const SchemaDefinition& d : out.definitions) listed.insert(d.pointer);
  for (const SchemaDefinition& d : out.ref_targets) listed.insert(d.pointer);
  std::vector<SchemaDefinition> targets;
  for (const std::string& text : features.ref_texts) {
    if (text.size() < 2 || !text.starts_with("#/") || listed.contains(text)) continue;
    const JsonValue* target = resolve_local_pointer(document, text);
    if (target == nullptr) continue;
    auto schema = load_schema_at(*target, text);
    if (!schema) return Unexpected(std::move(schema).error());
    targets.push_back({text, std::move(*schema)});
  }
  for (auto& target : targets) out.ref_targets.push_back(std::move(target));
  const double refs_ms = profile ? ms_since(step) : 0;

  step = std::chrono::steady_clock::now();
  QUENLOR_TRY_ASSIGN(out.root, load_schema_at(document, "#"));
  const double root_ms = profile ? ms_since(step) : 0;

  if (profile) {
    diag::line("[quenlor/profile][json_schema_load] definitions=%zu ref_targets=%zu definitions_ms=%.3f "
               "aliases_ms=%.3f refs_ms=%.3f root_ms=%.3f total_ms=%.3f",
               out.definitions.size(), out.ref_targets.size(), definitions_ms, aliases_ms, refs_ms, root_ms,
               ms_since(start));
  }
  return out;
}

#undef QUENLOR_TRY_ASSIGN
#undef QUENLOR_TRY

}  // namespace quenlor::json_schema
