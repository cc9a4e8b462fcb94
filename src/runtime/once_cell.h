// A value computed at most once, by whichever caller first asks for it.
//
// Concurrent first callers wait for the one computation; later callers read
// the value without locking. When the computation fails (throws) the cell
// stays empty and the next caller computes again. The value is never
// replaced; the cell is neither copyable nor movable, so it is shared by
// pointer.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "quenlor/fork_safe/mutex.h"

namespace quenlor::runtime {

template <typename T>
class OnceCell {
 public:
  OnceCell() = default;
  OnceCell(const OnceCell&) = delete;
  OnceCell& operator=(const OnceCell&) = delete;

  // The value, computing it with `init` () -> T when the cell is empty.
  template <typename F>
  const T& get_or_init(F&& init) {
    if (ready_.load(std::memory_order_acquire)) return *value_;
    std::lock_guard<fork_safe::Mutex> lock(mutex_);
    if (!ready_.load(std::memory_order_relaxed)) {
      value_.emplace(std::forward<F>(init)());
      ready_.store(true, std::memory_order_release);
    }
    return *value_;
  }
  // The value when the cell holds one, else nullptr.
  const T* get() const {
    return ready_.load(std::memory_order_acquire) ? &*value_ : nullptr;
  }

 private:
  fork_safe::Mutex mutex_;
  std::atomic<bool> ready_{false};
  std::optional<T> value_;
};

}  // namespace quenlor::runtime

namespace quenlor::runtime {

// A `OnceCell` that records can hold and copy: a copy gets a cell of its own,
// filled with a copy of the value when the source cell is filled and empty
// otherwise, so filling one copy later never shows in the other.
template <typename T>
class CopyableOnceCell {
 public:
  CopyableOnceCell() : cell_(std::make_unique<OnceCell<T>>()) {}
  CopyableOnceCell(const CopyableOnceCell& other) : CopyableOnceCell() {
    if (const T* value = other.get()) cell_->get_or_init([&] { return *value; });
  }
  CopyableOnceCell& operator=(const CopyableOnceCell& other) {
    if (this != &other) *this = CopyableOnceCell(other);
    return *this;
  }
  CopyableOnceCell(CopyableOnceCell&&) noexcept = default;
  CopyableOnceCell& operator=(CopyableOnceCell&&) noexcept = default;

  template <typename F>
  const T& get_or_init(F&& init) const {
    return cell_->get_or_init(std::forward<F>(init));
  }
  const T* get() const { return cell_->get(); }

 private:
  // Filling is a logically const operation: the cell's own lock guards it.
  std::unique_ptr<OnceCell<T>> cell_;
};

}  // namespace quenlor::runtime
