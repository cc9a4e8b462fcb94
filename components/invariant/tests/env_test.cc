#include "quenlor/invariant/env.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "quenlor/invariant/invariant.h"

namespace quenlor::env {
namespace {

constexpr const char* kVar = "QUENLOR_TEST_ENV_SWITCH";

struct Case {
  const char* value;  // nullptr: unset
  bool strict;        // with fallback false
  bool truthy;
  bool falsy_off;
};

TEST(Env, SwitchRules) {
  const Case cases[] = {
      {nullptr, false, false, false}, {"", false, false, false},
      {"1", true, true, true},        {" On ", true, true, true},
      {"YES", true, true, true},      {"true", true, true, true},
      {"0", false, false, false},     {"off", false, false, false},
      {"False", false, false, false}, {"no", false, false, false},
  };
  for (const auto& c : cases) {
    if (c.value) setenv(kVar, c.value, 1); else unsetenv(kVar);
    SCOPED_TRACE(c.value ? c.value : "<unset>");
    EXPECT_EQ(strict_switch(kVar, false), c.strict);
    EXPECT_EQ(truthy(kVar), c.truthy);
    EXPECT_EQ(falsy_off(kVar), c.falsy_off);
    EXPECT_EQ(present(kVar), c.value != nullptr);
  }
  setenv(kVar, "2", 1);
  EXPECT_FALSE(truthy(kVar));
  EXPECT_TRUE(falsy_off(kVar));
  try {
    strict_switch(kVar, false);
    FAIL();
  } catch (const InternalInvariantViolation& e) {
    EXPECT_EQ(e.message(), std::string("invalid ") + kVar +
                               "=2; expected one of 1/0, true/false, yes/no, or on/off");
  }
  unsetenv(kVar);
}

TEST(Env, Numbers) {
  EXPECT_EQ(parse_number("42"), 42u);
  EXPECT_EQ(parse_number("+7"), 7u);
  EXPECT_EQ(parse_number(" 3 "), 3u);
  EXPECT_EQ(parse_number("18446744073709551615"), 18446744073709551615ull);
  EXPECT_FALSE(parse_number("18446744073709551616"));
  EXPECT_FALSE(parse_number("-1"));
  EXPECT_FALSE(parse_number("1x"));
  EXPECT_FALSE(parse_number("+"));
  setenv(kVar, "abc", 1);
  EXPECT_EQ(number(kVar, 9), 9u);
  unsetenv(kVar);
  EXPECT_EQ(number(kVar, 5), 5u);
}

}  // namespace
}  // namespace quenlor::env
