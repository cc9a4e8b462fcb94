// Parallel loops over independent items whose failures are held, not thrown
// on the pool. A throw inside a oneTBB loop cancels its context: the other
// items' nested loops then return early and silently, and their callers
// would read results never computed. Here every item runs to its own end in
// an isolated context, and after the loop the failure of the lowest item is
// raised, so which error the caller sees does not depend on timing.
//
// `HeldFailures` is the slot array for loops that schedule their items
// themselves; `parallel_for_holding_failures` is the plain loop over it.
#pragma once

#include <cstddef>
#include <exception>
#include <utility>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_group.h>

namespace quenlor::base {

class HeldFailures {
 public:
  explicit HeldFailures(std::size_t n) : failures_(n) {}

  // Runs `body()` as item i; what it throws is kept as item i's failure.
  template <typename F>
  void run(std::size_t i, F&& body) noexcept {
    try {
      std::forward<F>(body)();
    } catch (...) {
      failures_[i] = std::current_exception();
    }
  }

  bool failed(std::size_t i) const { return failures_[i] != nullptr; }

  // Raises the failure of the lowest item that failed, if any.
  void rethrow_lowest() const {
    for (const std::exception_ptr& failure : failures_) {
      if (failure) std::rethrow_exception(failure);
    }
  }

 private:
  std::vector<std::exception_ptr> failures_;
};

// Runs `item(i)` for i in [begin, end) on the current arena, each to its own
// end; `failures` must hold at least `end` slots.
template <typename F>
void parallel_items_holding_failures(HeldFailures& failures, std::size_t begin, std::size_t end, F&& item) {
  if (begin >= end) return;
  tbb::task_group_context context(tbb::task_group_context::isolated);
  tbb::parallel_for(
      tbb::blocked_range<std::size_t>(begin, end, 1),
      [&](const tbb::blocked_range<std::size_t>& range) {
        for (std::size_t i = range.begin(); i != range.end(); ++i) failures.run(i, [&] { item(i); });
      },
      context);
}

// `item(i)` for i in [0, n), then the lowest item's failure raised.
template <typename F>
void parallel_for_holding_failures(std::size_t n, F&& item) {
  HeldFailures failures(n);
  parallel_items_holding_failures(failures, 0, n, item);
  failures.rethrow_lowest();
}

}  // namespace quenlor::base
