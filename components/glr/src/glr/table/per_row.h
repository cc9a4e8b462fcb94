// The per-row loop of table-wide passes: on the calling thread when its pool
// has one thread or the table is small, one task per row otherwise. Each task
// writes only its own slot, so the result never depends on the mode.
#pragma once

#include <cstddef>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "quenlor/fork_safe/fork_safe.h"

namespace quenlor::glr {

inline constexpr std::size_t kParallelRowThreshold = 128;

template <typename F>
void for_each_row(std::size_t count, F&& body) {
  if (fork_safe::max_concurrency() <= 1 || count < kParallelRowThreshold) {
    for (std::size_t i = 0; i < count; ++i) body(i);
    return;
  }
  fork_safe::parallel_for(tbb::blocked_range<std::size_t>(0, count), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t i = r.begin(); i != r.end(); ++i) body(i);
  });
}

}  // namespace quenlor::glr
