// Single-token edits of a caller's 32-bit mask words; ids past the words are
// ignored, as the mask may be shorter than the vocabulary.
#pragma once

#include <cstdint>
#include <span>

namespace quenlor::runtime::mask_bits {

inline void set_bit(std::span<std::uint32_t> mask, std::uint32_t id) {
  if (id / 32 < mask.size()) mask[id / 32] |= std::uint32_t{1} << (id % 32);
}

inline void clear_bit(std::span<std::uint32_t> mask, std::uint32_t id) {
  if (id / 32 < mask.size()) mask[id / 32] &= ~(std::uint32_t{1} << (id % 32));
}

inline bool bit_set(std::span<const std::uint32_t> mask, std::uint32_t id) {
  return id / 32 < mask.size() && (mask[id / 32] >> (id % 32) & 1u) != 0;
}

}  // namespace quenlor::runtime::mask_bits
