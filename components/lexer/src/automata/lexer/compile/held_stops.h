// A parallel loop over independent items whose stops are held, not thrown
// on the pool: a throw would cancel the other items' nested loops, which
// return early and silently, and their callers would read results never
// computed. Every item runs to its own end and the stop of the lowest item
// is raised, whatever the timing.
#pragma once

#include <cstddef>
#include <exception>
#include <vector>

#include <tbb/parallel_for.h>

namespace quenlor::lexer {

template <typename F>
void parallel_for_holding_stops(std::size_t n, F&& body) {
  std::vector<std::exception_ptr> stops(n);
  tbb::parallel_for(std::size_t{0}, n, [&](std::size_t i) {
    try {
      body(i);
    } catch (...) {
      stops[i] = std::current_exception();
    }
  });
  for (const std::exception_ptr& stop : stops) {
    if (stop) std::rethrow_exception(stop);
  }
}

}  // namespace quenlor::lexer
