// Compile pools: the sizing rule, the macro-parallelism switch, the fan-out
// report of sequential joins, failures raised on pool threads, and the
// serial road of a forked child.
#include "quenlor/compile_context/pools.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>

#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "quenlor/invariant/testing/thrown_message.h"

namespace quenlor::compile_context {
namespace {

using test_support::ScopedEnv;
using namespace fork_safe;

TEST(CompilePoolSize, FollowsTheThreeRules) {
  struct Case {
    std::optional<std::string> compile_threads;
    std::optional<std::string> process_pool_threads;
    std::optional<std::size_t> hardware;
    std::optional<std::size_t> expected;
  };
  const std::string thirty_digits(30, '9');
  const std::vector<Case> cases = {
      {" 4 ", std::nullopt, 16, 4},
      {"+4", std::nullopt, 16, 4},
      {"\t12\n", std::nullopt, 16, 12},  // more than 10 when asked for
      {"0", std::nullopt, 16, 10},
      {"-4", std::nullopt, 16, 10},
      {"4x", std::nullopt, 16, 10},
      {"", std::nullopt, 16, 10},
      {thirty_digits, std::nullopt, 16, 10},
      {"+", std::nullopt, 6, 6},
      {std::nullopt, "3", 16, std::nullopt},
      {"2", "3", 16, 2},
      {std::nullopt, "0", 16, 10},
      {std::nullopt, std::nullopt, 1, std::nullopt},
      {std::nullopt, std::nullopt, 2, 2},
      {std::nullopt, std::nullopt, 6, 6},
      {std::nullopt, std::nullopt, 64, 10},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto as_view = [](const std::optional<std::string>& s) {
      return s ? std::optional<std::string_view>(*s) : std::nullopt;
    };
    EXPECT_EQ(compile_pool_size(as_view(c.compile_threads), as_view(c.process_pool_threads), c.hardware), c.expected)
        << (c.compile_threads ? *c.compile_threads : "<unset>");
  }
}

TEST(MacroParallelism, SwitchIsFalsyOffAndReadAtEachCall) {
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {std::nullopt, false}, {"OFF", false}, {" false ", false}, {"0", false}, {"", false},
      {"1", true},           {"yes", true},  {"2", true},        {"disable", true},
  };
  for (const auto& [value, expected] : cases) {
    ScopedEnv env("QUENLOR_DISABLE_MACRO_PARALLELISM", value);
    EXPECT_EQ(macro_parallelism_disabled(), expected) << (value ? *value : "<unset>");
  }
}

TEST(MacroFanout, ReportLineFigures) {
  ScopedEnv disabled("QUENLOR_DISABLE_MACRO_PARALLELISM", "1");
  ScopedEnv compose("QUENLOR_PROFILE_COMPOSE", "");
  ScopedEnv compile("QUENLOR_PROFILE_COMPILE", std::nullopt);
  ScopedEnv summary("QUENLOR_PROFILE_COMPILE_SUMMARY", std::nullopt);
  const struct {
    std::vector<double> items;
    std::string expected;
  } cases[] = {
      {{30.0, 10.0},
       "label=L count=2 total_work_ms=40.000 max_item_ms=30.000 mean_ms=20.000 p50_ms=20.000 p90_ms=30.000 "
       "ideal_parallelism=1.33"},
      {{0.0, 0.0},
       "label=L count=2 total_work_ms=0.000 max_item_ms=0.000 mean_ms=0.000 p50_ms=0.000 p90_ms=0.000 "
       "ideal_parallelism=0.00"},
      {{5.0, 1.0, 3.0},
       "label=L count=3 total_work_ms=9.000 max_item_ms=5.000 mean_ms=3.000 p50_ms=3.000 p90_ms=5.000 "
       "ideal_parallelism=1.80"},
      {{1.0, 3.0},
       "label=L count=2 total_work_ms=4.000 max_item_ms=3.000 mean_ms=2.000 p50_ms=2.000 p90_ms=3.000 "
       "ideal_parallelism=1.33"},
      {{0.0},
       "label=L count=1 total_work_ms=0.000 max_item_ms=0.000 mean_ms=0.000 p50_ms=0.000 p90_ms=0.000 "
       "ideal_parallelism=0.00"},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
       "label=L count=10 total_work_ms=55.000 max_item_ms=10.000 mean_ms=5.500 p50_ms=5.500 p90_ms=9.000 "
       "ideal_parallelism=5.50"},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    report_macro_item_timings("L", c.items);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[quenlor/profile][macro_fanout] " + c.expected + "\n");
  }
  ::testing::internal::CaptureStderr();
  report_macro_item_timings("L", {});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(MacroFanout, PrintedOnlyForJoinsMadeSequentialByTheSwitch) {
  ScopedEnv summary("QUENLOR_PROFILE_COMPILE_SUMMARY", "0");  // presence is enough
  {
    ScopedEnv disabled("QUENLOR_DISABLE_MACRO_PARALLELISM", "on");
    std::vector<int> order;
    ::testing::internal::CaptureStderr();
    const auto [a, b] = macro_join(
        "dynamic_table_and_vocab", [&] { order.push_back(1); return 7; }, [&] { order.push_back(2); });
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_EQ(a, 7);
    (void)b;
    EXPECT_EQ(err.rfind("[quenlor/profile][macro_fanout] label=dynamic_table_and_vocab count=2 ", 0), 0u) << err;
  }
  {
    ScopedEnv enabled("QUENLOR_DISABLE_MACRO_PARALLELISM", std::nullopt);
    std::vector<int> order;
    ::testing::internal::CaptureStderr();
    macro_join_if(false, "x", [&] { order.push_back(1); }, [&] { order.push_back(2); });
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
  }
  {
    ScopedEnv unset_profile("QUENLOR_PROFILE_COMPILE_SUMMARY", std::nullopt);
    ScopedEnv disabled("QUENLOR_DISABLE_MACRO_PARALLELISM", "1");
    ::testing::internal::CaptureStderr();
    macro_join("x", [] {}, [] {});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  }
}

// Waits (bounded) until `flag` is set, so a lane can give its sibling time
// to be stolen by another worker.
void wait_for(const std::atomic<bool>& flag) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!flag.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
}

