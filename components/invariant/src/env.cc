// Environment variable readers shared by every subsystem's switches and limits.
#include "quenlor/invariant/env.h"

#include <cstdlib>
#include <limits>
#include <string_view>

#include "quenlor/invariant/invariant.h"

namespace quenlor::env {
namespace {

std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto begin = text.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  const auto end = text.find_last_not_of(kSpace);
  return text.substr(begin, end - begin + 1);
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool any_of(std::string_view value, std::initializer_list<std::string_view> words) {
  for (auto word : words) {
    if (iequals(value, word)) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> get(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

bool strict_switch(const char* name, bool fallback) {
  const auto raw = get(name);
  if (!raw) return fallback;
  const auto value = trim(*raw);
  if (value.empty()) return fallback;
  if (any_of(value, {"1", "true", "yes", "on"})) return true;
  if (any_of(value, {"0", "false", "no", "off"})) return false;
  fail_internal_invariant("invalid " + std::string(name) + "=" + *raw +
                          "; expected one of 1/0, true/false, yes/no, or on/off");
}

bool truthy(const char* name) {
  const auto raw = get(name);
  return raw && any_of(trim(*raw), {"1", "on", "yes", "true"});
}

bool falsy_off(const char* name) {
  const auto raw = get(name);
  if (!raw) return false;
  const auto value = trim(*raw);
  return !value.empty() && !any_of(value, {"0", "no", "off", "false"});
}

bool present(const char* name) { return std::getenv(name) != nullptr; }

std::optional<std::uint64_t> parse_number(std::string_view text) {
  text = trim(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::uint64_t number(const char* name, std::uint64_t fallback) {
  const auto raw = get(name);
  if (!raw) return fallback;
  return parse_number(*raw).value_or(fallback);
}

}  // namespace quenlor::env
