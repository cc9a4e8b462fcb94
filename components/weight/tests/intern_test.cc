#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "quenlor/weight/fx_hash.h"
#include "quenlor/weight/intern.h"
#include "quenlor/weight/weight.h"
#include "test_support.h"

namespace quenlor::weight {
namespace {

using testing::set_of;
using testing::weight_of;

std::uint64_t fx(std::initializer_list<std::uint64_t> words) {
  FxHasher h;
  for (std::uint64_t w : words) h.add(w);
  return h.finish();
}

// Interns `n` token sets and weights that nobody keeps.
void intern_and_drop(std::uint32_t n, std::uint32_t salt) {
  for (std::uint32_t i = 0; i < n; ++i) {
    (void)Weight::from_uniform(i, i, TokenSet::from_values({salt, 1000000 + i}));
  }
}

TEST(Interning, EqualContentIsOneObjectWhileAlive) {
  SharedTokenSet first = shared_rangeset(TokenSet::from_values({1, 2, 3, 9}));
  EXPECT_EQ(first, shared_rangeset(TokenSet::from_ranges({{9, 9}, {1, 3}})));
  EXPECT_EQ(shared_rangeset(TokenSet()), empty_rangeset());
  EXPECT_EQ(finalize_weight_map(TsidMap()).ptr_key(), Weight::empty().ptr_key());

  Weight w = Weight::from_uniform(0, 5, TokenSet::from_values({1, 2, 3, 9}));
  EXPECT_EQ(w.range_entries()[0].set, first) << "weights hold interned sets";
  EXPECT_EQ(w.ptr_key(), weight_of({{0, 5, first}}).ptr_key());

  std::weak_ptr<const TokenSet> old_set = first;
  std::weak_ptr<const TsidMap> old_weight = w.shared_map();
  first.reset();
  w = Weight();
  ASSERT_TRUE(old_set.expired());
  ASSERT_TRUE(old_weight.expired());
  const SharedTokenSet again = shared_rangeset(TokenSet::from_values({1, 2, 3, 9}));
  const Weight w_again = Weight::from_uniform(0, 5, TokenSet::from_values({1, 2, 3, 9}));
  EXPECT_TRUE(old_set.expired()) << "a dead value is never revived";
  EXPECT_TRUE(old_weight.expired());
  EXPECT_EQ(w_again.range_entries()[0].set, again);
}

TEST(Interning, ArtifactLocalValuesStayOutsideTheInterners) {
  const TokenSet tokens = TokenSet::from_values({4, 5});
  const SharedTokenSet interned = shared_rangeset(tokens);
  const SharedTokenSet local = shared_rangeset_artifact_local(tokens);
  EXPECT_NE(local, interned);
  EXPECT_NE(shared_rangeset_artifact_local(tokens), local);
  const SharedTokenSet local_empty = shared_rangeset_artifact_local(TokenSet());
  EXPECT_NE(local_empty, empty_rangeset());
  EXPECT_TRUE(local_empty->empty());
  EXPECT_EQ(finalize_weight_map_artifact_local(TsidMap()).ptr_key(), Weight::empty().ptr_key());

  // Equal weights over distinct equal sets: two interned objects, equal, same hash.
  auto over = [](const SharedTokenSet& set) {
    TsidMap map;
    map.insert(2, 3, set);
    return map;
  };
  const Weight via_interned = finalize_weight_map(over(interned));
  const Weight via_local = finalize_weight_map(over(local));
  EXPECT_NE(via_interned.ptr_key(), via_local.ptr_key());
  EXPECT_EQ(via_interned, via_local);
  EXPECT_EQ(via_interned.structural_hash_cached(), via_local.structural_hash_cached());
  EXPECT_EQ(finalize_weight_map(over(local)).ptr_key(), via_local.ptr_key());
  const Weight local_weight = finalize_weight_map_artifact_local(over(interned));
  EXPECT_NE(local_weight.ptr_key(), via_interned.ptr_key());
  EXPECT_EQ(local_weight, via_interned);
}

TEST(Interning, StructuralHashes) {
  struct Case {
    Weight w;
    std::uint64_t expected;
  };
  const std::vector<Case> cases = {
      {Weight::empty(), 0},
      {Weight::all(), 0x517cc1b727220a95ULL},
      {weight_of({{3, 4, set_of({{10, 12}, {20, 20}})}}), 0xe4108e17be73f50bULL},
      {weight_of({{3, 4, set_of({{10, 12}, {20, 20}})}}), fx({0, 3, 4, 0, 4, 2, 10, 12, 20, 20})},
      {weight_of({{1, 1, set_of({{5, 5}})}, {7, 9, set_of({{0, 1}})}}), fx({0, 1, 1, 0, 1, 1, 5, 5, 7, 9, 0, 2, 1, 0, 1})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.w.structural_hash(), c.expected) << c.w;
    EXPECT_EQ(c.w.structural_hash_cached(), c.expected) << c.w;
  }
}

TEST(Interning, HashMemoEmptiesOnGenerationRaise) {
  raise_weight_hash_memo_generation();
  const Weight w = weight_of({{3, 4, set_of({{10, 12}})}});
  (void)w.structural_hash_cached();
  (void)Weight::all().structural_hash_cached();
  EXPECT_EQ(weight_cache_stats().current_thread_weight_hashes, 2u);
  const std::uint64_t before = weight_cache_stats().weight_hash_generation;
  raise_weight_hash_memo_generation();
  EXPECT_EQ(weight_cache_stats().weight_hash_generation, before + 1);
  EXPECT_EQ(w.structural_hash_cached(), w.structural_hash());
  EXPECT_EQ(weight_cache_stats().current_thread_weight_hashes, 1u);
}

TEST(Interning, DeferralPostponesSweepsUntilTheLastGuardEnds) {
  clear_stale_weights();
  {
    WeightInternerCleanupDeferral guard;
    intern_and_drop(10000, 1);
    EXPECT_EQ(token_set_insertions_since_sweep(), 0u);
    EXPECT_EQ(weight_insertions_since_sweep(), 0u);
    const WeightCacheStats stats = weight_cache_stats();
    EXPECT_GE(stats.token_set_entries - stats.live_token_set_entries, 10000u) << "no sweep ran";
    EXPECT_GE(stats.weight_entries - stats.live_weight_entries, 10000u);
  }
  WeightCacheStats stats = weight_cache_stats();
  EXPECT_EQ(stats.token_set_entries, stats.live_token_set_entries);
  EXPECT_EQ(stats.weight_entries, stats.live_weight_entries);

  // Nested guards: only the outer end sweeps; a second finish does nothing.
  WeightInternerCleanupDeferral outer;
  {
    WeightInternerCleanupDeferral inner;
    intern_and_drop(100, 2);
    inner.finish();
    inner.finish();
  }
  stats = weight_cache_stats();
  EXPECT_GE(stats.weight_entries - stats.live_weight_entries, 100u);
  outer.finish();
  stats = weight_cache_stats();
  EXPECT_EQ(stats.weight_entries, stats.live_weight_entries);
  EXPECT_EQ(stats.token_set_entries, stats.live_token_set_entries);
  EXPECT_EQ(token_set_insertions_since_sweep(), 0u);
  EXPECT_EQ(weight_insertions_since_sweep(), 0u);
}

// With a hand-off set, the last deferral's end hands its sweep over, one
// at a time, and a handed sweep run while a deferral is open erases nothing.
TEST(Interning, LastDeferralHandsItsSweepOver) {
  static std::vector<void (*)()> handed;
  handed.clear();
  hand_stale_sweeps_to([](void (*sweep)()) noexcept { handed.push_back(sweep); });
  clear_stale_weights();
  const auto dead_entries = [] {
    const WeightCacheStats stats = weight_cache_stats();
    return (stats.weight_entries - stats.live_weight_entries) +
           (stats.token_set_entries - stats.live_token_set_entries);
  };
  {
    WeightInternerCleanupDeferral guard;
    intern_and_drop(500, 11);
  }
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_GE(dead_entries(), 1000u) << "the end swept on its own thread";
  { WeightInternerCleanupDeferral again; }
  EXPECT_EQ(handed.size(), 1u) << "a second sweep queued behind the first";
  {
    WeightInternerCleanupDeferral open;
    handed[0]();
    EXPECT_GE(dead_entries(), 1000u) << "a sweep ran beside an open deferral";
  }
  ASSERT_EQ(handed.size(), 2u);
  handed[1]();
  EXPECT_EQ(dead_entries(), 0u);

  hand_stale_sweeps_to(nullptr);
  {
    WeightInternerCleanupDeferral guard;
    intern_and_drop(10, 12);
  }
  EXPECT_EQ(handed.size(), 2u);
  EXPECT_EQ(dead_entries(), 0u);
}

// A guard opened while another still waits for a sweep to leave its shard
// waits too: its compile must not start beside that sweep.
TEST(Interning, EveryGuardWaitsForASweepInsideAShard) {
  static std::atomic<bool> inside{false};
  static std::atomic<bool> release{false};
  static std::vector<void (*)()> handed;
  inside = false;
  release = false;
  handed.clear();
  hand_stale_sweeps_to([](void (*sweep)()) noexcept { handed.push_back(sweep); });
  clear_stale_weights();
  {
    WeightInternerCleanupDeferral guard;
    intern_and_drop(200, 13);
  }
  hand_stale_sweeps_to(nullptr);
  ASSERT_EQ(handed.size(), 1u);
  run_inside_each_swept_shard_for_testing([] {
    if (inside.exchange(true)) return;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  std::thread sweeper([] { handed[0](); });
  while (!inside) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::thread first([] { WeightInternerCleanupDeferral guard; });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::atomic<bool> second_open{false};
  std::thread second([&] {
    WeightInternerCleanupDeferral guard;
    second_open = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(second_open) << "the second guard opened while a sweep was inside a shard";
  release = true;
  sweeper.join();
  first.join();
  second.join();
  run_inside_each_swept_shard_for_testing(nullptr);
  EXPECT_TRUE(second_open);
  clear_stale_weights();
}

TEST(Interning, AutomaticSweepEvery1024NewValues) {
  clear_stale_weights();
  intern_and_drop(1023, 3);
  EXPECT_EQ(weight_insertions_since_sweep(), 1023u);
  EXPECT_GE(weight_cache_stats().weight_entries - weight_cache_stats().live_weight_entries, 1000u);
  intern_and_drop(1, 4);
  EXPECT_EQ(weight_insertions_since_sweep(), 0u);
  // The sweep ran inside the 1024th insertion, while its new value lived.
  const WeightCacheStats stats = weight_cache_stats();
  EXPECT_EQ(stats.weight_entries - stats.live_weight_entries, 1u);
}

TEST(Interning, StatsAfterClearCountOnlyLiveEntries) {
  std::vector<Weight> kept;
  for (std::uint32_t i = 0; i < 50; ++i) kept.push_back(Weight::from_uniform(i, i + 1, TokenSet::from_values({i})));
  intern_and_drop(300, 5);
  clear_stale_weights();
  const WeightCacheStats stats = weight_cache_stats();
  EXPECT_EQ(stats.token_set_entries, stats.live_token_set_entries);
  EXPECT_EQ(stats.weight_entries, stats.live_weight_entries);
  EXPECT_GE(stats.live_weight_entries, 50u);
  EXPECT_LE(stats.weight_buckets, stats.weight_entries);
}

TEST(Interning, EightThreadsInterningTheSameContentsShareOneObjectEach) {
  constexpr std::uint32_t kContents = 2000;
  constexpr int kThreads = 8;
  // Slot i of every thread holds that thread's handle for content i.
  std::vector<std::vector<Weight>> weights(kThreads, std::vector<Weight>(kContents));
  std::vector<std::vector<SharedTokenSet>> sets(kThreads, std::vector<SharedTokenSet>(kContents));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (std::uint32_t k = 0; k < kContents; ++k) {
        const std::uint32_t i = (k * 7 + static_cast<std::uint32_t>(t) * 331) % kContents;  // own order
        sets[t][i] = shared_rangeset(TokenSet::from_values({i, i + 5000}));
        weights[t][i] = Weight::from_uniform(i % 17, i % 17 + i, TokenSet::from_values({i, i + 5000}));
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 1; t < kThreads; ++t) {
    for (std::uint32_t i = 0; i < kContents; ++i) {
      ASSERT_EQ(sets[t][i], sets[0][i]) << i;
      ASSERT_EQ(weights[t][i].ptr_key(), weights[0][i].ptr_key()) << i;
    }
  }
}


// A child forked while other threads intern: no shard stays locked by a
// thread the child does not have, so the child interns into every shard.
// A hang is ended by the alarm and fails the test.
TEST(Interning, AChildForkedWhileOthersInternInternsItself) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> interning;
  for (std::uint32_t t = 0; t < 2; ++t) {
    interning.emplace_back([&, t] {
      while (!stop.load(std::memory_order_relaxed)) intern_and_drop(256, 7 + t);
    });
  }
  int hung = 0;
  for (int round = 0; round < 20 && hung == 0; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      alarm(10);
      intern_and_drop(2048, 5);
      SharedTokenSet set = shared_rangeset(TokenSet::from_values({1, 2, 3}));
      _exit(set == shared_rangeset(TokenSet::from_values({1, 2, 3})) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    hung += WIFSIGNALED(status) ? 1 : 0;
    EXPECT_TRUE(WIFSIGNALED(status) || WEXITSTATUS(status) == 0);
  }
  stop.store(true);
  for (std::thread& thread : interning) thread.join();
  EXPECT_EQ(hung, 0);
}

}  // namespace
}  // namespace quenlor::weight
