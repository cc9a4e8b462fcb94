// The check that an automaton primitive takes its limit from the settings
// its caller passes rather than from the environment.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "quenlor/lexer/settings.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/invariant/testing/scoped_env.h"

namespace quenlor::lexer::testing {

using SettingsRoads = std::vector<std::pair<const char*, std::function<void(const AutomatonSettings&)>>>;

// Each road refuses with `refused` under `small` while `variable` is unset,
// and builds under the defaults while `variable` is set to `small_value`.
inline void expect_passed_settings_decide(const char* variable, const char* small_value,
                                          const AutomatonSettings& small, const std::string& refused,
                                          const SettingsRoads& roads) {
  for (const auto& [name, road] : roads) {
    {
      const test_support::ScopedEnv unset(variable, nullptr);
      try {
        road(small);
        ADD_FAILURE() << name << ": no limit raised";
      } catch (const CompilationResourceLimit& e) {
        EXPECT_EQ(e.message(), refused) << name;
      }
    }
    const test_support::ScopedEnv low(variable, small_value);
    EXPECT_NO_THROW(road(AutomatonSettings{})) << name;
  }
}

}  // namespace quenlor::lexer::testing
