// Abseil's hash tables after an allocation that throws: the table stays as it
// was, usable and destructible (the distribution's release aborted in the
// destructor, killing the interpreter where a MemoryError should reach it).
#include <cstddef>
#include <memory>
#include <new>
#include <utility>

#include <gtest/gtest.h>

#include "absl/container/flat_hash_map.h"
#include "absl/container/node_hash_set.h"

namespace {

int allocations_left = 0;

template <class T>
struct RunsOut {
  using value_type = T;
  RunsOut() = default;
  template <class U>
  RunsOut(const RunsOut<U>&) {}
  T* allocate(std::size_t n) {
    if (allocations_left-- <= 0) throw std::bad_alloc();
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, std::size_t n) { std::allocator<T>().deallocate(p, n); }
  template <class U>
  bool operator==(const RunsOut<U>&) const {
    return true;
  }
};

using Map = absl::flat_hash_map<int, int, absl::Hash<int>, std::equal_to<int>, RunsOut<std::pair<const int, int>>>;
using NodeSet = absl::node_hash_set<int, absl::Hash<int>, std::equal_to<int>, RunsOut<int>>;

TEST(AbslHashAllocation, AFailedGrowthLeavesTheTableAsItWas) {
  for (const int held : {0, 1, 7, 100}) {
    allocations_left = 1 << 20;
    Map map;
    for (int i = 0; i < held; ++i) map.emplace(i, i);
    const std::size_t capacity = map.capacity();
    allocations_left = 0;
    EXPECT_THROW(map.reserve(4 * capacity + 64), std::bad_alloc) << held;
    EXPECT_THROW(
        {
          for (int i = held; i < held + 4 * static_cast<int>(capacity) + 64; ++i) map.emplace(i, i);
        },
        std::bad_alloc)
        << held;
    allocations_left = 1 << 20;
    EXPECT_EQ(map.capacity(), capacity) << held;
    for (int i = 0; i < held; ++i) EXPECT_EQ(map.at(i), i) << held;
    map.emplace(-1, -1);
    EXPECT_EQ(map.at(-1), -1);
  }
  allocations_left = 1 << 20;
  NodeSet set{1, 2, 3};
  allocations_left = 0;
  EXPECT_THROW(set.reserve(1000), std::bad_alloc);
  allocations_left = 1 << 20;
  EXPECT_TRUE(set.contains(2));
}

}  // namespace
