// How the packed builders size their per-thread slot pools.
#pragma once

#include <cstddef>

#include <oneapi/tbb/task_arena.h>

#include "quenlor/fork_safe/fork_safe.h"

namespace quenlor::weighted_automata {

inline constexpr std::size_t kMaxReservedSlots = 32768;

inline bool pool_is_parallel() { return fork_safe::max_concurrency() >= 2; }

}  // namespace quenlor::weighted_automata
