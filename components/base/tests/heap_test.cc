// The private heap's allocator: what containers ask of it, and its refusals.
#include "quenlor/base/heap.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <numeric>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "absl/container/flat_hash_map.h"

namespace quenlor::base::heap {
namespace {

struct alignas(64) Wide {
  std::uint64_t words[8] = {};
};

TEST(Heap, ContainersGrowMoveAndShrinkOnIt) {
  // Sizes across mimalloc's small, medium and large blocks.
  Vector<std::uint32_t> values;
  for (std::uint32_t i = 0; i < 300'000; ++i) values.push_back(i);
  EXPECT_EQ(std::accumulate(values.begin(), values.end(), std::uint64_t{0}), std::uint64_t{299'999} * 300'000 / 2);
  Vector<std::uint32_t> moved = std::move(values);
  Vector<std::uint32_t> copied = moved;
  moved.resize(3);
  moved.shrink_to_fit();
  EXPECT_EQ(copied.size(), 300'000u);
  EXPECT_EQ(moved, (Vector<std::uint32_t>{0, 1, 2}));

  Vector<Vector<std::uint32_t>> nested(1000, Vector<std::uint32_t>{7});
  nested.swap(nested);
  EXPECT_EQ(nested[999][0], 7u);

  absl::flat_hash_map<std::uint32_t, std::uint32_t, absl::Hash<std::uint32_t>, std::equal_to<std::uint32_t>,
                      Allocator<std::pair<const std::uint32_t, std::uint32_t>>>
      map;
  for (std::uint32_t i = 0; i < 10'000; ++i) map[i] = i * 3;
  EXPECT_EQ(map.at(9'999), 29'997u);
}

TEST(Heap, OverAlignedBlocksKeepTheirAlignment) {
  Vector<Wide> wide;
  for (int i = 0; i < 100; ++i) {
    wide.emplace_back();
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(wide.data()) % 64, 0u);
  }
  // Sizes whose blocks sit at strides the alignment does not divide.
  for (const auto [bytes, alignment] : {std::pair<std::size_t, std::size_t>{80, 64}, {48, 32}, {300, 128}}) {
    std::vector<void*> blocks;
    for (int i = 0; i < 64; ++i) {
      blocks.push_back(heap::allocate(bytes, alignment));
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(blocks.back()) % alignment, 0u) << bytes << " " << alignment;
    }
    for (void* block : blocks) heap::deallocate(block, bytes, alignment);
  }
}

TEST(Heap, RequestsBeyondMemoryThrowRatherThanReturnNull) {
  Allocator<std::uint64_t> allocator;
  EXPECT_THROW(static_cast<void>(allocator.allocate(std::numeric_limits<std::size_t>::max() / 4)),
               std::bad_array_new_length);
  // Past any address space, yet a size the allocator is asked for.
  EXPECT_THROW(static_cast<void>(allocator.allocate(std::size_t{1} << 58)), std::bad_alloc);
  EXPECT_THROW(static_cast<void>(heap::allocate(std::size_t{1} << 62, 64)), std::bad_alloc);
}

TEST(Heap, TheInstalledMimallocServes) {
  // The test machines install it; a missing one falls back to operator new.
  EXPECT_TRUE(from_mimalloc());
}

}  // namespace
}  // namespace quenlor::base::heap
