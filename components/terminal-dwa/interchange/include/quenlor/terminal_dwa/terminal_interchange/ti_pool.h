// Running a step on the certification pool. A thread outside the pool hands
// the step over and blocks until it is done, so only the pool's own workers
// ("ti-cert-{i}") run it; a thread already in the pool runs it directly, so
// nested steps never wait on themselves. The step's exception reaches the
// caller either way.
#pragma once

#include <exception>
#include <future>
#include <utility>

#include <oneapi/tbb/task_arena.h>

namespace quenlor::terminal_dwa::terminal_interchange {

template <typename F>
void run_in_ti_pool(tbb::task_arena& pool, F&& step) {
  // oneTBB names no arena identity; a thread inside an arena as wide as the
  // pool may be one of its workers and runs the step there, which is always
  // safe (at worst it joins the pool); only a thread surely outside blocks.
  const bool maybe_inside = tbb::this_task_arena::current_thread_index() != tbb::task_arena::not_initialized &&
                            tbb::this_task_arena::max_concurrency() == pool.max_concurrency();
  if (maybe_inside) {
    pool.execute(std::forward<F>(step));
    return;
  }
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  pool.enqueue([&] {
    try {
      step();
      done.set_value();
    } catch (...) {
      done.set_exception(std::current_exception());
    }
  });
  finished.get();
}

}  // namespace quenlor::terminal_dwa::terminal_interchange
