// The compile context's environment switches; see switches.h.
#include "switches.h"

#include "quenlor/compile_context/pools.h"
#include "quenlor/invariant/env.h"

namespace quenlor::compile_context {

bool compile_profile_enabled() {
  return env::present("QUENLOR_PROFILE_COMPILE") || env::present("QUENLOR_PROFILE_COMPILE_SUMMARY");
}

bool macro_parallelism_disabled() { return env::falsy_off("QUENLOR_DISABLE_MACRO_PARALLELISM", env::kUnicode); }

std::optional<std::string> compile_threads_text() { return env::value("QUENLOR_COMPILE_THREADS", env::kExact); }

std::optional<std::size_t> positive_thread_count(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  const auto parsed = env::parse_number(*text, env::Trim::Unicode);
  if (!parsed || *parsed == 0) return std::nullopt;
  return static_cast<std::size_t>(*parsed);
}

std::optional<std::uint64_t> ti_parallel_threads() { return env::number("QUENLOR_TI_PARALLEL_THREADS", env::kUnicode); }

bool ti_parallel_keepalive() {
  const std::optional<std::string> value = env::value("QUENLOR_TI_PARALLEL_KEEPALIVE", env::kUnicode);
  return value && !value->empty() && *value != "0";
}

const std::optional<std::string>& p0_dedicated_threads_text() {
  static const std::optional<std::string> text = env::value("QUENLOR_P0_DEDICATED_THREADS", env::kExact);
  return text;
}

std::optional<std::uint64_t> speculative_p2_pool_threads() {
  const std::optional<std::uint64_t> value = env::number("QUENLOR_SPECULATIVE_P2_POOL_THREADS", env::kExact);
  if (!value || *value == 0) return std::nullopt;
  return value;
}

bool profile_compose_present() { return compile_profile_enabled() || env::present("QUENLOR_PROFILE_COMPOSE"); }

}  // namespace quenlor::compile_context
