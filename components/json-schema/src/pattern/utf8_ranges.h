// Unicode code-point ranges as UTF-8 byte-range sequences, for lowering
// character classes into byte-level lexer expressions.
//
// A code-point range [lo, hi] is cut into sequences of 1 to 4 byte ranges,
// each sequence matching exactly the UTF-8 encodings of one sub-range: a byte
// string is the encoding of a scalar value in [lo, hi] iff it matches exactly
// one sequence. Surrogates are never produced.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "pattern/syntax.h"

namespace quenlor::json_schema::pattern {

struct ByteRange {
  std::uint8_t lo = 0;
  std::uint8_t hi = 0;
  bool operator==(const ByteRange&) const = default;
};

struct Utf8Sequence {
  std::array<ByteRange, 4> ranges{};
  std::uint8_t length = 0;  // 1 to 4
  bool operator==(const Utf8Sequence&) const = default;
};

// The sequences of [lo, hi] (lo <= hi <= U+10FFFF), in ascending order.
std::vector<Utf8Sequence> utf8_sequences(std::uint32_t lo, std::uint32_t hi);
// The sequences of every range of the class, in ascending order.
std::vector<Utf8Sequence> utf8_sequences(const CharClass& cls);

}  // namespace quenlor::json_schema::pattern
