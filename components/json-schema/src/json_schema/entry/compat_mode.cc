// The JSON string compatibility mode of a thread.
//
// Each thread decides its mode once, on its first question, and keeps it:
// QUENLOR_LLGUIDANCE_COMPAT when set (on unless empty or exactly "0"), else
// on. The name of the running program plays no part, so a test runs the
// mode its environment sets. An import copies the mode into its
// configuration at its start and every later decision of that import reads
// the copy, so pool threads that decided differently never mix escape
// conventions.
#include "json_schema/entry/compat_mode.h"

#include <optional>
#include <string>

#include "json_schema/entry/switches.h"

namespace quenlor::json_schema {
namespace {

struct ThreadMode {
  bool initialised = false;
  JsonStringCompatMode mode = JsonStringCompatMode::Full;
};
thread_local ThreadMode thread_compat_mode;

// The value as set decides, byte for byte: invalid UTF-8 could only ever
// differ from "" and "0", which replacement characters never equal.
JsonStringCompatMode mode_of_value(const std::string& value) {
  return value.empty() || value == "0" ? JsonStringCompatMode::Full : JsonStringCompatMode::Llguidance;
}

}  // namespace

bool llguidance_compat_enabled_from_env() { return initial_compat_mode() == JsonStringCompatMode::Llguidance; }

JsonStringCompatMode compat_mode_from(const std::optional<std::string>& variable) {
  return variable ? mode_of_value(*variable) : JsonStringCompatMode::Llguidance;
}

JsonStringCompatMode initial_compat_mode() { return compat_mode_from(llguidance_compat_setting()); }

JsonStringCompatMode json_string_compat_mode() {
  if (!thread_compat_mode.initialised) {
    thread_compat_mode.mode = initial_compat_mode();
    thread_compat_mode.initialised = true;
  }
  return thread_compat_mode.mode;
}

ScopedCompatModeOverride::ScopedCompatModeOverride(JsonStringCompatMode mode)
    : had_(thread_compat_mode.initialised), previous_(thread_compat_mode.mode) {
  thread_compat_mode = {true, mode};
}

ScopedCompatModeOverride::~ScopedCompatModeOverride() { thread_compat_mode = {had_, previous_}; }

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
