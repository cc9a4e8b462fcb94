// The runtime's switch list: each per-call switch follows its own value
// rule, and the profile selector. Each case sets its variable afresh.
#include "runtime/switches.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace quenlor::runtime {
namespace {

void set(const char* name, const std::optional<std::string>& value) {
  if (value) {
    setenv(name, value->c_str(), 1);
  } else {
    unsetenv(name);
  }
}

TEST(RuntimeSwitches, PerCallRules) {
  struct Case {
    std::optional<std::string> value;
    bool template_dfa;                   // trimmed, case-sensitive words
    std::optional<std::uint64_t> diag;   // untrimmed number, valid UTF-8
    bool commit_debug;                   // presence
  };
  const std::vector<Case> cases = {
      {std::nullopt, false, std::nullopt, false},
      {"", false, std::nullopt, true},
      {" on ", true, std::nullopt, true},
      {"ON", false, std::nullopt, true},
      {"1", true, 1, true},
      {"+7", false, 7, true},
      {" 7", false, std::nullopt, true},
      {"\xff", false, std::nullopt, true},
  };
  for (const Case& c : cases) {
    set("QUENLOR_DYNAMIC_TEMPLATE_DFA", c.value);
    set("QUENLOR_DIAG_GUARDED_ROOT_GENERATION", c.value);
    set("QUENLOR_DEBUG_COMMIT_PATH", c.value);
    const std::string shown = c.value.value_or("<unset>");
    EXPECT_EQ(dynamic_template_dfa_requested(), c.template_dfa) << shown;
    EXPECT_EQ(guarded_root_diag_generation(), c.diag) << shown;
    EXPECT_EQ(commit_path_debug_enabled(), c.commit_debug) << shown;
  }
  for (const char* name : {"QUENLOR_DYNAMIC_TEMPLATE_DFA", "QUENLOR_DIAG_GUARDED_ROOT_GENERATION",
                           "QUENLOR_DEBUG_COMMIT_PATH"}) {
    unsetenv(name);
  }
}

TEST(RuntimeSwitches, ProfileSelector) {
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
}  // namespace quenlor::runtime
