// The partition schedule and its dedicated partition-0 pool, and the
// profile join of a partition's paired branches.
#include "quenlor/terminal_dwa/schedule.h"
#include "quenlor/terminal_dwa/settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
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
      const CoreSettings settings = CoreSettings::read();
      EXPECT_EQ(compile_profile_uses_serial_partition_schedule(settings), c.serial) << label;
      ::testing::internal::CaptureStderr();
      const auto [a, b] =
          compile_profile_join("partition_l1_and_l2p_branches", settings, [] { return 1; }, [] { return 2; });
      const std::string err = ::testing::internal::GetCapturedStderr();
      EXPECT_EQ(a + b, 3);
      EXPECT_EQ(err.rfind("[quenlor/profile][macro_fanout] label=partition_l1_and_l2p_branches count=2 ", 0) == 0,
                c.line)
          << label << ": " << err;
    });
  }
  // Without a profile variable a one-thread pool keeps the parallel road.
  ScopedEnv no_profile("QUENLOR_PROFILE_COMPILE", std::nullopt);
  EXPECT_FALSE(one.execute([] { return compile_profile_uses_serial_partition_schedule(CoreSettings::read()); }));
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
    EXPECT_EQ(CoreSettings::read().p0_dedicated_max_tokenizer_states, expected) << value.value_or("<unset>");
  }
}

