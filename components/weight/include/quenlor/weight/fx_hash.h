// The FX hash step over 64-bit words: h = (rotl(h, 5) ^ w) * K, from h = 0.
//
// Every key of the weight component (interner keys, memo keys, structural
// hashes) is built with it. It has no per-process seed, so a key computed in
// one run equals the key computed in the next.
#pragma once

#include <bit>
#include <cstdint>

namespace quenlor::weight {

inline constexpr std::uint64_t kFxMultiplier = 0x517cc1b727220a95ULL;

inline constexpr std::uint64_t fx_step(std::uint64_t h, std::uint64_t word) {
  return (std::rotl(h, 5) ^ word) * kFxMultiplier;
}

class FxHasher {
 public:
  constexpr FxHasher& add(std::uint64_t word) {
    h_ = fx_step(h_, word);
    return *this;
  }
  constexpr std::uint64_t finish() const { return h_; }

 private:
  std::uint64_t h_ = 0;
};

}  // namespace quenlor::weight
