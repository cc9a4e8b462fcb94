// The resident-growth bracket of a compile: it sees memory the process
// touches inside it, and a forked child measures its own resident set, not
// the parent's it inherited the reader from. The background frees of a
// shared result: off the dropping thread, bounded, and again in a child.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "quenlor/allocator.h"
#include "quenlor/weight/intern.h"
#include "quenlor/weight/weight.h"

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

// Records the thread that destroys it; with `entered`, its destructor first
// says it started and waits for `gate`.
struct Freed {
  std::vector<std::thread::id>* freed_on;
  std::shared_future<void> gate;
  std::promise<void>* entered = nullptr;
  ~Freed() {
    if (entered != nullptr) {
      entered->set_value();
      gate.wait();
    }
    // A stop and the background thread may free two at once.
    static std::mutex pushing;
    const std::lock_guard<std::mutex> hold(pushing);
    freed_on->push_back(std::this_thread::get_id());
  }
};

std::shared_ptr<const Freed> shared(std::vector<std::thread::id>& freed_on, std::shared_future<void> gate,
                                    std::promise<void>* entered = nullptr) {
  return share_releasing(std::make_unique<Freed>(&freed_on, std::move(gate), entered), 0);
}

// The background frees for one test's scope, as the Python module holds
// them for the interpreter's life.
struct BackgroundFrees {
  BackgroundFrees() { start_background_frees(); }
  ~BackgroundFrees() { stop_background_frees(); }
};

TEST(BackgroundFree, OffTheDroppingThreadBoundedWhenItLagsAndTakenBackByACompile) {
  static_assert(kMostPendingFrees == 2, "the counts below assume two pending values");
  BackgroundFrees on;
  const auto caller = std::this_thread::get_id();
  std::promise<void> open;
  const std::shared_future<void> gate = open.get_future().share();
  std::vector<std::thread::id> freed_on;
  // The first drop stalls the thread; the next waits in the queue; past the
  // bound every drop is freed by its caller, before the drop returns.
  std::promise<void> entered;
  shared(freed_on, gate, &entered).reset();
  entered.get_future().wait();
  for (int i = 0; i < 4; ++i) shared(freed_on, gate).reset();
  ASSERT_EQ(freed_on.size(), 3u);
  // A compile's bracket frees the queued one on its own thread; the stalled
  // one stays with the background thread.
  { ResidentGrowthScope compile; }
  ASSERT_EQ(freed_on.size(), 4u);
  for (const auto id : freed_on) EXPECT_EQ(id, caller);
  open.set_value();
  wait_for_pending_frees();
  ASSERT_EQ(freed_on.size(), 5u);
  EXPECT_NE(freed_on[4], caller);
}

// A compile's last deferral hands its sweep to the free thread, which also
// sweeps after each free: the interners keep no entry of a dropped result
// once its free is done.
TEST(BackgroundFree, TheFreeThreadSweepsTheWeightInterners) {
  BackgroundFrees on;
  const auto dead = [] {
    const weight::WeightCacheStats s = weight::weight_cache_stats();
    return (s.weight_entries - s.live_weight_entries) + (s.token_set_entries - s.live_token_set_entries);
  };
  const auto weight_of = [](std::uint32_t i) {
    return weight::Weight::from_uniform(i, i, weight::TokenSet::from_values({i, 5000000 + i}));
  };
  weight::clear_stale_weights();
  auto kept = std::make_unique<const std::vector<weight::Weight>>([&] {
    std::vector<weight::Weight> weights;
    for (std::uint32_t i = 0; i < 300; ++i) weights.push_back(weight_of(i));
    return weights;
  }());
  {
    weight::WeightInternerCleanupDeferral compile;
    for (std::uint32_t i = 300; i < 600; ++i) (void)weight_of(i);
  }
  wait_for_pending_frees();
  EXPECT_EQ(dead(), 0u);
  free_later([](const void* p) { delete static_cast<const std::vector<weight::Weight>*>(p); }, kept.release(), 0);
  wait_for_pending_frees();
  EXPECT_EQ(dead(), 0u);
}

