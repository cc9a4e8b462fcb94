// Environment switches of the compile context: the pools' thread counts and
// the compile's profile and macro-parallelism switches, as one value.
//
// Settings::read() is the only place the component reads the environment.
// A pool reads it once, when it is built (the pools are process-wide and
// sized once); the switches of pools.h and the timing report read it at
// each call. Each field names its variable, its value rule
// (quenlor/invariant/env.h) and its default.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quenlor::compile_context {

struct Settings {
  // QUENLOR_PROFILE_COMPILE or QUENLOR_PROFILE_COMPILE_SUMMARY, presence;
  // off. The [quenlor/profile] lines of the compile.
  bool compile_profile = false;
  // compile_profile or QUENLOR_PROFILE_COMPOSE, presence; off.
  bool compose_profile = false;
  // QUENLOR_DISABLE_MACRO_PARALLELISM, falsy-off (valid UTF-8,
  // Unicode-trimmed); off. Joins and parallel maps of the compile run one
  // item after the other, with item timings.
  bool macro_parallelism_disabled = false;
  // QUENLOR_COMPILE_THREADS as set (valid UTF-8, untrimmed); none.
  std::optional<std::string> compile_threads;
  // QUENLOR_TI_PARALLEL_THREADS, number (valid UTF-8, Unicode-trimmed);
  // none.
  std::optional<std::uint64_t> ti_parallel_threads;
  // QUENLOR_TI_PARALLEL_KEEPALIVE (valid UTF-8, Unicode-trimmed): on unless
  // unset, empty or "0".
  bool ti_parallel_keepalive = false;
  // QUENLOR_P0_DEDICATED_THREADS as set (valid UTF-8, untrimmed); none.
  std::optional<std::string> p0_dedicated_threads;
  // QUENLOR_SPECULATIVE_P2_POOL_THREADS: valid UTF-8, untrimmed, an
  // unsigned decimal with an optional "+"; nothing when unset, unparsable
  // or 0.
  std::optional<std::uint64_t> speculative_p2_pool_threads;

  static Settings read();
};

// The value rule of QUENLOR_COMPILE_THREADS and QUENLOR_P0_DEDICATED_THREADS:
// a whole number above 0 once Unicode blanks are trimmed; anything else,
// like no value, gives none.
std::optional<std::size_t> positive_thread_count(std::optional<std::string_view> text);

}  // namespace quenlor::compile_context
