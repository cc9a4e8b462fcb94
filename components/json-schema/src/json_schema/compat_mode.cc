// The JSON string compatibility mode of a thread.
//
// Each thread decides its mode once, on its first question, and keeps it:
// QUENLOR_LLGUIDANCE_COMPAT when set (on unless empty or exactly "0"), else
// off in executables whose file name holds "test" or "integration" (any
// case), else on. An import copies the mode into its configuration at its
// start and every later decision of that import reads the copy, so pool
// threads that decided differently never mix escape conventions.
#include "json_schema/compat_mode.h"

#include <optional>
#include <string>
#include <system_error>
#include <filesystem>

#include "json_schema/switches.h"

namespace quenlor::json_schema {
namespace {

struct ThreadMode {
  bool initialised = false;
  JsonStringCompatMode mode = JsonStringCompatMode::Full;
};
thread_local ThreadMode test_compat_mode;

// The value as set decides, byte for byte: invalid UTF-8 could only ever
// differ from "" and "0", which replacement characters never equal.
JsonStringCompatMode mode_of_value(const std::string& value) {
  return value.empty() || value == "0" ? JsonStringCompatMode::Full : JsonStringCompatMode::Llguidance;
}

std::optional<std::string> executable_file_name() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  std::string name = exe.filename().string();
  if (name.empty()) return std::nullopt;
  return name;
}

}  // namespace

bool llguidance_compat_enabled_from_env() {
  const std::optional<std::string> value = llguidance_compat_setting();
  return !value || mode_of_value(*value) == JsonStringCompatMode::Llguidance;
}

JsonStringCompatMode compat_mode_from(const std::optional<std::string>& variable,
                                      const std::optional<std::string>& executable_name,
                                      JsonStringCompatMode process_default) {
  if (variable) return mode_of_value(*variable);
  if (executable_name) {
    std::string lowered = *executable_name;
    for (char& c : lowered) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (lowered.find("test") != std::string::npos || lowered.find("integration") != std::string::npos) {
      return JsonStringCompatMode::Full;
    }
  }
  return process_default;
}

JsonStringCompatMode initial_compat_mode() {
  const std::optional<std::string> variable = llguidance_compat_setting();
  if (variable) return mode_of_value(*variable);
  // Decided once per process, like the variable's default it stands for.
  static const JsonStringCompatMode process_default =
      llguidance_compat_enabled_from_env() ? JsonStringCompatMode::Llguidance : JsonStringCompatMode::Full;
  return compat_mode_from(std::nullopt, executable_file_name(), process_default);
}

JsonStringCompatMode json_string_compat_mode() {
  if (!test_compat_mode.initialised) {
    test_compat_mode.mode = initial_compat_mode();
    test_compat_mode.initialised = true;
  }
  return test_compat_mode.mode;
}

ScopedCompatModeOverride::ScopedCompatModeOverride(JsonStringCompatMode mode)
    : had_(test_compat_mode.initialised), previous_(test_compat_mode.mode) {
  test_compat_mode = {true, mode};
}

ScopedCompatModeOverride::~ScopedCompatModeOverride() { test_compat_mode = {had_, previous_}; }

std::optional<bool> parse_env_bool(std::string_view text) {
  const std::size_t begin = text.find_first_not_of(" \t\n\r\f\v");
  if (begin == std::string_view::npos) return false;
  text = text.substr(begin, text.find_last_not_of(" \t\n\r\f\v") - begin + 1);
  std::string lowered(text);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lowered == "1" || lowered == "on" || lowered == "yes" || lowered == "true") return true;
  if (lowered == "0" || lowered == "no" || lowered == "off" || lowered == "false") return false;
  return std::nullopt;
}

}  // namespace quenlor::json_schema
