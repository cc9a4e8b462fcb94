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
#include "quenlor/artifact_bytes/varint.h"
#include "quenlor/invariant/expected.h"

namespace quenlor::weighted_automata {

inline constexpr const char* kVarintTruncated = "truncated packed DWA varint";
inline constexpr const char* kVarintU32Overflow = "overflowing packed DWA u32 varint";
inline constexpr const char* kVarintU64Overflow = "overflowing packed DWA u64 varint";

namespace detail {

template <typename U, int kBytes>
inline Expected<U, std::string> take_var_checked(absl::Span<const std::uint8_t> bytes, std::size_t& pos,
                                                 std::uint8_t last_max, const char* overflow) {
  U v = 0;
  switch (artifact_bytes::take_var<U, kBytes>(std::span<const std::uint8_t>(bytes.data(), bytes.size()), pos, v,
                                              last_max)) {
    case artifact_bytes::VarRead::Ok:
      return v;
    case artifact_bytes::VarRead::Truncated:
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
