// Unicode code-point ranges as UTF-8 byte-range sequences, for lowering
// character classes into byte-level lexer expressions.
//
// A code-point range [lo, hi] is cut into sequences of 1 to 4 byte ranges,
// each sequence matching exactly the UTF-8 encodings of one sub-range: a byte
// string is the encoding of a scalar value in [lo, hi] iff it matches exactly
// one sequence. Surrogates are never produced.
#pragma once

#include <cstdint>
#include <vector>

#include "pattern/syntax.h"
#include "quenlor/lexer/utf8_ranges.h"

namespace quenlor::json_schema::pattern {

using ByteRange = lexer::Utf8ByteRange;
using Utf8Sequence = lexer::Utf8Sequence;

// The sequences of [lo, hi] (lo <= hi <= U+10FFFF), in ascending order.
std::vector<Utf8Sequence> utf8_sequences(std::uint32_t lo, std::uint32_t hi);
// The sequences of every range of the class, in ascending order.
std::vector<Utf8Sequence> utf8_sequences(const CharClass& cls);

}  // namespace quenlor::json_schema::pattern
