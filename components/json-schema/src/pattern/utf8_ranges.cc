// Code-point ranges cut into UTF-8 byte-range sequences: the lexer's cut,
// with the code-point bound checked and a class read range by range.
#include "pattern/utf8_ranges.h"

#include "quenlor/invariant/invariant.h"

namespace quenlor::json_schema::pattern {

std::vector<Utf8Sequence> utf8_sequences(std::uint32_t lo, std::uint32_t hi) {
  QUENLOR_INVARIANT(lo <= hi && hi <= kMaxCodePoint, "utf8_sequences: invalid code-point range");
  return lexer::utf8_sequences(lo, hi);
}

std::vector<Utf8Sequence> utf8_sequences(const CharClass& cls) {
  std::vector<Utf8Sequence> out;
  for (const ClassRange& r : cls.ranges()) {
    const std::vector<Utf8Sequence> pieces = lexer::utf8_sequences(r.lo, r.hi);
    out.insert(out.end(), pieces.begin(), pieces.end());
  }
  return out;
}

}  // namespace quenlor::json_schema::pattern
