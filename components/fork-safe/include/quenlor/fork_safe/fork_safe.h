// oneTBB's entry points as compile work calls them, safe in a forked child.
//
// oneTBB does not survive a fork: a lock a parent worker held at the fork
// stays held, and a thread's first oneTBB call in the child (which builds
// that thread's implicit arena) or any work in an arena that had workers can
// wait forever. So in a child forked after `watch_forks` every call below
// makes no oneTBB call at all: it runs its work on the calling
// thread, one piece after the other in range order, as a one-thread run
// would, with the same results (no result depends on the thread count or on
// how a range is split). Elsewhere each is the oneTBB call of the same name.
// The fork is read once per call, never per item.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/collaborative_call_once.h>
#include <oneapi/tbb/enumerable_thread_specific.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_invoke.h>
#include <oneapi/tbb/parallel_reduce.h>
#include <oneapi/tbb/parallel_sort.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>

#include "quenlor/fork_safe/mutex.h"

namespace quenlor::fork_safe {

// Marks every later child of this process, and their children, as forked:
// called once before this process's first oneTBB worker starts (the compile
// pools call it when they fit the thread count), so that no child forked
// after a worker could have held a lock misses the mark. Idempotent.
void watch_forks();

// Whether this process was forked after `watch_forks` ran here or in an
// ancestor.
bool in_forked_child() noexcept;

namespace detail {

template <typename T>
inline constexpr bool is_simple_partitioner_v =
    std::is_same_v<std::remove_cvref_t<T>, tbb::simple_partitioner>;

template <typename... Args>
inline constexpr bool has_simple_partitioner_v = (is_simple_partitioner_v<Args> || ...);

// `body(piece)` over `range` cut as a simple partitioner cuts it (down to
// pieces that no longer divide), left to right; an explicit stack, since a
// range's depth is its user's.
template <typename Range, typename Body>
void run_pieces_in_order(const Range& range, Body& body) {
  std::vector<Range> pending{range};
  while (!pending.empty()) {
    Range piece = std::move(pending.back());
    pending.pop_back();
    while (piece.is_divisible()) pending.emplace_back(piece, tbb::split());
    body(piece);
  }
}

// The integral form: `f(i)` for `first`, `first + step`, ... below `last`,
// counted as oneTBB counts them, so a step that would carry past the
// largest index ends the loop; a step below one is oneTBB's error.
template <typename Index, typename Step, typename F>
void run_indices_in_order(Index first, Index last, Step step, F& f) {
  if (step <= 0) throw std::invalid_argument("parallel_for: the step must be positive");
  if (!(first < last)) return;
  const Index count = static_cast<Index>((last - first - Index(1)) / step + Index(1));
  for (Index k = 0; k < count; ++k) f(static_cast<Index>(first + k * step));
}

}  // namespace detail

// tbb::parallel_for with any of its argument lists.
template <typename... Args>
void parallel_for(Args&&... args) {
  if (!in_forked_child()) {
    tbb::parallel_for(std::forward<Args>(args)...);
    return;
  }
  auto serial = [](auto&& first, auto&& second, auto&&... rest) {
    using First = std::remove_cvref_t<decltype(first)>;
    if constexpr (std::is_integral_v<First>) {
      // (first, last, f, ...) or (first, last, step, f, ...).
      if constexpr (sizeof...(rest) >= 2) {
        auto pick = [&](auto&& step, auto&& f, auto&&...) {
          if constexpr (std::is_integral_v<std::remove_cvref_t<decltype(step)>>) {
            detail::run_indices_in_order<First>(first, second, step, f);
          } else {
            detail::run_indices_in_order<First>(first, second, 1, step);
          }
        };
        pick(rest...);
      } else if constexpr (sizeof...(rest) == 1) {
        auto pick = [&](auto&& last_arg) {
          if constexpr (std::is_integral_v<std::remove_cvref_t<decltype(last_arg)>>) {
            static_assert(!sizeof(decltype(last_arg)), "parallel_for(first, last, step) needs a body");
          } else {
            detail::run_indices_in_order<First>(first, second, 1, last_arg);
          }
        };
        pick(rest...);
      }
    } else if constexpr (detail::has_simple_partitioner_v<decltype(rest)...>) {
      detail::run_pieces_in_order(first, second);
    } else {
      second(first);
    }
  };
  serial(args...);
}

// tbb::parallel_reduce: the imperative form (range, body[, partitioner]) and
// the functional form (range, identity, body, reduction[, partitioner]).
template <typename Range, typename... Args>
decltype(auto) parallel_reduce(const Range& range, Args&&... args) {
  if (!in_forked_child()) return tbb::parallel_reduce(range, std::forward<Args>(args)...);
  auto serial = [&](auto&& first, auto&&... rest) -> decltype(auto) {
    constexpr bool simple = detail::has_simple_partitioner_v<decltype(rest)...>;
    if constexpr (sizeof...(rest) == 0 || (sizeof...(rest) == 1 && simple)) {
      // Imperative: the body folds each piece into itself.
      if constexpr (simple) {
        detail::run_pieces_in_order(range, first);
      } else {
        first(range);
      }
      return;
    } else {
      return [&](auto&& body, auto&&...) {
        using Value = std::remove_cvref_t<decltype(first)>;
        if constexpr (simple) {
          Value value = first;
          auto fold = [&](const Range& piece) { value = body(piece, value); };
          detail::run_pieces_in_order(range, fold);
          return value;
        } else {
          return static_cast<Value>(body(range, first));
        }
      }(rest...);
    }
  };
  if constexpr (std::is_void_v<decltype(tbb::parallel_reduce(range, std::forward<Args>(args)...))>) {
    serial(args...);
  } else {
    return serial(args...);
  }
}

// tbb::parallel_invoke: each function in the order given.
template <typename... F>
void parallel_invoke(F&&... fs) {
  if (!in_forked_child()) {
    tbb::parallel_invoke(std::forward<F>(fs)...);
    return;
  }
  (std::forward<F>(fs)(), ...);
}

// tbb::parallel_sort. The callers' orders are total (no two distinct
// elements compare equal), so std::sort gives the same sequence.
template <typename It, typename... Less>
void parallel_sort(It begin, It end, const Less&... less) {
  static_assert(sizeof...(Less) <= 1);
  if (!in_forked_child()) {
    tbb::parallel_sort(begin, end, less...);
    return;
  }
  std::sort(begin, end, less...);
}

// tbb::this_task_arena::isolate.
template <typename F>
decltype(auto) isolate(F&& work) {
  if (!in_forked_child()) return tbb::this_task_arena::isolate(std::forward<F>(work));
  return std::forward<F>(work)();
}

// `work()` in a task-group context of its own, for work whose parallel
// loops fill a result that outlives the call: a cancelled loop returns
// early without an error, so a failure of a sibling of the caller's task
// would otherwise leave that result half made. A failure of `work` itself
// still reaches the caller.
template <typename F>
void uncancelled(F&& work) {
  if (in_forked_child()) {
    std::forward<F>(work)();
    return;
  }
  tbb::task_group_context context(tbb::task_group_context::isolated);
  tbb::task_group group(context);
  group.run_and_wait([&] { work(); });
}

// tbb::this_task_arena::max_concurrency: 1 in a child, whose work runs on
// the calling thread.
inline int max_concurrency() {
  return in_forked_child() ? 1 : tbb::this_task_arena::max_concurrency();
}

// tbb::this_task_arena::current_thread_index: 0 in a child, the calling
// thread being the only one its work runs on.
inline int current_thread_index() {
  return in_forked_child() ? 0 : tbb::this_task_arena::current_thread_index();
}

// The CPUs this process may use: tbb::info::default_concurrency (the
// affinity mask) narrowed by a cgroup CPU quota, read once per process; 1 in
// a child.
int default_concurrency();

// The CPUs a cgroup CPU quota grants this process, rounded up, or none
// without one: the least over its cgroup and that cgroup's ancestors, of v2
// "cpu.max" and of v1 "cpu.cfs_quota_us" over "cpu.cfs_period_us", each
// hierarchy found through /proc/self/mountinfo. Every path read is `prefix`
// followed by the system's path ("" reads the system's own files).
std::optional<int> cgroup_cpu_quota(const std::string& prefix);

// A flag for `call_once`: tbb::collaborative_once_flag's, whose waiters join
// the builder's parallel work, with a lock of its own for a forked child;
// that lock is fork-safe, since a child's thread may hold it while another
// forks again.
class OnceFlag {
 public:
  OnceFlag() = default;
  OnceFlag(const OnceFlag&) = delete;
  OnceFlag& operator=(const OnceFlag&) = delete;