// The message of the internal invariant violation `work` raises, or "none".
template <typename F>
std::string invariant_message(F&& work) {
  return test_support::thrown_message<InternalInvariantViolation>(work, "none");
}

TEST(MacroJoin, FailureOnAPoolThreadSurfacesAfterTheOtherLaneFinished) {
  ScopedEnv enabled("QUENLOR_DISABLE_MACRO_PARALLELISM", std::nullopt);
  tbb::task_arena arena(4);
  for (const bool failing_first : {false, true}) {
    std::atomic<bool> second_started{false};
    std::atomic<bool> other_finished{false};
    const std::string message = arena.execute([&] {
      return invariant_message([&] {
        macro_join(
            "lanes",
            [&] {
              wait_for(second_started);
              if (failing_first) fail_internal_invariant("first lane broke");
              std::this_thread::sleep_for(std::chrono::milliseconds(20));
              other_finished = true;
            },
            [&] {
              second_started = true;
              if (!failing_first) fail_internal_invariant("second lane broke");
              std::this_thread::sleep_for(std::chrono::milliseconds(20));
              other_finished = true;
            });
      });
    });
    EXPECT_EQ(message, failing_first ? "first lane broke" : "second lane broke");
    EXPECT_TRUE(other_finished.load());
  }
}

// On a one-slot arena the second lane waits in the caller's queue until the
// first has ended: once the first has failed it is never started.
TEST(MacroJoin, SecondLaneNotYetStartedIsDroppedWhenTheFirstFails) {
  ScopedEnv enabled("QUENLOR_DISABLE_MACRO_PARALLELISM", std::nullopt);
  tbb::task_arena one_slot(1);
  for (const bool failing_first : {true, false}) {
    bool second_ran = false;
    const std::string message = one_slot.execute([&] {
      return invariant_message([&] {
        macro_join(
            "lanes",
            [&] {
              if (failing_first) fail_internal_invariant("first lane broke");
            },
            [&] { second_ran = true; });
      });
    });
    EXPECT_EQ(message, failing_first ? "first lane broke" : "none");
    EXPECT_EQ(second_ran, !failing_first);
  }
}

TEST(MacroJoin, BothLanesFailingRaisesTheFirstLanesFailure) {
  ScopedEnv enabled("QUENLOR_DISABLE_MACRO_PARALLELISM", std::nullopt);
  try {
    macro_join(
        "lanes", [] { fail_compilation_resource_limit("first"); }, [] { fail_internal_invariant("second"); });
    FAIL() << "no failure raised";
  } catch (const CompilationResourceLimit& limit) {
    EXPECT_EQ(limit.message(), "first");
  }
}

