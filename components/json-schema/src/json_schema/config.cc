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
  config.discriminator_any_of_fastpath = !env::present("QUENLOR_DISABLE_DISCRIMINATOR_ANYOF_FASTPATH");
  config.profile_compile = env::present("QUENLOR_PROFILE_COMPILE");
  config.profile_compile_summary = env::present("QUENLOR_PROFILE_COMPILE_SUMMARY");
  number("QUENLOR_JSON_SCHEMA_MAX_INLINED_REF_NODES", config.max_inlined_ref_nodes);
  return config;
}

std::optional<UnanchoredPatternSplitMode> parse_unanchored_pattern_split_mode(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  std::string word(text);
  for (char& c : word) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (word == "chunk" || word == "chunked" || word == "chunked_prefix_middle" || word == "chunked-prefix-middle") {
    return UnanchoredPatternSplitMode::ChunkedPrefixMiddle;
  }
  if (word == "legacy" || word == "openmiddle" || word == "open_middle" || word == "open-middle") {
    return UnanchoredPatternSplitMode::OpenMiddle;
  }
  return std::nullopt;
}

UnanchoredPatternSplitSettings UnanchoredPatternSplitSettings::from_env() {
  UnanchoredPatternSplitSettings settings;
  std::optional<UnanchoredPatternSplitMode> mode;
  if (std::optional<std::string> value = env::value("QUENLOR_JSON_SCHEMA_UNANCHORED_PATTERN_SPLIT_MODE", env::kUnicode)) {
    mode = parse_unanchored_pattern_split_mode(*value);
  }
  if (!mode) {
    mode = env::truthy("QUENLOR_JSON_SCHEMA_UNANCHORED_PATTERN_CHUNK_PREFIX_MIDDLE", env::kUnicode)
               ? UnanchoredPatternSplitMode::ChunkedPrefixMiddle
               : UnanchoredPatternSplitMode::OpenMiddle;
  }
  settings.mode = *mode;
  const std::uint64_t chunk = env::number("QUENLOR_JSON_SCHEMA_UNANCHORED_PATTERN_PREFIX_CHUNK_SIZE", 8, env::kUnicode);
  settings.prefix_chunk = chunk == 0 ? 8 : chunk;
  return settings;
}

const UnanchoredPatternSplitSettings& unanchored_pattern_split_settings() {
  static const UnanchoredPatternSplitSettings settings = UnanchoredPatternSplitSettings::from_env();
  return settings;
}

}  // namespace quenlor::json_schema
