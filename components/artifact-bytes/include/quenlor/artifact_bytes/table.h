// Read-only tables that are either owned or borrowed from shared bytes.
//
// Large run-time tables (trie arrays, token lists, word masks, segment rows)
// are built once and then only read. A `Table<T>` is a view of such an array
// plus the handle that keeps its storage alive: either a vector the table
// owns (shared by every copy of the table) or a span into bytes kept alive by
// someone else, such as an artifact backing. Copying a table shares the
// storage and never copies elements, so records that hold tables are cheap
// to clone. Contents never change after construction; a builder that must
// edit a table takes the elements out with `into_vector` (a move when the
// table is the only holder of its own vector, a copy otherwise) and wraps the
// result again.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "quenlor/artifact_bytes/backing.h"

namespace quenlor::artifact_bytes {

template <typename T>
class Table {
 public:
  Table() = default;
  // Takes ownership of `values`; copies of the table share them.
  explicit Table(std::vector<T> values)
      : owned_(std::make_shared<std::vector<T>>(std::move(values))), view_(*owned_) {}
  // A view of `values`, which `keepalive` must keep valid and unchanged for as
  // long as any copy of the table lives.
  static Table borrowed(std::span<const T> values, std::shared_ptr<const void> keepalive) {
    Table table;
    table.keepalive_ = std::move(keepalive);
    table.view_ = values;
    return table;
  }
  // The elements of a window; none when it leaves its backing. Bytes are
  // borrowed (the table keeps the backing alive); wider elements are
  // unaligned little-endian in the backing and are loaded into owned storage.
  static std::optional<Table> from_window(const Window<T>& window) {
    std::optional<std::span<const std::uint8_t>> raw = window.raw_bytes();
    if (!raw) return std::nullopt;
    if constexpr (sizeof(T) == 1) {
      return borrowed(std::span<const T>(reinterpret_cast<const T*>(raw->data()), raw->size()), window.backing);
    } else {
      std::vector<T> values(window.len);
      if (!raw->empty()) std::memcpy(values.data(), raw->data(), raw->size());
      return Table(std::move(values));
    }
  }

  std::span<const T> span() const noexcept { return view_; }
  const T* data() const noexcept { return view_.data(); }
  std::size_t size() const noexcept { return view_.size(); }
  bool empty() const noexcept { return view_.empty(); }
  const T& operator[](std::size_t index) const { return view_[index]; }
  const T& front() const { return view_.front(); }
  const T& back() const { return view_.back(); }
  auto begin() const noexcept { return view_.begin(); }
  auto end() const noexcept { return view_.end(); }
  // Bytes of element storage viewed by this table.
  std::size_t byte_size() const noexcept { return view_.size_bytes(); }
  bool is_borrowed() const noexcept { return owned_ == nullptr && keepalive_ != nullptr; }
  // Both tables view the same elements (the same storage, same range).
  bool shares_storage_with(const Table& other) const noexcept {
    return view_.data() == other.view_.data() && view_.size() == other.view_.size();
  }

  // The elements as a vector the caller owns; leaves this table empty.
  std::vector<T> into_vector() && {
    std::vector<T> out;
    if (owned_ != nullptr && owned_.use_count() == 1 && view_.data() == owned_->data() &&
        view_.size() == owned_->size()) {
      out = std::move(*owned_);
    } else {
      out.assign(view_.begin(), view_.end());
    }
    *this = Table();
    return out;
  }

 private:
  std::shared_ptr<std::vector<T>> owned_;
  std::shared_ptr<const void> keepalive_;
  std::span<const T> view_;
};

}  // namespace quenlor::artifact_bytes
