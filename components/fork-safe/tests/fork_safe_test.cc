// The fork-safe calls' own edges in a forked child: the stepped loop as
// oneTBB runs it.
#include "quenlor/fork_safe/fork_safe.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace quenlor::fork_safe {
namespace {

// Runs `child` in a forked child, which exits with its result; a hang is
// ended by the alarm and fails.
int exit_code_of_child(const auto& child) {
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(60);
    _exit(child());
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

struct SteppedCase {
  int first, last, step;
};
const SteppedCase kSteppedCases[] = {
    {0, 10, 3}, {7, 3001, 5}, {5, 5, 1}, {9, 3, 2}, {INT_MAX - 5, INT_MAX, 4}, {INT_MIN, INT_MIN + 7, 7},
};

std::vector<int> stepped(const SteppedCase& c) {
  std::vector<int> seen;
  std::mutex guard;
  parallel_for(c.first, c.last, c.step, [&](int i) {
    const std::lock_guard lock(guard);
    seen.push_back(i);
  });
  std::ranges::sort(seen);
  return seen;
}

// A child's stepped loop visits what oneTBB's does, in order, even where
// the step would carry past the largest index; a step below one is refused
// on both sides with oneTBB's error, never looped on.
TEST(ForkedChild, SteppedLoopsVisitWhatOneTbbDoesAndRefuseNonPositiveSteps) {
  watch_forks();
  std::vector<std::vector<int>> expected;
  for (const SteppedCase& c : kSteppedCases) expected.push_back(stepped(c));
  EXPECT_EQ(expected[4], (std::vector<int>{INT_MAX - 5, INT_MAX - 1}));
  for (const int step : {0, -2}) EXPECT_THROW(stepped({0, 10, step}), std::invalid_argument);
  const int failed = exit_code_of_child([&] {
    int failed = !in_forked_child();
    for (std::size_t k = 0; k < std::size(kSteppedCases); ++k) {
      std::vector<int> order;
      parallel_for(kSteppedCases[k].first, kSteppedCases[k].last, kSteppedCases[k].step,
                   [&](int i) { order.push_back(i); });
      failed |= (order != expected[k]) << 1;
    }
    for (const int step : {0, -2}) {
      try {
        stepped({0, 10, step});
        failed |= 1 << 2;
      } catch (const std::invalid_argument&) {
      }
    }
    return failed;
  });
  EXPECT_EQ(failed, 0);
}

}  // namespace
}  // namespace quenlor::fork_safe
