// SipHash over a byte string (little-endian words, the length in the top
// byte of the last block). The identical-nonterminal merge uses SipHash-1-3
// with a zero key for candidate signatures; the round counts are parameters
// so that the published SipHash-2-4 vectors check the same code.
#pragma once

#include <bit>
#include <cstdint>
#include <span>

namespace quenlor::glr::detail {

template <int kCompression, int kFinalization>
std::uint64_t siphash(std::span<const std::uint8_t> bytes, std::uint64_t k0 = 0, std::uint64_t k1 = 0) {
  std::uint64_t v0 = k0 ^ 0x736f6d6570736575ULL;
  std::uint64_t v1 = k1 ^ 0x646f72616e646f6dULL;
  std::uint64_t v2 = k0 ^ 0x6c7967656e657261ULL;
  std::uint64_t v3 = k1 ^ 0x7465646279746573ULL;
  auto round = [&] {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  };
  auto absorb = [&](std::uint64_t m) {
    v3 ^= m;
    for (int i = 0; i < kCompression; ++i) round();
    v0 ^= m;
  };
  const std::size_t whole = bytes.size() / 8 * 8;
  for (std::size_t at = 0; at < whole; at += 8) {
    std::uint64_t m = 0;
    for (int b = 0; b < 8; ++b) m |= std::uint64_t{bytes[at + b]} << (8 * b);
    absorb(m);
  }
  std::uint64_t last = static_cast<std::uint64_t>(bytes.size() & 0xff) << 56;
  for (std::size_t b = whole; b < bytes.size(); ++b) last |= std::uint64_t{bytes[b]} << (8 * (b - whole));
  absorb(last);
  v2 ^= 0xff;
  for (int i = 0; i < kFinalization; ++i) round();
  return v0 ^ v1 ^ v2 ^ v3;
}

inline std::uint64_t siphash13(std::span<const std::uint8_t> bytes) { return siphash<1, 3>(bytes); }

}  // namespace quenlor::glr::detail
