// The pipeline's switch readers and the compile profile summary line.
#include "compiler/switches.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compiler/tests/test_env.h"
#include "quenlor/error.h"

namespace quenlor::compiler {
namespace {

using testing::ScopedEnv;
constexpr const char* kVar = "QUENLOR_TEST_COMPILER_SWITCH";

TEST(EnvFlag, StrictSwitchTable) {
  const std::vector<std::pair<std::optional<std::string>, bool>> accepted = {
      {std::nullopt, true}, {" TRUE ", true}, {"Yes", true}, {"on", true}, {"1", true},
      {"0", false},         {"No", false},    {"OFF", false}, {"false", false},
      {"\u00a0true\u2003", true},  // Unicode white space is trimmed
  };
  for (const auto& [value, expected] : accepted) {
    ScopedEnv env(kVar, value);
    EXPECT_EQ(env_flag(kVar, true), expected) << (value ? *value : "<unset>");
  }
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"", "\"\""}, {"2", "\"2\""}, {" Maybe ", "\"maybe\""}, {"y", "\"y\""}};
  for (const auto& [value, shown] : refused) {
    ScopedEnv env(kVar, value);
    const auto result = catch_internal_invariant([]() -> Result<bool> { return env_flag(kVar, false); });
    ASSERT_FALSE(result.has_value()) << value;
    EXPECT_EQ(result.error().message(), std::string("invalid ") + kVar + "=" + shown +
                                            "; expected one of 1/0, true/false, yes/no, or on/off");
  }
}

TEST(EnvFlag, FalsyOffAndFalsyOnTables) {
  struct Case {
    std::optional<std::string> value;
    bool enabled;
    bool enabled_by_default;
  };
  const std::vector<Case> cases = {
      {std::nullopt, false, true}, {"", false, false},   {"Off", false, false}, {" NO ", false, false},
      {"0", false, false},         {"enabled", true, true}, {"1", true, true},  {"maybe", true, true},
      {"\xff", false, true},  // not UTF-8: unset
  };
  for (const Case& c : cases) {
    ScopedEnv env(kVar, c.value);
    EXPECT_EQ(env_flag_enabled(kVar), c.enabled) << (c.value ? *c.value : "<unset>");
    EXPECT_EQ(env_flag_enabled_by_default(kVar), c.enabled_by_default) << (c.value ? *c.value : "<unset>");
  }
}

TEST(EnvFlag, LexerAdaptive) {
  struct Case {
    std::optional<std::string> adaptive;
    std::optional<std::string> max_depth;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"0", "7", false}, {std::nullopt, "0", true}, {std::nullopt, std::nullopt, false},
      {"on", std::nullopt, true}, {"", "3", false},
  };
  for (const Case& c : cases) {
    ScopedEnv adaptive("QUENLOR_LEXER_ADAPTIVE", c.adaptive);
    ScopedEnv depth("QUENLOR_ADAPTIVE_LEXER_MAX_DEPTH", c.max_depth);
    EXPECT_EQ(lexer_adaptive_enabled(), c.expected);
  }
}

TEST(ParseUnsignedDecimal, NumberRule) {
  EXPECT_EQ(parse_unsigned_decimal("+7"), 7u);
  EXPECT_EQ(parse_unsigned_decimal("18446744073709551615"), UINT64_MAX);
  for (const char* bad : {"", "+", "-", "-7", " 7", "7x", "18446744073709551616"}) {
    EXPECT_EQ(parse_unsigned_decimal(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(parse_unsigned_decimal("4294967296", UINT32_MAX), std::nullopt);
}

TEST(CompileProfileSummary, LineAndSwitches) {
  CompilePhaseProfile profile;
  profile.prepare_ms = 1.5;
  profile.tokenizer_final_states = 12;
  profile.synthetic_certified = true;
  const std::string line = format_compile_profile_summary(std::nullopt, std::nullopt, profile);
  EXPECT_EQ(line.rfind("[quenlor/profile][compile] source=grammar prepare_ms=1.500 tokenizer_build_ms=0.000 "
                       "tokenizer_final_states=12 tokenizer_final_transitions=0 synthetic_candidate_terminals=0 "
                       "synthetic_certified=true ",
                       0),
            0u)
      << line;
  EXPECT_TRUE(line.ends_with(" finalize_ms=0.000 compile_ms=0.000 total_ms=0.000")) << line;
  EXPECT_EQ(format_compile_profile_summary("qlor", 2.25, profile).rfind(
                "[quenlor/profile][compile] source=qlor import_ms=2.250 prepare_ms=1.500 ", 0),
            0u);

  {
    ScopedEnv summary("QUENLOR_PROFILE_COMPILE_SUMMARY", "0");
    ScopedEnv top("QUENLOR_PROFILE_COMPILE_TOP", std::nullopt);
    ::testing::internal::CaptureStderr();
    emit_compile_profile_summary(std::nullopt, std::nullopt, profile);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  }
  {
    ScopedEnv summary("QUENLOR_PROFILE_COMPILE_SUMMARY", std::nullopt);
    ScopedEnv top("QUENLOR_PROFILE_COMPILE_TOP", "1");
    ::testing::internal::CaptureStderr();
    emit_compile_profile_summary(std::nullopt, std::nullopt, profile);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), line + "\n");
  }
}

}  // namespace
}  // namespace quenlor::compiler
