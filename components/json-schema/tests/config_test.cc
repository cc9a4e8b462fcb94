#include "json_schema/config.h"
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
    EXPECT_EQ(JsonSchemaConfig::from_env().repeat_chunk, c.repeat_chunk) << c.value.value_or("<unset>");
  }
  {
    ScopedEnv env("QUENLOR_JSON_SCHEMA_STRING_REPEAT_CHUNK", "0");
    EXPECT_EQ(JsonSchemaConfig::from_env().string_repeat_chunk, 1u);
  }
  {
    ScopedEnv env("QUENLOR_JSON_SCHEMA_TERMINALIZE_BOUNDED_STRING_MAX", "0");
    EXPECT_EQ(JsonSchemaConfig::from_env().terminalize_bounded_string_max, 0u);
  }
  {
    ScopedEnv env("QUENLOR_JSON_SCHEMA_PATTERN_MAX_LENGTH_HARD_COMPLEXITY_LIMIT", "\xff");
    EXPECT_EQ(JsonSchemaConfig::from_env().pattern_max_length_hard_complexity_limit, 1000000u);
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
  for (const Case& c : cases) {
    ScopedEnv env("QUENLOR_JSON_SCHEMA_VALUE_MERGE_OPEN", c.value);
    EXPECT_EQ(read_bool("QUENLOR_JSON_SCHEMA_VALUE_MERGE_OPEN"), c.read) << c.value.value_or("<unset>");
    EXPECT_EQ(JsonSchemaConfig::from_env().value_merge_open, c.read.value_or(false)) << c.value.value_or("<unset>");
  }
}

TEST(JsonSchemaConfig, DefaultsAndOneReadPerImport) {
  JsonSchemaConfig config;
  {
    ScopedEnv env("QUENLOR_JSON_SCHEMA_COERCE_ONE_OF_TO_ANY_OF", std::nullopt);
    config = JsonSchemaConfig::from_env();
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
  JsonSchemaConfig second = JsonSchemaConfig::from_env();
  EXPECT_FALSE(second.coerce_one_of_to_any_of);
  EXPECT_TRUE(config.coerce_one_of_to_any_of);
}

}  // namespace
}  // namespace quenlor::json_schema
