// The SplitMix64 finalizer: a bijective 64-bit mixer for hashes and
// sketches whose values must be the same on every run and build.
#pragma once

#include <cstdint>

namespace quenlor::base {

constexpr std::uint64_t splitmix_finalize(std::uint64_t z) {
  z ^= z >> 30;
  z *= 0xbf58476d1ce4e5b9ull;
  z ^= z >> 27;
  z *= 0x94d049bb133111ebull;
  z ^= z >> 31;
  return z;
}

}  // namespace quenlor::base
