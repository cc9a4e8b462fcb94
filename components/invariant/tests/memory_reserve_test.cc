#include "quenlor/invariant/memory_reserve.h"

#include <gtest/gtest.h>

#include <new>

namespace quenlor::memory {
namespace {

// The handler is what operator new calls when an allocation fails; calling
// it directly plays a run of failures without exhausting the machine.
TEST(MemoryReserve, FailuresSpendTheReserveThenSafePointsUnwind) {
  install_reserve_handler();
  rearm_reserve();
  ASSERT_TRUE(reserve_held());
  EXPECT_NO_THROW(throw_if_memory_exhausted());

  const std::new_handler handler = std::get_new_handler();
  ASSERT_NE(handler, nullptr);
  // Each failure frees one block and lets the allocation try again.
  int retried = 0;
  while (reserve_held()) {
    handler();
    ++retried;
  }
  EXPECT_GT(retried, 1);
  EXPECT_THROW(throw_if_memory_exhausted(), std::bad_alloc);
  // With the reserve gone the failure is reported where it happens.
  EXPECT_THROW(handler(), std::bad_alloc);

  // The next request takes the reserve again and starts clean.
  rearm_reserve();
  EXPECT_TRUE(reserve_held());
  EXPECT_NO_THROW(throw_if_memory_exhausted());
}

}  // namespace
}  // namespace quenlor::memory
