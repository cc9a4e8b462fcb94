// A stored weight pool answered in place, without building weights.
//
// Construction validates the framing of a "WPL3" blob once (every body's
// position and length, every weight's tag and declared entry count) and
// records where each body lies; the entries and ranges inside the bodies are
// decoded on demand by the views. Reads after construction never fail: a
// malformed entry or range ends the walk or lookup early (the full reader of
// pooled_codec.h rejects such blobs). The pool is immutable and may be read
// from any number of threads; views borrow it and must not outlive it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "absl/types/span.h"
#include "quenlor/artifact_bytes/table.h"
#include "quenlor/invariant/expected.h"

namespace quenlor::weight {

struct PackedRuntimeWeightSpan {
  std::uint32_t body_start = 0;  // absolute position of the tag byte
  std::uint32_t body_len = 0;
  std::uint32_t entry_count = 0;  // declared E; 0 for the full weight
  bool full = false;
  friend bool operator==(const PackedRuntimeWeightSpan&, const PackedRuntimeWeightSpan&) = default;
};

struct PackedRuntimeTokenSpan {
  std::uint32_t start = 0;  // absolute position of the body, after its length
  std::uint32_t len = 0;
  friend bool operator==(const PackedRuntimeTokenSpan&, const PackedRuntimeTokenSpan&) = default;
};

namespace detail {

// One LEB128 value of at most `max_bytes` bytes whose last byte is at most
// `last_max`; false (position unchanged) when malformed or cut off.
inline bool pool_take_var(absl::Span<const std::uint8_t> bytes, std::size_t& pos, int max_bytes,
                          std::uint8_t last_max, std::uint64_t& out) noexcept {
  std::uint64_t v = 0;
  std::size_t p = pos;
  for (int k = 0; k < max_bytes; ++k, ++p) {
    if (p >= bytes.size()) return false;
    const std::uint8_t b = bytes[p];
    if (k == max_bytes - 1) {
      if (b > last_max) return false;
      v |= std::uint64_t{b} << (7 * k);
      break;
    }
    v |= std::uint64_t{static_cast<std::uint8_t>(b & 0x7F)} << (7 * k);
    if (b < 0x80) break;
  }
  pos = p + 1;
  out = v;
  return true;
}

}  // namespace detail

// One pooled token set: its body bytes and its pool index (for callers that
// key caches per set).
class PackedRuntimePoolTokenSetRef {
 public:
  PackedRuntimePoolTokenSetRef(absl::Span<const std::uint8_t> body, std::uint32_t index) : body_(body), index_(index) {}
  std::uint32_t index() const { return index_; }
  absl::Span<const std::uint8_t> body() const { return body_; }

  // f(start, end) per inclusive range, ascending; ends silently at the first
  // malformed range. Allocates nothing.
  template <typename F>
  void for_each_range(F&& f) const {
    std::size_t pos = 0;
    std::uint64_t count;
    if (!detail::pool_take_var(body_, pos, 5, 0x0F, count)) return;
    std::uint64_t next = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
      std::uint64_t gap, len;
      if (!detail::pool_take_var(body_, pos, 10, 0x01, gap) || gap > UINT64_MAX - next) return;
      const std::uint64_t start = next + gap;
      if (start > 0xFFFFFFFFu || !detail::pool_take_var(body_, pos, 5, 0x0F, len) || len > 0xFFFFFFFFu - start) return;
      f(static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(start + len));
      next = start + len + 1;
    }
  }

 private:
  absl::Span<const std::uint8_t> body_;
  std::uint32_t index_;
};

struct PackedRuntimePoolEntry {
  std::uint32_t start;
  std::uint32_t end;  // inclusive
  PackedRuntimePoolTokenSetRef tokens;
};

class PackedRuntimeWeightPool;

// One weight of a pool, by index; the index must be below the pool's weight
// count (a broken invariant otherwise).
struct PackedRuntimePoolWeightRef {
  const PackedRuntimeWeightPool* pool = nullptr;
  std::uint32_t index = 0;

  // Ascending entries; empty for the full and the empty weight; cut short
  // at the first malformed entry.
  std::vector<PackedRuntimePoolEntry> entries() const;
  // The set of the entry covering `tsid`; linear in the entry count.
  std::optional<PackedRuntimePoolTokenSetRef> token_set_for_tsid(std::uint32_t tsid) const;
};

class PackedRuntimeWeightPool {
 public:
  // Copies the blob.
  static Expected<PackedRuntimeWeightPool, std::string> from_packed_bytes(absl::Span<const std::uint8_t> bytes);
  // Keeps `wire` as it is: a view into a loaded artifact stays a view.
  static Expected<PackedRuntimeWeightPool, std::string> from_table(artifact_bytes::Table<std::uint8_t> wire);
  // The weight count W, reading no further than it.
  static Expected<std::uint32_t, std::string> peek_weight_count(absl::Span<const std::uint8_t> bytes);

  PackedRuntimePoolWeightRef weight(std::uint32_t index) const { return {this, index}; }
  std::size_t weight_count() const { return weight_spans_.size(); }
  std::size_t token_set_count() const { return token_spans_.size(); }
  absl::Span<const PackedRuntimeTokenSpan> token_spans() const { return token_spans_; }
  absl::Span<const PackedRuntimeWeightSpan> weight_spans() const { return weight_spans_; }
  const artifact_bytes::Table<std::uint8_t>& wire() const { return wire_; }
  // The set with that index, or none when its span leaves the blob.
  std::optional<PackedRuntimePoolTokenSetRef> token_set(std::uint64_t index) const;

 private:
  friend struct PackedRuntimePoolWeightRef;
  artifact_bytes::Table<std::uint8_t> wire_;
  std::vector<PackedRuntimeTokenSpan> token_spans_;
  std::vector<PackedRuntimeWeightSpan> weight_spans_;
};

}  // namespace quenlor::weight
