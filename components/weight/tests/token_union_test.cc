#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "quenlor/weight/intern.h"
#include "quenlor/weight/token_union.h"
#include "quenlor/weight/weight.h"
#include "test_support.h"

namespace quenlor::weight {
namespace {

using namespace testing;

TEST(TokenUnion, SharedTokenUnionReturnsOperandHandles) {
  const SharedTokenSet small = set_of({{3, 4}});
  const SharedTokenSet big = set_of({{1, 9}});
  const SharedTokenSet twin = shared_rangeset_artifact_local(TokenSet::from_ranges({{3, 4}}));
  const SharedTokenSet other = set_of({{20, 20}});
  EXPECT_EQ(shared_token_union(small, big), big);
  EXPECT_EQ(shared_token_union(big, small), big);
  // Outside the interner, so only the short cut can answer with its handle.
  const SharedTokenSet big_local = shared_rangeset_artifact_local(TokenSet::from_ranges({{1, 9}}));
  EXPECT_EQ(shared_token_union(small, big_local), big_local);
  EXPECT_EQ(shared_token_union(big_local, small), big_local);
  EXPECT_EQ(shared_token_union(small, twin), twin) << "equal content: the second operand";
  EXPECT_EQ(shared_token_union(twin, small), small);
  const SharedTokenSet u = shared_token_union(small, other);
  EXPECT_EQ(*u, TokenSet::from_ranges({{3, 4}, {20, 20}}));
  EXPECT_EQ(u, shared_token_union(other, small));
  EXPECT_EQ(*shared_token_union(set_of({{1, 2}}), set_of({{3, 5}})), TokenSet::from_ranges({{1, 5}}));
}

TEST(Multiway, Cases) {
  const SharedTokenSet a = set_of({{1, 1}}), b = set_of({{2, 2}}), c = set_of({{3, 3}});
  const TokenSet ab = TokenSet::from_values({1, 2}), bc = TokenSet::from_values({2, 3});
  struct Case {
    const char* name;
    std::vector<Weight> inputs;
    std::vector<Entry> expected;
  };
  const std::vector<Case> cases = {
      {"three overlapping",
       {weight_of({{1, 10, a}}), weight_of({{5, 20, b}}), weight_of({{15, 30, c}})},
       {{1, 4, *a}, {5, 10, ab}, {11, 14, *b}, {15, 20, bc}, {21, 30, *c}}},
      {"disjoint", {weight_of({{1, 4, a}}), weight_of({{5, 9, a}}), weight_of({{20, 30, b}})}, {{1, 9, *a}, {20, 30, *b}}},
      {"up to the last TSID",
       {weight_of({{kMax - 5, kMax, a}}), weight_of({{kMax - 1, kMax, b}})},
       {{kMax - 5, kMax - 2, *a}, {kMax - 1, kMax, ab}}},
      {"gap stays uncovered",
       {weight_of({{1, 2, a}}), weight_of({{2, 3, b}}), weight_of({{10, 12, c}})},
       {{1, 1, *a}, {2, 2, ab}, {3, 3, *b}, {10, 12, *c}}},
  };
  for (const Case& cs : cases) {
    std::vector<const Weight*> refs;
    for (const Weight& w : cs.inputs) refs.push_back(&w);
    EXPECT_EQ(entries_of(union_all_multiway(refs)), cs.expected) << cs.name;
    std::reverse(refs.begin(), refs.end());
    EXPECT_EQ(entries_of(union_all_multiway_impl(refs, true)), cs.expected) << cs.name;
  }
}

TEST(Multiway, TokenUnionCacheServesRepeatedSetLists) {
  const SharedTokenSet a = set_of({{1, 1}}), b = set_of({{2, 2}}), c = set_of({{3, 3}});
  const std::vector<Weight> inputs = {weight_of({{1, 10, a}, {20, 30, a}}), weight_of({{1, 10, b}, {20, 30, b}}),
                                      weight_of({{1, 10, c}, {20, 30, c}})};
  const std::vector<const Weight*> refs = {&inputs[0], &inputs[1], &inputs[2]};
  TokenUnionCache cache;
  const Weight u = union_all_multiway_with_token_cache(refs, cache);
  const TokenSet abc = TokenSet::from_values({1, 2, 3});
  EXPECT_EQ(entries_of(u), (std::vector<Entry>{{1, 10, abc}, {20, 30, abc}}));
  EXPECT_EQ(u.range_entries()[0].set, u.range_entries()[1].set);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.hits(), 1u);
  EXPECT_EQ(union_all_multiway_with_token_cache(refs, cache).ptr_key(), u.ptr_key());
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.hits(), 3u);
}

