// The compile context's environment switches; see switches.h.
#include "switches.h"

#include "quenlor/compile_context/pools.h"
#include "quenlor/invariant/env.h"

namespace quenlor::compile_context {

namespace {

// The two entries the public readers answer, each on its own variables: a
// compile asks them at many places, so they do not read the whole value.
bool compile_profile_from_env() {
  return env::present("QUENLOR_PROFILE_COMPILE") || env::present("QUENLOR_PROFILE_COMPILE_SUMMARY");
}
bool macro_parallelism_disabled_from_env() {
  return env::falsy_off("QUENLOR_DISABLE_MACRO_PARALLELISM", env::kUnicode);
}

}  // namespace

Settings Settings::read() {
  Settings s;
  s.compile_profile = compile_profile_from_env();
  s.compose_profile = s.compile_profile || env::present("QUENLOR_PROFILE_COMPOSE");
  s.macro_parallelism_disabled = macro_parallelism_disabled_from_env();
  s.compile_threads = env::value("QUENLOR_COMPILE_THREADS", env::kExact);
  s.ti_parallel_threads = env::number("QUENLOR_TI_PARALLEL_THREADS", env::kUnicode);
  const std::optional<std::string> keepalive = env::value("QUENLOR_TI_PARALLEL_KEEPALIVE", env::kUnicode);
  s.ti_parallel_keepalive = keepalive && !keepalive->empty() && *keepalive != "0";
  s.p0_dedicated_threads = env::value("QUENLOR_P0_DEDICATED_THREADS", env::kExact);
  s.speculative_p2_pool_threads = env::number("QUENLOR_SPECULATIVE_P2_POOL_THREADS", env::kExact);
  if (s.speculative_p2_pool_threads == std::uint64_t{0}) s.speculative_p2_pool_threads.reset();
  return s;
}

bool compile_profile_enabled() { return compile_profile_from_env(); }

bool macro_parallelism_disabled() { return macro_parallelism_disabled_from_env(); }

std::optional<std::size_t> positive_thread_count(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  const auto parsed = env::parse_number(*text, env::Trim::Unicode);
  if (!parsed || *parsed == 0) return std::nullopt;
  return static_cast<std::size_t>(*parsed);
}

}  // namespace quenlor::compile_context
