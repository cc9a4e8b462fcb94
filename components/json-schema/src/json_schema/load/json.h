// The JSON values a schema document is read into.
//
// Objects keep their members in document order (schema keywords, property
// maps and "$defs" are read in that order) and answer lookups by name; a name
// occurs once, so a repeated member keeps its first position and takes its
// last value, as Python's `json` does. Numbers stay apart as the reader saw
// them: non-negative integers as u64, negative integers as i64, anything else
// (fractions, exponents, integers beyond 64 bits) as f64.
//
// Every value owns its subtree. Copy, equality and destruction walk with
// explicit stacks, so a deep value never exhausts the native stack; the text
// reader additionally refuses documents nested deeper than MAX_JSON_NESTING.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "quenlor/invariant/expected.h"

namespace quenlor::json_schema {

class JsonObject;

class JsonValue {
 public:
  enum class Kind : std::uint8_t { Null, Bool, U64, I64, F64, String, Array, Object };
  using Array = std::vector<JsonValue>;

  JsonValue() = default;  // null
  JsonValue(const JsonValue& other);
  // The moved-from value is null.
  JsonValue(JsonValue&& other) noexcept;
  JsonValue& operator=(const JsonValue& other);
  JsonValue& operator=(JsonValue&& other) noexcept;
  ~JsonValue();

  static JsonValue null() { return JsonValue(); }
  static JsonValue boolean(bool value);
  static JsonValue u64(std::uint64_t value);
  // A non-negative value is held as u64, so equal integers have one form.
  static JsonValue i64(std::int64_t value);
  static JsonValue f64(double value);
  static JsonValue string(std::string value);
  static JsonValue array(Array items);
  static JsonValue object(JsonObject members);

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_number() const { return kind() == Kind::U64 || kind() == Kind::I64 || kind() == Kind::F64; }
  bool is_u64() const { return kind() == Kind::U64; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }

  // Accessors of the held kind; asking for another kind is an internal
  // invariant failure.
  bool as_bool() const;
  std::uint64_t as_u64() const;
  std::int64_t as_i64() const;
  double as_f64() const;
  // Any number, converted to the nearest f64.
  double number_as_f64() const;
  const std::string& as_string() const;
  const Array& as_array() const;
  Array& as_array();
  const JsonObject& as_object() const;
  JsonObject& as_object();

  // Structural equality: numbers of one kind by value (f64 as floats, so a
  // NaN equals nothing), arrays element-wise, objects by members regardless
  // of their order. Numbers of different kinds are unequal (1 and 1.0).
  friend bool operator==(const JsonValue& a, const JsonValue& b);

 private:
  // A value holding `value` as its alternative T.
  template <typename T>
  static JsonValue holding(T value);

  using Data = std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string,
                            std::unique_ptr<Array>, std::unique_ptr<JsonObject>>;
  Data data_;
};

// The members of one object, in document order, each name once.
class JsonObject {
 public:
  using Member = std::pair<std::string, JsonValue>;
  using const_iterator = std::vector<Member>::const_iterator;

  JsonObject() = default;
  JsonObject(const JsonObject& other);
  JsonObject(JsonObject&&) noexcept = default;
  JsonObject& operator=(const JsonObject& other);
  JsonObject& operator=(JsonObject&&) noexcept = default;

  std::size_t size() const { return members_.size(); }
  bool empty() const { return members_.empty(); }
  const_iterator begin() const { return members_.begin(); }
  const_iterator end() const { return members_.end(); }
  const Member& at(std::size_t i) const { return members_[i]; }
  JsonValue& value_at(std::size_t i) { return members_[i].second; }

  const JsonValue* find(std::string_view name) const;
  JsonValue* find(std::string_view name);
  bool contains(std::string_view name) const { return find(name) != nullptr; }

  // A new name is appended; a present one keeps its position and takes the
  // value. Returns the stored value, valid until the next insertion.
  JsonValue& set(std::string name, JsonValue value);

 private:
  friend class JsonValue;
  std::vector<Member> members_;
  // Positions by name, kept once the object is large enough for a linear
  // scan to matter; only lookups read it, never an iteration.
  std::unique_ptr<absl::flat_hash_map<std::string, std::uint32_t>> index_;
};

// The levels a document may nest unless the variable (read with the import's
// settings, json_schema/entry/switches.h) says otherwise, and the most it may
// say: the reader and the value operations walk explicit stacks, and the
// schema loader stops at MAX_SCHEMA_NESTING anyway.
inline constexpr char kMaxJsonNestingVariable[] = "QUENLOR_JSON_SCHEMA_MAX_JSON_NESTING";
inline constexpr std::size_t MAX_JSON_NESTING = 128;
inline constexpr std::size_t MAX_JSON_NESTING_CEILING = 1024;

// Reads one JSON document: at most `max_nesting` levels, nothing but white
// space after it. Errors read "{reason} at line {} column {}", the place of
// the offending byte.
Expected<JsonValue, std::string> read_json(std::string_view text, std::size_t max_nesting = MAX_JSON_NESTING);
// `read_json` with its errors as "invalid JSON: {reader's message}".
Expected<JsonValue, std::string> parse_json(std::string_view text, std::size_t max_nesting = MAX_JSON_NESTING);

// The value as compact JSON text (members in order, no blanks), for tests
// and messages.
std::string to_json_text(const JsonValue& value);

}  // namespace quenlor::json_schema
