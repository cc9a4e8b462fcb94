// U8Set: a set of byte values, held as two 128-bit halves.
//
// The byte alphabet of a lexer group, one byte class of an expression, the
// first bytes of a tokenizer state. Byte b lives in `lo` bit b when b < 128,
// else in `hi` bit b-128; seen as four 64-bit words, word b/64 holds bit b%64.
// A plain 256-bit value: every bit pattern is valid, nothing is allocated.
#pragma once

#include <bit>
#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quenlor/invariant/expected.h"
#include "quenlor/base/record.h"

namespace quenlor::base {

using u128 = unsigned __int128;

// Yields the members of a private copy of a set in increasing byte order.
class U8SetIter {
 public:
  U8SetIter(u128 lo, u128 hi) : lo_(lo), hi_(hi) {}
  std::optional<std::uint8_t> next();

 private:
  u128 lo_, hi_;
};

class U8Set {
 public:
  constexpr U8Set() = default;
  constexpr U8Set(u128 lo, u128 hi) : lo_(lo), hi_(hi) {}

  static U8Set from_bytes(std::span<const std::uint8_t> bytes);
  static U8Set from_bytes(std::string_view bytes);
  // Bytes start..end inclusive; empty when end < start.
  static U8Set from_range(std::uint8_t start, std::uint8_t end);
  static constexpr U8Set all() { return U8Set(~u128{0}, ~u128{0}); }

  u128 lo() const { return lo_; }
  u128 hi() const { return hi_; }
  // Word k of the four 64-bit words (bytes 64k..64k+63).
  std::uint64_t word(int k) const {
    u128 half = k < 2 ? lo_ : hi_;
    return static_cast<std::uint64_t>(half >> (64 * (k % 2)));
  }

  bool contains(std::uint8_t b) const { return ((b < 128 ? lo_ : hi_) >> (b % 128)) & 1; }
  void insert(std::uint8_t b) { (b < 128 ? lo_ : hi_) |= u128{1} << (b % 128); }
  void union_with(const U8Set& other) {
    lo_ |= other.lo_;
    hi_ |= other.hi_;
  }
  U8Set union_(const U8Set& other) const { return U8Set(lo_ | other.lo_, hi_ | other.hi_); }
  U8Set intersection(const U8Set& other) const { return U8Set(lo_ & other.lo_, hi_ & other.hi_); }
  U8Set complement() const { return U8Set(~lo_, ~hi_); }
  // The ASCII bytes that are not members; never holds a byte above 7F.
  U8Set complement_ascii() const { return U8Set(~lo_, 0); }
  bool is_empty() const { return lo_ == 0 && hi_ == 0; }
  int count() const;

  U8SetIter iter() const { return U8SetIter(lo_, hi_); }
  std::vector<std::uint8_t> to_vec() const;

  bool operator==(const U8Set&) const = default;
  template <typename H>
  friend H AbslHashValue(H h, const U8Set& set) {
    return H::combine(std::move(h), set.word(0), set.word(1), set.word(2), set.word(3));
  }

  // U8Set([9, 10, 13]), or U8Set(17 bytes) beyond sixteen members.
  std::string debug_string() const;
  friend std::ostream& operator<<(std::ostream& os, const U8Set& set) { return os << set.debug_string(); }

  // Record form: lo then hi, 16 bytes each, little-endian.
  void write_record(RecordWriter& out) const;
  static Expected<U8Set, std::string> read_record(RecordReader& in);
  // A sequence of sets: u64 count, then 32 bytes per set.
  static void write_records(std::span<const U8Set> sets, RecordWriter& out);
  static Expected<std::vector<U8Set>, std::string> read_records(RecordReader& in);
  // JSON form: {"lo": n, "hi": n} or [lo, hi], integers below 2^128.
  static Expected<U8Set, std::string> from_json(std::string_view json);

 private:
  u128 lo_ = 0;
  u128 hi_ = 0;
};

}  // namespace quenlor::base
