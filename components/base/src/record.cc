// Little-endian integer coding for the record encoding; see record.h.
#include "quenlor/base/record.h"

#include <bit>
#include <cstring>

#include "switches.h"

namespace quenlor::base {
namespace {

// One append of the value's low `width` bytes (the host is little-endian):
// large records write millions of integers, and a byte-wise append costs a
// capacity check per byte.
template <typename T>
void put_le(std::vector<std::uint8_t>& out, T value, int width) {
  static_assert(std::endian::native == std::endian::little);
  std::uint8_t bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));
  out.insert(out.end(), bytes, bytes + width);
}

template <typename T>
T get_le(const std::uint8_t* at, int width) {
  T value = 0;
  for (int i = width - 1; i >= 0; --i) value = (value << 8) | at[i];
  return value;
}

}  // namespace

void RecordWriter::u32(std::uint32_t value) { put_le(out_, value, 4); }
void RecordWriter::u64(std::uint64_t value) { put_le(out_, value, 8); }
void RecordWriter::u128(unsigned __int128 value) { put_le(out_, value, 16); }

bool RecordReader::take(std::size_t n, const std::uint8_t*& at) {
  if (remaining() < n) return false;
  at = bytes_.data() + pos_;
  pos_ += n;
  return true;
}

Expected<std::uint8_t, std::string> RecordReader::u8() {
  const std::uint8_t* at;
  if (!take(1, at)) return Unexpected(std::string(UNEXPECTED_END));
  return *at;
}

Expected<std::uint32_t, std::string> RecordReader::u32() {
  const std::uint8_t* at;
  if (!take(4, at)) return Unexpected(std::string(UNEXPECTED_END));
  return get_le<std::uint32_t>(at, 4);
}

Expected<std::uint64_t, std::string> RecordReader::u64() {
  const std::uint8_t* at;
  if (!take(8, at)) return Unexpected(std::string(UNEXPECTED_END));
  return get_le<std::uint64_t>(at, 8);
}

Expected<unsigned __int128, std::string> RecordReader::u128() {
  const std::uint8_t* at;
  if (!take(16, at)) return Unexpected(std::string(UNEXPECTED_END));
  return get_le<unsigned __int128>(at, 16);
}

Expected<std::uint64_t, std::string> RecordReader::count(std::size_t min_item_bytes) {
  const std::size_t at = pos_;
  Expected<std::uint64_t, std::string> n = u64();
  if (!n) return n;
  if (min_item_bytes != 0 && *n > remaining() / min_item_bytes) {
    pos_ = at;
    return Unexpected(std::string(UNEXPECTED_END));
  }
  return n;
}

Expected<std::span<const std::uint8_t>, std::string> RecordReader::bytes(std::uint64_t n) {
  if (n > remaining()) return Unexpected(std::string(UNEXPECTED_END));
  const std::uint8_t* at;
  take(static_cast<std::size_t>(n), at);
  return std::span<const std::uint8_t>(at, static_cast<std::size_t>(n));
}

Expected<RecordReader::Nest, std::string> RecordReader::nest() {
  const std::uint64_t max_depth = Settings::read().record_max_depth;
  if (depth_ >= max_depth) {
    return Unexpected("record nesting exceeds " + std::to_string(max_depth) + " levels");
  }
  ++depth_;
  return Nest(*this);
}

void RecordWriter::u8s(std::span<const std::uint8_t> values) {
  u64(values.size());
  out_.insert(out_.end(), values.begin(), values.end());
}

void RecordWriter::u32s(std::span<const std::uint32_t> values) {
  u64(values.size());
  for (std::uint32_t v : values) u32(v);
}

Expected<std::vector<std::uint8_t>, std::string> RecordReader::u8s() {
  Expected<std::uint64_t, std::string> n = count(1);
  if (!n) return Unexpected(std::move(n.error()));
  Expected<std::span<const std::uint8_t>, std::string> raw = bytes(*n);
  if (!raw) return Unexpected(std::move(raw.error()));
  return std::vector<std::uint8_t>(raw->begin(), raw->end());
}

Expected<std::vector<std::uint32_t>, std::string> RecordReader::u32s() {
  Expected<std::uint64_t, std::string> n = count(4);
  if (!n) return Unexpected(std::move(n.error()));
  std::vector<std::uint32_t> out;
  out.reserve(*n);
  for (std::uint64_t i = 0; i < *n; ++i) out.push_back(*u32());
  return out;
}

}  // namespace quenlor::base
