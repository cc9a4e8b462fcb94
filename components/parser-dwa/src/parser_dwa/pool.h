// The data-parallel pool as the parser-DWA stages use it.
#pragma once

#include <algorithm>
#include <cstddef>

#include "oneapi/tbb/blocked_range.h"
#include "oneapi/tbb/parallel_for.h"
#include "oneapi/tbb/task_arena.h"

#include "quenlor/fork_safe/fork_safe.h"

namespace quenlor::parser_dwa::detail {

inline std::size_t pool_threads() {
  return static_cast<std::size_t>(std::max(1, fork_safe::max_concurrency()));
}

// Runs body(lo, hi) over [0, n), in pieces on the pool when `parallel`.
template <class F>
void for_ranges(std::size_t n, bool parallel, F&& body) {
  if (!parallel) {
    body(std::size_t{0}, n);
    return;
  }
  fork_safe::parallel_for(tbb::blocked_range<std::size_t>(0, n), [&](const auto& r) { body(r.begin(), r.end()); });
}

}  // namespace quenlor::parser_dwa::detail
