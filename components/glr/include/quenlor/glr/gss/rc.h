// Intrusive, atomically counted shared pointers for the nodes of the
// graph-structured stack.
//
// The count lives in the object, so whether a holder is the only one is an
// exact question (`Rc::unique`): copy-on-write decisions read it, and nothing
// is changed in place unless the count is one. Releasing the last reference
// never recurses: an object whose destructor drops further last references
// hands them to a per-thread list that the outermost release drains, so a
// chain of ten thousand nodes is freed in a loop, not on the call stack.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace quenlor::glr {

// Base of every counted object. A type T held by Rc<T> provides
// `static void rc_destroy(T*)`, which deletes the object by its dynamic kind.
class RcCounted {
 public:
  RcCounted() = default;
  RcCounted(const RcCounted&) : count_(0) {}
  RcCounted& operator=(const RcCounted&) { return *this; }

  std::uint32_t rc_count() const noexcept { return count_.load(std::memory_order_acquire); }

 private:
  template <typename T>
  friend class Rc;
  mutable std::atomic<std::uint32_t> count_{0};
};

namespace detail {
// Runs `destroy(object)` now, or later in this thread's drain loop when a
// release is already running further up the call stack.
void rc_release_last(void* object, void (*destroy)(void*)) noexcept;
// Sets up this thread's drain loop now. A thread-local object that holds
// references calls it in its constructor: thread-locals go in the reverse
// order of their construction, so the loop then outlives the object.
void rc_prepare_thread() noexcept;
}  // namespace detail

template <typename T>
class Rc {
 public:
  Rc() noexcept = default;
  Rc(std::nullptr_t) noexcept {}
  // Takes a new reference to an object that is already counted (or new).
  explicit Rc(T* object) noexcept : ptr_(object) {
    if (ptr_) ptr_->count_.fetch_add(1, std::memory_order_relaxed);
  }
  Rc(const Rc& other) noexcept : Rc(other.ptr_) {}
  Rc(Rc&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
  template <typename U>
  Rc(const Rc<U>& other) noexcept : Rc(static_cast<T*>(other.get())) {}
  template <typename U>
  Rc(Rc<U>&& other) noexcept : ptr_(static_cast<T*>(other.release_raw())) {}
  ~Rc() { reset(); }

  Rc& operator=(const Rc& other) noexcept {
    Rc(other).swap(*this);
    return *this;
  }
  Rc& operator=(Rc&& other) noexcept {
    Rc(std::move(other)).swap(*this);
    return *this;
  }

  template <typename... Args>
  static Rc make(Args&&... args) {
    return Rc(new T(std::forward<Args>(args)...));
  }

  void reset() noexcept {
    T* object = std::exchange(ptr_, nullptr);
    if (object && object->count_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      detail::rc_release_last(const_cast<void*>(static_cast<const void*>(object)),
                              [](void* p) { T::rc_destroy(static_cast<T*>(p)); });
    }
  }
  void swap(Rc& other) noexcept { std::swap(ptr_, other.ptr_); }

  T* get() const noexcept { return ptr_; }
  T& operator*() const noexcept { return *ptr_; }
  T* operator->() const noexcept { return ptr_; }
  explicit operator bool() const noexcept { return ptr_ != nullptr; }
  // True when this is the only reference: no other holder can see a change.
  bool unique() const noexcept { return ptr_ && ptr_->rc_count() == 1; }
  std::uintptr_t address() const noexcept { return reinterpret_cast<std::uintptr_t>(ptr_); }

  // Takes over a reference counted earlier by `release_raw`.
  static Rc adopt(T* object) noexcept {
    Rc out;
    out.ptr_ = object;
    return out;
  }
  // A new reference to an object that may be in its last release: none when
  // the count has already reached zero (the object is about to go).
  static Rc try_retain(T* object) noexcept {
    std::uint32_t count = object->count_.load(std::memory_order_relaxed);
    while (count != 0) {
      if (object->count_.compare_exchange_weak(count, count + 1, std::memory_order_acq_rel,
                                               std::memory_order_relaxed)) {
        return adopt(object);
      }
    }
    return Rc();
  }
  // Gives up ownership without releasing; used by converting moves.
  T* release_raw() noexcept { return std::exchange(ptr_, nullptr); }

  friend bool operator==(const Rc& a, const Rc& b) noexcept { return a.ptr_ == b.ptr_; }

 private:
  T* ptr_ = nullptr;
};

// Objects with a single concrete type use this as their destroy hook.
template <typename T>
struct RcDeleteHook {
  static void rc_destroy(T* object) { delete object; }
};

}  // namespace quenlor::glr
