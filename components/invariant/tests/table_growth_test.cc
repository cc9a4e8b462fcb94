#include "quenlor/invariant/table_growth.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <new>
#include <string>

#include "absl/container/flat_hash_map.h"
#include "absl/container/node_hash_set.h"

namespace quenlor::memory {
namespace {

// Fails the n-th allocation of at least 4 KiB counted from when a test arms
// it: a table's arrays, not its nodes.
struct Budget {
  std::int64_t large_before_failure = -1;  // -1: disarmed
};

template <typename T>
struct FailingAllocator {
  using value_type = T;
  Budget* budget;
  explicit FailingAllocator(Budget* b) : budget(b) {}
  template <typename U>
  FailingAllocator(const FailingAllocator<U>& other) : budget(other.budget) {}  // NOLINT: rebinding
  T* allocate(std::size_t n) {
    if (n * sizeof(T) >= 4096 && budget->large_before_failure >= 0 && budget->large_before_failure-- == 0) {
      throw std::bad_alloc();
    }
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, std::size_t n) { std::allocator<T>().deallocate(p, n); }
  template <typename U>
  bool operator==(const FailingAllocator<U>& other) const {
    return budget == other.budget;
  }
};

using Map = absl::flat_hash_map<std::string, int, absl::Hash<std::string>, std::equal_to<>,
                                FailingAllocator<std::pair<const std::string, int>>>;
using NodeSet = absl::node_hash_set<std::string, absl::Hash<std::string>, std::equal_to<>, FailingAllocator<std::string>>;

std::string key(int i) { return "key number " + std::to_string(i) + " of the table"; }  // past the short-string buffer

void insert(Map& m, int i) { m.try_emplace(key(i), i); }
void insert(NodeSet& s, int i) { s.insert(key(i)); }
bool holds(const Map& m, int i) { return m.contains(key(i)) && m.at(key(i)) == i; }
bool holds(const NodeSet& s, int i) { return s.contains(key(i)); }

// Each growth of a table filled through make_room fails in turn: the table
// keeps exactly what it held, stays usable, and is destroyed cleanly (the
// table's own growth crashes here, in its destructor).
template <typename Table>
void sweep_growth_failures() {
  constexpr int kElements = 20000;
  Budget budget;
  int failures = 0;
  for (bool whole = false; !whole; ++failures) {
    ASSERT_LT(failures, 64);
    Table t(0, typename Table::hasher(), typename Table::key_equal(), typename Table::allocator_type(&budget));
    budget.large_before_failure = failures;
    int held = 0;
    try {
      for (; held < kElements; ++held) {
        make_room(t);
        insert(t, held);
      }
      whole = true;
    } catch (const std::bad_alloc&) {
    }
    budget.large_before_failure = -1;
    ASSERT_EQ(t.size(), static_cast<std::size_t>(held));
    for (int i = 0; i < held; ++i) ASSERT_TRUE(holds(t, i)) << i;
    ASSERT_FALSE(holds(t, held));
    insert(t, held);  // and grows again once memory is back
    EXPECT_TRUE(holds(t, held));
  }
  EXPECT_GT(failures, 4);  // every doubling from 4 KiB up was failed once
}

TEST(TableGrowth, FailedGrowthLeavesTheTableWhole) {
  sweep_growth_failures<Map>();
  sweep_growth_failures<NodeSet>();
}

// make_room grows only when the next insertions would, to the capacity the
// table's own growth gives, and leaves room for all it was asked.
TEST(TableGrowth, GrowsWhenTheTableWould) {
  absl::flat_hash_map<int, int> own, grown;
  for (int i = 0; i < 5000; ++i) {
    own.emplace(i, i);
    make_room(grown);
    ASSERT_EQ(grown.capacity(), own.capacity()) << i;
    grown.emplace(i, i);
    ASSERT_EQ(grown.capacity(), own.capacity()) << i;
  }
  for (std::size_t more : {1u, 100u, 10000u}) {
    make_room(grown, more);
    const std::size_t capacity = grown.capacity();
    for (std::size_t i = 0; i < more; ++i) grown.emplace(static_cast<int>(100000 + grown.size()), 0);
    EXPECT_EQ(grown.capacity(), capacity) << more;
  }
  EXPECT_EQ(grown.size(), 5000u + 1 + 100 + 10000);
}

}  // namespace
}  // namespace quenlor::memory