// The incremental sweep keeps its key hash as sets come and go: every
// repeat of an active list must be a hit, and the hash must equal the one a
// list computed afresh gets.
TEST(Multiway, IncrementalSweepFindsRepeatedActiveLists) {
  const SharedTokenSet a = set_of({{1, 1}}), b = set_of({{2, 2}}), c = set_of({{3, 3}}), d = set_of({{9, 9}});
  EntryList entries{{d, 0, 400}};
  constexpr std::uint32_t kRepeats = 30;
  for (std::uint32_t i = 0; i < kRepeats; ++i) {
    entries.push_back({a, 10 * i, 10 * i + 5});
    entries.push_back({b, 10 * i + 1, 10 * i + 5});
    entries.push_back({c, 10 * i + 2, 10 * i + 6});
  }
  TokenUnionCache incremental_cache, rescan_cache;
  const Weight u = union_all_multiway_incremental_with_cache(entries, incremental_cache);
  // {a, b, d} and {a, b, c, d}; two-set lists bypass the cache.
  EXPECT_EQ(incremental_cache.size(), 2u);
  EXPECT_EQ(incremental_cache.hits(), 2 * (kRepeats - 1));
  EXPECT_EQ(u.ptr_key(), union_all_multiway_rescan_with_cache(entries, rescan_cache).ptr_key());
  EXPECT_EQ(rescan_cache.hits(), 2 * (kRepeats - 1));

  std::vector<std::uintptr_t> ids;
  for (const SharedTokenSet* s : {&a, &b, &c, &d}) ids.push_back(reinterpret_cast<std::uintptr_t>(s->get()));
  std::sort(ids.begin(), ids.end());
  std::uint64_t running = 0;
  for (std::uintptr_t id : ids) running += TokenUnionCache::hash_term(id);
  EXPECT_EQ(running, TokenUnionCache::hash_of(ids));
  EXPECT_NE(incremental_cache.find(ids, running), nullptr);
}

// Random sorted entry lists over a few sets and a narrow TSID window, with
// some entries reaching the last TSID.
std::vector<WeightRangeEntry> random_entries(std::mt19937& rng, std::size_t n, const std::vector<SharedTokenSet>& sets) {
  std::vector<WeightRangeEntry> out;
  for (std::size_t i = 0; i < n; ++i) {
    const bool high = rng() % 8 == 0;
    const std::uint32_t base = high ? kMax - 60 : 0;
    const std::uint32_t s = base + rng() % 40;
    const std::uint32_t e = high && rng() % 2 ? kMax : s + rng() % 12;
    out.push_back({sets[rng() % sets.size()], s, e});
  }
  std::sort(out.begin(), out.end(), [](const auto& x, const auto& y) { return x.start < y.start; });
  return out;
}

