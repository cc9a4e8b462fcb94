// The threads' counts of fork-safe locks held, the fork handlers that wait
// for them, and the other process-wide locks after them, across a fork;
// registered as the library loads.
#include "quenlor/fork_safe/mutex.h"
#include "quenlor/fork_safe/start_up.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <thread>

#include "quenlor/fork_safe/testing/listed_threads.h"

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

// The gate's waits, on the futex of its word: no waiter table, nothing a
// fork could copy half changed.
static_assert(sizeof(std::atomic<int>) == sizeof(int) && std::atomic<int>::is_always_lock_free);
void wait_while_closed() {
  while (detail::fork_gate.load(std::memory_order_acquire) != 0) {
    syscall(SYS_futex, reinterpret_cast<int*>(&detail::fork_gate), FUTEX_WAIT_PRIVATE, 1, nullptr, nullptr, 0);
  }
}
void wake_all_at_gate() {
  syscall(SYS_futex, reinterpret_cast<int*>(&detail::fork_gate), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

// How long a fork waits with the gate closed for the holders to finish, and
// then at most with it open before it closes it again, growing to the
// longest.
constexpr auto kClosedWait = std::chrono::microseconds(200);
constexpr std::chrono::microseconds kFirstOpenWait{50};
constexpr std::chrono::microseconds kLongestOpenWait{2000};

}  // namespace

namespace detail {

// The threads that ever took a fork-safe lock and have not exited, guarded
// by its own lock, which the forking thread holds across the fork so that
// no thread joins or leaves meanwhile.
struct ThreadList {
  std::mutex mutex;
  ThreadHolds* first = nullptr;
  // Its value is a listed thread's record, which the key's destructor takes
  // off the list as the thread exits, after its C++ thread storage is gone
  // (whose destructors may still lock).
  pthread_key_t exit_key{};

  void add(ThreadHolds& me) {
    me.prev = nullptr;
    me.next = first;
    if (first != nullptr) first->prev = &me;
    first = &me;
    me.listed = true;
  }
  void remove(ThreadHolds& me) {
    if (me.prev != nullptr) {
      me.prev->next = me.next;
    } else {
      first = me.next;
    }
    if (me.next != nullptr) me.next->prev = me.prev;
    me.prev = me.next = nullptr;
    me.listed = false;
  }

  static ThreadList& get();

  // Another thread holding or waiting for a fork-safe lock, or null.
  ThreadHolds* busy_other() const {
    const ThreadHolds* self = &this_thread_holds;
    for (ThreadHolds* t = first; t != nullptr; t = t->next) {
      if (t != self && t->count.load(std::memory_order_seq_cst) != 0) return t;
    }
    return nullptr;
  }

  static void open_gate() {
    fork_gate.store(0, std::memory_order_seq_cst);
    wake_all_at_gate();
  }

  // Before a fork: the gate closed, the list's lock held, and no other
  // thread holding a fork-safe lock. A holder that is slow to finish may
  // wait for a thread the gate stops (pool work it joins), so after a while
  // the gate opens until a moment when no other thread holds one (for
  // longer each time), and closes again.
  static void take_all() {
    ThreadList& list = get();
    for (auto open_wait = kFirstOpenWait;; open_wait = std::min<std::chrono::microseconds>(open_wait * 2,
                                                                                         kLongestOpenWait)) {
      list.mutex.lock();
      fork_gate.store(1, std::memory_order_seq_cst);
      if (list.wait_for_holders(kClosedWait)) break;
      open_gate();
      list.mutex.unlock();
      const auto until = std::chrono::steady_clock::now() + open_wait;
      while (std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
        const std::lock_guard guard(list.mutex);
        if (list.busy_other() == nullptr) break;
      }
    }
    prepare_held_elsewhere();
  }

  // Whether every other thread's count reads zero within `wait`.
  bool wait_for_holders(std::chrono::microseconds wait) const {
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      if (busy_other() == nullptr) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::yield();
    }
  }

  // After a fork, in the parent.
  static void leave_all() {
    leave_held_elsewhere(false);
    open_gate();
    get().mutex.unlock();
  }

  // In the child, the forking thread is the only thread: the list holds it
  // alone (the records of the others sit in thread storage the child's
  // first new threads may reuse, so they must not stay listed), and the
  // gate is open with no one waiting at it.
  static void leave_all_in_child() {
    leave_held_elsewhere(true);
    ThreadList& list = get();
    ThreadHolds& self = this_thread_holds;
    list.first = nullptr;
    if (self.listed) list.add(self);
    fork_gate.store(0, std::memory_order_relaxed);
    std::construct_at(&list.mutex);
  }
};

namespace {

// Made before any code runs and never destroyed (a lock may be taken by
// another static's destructor), and registered as the library loads, when
// no other thread can fork: a thread stopped by a fork inside a guarded
// first use would leave every thread of the child waiting on that guard.
constinit ThreadList the_list;

void unlist_at_exit(void* record) {
  ThreadList& list = ThreadList::get();
  const std::lock_guard guard(list.mutex);
  auto* me = static_cast<ThreadHolds*>(record);
  if (me->listed) list.remove(*me);
}

// What registration could not do, or null (`start_up_failure`).
const char* const registration_failure = [] () -> const char* {
  if (pthread_key_create(&the_list.exit_key, unlist_at_exit) != 0) {
    return "fork_safe: no thread-specific data key is left for the lock holders' list (PTHREAD_KEYS_MAX in use)";
  }
  if (pthread_atfork(ThreadList::take_all, ThreadList::leave_all, ThreadList::leave_all_in_child) != 0) {
    return "fork_safe: the fork handlers could not be registered (out of memory)";
  }
  return nullptr;
}();

}  // namespace

ThreadList& ThreadList::get() { return the_list; }

void list_thread(ThreadHolds& me) {
  // Not counted while it joins: the list's lock may be the forking thread's.
  me.count.store(0, std::memory_order_relaxed);
  {
    ThreadList& list = ThreadList::get();
    const std::lock_guard guard(list.mutex);
    list.add(me);
    // Only a host that ignored `start_up_failure` gets here without a key;
    // never write through another library's key.
    if (registration_failure == nullptr) pthread_setspecific(list.exit_key, &me);
  }
  me.count.store(1, std::memory_order_seq_cst);
}

void first_hold_at_gate(ThreadHolds& me) {
  for (;;) {
    wait_while_closed();
    me.count.store(1, std::memory_order_seq_cst);
    if (fork_gate.load(std::memory_order_seq_cst) == 0) return;
    me.count.store(0, std::memory_order_seq_cst);
  }
}

}  // namespace detail

namespace testing {

std::size_t listed_thread_count() {
  detail::ThreadList& list = detail::ThreadList::get();
  const std::lock_guard guard(list.mutex);
  std::size_t count = 0;
  for (const detail::ThreadHolds* t = list.first; t != nullptr; t = t->next) ++count;
  return count;
}

}  // namespace testing

const char* start_up_failure() noexcept { return detail::registration_failure; }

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
