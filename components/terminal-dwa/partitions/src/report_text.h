// Small helpers the partition build's profile lines and size estimates share.
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <string>

namespace quenlor::terminal_dwa {

// "[a, b, c]".
inline std::string id_list(std::span<const std::uint32_t> ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(ids[i]);
  }
  return out + "]";
}

inline std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

}  // namespace quenlor::terminal_dwa
