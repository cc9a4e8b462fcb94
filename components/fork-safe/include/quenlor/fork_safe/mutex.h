// Locks a fork never leaves held.
//
// A plain mutex another thread holds when the process forks stays held in
// the child forever, since the holder is not there to leave it; and what it
// guards may be half written. A `fork_safe::Mutex` (or `SharedMutex`) is
// never held by another thread at the moment of a fork, so the child finds
// it free and what it guards whole. Use one for every lock on state that
// outlives a call (process-wide caches, a vocabulary's derived data, a
// constraint's or a state's memos): a child may compile, load or mask with
// that state.
//
// Each thread counts the fork-safe locks it holds or waits for. Before a
// fork the forking thread closes a gate that stops every other thread's
// first hold (a thread already holding one may take more, so holders finish
// in any order), and waits until every other thread's count is zero; when a
// holder does not finish soon (it may wait for pool work that waits at the
// gate) the gate opens a while and the wait starts again. The fork reads one
// count per thread and writes no lock, so its cost does not grow with the
// locks in use, and a lock is its native lock and nothing else (a static one
// is constant, with no guard a fork could stop a thread inside of). The
// other process-wide fork handlers (`hold_across_forks`) take their locks
// after every count is zero, so a holder may intern or free; a holder must
// not wait for the forking thread (the interpreter lock), and must not
// fork (a reader/writer lock's writer would not be the child's thread).
#pragma once

#include <atomic>
#include <mutex>
#include <shared_mutex>

namespace quenlor::fork_safe {

// Runs `prepare` before every later fork, once no other thread holds a
// fork-safe lock, and `parent` or `child` after it, before the gate opens:
// the way a process-wide lock that is not a `Mutex` (an interner's shards,
// the allocator's) is held across forks, in one fixed order after the
// `Mutex` holds (prepares in the order registered, the others in reverse).
// Takes no lock, so it may be called anywhere, a static's first use
// included; at most 16 registrations per process.
void hold_across_forks(void (*prepare)(), void (*parent)(), void (*child)());

namespace detail {

// A thread's count of the fork-safe locks it holds or waits for, on the
// process's list of threads from its first hold to its exit.
struct ThreadHolds {
  std::atomic<int> count{0};
  bool listed = false;
  ThreadHolds* prev = nullptr;
  ThreadHolds* next = nullptr;
};

inline constinit thread_local ThreadHolds this_thread_holds{};
// Closed (1) from the start of a fork's wait to its end.
inline constinit std::atomic<int> fork_gate{0};

// Puts a thread on the list at its first hold, its count of one published
// again once it is there.
void list_thread(ThreadHolds& me);
// The first hold of a thread that met the gate closed: waits for it to
// open, uncounted meanwhile, and counts the hold.
void first_hold_at_gate(ThreadHolds& me);

// Counts a hold; false, with the count back at zero, when it is the
// thread's first and the gate is closed.
inline bool enter_hold_unless_closed() {
  ThreadHolds& me = this_thread_holds;
  const int held = me.count.load(std::memory_order_relaxed);
  if (held != 0) {
    me.count.store(held + 1, std::memory_order_relaxed);
    return true;
  }
  // Published before the gate is read, as the forking thread closes the
  // gate before it reads the counts: one of the two sees the other.
  me.count.store(1, std::memory_order_seq_cst);
  if (!me.listed) list_thread(me);
  if (fork_gate.load(std::memory_order_seq_cst) == 0) return true;
  me.count.store(0, std::memory_order_relaxed);
  return false;
}

inline void enter_hold() {
  if (!enter_hold_unless_closed()) first_hold_at_gate(this_thread_holds);
}

inline void leave_hold() {
  ThreadHolds& me = this_thread_holds;
  me.count.store(me.count.load(std::memory_order_relaxed) - 1, std::memory_order_release);
}

template <typename Native>
class BasicMutex {
 public:
  // Constant (no guard) when `Native` is: std::mutex's is.
  constexpr BasicMutex() noexcept = default;
  BasicMutex(const BasicMutex&) = delete;
  BasicMutex& operator=(const BasicMutex&) = delete;

  void lock() { counted([this] { native_.lock(); }); }
  bool try_lock() { return counted_try([this] { return native_.try_lock(); }); }
  void unlock() {
    native_.unlock();
    leave_hold();
  }

  // Shared holds, for a reader/writer lock.
  void lock_shared()
    requires requires(Native& n) { n.lock_shared(); }
  {
    counted([this] { native_.lock_shared(); });
  }
  bool try_lock_shared()
    requires requires(Native& n) { n.try_lock_shared(); }
  {
    return counted_try([this] { return native_.try_lock_shared(); });
  }
  void unlock_shared()
    requires requires(Native& n) { n.unlock_shared(); }
  {
    native_.unlock_shared();
    leave_hold();
  }

 private:
  // The native lock taken with the thread's count up by one, and the count
  // down again when it is not.
  template <typename Take>
  static void counted(Take take) {
    enter_hold();
    try {
      take();
    } catch (...) {
      leave_hold();
      throw;
    }
  }
  // A try never waits for a fork (which holds every lock while it runs):
  // a first hold that meets the gate closed fails at once.
  template <typename Take>
  static bool counted_try(Take take) {
    if (!enter_hold_unless_closed()) return false;
    if (take()) return true;
    leave_hold();
    return false;
  }

  Native native_;
};

}  // namespace detail

using Mutex = detail::BasicMutex<std::mutex>;
using SharedMutex = detail::BasicMutex<std::shared_mutex>;

}  // namespace quenlor::fork_safe
