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

TEST(PartitionSettings, L2pSettings) {
  const char* count = "QUENLOR_L2P_COST_PARTITIONS";
  for (const auto& [value, expected] : std::vector<std::pair<std::optional<std::string>, std::uint64_t>>{
           {std::nullopt, 10}, {"+4", 4}, {"0", 10}, {"-3", 10}, {" 4", 10}, {"abc", 10}, {"7", 7}}) {
    ScopedEnv env(count, value);
    EXPECT_EQ(l2p_partition_count_from_env(), expected) << (value ? *value : "unset");
  }
  EXPECT_EQ(l2p_partition_cost_fn_from_env(), L2pCostFn::Size);
  EXPECT_EQ(l2p_partition_objective_from_env(), L2pCostObjective::Max);
  {
    ScopedEnv env("QUENLOR_L2P_COST_FN", "size_log");
    EXPECT_EQ(l2p_partition_cost_fn_from_env(), L2pCostFn::SizeLog);
  }
  {
    ScopedEnv env("QUENLOR_L2P_COST_OBJECTIVE", "sum");
    EXPECT_EQ(l2p_partition_objective_from_env(), L2pCostObjective::Sum);
  }
  const std::vector<std::tuple<const char*, const char*, std::string>> refusals = {
      {"QUENLOR_L2P_COST_FN", "Size",
       "Invalid QUENLOR_L2P_COST_FN=Size; expected one of: size, size_log, log_log, union_size"},
      {"QUENLOR_L2P_COST_OBJECTIVE", " max", "Invalid QUENLOR_L2P_COST_OBJECTIVE= max; expected one of: max, sum"}};
  for (const auto& [name, value, message] : refusals) {
    ScopedEnv env(name, value);
    try {
      if (std::string(name) == "QUENLOR_L2P_COST_FN") {
        l2p_partition_cost_fn_from_env();
      } else {
        l2p_partition_objective_from_env();
      }
      ADD_FAILURE() << value << " accepted";
    } catch (const InternalInvariantViolation& e) {
      EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
    }
  }
}

TEST(PartitionSettings, Scheme) {
  EXPECT_EQ(partition_scheme_from_env(), PartitionScheme::CharType);
  for (const auto& [value, scheme] : {std::pair{"char_type", PartitionScheme::CharType},
                                      std::pair{"l2p_cost", PartitionScheme::L2pCost},
                                      std::pair{"auto_l2p_cost", PartitionScheme::AutoL2pCost}}) {
    ScopedEnv env("QUENLOR_PARTITION_SCHEME", value);
    EXPECT_EQ(partition_scheme_from_env(), scheme) << value;
  }
  const std::vector<std::pair<const char*, std::string>> refusals = {
      {" char_type", "Invalid QUENLOR_PARTITION_SCHEME= char_type; expected one of: char_type, l2p_cost, auto_l2p_cost"},
      {"CHAR_TYPE", "Invalid QUENLOR_PARTITION_SCHEME=CHAR_TYPE; expected one of: char_type, l2p_cost, auto_l2p_cost"},
      {"L2P_COST", "Invalid QUENLOR_PARTITION_SCHEME=L2P_COST; expected one of: char_type, l2p_cost, auto_l2p_cost"}};
  for (const auto& [value, message] : refusals) {
    ScopedEnv env("QUENLOR_PARTITION_SCHEME", value);
    try {
      partition_scheme_from_env();
      ADD_FAILURE() << value << " accepted";
    } catch (const InternalInvariantViolation& e) {
      EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace quenlor::terminal_dwa