 private:
  template <typename F>
  friend void call_once(OnceFlag& once, F&& work);

  std::atomic<bool> done_{false};
  tbb::collaborative_once_flag flag_;
  Mutex child_lock_;
};

// tbb::collaborative_call_once: `work` runs to its end once per flag; a
// call that throws leaves the flag for the next call.
template <typename F>
void call_once(OnceFlag& once, F&& work) {
  if (once.done_.load(std::memory_order_acquire)) return;
  if (!in_forked_child()) {
    tbb::collaborative_call_once(once.flag_, [&] {
      work();
      once.done_.store(true, std::memory_order_release);
    });
    return;
  }
  const std::lock_guard lock(once.child_lock_);
  if (once.done_.load(std::memory_order_relaxed)) return;
  work();
  once.done_.store(true, std::memory_order_release);
}

// tbb::enumerable_thread_specific for the scratch of one call's loops. Its
// locals are allocated by oneTBB's allocator, so a forked child, whose loops
// all run on the calling thread, keeps one plain local instead; the fork is
// read when it is built.
template <typename T>
class PerThread {
 public:
  PerThread() {
    if (in_forked_child()) {
      one_.emplace();
    } else {
      each_.emplace();
    }
  }
  // Each local starts as `make()`.
  template <typename Make>
  explicit PerThread(Make make) {
    if (in_forked_child()) {
      one_.emplace(make());
    } else {
      each_.emplace(std::move(make));
    }
  }
  PerThread(const PerThread&) = delete;
  PerThread& operator=(const PerThread&) = delete;

  T& local() { return one_ ? *one_ : each_->local(); }

 private:
  std::optional<T> one_;
  std::optional<tbb::enumerable_thread_specific<T>> each_;
};

}  // namespace quenlor::fork_safe
