#include <gtest/gtest.h>

#include <map>
#include <random>
#include <ranges>
#include <set>
#include <sstream>

#include "quenlor/weight/intern.h"
#include "quenlor/weight/weight.h"
#include "test_support.h"

namespace quenlor::weight {
namespace {

using namespace testing;

TEST(RangeContainers, RangeSetMergesOverlappingAndTouchingRanges) {
  RangeSet s = RangeSet::from_ranges({{10, 12}, {1, 3}, {4, 5}, {11, 20}, {9, 2}, {kMax - 1, kMax}});
  EXPECT_EQ(s.ranges().size(), 3u);
  EXPECT_EQ(s, RangeSet::from_ranges({{1, 5}, {10, 20}, {kMax - 1, kMax}}));
  EXPECT_EQ(s.count(), 5u + 11u + 2u);
  s.insert(6, 9);
  EXPECT_EQ(s, RangeSet::from_ranges({{1, 20}, {kMax - 1, kMax}}));
  EXPECT_EQ(s.count(), 22u);
  EXPECT_TRUE(RangeSet::from_ranges({{2, 3}, {8, 8}}).is_subset_of(s));
  EXPECT_FALSE(RangeSet::from_ranges({{19, 21}}).is_subset_of(s));
  EXPECT_TRUE(s.contains(kMax));
  EXPECT_FALSE(s.contains(21));
}

// The ascending one-pass road and the sorting road give one canonical set.
TEST(RangeContainers, RangeSetFromValuesInAnyOrder) {
  const std::vector<std::vector<std::uint32_t>> cases = {
      {},           {7},          {1, 2, 3, 9},          {1, 1, 2, 2, 5},   {0, kMax},
      {kMax - 1, kMax}, {3, 1, 2}, {1, 2, 3, 2, 10, 11}, {kMax, 0, kMax, 4}, {5, 4, 3, 2, 1, 0},
  };
  for (const std::vector<std::uint32_t>& values : cases) {
    std::vector<U32Range> singletons;
    for (std::uint32_t v : values) singletons.push_back({v, v});
    const RangeSet expected = RangeSet::from_ranges(singletons);
    const RangeSet got = RangeSet::from_values(values);
    EXPECT_EQ(got, expected);
    EXPECT_EQ(got.count(), expected.count());
  }
}

TEST(RangeContainers, TsidMapInsertTrimsSplitsAndMergesEqualNeighbours) {
  const SharedTokenSet a = set_of({{1, 1}});
  const SharedTokenSet a2 = shared_rangeset_artifact_local(TokenSet::from_ranges({{1, 1}}));
  const SharedTokenSet b = set_of({{2, 2}});
  struct Case {
    const char* name;
    std::vector<std::tuple<std::uint32_t, std::uint32_t, SharedTokenSet>> inserts;
    std::vector<testing::Entry> expected;
  };
  const std::vector<Case> cases = {
      {"split", {{0, 9, a}, {3, 5, b}}, {{0, 2, *a}, {3, 5, *b}, {6, 9, *a}}},
      {"trim both sides", {{0, 4, a}, {6, 9, a}, {3, 7, b}}, {{0, 2, *a}, {3, 7, *b}, {8, 9, *a}}},
      {"covers whole", {{2, 3, a}, {5, 6, b}, {0, 9, b}}, {{0, 9, *b}}},
      {"merges equal content", {{0, 4, a}, {10, 12, a}, {5, 9, a2}}, {{0, 12, *a}}},
      {"touching different stays", {{0, 4, a}, {5, 9, b}}, {{0, 4, *a}, {5, 9, *b}}},
      {"end below start ignored", {{0, 4, a}, {9, 5, b}}, {{0, 4, *a}}},
      {"up to the last key", {{kMax - 3, kMax, a}, {kMax - 1, kMax - 1, b}},
       {{kMax - 3, kMax - 2, *a}, {kMax - 1, kMax - 1, *b}, {kMax, kMax, *a}}},
  };
  for (const Case& c : cases) {
    TsidMap map;
    for (const auto& [s, e, v] : c.inserts) map.insert(s, e, v);
    std::vector<testing::Entry> got;
    std::uint64_t covered = 0;
    for (const TsidMapEntry& e : map.entries()) {
      got.emplace_back(e.start, e.end, *e.set);
      covered += std::uint64_t{e.end} - e.start + 1;
    }
    EXPECT_EQ(got, c.expected) << c.name;
    EXPECT_EQ(map.covered_count(), covered) << c.name;
  }
  TsidMap map;
  map.insert(0, 4, a);
  map.insert(5, 9, a2);
  EXPECT_EQ(map.entries()[0].set, a) << "a merge keeps the earlier value object";
  EXPECT_EQ(map.find(7)->start, 0u);
  EXPECT_EQ(map.find(10), nullptr);
}

// Random inserts against a per-key model; keys near both ends of the u32 range.
TEST(RangeContainers, RandomInsertsMatchAPerKeyModel) {
  std::mt19937 rng(11);
  const std::vector<SharedTokenSet> values = {set_of({{1, 1}}), set_of({{2, 2}}),
                                              shared_rangeset_artifact_local(TokenSet::from_ranges({{1, 1}}))};
  // Ranges lie within 0..31 or within kMax-31..kMax, never across the middle.
  auto key_at = [](std::uint32_t i) { return i < 32 ? i : kMax - (63 - i); };
  for (int round = 0; round < 300; ++round) {
    TsidMap map;
    RangeSet set;
    std::map<std::uint32_t, const TokenSet*> model_map;
    std::set<std::uint32_t> model_set;
    for (int step = 0; step < 12; ++step) {
      const std::uint32_t half = rng() % 2 * 32;
      std::uint32_t lo = half + rng() % 32, hi = half + rng() % 32;
      if (rng() % 8 != 0 && lo > hi) std::swap(lo, hi);  // now and then an empty range
      const SharedTokenSet& v = values[rng() % values.size()];
      map.insert(key_at(lo), key_at(hi), v);
      set.insert(key_at(lo), key_at(hi));
      for (std::uint32_t i = lo; i <= hi; ++i) {
        model_map[key_at(i)] = v.get();
        model_set.insert(key_at(i));
      }
    }
    std::map<std::uint32_t, const TokenSet*> got_map;
    const TsidMapEntry* prev = nullptr;
    for (const TsidMapEntry& e : map.entries()) {
      ASSERT_LE(e.start, e.end);
      if (prev != nullptr) {
        ASSERT_LT(prev->end, e.start);
        ASSERT_FALSE(prev->end + 1 == e.start && same_shared_token_set(prev->set, e.set)) << map;
      }
      for (std::uint64_t k = e.start; k <= e.end; ++k) got_map[static_cast<std::uint32_t>(k)] = e.set.get();
      prev = &e;
    }
    ASSERT_EQ(got_map.size(), model_map.size()) << map;
    for (const auto& [k, v] : model_map) ASSERT_EQ(*got_map[k], *v) << k << " " << map;
    ASSERT_EQ(map.covered_count(), model_map.size());
    std::set<std::uint32_t> got_set;
    for (const U32Range& r : set.ranges()) {
      for (std::uint64_t k = r.start; k <= r.end; ++k) got_set.insert(static_cast<std::uint32_t>(k));
    }
    ASSERT_EQ(got_set, model_set);
    ASSERT_EQ(set.count(), model_set.size());
    ASSERT_EQ(set, RangeSet::from_values(std::vector<std::uint32_t>(model_set.begin(), model_set.end())));
  }
}

TEST(WeightModel, Constructors) {
  const SharedTokenSet a = set_of({{1, 2}});
  const SharedTokenSet a2 = shared_rangeset_artifact_local(TokenSet::from_ranges({{1, 2}}));
  const SharedTokenSet b = set_of({{7, 7}});
  const SharedTokenSet none = shared_rangeset_artifact_local(TokenSet());

  const Weight per_tsid = Weight::from_per_tsid_shared({{3, a}, {4, a}, {5, b}, {7, b}});
  EXPECT_EQ(entries_of(per_tsid), (std::vector<testing::Entry>{{3, 4, *a}, {5, 5, *b}, {7, 7, *b}}));

  CompactRangeBuilder builder;
  builder.push(5, 5, a);
  builder.push(6, 6, a2);
  const Weight merged = std::move(builder).finish();
  ASSERT_EQ(merged.range_entries().size(), 1u);
  EXPECT_EQ(merged.range_entries()[0].end, 6u);
  EXPECT_EQ(merged.range_entries()[0].set, a) << "the run keeps its own set";

  CompactRangeBuilder at_end;
  at_end.push(kMax - 1, kMax, a);
  at_end.push(0, 0, a);  // would extend if the end wrapped to 0
  EXPECT_EQ(entries_of(std::move(at_end).finish()), (std::vector<testing::Entry>{{0, 0, *a}, {kMax - 1, kMax, *a}}));

  EXPECT_EQ(Weight::from_uniform(0, 9, TokenSet()).ptr_key(), Weight::empty().ptr_key());
  EXPECT_EQ(Weight::from_uniform(9, 0, TokenSet::from_ranges({{1, 1}})).ptr_key(), Weight::empty().ptr_key());
  EXPECT_EQ(Weight::from_per_tsid_shared({{1, none}, {2, none}}).ptr_key(), Weight::empty().ptr_key());
  EXPECT_EQ(entries_of(Weight::from_per_tsid_shared({{1, none}, {2, a}})), (std::vector<testing::Entry>{{2, 2, *a}}));

  // Independent constructions of one content are one object.
  const Weight uniform = Weight::from_uniform(3, 4, TokenSet::from_ranges({{1, 2}}));
  std::vector<std::pair<std::uint32_t, TokenSet>> owned = {
      {3, TokenSet::from_values({1, 2})}, {4, TokenSet::from_values({2, 1})}, {5, TokenSet()}};
  EXPECT_EQ(uniform.ptr_key(), Weight::from_per_tsid_token_sets(owned).ptr_key());
  EXPECT_EQ(owned[0].second.count(), 2u) << "an lvalue container is copied";
  EXPECT_EQ(uniform.ptr_key(), Weight::from_per_tsid_token_sets(std::move(owned)).ptr_key());
  // Positions of a list of optional sets, absent ones skipped.
  const std::vector<SharedTokenSet> by_position = {nullptr, nullptr, nullptr, a, a2};
  auto present = std::views::iota(std::uint32_t{0}, static_cast<std::uint32_t>(by_position.size())) |
                 std::views::filter([&](std::uint32_t t) { return by_position[t] != nullptr; }) |
                 std::views::transform([&](std::uint32_t t) { return std::make_pair(t, by_position[t]); });
  EXPECT_EQ(uniform.ptr_key(), Weight::from_per_tsid_shared(present).ptr_key());
  EXPECT_EQ(uniform.ptr_key(), weight_of({{3, 4, a}}).ptr_key());
  EXPECT_EQ(Weight::from_token_set_for_tsid(4, TokenSet::from_values({7})).ptr_key(),
            Weight::from_per_tsid_shared({{4, b}}).ptr_key());
}

// Builders take their maps from a per-thread pool and give them back: what
// one builder held must not reach the next one's weight nor keep its sets
// alive, nested builders each get their own map, and a pooled build gives
// the very weight a fresh map gives, small or past the pool's room.
TEST(WeightModel, PooledBuilderMapsStartEmptyAndLetTheirSetsGo) {
  const SharedTokenSet a = set_of({{1, 2}});
  const SharedTokenSet b = set_of({{4, 9}});
  const SharedTokenSet local = shared_rangeset_artifact_local(TokenSet::from_ranges({{20, 30}}));
  {
    CompactRangeBuilder abandoned;
    for (std::uint32_t t = 0; t < 40; t += 2) abandoned.push(t, t, local);
  }
  EXPECT_EQ(local.use_count(), 1) << "a pooled map still holds the abandoned builder's sets";
  for (const std::uint32_t entries : {1u, 2u, 7u, 300u, 3u}) {
    CompactRangeBuilder outer;
    TsidMap fresh;
    for (std::uint32_t i = 0; i < entries; ++i) {
      // Every other TSID, alternating sets, so no two runs merge.
      const SharedTokenSet& set = i % 2 == 0 ? a : b;
      outer.push(2 * i, 2 * i, set);
      fresh.insert(2 * i, 2 * i, set);
      if (i == 0) {
        CompactRangeBuilder inner;
        inner.push(100, 100, b);
        EXPECT_EQ(entries_of(std::move(inner).finish()), (std::vector<testing::Entry>{{100, 100, *b}}));
      }
    }
    const Weight pooled = std::move(outer).finish();
    EXPECT_EQ(pooled.range_entries().size(), entries);
    EXPECT_EQ(pooled.ptr_key(), finalize_weight_map(std::move(fresh)).ptr_key()) << entries << " entries";
  }
}

TEST(WeightModel, QueriesOnOrdinaryWeights) {
  const SharedTokenSet a = set_of({{1, 2}});
  const SharedTokenSet b = set_of({{7, 7}});
  const Weight w = weight_of({{0, 9, a}, {10, 19, b}, {30, 30, a}});
  EXPECT_EQ(w.tsid_coverage_len(), 21u);
  EXPECT_EQ(weight_of({{0, 9, a}, {10, 19, b}}).tsid_coverage_len(), 20u);
  EXPECT_EQ(Weight::empty().tsid_coverage_len(), 0u);
  EXPECT_EQ(w.tsid_coverage(), RangeSet::from_ranges({{0, 19}, {30, 30}}));
  EXPECT_EQ(w.tokens_for_tsid(12), *b);
  EXPECT_TRUE(w.tokens_for_tsid(25).empty());
  EXPECT_EQ(*w.token_set_for_tsid_ref(30), a);
  EXPECT_EQ(w.token_set_for_tsid_ref(31), nullptr);
  EXPECT_EQ(w.shared_tokens_for_tsid(25), empty_rangeset());

  const std::vector<std::uint32_t> ascending = {0, 0, 15, 25, 30, kMax};
  const std::vector<std::uint32_t> shuffled = {30, 15, kMax, 0, 25, 0};
  const auto got = w.shared_tokens_for_sorted_tsids(ascending);
  const auto got_shuffled = w.shared_tokens_for_sorted_tsids(shuffled);
  ASSERT_EQ(got.size(), ascending.size());
  for (std::size_t i = 0; i < ascending.size(); ++i) {
    EXPECT_EQ(got[i], ascending[i] == kMax ? empty_rangeset() : w.shared_tokens_for_tsid(ascending[i]));
    EXPECT_EQ(got_shuffled[i], shuffled[i] == kMax ? empty_rangeset() : w.shared_tokens_for_tsid(shuffled[i]));
  }

  EXPECT_FALSE(w.single_tsid_shared_entry());
  EXPECT_FALSE(w.single_compact_entry_parts());
  EXPECT_EQ(w.compact_entries()->size(), 3u);
  const Weight single = weight_of({{4, 4, a}});
  EXPECT_EQ(single.single_tsid_shared_entry(), std::make_pair(std::uint32_t{4}, a));
  EXPECT_FALSE(weight_of({{4, 5, a}}).single_tsid_shared_entry());
  EXPECT_FALSE(weight_of({{kMax, kMax, a}}).single_tsid_shared_entry());
}

TEST(WeightModel, FullWeightQueries) {
  const Weight full = Weight::all();
  ASSERT_TRUE(full.is_full());
  EXPECT_FALSE(full.is_empty());
  const TokenSet sentinel = TokenSet::from_ranges({{kMax, kMax}});
  EXPECT_EQ(full.tokens_for_tsid(0), sentinel);
  EXPECT_EQ(*full.shared_tokens_for_tsid(0), sentinel);
  EXPECT_EQ(full.token_set_for_tsid_ref(0), nullptr);
  EXPECT_FALSE(full.compact_entries());
  EXPECT_FALSE(full.tsid_coverage());
  EXPECT_FALSE(full.tsid_coverage_len());
  EXPECT_FALSE(full.single_tsid_shared_entry());
  const auto parts = full.single_compact_entry_parts();
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->start, kMax);
  EXPECT_EQ(parts->end, kMax);
  EXPECT_EQ(*parts->set, sentinel);
  for (const auto& set : full.shared_tokens_for_sorted_tsids(std::vector<std::uint32_t>{0, 7, kMax})) {
    EXPECT_EQ(*set, sentinel);
  }
  // The sentinel built through the interners is the full weight itself.
  EXPECT_EQ(Weight::from_uniform(kMax, kMax, sentinel).ptr_key(), full.ptr_key());
  EXPECT_FALSE(Weight::from_uniform(kMax, kMax, TokenSet::from_values({kMax - 1, kMax})).is_full());
  EXPECT_FALSE(Weight::empty().is_full());
}

TEST(WeightModel, EqualityAndHashFollowContent) {
  const TokenSet tokens = TokenSet::from_ranges({{1, 2}, {9, 9}});
  const Weight interned = Weight::from_uniform(0, 3, tokens);
  TsidMap local_map;
  local_map.insert(0, 3, shared_rangeset_artifact_local(tokens));
  const Weight local = finalize_weight_map_artifact_local(std::move(local_map));
  EXPECT_NE(local.ptr_key(), interned.ptr_key());
  EXPECT_EQ(local, interned);
  EXPECT_EQ(local.structural_hash_cached(), interned.structural_hash_cached());
  EXPECT_NE(interned, Weight::from_uniform(0, 4, tokens));
  EXPECT_NE(interned, Weight::all());
  EXPECT_EQ(Weight::all(), Weight::all());
  EXPECT_NE(Weight::empty(), Weight::all());
}

TEST(WeightModel, InsertBoundaryKeepsFourSortedDistinctValues) {
  struct Case {
    std::vector<std::uint64_t> start;
    std::uint64_t v;
    std::vector<std::uint64_t> expected;
  };
  const std::vector<Case> cases = {
      {{3, 7}, 5, {3, 5, 7}},
      {{3, 7}, 7, {3, 7}},
      {{}, 4, {4}},
      {{3, 7}, 1, {1, 3, 7}},
      {{3, 5, 7}, std::uint64_t{1} << 32, {3, 5, 7, std::uint64_t{1} << 32}},
  };
  for (const Case& c : cases) {
    std::uint64_t values[4] = {};
    std::size_t count = 0;
    for (std::uint64_t v : c.start) insert_boundary(values, count, v);
    insert_boundary(values, count, c.v);
    EXPECT_EQ(std::vector<std::uint64_t>(values, values + count), c.expected);
  }
}

TEST(WeightModel, DebugOutput) {
  std::ostringstream os;
  os << testing::weight_of({{3, 4, set_of({{10, 12}, {20, 20}})}});
  EXPECT_EQ(os.str(), "Weight({3..=4: {10..=12, 20}})");
}

}  // namespace
}  // namespace quenlor::weight
