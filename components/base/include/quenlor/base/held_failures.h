// Parallel loops over independent items whose failures are held, not thrown
// on the pool. A throw inside a oneTBB loop cancels its context: the other
// items' nested loops then return early and silently, and their callers
// would read results never computed. Here every item runs in an isolated
// context, and after the loop the failure of the lowest item is raised, so
// which error the caller sees does not depend on timing.
//
// Once an item has failed, the items above it are not worth finishing: the
// loop raises a failure whatever they give. Each of them stops where its
// code next calls `stop_if_an_earlier_item_failed` (or before it starts),
// unwinding like any other error, and counts as stopped, not failed. An item
// stops only for a failure below it, so the lowest failing item always runs
// to its end and its error is the one raised. An item runs under task
// isolation: its thread, while it waits inside the item, takes no other
// item's work, so the item a check reads on that thread is the one running.
//
// `HeldFailures` is the slot array for loops that schedule their items
// themselves; `parallel_for_holding_failures` is the plain loop over it.
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include "quenlor/fork_safe/fork_safe.h"

namespace quenlor::base {

// Thrown by `stop_if_an_earlier_item_failed`; never reaches a loop's caller
// on its own (the earlier item's failure is raised instead).
class ItemStopped : public std::exception {
 public:
  const char* what() const noexcept override { return "stopped: an earlier item of the loop failed"; }
};

class HeldFailures;

namespace detail {

// The item running on this thread, and the item its loop was made in, if any.
struct HeldItem {
  const HeldFailures* loop;
  std::size_t index;
  const HeldItem* outer;
};
inline thread_local const HeldItem* current_held_item = nullptr;

}  // namespace detail

class HeldFailures {
 public:
  // Made inside an item of another loop, the loop's items stop for that
  // loop's earlier failures too, on whatever thread they run.
  explicit HeldFailures(std::size_t n) : failures_(n), stopped_(n, 0), outer_(detail::current_held_item) {}

  // Runs `body()` as item i; what it throws is kept as item i's failure. It
  // does not start when an item below it has failed already.
  template <typename F>
  void run(std::size_t i, F&& body) noexcept {
    const detail::HeldItem item{this, i, outer_};
    const detail::HeldItem* const saved = detail::current_held_item;
    detail::current_held_item = &item;
    try {
      if (earlier_failure(i)) throw ItemStopped();
      fork_safe::isolate([&] { std::forward<F>(body)(); });
    } catch (const ItemStopped&) {
      stopped_[i] = 1;
    } catch (...) {
      failures_[i] = std::current_exception();
      std::size_t lowest = lowest_failure_.load(std::memory_order_relaxed);
      while (i < lowest && !lowest_failure_.compare_exchange_weak(lowest, i, std::memory_order_relaxed)) {
      }
    }
    detail::current_held_item = saved;
  }

  // Whether item i ended without its result: failed or stopped.
  bool failed(std::size_t i) const { return failures_[i] != nullptr || stopped_[i] != 0; }

  bool earlier_failure(std::size_t i) const { return lowest_failure_.load(std::memory_order_relaxed) < i; }

  // Raises the failure of the lowest item that failed, if any. Items stopped
  // with no failure among them were stopped by an enclosing loop: the stop
  // goes on to it.
  void rethrow_lowest() const {
    for (const std::exception_ptr& failure : failures_) {
      if (failure) std::rethrow_exception(failure);
    }
    for (const char stopped : stopped_) {
      if (stopped) throw ItemStopped();
    }
  }

 private:
  std::vector<std::exception_ptr> failures_;
  std::vector<char> stopped_;
  std::atomic<std::size_t> lowest_failure_{std::numeric_limits<std::size_t>::max()};
  const detail::HeldItem* outer_;
};

// Stops the running item, by ItemStopped, when an item below it (in its own
// loop or in any loop it runs inside) has failed; outside such a loop it does
// nothing. Call it where unwinding is safe, between phases of long work.
inline void stop_if_an_earlier_item_failed() {
  for (const detail::HeldItem* item = detail::current_held_item; item != nullptr; item = item->outer) {
    if (item->loop->earlier_failure(item->index)) throw ItemStopped();
  }
}

// Runs `item(i)` for i in [begin, end) on the current arena; `failures`
// must hold at least `end` slots. `order`, when not empty, lists each of
// those items once: every task takes the next item of `order` not yet
// taken, so the items listed first start first. Taking order[k] by the
// task's own index would not: the range's split hands a second thread the
// middle of the list first.
template <typename F>
void parallel_items_holding_failures(HeldFailures& failures, std::size_t begin, std::size_t end, F&& item,
                                     std::span<const std::size_t> order = {}) {
  if (begin >= end) return;
  if (fork_safe::in_forked_child()) {
    for (std::size_t k = begin; k != end; ++k) {
      const std::size_t i = order.empty() ? k : order[k - begin];
      failures.run(i, [&] { item(i); });
    }
    return;
  }
  std::atomic<std::size_t> next{0};
  tbb::task_group_context context(tbb::task_group_context::isolated);
  fork_safe::parallel_for(
      tbb::blocked_range<std::size_t>(begin, end, 1),
      [&](const tbb::blocked_range<std::size_t>& range) {
        for (std::size_t k = range.begin(); k != range.end(); ++k) {
          const std::size_t i = order.empty() ? k : order[next.fetch_add(1, std::memory_order_relaxed)];
          failures.run(i, [&] { item(i); });
        }
      },
      context);
}

// `item(i)` for i in [0, n), started in `order` when it lists them, then
// the lowest item's failure raised.
template <typename F>
void parallel_for_holding_failures(std::size_t n, F&& item, std::span<const std::size_t> order = {}) {
  HeldFailures failures(n);
  parallel_items_holding_failures(failures, 0, n, item, order);
  failures.rethrow_lowest();
}

}  // namespace quenlor::base
