// The thread's JSON string compatibility mode: the decision table, the
// executable-name rule on copies of a probe program, the thread override.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "json_schema/compat_mode.h"
#include "quenlor/invariant/testing/run_files.h"

namespace quenlor::json_schema {
namespace {

using Mode = JsonStringCompatMode;

TEST(CompatMode, DecisionTable) {
  struct Case {
    std::optional<std::string> variable;
    std::optional<std::string> executable;
    Mode expected;
  };
  const Case cases[] = {
      {"", "runner", Mode::Full},
      {"0", "runner", Mode::Full},
      {"no", "quenlor_tests", Mode::Llguidance},
      {" 0", "runner", Mode::Llguidance},
      {"false", "runner", Mode::Llguidance},
      {"1", "integration", Mode::Llguidance},
      {std::nullopt, "Integration_runner", Mode::Full},
      {std::nullopt, "my_TEST_tool", Mode::Full},
      {std::nullopt, "python3.11", Mode::Llguidance},
      {std::nullopt, std::nullopt, Mode::Llguidance},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compat_mode_from(c.variable, c.executable, Mode::Llguidance), c.expected)
        << c.variable.value_or("<unset>") << " " << c.executable.value_or("<none>");
  }
}

TEST(CompatMode, ParseEnvBool) {
  EXPECT_EQ(parse_env_bool(" TRUE "), true);
  EXPECT_EQ(parse_env_bool("Off"), false);
  EXPECT_EQ(parse_env_bool("  "), false);
  EXPECT_EQ(parse_env_bool("2"), std::nullopt);
}

TEST(CompatMode, ThreadOverrideIsPerThreadAndRestored) {
  const Mode before = json_string_compat_mode();
  const Mode other = before == Mode::Full ? Mode::Llguidance : Mode::Full;
  {
    ScopedCompatModeOverride pin(other);
    EXPECT_EQ(json_string_compat_mode(), other);
    Mode seen_elsewhere = other;
    std::thread([&] { seen_elsewhere = json_string_compat_mode(); }).join();
    EXPECT_EQ(seen_elsewhere, before);
  }
  EXPECT_EQ(json_string_compat_mode(), before);
}

// The probe run under `name` with the variable unset: its mode.
int probe_as(const std::string& name) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("quenlor_compat_probe_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::filesystem::path copy = dir / name;
  std::filesystem::copy_file(test_support::executable_beside("quenlor_json-schema_compat_probe"), copy,
                             std::filesystem::copy_options::overwrite_existing);
  const std::string command = "env -u QUENLOR_LLGUIDANCE_COMPAT '" + copy.string() + "'";
  FILE* out = ::popen(command.c_str(), "r");
  int mode = -1;
  if (out) {
    if (std::fscanf(out, "%d", &mode) != 1) mode = -1;
    ::pclose(out);
  }
  std::filesystem::remove_all(dir);
  return mode;
}

TEST(CompatMode, ExecutableNameRuleOnCopiesOfAProbe) {
  EXPECT_EQ(probe_as("Integration_runner"), 0);
  EXPECT_EQ(probe_as("unit-TESTS"), 0);
  EXPECT_EQ(probe_as("serve_model"), 1);
}

}  // namespace
}  // namespace quenlor::json_schema
