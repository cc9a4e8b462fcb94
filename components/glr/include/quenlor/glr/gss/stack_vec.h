// Runs of parser-state values held by segments and virtual stacks.
//
// A `DynStackVec` is a u32 vector, bottom value first, in one of two forms:
// `VecStackVec`, a plain vector owned alone, or `ArcArrayVec`, a view of the
// first `len` values of a shared, counted array. The shared form lets a pop
// shorten a run without copying and lets many segments view one array; an
// array with more than one owner is never written. One form is chosen per
// process by the variable STACKVEC (exactly "arc" or "arc_array" selects the
// shared form); every vector built from scratch uses it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "quenlor/glr/gss/rc.h"

namespace quenlor::glr {

enum class StackVecVariant : std::uint8_t { Vec, ArcArray };

// The process-wide form, read from STACKVEC on the first call.
StackVecVariant selected_variant();

// Plain form: the values are this object's own.
class VecStackVec {
 public:
  VecStackVec() = default;
  explicit VecStackVec(std::vector<std::uint32_t> values) : values_(std::move(values)) {}
  // A copy has capacity equal to its length.
  VecStackVec(const VecStackVec& other) { values_.reserve(other.size()), values_ = other.values_; }
  VecStackVec& operator=(const VecStackVec& other) = default;
  VecStackVec(VecStackVec&&) noexcept = default;
  VecStackVec& operator=(VecStackVec&&) noexcept = default;

  std::size_t size() const { return values_.size(); }
  std::size_t capacity() const { return values_.capacity(); }
  std::span<const std::uint32_t> values() const { return values_; }
  VecStackVec take(std::size_t n) const;
  VecStackVec append(const VecStackVec& other) const;
  // Always pushes in place (doubling growth, at least 4).
  bool try_harder_push(std::uint32_t value);
  void truncate(std::size_t n) {
    if (n < values_.size()) values_.resize(n);
  }

 private:
  std::vector<std::uint32_t> values_;
};

struct SharedU32Array : RcCounted, RcDeleteHook<SharedU32Array> {
  std::vector<std::uint32_t> data;
};

// Shared form: this handle sees data[0 .. len) of a counted array. Values
// beyond len belong to other handles or are stale.
class ArcArrayVec {
 public:
  ArcArrayVec() = default;
  explicit ArcArrayVec(std::vector<std::uint32_t> values);
  ArcArrayVec(Rc<SharedU32Array> array, std::size_t len) : array_(std::move(array)), len_(len) {}

  std::size_t size() const { return len_; }
  std::size_t capacity() const { return array_ ? array_->data.capacity() : 0; }
  std::span<const std::uint32_t> values() const;
  const Rc<SharedU32Array>& array() const { return array_; }
  ArcArrayVec take(std::size_t n) const { return ArcArrayVec(array_, n < len_ ? n : len_); }
  // A new handle; no in-place extension even when this handle owns the array alone.
  ArcArrayVec append(const ArcArrayVec& other) const;
  // Pushes in place when the array has exactly one owner; otherwise false.
  bool try_push(std::uint32_t value);
  // Pushes, copying the visible values into a private array when shared.
  bool try_harder_push(std::uint32_t value);
  void truncate(std::size_t n) {
    if (n < len_) len_ = n;
  }

 private:
  Rc<SharedU32Array> array_;
  std::size_t len_ = 0;
};

class DynStackVec {
 public:
  DynStackVec() : repr_(VecStackVec()) {}
  explicit DynStackVec(VecStackVec v) : repr_(std::move(v)) {}
  explicit DynStackVec(ArcArrayVec v) : repr_(std::move(v)) {}

  // One value, in the process-wide form.
  static DynStackVec unit(std::uint32_t value);
  // Wraps the vector unchanged (no copy) in the process-wide form.
  static DynStackVec from_vec(std::vector<std::uint32_t> values);
  // Explicit forms, for code that must not depend on the process choice.
  static DynStackVec of_variant(StackVecVariant variant, std::vector<std::uint32_t> values);

  StackVecVariant variant() const {
    return repr_.index() == 0 ? StackVecVariant::Vec : StackVecVariant::ArcArray;
  }
  std::size_t size() const;
  bool empty() const { return size() == 0; }
  std::size_t capacity() const;
  std::span<const std::uint32_t> values() const;
  std::uint32_t top() const;
  // The first min(n, size) values, same form (the shared form copies nothing).
  DynStackVec take(std::size_t n) const;
  // This run followed by `other`; raises "DynStackVec: variant mismatch in
  // try_append" when the forms differ.
  DynStackVec try_append(const DynStackVec& other) const;
  // Shortens the visible run; storage is kept.
  void truncate(std::size_t n);
  VecStackVec* as_vec() { return std::get_if<VecStackVec>(&repr_); }
  ArcArrayVec* as_arc() { return std::get_if<ArcArrayVec>(&repr_); }
  const ArcArrayVec* as_arc() const { return std::get_if<ArcArrayVec>(&repr_); }

  friend bool operator==(const DynStackVec& a, const DynStackVec& b);

 private:
  std::variant<VecStackVec, ArcArrayVec> repr_;
};

}  // namespace quenlor::glr