// A join that names the second lane's failure the winner raises it whoever
// else failed, and always runs the second lane: the first's failure stops
// it neither in parallel nor in order.
TEST(MacroJoin, SecondLaneFailureWinsWhenTheJoinSaysSo) {
  struct Case {
    bool first_fails, second_fails;
    const char* raised;
  };
  const Case cases[] = {
      {true, true, "second lane broke"},
      {true, false, "first lane broke"},
      {false, true, "second lane broke"},
      {false, false, "none"},
  };
  for (const char* disabled : {static_cast<const char*>(nullptr), "1"}) {
    ScopedEnv macro("QUENLOR_DISABLE_MACRO_PARALLELISM", disabled);
    for (const Case& c : cases) {
      for (int slots : {1, 4}) {
        bool second_ran = false;
        const std::string message = tbb::task_arena(slots).execute([&] {
          return invariant_message([&] {
            macro_join(
                "lanes",
                [&] {
                  if (c.first_fails) fail_internal_invariant("first lane broke");
                },
                [&] {
                  second_ran = true;
                  if (c.second_fails) fail_internal_invariant("second lane broke");
                },
                JoinFailure::kSecondWins);
          });
        });
        EXPECT_EQ(message, c.raised) << c.first_fails << c.second_fails << slots;
        EXPECT_TRUE(second_ran);
      }
    }
  }
}

TEST(CompilePool, PlacementRunsWorkAndPropagatesFailures) {
  EXPECT_EQ(run_with_compile_thread_pool([] { return 41 + 1; }), 42);
  // Work placed from inside the pool runs inline on the same thread.
  const auto threads = run_with_compile_thread_pool([] {
    const auto outer = std::this_thread::get_id();
    return std::pair{outer, run_with_compile_thread_pool([] { return std::this_thread::get_id(); })};
  });
  EXPECT_EQ(threads.first, threads.second);
  EXPECT_EQ(invariant_message([] { run_with_compile_thread_pool([] { fail_internal_invariant("pool broke"); }); }),
            "pool broke");

  ASSERT_NE(SINGLE_THREAD_COMPILE_POOL.get(), nullptr);
  EXPECT_EQ(run_on_pool(SINGLE_THREAD_COMPILE_POOL, [] { return tbb::this_task_arena::max_concurrency(); }), 1);
  // The same cell value on every call.
  EXPECT_EQ(COMPILE_THREAD_POOL.get(), COMPILE_THREAD_POOL.get());
}

// What the fork-safe calls give, as one comparable value. Each piece of the
// simple partitioner's cut is recorded, so a child can be held to the cut in
// range order.
struct ForkSafeResults {
  long range_sum = 0, index_sum = 0, step_sum = 0;  // the three loop forms
  long reduced = 0, folded = 0;                      // the two reduce forms
  std::vector<int> sorted;
  std::vector<int> invoked;
  int once_runs = 0;
  int isolated = 0;
  std::pair<int, int> lanes;
  bool operator==(const ForkSafeResults&) const = default;
};

