// A polynomial hash of a segment's run of values, modulo the prime 2^61 - 1,
// that follows the run through the ways segments are built: a run pushed on
// another (join), and a run with its top values dropped (rest, prefix). The
// unique table keys segments by it, so building a segment costs the values
// it adds or drops instead of its whole run. The prime modulus keeps
// structured runs from colliding the way power-of-two moduli let them.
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

inline std::uint64_t sub(std::uint64_t a, std::uint64_t b) { return a >= b ? a - b : a + kModulus - b; }

inline std::uint64_t pow(std::uint64_t x, std::uint64_t e) {
  std::uint64_t r = 1;
  while (e != 0) {
    if (e & 1) r = mul(r, x);
    x = mul(x, x);
    e >>= 1;
  }
  return r;
}

// Σ (v_i + 1) · B^(n-1-i): the bottom value carries the highest power.
inline std::uint64_t of(std::span<const std::uint32_t> values) {
  std::uint64_t h = 0;
  for (const std::uint32_t v : values) h = add(mul(h, kBase), std::uint64_t{v} + 1);
  return h;
}

// The hash of run `a` with run `b` (hash hb, length nb) on top.
inline std::uint64_t join(std::uint64_t ha, std::uint64_t hb, std::uint64_t nb) {
  return add(mul(ha, pow(kBase, nb)), hb);
}

// The hash of a run (hash h) without its top values `dropped`.
inline std::uint64_t drop_top(std::uint64_t h, std::span<const std::uint32_t> dropped) {
  const std::uint64_t inverse = pow(pow(kBase, dropped.size()), kModulus - 2);
  return mul(sub(h, of(dropped)), inverse);
}

}  // namespace quenlor::glr::run_hash
