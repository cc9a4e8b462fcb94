// The fork-safe calls' own edges in a forked child (the stepped loop as
// oneTBB runs it, a once-flag a grandchild meets), and the locks a fork
// holds: a child forked while other threads take them finds them free and
// what they guard whole.
#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/fork_safe/mutex.h"
#include "quenlor/fork_safe/once_value.h"
#include "quenlor/fork_safe/testing/forked_child.h"
#include "quenlor/fork_safe/testing/listed_threads.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace quenlor::fork_safe {
namespace {

using testing::exit_code_of_child;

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
// locks' own, so it runs once the forking thread has closed the gate and
// found no lock held; it lets that thread start then. The child must find the lock's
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

// A try never waits for a fork: while one runs (every count read zero, and
// the fork held in the handler below until the tries are done, ten seconds
// at most), a thread's first try of either kind fails at once, as when a
// holder has the lock. The serving paths try their memos' locks so that a
// mask never waits.
std::atomic<int> try_phase{0};
[[maybe_unused]] const int held_for_tries = pthread_atfork(
    [] {
      if (try_phase.load() != 1) return;
      try_phase = 2;
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (try_phase.load() != 3 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
      try_phase = 4;
    },
    nullptr, nullptr);

TEST(ForkSafeMutex, ATryDuringAForkFailsAtOnce) {
  static Mutex plain;
  static SharedMutex shared, read;
  std::vector<bool> taken;
  int phase_after_tries = 0;
  std::atomic<bool> listed{false};
  std::thread trier([&] {
    { const std::lock_guard first(plain); }
    listed = true;
    while (try_phase.load() != 2) std::this_thread::yield();
    taken = {plain.try_lock(), shared.try_lock(), read.try_lock_shared()};
    phase_after_tries = try_phase.exchange(3);
    if (taken[0]) plain.unlock();
    if (taken[1]) shared.unlock();
    if (taken[2]) read.unlock_shared();
  });
  while (!listed.load()) std::this_thread::yield();
  try_phase = 1;
  const int failed = exit_code_of_child([] {
    const std::scoped_lock all(plain, shared, read);
    return 0;
  });
  trier.join();
  try_phase = 0;
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(phase_after_tries, 2) << "a try waited for the fork to end";
  EXPECT_EQ(taken, std::vector<bool>(3, false));
  // Once the fork is over the tries take the locks again.
  ASSERT_TRUE(plain.try_lock());
  plain.unlock();
  ASSERT_TRUE(read.try_lock_shared());
  read.unlock_shared();
}

// Threads keep two fork-safe locks busy: each keeps a map whose values sum
// to zero, written in two steps under its lock, and one thread also makes
// and drops locks while it holds one; a reader/writer lock also has readers
// that hold it shared. Every child forked meanwhile takes both locks, finds
// the sums zero, and makes a lock of its own.
template <typename Lock>
int children_failing_while_others_hold(int rounds) {
  static Lock first_lock;
  static Lock second_lock;
  std::map<int, long> first_values, second_values;
  std::atomic<bool> stop{false};
  const auto churn = [&](Lock& lock, std::map<int, long>& values, bool makes_locks) {
    for (long round = 0; !stop.load(std::memory_order_relaxed); ++round) {
      const std::lock_guard guard(lock);
      values[static_cast<int>(round % 97)] += round;
      if (makes_locks) auto made = std::make_unique<Lock>();
      values[static_cast<int>((round + 1) % 89) + 100] -= round;
    }
  };
  const auto balanced = [](const std::map<int, long>& values) {
    long sum = 0;
    for (const auto& [key, value] : values) sum += value;
    return sum == 0;
  };
  std::atomic<int> unbalanced_reads{0};
  std::vector<std::thread> threads;
  threads.emplace_back(churn, std::ref(first_lock), std::ref(first_values), false);
  threads.emplace_back(churn, std::ref(first_lock), std::ref(first_values), true);
  threads.emplace_back(churn, std::ref(second_lock), std::ref(second_values), false);
  if constexpr (std::is_same_v<Lock, SharedMutex>) {
    threads.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        const std::shared_lock reading(second_lock);
        unbalanced_reads += !balanced(second_values);
      }
    });
  }
  int failures = 0;
  for (int round = 0; round < rounds && failures == 0; ++round) {
    failures += exit_code_of_child([&] {
      const std::scoped_lock both(first_lock, second_lock);
      const Lock own;
      return !balanced(first_values) | !balanced(second_values) << 1;
    }) != 0;
  }
  stop = true;
  for (std::thread& thread : threads) thread.join();
  return failures + unbalanced_reads + !(balanced(first_values) && balanced(second_values));
}

