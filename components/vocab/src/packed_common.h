// Helpers shared by the stored token tables.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "quenlor/invariant/expected.h"
#include "quenlor/base/record.h"
#include "quenlor/invariant/elapsed.h"

namespace quenlor::vocab::packed {

inline Unexpected<std::string> fail(std::string message) { return Unexpected<std::string>(std::move(message)); }

inline bool has_magic(std::span<const std::uint8_t> b, const char* magic) {
  return b.size() >= 4 && std::memcmp(b.data(), magic, 4) == 0;
}

// A byte sequence of the record encoding (u64 length, then the bytes), borrowed.
inline Expected<std::span<const std::uint8_t>, std::string> read_byte_sequence(base::RecordReader& in) {
  auto len = in.u64();
  if (!len) return fail(std::move(len.error()));
  return in.bytes(*len);
}

}  // namespace quenlor::vocab::packed
