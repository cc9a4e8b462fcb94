// The schedule of the per-partition terminal-DWA builds, over the compile
// context's pools (quenlor/compile_context/pools.h): the profile join of a
// partition's paired branches, the choice between a serial, a parallel and
// a partition-0-dedicated schedule, and the run of the builds by it.
//
// Failures: a partition that throws is raised after every partition has
// ended, the lowest index winning, so the error never depends on timing.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>

#include "quenlor/base/held_failures.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/invariant/memory_reserve.h"
#include "quenlor/compile_context/pools.h"

namespace quenlor::terminal_dwa {

struct CoreSettings;  // quenlor/terminal_dwa/settings.h

// The compile context's pools, joins and switches, by the names the
// terminal-DWA builds have always used.
using compile_context::COMPILE_THREAD_POOL;
using compile_context::compile_pool_size;
using compile_context::compile_profile_enabled;
using compile_context::CompilePoolCell;
using compile_context::dedicated_p0_pool;
using compile_context::fit_threads_to_capacity;
using compile_context::macro_join;
using compile_context::macro_join_decided;
using compile_context::macro_join_if;
using compile_context::macro_parallelism_disabled;
using compile_context::p0_dedicated_thread_count;
using compile_context::pool_thread_name;
using compile_context::report_macro_item_timings;
using compile_context::run_on_pool;
using compile_context::run_with_compile_thread_pool;
using compile_context::SINGLE_THREAD_COMPILE_POOL;
using compile_context::speculative_p2_pool;
using compile_context::TI_CERTIFICATION_POOL;
using compile_context::ti_certification_pool;
using compile_context::warm_ti_pool;

namespace detail {
using compile_context::detail::elapsed_ms;
using compile_context::detail::LaneResult;
using compile_context::detail::run_lane;
}  // namespace detail

// Whether paired builds run one after the other: with macro parallelism
// disabled, or when profiling on a one-thread pool (the pool the caller runs
// on; oneTBB's implicit arena outside every pool), so that each is measured
// alone; both switches from `settings`.
bool compile_profile_uses_serial_partition_schedule(const CoreSettings& settings);

// `macro_join_if` for the paired branches of the terminal-DWA builds: one
// after the other, timed and reported under `label`, when
// `compile_profile_uses_serial_partition_schedule`; a fork-join otherwise
// (no clock reads).
template <typename A, typename B>
std::pair<detail::LaneResult<A>, detail::LaneResult<B>> compile_profile_join(std::string_view label,
                                                                               const CoreSettings& settings,
                                                                               A&& first, B&& second) {
  return macro_join_decided(!compile_profile_uses_serial_partition_schedule(settings), label,
                            std::forward<A>(first), std::forward<B>(second));
}

// ---- The dedicated partition-0 pool (compile_context::dedicated_p0_pool).

// ---- The schedule of the per-partition builds.

enum class PartitionSchedule : std::uint8_t { Serial, Parallel, P0Dedicated };

// Serial when `compile_profile_uses_serial_partition_schedule`; p0-dedicated
// under the character-type scheme for a tokenizer of at most
// `settings.p0_dedicated_max_tokenizer_states` states when the dedicated
// pool exists (n >= 1); parallel otherwise.
PartitionSchedule choose_partition_schedule(std::size_t partitions, bool char_type_scheme,
                                            std::uint32_t tokenizer_states, const CoreSettings& settings);
// The partitions' start-order costs (the schedule starts the costliest
// first): a partition's tokens, times the grammar's terminals for partition
// 0 under the character-type scheme, whose structural tokens are read
// against every terminal's boundaries.
std::vector<std::size_t> partition_start_costs(std::vector<std::size_t> tokens, bool char_type_scheme,
                                               std::uint32_t terminals);
// The schedule's name in the driver's profile line: "serial_macro" when
// macro parallelism is disabled, "serial_profile_1t" for the profiling
// serial mode, "parallel" for both parallel modes.
const char* partition_schedule_name(PartitionSchedule schedule, const CoreSettings& settings);

namespace detail {

// One result or failure per item; the lowest index's failure is raised once
// every item below it has ended (those above stop early), so the error never
// depends on timing.
template <typename R>
struct ItemSlots {
  explicit ItemSlots(std::size_t n) : results(n), failures(n) {}
  std::vector<std::optional<R>> results;
  base::HeldFailures failures;

