// Locks a fork never leaves held.
//
// A plain mutex another thread holds when the process forks stays held in
// the child forever, since the holder is not there to leave it; and what it
// guards may be half written. A `fork_safe::Mutex` (or `SharedMutex`) is
// taken by the forking thread before the fork, once no one else holds it,
// and left on both sides after, so the child finds it free and what it
// guards whole. Use one for every lock on state that outlives a call
// (process-wide caches, a vocabulary's derived data, a constraint's or a
// state's memos): a child may compile, load or mask with that state.
//
// Before a fork every one taken so far is taken; one still held is waited
// for with the others released, so no order among them is needed and a
// holder may take, make or destroy others. A lock joins the process's list
// at its first use, not when it is made (a static `Mutex` is then made
// before any code runs, with no guard that a fork could stop a thread
// inside of: the child would wait on that guard forever), and leaves it
// when destroyed, so the list holds only live locks; a child starts with
// an empty list (a lock of a thread it lacks is never destroyed). The other process-wide
// fork handlers (`hold_across_forks`) take their locks after all of these,
// so a holder may intern or free; a holder must not wait for the forking
// thread (the interpreter lock), and must not fork (the fork would wait for
// it).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>

namespace quenlor::fork_safe {

// Runs `prepare` before every later fork, after every fork-safe lock is
// taken, and `parent` or `child` after it, before they are left: the way a
// process-wide lock that is not a `Mutex` (an interner's shards, the
// allocator's) is held across forks, in one fixed order with the `Mutex`
// list (prepares in the order registered, the others in reverse). Takes no
// lock, so it may be called anywhere, a static's first use included; at
// most 16 registrations per process.
void hold_across_forks(void (*prepare)(), void (*parent)(), void (*child)());

namespace detail {

// A lock's place on the process's list, reached by the fork handlers
// through the three calls of the lock it belongs to.
class ListedLock {
 protected:
  constexpr ListedLock() noexcept = default;
  ~ListedLock() = default;

  // Waits, the first time, while a fork is under way.
  void join_list() {
    if (!listed_.load(std::memory_order_acquire)) join_list_once();
  }
  // From the owning lock's destructor, while its native lock still lives.
  void leave_list() {
    if (listed_.load(std::memory_order_acquire)) leave_list_once();
  }

 private:
  friend struct LockList;

  virtual bool try_hold() = 0;
  virtual void hold() = 0;
  virtual void release() = 0;
  // In the child, for the forking thread: a fresh lock, since there the
  // thread has another id, which a reader/writer lock would not take for
  // its writer's.
  virtual void renew() = 0;

  void join_list_once();
  void leave_list_once();

  std::atomic<bool> listed_{false};
  // The process's list of the locks in use, guarded by its own lock.
  ListedLock* prev_ = nullptr;
  ListedLock* next_ = nullptr;
  // How many waits before a fork still read this lock; it is not destroyed
  // before they end.
  int pins_ = 0;
};

template <typename Native>
class BasicMutex final : detail::ListedLock {
 public:
  // Constant (no guard) when `Native` is: std::mutex's is.
  constexpr BasicMutex() noexcept = default;
  ~BasicMutex() { leave_list(); }
  BasicMutex(const BasicMutex&) = delete;
  BasicMutex& operator=(const BasicMutex&) = delete;

  void lock() {
    join_list();
    native_.lock();
  }
  bool try_lock() {
    join_list();
    return native_.try_lock();
  }
  void unlock() { native_.unlock(); }

  // Shared holds, for a reader/writer lock; the forking thread takes it
  // alone, so it waits for every reader.
  void lock_shared()
    requires requires(Native& n) { n.lock_shared(); }
  {
    join_list();
    native_.lock_shared();
  }
  bool try_lock_shared()
    requires requires(Native& n) { n.try_lock_shared(); }
  {
    join_list();
    return native_.try_lock_shared();
  }
  void unlock_shared()
    requires requires(Native& n) { n.unlock_shared(); }
  {
    native_.unlock_shared();
  }

 private:
  bool try_hold() override { return native_.try_lock(); }
  void hold() override { native_.lock(); }
  void release() override { native_.unlock(); }
  void renew() override { std::construct_at(&native_); }

  Native native_;
};

}  // namespace detail

using Mutex = detail::BasicMutex<std::mutex>;
using SharedMutex = detail::BasicMutex<std::shared_mutex>;

}  // namespace quenlor::fork_safe
