// The byte columns of one flat transition table, classed lazily and shared
// by the builds of a compile.
//
// Two bytes share a class exactly when their columns (the targets of every
// state on that byte) are equal. Every partition of a compile asks this of
// its own input bytes; asked here, a byte's column is hashed once over the
// states and compared exactly at most once against each class of the same
// hash, however many partitions read it. Bytes nobody asks about are never
// read, which matters on tokenizers of hundreds of thousands of states.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

namespace quenlor::terminal_dwa {

class FlatColumnClasses {
 public:
  // `flat` is row-major states x 256; it must outlive this value.
  explicit FlatColumnClasses(std::span<const std::uint32_t> flat);

  // Whether this value classes the columns of `flat` (the same table, not
  // merely an equal one).
  bool describes(std::span<const std::uint32_t> flat) const {
    return flat.data() == flat_.data() && flat.size() == flat_.size();
  }

  // Per byte of `bytes` (distinct), the position in `bytes` of the first
  // byte of its class. Safe to call from several threads.
  std::vector<std::uint32_t> first_of_class(std::span<const std::uint8_t> bytes) const;

 private:
  static constexpr std::uint16_t kUnclassed = 0xFFFF;
  void hash_columns(std::span<const std::uint8_t> bytes) const;
  bool same_column(std::uint8_t a, std::uint8_t b) const;

  std::span<const std::uint32_t> flat_;
  std::uint32_t states_ = 0;
  mutable std::mutex mutex_;
  // Guarded by `mutex_`: per byte its column's hash once hashed, and its
  // class (a byte of it classed first) once classed.
  mutable std::array<bool, 256> hashed_{};
  mutable std::array<std::uint64_t, 256> hash_{};
  mutable std::array<std::uint16_t, 256> class_of_{};
  mutable std::vector<std::uint8_t> classed_;  // the bytes classed so far, in order
};

}  // namespace quenlor::terminal_dwa
