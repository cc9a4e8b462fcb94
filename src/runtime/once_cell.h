// A value cell that records can hold and copy: a copy gets a cell of its
// own, filled with a copy of the value when the source cell is filled and
// empty otherwise, so filling one copy later never shows in the other. The
// cell sits on the heap, so a move keeps the value where it was made.
#pragma once

#include <memory>
#include <utility>

#include "quenlor/fork_safe/once_value.h"

namespace quenlor::runtime {

template <typename T>
class CopyableOnceCell {
 public:
  CopyableOnceCell() : cell_(std::make_unique<fork_safe::OnceValue<T>>()) {}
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
  // Filling is a logically const operation, made once by the cell.
  std::unique_ptr<fork_safe::OnceValue<T>> cell_;
};

}  // namespace quenlor::runtime
