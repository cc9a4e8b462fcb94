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
#include <type_traits>
#include <utility>
#include <vector>

#include "quenlor/invariant/expected.h"
#include "quenlor/base/record.h"

namespace quenlor::runtime::artifact::record_io {

struct RecordReadError {
  std::string message;
};

// `read()` run at a record's edge: its value, or the message of the first
// malformed value it raised.
template <typename F>
auto read_at_edge(F&& read) -> Expected<decltype(read()), std::string> {
  try {
    return read();
  } catch (RecordReadError& error) {
    return Unexpected(std::move(error.message));
  }
}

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

// The type of the member a member pointer names.
template <typename C, typename V>
V member_value_type(V C::*);
template <auto Member>
using MemberType = decltype(member_value_type(Member));

// A fixed-layout record: its fields, named once by member pointers, written
// and read in that order, a bool as one byte 0 or 1 and an integer in its
// own width, so that writer and reader cannot drift apart. `kBytes` is its
// size, the least a sequence count may reserve per element.
template <auto... Members>
struct FixedRecord {
  template <auto Member>
  using Field = MemberType<Member>;

  static_assert((std::is_integral_v<Field<Members>> && ...), "fixed-record fields are integers or bools");
  static constexpr std::size_t kBytes = (sizeof(Field<Members>) + ...);

  template <typename T>
  static void write(base::RecordWriter& out, const T& record) {
    (write_field(out, record.*Members), ...);
  }
  template <typename T>
  static T read(base::RecordReader& in) {
    T record;
    ((record.*Members = read_field<Field<Members>>(in)), ...);
    return record;
  }

 private:
  // Little-endian in the field's width; a bool is 0 or 1.
  template <typename V>
  static void write_field(base::RecordWriter& out, V value) {
    const auto bits = static_cast<std::uint64_t>(value);
    for (std::size_t i = 0; i < sizeof(V); ++i) out.u8(static_cast<std::uint8_t>(bits >> (8 * i)));
  }
  template <typename V>
  static V read_field(base::RecordReader& in) {
    if constexpr (std::is_same_v<V, bool>) {
      return read_bool(in);
    } else if constexpr (sizeof(V) == 1) {
      return read_u8(in);
    } else if constexpr (sizeof(V) == 2) {
      return read_u16(in);
    } else if constexpr (sizeof(V) == 4) {
      return read_u32(in);
    } else {
      return read_u64(in);
    }
  }
};

}  // namespace quenlor::runtime::artifact::record_io
