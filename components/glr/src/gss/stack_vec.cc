// The two storage forms of value runs and the process-wide choice between
// them. Shared arrays are written only through a handle that holds the one
// reference; everything else builds new storage.
#include "quenlor/glr/gss/stack_vec.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "quenlor/invariant/invariant.h"

namespace quenlor::glr {
namespace {

StackVecVariant read_variant() {
  const char* value = std::getenv("STACKVEC");
  if (value != nullptr && (std::strcmp(value, "arc") == 0 || std::strcmp(value, "arc_array") == 0)) {
    return StackVecVariant::ArcArray;
  }
  return StackVecVariant::Vec;
}

Rc<SharedU32Array> new_array(std::vector<std::uint32_t> values) {
  auto array = Rc<SharedU32Array>::make();
  array->data = std::move(values);
  return array;
}

}  // namespace

StackVecVariant selected_variant() {
  static const StackVecVariant variant = read_variant();
  return variant;
}

VecStackVec VecStackVec::take(std::size_t n) const {
  n = std::min(n, values_.size());
  std::vector<std::uint32_t> out;
  out.reserve(n);
  out.assign(values_.begin(), values_.begin() + static_cast<std::ptrdiff_t>(n));
  return VecStackVec(std::move(out));
}

VecStackVec VecStackVec::append(const VecStackVec& other) const {
  std::vector<std::uint32_t> out;
  out.reserve(values_.size() + other.values_.size());
  out.insert(out.end(), values_.begin(), values_.end());
  out.insert(out.end(), other.values_.begin(), other.values_.end());
  return VecStackVec(std::move(out));
}

bool VecStackVec::try_harder_push(std::uint32_t value) {
  if (values_.size() == values_.capacity()) values_.reserve(std::max<std::size_t>(4, 2 * values_.capacity()));
  values_.push_back(value);
  return true;
}

ArcArrayVec::ArcArrayVec(std::vector<std::uint32_t> values) : len_(values.size()) {
  array_ = new_array(std::move(values));
}

std::span<const std::uint32_t> ArcArrayVec::values() const {
  if (!array_) return {};
  QUENLOR_INVARIANT(len_ <= array_->data.size(), "ArcArrayVec: view longer than its array");
  return std::span<const std::uint32_t>(array_->data.data(), len_);
}

ArcArrayVec ArcArrayVec::append(const ArcArrayVec& other) const {
  if (other.len_ == 0) return *this;
  if (len_ == 0) return other;
  std::vector<std::uint32_t> out;
  out.reserve(len_ + other.len_);
  auto a = values(), b = other.values();
  out.insert(out.end(), a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return ArcArrayVec(std::move(out));
}

bool ArcArrayVec::try_push(std::uint32_t value) {
  // With intrusive counts a sole owner cannot gain a co-owner behind its back:
  // only a holder can copy the handle.
  if (!array_.unique()) return false;
  std::vector<std::uint32_t>& data = array_->data;
  if (data.size() > len_) data.resize(len_);
  if (data.size() == data.capacity()) data.reserve(std::max<std::size_t>(4, 2 * data.capacity()));
  data.push_back(value);
  ++len_;
  return true;
}

bool ArcArrayVec::try_harder_push(std::uint32_t value) {
  if (!array_ || array_.unique()) {
    if (!array_) array_ = new_array({});
    return try_push(value);
  }
  auto visible = values();
  std::vector<std::uint32_t> copy;
  copy.reserve(len_);
  copy.assign(visible.begin(), visible.end());
  copy.reserve(std::max<std::size_t>(4, 2 * len_));
  copy.push_back(value);
  array_ = new_array(std::move(copy));
  ++len_;
  return true;
}

DynStackVec DynStackVec::unit(std::uint32_t value) {
  std::vector<std::uint32_t> one;
  one.reserve(1);
  one.push_back(value);
  return from_vec(std::move(one));
}

DynStackVec DynStackVec::from_vec(std::vector<std::uint32_t> values) {
  return of_variant(selected_variant(), std::move(values));
}

DynStackVec DynStackVec::of_variant(StackVecVariant variant, std::vector<std::uint32_t> values) {
  if (variant == StackVecVariant::Vec) return DynStackVec(VecStackVec(std::move(values)));
  return DynStackVec(ArcArrayVec(std::move(values)));
}

std::size_t DynStackVec::size() const {
  return std::visit([](const auto& v) { return v.size(); }, repr_);
}

std::size_t DynStackVec::capacity() const {
  return std::visit([](const auto& v) { return v.capacity(); }, repr_);
}

std::span<const std::uint32_t> DynStackVec::values() const {
  return std::visit([](const auto& v) { return v.values(); }, repr_);
}

std::uint32_t DynStackVec::top() const {
  auto v = values();
  QUENLOR_INVARIANT(!v.empty(), "DynStackVec: top of an empty run");
  return v.back();
}

DynStackVec DynStackVec::take(std::size_t n) const {
  return std::visit([n](const auto& v) { return DynStackVec(v.take(n)); }, repr_);
}

DynStackVec DynStackVec::try_append(const DynStackVec& other) const {
  if (repr_.index() != other.repr_.index()) {
    fail_internal_invariant("DynStackVec: variant mismatch in try_append");
  }
  if (const auto* a = std::get_if<VecStackVec>(&repr_)) {
    return DynStackVec(a->append(std::get<VecStackVec>(other.repr_)));
  }
  return DynStackVec(std::get<ArcArrayVec>(repr_).append(std::get<ArcArrayVec>(other.repr_)));
}

void DynStackVec::truncate(std::size_t n) {
  std::visit([n](auto& v) { v.truncate(n); }, repr_);
}

bool operator==(const DynStackVec& a, const DynStackVec& b) {
  if (a.repr_.index() != b.repr_.index()) return false;
  if (const auto* x = a.as_arc()) {
    const ArcArrayVec& y = *b.as_arc();
    if (x->array() == y.array() && x->size() == y.size()) return true;
  }
  auto va = a.values(), vb = b.values();
  return va.size() == vb.size() && std::equal(va.begin(), va.end(), vb.begin());
}

}  // namespace quenlor::glr
