// The resident-growth bracket of a compile: it sees memory the process
// touches inside it, and a forked child measures its own resident set, not
// the parent's it inherited the reader from.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>

#include "quenlor/allocator.h"

namespace quenlor::allocator {
namespace {

constexpr std::size_t kTouched = 64u << 20;

// The growth a bracket reports around touching kTouched fresh bytes.
std::uint64_t growth_around_touching() {
  ResidentGrowthScope scope;
  auto block = std::make_unique<char[]>(kTouched);
  std::memset(block.get(), 1, kTouched);
  const std::uint64_t growth = scope.close();
  // Read the block so that the stores cannot be dropped.
  volatile char sink = block[kTouched - 1];
  (void)sink;
  return growth;
}

TEST(ResidentGrowth, SeenInThisProcessAndInAForkedChild) {
  ASSERT_GE(growth_around_touching(), kTouched / 2);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(growth_around_touching() >= kTouched / 2 ? 0 : 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child read a resident set that did not grow";
}

}  // namespace
}  // namespace quenlor::allocator
