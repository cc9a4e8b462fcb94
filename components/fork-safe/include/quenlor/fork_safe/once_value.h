// A value made on its first use and kept, which a fork never leaves half
// made and never has to wait for.
//
// A once-flag cut off by a fork is run again in the child (glibc's
// `pthread_once`, under std::call_once here, keeps a fork generation). So the
// value is made straight into the cell's storage and published by one
// release store of a flag after it is whole; a run again in the child makes
// the value anew over whatever the cut-off maker had written, never
// destroying it, so the child finds no value and makes its own, or finds the
// whole one, and loses only what the cut-off maker had allocated. The cell
// holds no lock, and nothing a fork reads or writes: a fork costs nothing
// per cell, however many were made. Concurrent first uses wait for one
// maker, so a maker must not wait for pool work that could ask for the same
// value (`OnceFlag`'s waiters join such work instead).
//
// Copies take over a made value, or start empty; a move is a copy, so the
// source keeps its value, and it is noexcept only where copying the value
// is: an allocation that fails in it then reaches the caller, never
// std::terminate (a vector growing over records holding such cells copies
// them instead). `reset` and assignment need exclusive access.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <type_traits>
#include <utility>

namespace quenlor::fork_safe {

template <typename T>
class OnceValue {
 public:
  OnceValue() noexcept {}
  ~OnceValue() { reset(); }
  OnceValue(const OnceValue& other) { copy_from(other); }
  OnceValue& operator=(const OnceValue& other) {
    if (this != &other) copy_from(other);
    return *this;
  }
  OnceValue(OnceValue&& other) noexcept(std::is_nothrow_copy_constructible_v<T>) { copy_from(other); }
  OnceValue& operator=(OnceValue&& other) noexcept(std::is_nothrow_copy_constructible_v<T>) {
    if (this != &other) copy_from(other);
    return *this;
  }

  // The value, made by `make()` (which returns a T) on the first call; a
  // `make` that throws leaves none, for the next call.
  template <typename Make>
  const T& get_or_init(Make&& make) const {
    if (made_.load(std::memory_order_acquire)) return *value();
    std::call_once(once_, [&] {
      // Over the storage as it is: a maker a fork cut off may have left
      // part of a value there, which is never destroyed.
      ::new (static_cast<void*>(storage_)) T(std::forward<Make>(make)());
      made_.store(true, std::memory_order_release);
    });
    return *value();
  }

  // The value if made, else null.
  const T* get() const noexcept { return made_.load(std::memory_order_acquire) ? value() : nullptr; }
  bool is_filled() const noexcept { return made_.load(std::memory_order_acquire); }

  // Empty again, for the next `get_or_init` to make.
  void reset() noexcept {
    if (made_.load(std::memory_order_relaxed)) std::destroy_at(value());
    made_.store(false, std::memory_order_relaxed);
    std::construct_at(&once_);
  }

 private:
  const T* value() const noexcept { return std::launder(reinterpret_cast<const T*>(storage_)); }
  T* value() noexcept { return std::launder(reinterpret_cast<T*>(storage_)); }

  void copy_from(const OnceValue& other) {
    reset();
    if (const T* source = other.get()) {
      ::new (static_cast<void*>(storage_)) T(*source);
      made_.store(true, std::memory_order_release);
    }
  }

  alignas(T) mutable unsigned char storage_[sizeof(T)];
  mutable std::atomic<bool> made_{false};
  mutable std::once_flag once_;
};

}  // namespace quenlor::fork_safe