TEST(ForkSafeMutex, AChildForkedWhileOthersHoldThemFindsThemFreeAndWhole) {
  EXPECT_EQ(children_failing_while_others_hold<Mutex>(200), 0);
  EXPECT_EQ(children_failing_while_others_hold<SharedMutex>(200), 0);
}

// A holder of a fork-safe lock takes a lock held across forks through
// `hold_across_forks` (as a holder may intern a weight): the fork takes that
// one after every fork-safe lock, so it never holds it while it waits for a
// holder that waits for it. Each child finds both free and the pair whole.
std::mutex held_elsewhere;
TEST(ForkSafeMutex, LocksHeldThroughTheHandlersAreTakenAfterTheForkSafeOnes) {
  static const bool registered = [] {
    hold_across_forks([] { held_elsewhere.lock(); }, [] { held_elsewhere.unlock(); },
                      [] { held_elsewhere.unlock(); });
    return true;
  }();
  (void)registered;
  static Mutex outer;
  long first = 0, second = 0;
  std::atomic<bool> stop{false};
  std::thread holder([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      const std::lock_guard holding(outer);
      ++first;
      const std::lock_guard inner(held_elsewhere);
      ++second;
    }
  });
  int failures = 0;
  for (int round = 0; round < 200 && failures == 0; ++round) {
    failures += exit_code_of_child([&] {
      const std::lock_guard holding(outer);
      const std::lock_guard inner(held_elsewhere);
      return first == second ? 0 : 1;
    }) != 0;
  }
  stop = true;
  holder.join();
  EXPECT_EQ(failures, 0);
}

// In a forked child, threads fill once-flags whose work holds the flag's
// lock a while and writes its value in two steps, while the child forks
// again: every grandchild must find each flag the threads reached filled,
// or fill it itself, and never wait on a lock a thread it lacks held.
constexpr int kFlags = 20000;
TEST(ForkedChild, AGrandchildFindsTheOnceFlagsItsParentsThreadsWereFillingFreeAndWhole) {
  watch_forks();
  static OnceFlag flags[kFlags];
  static long values[kFlags];
  const auto fill = [](int k) {
    call_once(flags[k], [k] {
      values[k] = -1;
      const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
      while (std::chrono::steady_clock::now() < until) {
      }
      values[k] = k;
    });
  };
  const int failed = exit_code_of_child([&] {
    if (!in_forked_child()) return 100;
    std::atomic<int> next{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
      threads.emplace_back([&] {
        for (int k = next++; k < kFlags; k = next++) fill(k);
      });
    }
    int failures = 0;
    for (int round = 0; round < 200 && next.load() < kFlags && failures == 0; ++round) {
      failures += exit_code_of_child([&] {
        for (int k = 0, reached = std::min(kFlags, next.load() + 2); k < reached; ++k) {
          fill(k);
          if (values[k] != k) return 1;
        }
        return 0;
      }) != 0;
    }
    for (std::thread& thread : threads) thread.join();
    return failures;
  });
  EXPECT_EQ(failed, 0);
}

// Another thread's count, in its thread storage, and a lock on its stack
// are there when the process forks; in the child that thread is gone and
// its memory may be reused by the child's first new thread. Scribbled over
// as such a reuse would, neither may be read when the child forks again.
TEST(ForkSafeMutex, AChildForgetsTheLocksOfThreadsItLacks) {
  static std::atomic<Mutex*> on_stack{nullptr};
  static std::atomic<detail::ThreadHolds*> its_count{nullptr};
  static std::atomic<bool> leave{false};
  std::thread holder([] {
    Mutex lock;
    { const std::lock_guard guard(lock); }
    its_count.store(&detail::this_thread_holds);
    on_stack.store(&lock);
    while (!leave.load()) std::this_thread::yield();
    on_stack.store(nullptr);
  });
  while (on_stack.load() == nullptr) std::this_thread::yield();
  const int code = exit_code_of_child([] {
    std::memset(static_cast<void*>(on_stack.load()), 0xA5, sizeof(Mutex));
    std::memset(static_cast<void*>(its_count.load()), 0xA5, sizeof(detail::ThreadHolds));
    Mutex used;
    { const std::lock_guard guard(used); }
    return exit_code_of_child([&] {
      const std::lock_guard guard(used);
      return 0;
    });
  });
  leave.store(true);
  holder.join();
  EXPECT_EQ(code, 0);
}

