// The list of the fork-safe locks in use and the fork handlers that hold
// them all across a fork, registered as the library loads.
#include "quenlor/fork_safe/mutex.h"

#include <pthread.h>

#include <thread>

namespace quenlor::fork_safe {

struct MutexList {
  std::mutex mutex;
  Mutex* first = nullptr;

  static MutexList& get();

  // Before a fork: every lock on the list, and the list's own, which keeps
  // locks from joining it or being destroyed until the fork is over. A lock
  // in use is waited for with every other released, and then held while the
  // rest are tried again, as std::lock does, so holders that take several in
  // any order never wait on the forking thread in a cycle.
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

  // In the child, a pin left by another thread that was waiting in its own
  // take_all (a native fork beside ours) belongs to a thread the child lacks:
  // drop it, or that lock's destructor would wait for it forever.
  static void leave_all_in_child() {
    for (Mutex* m = get().first; m != nullptr; m = m->next_) m->pins_ = 0;
    leave_all();
  }
};

void Mutex::join_list_once() {
  MutexList& list = MutexList::get();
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
constinit MutexList the_list;
[[maybe_unused]] const int registered =
    pthread_atfork(MutexList::take_all, MutexList::leave_all, MutexList::leave_all_in_child);

}  // namespace

MutexList& MutexList::get() { return the_list; }

Mutex::~Mutex() {
  if (!listed_.load(std::memory_order_acquire)) return;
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
