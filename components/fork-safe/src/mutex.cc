// The list of live fork-safe locks and the fork handlers that hold them all
// across a fork, registered by the first lock made.
#include "quenlor/fork_safe/mutex.h"

#include <pthread.h>

#include <thread>

namespace quenlor::fork_safe {

struct MutexList {
  std::mutex mutex;
  Mutex* first = nullptr;

  // Never destroyed: locks of static storage may outlive any other static.
  static MutexList& get() {
    static MutexList* const list = [] {
      auto* made = new MutexList();
      pthread_atfork(take_all, leave_all, leave_all);
      return made;
    }();
    return *list;
  }

  // Before a fork: every lock on the list, and the list's own, which keeps
  // locks from being made or destroyed until the fork is over. A lock in use
  // is waited for with every other released, and then held while the rest
  // are tried again, as std::lock does, so holders that take several in any
  // order never wait on the forking thread in a cycle.
  static void take_all() {
    MutexList& list = get();
    std::unique_lock guard(list.mutex);
    Mutex* waited = nullptr;  // held and pinned, or null
    for (;;) {
      Mutex* busy = nullptr;
      for (Mutex* m = list.first; m != nullptr && busy == nullptr; m = m->next_) {
        if (m != waited && !m->mutex_.try_lock()) busy = m;
      }
      if (busy == nullptr) {
        if (waited != nullptr) --waited->pins_;
        guard.release();  // left by leave_all, after the fork
        return;
      }
      for (Mutex* m = list.first; m != busy; m = m->next_) {
        if (m != waited) m->mutex_.unlock();
      }
      if (waited != nullptr) {
        waited->mutex_.unlock();
        --waited->pins_;
      }
      ++busy->pins_;
      guard.unlock();
      busy->mutex_.lock();
      guard.lock();
      waited = busy;
    }
  }

  // After a fork, in the parent and in the child, where the forking thread
  // is the one that holds them.
  static void leave_all() {
    MutexList& list = get();
    for (Mutex* m = list.first; m != nullptr; m = m->next_) m->mutex_.unlock();
    list.mutex.unlock();
  }
};

Mutex::Mutex() {
  MutexList& list = MutexList::get();
  const std::lock_guard guard(list.mutex);
  next_ = list.first;
  if (next_ != nullptr) next_->prev_ = this;
  list.first = this;
}

Mutex::~Mutex() {
  MutexList& list = MutexList::get();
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

}  // namespace quenlor::fork_safe