TEST(PartitionSchedule, Choice) {
  ScopedEnv compile("QUENLOR_PROFILE_COMPILE", std::nullopt);
  ScopedEnv summary("QUENLOR_PROFILE_COMPILE_SUMMARY", std::nullopt);
  {
    ScopedEnv disable("QUENLOR_DISABLE_MACRO_PARALLELISM", "1");
    const CoreSettings settings = CoreSettings::read();
    EXPECT_EQ(choose_partition_schedule(9, true, 10, settings), PartitionSchedule::Serial);
    EXPECT_STREQ(partition_schedule_name(PartitionSchedule::Serial, settings), "serial_macro");
  }
  ScopedEnv disable("QUENLOR_DISABLE_MACRO_PARALLELISM", std::nullopt);
  EXPECT_STREQ(partition_schedule_name(PartitionSchedule::Serial, CoreSettings::read()), "serial_profile_1t");
  EXPECT_STREQ(partition_schedule_name(PartitionSchedule::P0Dedicated, CoreSettings::read()), "parallel");
  // Other schemes, no partitions and large tokenizers never take the
  // dedicated pool; a state limit of 0 keeps every tokenizer off it.
  EXPECT_EQ(choose_partition_schedule(9, false, 10, CoreSettings::read()), PartitionSchedule::Parallel);
  EXPECT_EQ(choose_partition_schedule(0, true, 10, CoreSettings::read()), PartitionSchedule::Parallel);
  EXPECT_EQ(choose_partition_schedule(9, true, 385, CoreSettings::read()), PartitionSchedule::Parallel);
  ScopedEnv never("QUENLOR_P0_DEDICATED_MAX_TOKENIZER_STATES", "0");
  EXPECT_EQ(choose_partition_schedule(9, true, 1, CoreSettings::read()), PartitionSchedule::Parallel);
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

// With sizes the parallel schedules start the costliest partition first
// (partition 0 aside on its dedicated pool); results keep partition order.
TEST(PartitionSchedule, SizesStartTheCostliestFirstAndKeepResultsInOrder) {
  tbb::task_arena one(1);
  tbb::task_arena p0(1, 0);
  const std::vector<std::size_t> sizes{5, 9, 1, 9, 30};
  struct Case {
    PartitionSchedule mode;
    std::size_t first;
  };
  for (const Case c : {Case{PartitionSchedule::Serial, 0}, Case{PartitionSchedule::Parallel, 4},
                       Case{PartitionSchedule::P0Dedicated, 4}}) {
    std::mutex lock;
    std::vector<std::size_t> started;
    const std::vector<std::string> out = one.execute([&] {
      return run_partition_schedule_on(
          c.mode, &p0, sizes.size(),
          [&](std::size_t i) {
            if (i != 0 || c.mode != PartitionSchedule::P0Dedicated) {
              const std::lock_guard<std::mutex> hold(lock);
              started.push_back(i);
            }
            return "p" + std::to_string(i);
          },
          sizes);
    });
    ASSERT_EQ(out.size(), sizes.size());
    for (std::size_t i = 0; i < sizes.size(); ++i) EXPECT_EQ(out[i], "p" + std::to_string(i));
    ASSERT_FALSE(started.empty());
    EXPECT_EQ(started.front(), c.first);
  }
}

// Under the character-type scheme partition 0's cost grows with the
// terminals: a few leave the order by tokens, hundreds start it first; other
// schemes and partition 0 alone keep their tokens.
TEST(PartitionSchedule, StartCostsPutAManyTerminalStructuralPartitionFirst) {
  const std::vector<std::size_t> tokens{1519, 64983, 34729, 8291, 21};
  const struct {
    bool char_type;
    std::uint32_t terminals;
    std::vector<std::size_t> order;
  } cases[] = {
      {true, 12, {1, 2, 0, 3, 4}},
      {true, 374, {0, 1, 2, 3, 4}},
      {false, 374, {1, 2, 3, 0, 4}},
      {true, 0, {1, 2, 3, 0, 4}},
  };
  tbb::task_arena one(1);
  for (const auto& c : cases) {
    const std::vector<std::size_t> costs = partition_start_costs(tokens, c.char_type, c.terminals);
    std::vector<std::size_t> started;
    one.execute([&] {
      run_partition_schedule_on(
          PartitionSchedule::Parallel, nullptr, tokens.size(),
          [&](std::size_t i) {
            started.push_back(i);
            return i;
          },
          costs);
    });
    EXPECT_EQ(started, c.order) << c.char_type << " " << c.terminals;
  }
  EXPECT_EQ(partition_start_costs({}, true, 374), std::vector<std::size_t>{});
}

// On two threads the second thread's first partition is the second
// costliest, not whatever its share of the list begins with: the costliest
// holds its thread until another partition has started. The two threads take
// their items from the order before they record them, so which of the two
// is recorded first is the scheduler's.
TEST(PartitionSchedule, TheSecondThreadTakesTheSecondCostliest) {
  tbb::task_arena two(2);
  const std::vector<std::size_t> sizes{1, 9, 1, 8, 30, 2};
  std::mutex lock;
  std::vector<std::size_t> started;
  std::atomic<bool> second{false};
  two.execute([&] {
    run_partition_schedule_on(
        PartitionSchedule::Parallel, nullptr, sizes.size(),
        [&](std::size_t i) {
          {
            const std::lock_guard<std::mutex> hold(lock);
            started.push_back(i);
            if (started.size() == 2) second.store(true);
          }
          const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
          while (i == 4 && !second.load() && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
          return i;
        },
        sizes);
  });
  ASSERT_EQ(started.size(), sizes.size());
  EXPECT_EQ(std::min(started[0], started[1]), 1u);
  EXPECT_EQ(std::max(started[0], started[1]), 4u);
}

// Partitions 2 and 4 fail, 4 at once: the partitions below 2 end, those
// above may stop early, and 2's error is raised whatever ended first.
TEST(PartitionSchedule, TheLowestFailingPartitionIsRaisedAfterThoseBelowItEnded) {
  tbb::task_arena current(2);
  tbb::task_arena p0(2, 0);
  const std::vector<std::size_t> sizes{1, 1, 1, 1, 9, 1};
  for (const PartitionSchedule mode : {PartitionSchedule::Parallel, PartitionSchedule::P0Dedicated}) {
    std::vector<std::atomic<int>> finished(6);
    const std::string message = current.execute([&]() -> std::string {
      try {
        // Partition 4 is the largest: it starts (and fails) first.
        run_partition_schedule_on(
            mode, &p0, 6,
            [&](std::size_t i) {
              if (i == 4) fail_internal_invariant("partition 4 broke");
              std::this_thread::sleep_for(std::chrono::milliseconds(10));
              if (i == 2) fail_internal_invariant("partition 2 broke");
              finished[i].store(1);
              return i;
            },
            sizes);
      } catch (const InternalInvariantViolation& violation) {
        return violation.message();
      }
      return "none";
    });
    EXPECT_EQ(message, "partition 2 broke");
    EXPECT_EQ(finished[0].load() + finished[1].load(), 2);
  }
}

}  // namespace
}  // namespace quenlor::terminal_dwa
