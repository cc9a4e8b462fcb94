// The fixed-width little-endian record encoding of stored values.
//
// Integers are written little-endian at their declared width and every
// sequence is preceded by a u64 element count. The reader never trusts a
// count: callers compare it with `remaining()` before reserving memory, so a
// forged length cannot make a reader allocate more than the input could hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "quenlor/invariant/expected.h"

namespace quenlor::base {

// Appends encoded values to a byte vector owned by the caller.
class RecordWriter {
 public:
  explicit RecordWriter(std::vector<std::uint8_t>& out) : out_(out) {}
  void u8(std::uint8_t value) { out_.push_back(value); }
  void u32(std::uint32_t value);
  void u64(std::uint64_t value);
  void u128(unsigned __int128 value);
  // Sequences: the u64 count, then the items.
  void u8s(std::span<const std::uint8_t> values);
  void u32s(std::span<const std::uint32_t> values);

 private:
  std::vector<std::uint8_t>& out_;
};

// Reads encoded values from borrowed bytes. A read past the end fails with
// the message `UNEXPECTED_END` and leaves the position unchanged.
class RecordReader {
 public:
  static constexpr const char* UNEXPECTED_END = "unexpected end of input";

  explicit RecordReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  Expected<std::uint8_t, std::string> u8();
  Expected<std::uint32_t, std::string> u32();
  Expected<std::uint64_t, std::string> u64();
  Expected<unsigned __int128, std::string> u128();
  std::size_t remaining() const { return bytes_.size() - pos_; }
  std::size_t position() const { return pos_; }
  // A sequence count whose items, at least `min_item_bytes` each, fit in the
  // bytes left; checked before the caller reserves anything.
  Expected<std::uint64_t, std::string> count(std::size_t min_item_bytes);
  // The next `n` bytes, borrowed.
  Expected<std::span<const std::uint8_t>, std::string> bytes(std::uint64_t n);
  // Sequences written by the writer's u8s and u32s; the count is checked
  // against the bytes left before anything is reserved.
  Expected<std::vector<std::uint8_t>, std::string> u8s();
  Expected<std::vector<std::uint32_t>, std::string> u32s();

  // Nesting of records inside records is bounded: a reader entering a nested
  // record holds a Nest, which fails past QUENLOR_RECORD_MAX_DEPTH levels.
  class Nest {
   public:
    explicit Nest(RecordReader& reader) : reader_(&reader) {}
    Nest(Nest&& other) noexcept : reader_(std::exchange(other.reader_, nullptr)) {}
    Nest(const Nest&) = delete;
    Nest& operator=(const Nest&) = delete;
    Nest& operator=(Nest&&) = delete;
    ~Nest() {
      if (reader_ != nullptr) --reader_->depth_;
    }

   private:
    RecordReader* reader_;
  };
  Expected<Nest, std::string> nest();

 private:
  bool take(std::size_t n, const std::uint8_t*& at);

  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
  std::uint32_t depth_ = 0;
};

// Per-terminal lists: the u64 pair count, then each pair's terminal as a u32
// followed by its item.
template <typename Item, typename WriteItem>
void write_terminal_pairs(const std::vector<std::pair<std::uint32_t, Item>>& pairs, RecordWriter& out,
                          WriteItem&& write_item) {
  out.u64(pairs.size());
  for (const auto& [terminal, item] : pairs) {
    out.u32(terminal);
    write_item(item, out);
  }
}

// Reads what `write_terminal_pairs` wrote. The count is checked against
// `min_pair_bytes` (the terminal and an item's least bytes) before anything
// is reserved; the first failing read's message is the list's.
template <typename ReadItem>
auto read_terminal_pairs(RecordReader& in, std::size_t min_pair_bytes, ReadItem&& read_item)
    -> Expected<std::vector<std::pair<std::uint32_t, std::decay_t<decltype(*read_item(in))>>>, std::string> {
  std::vector<std::pair<std::uint32_t, std::decay_t<decltype(*read_item(in))>>> out;
  auto n = in.count(min_pair_bytes);
  if (!n) return Unexpected(std::move(n.error()));
  out.reserve(static_cast<std::size_t>(*n));
  for (std::uint64_t i = 0; i < *n; ++i) {
    auto terminal = in.u32();
    if (!terminal) return Unexpected(std::move(terminal.error()));
    auto item = read_item(in);
    if (!item) return Unexpected(std::move(item.error()));
    out.emplace_back(*terminal, std::move(*item));
  }
  return out;
}

}  // namespace quenlor::base
