// Value rules of the dynamic mask engine's switches and the profile
// selector. Each case sets its own variable, so the rules are read afresh.
#include "runtime/dynamic_mask/switches.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quenlor::runtime::dynamic_mask {
namespace {

constexpr char kVar[] = "QUENLOR_TEST_DYNAMIC_MASK_SWITCH";

// Runs `read` with kVar set to `value` (unset when absent).
template <typename T>
T with_value(const std::optional<std::string>& value, const std::function<T()>& read) {
  if (value) {
    setenv(kVar, value->c_str(), 1);
  } else {
    unsetenv(kVar);
  }
  T result = read();
  unsetenv(kVar);
  return result;
}

struct BoolCase {
  const char* rule;
  std::optional<std::string> value;
  bool expected;
};

TEST(DynamicMaskSwitches, BooleanRules) {
  const std::vector<BoolCase> cases = {
      {"flag(true)", std::nullopt, true},
      {"flag(false)", std::nullopt, false},
      {"flag(true)", " Off ", false},
      {"flag(false)", "2", true},
      {"flag(true)", "", false},
      {"flag(true)", "\xc2\xa0no\xe3\x80\x80", false},  // Unicode white space is trimmed
      {"flag(false)", "\xff", false},                   // not UTF-8: unset
      {"presence", "0", true},
      {"presence", "", true},
      {"presence", std::nullopt, false},
      {"unless_present", "0", false},
      {"unless_present", std::nullopt, true},
      {"unless_truthy", "", true},
      {"unless_truthy", "0", true},
      {"unless_truthy", "  TRUE  ", false},
      {"unless_truthy", "on", false},
      {"unless_truthy", std::nullopt, true},
      {"exact_true", "TRUE", false},
      {"exact_true", " 1", false},
      {"exact_true", "1", true},
      {"exact_true", "true", true},
  };
  for (const BoolCase& c : cases) {
    const std::string rule = c.rule;
    const bool got = with_value<bool>(c.value, [&] {
      if (rule == "flag(true)") return env_flag(kVar, true);
      if (rule == "flag(false)") return env_flag(kVar, false);
      if (rule == "presence") return env_present(kVar);
      if (rule == "unless_present") return env_enabled_unless_present(kVar);
      if (rule == "unless_truthy") return env_enabled_unless_truthy(kVar);
      return env_exact_true(kVar);
    });
    EXPECT_EQ(got, c.expected) << rule << " " << c.value.value_or("<unset>");
  }
}

TEST(DynamicMaskSwitches, UnsignedNumbers) {
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::uint64_t>>> cases = {
      {"+5", 5},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"5us", std::nullopt},
      {"-5", std::nullopt},
      {"+", std::nullopt},
      {"", std::nullopt},
      {" 5", std::nullopt},  // not trimmed
      {std::nullopt, std::nullopt},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(with_value<std::optional<std::uint64_t>>(value, [] { return env_unsigned(kVar); }), expected)
        << value.value_or("<unset>");
  }
}

TEST(DynamicMaskSwitches, ProfileSelector) {
  setenv("QUENLOR_PROFILE_DYNAMIC_MASK_GENERATION", "3", 1);
  const DynamicMaskProfileSelector generation = DynamicMaskProfileSelector::from_env();
  EXPECT_TRUE(generation.selects(3));
  EXPECT_FALSE(generation.selects(4));
  setenv("QUENLOR_PROFILE_DYNAMIC_MASK", "", 1);
  const DynamicMaskProfileSelector all = DynamicMaskProfileSelector::from_env();
  EXPECT_TRUE(all.selects(3));
  EXPECT_TRUE(all.selects(4));
  unsetenv("QUENLOR_PROFILE_DYNAMIC_MASK");
  unsetenv("QUENLOR_PROFILE_DYNAMIC_MASK_GENERATION");
  EXPECT_FALSE(DynamicMaskProfileSelector::from_env().selects(0));
}

}  // namespace
}  // namespace quenlor::runtime::dynamic_mask
