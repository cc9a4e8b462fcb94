// Environment switches of the compile context: the pools' thread counts,
// read when a pool is built, and the compile's profile switches. The
// compile's profile and macro-parallelism switches are declared in
// quenlor/compile_context/pools.h.
//
// Each entry names its variable, its value rule (quenlor/invariant/env.h)
// and its default.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quenlor::compile_context {

// QUENLOR_COMPILE_THREADS as set (valid UTF-8, untrimmed); none.
std::optional<std::string> compile_threads_text();

// The value rule of QUENLOR_COMPILE_THREADS and QUENLOR_P0_DEDICATED_THREADS:
// a whole number above 0 once Unicode blanks are trimmed; anything else,
// like no value, gives none.
std::optional<std::size_t> positive_thread_count(std::optional<std::string_view> text);

// QUENLOR_TI_PARALLEL_THREADS, number (valid UTF-8, Unicode-trimmed); none.
std::optional<std::uint64_t> ti_parallel_threads();

// QUENLOR_TI_PARALLEL_KEEPALIVE (valid UTF-8, Unicode-trimmed): on unless
// unset, empty or "0".
bool ti_parallel_keepalive();

// QUENLOR_P0_DEDICATED_THREADS as set (valid UTF-8, untrimmed); none. Once.
const std::optional<std::string>& p0_dedicated_threads_text();

// QUENLOR_SPECULATIVE_P2_POOL_THREADS: valid UTF-8, untrimmed, an unsigned
// decimal with an optional "+"; nothing when unset, unparsable or 0.
std::optional<std::uint64_t> speculative_p2_pool_threads();

// compile_profile_enabled() or QUENLOR_PROFILE_COMPOSE, presence; off.
bool profile_compose_present();

}  // namespace quenlor::compile_context
