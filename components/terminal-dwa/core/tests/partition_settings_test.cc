#include "quenlor/terminal_dwa/partition_settings.h"

#include <gtest/gtest.h>

#include "quenlor/invariant/invariant.h"
#include "quenlor/invariant/testing/scoped_env.h"

namespace quenlor::terminal_dwa {
namespace {

using test_support::ScopedEnv;
using Opt = std::optional<std::uint64_t>;

TEST(PartitionSettings, OverflowThresholds) {
  const char* p0 = "QUENLOR_P0_LONG_TOKEN_OVERFLOW_THRESHOLD";
  const std::vector<std::pair<std::optional<std::string>, Opt>> cases = {
      {std::nullopt, 16}, {"24", 24}, {"+24", 24}, {"0", std::nullopt}, {" 24", std::nullopt},
      {"24 ", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt}, {"-3", std::nullopt},
      {"99999999999999999999", std::nullopt}};
  for (const auto& [value, expected] : cases) {
    ScopedEnv env(p0, value);
    EXPECT_EQ(long_token_overflow_thresholds({16, 20, 8, 32}).p0, expected) << (value ? *value : "unset");
  }
  {
    ScopedEnv env(p0, "24");
    EXPECT_EQ(char_type_partition_config(false, false).p0, Opt(24));
  }
  EXPECT_EQ(char_type_partition_config(false, false), CharTypePartitionConfig{});
  EXPECT_EQ(char_type_partition_config(true, false), (CharTypePartitionConfig{16, 20, std::nullopt, 32}));
  // The automatic flag alone gives p2 its default.
  EXPECT_EQ(char_type_partition_config(false, true), (CharTypePartitionConfig{std::nullopt, std::nullopt, 8, std::nullopt}));
  ScopedEnv p2("QUENLOR_P2_LONG_TOKEN_OVERFLOW_THRESHOLD", "");
  EXPECT_EQ(char_type_partition_config(true, true).p2, std::nullopt);
}

TEST(PartitionSettings, AutomaticP2) {
  for (const auto& [states, expected] :
       std::vector<std::pair<std::uint32_t, bool>>{{4999, false}, {5000, true}, {8192, true}, {8193, false}}) {
    EXPECT_EQ(automatic_p2_overflow_threshold(states), expected) << states;
  }
  ScopedEnv min("QUENLOR_P2_OVERFLOW_MIN_TOKENIZER_STATES", " 100 ");
  EXPECT_TRUE(automatic_p2_overflow_threshold(100));
  EXPECT_FALSE(automatic_p2_overflow_threshold(99));
  ScopedEnv max("QUENLOR_P2_OVERFLOW_MAX_TOKENIZER_STATES", "99999999999");  // beyond 32 bits: 8192
  EXPECT_FALSE(automatic_p2_overflow_threshold(8193));
}

}  // namespace
}  // namespace quenlor::terminal_dwa
