// The two pieces the static compile graph is made of: a fork-join scope that
// every job of one compile is spawned into, and guarded cells (the join
// states and result slots) through which jobs hand products to each other.
//
// A stop inside a spawned job is held until every job of the scope has
// finished, then re-raised by `wait`; nothing is cancelled, so a stage whose
// inputs never arrive is simply never launched. Each job is spawned with a
// rank, and of the stops held the one of the lowest rank is raised: every
// job runs to its own end, so which jobs stop does not depend on timing, and
// neither does the stop the caller sees. With inline jobs (macro
// parallelism disabled) `spawn` runs the job at once on the calling thread
// and a stop unwinds through the spawner, as any call would. In a forked
// child, which calls no oneTBB, `spawn` runs the job at once too, its stop
// held as above.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>

#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/invariant/invariant.h"

namespace quenlor::compiler {

class CompileScope {
 public:
  explicit CompileScope(bool inline_jobs) : inline_jobs_(inline_jobs) {
    if (!inline_jobs_ && !fork_safe::in_forked_child()) group_.emplace();
  }
  CompileScope(const CompileScope&) = delete;
  CompileScope& operator=(const CompileScope&) = delete;
  // A scope left by a stop of its own body still waits for its jobs: they
  // hold references into the body's frame.
  ~CompileScope() { drain(); }

  bool inline_jobs() const { return inline_jobs_; }

  // Runs `job` in the scope; it may spawn further jobs into it. `rank`
  // orders its stop among the others' (lowest first).
  template <typename F>
  void spawn(std::uint32_t rank, F&& job) {
    if (inline_jobs_) {
      std::forward<F>(job)();
      return;
    }
    if (!group_) {
      try {
        std::forward<F>(job)();
      } catch (...) {
        hold(rank, std::current_exception());
      }
      return;
    }
    // oneTBB calls a task's functor as const; the job itself may move its
    // captures out, so it lives behind a pointer.
    auto held = std::make_shared<std::decay_t<F>>(std::forward<F>(job));
    group_->group.run([this, rank, held] {
      try {
        // Isolated: a thread that waits inside the job's own parallel
        // loops takes only that job's tasks, never another job of the
        // graph, which would hold the waiting job (often on the critical
        // path) until the stolen job ends.
        fork_safe::isolate([&] { (*held)(); });
      } catch (...) {
        hold(rank, std::current_exception());
      }
    });
  }

  // Waits for every job spawned so far at any depth, their stops still
  // held: jobs spawned after it rank among the earlier ones' stops.
  void drain() {
    if (group_) group_->group.wait();
  }

  // Waits for every job spawned at any depth, then re-raises the stop of
  // the lowest rank.
  void wait() {
    drain();
    std::exception_ptr stop;
    {
      std::lock_guard lock(mutex_);
      stop = std::exchange(first_stop_, nullptr);
    }
    if (stop) std::rethrow_exception(stop);
  }

 private:
  void hold(std::uint32_t rank, std::exception_ptr stop) {
    std::lock_guard lock(mutex_);
    if (!first_stop_ || rank < first_rank_) {
      first_stop_ = std::move(stop);
      first_rank_ = rank;
    }
  }

  struct Group {
    tbb::task_group_context context{tbb::task_group_context::isolated};
    tbb::task_group group{context};
  };

  bool inline_jobs_;
  // The jobs' group; none with inline jobs or in a forked child.
  std::optional<Group> group_;
  std::mutex mutex_;
  std::exception_ptr first_stop_;
  std::uint32_t first_rank_ = 0;
};

// A value behind its own mutex. A closure that fails while it holds the
// lock poisons the cell: every later access stops with the message the
// accessor names (readers and writers of one slot name it differently).
// Closures run under the lock must be short (a store, a check, a move); no
// stage runs under it and no code holds two cells at once.
template <typename T>
class GuardedCell {
 public:
  template <typename F>
  decltype(auto) with(const char* poisoned_message, F&& f) {
    std::lock_guard lock(mutex_);
    if (poisoned_) fail_internal_invariant(poisoned_message);
    try {
      return std::forward<F>(f)(value_);
    } catch (...) {
      poisoned_ = true;
      throw;
    }
  }

  // Marks the cell poisoned, as a holder that failed would.
  void poison() {
    std::lock_guard lock(mutex_);
    poisoned_ = true;
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
  T value_{};
};

}  // namespace quenlor::compiler