// Concurrent first uses make the value once; a make that throws leaves no
// value, and the next call makes it.
TEST(ForkSafeOnceValue, MakesOnceAndAThrowingMakeLeavesNone) {
  OnceValue<std::vector<int>> value;
  EXPECT_THROW(value.get_or_init([]() -> std::vector<int> { throw std::runtime_error("no"); }), std::runtime_error);
  EXPECT_EQ(value.get(), nullptr);
  std::atomic<int> makes{0};
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      const std::vector<int>& got = value.get_or_init([&] {
        ++makes;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return std::vector<int>{1, 2, 3};
      });
      wrong += got != std::vector<int>{1, 2, 3};
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(makes.load(), 1);
  EXPECT_EQ(wrong.load(), 0);
  ASSERT_TRUE(value.is_filled());
  EXPECT_EQ(value.get(), &value.get_or_init([]() -> std::vector<int> { throw std::logic_error("made twice"); }));
}

// A first make that throws while other first uses wait for it wakes them:
// one of them makes the value and the rest share it, none is left waiting
// (the vocabulary's shared build cells rely on this).
TEST(ForkSafeOnceValue, WaitersOfAThrowingMakeMakeTheValue) {
  OnceValue<std::vector<int>> value;
  constexpr int kWaiters = 6;
  std::atomic<int> makes{0};
  std::atomic<int> arrived{0};
  std::atomic<int> thrown{0};
  std::atomic<int> wrong{0};
  const auto make = [&]() -> std::vector<int> {
    if (makes++ == 0) {
      // Hold the flag until the waiters are (most likely) blocked on it.
      while (arrived.load() < kWaiters) std::this_thread::yield();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      throw std::runtime_error("first make fails");
    }
    return std::vector<int>{4, 5};
  };
  std::thread first([&] {
    try {
      (void)value.get_or_init(make);
    } catch (const std::runtime_error&) {
      ++thrown;
    }
  });
  while (makes.load() == 0) std::this_thread::yield();
  std::vector<std::thread> waiters;
  for (int t = 0; t < kWaiters; ++t) {
    waiters.emplace_back([&] {
      ++arrived;
      wrong += value.get_or_init(make) != std::vector<int>{4, 5};
    });
  }
  first.join();
  for (std::thread& waiter : waiters) waiter.join();
  EXPECT_EQ(thrown.load(), 1);
  EXPECT_EQ(makes.load(), 2);
  EXPECT_EQ(wrong.load(), 0);
}

// A copy (or a move, which copies) takes over a made value or starts
// empty, and filling either later never shows in the other; `reset` empties
// a cell for the next make, which runs again.
TEST(ForkSafeOnceValue, CopiesAndResetsKeepEachCellItsOwn) {
  OnceValue<std::string> empty;
  OnceValue<std::string> copy_of_empty(empty);
  (void)copy_of_empty.get_or_init([] { return std::string("late"); });
  EXPECT_EQ(empty.get(), nullptr);

  OnceValue<std::string> made;
  (void)made.get_or_init([] { return std::string(100, 'a'); });
  OnceValue<std::string> copy(made);
  OnceValue<std::string> moved(std::move(made));
  for (const OnceValue<std::string>* cell : {&made, &copy, &moved}) {
    ASSERT_TRUE(cell->is_filled());
    EXPECT_EQ(*cell->get(), std::string(100, 'a'));
  }
  EXPECT_NE(copy.get(), made.get());

  copy = empty;  // over a made value
  EXPECT_EQ(copy.get(), nullptr);
  EXPECT_EQ(copy.get_or_init([] { return std::string("b"); }), "b");

  int makes = 0;
  moved.reset();
  EXPECT_FALSE(moved.is_filled());
  EXPECT_EQ(moved.get_or_init([&] { return std::to_string(++makes); }), "1");
  moved.reset();
  EXPECT_EQ(moved.get_or_init([&] { return std::to_string(++makes); }), "2");
  EXPECT_EQ(moved.get_or_init([&] { return std::to_string(++makes); }), "2");
  EXPECT_EQ(*made.get(), std::string(100, 'a'));
}

