// The compile context: the process-wide pools that compile work runs on,
// the placement rule for that work, the macro join that runs two large
// compile lanes side by side, and the compile's profile and
// macro-parallelism switches. The compile, its terminal-DWA builds and the
// loads that reuse compile work all borrow these pools.
//
// Process-wide pools, each built lazily on first use and never torn down:
// the compile pool (a oneTBB arena of QUENLOR_COMPILE_THREADS workers, else
// min(usable CPUs, 10), none below two; the usable CPUs are those of the
// affinity mask within a cgroup CPU quota, fork_safe::default_concurrency), a one-slot
// arena for tiny compiles, the certification pool, the partition-0 pool and
// the speculative p2 pool. Any may be absent; work then runs on the calling
// thread and its inner parallel work on oneTBB's implicit arena.
//
// Failures: a lane or placed work that throws unwinds into the caller of the
// placement or the join, with the same exception object, after the work (and,
// for a join, both lanes) has finished. A join's lanes run in an isolated
// task-group context, so an outer cancellation stops neither; a lane that
// nobody has started when the other fails is not started when the other's
// failure is the answer either way (the first lane's, unless the join says
// the second's).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>

#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/invariant/memory_reserve.h"

namespace quenlor::compile_context {


// ---- Switches, read from the environment at each call.

// QUENLOR_PROFILE_COMPILE or QUENLOR_PROFILE_COMPILE_SUMMARY, presence: the
// [quenlor/profile] lines of the compile.
bool compile_profile_enabled();
// QUENLOR_DISABLE_MACRO_PARALLELISM, falsy-off: joins and parallel maps of
// the compile run one item after the other, with item timings.
bool macro_parallelism_disabled();

// The number of compile-pool workers, or nothing for no dedicated pool.
// `compile_threads` is QUENLOR_COMPILE_THREADS, `process_pool_threads` the
// process-wide pool's own thread-count variable (both nothing when unset),
// `available_parallelism` the usable CPUs (nothing when unknown).
std::optional<std::size_t> compile_pool_size(std::optional<std::string_view> compile_threads,
                                             std::optional<std::string_view> process_pool_threads,
                                             std::optional<std::size_t> available_parallelism);

// ---- A child forked after oneTBB started its workers.
//
// oneTBB does not survive a fork (see fork_safe.h). In a child forked after
// `fit_threads_to_capacity` every pool below is absent,
// `fit_threads_to_capacity` does nothing, and the calls of fork_safe.h run
// their work on the calling thread without calling oneTBB, so any thread of
// the child may compile, side by side with others. The first
// `fit_threads_to_capacity`, which comes before any pool starts a worker,
// has fork_safe.h watch for the fork.

// A lazily initialised, process-wide pool cell; `get` builds the pool on
// first use (concurrent first users wait) and returns null for "no pool",
// always in a forked child. The arena is owned by the cell for the life of
// the process.
struct CompilePoolCell {
  tbb::task_arena* (*build_once)();
  tbb::task_arena* get() const { return fork_safe::in_forked_child() ? nullptr : build_once(); }
};

namespace detail {
tbb::task_arena* compile_thread_pool_once();
tbb::task_arena* single_thread_compile_pool_once();
tbb::task_arena* ti_certification_pool_once();
}  // namespace detail

inline constexpr CompilePoolCell COMPILE_THREAD_POOL{&detail::compile_thread_pool_once};
inline constexpr CompilePoolCell SINGLE_THREAD_COMPILE_POOL{&detail::single_thread_compile_pool_once};
// The terminal-interchangeability certification pool: QUENLOR_TI_PARALLEL_THREADS
// workers when that holds a count above 1, else none.
inline constexpr CompilePoolCell TI_CERTIFICATION_POOL{&detail::ti_certification_pool_once};

// Fits oneTBB to the threads this process can start. oneTBB starts its
// workers lazily, from the caller or from other workers, and ends the process
// when one cannot be started; so once per process, before any parallel work,
// this caps oneTBB at one thread and raises the cap one worker at a time, as
// far as the pools may ask for, each time after a thread with oneTBB's stack
// size was seen to start, and has the new worker arrive before the next (a
// worker that started is waited for, up to thirty seconds, however loaded the
// machine; a step that gained no thread within a second counts as failed).
// Where a start fails the cap stays, down to none: all work then runs on the
// calling thread, with the same results. oneTBB keeps its workers for the
// life of the process, so no later thread or address-space shortage can stop
// one from starting. The pools call it before they are built; the Python
// module at import. A pool built later whose width the cap does not cover
// (its variable set after the fit) raises the cap the same way first; a pool
// never has more slots than the cap lets oneTBB fill, so oneTBB never warns
// and a pool's width is the threads it gets, on any number of cores. Never
// fails.
void fit_threads_to_capacity();

// For tests, before the cap rises: each worker's first arrival at a step of
// the cap waits `delay` first (a slow start), and with `hidden` no step sees
// a thread start (a start that failed). A slow start is waited for; a step
// that sees none after a second keeps the cap where it is.
void slow_worker_starts_for_testing(std::chrono::milliseconds delay, bool hidden) noexcept;

// Builds the certification pool now and, when QUENLOR_TI_PARALLEL_KEEPALIVE
// is set (not empty, not "0"), starts one thread that hands the pool a
// trivial parallel task every 200 microseconds for the rest of the process,
// so its workers never fall asleep. Later calls do nothing; never fails.
void warm_ti_pool();
// The certification pool, or null without one; the first call that finds a
// pool also takes the keep-alive decision of `warm_ti_pool`.
tbb::task_arena* ti_certification_pool();

// The speculative p2 worker's pool: QUENLOR_SPECULATIVE_P2_POOL_THREADS
// read at each call (untrimmed unsigned decimal with an optional "+"; unset,
// unparsable or 0 give null). The first valid count builds the pool once,
// its workers named "quenlor-p2-spec-{slot}"; later calls return it whatever
// the count. Null as well where no worker can start. A pool that cannot be
// built raises InternalInvariantViolation "failed to build speculative p2
// oneTBB pool: ...".
tbb::task_arena* speculative_p2_pool();
// The full name the calling thread has while it works in a named pool (the
// platform keeps only 15 bytes of it); empty elsewhere.
const char* pool_thread_name();

// Runs `work` by the placement rule: on the calling thread without a pool;
// otherwise inside the pool's arena. oneTBB's `execute` covers the three
// remaining cases: from a thread outside every arena it joins or enqueues and
// blocks; from a worker of another arena it waits for the job; from a worker
// of this arena it runs inline.
template <typename F>
decltype(auto) run_on_pool(const CompilePoolCell& pool, F&& work) {
  tbb::task_arena* arena = pool.get();
  if (arena == nullptr) return std::forward<F>(work)();
  return arena->execute(std::forward<F>(work));
}

template <typename F>
decltype(auto) run_with_compile_thread_pool(F&& work) {
  return run_on_pool(COMPILE_THREAD_POOL, std::forward<F>(work));
}

// Prints the "[quenlor/profile][macro_fanout]" line of a sequential join's
// lane timings, only while macro parallelism is disabled and one of the
// compile/compose profile variables is set, and never for an empty list.
void report_macro_item_timings(std::string_view label, std::span<const double> items_ms);

namespace detail {

// A lane's result; a lane returning nothing yields std::monostate.
template <typename F>
using LaneResult = std::conditional_t<std::is_void_v<std::invoke_result_t<F&>>, std::monostate,
                                      std::invoke_result_t<F&>>;

// Lane boundaries are safe points for a spent allocation reserve.
template <typename F>
LaneResult<F> run_lane(F& lane) {
  memory::throw_if_memory_exhausted();
  if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
    lane();
    memory::throw_if_memory_exhausted();
    return std::monostate{};
  } else {
    LaneResult<F> result = lane();
    memory::throw_if_memory_exhausted();
    return result;
  }
}

inline double elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace detail

// Which lane's failure a join raises when both fail: the other lane is the
// one skipped when it has not begun by the time the winner fails, and the
// winner always runs.
enum class JoinFailure { kFirstWins, kSecondWins };

// `macro_join_if` for a caller that has read the macro-parallelism switch
// into its own settings and folded it into `parallel`; defined below.
template <typename A, typename B>
std::pair<detail::LaneResult<A>, detail::LaneResult<B>> macro_join_decided(bool parallel, std::string_view label,
                                                                             A&& first, B&& second,
                                                                             JoinFailure wins = JoinFailure::kFirstWins);

// Runs both lanes and returns (first result, second result). In parallel the
// first lane runs on the calling thread while the second is offered to the
// current arena's workers; the calling thread runs it itself when nobody took
// it. With `parallel` false, macro parallelism disabled or in a forked child,
// the lanes run one after the other, first lane first, timings reported under
// `label`. A lane that throws is re-raised after both lanes finished; when
// both throw, the failure `wins` names is raised (the first lane's unless
// told), so a losing lane not yet begun when the winner fails is dropped
// instead of run for nothing. With the second lane winning, a first lane
// that fails does not stop it: its failure is the answer only when the
// second lane succeeds.
template <typename A, typename B>
std::pair<detail::LaneResult<A>, detail::LaneResult<B>> macro_join_if(bool parallel, std::string_view label,
                                                                        A&& first, B&& second,
                                                                        JoinFailure wins = JoinFailure::kFirstWins) {
  return macro_join_decided(parallel && !macro_parallelism_disabled(), label, std::forward<A>(first),
                            std::forward<B>(second), wins);
}

template <typename A, typename B>
std::pair<detail::LaneResult<A>, detail::LaneResult<B>> macro_join_decided(bool parallel, std::string_view label,
                                                                             A&& first, B&& second, JoinFailure wins) {
  using RA = detail::LaneResult<A>;
  using RB = detail::LaneResult<B>;
  const bool second_wins = wins == JoinFailure::kSecondWins;
  if (!parallel || fork_safe::in_forked_child()) {
    const auto first_start = std::chrono::steady_clock::now();
    std::optional<RA> first_result;
    std::exception_ptr first_failure;
    try {
      first_result.emplace(detail::run_lane(first));
    } catch (...) {
      if (!second_wins) throw;
      first_failure = std::current_exception();
    }
    const double first_ms = detail::elapsed_ms(first_start);
    const auto second_start = std::chrono::steady_clock::now();
    RB second_result = detail::run_lane(second);
    if (first_failure) std::rethrow_exception(first_failure);
    const double items[2] = {first_ms, detail::elapsed_ms(second_start)};
    report_macro_item_timings(label, items);
    return {std::move(*first_result), std::move(second_result)};
  }

  std::optional<RA> first_result;
  std::optional<RB> second_result;
  std::exception_ptr first_failure;
  std::exception_ptr second_failure;
  // Set when the winning lane has failed: the other, not yet begun, is skipped.
  std::atomic<bool> winner_failed{false};
  // An isolated context: a failure elsewhere never cancels the second lane
  // before it has run, so its slot is filled, holds its failure, or is empty
  // because the winning first lane had failed when it was due to start.
  tbb::task_group_context context(tbb::task_group_context::isolated);
  tbb::task_group group(context);
  group.run([&] {
    if (!second_wins && winner_failed.load(std::memory_order_acquire)) return;
    try {
      second_result.emplace(detail::run_lane(second));
    } catch (...) {
      second_failure = std::current_exception();
      if (second_wins) winner_failed.store(true, std::memory_order_release);
    }
  });
  if (!second_wins || !winner_failed.load(std::memory_order_acquire)) {
    try {
      first_result.emplace(detail::run_lane(first));
    } catch (...) {
      first_failure = std::current_exception();
      if (!second_wins) winner_failed.store(true, std::memory_order_release);
    }
  }
  group.wait();
  if (second_wins && second_failure) std::rethrow_exception(second_failure);
  if (first_failure) std::rethrow_exception(first_failure);
  if (second_failure) std::rethrow_exception(second_failure);
  return {std::move(*first_result), std::move(*second_result)};
}

template <typename A, typename B>
std::pair<detail::LaneResult<A>, detail::LaneResult<B>> macro_join(std::string_view label, A&& first, B&& second,
                                                                     JoinFailure wins = JoinFailure::kFirstWins) {
  return macro_join_if(true, label, std::forward<A>(first), std::forward<B>(second), wins);
}

// ---- The dedicated partition-0 pool.

// Its thread count: QUENLOR_P0_DEDICATED_THREADS trimmed, a number with an
// optional "+" (0 or anything unparsable: no pool); unset, 2 when the pool
// the caller runs on has more than 7 threads, else no pool.
std::optional<std::size_t> p0_dedicated_thread_count(std::optional<std::string_view> value,
                                                     std::size_t current_pool_threads);
// The process-wide pool, built on first call (the variable is read then,
// once) and kept for the life of the process; null for "no pool", also when
// it cannot be built. Its threads are oneTBB workers, so they carry no
// names of their own.
tbb::task_arena* dedicated_p0_pool();

}  // namespace quenlor::compile_context
