#include "runtime/static_mask/finalize.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace quenlor::runtime::static_mask {
namespace {

constexpr std::uint32_t kInternal = 8000;

struct Classes {
  std::vector<std::vector<std::uint32_t>> groups;
  TokenMaskCaches caches;
  std::uint64_t width = 0;
};

// Internal token x owns original ids 2x and 2x + 1.
Classes classes() {
  Classes c;
  c.groups.resize(kInternal);
  std::vector<std::uint32_t> to_internal(2 * kInternal);
  for (std::uint32_t id = 0; id < 2 * kInternal; ++id) {
    c.groups[id / 2].push_back(id);
    to_internal[id] = id / 2;
  }
  c.width = (2 * kInternal - 1) / 32 + 1;
  rebuild_token_mask_derived_caches(c.caches, compute_buf_masks(c.groups, to_internal, true), c.width, false, false, {});
  return c;
}

std::vector<std::uint32_t> naive(const Classes& c, const Words& dense) {
  std::vector<std::uint32_t> out(c.width, 0);
  for (std::uint32_t x = 0; x < kInternal; ++x) {
    if ((dense[x / 64] >> (x % 64)) & 1) {
      for (std::uint32_t id : c.groups[x]) out[id / 32] |= 1u << (id % 32);
    }
  }
  return out;
}

TEST(StaticMaskFinalize, DeltaRule) {
  struct Case {
    std::uint64_t delta, full;
    bool pays;
  };
  for (const Case& c : {Case{4000, 10000, true}, Case{2049, 4097, false}, Case{2048, 4097, true},
                        Case{3000, 6000, false}, Case{0, 2048, false}, Case{0, 2049, true}}) {
    EXPECT_EQ(delta_pays(c.delta, c.full), c.pays) << c.delta << " " << c.full;
  }
}

TEST(StaticMaskFinalize, ReuseCopyPatchAndFullConversionAgreeWithTheNaiveExpansion) {
  const Classes c = classes();
  std::mt19937 rng(5);
  const std::size_t words = (kInternal + 63) / 64;
  Words dense(words);
  for (auto& w : dense) w = (std::uint64_t{rng()} << 32 | rng()) | 0xF0F0F0F0F0F0F0F0ull;
  std::optional<MaskCacheData> cache;
  std::vector<std::uint32_t> mask(c.width, 0xFFFFFFFFu);

  auto step = [&](const Words& next, FinalizeRoad road, std::uint64_t generation) {
    const FinalizeOutcome out = finalize_static_mask(c.caches, next, {}, cache, generation, mask);
    EXPECT_EQ(out.road, road) << generation;
    EXPECT_EQ(mask, naive(c, next)) << generation;
    ASSERT_TRUE(cache);
    EXPECT_EQ(cache->generation, generation);
    EXPECT_EQ(cache->mask_words, mask);
  };
  step(dense, FinalizeRoad::Full, 1);
  step(dense, FinalizeRoad::EqualCopy, 2);
  Words one_changed = dense;
  one_changed[17] ^= 1;
  step(one_changed, FinalizeRoad::Delta, 3);
  // Half the tokens change: a fresh expansion is cheaper.
  Words half = one_changed;
  for (std::size_t w = 0; w < words; w += 2) half[w] = ~half[w];
  half.back() &= (std::uint64_t{1} << (kInternal % 64)) - 1;
  step(half, FinalizeRoad::Full, 4);

  // A kept vector of another length never seeds reuse, nor a mask of
  // another length.
  cache->internal_words.pop_back();
  step(half, FinalizeRoad::Full, 5);
  cache->mask_words.push_back(0);
  const FinalizeOutcome other_length = finalize_static_mask(c.caches, half, {}, cache, 6, mask);
  EXPECT_EQ(other_length.road, FinalizeRoad::Full);
  EXPECT_EQ(mask, naive(c, half));

  // Nothing allowed after final weights that met no token set: no lookup.
  const Words zero(words, 0);
  EXPECT_EQ(finalize_static_mask(c.caches, zero, {.final_applied = true, .nothing_met = true}, cache, 7, mask).road,
            FinalizeRoad::Skipped);
  EXPECT_EQ(mask, std::vector<std::uint32_t>(c.width, 0));
}

}  // namespace
}  // namespace quenlor::runtime::static_mask
