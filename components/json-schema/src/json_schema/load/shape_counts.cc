// One walk over a schema document, with an explicit stack of references
// into the tree read: deep documents cost heap, never native stack.
#include "quenlor/json_schema/shape_counts.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <string_view>
#include <vector>

#include "json_schema/entry/switches.h"
#include "json_schema/load/json.h"

namespace quenlor::json_schema {
namespace {

enum Count : std::size_t {
  kValues,
  kObjects,
  kArrays,
  kScalars,
  kPropertyNames,
  kPropertyNameChars,
  kStringTyped,
  kNumberTyped,
  kArrayTyped,
  kPatternChars,
  kMaxLength,
};

constexpr std::uint64_t kMaxLengthCap = 1'000'000'000;

// The siblings of "$ref" that a legacy document still walks.
constexpr std::array<std::string_view, 16> kLegacyRefSiblings = {
    "id",      "$id",      "$ref",     "$defs",      "title",      "$anchor",     "$schema",     "default",
    "$comment", "examples", "readOnly", "writeOnly", "deprecated", "definitions", "description", "$dynamicAnchor"};

// Unicode scalar values of valid UTF-8: every byte but continuation bytes.
std::uint64_t count_scalars(std::string_view text) {
  return static_cast<std::uint64_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

bool legacy_mode(const JsonValue& root) {
  if (!root.is_object()) return false;
  const JsonValue* schema = root.as_object().find("$schema");
  if (schema == nullptr || !schema->is_string()) return false;
  std::string lowered = schema->as_string();
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::string_view draft : {"draft-03", "draft-04", "draft-06", "draft-07"}) {
    if (lowered.find(draft) != std::string::npos) return true;
  }
  return false;
}

// A "maxLength" value as counted: none for a negative or non-finite value.
std::optional<std::uint64_t> max_length_of(const JsonValue& value) {
  switch (value.kind()) {
    case JsonValue::Kind::U64:
      return std::min(value.as_u64(), kMaxLengthCap);
    case JsonValue::Kind::F64: {
      const double number = value.as_f64();
      if (!std::isfinite(number) || number < 0) return std::nullopt;
      if (number >= static_cast<double>(kMaxLengthCap)) return kMaxLengthCap;
      return static_cast<std::uint64_t>(number);  // truncates; -0.0 gives 0
    }
    default:
      return std::nullopt;
  }
}

bool names_type(const JsonValue& type, std::string_view name) {
  if (type.is_string()) return type.as_string() == name;
  if (!type.is_array()) return false;
  const JsonValue::Array& items = type.as_array();
  return std::any_of(items.begin(), items.end(),
                     [&](const JsonValue& item) { return item.is_string() && item.as_string() == name; });
}

void count_object_members(const JsonObject& object, ShapeCounts& counts) {
  if (const JsonValue* properties = object.find("properties"); properties != nullptr && properties->is_object()) {
    counts[kPropertyNames] += properties->as_object().size();
    for (const auto& [name, value] : properties->as_object()) counts[kPropertyNameChars] += count_scalars(name);
  }
  if (const JsonValue* type = object.find("type")) {
    if (names_type(*type, "string")) ++counts[kStringTyped];
    if (names_type(*type, "number")) ++counts[kNumberTyped];
    if (names_type(*type, "array")) ++counts[kArrayTyped];
  }
  if (const JsonValue* pattern = object.find("pattern"); pattern != nullptr && pattern->is_string()) {
    counts[kPatternChars] += count_scalars(pattern->as_string());
  }
  if (const JsonValue* max_length = object.find("maxLength")) {
    if (std::optional<std::uint64_t> value = max_length_of(*max_length)) {
      counts[kMaxLength] = std::max(counts[kMaxLength], *value);
    }
  }
}

// An empty "properties" next to a non-empty "patternProperties" is not walked.
bool skipped_empty_properties(const JsonObject& object, std::string_view name, const JsonValue& value) {
  if (name != "properties" || !value.is_object() || !value.as_object().empty()) return false;
  const JsonValue* patterns = object.find("patternProperties");
  return patterns != nullptr && patterns->is_object() && !patterns->as_object().empty();
}

}  // namespace

Expected<ShapeCounts, std::string> auto_shape_counts(std::string_view text) {
  Expected<JsonValue, std::string> document = read_json(text, Settings::read().json_max_nesting);
  if (!document) return Unexpected(std::move(document).error());
  const bool legacy = legacy_mode(*document);
  ShapeCounts counts{};
  std::vector<const JsonValue*> pending{&*document};
  while (!pending.empty()) {
    const JsonValue& value = *pending.back();
    pending.pop_back();
    ++counts[kValues];
    if (value.is_array()) {
      ++counts[kArrays];
      for (const JsonValue& item : value.as_array()) pending.push_back(&item);
      continue;
    }
    if (!value.is_object()) {
      ++counts[kScalars];
      continue;
    }
    ++counts[kObjects];
    const JsonObject& object = value.as_object();
    const JsonValue* ref = object.find("$ref");
    if (legacy && ref != nullptr && ref->is_string()) {
      for (const auto& [name, member] : object) {
        if (std::find(kLegacyRefSiblings.begin(), kLegacyRefSiblings.end(), name) != kLegacyRefSiblings.end()) {
          pending.push_back(&member);
        }
      }
      continue;
    }
    count_object_members(object, counts);
    for (const auto& [name, member] : object) {
      if (!skipped_empty_properties(object, name, member)) pending.push_back(&member);
    }
  }
  return counts;
}

}  // namespace quenlor::json_schema
