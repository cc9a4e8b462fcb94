// Held failures: every item runs to its end, nested loops included, and the
// lowest failing item's error is the one raised.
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

namespace quenlor::base {
namespace {

// Items 3 and 7 fail, 7 at once and 3 late; the others each run a nested
// loop of 1,000 steps. A plain loop would cancel the nested loops still
// running once 7 throws, and would raise 7's error.
TEST(HeldFailures, EveryItemEndsAndTheLowestFailureIsRaised) {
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
    for (std::size_t i = 0; i < kItems; ++i) {
      if (i != 3 && i != 7) EXPECT_EQ(steps[i].load(), 1000) << "item " << i;
    }
  }
}

TEST(HeldFailures, SlotsOfASubrangeAndNoFailure) {
  HeldFailures failures(6);
  std::vector<int> seen(6, 0);
  parallel_items_holding_failures(failures, 2, 6, [&](std::size_t i) {
    seen[i] = 1;
    if (i == 4) throw std::runtime_error("four");
  });
  EXPECT_EQ(seen, (std::vector<int>{0, 0, 1, 1, 1, 1}));
  EXPECT_TRUE(failures.failed(4));
  EXPECT_FALSE(failures.failed(5));
  EXPECT_THROW(failures.rethrow_lowest(), std::runtime_error);
  EXPECT_NO_THROW(parallel_for_holding_failures(0, [](std::size_t) { throw std::runtime_error("never"); }));
}

}  // namespace
}  // namespace quenlor::base
