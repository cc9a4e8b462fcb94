// Folds one more value into a running 64-bit hash of disallow records.
#pragma once

#include <cstdint>

namespace quenlor::glr {

inline std::uint64_t hash_mix(std::uint64_t h, std::uint64_t v) {
  h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  h *= 0xff51afd7ed558ccdULL;
  return h ^ (h >> 29);
}

}  // namespace quenlor::glr
