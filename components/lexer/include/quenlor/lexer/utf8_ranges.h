// Scalar ranges as UTF-8 byte-range sequences and as expressions.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "quenlor/lexer/expr.h"

namespace quenlor::lexer {

struct Utf8ByteRange {
  std::uint8_t lo = 0;
  std::uint8_t hi = 0;
  bool operator==(const Utf8ByteRange&) const = default;
};

// One piece of a scalar range: its scalars share one encoded length, and a
// byte string of that length encodes one of them iff each byte lies in its
// position's range.
struct Utf8Sequence {
  std::array<Utf8ByteRange, 4> ranges{};
  std::uint8_t length = 0;  // 1 to 4
  bool operator==(const Utf8Sequence&) const = default;
};

// The pieces of the scalars start..=end (surrogates left out), in increasing
// scalar order; none when start > end. Each UTF-8 encoding of a scalar in
// the range matches exactly one piece.
std::vector<Utf8Sequence> utf8_sequences(char32_t start, char32_t end);

// The same scalars as an expression: a choice of the pieces' byte-class
// sequences, or the single sequence when one piece covers the range.
Expr utf8_scalar_range_expr(char32_t start, char32_t end);

}  // namespace quenlor::lexer
