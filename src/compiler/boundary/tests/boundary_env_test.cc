// The boundary settings' value rules: the default-on rule and the bounded
// tile size, as BoundarySettings::read() takes them.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "compiler/switches.h"
#include "compiler/tests/test_env.h"

namespace quenlor::compiler {
namespace {

using testing::ScopedEnv;
constexpr const char* kSwitch = "QUENLOR_BOUNDARY_QUERY_VIEW";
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
    EXPECT_EQ(BoundarySettings::read().query_view.on, c.on) << (c.value ? "\"" + *c.value + "\"" : "unset");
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
    EXPECT_EQ(BoundarySettings::read().query_tile_size, c.result) << (c.value ? "\"" + *c.value + "\"" : "unset");
  }
}

// An empty environment reads as the default-constructed value, so code that
// takes `BoundarySettings{}` sees what an unset environment gives.
TEST(BoundaryEnv, DefaultsMatchAnEmptyEnvironment) {
  EXPECT_TRUE(BoundarySettings::read() == BoundarySettings{});
  EXPECT_TRUE(PossibleMatchesSettings::read() == PossibleMatchesSettings{});
}

}  // namespace
}  // namespace quenlor::compiler
