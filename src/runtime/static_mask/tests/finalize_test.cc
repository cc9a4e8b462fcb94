#include "runtime/static_mask/finalize.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <numeric>
#include <random>
#include <vector>

#include "runtime/static_mask/inner_profile.h"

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

// Counts `first`, `first` + 1, ... into a struct of u64 counters, one a field.
template <typename T>
void number_counters(T& value, std::uint64_t first) {
  std::array<std::uint64_t, sizeof(T) / 8> counts;
  std::iota(counts.begin(), counts.end(), first);
  std::memcpy(&value, counts.data(), sizeof counts);
}

// Every figure of the inner profile line, each a different number, under
// the key the line's readers look for.
TEST(InnerProfileLine, EveryFigureUnderItsKey) {
  QueueWalkResult walk;
  number_counters(walk.timers, 100);
  number_counters(walk.queue_timers, 200);
  walk.queue_timers.enqueue_total_ns = 1000;
  number_counters(walk.counters, 300);
  FinalizeProfile f;
  f.finalize_ns = 400, f.zero_ns = 401, f.dense_to_buf_ns = 402, f.cache_ns = 403;
  f.prev_available = 1, f.added_bits = 405, f.removed_bits = 406, f.unchanged_words = 407, f.unchanged_bits = 408;
  f.added_cost = 409, f.removed_cost = 410, f.copy_cost_words = 411;
  f.scratch_estimated_cost = 412, f.estimated_cost = 413, f.estimated_savings = 414, f.used_seed = 1;
  number_counters(f.delta, 500);
  static_assert(sizeof(DenseToBufStats) > 16 * 8);
  std::array<std::uint64_t, 16> conversion;
  std::iota(conversion.begin(), conversion.end(), 600);
  std::memcpy(&f.conversion, conversion.data(), sizeof conversion);
  f.conversion.dense_complement_path_used = true;
  TokenMaskCaches caches;
  caches.word_group_sparse_masks.resize(3);
  caches.word_group_sparse_total_entries = 700;
  caches.word_group_sparse_max_entries = 701;
  caches.width = 5;
  caches.internal_token_buf_flat.resize(2);
  EXPECT_EQ(mask_inner_line(MaskQueueMode::DepthMerge, 100000, walk, FinalizeRoad::Delta, f, caches),
      "[quenlor/debug][mask_inner] queue_mode=DepthMerge total_ns=100000 seed_decompose_ns=100"
      " queue_pop_ns=101 loop_decompose_ns=102 transition_lookup_ns=103 transition_apply_ns=104"
      " transition_apply_intersect_ns=105 transition_apply_gss_ns=106 token_accumulation_ns=107"
      " enqueue_merge_ns=796 queue_lookup_ns=201 queue_merge_ns=202 queue_insert_ns=203"
      " insert_without_merge_count=302 fuse_ns=204 finalize_ns=400 finalize_zero_ns=401"
      " finalize_dense_to_buf_ns=402 finalize_cache_ns=403 delta_prev_available=1 delta_added_bits=405"
      " delta_removed_bits=406 delta_unchanged_words=407 delta_unchanged_bits=408 delta_added_cost=409"
      " delta_removed_cost=410 delta_copy_cost_words=411 delta_scratch_estimated_cost=412"
      " delta_estimated_cost=413 delta_estimated_savings=414 delta_used_seed=1"
      " delta_added_word_group_hits=500 delta_added_word_group_entries=501"
      " delta_removed_word_group_hits=502 delta_removed_word_group_entries=503"
      " delta_added_byte_group_hits=504 delta_added_byte_group_entries=505"
      " delta_removed_byte_group_hits=506 delta_removed_byte_group_entries=507"
      " delta_added_token_iterations=508 delta_added_token_entries=509 delta_removed_token_iterations=510"
      " delta_removed_token_entries=511 finalize_equal_dense_copy_seed=0 finalize_delta_replay=1"
      " finalize_scratch_rebuild=0 dense_words_visited=600 dense_complement_path_used=true"
      " dense_normal_full_word_hits=601 dense_normal_group_complement_hits=602"
      " dense_complement_full_word_hits=603 dense_complement_full_byte_groups=604"
      " dense_complement_full_nibble_groups=605 dense_complement_remaining_bits=606"
      " dense_normal_token_iterations=607 dense_complement_token_iterations=608"
      " dense_normal_sparse_entries=609 dense_normal_group_complement_sparse_entries=610"
      " dense_complement_sparse_entries=611 dense_complement_heavy_dense_clears=612"
      " dense_complement_max_sparse_span=613 dense_group_or_sparse_entries=614"
      " dense_group_andnot_sparse_entries=615 dense_group_sparse_groups=3"
      " dense_group_sparse_total_entries=700 dense_group_sparse_max_entries=701"
      " dense_group_dense_storage_words=15 dense_raw_token_sparse_entries=2 other_ns=97983"
      " enqueue_calls=300 merge_hits=301 popped_items=306 parser_dwa_transitions_enqueued=309");
}

}  // namespace
}  // namespace quenlor::runtime::static_mask
