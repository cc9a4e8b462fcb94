// Code-point ranges cut into UTF-8 byte-range sequences.
//
// A range is split until each piece has one encoded length and, below its
// leading byte, only full continuation ranges (0x80..0xBF) except at the
// ends: then encoding its two ends byte by byte gives the sequence. Pieces
// are split at the encoded-length boundaries (U+007F, U+07FF, U+FFFF), around
// the surrogates, and where the low 6, 12 or 18 bits of the two ends differ
// from all-zero / all-one.
#include "pattern/utf8_ranges.h"

#include <utility>

#include "pattern/utf8.h"
#include "quenlor/invariant/invariant.h"

namespace quenlor::json_schema::pattern {
namespace {

Utf8Sequence encode_pair(std::uint32_t lo, std::uint32_t hi) {
  std::string a;
  std::string b;
  utf8::append(a, lo);
  utf8::append(b, hi);
  Utf8Sequence seq;
  seq.length = static_cast<std::uint8_t>(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    seq.ranges[i] = {static_cast<std::uint8_t>(a[i]), static_cast<std::uint8_t>(b[i])};
  }
  return seq;
}

void push_range(std::vector<Utf8Sequence>& out, std::uint32_t lo, std::uint32_t hi) {
  // Pieces still to cut, the lowest on top.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> stack{{lo, hi}};
  while (!stack.empty()) {
    auto [s, e] = stack.back();
    stack.pop_back();
    for (;;) {
      if (s <= 0xDFFF && e >= 0xD800) {  // drop the surrogates
        if (e > 0xDFFF) stack.emplace_back(0xE000, e);
        if (s >= 0xD800) break;
        e = 0xD7FF;
        continue;
      }
      bool split = false;
      for (std::uint32_t boundary : {0x7Fu, 0x7FFu, 0xFFFFu}) {
        if (s <= boundary && boundary < e) {
          stack.emplace_back(boundary + 1, e);
          e = boundary;
          split = true;
          break;
        }
      }
      if (split) continue;
      if (e <= 0x7F) {
        out.push_back(encode_pair(s, e));
        break;
      }
      for (std::uint32_t bits = 6; bits <= 18 && !split; bits += 6) {
        const std::uint32_t mask = (1u << bits) - 1;
        if ((s & ~mask) == (e & ~mask)) continue;
        if ((s & mask) != 0) {
          stack.emplace_back((s | mask) + 1, e);
          e = s | mask;
          split = true;
        } else if ((e & mask) != mask) {
          stack.emplace_back(e & ~mask, e);
          e = (e & ~mask) - 1;
          split = true;
        }
      }
      if (split) continue;
      out.push_back(encode_pair(s, e));
      break;
    }
  }
}

}  // namespace

std::vector<Utf8Sequence> utf8_sequences(std::uint32_t lo, std::uint32_t hi) {
  QUENLOR_INVARIANT(lo <= hi && hi <= kMaxCodePoint, "utf8_sequences: invalid code-point range");
  std::vector<Utf8Sequence> out;
  push_range(out, lo, hi);
  return out;
}

std::vector<Utf8Sequence> utf8_sequences(const CharClass& cls) {
  std::vector<Utf8Sequence> out;
  for (const ClassRange& r : cls.ranges()) push_range(out, r.lo, r.hi);
  return out;
}

}  // namespace quenlor::json_schema::pattern
