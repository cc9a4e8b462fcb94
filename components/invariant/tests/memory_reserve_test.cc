#include "quenlor/invariant/memory_reserve.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <alloca.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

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

// The innermost stage names a failure; the outer ones leave it as it is, and
// other exceptions pass unchanged.
TEST(MemoryReserve, AnAllocationFailureNamesItsInnermostStage) {
  const auto text = [](auto&& work) -> std::string {
    try {
      naming_allocation_stage("the outer stage", work);
    } catch (const std::bad_alloc& e) {
      return e.what();
    }
    return "no failure";
  };
  EXPECT_EQ(text([] { throw std::bad_alloc(); }), "out of memory during the outer stage");
  EXPECT_EQ(text([] { naming_allocation_stage("the inner stage", [] { throw std::bad_alloc(); }); }),
            "out of memory during the inner stage");
  EXPECT_EQ(text([] { return 7; }), "no failure");
  EXPECT_EQ(naming_allocation_stage("unused", [] { return 7; }), 7);
  EXPECT_THROW(naming_allocation_stage("unused", [] { throw std::length_error("x"); }), std::length_error);
}

// Writes a byte per page of a frame of `bytes`, top down.
[[gnu::noinline]] int deep_frame(std::size_t bytes) {
  auto* low = static_cast<volatile char*>(alloca(bytes));
  for (std::size_t at = bytes; at >= 4096; at -= 4096) low[at - 4096] = 1;
  return low[0];
}

std::size_t mapped_bytes() {
  unsigned long pages = 0;
  FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return 0;
  if (std::fscanf(statm, "%lu", &pages) != 1) pages = 0;
  std::fclose(statm);
  return pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// The main stack's mapping as the kernel reports it ("VmStk:").
std::size_t stack_mapping_bytes() {
  FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return 0;
  std::size_t kib = 0;
  char line[256];
  while (std::fgets(line, sizeof line, status) != nullptr && std::sscanf(line, "VmStk: %zu", &kib) != 1) {
  }
  std::fclose(status);
  return kib << 10;
}

TEST(MemoryReserve, MainThreadStackGrowsBeforeAnAddressSpaceLimit) {
  rlimit stack{};
  ASSERT_EQ(getrlimit(RLIMIT_STACK, &stack), 0);
  if (stack.rlim_cur != RLIM_INFINITY && stack.rlim_cur < (std::size_t{6} << 20)) GTEST_SKIP() << "small stack limit";
  // A child whose address space then leaves less room than its frame needs:
  // without the reserve the stack cannot grow and the child dies of SIGSEGV.
  for (const bool reserve : {true, false}) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (reserve) reserve_main_thread_stack();
      const rlimit squeezed{mapped_bytes() + (std::size_t{1} << 20), RLIM_INFINITY};
      if (setrlimit(RLIMIT_AS, &squeezed) != 0) _exit(3);
      _exit(deep_frame(std::size_t{4} << 20) == 1 ? 0 : 2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    if (reserve) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    } else if (stack_mapping_bytes() < (std::size_t{4} << 20)) {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << status;
    }
  }
}

}  // namespace
}  // namespace quenlor::memory
