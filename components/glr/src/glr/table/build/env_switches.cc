// The value rules that the switches and limits of table construction and
// optimisation follow. Every reader looks at the environment at each call;
// none fails: unreadable values fall back as each rule says.
#include <limits>
#include <string_view>

#include "glr/table/build/builders.h"
#include "quenlor/invariant/env.h"

namespace quenlor::glr::build {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

bool truthy_switch(const char* name, bool unset) {
  if (!env::get(name)) return unset;
  return env::truthy(name);
}

bool profile_compile_enabled() {
  return env::present("QUENLOR_PROFILE_COMPILE") || env::present("QUENLOR_PROFILE_COMPILE_SUMMARY");
}

std::optional<std::uint32_t> u32_limit(const char* name) {
  const auto raw = env::get(name);
  if (!raw) return std::nullopt;
  const auto value = env::parse_number(*raw);
  if (!value || *value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

bool env_flag_enabled(const char* name, bool default_value) {
  if (!env::get(name)) return default_value;
  return env::falsy_off(name);
}

std::size_t env_usize(const char* name, std::size_t default_value) {
  const auto raw = env::get(name);
  if (!raw || raw->empty() || is_space(raw->front()) || is_space(raw->back())) return default_value;
  const auto value = env::parse_number(*raw);
  if (!value || *value == 0 || *value > std::numeric_limits<std::size_t>::max()) return default_value;
  return static_cast<std::size_t>(*value);
}

}  // namespace quenlor::glr::build