// A value whose copy fails: a move of its cell (which copies) raises the
// failure to the caller instead of ending the process, and leaves the
// target empty; a cell whose copy cannot fail keeps a noexcept move.
TEST(ForkSafeOnceValue, AMoveWhoseCopyFailsRaisesTheFailure) {
  struct FailingCopy {
    FailingCopy() = default;
    FailingCopy(const FailingCopy&) { throw std::bad_alloc(); }
  };
  static_assert(std::is_nothrow_move_constructible_v<OnceValue<std::shared_ptr<int>>>);
  OnceValue<FailingCopy> made;
  (void)made.get_or_init([] { return FailingCopy(); });
  EXPECT_THROW(OnceValue<FailingCopy>{std::move(made)}, std::bad_alloc);
  OnceValue<FailingCopy> target;
  EXPECT_THROW(target = std::move(made), std::bad_alloc);
  EXPECT_FALSE(target.is_filled());
  EXPECT_TRUE(made.is_filled());
}

// A fork reads one count per thread and writes no lock, however many are
// in use: locks taken and left, and cells made, on a page that is read-only
// across the forks survive them, and each child then finds them free.
TEST(ForkSafeMutex, AForkWritesNoLockOrCellInUse) {
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  void* memory = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(memory, MAP_FAILED);
  constexpr std::size_t kLocks = 16;
  auto* locks = static_cast<Mutex*>(memory);
  auto* shared = reinterpret_cast<SharedMutex*>(locks + kLocks);
  auto* cells = reinterpret_cast<OnceValue<int>*>(shared + kLocks);
  ASSERT_LE(reinterpret_cast<char*>(cells + kLocks), static_cast<char*>(memory) + page);
  for (std::size_t k = 0; k < kLocks; ++k) {
    { const std::lock_guard guard(*std::construct_at(locks + k)); }
    { const std::shared_lock reading(*std::construct_at(shared + k)); }
    (void)std::construct_at(cells + k)->get_or_init([k] { return int(k); });
  }
  ASSERT_EQ(mprotect(memory, page, PROT_READ), 0);
  int failed = 0;
  for (int round = 0; round < 3; ++round) failed += exit_code_of_child([] { return 0; }) != 0;
  ASSERT_EQ(mprotect(memory, page, PROT_READ | PROT_WRITE), 0);
  failed += exit_code_of_child([&] {
    for (std::size_t k = 0; k < kLocks; ++k) {
      const std::scoped_lock both(locks[k], shared[k]);
      if (*cells[k].get() != int(k)) return 1;
    }
    return 0;
  }) != 0;
  EXPECT_EQ(failed, 0);
  munmap(memory, page);
}

// A thread leaves the forks' list of threads as it exits, so the list holds
// only live threads however many have come and gone.
TEST(ForkSafeMutex, ExitedThreadsLeaveTheForksList) {
  static Mutex lock;
  { const std::lock_guard guard(lock); }
  const std::size_t before = testing::listed_thread_count();
  for (int round = 0; round < 4; ++round) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t) threads.emplace_back([] { const std::lock_guard guard(lock); });
    for (std::thread& thread : threads) thread.join();
  }
  EXPECT_EQ(testing::listed_thread_count(), before);
}

// Threads make values whose make takes a while and grows the value in
// steps, while this process forks: every child finds each value the
// threads reached whole, or not made and makes it itself, and never waits
// on a lock a thread it lacks held.
constexpr int kValues = 4000;
constexpr int kValueLength = 64;
OnceValue<std::vector<int>> once_values[kValues];

const std::vector<int>& once_value(int k) {
  return once_values[k].get_or_init([k] {
    std::vector<int> made;
    for (int i = 0; i < kValueLength; ++i) {
      made.push_back(k);
      const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(2);
      while (std::chrono::steady_clock::now() < until) {
      }
    }
    return made;
  });
}

TEST(ForkSafeOnceValue, AChildForkedWhileThreadsMakeValuesFindsEachWholeOrUnmade) {
  std::atomic<int> next{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      for (int k = next++; k < kValues; k = next++) (void)once_value(k);
    });
  }
  int failures = 0, children = 0;
  for (; children < 200 && next.load() < kValues && failures == 0; ++children) {
    failures += exit_code_of_child([&] {
      for (int k = 0, reached = std::min(kValues, next.load() + 2); k < reached; ++k) {
        const std::vector<int>& value = once_value(k);
        if (value != std::vector<int>(kValueLength, k)) return 1;
      }
      return 0;
    }) != 0;
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  EXPECT_GT(children, 10);
}