TEST(Multiway, BothSweepsAndCoalescingAgree) {
  std::mt19937 rng(7);
  std::vector<SharedTokenSet> sets;
  for (std::uint32_t i = 0; i < 5; ++i) sets.push_back(set_of({{i * 3, i * 3 + 4}}));
  for (std::size_t n : {1, 2, 5, 20, 63, 64, 65, 200}) {
    for (int round = 0; round < 20; ++round) {
      const auto entries = random_entries(rng, n, sets);
      TokenUnionCache c1, c2;
      const Weight rescan = union_all_multiway_rescan_with_cache(entries, c1);
      const Weight incremental = union_all_multiway_incremental_with_cache(entries, c2);
      ASSERT_EQ(rescan.ptr_key(), incremental.ptr_key()) << n << " " << rescan << " " << incremental;
      ASSERT_TRUE(canonical_and_interned(rescan));
      Pairs expected;
      for (const auto& e : entries) expected = pairs_union(expected, pairs_of(weight_of({{e.start, e.end, e.set}})));
      ASSERT_EQ(pairs_of(rescan), expected) << n;
    }
  }

  // 2048 entries over two sets whose ranges chain: coalesced to two entries;
  // 2047 are left alone; the union is the same either way.
  for (std::size_t n : {2047, 2048}) {
    EntryList list;
    for (std::size_t i = 0; i < n; ++i) {
      // Set 0 takes touching ranges, set 1 overlapping ones.
      const auto s = static_cast<std::uint32_t>(i / 2 * 4);
      list.push_back({sets[i % 2], s, i % 2 == 0 ? s + 3 : s + 5});
    }
    std::vector<Weight> ws;
    for (const auto& e : list) ws.push_back(weight_of({{e.start, e.end, e.set}}));
    std::vector<const Weight*> refs;
    for (const Weight& w : ws) refs.push_back(&w);
    EntryList coalesced = list;
    EXPECT_EQ(coalesce_repeated_token_body_ranges(coalesced), n == 2048) << n;
    EXPECT_EQ(coalesced.size(), n == 2048 ? 2u : n);
    EXPECT_EQ(union_all_multiway_impl(refs, true).ptr_key(), union_all_multiway_impl(refs, false).ptr_key());
  }
}

// Weights of several sorted, disjoint entries each, some reaching the last
// TSID, some empty: the union must match the pairs model and the sweep of the
// concatenated, sorted entries, whatever the input order.
TEST(Multiway, ManyEntryWeightsMatchTheSortedSweep) {
  std::mt19937 rng(11);
  std::vector<SharedTokenSet> sets;
  for (std::uint32_t i = 0; i < 6; ++i) sets.push_back(set_of({{i * 2, i * 2 + 3}}));
  auto random_weight = [&] {
    std::vector<WeightRangeEntry> runs;
    const std::uint32_t count = rng() % 7;
    std::uint32_t next = rng() % 10;
    for (std::uint32_t k = 0; k < count && next < 80; ++k) {
      const std::uint32_t end = next + rng() % 8;
      runs.push_back({sets[rng() % sets.size()], next, end});
      next = end + 1 + rng() % 6;
    }
    if (rng() % 4 == 0) {
      const std::uint32_t start = kMax - rng() % 30;
      runs.push_back({sets[rng() % sets.size()], start, rng() % 2 ? kMax : start + (kMax - start) / 2});
    }
    return Weight::from_tsid_runs_shared(runs);
  };
  for (std::size_t inputs : {1, 2, 3, 8, 20, 40}) {
    for (int round = 0; round < 15; ++round) {
      std::vector<Weight> ws;
      for (std::size_t i = 0; i < inputs; ++i) ws.push_back(random_weight());
      std::vector<const Weight*> refs;
      EntryList concatenated;
      Pairs expected;
      for (const Weight& w : ws) {
        refs.push_back(&w);
        for (const TsidMapEntry& e : w.range_entries()) concatenated.push_back({e.set, e.start, e.end});
        expected = pairs_union(expected, pairs_of(w));
      }
      std::stable_sort(concatenated.begin(), concatenated.end(),
                       [](const auto& x, const auto& y) { return x.start < y.start; });
      TokenUnionCache c1, c2, c3;
      const Weight u = union_all_multiway_with_token_cache(refs, c1);
      ASSERT_TRUE(canonical_and_interned(u));
      ASSERT_EQ(pairs_of(u), expected) << inputs << " " << u;
      ASSERT_EQ(u.ptr_key(), union_all_multiway_rescan_with_cache(concatenated, c2).ptr_key()) << u;
      std::reverse(refs.begin(), refs.end());
      ASSERT_EQ(u.ptr_key(), union_all_multiway_with_token_cache(refs, c3).ptr_key()) << u;
    }
  }
}

}  // namespace
}  // namespace quenlor::weight