ForkSafeResults fork_safe_results(std::vector<std::pair<int, int>>* pieces) {
  ForkSafeResults out;
  std::atomic<long> range_sum{0}, index_sum{0}, step_sum{0};
  parallel_for(tbb::blocked_range<int>(0, 5000), [&](const tbb::blocked_range<int>& r) {
    for (int i = r.begin(); i != r.end(); ++i) range_sum += i;
  });
  parallel_for(0, 3000, [&](int i) { index_sum += 3 * i; });
  parallel_for(7, 3001, 5, [&](int i) { step_sum += i; });
  std::mutex mutex;
  tbb::task_group_context context(tbb::task_group_context::isolated);
  parallel_for(
      tbb::blocked_range<int>(0, 1000, 64),
      [&](const tbb::blocked_range<int>& r) {
        const std::lock_guard lock(mutex);
        if (pieces != nullptr) pieces->emplace_back(r.begin(), r.end());
      },
      tbb::simple_partitioner(), context);
  out.range_sum = range_sum;
  out.index_sum = index_sum;
  out.step_sum = step_sum;
  out.reduced = parallel_reduce(
      tbb::blocked_range<int>(0, 4000), 0L,
      [](const tbb::blocked_range<int>& r, long acc) {
        for (int i = r.begin(); i != r.end(); ++i) acc += i % 7;
        return acc;
      },
      std::plus<long>());
  struct Fold {
    long total = 0;
    Fold() = default;
    Fold(Fold&, tbb::split) {}
    void operator()(const tbb::blocked_range<int>& r) {
      for (int i = r.begin(); i != r.end(); ++i) total += i ^ 5;
    }
    void join(const Fold& other) { total += other.total; }
  } fold;
  parallel_reduce(tbb::blocked_range<int>(0, 4000, 16), fold, tbb::simple_partitioner());
  out.folded = fold.total;
  out.sorted.resize(3000);
  for (int i = 0; i < 3000; ++i) out.sorted[i] = (i * 7919) % 3001;
  parallel_sort(out.sorted.begin(), out.sorted.end(), std::greater<int>());
  std::array<int, 3> slots{};
  std::atomic<int> turn{0};
  parallel_invoke([&] { slots[0] = turn++; }, [&] { slots[1] = turn++; }, [&] { slots[2] = turn++; });
  out.invoked.assign(slots.begin(), slots.end());
  std::ranges::sort(out.invoked);  // in a parent the order is the scheduler's
  OnceFlag once;
  for (int round = 0; round < 3; ++round) {
    try {
      call_once(once, [&] {
        if (++out.once_runs == 1) throw std::runtime_error("the first try fails");
      });
    } catch (const std::runtime_error&) {
    }
  }
  out.isolated = isolate([] { return 41; }) + 1;
  const auto [a, b] = macro_join("lanes", [] { return 1; }, [] { return 2; });
  out.lanes = {a, b};
  return out;
}

// A child forked after the pools ran calls no oneTBB: from the forking
// thread, from threads it starts, side by side, and in a grandchild, every
// fork-safe call gives the parent's results, one thread wide, with a
// simple partitioner's pieces in range order. A hang is ended by the alarm
// and fails the test.
TEST(ForkedChild, RunsEveryParallelCallInlineWithTheParentsResults) {
  const ForkSafeResults expected = run_with_compile_thread_pool([] { return fork_safe_results(nullptr); });
  EXPECT_EQ(expected.once_runs, 2);
  EXPECT_EQ(expected.isolated, 42);
  EXPECT_TRUE(std::ranges::is_sorted(expected.sorted, std::greater<int>()));
  ASSERT_FALSE(in_forked_child());
  const auto checks = [&] {
    int failed = 0;
    std::vector<std::pair<int, int>> pieces;
    failed |= (run_with_compile_thread_pool([&] { return fork_safe_results(&pieces); }) != expected) << 1;
    // In range order, none left out, each no longer divisible: halving
    // [0, 1000) down to the grain of 64 leaves pieces of 62 and 63.
    int at = 0;
    for (const auto& [begin, end] : pieces) {
      failed |= (begin != at || end - begin > 64 || end - begin < 62) << 2;
      at = end;
    }
    failed |= (at != 1000) << 2;
    failed |= (max_concurrency() != 1 || current_thread_index() != 0 || default_concurrency() != 1) << 3;
    return failed;
  };
  const auto on_new_threads = [&](int count) {
    std::vector<int> codes(count, 0);
    std::vector<std::thread> threads;
    for (int k = 0; k < count; ++k) threads.emplace_back([&, k] { codes[k] = checks(); });
    for (std::thread& thread : threads) thread.join();
    int failed = 0;
    for (const int code : codes) failed |= code;
    return failed;
  };
  const auto wait_for = [](pid_t pid) {
    int status = 0;
    return pid >= 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };
  // Forked by the thread that compiled, and by one that never called oneTBB.
  for (const bool from_new_thread : {false, true}) {
    pid_t child = -1;
    const auto fork_child = [&] {
      child = fork();
      if (child != 0) return;
      alarm(60);
      int failed = !in_forked_child() || COMPILE_THREAD_POOL.get() != nullptr ||
                   SINGLE_THREAD_COMPILE_POOL.get() != nullptr || dedicated_p0_pool() != nullptr;
      failed |= checks() | on_new_threads(1) | on_new_threads(3);
      const pid_t grandchild = fork();
      if (grandchild == 0) _exit(on_new_threads(2) | checks());
      failed |= !wait_for(grandchild) << 4;
      _exit(failed);
    };
    if (from_new_thread) {
      std::thread(fork_child).join();
    } else {
      fork_child();
    }
    ASSERT_GE(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child was ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "forked from a new thread: " << from_new_thread;
  }
}

}  // namespace
}  // namespace quenlor::compile_context

