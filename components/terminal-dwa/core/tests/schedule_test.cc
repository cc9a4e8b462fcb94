// Compile pools: the sizing rule, the macro-parallelism switch, the fan-out
// report of sequential joins, and failures raised on pool threads; the
// partition schedule and its dedicated partition-0 pool.
#include "quenlor/terminal_dwa/schedule.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include "quenlor/invariant/invariant.h"
#include "quenlor/invariant/testing/scoped_env.h"

namespace quenlor::terminal_dwa {
namespace {

using test_support::ScopedEnv;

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
  try {
    work();
  } catch (const InternalInvariantViolation& violation) {
    return violation.message();
  }
  return "none";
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

TEST(CompileProfileJoin, SerialUnderTheSwitchOrWhenProfilingOnOneThread) {
  ScopedEnv compile("QUENLOR_PROFILE_COMPILE", "");
  ScopedEnv summary("QUENLOR_PROFILE_COMPILE_SUMMARY", std::nullopt);
  ScopedEnv compose("QUENLOR_PROFILE_COMPOSE", std::nullopt);
  tbb::task_arena wide(4);
  tbb::task_arena one(1);
  struct Case {
    std::optional<std::string> disable;
    tbb::task_arena* arena;
    bool serial;
    bool line;
  };
  const Case cases[] = {
      {" OFF ", &wide, false, false}, {std::nullopt, &wide, false, false}, {"1", &wide, true, true},
      {"yes", &wide, true, true},     {"anything", &wide, true, true},     {std::nullopt, &one, true, false},
  };
  for (const Case& c : cases) {
    ScopedEnv disable("QUENLOR_DISABLE_MACRO_PARALLELISM", c.disable);
    const std::string label = c.disable.value_or("<unset>");
    c.arena->execute([&] {
      EXPECT_EQ(compile_profile_uses_serial_partition_schedule(), c.serial) << label;
      ::testing::internal::CaptureStderr();
      const auto [a, b] = compile_profile_join("partition_l1_and_l2p_branches", [] { return 1; }, [] { return 2; });
      const std::string err = ::testing::internal::GetCapturedStderr();
      EXPECT_EQ(a + b, 3);
      EXPECT_EQ(err.rfind("[quenlor/profile][macro_fanout] label=partition_l1_and_l2p_branches count=2 ", 0) == 0,
                c.line)
          << label << ": " << err;
    });
  }
  // Without a profile variable a one-thread pool keeps the parallel road.
  ScopedEnv no_profile("QUENLOR_PROFILE_COMPILE", std::nullopt);
  EXPECT_FALSE(one.execute([] { return compile_profile_uses_serial_partition_schedule(); }));
}

TEST(DedicatedP0Pool, ThreadCountAndStateLimitRules) {
  const struct {
    std::optional<std::string> value;
    std::size_t current;
    std::optional<std::size_t> expected;
  } counts[] = {
      {std::nullopt, 8, 2}, {std::nullopt, 7, std::nullopt}, {"+3", 1, 3},          {" 3 ", 8, 3},
      {"0", 8, std::nullopt}, {"-1", 8, std::nullopt},       {"3x", 8, std::nullopt}, {"+", 8, std::nullopt},
  };
  for (const auto& c : counts) {
    const auto value = c.value ? std::optional<std::string_view>(*c.value) : std::nullopt;
    EXPECT_EQ(p0_dedicated_thread_count(value, c.current), c.expected) << c.value.value_or("<unset>") << c.current;
  }
  const std::pair<std::optional<std::string>, std::uint32_t> states[] = {
      {std::nullopt, 384}, {"+500", 500}, {" 500 ", 500}, {"abc", 384}, {"99999999999", 384}, {"0", 0},
  };
  for (const auto& [value, expected] : states) {
    ScopedEnv env("QUENLOR_P0_DEDICATED_MAX_TOKENIZER_STATES", value);
    EXPECT_EQ(p0_dedicated_max_tokenizer_states(), expected) << value.value_or("<unset>");
  }
}

TEST(PartitionSchedule, Choice) {
  ScopedEnv compile("QUENLOR_PROFILE_COMPILE", std::nullopt);
  ScopedEnv summary("QUENLOR_PROFILE_COMPILE_SUMMARY", std::nullopt);
  {
    ScopedEnv disable("QUENLOR_DISABLE_MACRO_PARALLELISM", "1");
    EXPECT_EQ(choose_partition_schedule(9, true, 10), PartitionSchedule::Serial);
    EXPECT_STREQ(partition_schedule_name(PartitionSchedule::Serial), "serial_macro");
  }
  ScopedEnv disable("QUENLOR_DISABLE_MACRO_PARALLELISM", std::nullopt);
  EXPECT_STREQ(partition_schedule_name(PartitionSchedule::Serial), "serial_profile_1t");
  EXPECT_STREQ(partition_schedule_name(PartitionSchedule::P0Dedicated), "parallel");
  // Other schemes, no partitions and large tokenizers never take the
  // dedicated pool; a state limit of 0 keeps every tokenizer off it.
  EXPECT_EQ(choose_partition_schedule(9, false, 10), PartitionSchedule::Parallel);
  EXPECT_EQ(choose_partition_schedule(0, true, 10), PartitionSchedule::Parallel);
  EXPECT_EQ(choose_partition_schedule(9, true, 385), PartitionSchedule::Parallel);
  ScopedEnv never("QUENLOR_P0_DEDICATED_MAX_TOKENIZER_STATES", "0");
  EXPECT_EQ(choose_partition_schedule(9, true, 1), PartitionSchedule::Parallel);
}

TEST(PartitionSchedule, EveryModeGivesOneResultPerPartitionInOrder) {
  tbb::task_arena current(2);
  tbb::task_arena p0(2, 0);
  for (const PartitionSchedule mode :
       {PartitionSchedule::Serial, PartitionSchedule::Parallel, PartitionSchedule::P0Dedicated}) {
    for (const std::size_t n : {0u, 1u, 2u, 13u}) {
      const std::vector<std::string> out = current.execute([&] {
        return run_partition_schedule_on(mode, &p0, n, [](std::size_t i) { return "p" + std::to_string(i); });
      });
      ASSERT_EQ(out.size(), n);
      for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(out[i], "p" + std::to_string(i));
    }
  }
}

TEST(PartitionSchedule, PartitionZeroAndItsNestedWorkStayOnTheDedicatedPool) {
  tbb::task_arena current(3);
  tbb::task_arena p0(2, 0);
  std::atomic<int> nested{0};
  std::atomic<bool> p0_outside{false};
  const std::vector<int> out = current.execute([&] {
    return run_partition_schedule_on(PartitionSchedule::P0Dedicated, &p0, 5, [&](std::size_t i) {
      if (i != 0) return static_cast<int>(i);
      if (tbb::this_task_arena::max_concurrency() != 2 || tbb::this_task_arena::current_thread_index() < 0) {
        p0_outside = true;
      }
      tbb::parallel_for(0, 64, [&](int) {
        // Nested work sees the dedicated arena: its slots, not the caller's.
        const int slot = tbb::this_task_arena::current_thread_index();
        if (slot < 0 || slot >= 2) p0_outside = true;
        nested.fetch_add(1);
      });
      return 100;
    });
  });
  EXPECT_EQ(out, (std::vector<int>{100, 1, 2, 3, 4}));
  EXPECT_EQ(nested.load(), 64);
  EXPECT_FALSE(p0_outside.load());
}

TEST(PartitionSchedule, TheForkingThreadBuildsTheRestWhilePartitionZeroRuns) {
  // A one-thread arena: only the forking thread can build partitions 1..4,
  // and partition 0 waits until they are built.
  tbb::task_arena current(1);
  tbb::task_arena p0(2, 0);
  std::atomic<int> rest_built{0};
  const std::vector<bool> out = current.execute([&] {
    return run_partition_schedule_on(PartitionSchedule::P0Dedicated, &p0, 5, [&](std::size_t i) {
      if (i != 0) {
        rest_built.fetch_add(1);
        return true;
      }
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (rest_built.load() < 4 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
      return rest_built.load() == 4;
    });
  });
  EXPECT_EQ(out, std::vector<bool>(5, true));
}

TEST(PartitionSchedule, AFailingPartitionIsRaisedAfterEveryOtherEnded) {
  tbb::task_arena current(2);
  tbb::task_arena p0(2, 0);
  for (const PartitionSchedule mode : {PartitionSchedule::Parallel, PartitionSchedule::P0Dedicated}) {
    std::atomic<int> finished{0};
    const std::string message = current.execute([&] {
      return invariant_message([&] {
        run_partition_schedule_on(mode, &p0, 6, [&](std::size_t i) {
          if (i == 0 || i == 4) fail_internal_invariant("partition " + std::to_string(i) + " broke");
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          finished.fetch_add(1);
          return i;
        });
      });
    });
    // The lowest failing index wins, whatever ended first.
    EXPECT_EQ(message, "partition 0 broke");
    EXPECT_EQ(finished.load(), 4);
  }
}

}  // namespace
}  // namespace quenlor::terminal_dwa
