// Overflow-aware arithmetic of the pattern length bounds and their costs.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>

namespace quenlor::json_schema {

inline constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();

inline std::optional<std::uint64_t> checked_add(std::uint64_t a, std::uint64_t b) {
  if (a > kMax64 - b) return std::nullopt;
  return a + b;
}

inline std::optional<std::uint64_t> checked_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > kMax64 / a) return std::nullopt;
  return a * b;
}

inline std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return checked_add(a, b).value_or(kMax64); }
inline std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) { return checked_mul(a, b).value_or(kMax64); }

}  // namespace quenlor::json_schema
