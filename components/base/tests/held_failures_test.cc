// Held failures: the items below the lowest failure run to their end, nested
// loops included, those above stop at their next check, and the lowest
// failing item's error is the one raised.
#include "quenlor/base/held_failures.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

namespace quenlor::base {
namespace {

// Items 3 and 7 fail, 7 at once and 3 late; the others each run a nested
// loop of 1,000 steps. A plain loop would cancel the nested loops still
// running once 7 throws, and would raise 7's error. Items below 3 never stop.
TEST(HeldFailures, ItemsBelowTheLowestFailureEndAndItsErrorIsRaised) {
  for (int round = 0; round < 20; ++round) {
    constexpr std::size_t kItems = 12;
    std::vector<std::atomic<int>> steps(kItems);
    std::string raised;
    try {
      parallel_for_holding_failures(kItems, [&](std::size_t i) {
        if (i == 7) throw std::runtime_error("item 7");
        if (i == 3) {
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
          throw std::runtime_error("item 3");
        }
        tbb::parallel_for(0, 1000, [&](int) { steps[i].fetch_add(1, std::memory_order_relaxed); });
      });
    } catch (const std::runtime_error& e) {
      raised = e.what();
    }
    EXPECT_EQ(raised, "item 3");
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(steps[i].load(), 1000) << "item " << i;
    // An item is whole or stopped before its nested loop: never cut inside it.
    for (std::size_t i = 4; i < kItems; ++i) {
      if (i != 7) EXPECT_TRUE(steps[i].load() == 0 || steps[i].load() == 1000) << "item " << i;
    }
  }
}

// Item 0 fails at once; the others would run for seconds, checking between
// steps: they stop at their next check, and item 0's error is raised.
TEST(HeldFailures, ItemsAboveAFailureStopAtTheirNextCheck) {
  constexpr std::size_t kItems = 6;
  std::vector<std::atomic<int>> steps(kItems);
  std::string raised;
  try {
    parallel_for_holding_failures(kItems, [&](std::size_t i) {
      if (i == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        throw std::runtime_error("item 0");
      }
      for (int step = 0; step < 10000; ++step) {
        stop_if_an_earlier_item_failed();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        steps[i].fetch_add(1, std::memory_order_relaxed);
      }
    });
  } catch (const std::runtime_error& e) {
    raised = e.what();
  }
  EXPECT_EQ(raised, "item 0");
  for (std::size_t i = 1; i < kItems; ++i) EXPECT_LT(steps[i].load(), 10000) << "item " << i;
}

// A loop inside an item stops when an earlier item of the enclosing loop
// failed; the enclosing loop raises that failure, not the stop.
TEST(HeldFailures, ANestedLoopStopsForAnEnclosingFailure) {
  std::atomic<int> inner_steps{0};
  std::string raised;
  try {
    parallel_for_holding_failures(2, [&](std::size_t i) {
      if (i == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        throw std::runtime_error("outer 0");
      }
      parallel_for_holding_failures(2, [&](std::size_t) {
        for (int step = 0; step < 10000; ++step) {
          stop_if_an_earlier_item_failed();
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          inner_steps.fetch_add(1, std::memory_order_relaxed);
        }
      });
    });
  } catch (const std::runtime_error& e) {
    raised = e.what();
  }
  EXPECT_EQ(raised, "outer 0");
  EXPECT_LT(inner_steps.load(), 10000);
  // Outside any loop the check does nothing.
  EXPECT_NO_THROW(stop_if_an_earlier_item_failed());
}

TEST(HeldFailures, SlotsOfASubrangeAndNoFailure) {
  HeldFailures failures(6);
  std::vector<int> seen(6, 0);
  parallel_items_holding_failures(failures, 2, 6, [&](std::size_t i) {
    seen[i] = 1;
    if (i == 5) throw std::runtime_error("five");
  });
  EXPECT_EQ(seen, (std::vector<int>{0, 0, 1, 1, 1, 1}));
  EXPECT_TRUE(failures.failed(5));
  EXPECT_FALSE(failures.failed(4));
  EXPECT_THROW(failures.rethrow_lowest(), std::runtime_error);
  EXPECT_NO_THROW(parallel_for_holding_failures(0, [](std::size_t) { throw std::runtime_error("never"); }));
}

// An order decides only when items start: on one thread they start as
// listed, and the failure raised is still the lowest item's, not the first
// to fail.
TEST(HeldFailures, AnOrderSetsTheStartNotTheFailureRaised) {
  const std::vector<std::size_t> order{3, 0, 2, 1};
  std::vector<std::size_t> started;
  std::string raised;
  tbb::task_arena one_thread(1);
  one_thread.execute([&] {
    try {
      parallel_for_holding_failures(order.size(), [&](std::size_t i) {
        started.push_back(i);
        if (i == 1 || i == 3) throw std::runtime_error("item " + std::to_string(i));
      }, order);
    } catch (const std::runtime_error& e) {
      raised = e.what();
    }
  });
  EXPECT_EQ(started, order);
  EXPECT_EQ(raised, "item 1");
}

}  // namespace
}  // namespace quenlor::base
