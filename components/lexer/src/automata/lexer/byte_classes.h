// The coarsest partition of an alphabet of bytes that no row of a set of
// transition rows separates: bytes in one class step every row alike.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quenlor::lexer {

struct ByteClasses {
  // Per byte, its class; a byte outside the alphabet reads 0 and means nothing.
  std::vector<std::uint8_t> byte_to_class;
  // Per class, its smallest byte, so classes ascend by their smallest byte.
  std::vector<std::uint8_t> representatives;
};

// The 256 bytes in ascending order: the alphabet of a refinement over every byte.
inline constexpr std::array<std::uint8_t, 256> kAllBytes = [] {
  std::array<std::uint8_t, 256> bytes{};
  for (std::size_t b = 0; b < bytes.size(); ++b) bytes[b] = static_cast<std::uint8_t>(b);
  return bytes;
}();

// `alphabet` ascends without repeats; `fill_row(i, row)` writes row i's value
// (a target id, or a sentinel for no step) at every alphabet byte. New ids are
// handed out in order of first occurrence over the alphabet, and the rows
// stop being read once every byte stands alone.
template <typename FillRow>
ByteClasses refine_byte_classes(std::span<const std::uint8_t> alphabet, std::size_t rows, FillRow&& fill_row) {
  const std::size_t a = alphabet.size();
  // Per alphabet position, its class.
  std::array<std::uint16_t, 256> cls{};
  std::size_t count = a == 0 ? 0 : 1;
  std::array<std::uint32_t, 256> row{};
  std::array<std::uint16_t, 256> next{};
  // (old class, target) -> new class; at most 256 keys per pass, so a flat
  // scan over the keys seen so far for the same old class is enough.
  std::array<std::uint32_t, 256> key_target{};
  std::array<std::int16_t, 256> chain_head{};
  std::array<std::int16_t, 256> chain_next{};
  for (std::size_t i = 0; i < rows && count < a; ++i) {
    fill_row(i, row);
    // Only the classes so far head a chain, and only alphabet positions move.
    std::fill_n(chain_head.begin(), count, std::int16_t{-1});
    std::size_t fresh = 0;
    for (std::size_t p = 0; p < a; ++p) {
      const std::uint32_t value = row[alphabet[p]];
      const std::uint16_t old = cls[p];
      std::int16_t k = chain_head[old];
      while (k >= 0 && key_target[static_cast<std::size_t>(k)] != value) k = chain_next[static_cast<std::size_t>(k)];
      if (k < 0) {
        k = static_cast<std::int16_t>(fresh);
        key_target[fresh] = value;
        chain_next[fresh] = chain_head[old];
        chain_head[old] = k;
        ++fresh;
      }
      next[p] = static_cast<std::uint16_t>(k);
    }
    std::copy_n(next.begin(), a, cls.begin());
    count = fresh;
  }
  ByteClasses out;
  out.byte_to_class.assign(256, 0);
  std::array<std::int16_t, 256> renumber;
  renumber.fill(-1);
  for (std::size_t p = 0; p < a; ++p) {
    if (renumber[cls[p]] < 0) {
      renumber[cls[p]] = static_cast<std::int16_t>(out.representatives.size());
      out.representatives.push_back(alphabet[p]);
    }
    out.byte_to_class[alphabet[p]] = static_cast<std::uint8_t>(renumber[cls[p]]);
  }
  return out;
}

}  // namespace quenlor::lexer