// A cgroup's CPU quota as a container or a service manager sets it, read
// from a fake system tree: the least over the process's cgroup and its
// ancestors, either hierarchy version, rounded up; no quota, a missing file
// or a figure that is not one give none.
TEST(UsableCpus, CgroupQuotaIsTheLeastOverTheCgroupAndItsAncestors) {
  const std::string v2_mount = "30 1 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n";
  const std::string v1_mount =
      "31 1 0:27 / /sys/fs/cgroup/cpu,cpuacct rw,nosuid - cgroup cgroup rw,cpu,cpuacct\n"
      "32 1 0:28 / /sys/fs/cgroup/cpuset rw - cgroup cgroup rw,cpuset\n";
  struct Case {
    const char* name;
    std::string cgroup, mountinfo;
    std::map<std::string, std::string> files;
    std::optional<int> cpus;
  };
  const std::string g2 = "/sys/fs/cgroup/a/b/cpu.max";
  const std::string v1 = "/sys/fs/cgroup/cpu,cpuacct/docker/x/cpu.cfs_";
  const Case cases[] = {
      {"v2 rounded up", "0::/a/b\n", v2_mount, {{g2, "150000 100000\n"}}, 2},
      {"v2 parent bounds", "0::/a/b\n", v2_mount, {{g2, "400000 100000\n"}, {"/sys/fs/cgroup/a/cpu.max", "50000 100000\n"}}, 1},
      {"v2 no quota", "0::/a/b\n", v2_mount, {{g2, "max 100000\n"}}, std::nullopt},
      {"v2 not a figure", "0::/a/b\n", v2_mount, {{g2, "lots 100000\n"}}, std::nullopt},
      {"v2 zero period", "0::/a/b\n", v2_mount, {{g2, "100000 0\n"}}, std::nullopt},
      // Longer than a short string's inline buffer: fields read from a
      // freed copy of the line came out wrong.
      {"v2 zero-padded", "0::/a/b\n", v2_mount, {{g2, "000000000150000 000000000100000\n"}}, 2},
      {"v1", "4:cpuset:/docker/x\n3:cpu,cpuacct:/docker/x\n", v1_mount,
       {{v1 + "quota_us", "250000\n"}, {v1 + "period_us", "100000\n"}}, 3},
      {"v1 no quota", "3:cpu,cpuacct:/docker/x\n", v1_mount,
       {{v1 + "quota_us", "-1\n"}, {v1 + "period_us", "100000\n"}}, std::nullopt},
      {"v1 cpuacct alone is not cpu", "3:cpuacct:/docker/x\n", v1_mount,
       {{v1 + "quota_us", "100000\n"}, {v1 + "period_us", "100000\n"}}, std::nullopt},
      {"hybrid: the v1 cpu quota", "3:cpu,cpuacct:/docker/x\n0::/docker/x\n", v2_mount + v1_mount,
       {{v1 + "quota_us", "700000\n"}, {v1 + "period_us", "100000\n"}}, 7},
      // A namespace whose mount root is not on the path: the mount point's
      // own limit holds (a container's view of its cgroup).
      {"outside the mount root", "0::/elsewhere/c\n", "30 1 0:26 /pod /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
       {{"/sys/fs/cgroup/cpu.max", "200000 100000\n"}}, 2},
      {"below the mount root", "0::/pod/c\n", "30 1 0:26 /pod /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
       {{"/sys/fs/cgroup/c/cpu.max", "300000 100000\n"}, {"/sys/fs/cgroup/cpu.max", "max 100000\n"}}, 3},
      {"escaped mount point", "0::/a\n", "30 1 0:26 / /sys/fs/my\\040cg rw - cgroup2 cgroup2 rw\n",
       {{"/sys/fs/my cg/a/cpu.max", "100000 100000\n"}}, 1},
      {"no cgroup mounted", "0::/a/b\n", "", {{g2, "100000 100000\n"}}, std::nullopt},
  };
  const std::filesystem::path base = std::filesystem::temp_directory_path() /
                                     ("quenlor_cgroup_quota_" + std::to_string(::getpid()));
  for (const Case& c : cases) {
    std::filesystem::remove_all(base);
    const auto write = [&](const std::string& path, const std::string& text) {
      const std::filesystem::path file = base.string() + path;
      std::filesystem::create_directories(file.parent_path());
      std::ofstream(file) << text;
    };
    write("/proc/self/cgroup", c.cgroup);
    write("/proc/self/mountinfo", c.mountinfo);
    for (const auto& [path, text] : c.files) write(path, text);
    EXPECT_EQ(cgroup_cpu_quota(base.string()), c.cpus) << c.name;
  }
  std::filesystem::remove_all(base);
  EXPECT_EQ(cgroup_cpu_quota(base.string()), std::nullopt) << "no files";
  EXPECT_GE(default_concurrency(), 1);
}

}  // namespace
}  // namespace quenlor::fork_safe
