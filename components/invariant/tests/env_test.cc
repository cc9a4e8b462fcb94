// The value rules of the environment reader, as one table: each row sets
// the variable and checks every rule and form against it.
#include "quenlor/invariant/env.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "quenlor/invariant/invariant.h"
#include "quenlor/invariant/testing/scoped_env.h"

namespace quenlor::env {
namespace {

constexpr const char* kVar = "QUENLOR_TEST_ENV_SWITCH";
constexpr std::uint64_t kNone = ~std::uint64_t{0} - 1;  // "no number" in the table

struct Case {
  const char* value;  // nullptr: unset
  bool truthy_bytes;
  bool truthy_unicode;
  bool falsy_off_bytes;
  bool falsy_on_unicode;  // falsy_off with unset = true
  bool exact_true;
  int strict_unicode;  // strict switch, fallback true: 1 on, 0 off, -1 refused
  std::uint64_t number_bytes;
  std::uint64_t number_exact;
};

std::uint64_t or_none(std::optional<std::uint64_t> n) { return n.value_or(kNone); }

TEST(Env, RuleTable) {
  const Case cases[] = {
      // value               tB     tU     foB    fonU   exact  strict nB     nE
      {nullptr,              false, false, false, true,  false, 1,     kNone, kNone},
      {"",                   false, false, false, false, false, -1,    kNone, kNone},
      {"1",                  true,  true,  true,  true,  true,  1,     1,     1},
      {" On ",               true,  true,  true,  true,  false, 1,     kNone, kNone},
      {"TRUE",               true,  true,  true,  true,  false, 1,     kNone, kNone},
      {"true",               true,  true,  true,  true,  true,  1,     kNone, kNone},
      {"yes",                true,  true,  true,  true,  false, 1,     kNone, kNone},
      {"0",                  false, false, false, false, false, 0,     0,     0},
      {" Off\t",             false, false, false, false, false, 0,     kNone, kNone},
      {"False",              false, false, false, false, false, 0,     kNone, kNone},
      {"2",                  false, false, true,  true,  false, -1,    2,     2},
      // Unicode white space (U+00A0, U+3000) is trimmed only by the Unicode form.
      {"\xc2\xa0no\xe3\x80\x80", false, false, true, false, false, 0,  kNone, kNone},
      {"\xc2\xa0" "1",       false, true,  true,  true,  false, 1,     kNone, kNone},
      // Not UTF-8: unset for the UTF-8 forms, a value for the byte forms.
      {"\xff",               false, false, true,  true,  false, 1,     kNone, kNone},
      {"1\xff",              false, false, true,  true,  false, 1,     kNone, kNone},
      {"\xc0\xb1",           false, false, true,  true,  false, 1,     kNone, kNone},  // overlong "1"
      {"+5",                 false, false, true,  true,  false, -1,    5,     5},
      {" 5 ",                false, false, true,  true,  false, -1,    5,     kNone},
      {"+",                  false, false, true,  true,  false, -1,    kNone, kNone},
      {"-1",                 false, false, true,  true,  false, -1,    kNone, kNone},
      {"5us",                false, false, true,  true,  false, -1,    kNone, kNone},
      {"18446744073709551615", false, false, true, true, false, -1,    ~std::uint64_t{0}, ~std::uint64_t{0}},
      {"18446744073709551616", false, false, true, true, false, -1,    kNone, kNone},
  };
  for (const Case& c : cases) {
    const test_support::ScopedEnv row(kVar, c.value);
    SCOPED_TRACE(c.value ? c.value : "<unset>");
    EXPECT_EQ(present(kVar), c.value != nullptr);
    EXPECT_EQ(truthy(kVar), c.truthy_bytes);
    EXPECT_EQ(truthy(kVar, kUnicode), c.truthy_unicode);
    EXPECT_EQ(falsy_off(kVar), c.falsy_off_bytes);
    EXPECT_EQ(falsy_off(kVar, kUnicode, true), c.falsy_on_unicode);
    EXPECT_EQ(exact_true(kVar), c.exact_true);
    const StrictSwitch strict = read_strict_switch(kVar, true, kUnicode);
    EXPECT_EQ(strict.error ? -1 : int{strict.on}, c.strict_unicode);
    EXPECT_EQ(or_none(number(kVar, kBytes)), c.number_bytes);
    EXPECT_EQ(or_none(number(kVar, kExact)), c.number_exact);
  }
}

// The rules whose off value or number leaves out a word: 0 and false, or 0.
TEST(Env, ZeroFalseOffAndNonzeroNumber) {
  struct Row {
    const char* value;  // nullptr: unset
    bool zero_false_off_unicode;
    bool falsy_on_bytes_unicode;  // falsy_off by kBytesUnicode, unset = true
    std::uint64_t nonzero_utf8;
    std::uint64_t nonzero_exact_or_9;
  };
  const Row rows[] = {
      // value          zfoU   fonBU  nzU    nzE|9
      {nullptr,         true,  true,  kNone, 9},
      {"",              true,  false, kNone, 9},
      {"0",             false, false, kNone, 9},
      {" FALSE ",       false, false, kNone, 9},
      {"no",            true,  false, kNone, 9},
      {"off",           true,  false, kNone, 9},
      {"2",             true,  true,  2,     2},
      {" 2 ",           true,  true,  2,     9},
      {"\xc2\xa0" "0",  false, false, kNone, 9},
      {"\xff",          true,  true,  kNone, 9},
  };
  for (const Row& r : rows) {
    const test_support::ScopedEnv row(kVar, r.value);
    SCOPED_TRACE(r.value ? r.value : "<unset>");
    EXPECT_EQ(zero_false_off(kVar, kUnicode, true), r.zero_false_off_unicode);
    EXPECT_EQ(falsy_off(kVar, kBytesUnicode, true), r.falsy_on_bytes_unicode);
    EXPECT_EQ(or_none(nonzero_number(kVar, kUtf8)), r.nonzero_utf8);
    EXPECT_EQ(nonzero_number(kVar, 9, kExact), r.nonzero_exact_or_9);
  }
}

TEST(Env, UnsetDefaultsAndRefusal) {
  {
    const test_support::ScopedEnv unset(kVar, nullptr);
    EXPECT_TRUE(truthy(kVar, kBytes, true));
    EXPECT_EQ(number(kVar, 9), 9u);
    EXPECT_FALSE(one_of(kVar, kExact, {""}));
  }
  {
    const test_support::ScopedEnv word(kVar, "abc");
    EXPECT_EQ(number(kVar, 9), 9u);
  }
  const test_support::ScopedEnv maybe(kVar, " Maybe\t");
  EXPECT_FALSE(one_of(kVar, kRaw, {"maybe"}));
  EXPECT_TRUE(one_of(kVar, kBytes, {"maybe"}));
  try {
    strict_switch(kVar, false, kBytes);
    FAIL();
  } catch (const InternalInvariantViolation& e) {
    EXPECT_EQ(e.message(), std::string("invalid ") + kVar +
                               "=\"maybe\"; expected one of 1/0, true/false, yes/no, or on/off");
  }
}

// A name set twice in one ScopedEnvs ends as it was before the first set,
// whether it was set or unset then.
TEST(Env, ScopedEnvsPutBackInReverseOrder) {
  constexpr const char* kOther = "QUENLOR_TEST_ENV_OTHER";
  for (const char* before : {static_cast<const char*>(nullptr), "outer"}) {
    const test_support::ScopedEnv outer(kVar, before);
    const test_support::ScopedEnv other_unset(kOther, nullptr);
    {
      test_support::ScopedEnvs envs{{kVar, "a"}, {kOther, "x"}};
      envs.set(kVar, nullptr);
      EXPECT_EQ(std::getenv(kVar), nullptr);
      EXPECT_STREQ(std::getenv(kOther), "x");
    }
    if (before) {
      EXPECT_STREQ(std::getenv(kVar), before);
    } else {
      EXPECT_EQ(std::getenv(kVar), nullptr);
    }
    EXPECT_EQ(std::getenv(kOther), nullptr);
  }
}

}  // namespace
}  // namespace quenlor::env
