// The JSON string compatibility mode of the calling thread: whether string
// escapes and the lowerings that depend on them follow full JSON or the
// llguidance library's conventions. Decided once per thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quenlor::json_schema {

enum class JsonStringCompatMode : std::uint8_t { Full = 0, Llguidance = 1 };

// The calling thread's mode, decided on its first call.
JsonStringCompatMode json_string_compat_mode();

// The decision of a thread's first call: QUENLOR_LLGUIDANCE_COMPAT when set
// (on unless empty or exactly "0", untrimmed), else on, whatever the
// running program is called.
JsonStringCompatMode initial_compat_mode();
// The same decision from the variable as set (none: unset).
JsonStringCompatMode compat_mode_from(const std::optional<std::string>& variable);
// Whether that decision is the llguidance mode.
bool llguidance_compat_enabled_from_env();
// Strict switch text: true, false, or nothing for any other word; blank text
// is false.
std::optional<bool> parse_env_bool(std::string_view text);

// Pins the calling thread's mode for the object's life, then restores what
// was there (tests; an import copies the mode when it starts).
class ScopedCompatModeOverride {
 public:
  explicit ScopedCompatModeOverride(JsonStringCompatMode mode);
  ~ScopedCompatModeOverride();
  ScopedCompatModeOverride(const ScopedCompatModeOverride&) = delete;
  ScopedCompatModeOverride& operator=(const ScopedCompatModeOverride&) = delete;

 private:
  bool had_;
  JsonStringCompatMode previous_;
};

}  // namespace quenlor::json_schema
