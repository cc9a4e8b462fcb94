#include "json_schema/entry/switches.h"
#include "json_schema/entry/config.h"
#include "quenlor/invariant/testing/scoped_env.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

namespace quenlor::json_schema {
namespace {

using ::quenlor::test_support::ScopedEnv;

TEST(JsonSchemaConfig, NumberReader) {
  struct Case {
    std::optional<std::string> value;
    std::uint64_t repeat_chunk;
  };
  const Case cases[] = {
      {std::nullopt, 50}, {"0", 1},     {"+7", 7},  {" 12 ", 12}, {"-1", 50}, {"7x", 50},
      {"", 50},           {"+", 50},    {"123456789012345678901", 50}, {"18446744073709551615", UINT64_MAX},
  };
  for (const Case& c : cases) {
    ScopedEnv env("QUENLOR_JSON_SCHEMA_REPEAT_CHUNK", c.value);
    EXPECT_EQ(Settings::read().import.repeat_chunk, c.repeat_chunk) << c.value.value_or("<unset>");
  }
  {
    ScopedEnv env("QUENLOR_JSON_SCHEMA_STRING_REPEAT_CHUNK", "0");
    EXPECT_EQ(Settings::read().import.string_repeat_chunk, 1u);
  }
  {
    ScopedEnv env("QUENLOR_JSON_SCHEMA_TERMINALIZE_BOUNDED_STRING_MAX", "0");
    EXPECT_EQ(Settings::read().import.terminalize_bounded_string_max, 0u);
  }
  {
    ScopedEnv env("QUENLOR_JSON_SCHEMA_PATTERN_MAX_LENGTH_HARD_COMPLEXITY_LIMIT", "\xff");
    EXPECT_EQ(Settings::read().import.pattern_max_length_hard_complexity_limit, 1000000u);
  }
}

TEST(JsonSchemaConfig, SwitchReader) {
  struct Case {
    std::optional<std::string> value;
    std::optional<bool> read;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt}, {" Yes ", true}, {"ON", true},   {"1", true},  {"true", true},
      {"off", false},               {"0", false},    {"No", false},  {"FALSE", false},
      {"2", std::nullopt},          {"", std::nullopt}, {"enabled", std::nullopt}, {"\xff", std::nullopt},
  };
  // A word not read keeps each field's own default: off for the open merge,
  // on for the close merge.
  for (const Case& c : cases) {
    ScopedEnv open("QUENLOR_JSON_SCHEMA_VALUE_MERGE_OPEN", c.value);
    ScopedEnv close("QUENLOR_JSON_SCHEMA_VALUE_MERGE_CLOSE", c.value);
    const JsonSchemaConfig config = Settings::read().import;
    EXPECT_EQ(config.value_merge_open, c.read.value_or(false)) << c.value.value_or("<unset>");
    EXPECT_EQ(config.value_merge_close, c.read.value_or(true)) << c.value.value_or("<unset>");
  }
}

TEST(JsonSchemaConfig, DefaultsAndOneReadPerImport) {
  JsonSchemaConfig config;
  {
    ScopedEnv env("QUENLOR_JSON_SCHEMA_COERCE_ONE_OF_TO_ANY_OF", std::nullopt);
    config = Settings::read().import;
  }
  // The mode is the thread's; every other field takes its default.
  JsonSchemaConfig defaults;
  defaults.compat_mode = json_string_compat_mode();
  EXPECT_EQ(config, defaults);
  EXPECT_TRUE(config.coerce_one_of_to_any_of);
  EXPECT_TRUE(config.value_merge_close && config.literal_value_merge_open && config.literal_key_merge_close);
  EXPECT_FALSE(config.value_merge_open || config.split_complex_patterns || config.runtime_lazy_bounded_terminals ||
               config.runtime_split_pattern_key_values || config.runtime_large_object_bodies);
  EXPECT_EQ(config.string_repeat_chunk, 64u);
  EXPECT_EQ(config.pattern_max_length_complexity_limit, 8000u);

  // A change between two imports on one thread is seen by the second only.
  ScopedEnv env("QUENLOR_JSON_SCHEMA_COERCE_ONE_OF_TO_ANY_OF", "off");
  JsonSchemaConfig second = Settings::read().import;
  EXPECT_FALSE(second.coerce_one_of_to_any_of);
  EXPECT_TRUE(config.coerce_one_of_to_any_of);
}

}  // namespace
}  // namespace quenlor::json_schema
