// A lock that a fork never leaves held.
//
// A plain mutex another thread holds when the process forks stays held in
// the child forever, since the holder is not there to leave it; and what it
// guards may be half written. A `fork_safe::Mutex` is taken by the forking
// thread before the fork, once no one else holds it, and left on both sides
// after, so the child finds it free and what it guards whole. Use it for the
// locks a compile takes on state that outlives it (process-wide caches, a
// vocabulary's derived data): a child may compile with that state.
//
// Before a fork every one taken so far is taken; one still held is waited
// for with the others released, so no order among them is needed and a
// holder may take, make or destroy others. A lock joins the process's list
// at its first use, not when it is made: a static one is then made before
// any code runs, with no guard that a fork could stop a thread inside of
// (the child would wait on that guard forever). A holder must not wait for
// the forking thread (the interpreter lock) or for another process-wide
// fork handler's lock (the interners', the allocator's), and must not fork
// (the fork would wait for it).
#pragma once

#include <atomic>
#include <mutex>

namespace quenlor::fork_safe {

class Mutex {
 public:
  constexpr Mutex() noexcept = default;
  ~Mutex();
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() {
    join_list();
    mutex_.lock();
  }
  bool try_lock() {
    join_list();
    return mutex_.try_lock();
  }
  void unlock() { mutex_.unlock(); }

 private:
  friend struct MutexList;

  // Waits, the first time, while a fork is under way.
  void join_list() {
    if (!listed_.load(std::memory_order_acquire)) join_list_once();
  }
  void join_list_once();

  std::mutex mutex_;
  std::atomic<bool> listed_{false};
  // The process's list of the locks in use, guarded by its own lock.
  Mutex* prev_ = nullptr;
  Mutex* next_ = nullptr;
  // How many waits before a fork still read this lock; it is not destroyed
  // before they end.
  int pins_ = 0;
};

}  // namespace quenlor::fork_safe
