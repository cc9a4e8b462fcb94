// The list of the fork-safe locks in use and the fork handlers that hold
// them, and the other process-wide locks after them, across a fork;
// registered as the library loads.
#include "quenlor/fork_safe/mutex.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <thread>

namespace quenlor::fork_safe {

namespace {

// The handlers of `hold_across_forks`, appended without a lock: a slot is
// claimed, filled, then marked filled; a fork runs the filled ones of the
// slots claimed when it starts, in order, and the same ones after it.
struct HeldElsewhere {
  void (*prepare)() = nullptr;
  void (*parent)() = nullptr;
  void (*child)() = nullptr;
  std::atomic<bool> filled{false};
};
constexpr std::size_t kMaxHeldElsewhere = 16;
constinit std::array<HeldElsewhere, kMaxHeldElsewhere> held_elsewhere;
constinit std::atomic<std::size_t> held_elsewhere_claimed{0};
// What the fork under way ran before it; read by the forking thread only.
constinit std::array<bool, kMaxHeldElsewhere> held_for_this_fork{};

void prepare_held_elsewhere() {
  const std::size_t claimed = std::min(held_elsewhere_claimed.load(std::memory_order_acquire), kMaxHeldElsewhere);
  for (std::size_t k = 0; k < kMaxHeldElsewhere; ++k) {
    held_for_this_fork[k] = k < claimed && held_elsewhere[k].filled.load(std::memory_order_acquire);
    if (held_for_this_fork[k]) held_elsewhere[k].prepare();
  }
}

void leave_held_elsewhere(bool in_child) {
  for (std::size_t k = kMaxHeldElsewhere; k-- > 0;) {
    if (!held_for_this_fork[k]) continue;
    HeldElsewhere& held = held_elsewhere[k];
    (in_child ? held.child : held.parent)();
  }
}

}  // namespace

namespace detail {

struct LockList {
  std::mutex mutex;
  ListedLock* first = nullptr;

  static LockList& get();

  // Before a fork: every lock on the list, and the list's own, which keeps
  // locks from joining it or being destroyed until the fork is over. A lock
  // in use is waited for with every other released, and then held while the
  // rest are tried again, as std::lock does, so holders that take several in
  // any order never wait on the forking thread in a cycle.
  static void take_all() {
    LockList& list = get();
    std::unique_lock guard(list.mutex);
    ListedLock* waited = nullptr;  // held and pinned, or null
    for (;;) {
      ListedLock* busy = nullptr;
      for (ListedLock* m = list.first; m != nullptr && busy == nullptr; m = m->next_) {
        if (m != waited && !m->try_hold()) busy = m;
      }
      if (busy == nullptr) {
        if (waited != nullptr) --waited->pins_;
        guard.release();  // left by leave_all, after the fork
        prepare_held_elsewhere();
        return;
      }
      for (ListedLock* m = list.first; m != busy; m = m->next_) {
        if (m != waited) m->release();
      }
      if (waited != nullptr) {
        waited->release();
        --waited->pins_;
      }
      ++busy->pins_;
      guard.unlock();
      busy->hold();
      guard.lock();
      waited = busy;
    }
  }

  // After a fork, in the parent, where the forking thread holds them.
  static void leave_all() {
    leave_held_elsewhere(false);
    release_list();
  }
  static void release_list() {
    LockList& list = get();
    for (ListedLock* m = list.first; m != nullptr; m = m->next_) m->release();
    list.mutex.unlock();
  }

  // In the child, every lock fresh (see `renew`) and off the list, which
  // starts empty: a lock on the stack or in thread storage of a thread the
  // child lacks is never destroyed there, and the child's first new threads
  // may reuse that memory, so it must not stay listed. A lock the child
  // uses joins again at its first use. A pin left by another thread that
  // was waiting in its own take_all (a native fork beside ours) belongs to
  // a thread the child lacks: it goes too, or that lock's destructor would
  // wait for it forever.
  static void leave_all_in_child() {
    leave_held_elsewhere(true);
    LockList& list = get();
    for (ListedLock* m = list.first; m != nullptr;) {
      ListedLock* next = m->next_;
      m->pins_ = 0;
      m->renew();
      m->prev_ = m->next_ = nullptr;
      m->listed_.store(false, std::memory_order_relaxed);
      m = next;
    }
    list.first = nullptr;
    std::construct_at(&list.mutex);
  }
};

void ListedLock::join_list_once() {
  LockList& list = LockList::get();
  const std::lock_guard guard(list.mutex);
  if (listed_.load(std::memory_order_relaxed)) return;
  next_ = list.first;
  if (next_ != nullptr) next_->prev_ = this;
  list.first = this;
  listed_.store(true, std::memory_order_release);
}

namespace {

// Made before any code runs and never destroyed (locks of static storage
// may outlive any other static), and registered as the library loads, when
// no other thread can fork: a thread stopped by a fork inside a guarded
// first use would leave every thread of the child waiting on that guard.
constinit LockList the_list;
[[maybe_unused]] const int registered =
    pthread_atfork(LockList::take_all, LockList::leave_all, LockList::leave_all_in_child);

}  // namespace

LockList& LockList::get() { return the_list; }

void ListedLock::leave_list_once() {
  LockList& list = LockList::get();
  std::unique_lock guard(list.mutex);
  // A wait before a fork may still read this lock; it is short. No
  // condition variable: a fork could copy one with a waiter the child lacks.
  while (pins_ != 0) {
    guard.unlock();
    std::this_thread::yield();
    guard.lock();
  }
  if (prev_ != nullptr) {
    prev_->next_ = next_;
  } else {
    list.first = next_;
  }
  if (next_ != nullptr) next_->prev_ = prev_;
}

}  // namespace detail

void hold_across_forks(void (*prepare)(), void (*parent)(), void (*child)()) {
  const std::size_t slot = held_elsewhere_claimed.fetch_add(1, std::memory_order_acq_rel);
  if (slot >= kMaxHeldElsewhere) throw std::length_error("fork_safe::hold_across_forks: too many registrations");
  HeldElsewhere& held = held_elsewhere[slot];
  held.prepare = prepare;
  held.parent = parent;
  held.child = child;
  held.filled.store(true, std::memory_order_release);
}

}  // namespace quenlor::fork_safe
