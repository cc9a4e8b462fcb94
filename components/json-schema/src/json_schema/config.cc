// The import options from the environment. Unset, non-UTF-8, empty or
// unaccepted values fall back to the defaults in silence: these are tuning
// knobs, and a typo must not fail an import.
#include "json_schema/config.h"

#include <algorithm>

#include "quenlor/invariant/env.h"

namespace quenlor::json_schema {

std::optional<bool> read_bool(const char* name) {
  std::optional<std::string> value = env::value(name, env::kUnicode);
  if (!value) return std::nullopt;
  if (*value == "1" || *value == "true" || *value == "yes" || *value == "on") return true;
  if (*value == "0" || *value == "false" || *value == "no" || *value == "off") return false;
  return std::nullopt;
}

std::optional<std::uint64_t> read_usize(const char* name) { return env::number(name, env::kUnicode); }

JsonSchemaConfig JsonSchemaConfig::from_env() {
  JsonSchemaConfig config;
  config.runtime_lazy_bounded_terminals = false;
  config.runtime_split_pattern_key_values = false;
  config.runtime_large_object_bodies = false;
  config.compat_mode = json_string_compat_mode();
  auto flag = [](const char* name, bool& field) {
    if (std::optional<bool> value = read_bool(name)) field = *value;
  };
  auto number = [](const char* name, std::uint64_t& field) {
    if (std::optional<std::uint64_t> value = read_usize(name)) field = *value;
  };
  flag("QUENLOR_JSON_SCHEMA_COERCE_ONE_OF_TO_ANY_OF", config.coerce_one_of_to_any_of);
  number("QUENLOR_JSON_SCHEMA_REPEAT_CHUNK", config.repeat_chunk);
  config.repeat_chunk = std::max<std::uint64_t>(config.repeat_chunk, 1);
  number("QUENLOR_JSON_SCHEMA_STRING_REPEAT_CHUNK", config.string_repeat_chunk);
  config.string_repeat_chunk = std::max<std::uint64_t>(config.string_repeat_chunk, 1);
  number("QUENLOR_JSON_SCHEMA_TERMINALIZE_BOUNDED_STRING_MAX", config.terminalize_bounded_string_max);
  number("QUENLOR_JSON_SCHEMA_PATTERN_MAX_LENGTH_COMPLEXITY_LIMIT", config.pattern_max_length_complexity_limit);
  number("QUENLOR_JSON_SCHEMA_PATTERN_MAX_LENGTH_HARD_COMPLEXITY_LIMIT",
         config.pattern_max_length_hard_complexity_limit);
  flag("QUENLOR_JSON_SCHEMA_SPLIT_COMPLEX_PATTERNS", config.split_complex_patterns);
  flag("QUENLOR_JSON_SCHEMA_VALUE_MERGE_OPEN", config.value_merge_open);
  flag("QUENLOR_JSON_SCHEMA_VALUE_MERGE_CLOSE", config.value_merge_close);
  flag("QUENLOR_JSON_SCHEMA_LITERAL_VALUE_MERGE_OPEN", config.literal_value_merge_open);
  flag("QUENLOR_JSON_SCHEMA_LITERAL_VALUE_MERGE_CLOSE", config.literal_value_merge_close);
  flag("QUENLOR_JSON_SCHEMA_LITERAL_KEY_MERGE_OPEN", config.literal_key_merge_open);
  flag("QUENLOR_JSON_SCHEMA_LITERAL_KEY_MERGE_CLOSE", config.literal_key_merge_close);
  return config;
}

}  // namespace quenlor::json_schema
