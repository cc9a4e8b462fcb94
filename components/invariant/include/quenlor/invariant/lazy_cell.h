// LazyCell: a value computed by its first reader and cached until reset.
//
// Derived values of shared automata (statistics, shortest match, structural
// hash, transition counts, acyclicity) live in these cells. The first reader computes under the cell's lock,
// concurrent readers of an empty cell wait for it, and once the ready flag is
// published later reads take no lock. `reset` and assignment need exclusive
// access to the owner, which every mutator of a shared structure has anyway.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

#include "quenlor/fork_safe/mutex.h"

namespace quenlor {

template <typename T>
class LazyCell {
 public:
  LazyCell() = default;
  // Copies take over a filled value; the lock is never copied.
  LazyCell(const LazyCell& other) { copy_from(other); }
  LazyCell& operator=(const LazyCell& other) {
    if (this != &other) copy_from(other);
    return *this;
  }
  LazyCell(LazyCell&& other) noexcept { copy_from(other); }
  LazyCell& operator=(LazyCell&& other) noexcept {
    if (this != &other) copy_from(other);
    return *this;
  }

  template <typename F>
  const T& get_or_init(F&& compute) const {
    if (ready_.load(std::memory_order_acquire)) return *value_;
    std::lock_guard<fork_safe::Mutex> lock(mutex_);
    if (!ready_.load(std::memory_order_relaxed)) {
      value_.emplace(std::forward<F>(compute)());
      ready_.store(true, std::memory_order_release);
    }
    return *value_;
  }

  bool is_filled() const { return ready_.load(std::memory_order_acquire); }
  void reset() {
    ready_.store(false, std::memory_order_relaxed);
    value_.reset();
  }

 private:
  void copy_from(const LazyCell& other) {
    if (other.ready_.load(std::memory_order_acquire)) {
      value_ = other.value_;
      ready_.store(true, std::memory_order_release);
    } else {
      reset();
    }
  }

  mutable fork_safe::Mutex mutex_;
  mutable std::optional<T> value_;
  mutable std::atomic<bool> ready_{false};
};

}  // namespace quenlor
