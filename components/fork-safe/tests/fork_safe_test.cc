// The fork-safe calls' own edges in a forked child (the stepped loop as
// oneTBB runs it), and the locks a fork holds: a child forked while other
// threads take them finds them free and what they guard whole.
#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/fork_safe/mutex.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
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

// A thread that takes a static lock for the first time while another
// forks. The handler below is registered as this binary loads, before the
// locks' own, so it runs once the forking thread holds every lock and their
// list; it lets that thread start then. The child must find the lock's
// function usable, with no static guard left half passed.
std::atomic<int> fork_phase{0};
[[maybe_unused]] const int paced_fork = pthread_atfork(
    [] {
      if (fork_phase.load() != 1) return;
      fork_phase = 2;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    },
    nullptr, nullptr);

Mutex& first_used_in_a_fork() {
  static Mutex lock;
  return lock;
}

TEST(ForkSafeMutex, ALockFirstTakenDuringAForkIsUsableInTheChild) {
  static Mutex in_use;
  { const std::lock_guard guard(in_use); }
  std::thread late([] {
    while (fork_phase.load() != 2) std::this_thread::yield();
    const std::lock_guard guard(first_used_in_a_fork());
  });
  fork_phase = 1;
  const int failed = exit_code_of_child([] {
    const std::lock_guard guard(first_used_in_a_fork());
    return 0;
  });
  late.join();
  EXPECT_EQ(failed, 0);
}

// Threads keep two fork-safe locks busy: each keeps a map whose values sum
// to zero, written in two steps under its lock, and one thread also makes
// and drops locks while it holds one. Every child forked meanwhile takes
// both locks, finds the sums zero, and makes a lock of its own.
TEST(ForkSafeMutex, AChildForkedWhileOthersHoldThemFindsThemFreeAndWhole) {
  static Mutex first_lock;
  static Mutex second_lock;
  std::map<int, long> first_values, second_values;
  std::atomic<bool> stop{false};
  const auto churn = [&](Mutex& lock, std::map<int, long>& values, bool makes_locks) {
    for (long round = 0; !stop.load(std::memory_order_relaxed); ++round) {
      const std::lock_guard guard(lock);
      values[static_cast<int>(round % 97)] += round;
      if (makes_locks) auto made = std::make_unique<Mutex>();
      values[static_cast<int>((round + 1) % 89) + 100] -= round;
    }
  };
  const auto balanced = [](const std::map<int, long>& values) {
    long sum = 0;
    for (const auto& [key, value] : values) sum += value;
    return sum == 0;
  };
  std::vector<std::thread> threads;
  threads.emplace_back(churn, std::ref(first_lock), std::ref(first_values), false);
  threads.emplace_back(churn, std::ref(first_lock), std::ref(first_values), true);
  threads.emplace_back(churn, std::ref(second_lock), std::ref(second_values), false);
  int failures = 0;
  for (int round = 0; round < 200 && failures == 0; ++round) {
    failures += exit_code_of_child([&] {
      const std::scoped_lock both(first_lock, second_lock);
      const Mutex own;
      return !balanced(first_values) | !balanced(second_values) << 1;
    }) != 0;
  }
  stop = true;
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  EXPECT_TRUE(balanced(first_values) && balanced(second_values));
}

}  // namespace
}  // namespace quenlor::fork_safe