TEST(BackgroundFree, AForkedChildFreesOnItsOwnThread) {
  BackgroundFrees on;
  std::promise<void> open;
  open.set_value();
  std::vector<std::thread::id> freed_on;
  shared(freed_on, open.get_future().share()).reset();
  wait_for_pending_frees();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::vector<std::thread::id> in_child;
    std::promise<void> child_open;
    child_open.set_value();
    shared(in_child, child_open.get_future().share()).reset();
    wait_for_pending_frees();
    _exit(in_child.size() == 1 && in_child[0] != std::this_thread::get_id() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's drop was not freed on a thread of its own";
}

// A fork while another thread gives freed pages back (the background
// thread holds the release lock through each trim) leaves the child a lock
// it can take: its own releases return rather than wait for a thread it
// does not have.
TEST(BackgroundFree, AChildForkedDuringAReleaseReleasesItself) {
  ASSERT_EQ(setenv("QUENLOR_ALLOCATOR_MAX_RESIDENT_GROWTH_BYTES", "1", 1), 0);
  {
    BackgroundFrees on;
    std::atomic<bool> done{false};
    // Every drop then trims, on the background thread or, past the bound,
    // on this one.
    std::thread dropping([&] {
      while (!done.load()) share_releasing(std::make_unique<int>(0), 2).reset();
    });
    int hung = 0;
    bool forked = true;
    for (int i = 0; i < 40 && hung == 0 && forked; ++i) {
      const pid_t child = fork();
      forked = child >= 0;
      if (!forked) break;
      if (child == 0) {
        release_freed(2);
        _exit(0);
      }
      int status = 0;
      pid_t waited = 0;
      for (int tick = 0; tick < 500 && waited == 0; ++tick) {
        waited = waitpid(child, &status, WNOHANG);
        if (waited == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (waited == 0) {
        ++hung;
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
      }
    }
    done.store(true);
    dropping.join();
    EXPECT_TRUE(forked);
    EXPECT_EQ(hung, 0) << "a child forked during a release waited for its lock forever";
  }
  unsetenv("QUENLOR_ALLOCATOR_MAX_RESIDENT_GROWTH_BYTES");
}

// Stopped, drops free on their own thread again: the queue was drained and
// the one in flight waited for.
// The stop frees what is queued and returns only once the free in flight
// has ended; drops after it free on their own thread.
TEST(BackgroundFree, AStopWaitsForTheFreeInFlightAndLaterDropsFreeInline) {
  const auto caller = std::this_thread::get_id();
  std::vector<std::thread::id> freed_on;
  std::promise<void> open;
  const std::shared_future<void> gate = open.get_future().share();
  std::promise<void> entered;
  start_background_frees();
  shared(freed_on, gate, &entered).reset();
  entered.get_future().wait();
  shared(freed_on, gate).reset();
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    stop_background_frees();
    stopped.store(true);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(stopped.load()) << "the stop returned while a free was still running";
  open.set_value();
  stopper.join();
  ASSERT_EQ(freed_on.size(), 2u);
  EXPECT_NE(freed_on[0], caller);
  shared(freed_on, gate).reset();
  ASSERT_EQ(freed_on.size(), 3u);
  EXPECT_EQ(freed_on[2], caller);
}

// A free thread that fails to start is tried again at a later hand-over,
// each failure putting the next try further off; the drops between free on
// their own thread. In a child, whose first hand-over starts its own thread.
TEST(BackgroundFree, AThreadThatFailedToStartIsTriedAgainLater) {
  { BackgroundFrees registered; }
  // Failed starts, and the drop (from 0) that is the first freed off the
  // dropping thread.
  const std::vector<std::pair<unsigned, std::size_t>> cases = {{0, 0}, {1, 2}, {2, 5}, {3, 10}};
  for (const auto& [failures, first_in_background] : cases) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      alarm(60);
      fail_thread_starts_for_testing(failures);
      BackgroundFrees on;
      std::promise<void> open;
      open.set_value();
      const std::shared_future<void> gate = open.get_future().share();
      std::vector<std::thread::id> freed_on;
      for (std::size_t drop = 0; drop <= first_in_background; ++drop) {
        shared(freed_on, gate).reset();
        wait_for_pending_frees();
      }
      bool right = freed_on.size() == first_in_background + 1;
      for (std::size_t drop = 0; right && drop <= first_in_background; ++drop) {
        right = (freed_on[drop] == std::this_thread::get_id()) == (drop < first_in_background);
      }
      _exit(right ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << failures << " failed starts";
  }
}

}  // namespace
}  // namespace quenlor::allocator
