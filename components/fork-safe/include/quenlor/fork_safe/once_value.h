// A value made on its first use and kept, which a fork never leaves half
// made.
//
// A once-flag cut off by a fork is run again in the child (glibc's
// `pthread_once`, under std::call_once here, keeps a fork generation), and
// work that assigns members in place would run again over what a parent
// thread was part way through writing. Here the value is made in a local and
// published with one release store of its pointer, so the child finds no
// value and makes its own, or finds the whole one. The fork never waits for
// a maker, and the value takes no place on the fork list; a child loses
// only what the cut-off maker had allocated. Concurrent first uses wait for
// one maker, so a maker must not wait for pool work that could ask for the
// same value (`OnceFlag`'s waiters join such work).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

namespace quenlor::fork_safe {

template <typename T>
class OnceValue {
 public:
  OnceValue() = default;
  ~OnceValue() { delete value_.load(std::memory_order_relaxed); }
  OnceValue(const OnceValue&) = delete;
  OnceValue& operator=(const OnceValue&) = delete;

  // The value, made by `make()` (which returns a T) on the first call; a
  // `make` that throws leaves none, for the next call.
  template <typename Make>
  const T& get(Make&& make) const {
    if (const T* value = value_.load(std::memory_order_acquire)) return *value;
    std::call_once(once_, [&] {
      auto value = std::make_unique<const T>(make());
      value_.store(value.release(), std::memory_order_release);
    });
    return *value_.load(std::memory_order_acquire);
  }

  // The value if made, else null.
  const T* if_made() const noexcept { return value_.load(std::memory_order_acquire); }
  bool made() const noexcept { return if_made() != nullptr; }

 private:
  mutable std::atomic<const T*> value_{nullptr};
  mutable std::once_flag once_;
};

}  // namespace quenlor::fork_safe
