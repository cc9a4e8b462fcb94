// The boundary switch readers: the default-on rule and bounded numbers.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "compiler/switches.h"
#include "compiler/tests/test_env.h"

namespace quenlor::compiler::boundary_env {
namespace {

using testing::ScopedEnv;
constexpr const char* kSwitch = "QUENLOR_BOUNDARY_TEST_SWITCH";
constexpr const char* kTile = "QUENLOR_BOUNDARY_QUERY_TILE_SIZE";

TEST(BoundaryEnv, DefaultOnRule) {
  struct Case {
    std::optional<std::string> value;
    bool on;
  };
  const std::vector<Case> cases = {
      {std::nullopt, true}, {"", false},    {"   ", false},   {" \t ", false}, {"0", false},
      {"0 ", false},        {"No", false},  {" OFF ", false}, {"FALSE", false}, {"\u00a00\u2003", false},
      {"1", true},          {"yes", true},  {"00", true},     {"n", true},      {"disabled", true},
      {"O", true},          {"0\xff", true}, {"\xff", true},
  };
  for (const Case& c : cases) {
    ScopedEnv env(kSwitch, c.value);
    EXPECT_EQ(enabled(kSwitch), c.on) << (c.value ? "\"" + *c.value + "\"" : "unset");
  }
}

TEST(BoundaryEnv, BoundedNumbers) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::uint64_t> result;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 32},  {"64", 64},         {"+64", 64},           {" 64\t", 64},
      {"0", std::nullopt}, {"4097", std::nullopt}, {"4096", 4096},    {"1", 1},
      {"-1", std::nullopt}, {"1e3", std::nullopt}, {"++5", std::nullopt}, {"", std::nullopt},
      {"+", std::nullopt}, {"18446744073709551616", std::nullopt},
      // Not UTF-8: the default, unchecked.
      {"\xff", 32},
  };
  for (const Case& c : cases) {
    ScopedEnv env(kTile, c.value);
    EXPECT_EQ(bounded_usize(kTile, 32, 1, 4096), c.result) << (c.value ? "\"" + *c.value + "\"" : "unset");
  }
}

}  // namespace
}  // namespace quenlor::compiler::boundary_env
