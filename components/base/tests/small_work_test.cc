// Small loops stay on the calling thread in one call over the whole range;
// others go to oneTBB; either way every item is visited once, and a failure
// reaches the caller.
#include "quenlor/base/small_work.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

namespace quenlor::base {
namespace {

TEST(SmallWork, SizeAloneDecides) {
  struct Case {
    std::uint64_t items, ns;
    bool small;
  };
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (const Case& c : {Case{0, kMax, true}, Case{1, kMax, true}, Case{2, 0, true},
                        Case{kSmallWorkNs / 100, 100, true}, Case{kSmallWorkNs / 100 + 1, 100, false},
                        Case{2, kSmallWorkNs, false}, Case{kMax, 1, false}, Case{kMax, kMax, false}}) {
    EXPECT_EQ(is_small_work(c.items, c.ns), c.small) << c.items << " x " << c.ns;
  }
}

TEST(SmallWork, SmallLoopIsOneCallOnTheCallingThreadAndLargeLoopCoversEveryItem) {
  tbb::task_arena arena(4);
  arena.execute([] {
    const std::thread::id caller = std::this_thread::get_id();
    std::size_t calls = 0;
    parallel_for_unless_small(3, 40, 1, 100, [&](const tbb::blocked_range<std::size_t>& r) {
      ++calls;
      EXPECT_EQ(std::this_thread::get_id(), caller);
      EXPECT_EQ(r.begin(), 3u);
      EXPECT_EQ(r.end(), 40u);
    });
    EXPECT_EQ(calls, 1u);

    std::vector<int> seen(20000, 0);
    parallel_for_unless_small(0, seen.size(), 16, 1000, [&](const tbb::blocked_range<std::size_t>& r) {
      for (std::size_t i = r.begin(); i != r.end(); ++i) ++seen[i];
    });
    EXPECT_EQ(seen, std::vector<int>(seen.size(), 1));

    parallel_for_unless_small(5, 5, 1, 100, [](const auto&) { ADD_FAILURE() << "empty range ran"; });
  });
}

TEST(SmallWork, FailureReachesTheCallerOnBothRoads) {
  for (const std::uint64_t ns : {std::uint64_t{1}, kSmallWorkNs}) {
    EXPECT_THROW(parallel_for_unless_small(0, 64, 1, ns,
                                           [](const tbb::blocked_range<std::size_t>& r) {
                                             for (std::size_t i = r.begin(); i != r.end(); ++i) {
                                               if (i == 17) throw std::runtime_error("item 17");
                                             }
                                           }),
                 std::runtime_error);
  }
}

}  // namespace
}  // namespace quenlor::base
