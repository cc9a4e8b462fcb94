// Helpers for the fixed-width little-endian record encoding of run-time
// artifacts, on top of the lexer's record writer and reader.
//
// Readers here raise `RecordReadError` on the first malformed value; the
// public `read_record` functions catch it at their boundary and return its
// message, so the error never escapes as an exception. Counts are checked
// against the remaining input before anything is reserved.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "quenlor/invariant/expected.h"
#include "quenlor/base/record.h"

namespace quenlor::runtime::artifact::record_io {

struct RecordReadError {
  std::string message;
};

inline void write_u16(base::RecordWriter& out, std::uint16_t value) {
  out.u8(static_cast<std::uint8_t>(value));
  out.u8(static_cast<std::uint8_t>(value >> 8));
}

template <typename T>
T take(Expected<T, std::string> value) {
  if (!value) throw RecordReadError{std::move(value.error())};
  return std::move(*value);
}

inline std::uint8_t read_u8(base::RecordReader& in) { return take(in.u8()); }
inline std::uint16_t read_u16(base::RecordReader& in) {
  const std::uint8_t lo = read_u8(in);
  const std::uint8_t hi = read_u8(in);
  return static_cast<std::uint16_t>(lo | (hi << 8));
}
inline std::uint32_t read_u32(base::RecordReader& in) { return take(in.u32()); }
inline std::uint64_t read_u64(base::RecordReader& in) { return take(in.u64()); }

inline bool read_bool(base::RecordReader& in) {
  const std::uint8_t byte = read_u8(in);
  if (byte > 1) throw RecordReadError{"invalid boolean byte " + std::to_string(byte)};
  return byte == 1;
}

// A sequence count whose elements need at least `min_element_bytes` each.
inline std::size_t read_count(base::RecordReader& in, std::size_t min_element_bytes) {
  const std::uint64_t count = read_u64(in);
  if (min_element_bytes > 0 && count > in.remaining() / min_element_bytes) {
    throw RecordReadError{base::RecordReader::UNEXPECTED_END};
  }
  return static_cast<std::size_t>(count);
}

inline void write_u32s(base::RecordWriter& out, std::span<const std::uint32_t> values) {
  out.u64(values.size());
  for (std::uint32_t value : values) out.u32(value);
}

inline std::vector<std::uint32_t> read_u32s(base::RecordReader& in) {
  std::vector<std::uint32_t> values(read_count(in, 4));
  for (std::uint32_t& value : values) value = read_u32(in);
  return values;
}

inline void write_u32_lists(base::RecordWriter& out, const std::vector<std::vector<std::uint32_t>>& lists) {
  out.u64(lists.size());
  for (const auto& list : lists) write_u32s(out, list);
}

inline std::vector<std::vector<std::uint32_t>> read_u32_lists(base::RecordReader& in) {
  std::vector<std::vector<std::uint32_t>> lists(read_count(in, 8));
  for (auto& list : lists) list = read_u32s(in);
  return lists;
}

// The byte before an optional value: 0 absent, 1 present.
inline bool read_option_tag(base::RecordReader& in) {
  const std::uint8_t tag = read_u8(in);
  if (tag > 1) throw RecordReadError{"invalid value: integer `" + std::to_string(tag) + "`, expected an option tag"};
  return tag == 1;
}

inline void write_optional_u32(base::RecordWriter& out, const std::optional<std::uint32_t>& value) {
  out.u8(value ? 1 : 0);
  if (value) out.u32(*value);
}

inline std::optional<std::uint32_t> read_optional_u32(base::RecordReader& in) {
  if (!read_option_tag(in)) return std::nullopt;
  return read_u32(in);
}

// An enum's u32 variant index, below `count`.
inline Expected<std::uint32_t, std::string> variant_index(base::RecordReader& in, std::uint32_t count) {
  Expected<std::uint32_t, std::string> index = in.u32();
  if (index && *index >= count) {
    return Unexpected("invalid value: integer `" + std::to_string(*index) + "`, expected variant index 0 <= i < " +
                      std::to_string(count));
  }
  return index;
}

inline std::uint32_t read_variant(base::RecordReader& in, std::uint32_t count) { return take(variant_index(in, count)); }

}  // namespace quenlor::runtime::artifact::record_io