  template <typename F>
  void run(std::size_t i, F& build) {
    failures.run(i, [&] { fill(i, build); });
  }
  template <typename F>
  void fill(std::size_t i, F& build) {
    auto item = [&] { return build(i); };
    results[i].emplace(run_lane(item));
  }
  std::vector<R> take() {
    failures.rethrow_lowest();
    std::vector<R> out;
    out.reserve(results.size());
    for (std::optional<R>& r : results) out.push_back(std::move(*r));
    return out;
  }
};

// Items begin..end-1 in parallel on the current arena; none is cancelled,
// those above a failed one stop at their next check. `order`, when not
// empty, lists every item once, in the order they start (results keep their
// item's slot).
template <typename R, typename F>
void parallel_items(ItemSlots<R>& slots, std::size_t begin, std::size_t end, F& build,
                    std::span<const std::size_t> order = {}) {
  QUENLOR_INVARIANT(order.empty() || order.size() == end - begin,
                    "partition start order does not list every partition");
  base::parallel_items_holding_failures(
      slots.failures, begin, end, [&](std::size_t i) { slots.fill(i, build); }, order);
}

}  // namespace detail

// Runs `build(i)` for i = 0..n-1 by `schedule` and returns the results in
// partition order. P0-dedicated runs partition 0 on `p0_pool` (its nested
// parallel work stays there) while partitions 1..n-1 are a parallel map
// offered to the current arena; the forking thread, while it waits, runs
// pending work of its arena, that map included when nobody took it. A
// failing partition is raised once the partitions below it have ended, the
// lowest index winning; those above it stop at their next check.
//
// `sizes`, when it has n entries, is each partition's expected cost: the
// parallel schedules then start the costliest first (ties by index), so the
// largest build does not wait behind smaller ones that another thread could
// have taken. Only when the builds run moves; their results do not.
template <typename F>
std::vector<std::invoke_result_t<F&, std::size_t>> run_partition_schedule_on(PartitionSchedule schedule,
                                                                             tbb::task_arena* p0_pool, std::size_t n,
                                                                             F&& build,
                                                                             std::span<const std::size_t> sizes = {}) {
  using R = std::invoke_result_t<F&, std::size_t>;
  detail::ItemSlots<R> slots(n);
  const bool dedicated = schedule == PartitionSchedule::P0Dedicated && p0_pool != nullptr && n >= 1;
  std::vector<std::size_t> order;
  if (schedule != PartitionSchedule::Serial && sizes.size() == n) {
    for (std::size_t i = dedicated ? 1 : 0; i < n; ++i) order.push_back(i);
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return sizes[a] > sizes[b]; });
  }
  if (schedule == PartitionSchedule::Serial) {
    for (std::size_t i = 0; i < n; ++i) {
      slots.run(i, build);
      if (slots.failures.failed(i)) break;
    }
  } else if (dedicated) {
    // Both branches belong to one group: partition 0 is handed to the
    // dedicated pool, the rest offered to the current arena, and the wait
    // runs pending work of the current arena until both have ended.
    tbb::task_group_context context(tbb::task_group_context::isolated);
    tbb::task_group branches(context);
    p0_pool->enqueue(branches.defer([&] { slots.run(0, build); }));
    branches.run([&] { detail::parallel_items(slots, 1, n, build, order); });
    branches.wait();
  } else {
    detail::parallel_items(slots, 0, n, build, order);
  }
  return slots.take();
}

template <typename F>
std::vector<std::invoke_result_t<F&, std::size_t>> run_partition_schedule(PartitionSchedule schedule, std::size_t n,
                                                                          F&& build,
                                                                          std::span<const std::size_t> sizes = {}) {
  return run_partition_schedule_on(schedule, schedule == PartitionSchedule::P0Dedicated ? dedicated_p0_pool() : nullptr,
                                   n, std::forward<F>(build), sizes);
}

}  // namespace quenlor::terminal_dwa
