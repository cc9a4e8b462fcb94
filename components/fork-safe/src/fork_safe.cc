// The fork mark the fork-safe calls read: set by a handler that runs in
// every child forked after `watch_forks`, and inherited by their children.
#include "quenlor/fork_safe/fork_safe.h"

#include <pthread.h>

#include <atomic>

namespace quenlor::fork_safe {
namespace {

std::atomic<bool> forked{false};

}  // namespace

void watch_forks() {
  static const bool watched = [] {
    pthread_atfork(nullptr, nullptr, [] { forked.store(true, std::memory_order_release); });
    return true;
  }();
  (void)watched;
}

bool in_forked_child() noexcept { return forked.load(std::memory_order_acquire); }

}  // namespace quenlor::fork_safe
