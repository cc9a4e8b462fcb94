// The thread's JSON string compatibility mode: the decision table, copies of
// a probe program under names that must not matter, the thread override.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "json_schema/entry/compat_mode.h"
#include "quenlor/invariant/testing/run_files.h"

namespace quenlor::json_schema {
namespace {

using Mode = JsonStringCompatMode;

TEST(CompatMode, DecisionTable) {
  struct Case {
    std::optional<std::string> variable;
    Mode expected;
  };
  const Case cases[] = {
      {"", Mode::Full},
      {"0", Mode::Full},
      {"no", Mode::Llguidance},
      {" 0", Mode::Llguidance},
      {"false", Mode::Llguidance},
      {"1", Mode::Llguidance},
      {std::nullopt, Mode::Llguidance},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compat_mode_from(c.variable), c.expected) << c.variable.value_or("<unset>");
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

// The mode of the probe run as `name` with `env_args` before it (env's
// syntax: "-u NAME" or "NAME=value").
int probe_as(const std::string& name, const std::string& env_args) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("quenlor_compat_probe_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::filesystem::path copy = dir / name;
  std::filesystem::copy_file(test_support::executable_beside("quenlor_json-schema_compat_probe"), copy,
                             std::filesystem::copy_options::overwrite_existing);
  const std::string command = "env " + env_args + " '" + copy.string() + "'";
  FILE* out = ::popen(command.c_str(), "r");
  int mode = -1;
  if (out) {
    if (std::fscanf(out, "%d", &mode) != 1) mode = -1;
    ::pclose(out);
  }
  std::filesystem::remove_all(dir);
  return mode;
}

// Names that once switched the mode off decide nothing: only the variable does.
TEST(CompatMode, TheProgramsNameDecidesNothing) {
  struct Case {
    const char* name;
    const char* env_args;
    int expected;
  };
  const Case cases[] = {
      {"Integration_runner", "-u QUENLOR_LLGUIDANCE_COMPAT", 1},
      {"unit-TESTS", "-u QUENLOR_LLGUIDANCE_COMPAT", 1},
      {"serve_model", "-u QUENLOR_LLGUIDANCE_COMPAT", 1},
      {"serve_model", "QUENLOR_LLGUIDANCE_COMPAT=0", 0},
      {"unit-TESTS", "QUENLOR_LLGUIDANCE_COMPAT=", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(probe_as(c.name, c.env_args), c.expected) << c.name << " " << c.env_args;
}

}  // namespace
}  // namespace quenlor::json_schema
