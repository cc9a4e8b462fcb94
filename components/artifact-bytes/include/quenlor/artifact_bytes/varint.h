// Unsigned LEB128 reads from a byte slice at a caller-owned position, and
// the writer side: appends, lengths, and the zigzag deltas that packed
// sequences store when they are strictly shorter than the plain values.
//
// Seven value bits per byte, least significant group first, a set high bit
// meaning another byte follows; at most kBytes bytes, the last of which may
// not exceed `last_max` (the bits that still fit the type). Over-long
// encodings are accepted (80 00 is 0). A failed read leaves the position
// where it was and never reads past the slice. Each format names its own
// failure messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace quenlor::artifact_bytes {

enum class VarRead : std::uint8_t { Ok, Truncated, Overflow };

template <typename U, int kBytes>
inline VarRead take_var(std::span<const std::uint8_t> bytes, std::size_t& pos, U& value, std::uint8_t last_max) {
  const std::size_t p = pos;
  const std::size_t n = bytes.size();
  if (p >= n) return VarRead::Truncated;
  U v = 0;
  for (int k = 0; k < kBytes - 1; ++k) {
    if (p + k == n) return VarRead::Truncated;
    const std::uint8_t b = bytes[p + k];
    v |= static_cast<U>(b & 0x7F) << (7 * k);
    if (b < 0x80) {
      value = v;
      pos = p + k + 1;
      return VarRead::Ok;
    }
  }
  if (p + kBytes - 1 == n) return VarRead::Truncated;
  const std::uint8_t last = bytes[p + kBytes - 1];
  if (last > last_max) return VarRead::Overflow;
  value = v | (static_cast<U>(last) << (7 * (kBytes - 1)));
  pos = p + kBytes;
  return VarRead::Ok;
}

// A u32 in at most five bytes, the fifth carrying bits 28 to 31.
inline VarRead take_var_u32(std::span<const std::uint8_t> bytes, std::size_t& pos, std::uint32_t& value) {
  return take_var<std::uint32_t, 5>(bytes, pos, value, 0x0F);
}

// Appends `value` in the same encoding.
template <typename Out>
inline void put_var(Out& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}
template <typename Out>
inline void put_var_u32(Out& out, std::uint32_t value) {
  put_var(out, value);
}

// The bytes `put_var` appends for `value`.
inline std::size_t var_length(std::uint64_t value) {
  std::size_t n = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++n;
  }
  return n;
}

// Small magnitudes of either sign as small unsigned values.
constexpr std::uint64_t zigzag(std::int64_t d) {
  return (static_cast<std::uint64_t>(d) << 1) ^ static_cast<std::uint64_t>(d >> 63);
}
constexpr std::int64_t unzigzag(std::uint64_t z) { return static_cast<std::int64_t>((z >> 1) ^ (0 - (z & 1))); }

// The encoded bytes of `values`, plain and as zigzag differences from the
// previous value (the first from 0).
struct VarSequenceSizes {
  std::size_t plain = 0;
  std::size_t delta = 0;
};
inline VarSequenceSizes var_sequence_sizes(std::span<const std::uint32_t> values) {
  VarSequenceSizes sizes;
  std::int64_t prev = 0;
  for (const std::uint32_t v : values) {
    sizes.plain += var_length(v);
    sizes.delta += var_length(zigzag(std::int64_t{v} - prev));
    prev = v;
  }
  return sizes;
}

}  // namespace quenlor::artifact_bytes
