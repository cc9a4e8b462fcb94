// Fixed-width vectors of the lexer's stored records (the virtual runtimes',
// the projected quotients'): a u64 element count, then the elements
// little-endian at their width. The reader checks the count against the
// bytes left before it reserves anything.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "quenlor/invariant/expected.h"
#include "quenlor/base/record.h"

namespace quenlor::lexer::record_vectors {

// u16: two bytes, low first.
inline Expected<std::uint16_t, std::string> read_u16(base::RecordReader& in) {
  auto bytes = in.bytes(2);
  if (!bytes) return Unexpected(std::move(bytes.error()));
  return static_cast<std::uint16_t>((*bytes)[0] | ((*bytes)[1] << 8));
}

inline void write_u16(base::RecordWriter& out, std::uint16_t v) {
  out.u8(static_cast<std::uint8_t>(v));
  out.u8(static_cast<std::uint8_t>(v >> 8));
}

template <typename T>
Expected<std::vector<T>, std::string> read_vector(base::RecordReader& in) {
  auto count = in.count(sizeof(T));
  if (!count) return Unexpected(std::move(count.error()));
  std::vector<T> out;
  out.reserve(static_cast<std::size_t>(*count));
  for (std::uint64_t i = 0; i < *count; ++i) {
    Expected<T, std::string> value = [&]() -> Expected<T, std::string> {
      if constexpr (sizeof(T) == 1) {
        return in.u8();
      } else if constexpr (sizeof(T) == 2) {
        return read_u16(in);
      } else if constexpr (sizeof(T) == 4) {
        return in.u32();
      } else {
        return in.u64();
      }
    }();
    if (!value) return Unexpected(std::move(value.error()));
    out.push_back(*value);
  }
  return out;
}

template <typename T>
void write_vector(base::RecordWriter& out, std::span<const T> values) {
  out.u64(values.size());
  for (const T v : values) {
    if constexpr (sizeof(T) == 1) {
      out.u8(v);
    } else if constexpr (sizeof(T) == 2) {
      write_u16(out, v);
    } else if constexpr (sizeof(T) == 4) {
      out.u32(v);
    } else {
      out.u64(v);
    }
  }
}

}  // namespace quenlor::lexer::record_vectors
