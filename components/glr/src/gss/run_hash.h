// A polynomial hash of a run of values, modulo the prime 2^61 - 1. Runs keep
// it per slot for every prefix (stack_vec.h), so a segment's hash is one
// read however it was built; the unique table keys segments by it. The prime
// modulus keeps structured runs from colliding the way power-of-two moduli
// let them.
#pragma once

#include <cstdint>
#include <span>

namespace quenlor::glr::run_hash {

inline constexpr std::uint64_t kModulus = (std::uint64_t{1} << 61) - 1;
inline constexpr std::uint64_t kBase = 0x0f3a5c7e9b2d4f61ULL % kModulus;

inline std::uint64_t mul(std::uint64_t a, std::uint64_t b) {
  const unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
  std::uint64_t r = static_cast<std::uint64_t>(p & kModulus) + static_cast<std::uint64_t>(p >> 61);
  if (r >= kModulus) r -= kModulus;
  return r;
}

inline std::uint64_t add(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t r = a + b;
  return r >= kModulus ? r - kModulus : r;
}

// Σ (v_i + 1) · B^(n-1-i): the bottom value carries the highest power.
inline std::uint64_t of(std::span<const std::uint32_t> values) {
  std::uint64_t h = 0;
  for (const std::uint32_t v : values) h = add(mul(h, kBase), std::uint64_t{v} + 1);
  return h;
}

}  // namespace quenlor::glr::run_hash
