// Readers of the QUENLOR_* environment variables, one per parsing rule.
//
// Each subsystem says which rule its variable follows; callers that read a
// variable once per process keep the result in a function-local static.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quenlor::env {

// The variable's value, or nothing when it is unset.
std::optional<std::string> get(const char* name);

// Strict switch: 1/0, true/false, yes/no, on/off (trimmed, ASCII
// case-insensitive); unset or empty gives `fallback`. Any other value raises
// InternalInvariantViolation "invalid {name}={value}; expected one of ...".
bool strict_switch(const char* name, bool fallback);

// Truthy switch: on for "1", "on", "yes", "true" (trimmed, case-insensitive).
bool truthy(const char* name);

// Falsy-off switch: on unless unset, empty, "0", "no", "off" or "false".
bool falsy_off(const char* name);

// Presence switch: on when set at all, even to the empty string.
bool present(const char* name);

// Unsigned decimal with an optional leading "+"; `fallback` when unset,
// unparsable or out of range.
std::uint64_t number(const char* name, std::uint64_t fallback);

// Parses one value by the number rule; nothing when it does not parse.
std::optional<std::uint64_t> parse_number(std::string_view text);

}  // namespace quenlor::env
