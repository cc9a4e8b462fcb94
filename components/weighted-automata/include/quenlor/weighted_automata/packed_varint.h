// Unsigned LEB128 reads from a byte slice at a caller-owned position.
//
// Seven value bits per byte, least significant group first, a set high bit
// meaning another byte follows. Over-long encodings are accepted (80 00 is
// 0). A failed read leaves the position where it was and never reads past
// the slice; only the error path allocates (its message).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "absl/types/span.h"
#include "quenlor/invariant/expected.h"

namespace quenlor::weighted_automata {

inline constexpr const char* kVarintTruncated = "truncated packed DWA varint";
inline constexpr const char* kVarintU32Overflow = "overflowing packed DWA u32 varint";
inline constexpr const char* kVarintU64Overflow = "overflowing packed DWA u64 varint";

namespace detail {

// Reads up to kBytes - 1 bytes that may carry a continuation bit, then a last
// byte that must not exceed `last_max`. Returns 0 and sets `value` on
// success, 1 when truncated, 2 when the last byte overflows.
template <typename U, int kBytes>
inline int take_var(absl::Span<const std::uint8_t> bytes, std::size_t& pos, U& value, std::uint8_t last_max) {
  const std::size_t p = pos;
  const std::size_t n = bytes.size();
  if (p >= n) return 1;
  U v = 0;
  for (int k = 0; k < kBytes - 1; ++k) {
    if (p + k == n) return 1;
    const std::uint8_t b = bytes[p + k];
    v |= static_cast<U>(b & 0x7F) << (7 * k);
    if (b < 0x80) {
      value = v;
      pos = p + k + 1;
      return 0;
    }
  }
  if (p + kBytes - 1 == n) return 1;
  const std::uint8_t last = bytes[p + kBytes - 1];
  if (last > last_max) return 2;
  value = v | (static_cast<U>(last) << (7 * (kBytes - 1)));
  pos = p + kBytes;
  return 0;
}

template <typename U, int kBytes>
inline Expected<U, std::string> take_var_checked(absl::Span<const std::uint8_t> bytes, std::size_t& pos,
                                                 std::uint8_t last_max, const char* overflow) {
  U v = 0;
  switch (take_var<U, kBytes>(bytes, pos, v, last_max)) {
    case 0:
      return v;
    case 1:
      return Unexpected(std::string(kVarintTruncated));
    default:
      return Unexpected(std::string(overflow));
  }
}

}  // namespace detail

inline Expected<std::uint32_t, std::string> take_var_u32(absl::Span<const std::uint8_t> bytes, std::size_t& pos) {
  return detail::take_var_checked<std::uint32_t, 5>(bytes, pos, 0x0F, kVarintU32Overflow);
}

inline Expected<std::uint64_t, std::string> take_var_u64(absl::Span<const std::uint8_t> bytes, std::size_t& pos) {
  return detail::take_var_checked<std::uint64_t, 10>(bytes, pos, 0x01, kVarintU64Overflow);
}

}  // namespace quenlor::weighted_automata
