// A test binary's operator new that fails large allocations on request, to
// sweep an allocation failure over every large allocation of a build: a
// test arms it with n, and the n-th allocation of this thread of at least
// kLargeAllocation bytes from then on throws std::bad_alloc (it disarms
// itself there). Large enough to be a table's arrays, small enough for a
// test's fixture to reach; the reserve is not installed in test binaries,
// so the failure surfaces where it happens.
//
// It replaces the global operator new: include it in one file of a test
// binary only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace quenlor::test_support {

inline constexpr std::size_t kLargeAllocation = std::size_t{64} << 10;
inline thread_local std::int64_t large_allocations_before_failure = -1;  // -1: disarmed

// Runs `build` with its n-th large allocation failed, for n = 0, 1, ...
// until it completes, and returns how many runs failed (stopping at
// `max_failures`). Each failed run must throw std::bad_alloc; `whole` is
// given the completed run's result.
template <typename Build, typename Whole>
std::int64_t sweep_large_allocation_failures(Build&& build, Whole&& whole, std::int64_t max_failures = 1000) {
  for (std::int64_t failed = 0; failed < max_failures; ++failed) {
    large_allocations_before_failure = failed;
    try {
      auto result = build();
      large_allocations_before_failure = -1;
      whole(result);
      return failed;
    } catch (const std::bad_alloc&) {
      large_allocations_before_failure = -1;
    }
  }
  return max_failures;
}

}  // namespace quenlor::test_support

void* operator new(std::size_t size) {
  using quenlor::test_support::large_allocations_before_failure;
  if (size >= quenlor::test_support::kLargeAllocation && large_allocations_before_failure >= 0 &&
      large_allocations_before_failure-- == 0) {
    throw std::bad_alloc();
  }
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}
