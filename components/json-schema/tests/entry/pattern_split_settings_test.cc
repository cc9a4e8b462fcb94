#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "json_schema/entry/switches.h"
#include "json_schema/entry/config.h"
#include "quenlor/invariant/testing/scoped_env.h"

namespace quenlor::json_schema {
namespace {

using ::quenlor::test_support::ScopedEnv;
using SplitMode = UnanchoredPatternSplitMode;

TEST(PatternSplitSettings, ModeWords) {
  const std::pair<const char*, std::optional<SplitMode>> cases[] = {
      {"chunk", SplitMode::ChunkedPrefixMiddle},       {" CHUNKED ", SplitMode::ChunkedPrefixMiddle},
      {"chunked_prefix_middle", SplitMode::ChunkedPrefixMiddle}, {"Chunked-Prefix-Middle", SplitMode::ChunkedPrefixMiddle},
      {"legacy", SplitMode::OpenMiddle},               {"openmiddle", SplitMode::OpenMiddle},
      {"open_middle", SplitMode::OpenMiddle},          {"\tOPEN-MIDDLE\n", SplitMode::OpenMiddle},
      {"", std::nullopt},                          {"open middle", std::nullopt},
      {"1", std::nullopt},                         {"chunks", std::nullopt},
  };
  for (const auto& [text, mode] : cases) EXPECT_EQ(parse_unanchored_pattern_split_mode(text), mode) << text;
}

TEST(PatternSplitSettings, FromEnvironment) {
  struct Case {
    std::optional<std::string> mode, fallback, chunk;
    SplitMode expected_mode;
    std::uint64_t expected_chunk;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, SplitMode::OpenMiddle, 8},
      {" CHUNKED ", std::nullopt, "+3", SplitMode::ChunkedPrefixMiddle, 3},
      {"legacy", "1", std::nullopt, SplitMode::OpenMiddle, 8},         // a known word wins over the fallback
      {"sideways", "yes", std::nullopt, SplitMode::ChunkedPrefixMiddle, 8},
      {"", " On ", "16", SplitMode::ChunkedPrefixMiddle, 16},
      {"\xff", "true", std::nullopt, SplitMode::ChunkedPrefixMiddle, 8},  // not UTF-8: as if unset
      {std::nullopt, "2", "0", SplitMode::OpenMiddle, 8},
      {std::nullopt, std::nullopt, "-4", SplitMode::OpenMiddle, 8},
      {std::nullopt, std::nullopt, "99999999999999999999999", SplitMode::OpenMiddle, 8},
      {std::nullopt, std::nullopt, "3x", SplitMode::OpenMiddle, 8},
  };
  for (const Case& c : cases) {
    ScopedEnv mode("QUENLOR_JSON_SCHEMA_UNANCHORED_PATTERN_SPLIT_MODE", c.mode);
    ScopedEnv fallback("QUENLOR_JSON_SCHEMA_UNANCHORED_PATTERN_CHUNK_PREFIX_MIDDLE", c.fallback);
    ScopedEnv chunk("QUENLOR_JSON_SCHEMA_UNANCHORED_PATTERN_PREFIX_CHUNK_SIZE", c.chunk);
    const UnanchoredPatternSplitSettings settings = Settings::read().import.pattern_split;
    EXPECT_EQ(settings.mode, c.expected_mode) << c.mode.value_or("<unset>") << " " << c.fallback.value_or("<unset>");
    EXPECT_EQ(settings.prefix_chunk, c.expected_chunk) << c.chunk.value_or("<unset>");
  }
}

}  // namespace
}  // namespace quenlor::json_schema
