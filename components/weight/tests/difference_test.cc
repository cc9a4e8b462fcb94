// Difference, the predicates, the rewrites and the scoped cache, against
// explicit pair sets where the model applies.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <random>
#include <vector>

#include "quenlor/weight/intern.h"
#include "quenlor/weight/scoped_cache.h"
#include "quenlor/weight/weight.h"
#include "test_support.h"

namespace quenlor::weight {
namespace {

using namespace testing;

Pairs pairs_intersection(const Pairs& a, const Pairs& b) {
  Pairs out;
  std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::inserter(out, out.end()));
  return out;
}

Pairs pairs_difference(const Pairs& a, const Pairs& b) {
  Pairs out;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::inserter(out, out.end()));
  return out;
}

TEST(WeightDifference, Cases) {
  const SharedTokenSet s1 = set_of({{1, 1}}), s2 = set_of({{2, 2}}), s12 = set_of({{1, 2}}), s9 = set_of({{9, 9}});
  const Weight full = Weight::all(), empty = Weight::empty();
  const Weight w = weight_of({{0, 9, s12}});
  struct Case {
    const char* name;
    Weight a, b;
    std::vector<Entry> expected;
    const Weight* handle;
  };
  const std::vector<Case> cases = {
      {"empty minus", empty, w, {}, nullptr},
      {"minus full", w, full, {}, nullptr},
      {"empty minus full", empty, full, {}, nullptr},
      {"minus empty", w, empty, {}, &w},
      {"full minus", full, w, {}, &full},
      {"minus itself", w, w, {}, nullptr},
      {"minus disjoint TSIDs", w, weight_of({{10, 20, s12}}), {}, &w},
      {"minus disjoint sets", w, weight_of({{0, 3, s9}, {5, 20, set_of({{3, 7}})}}), {}, &w},
      {"point", w, weight_of({{5, 5, s1}}), {{0, 4, *s12}, {5, 5, *s2}, {6, 9, *s12}}, nullptr},
      {"two entries over one", w, weight_of({{2, 3, s12}, {4, 4, s2}, {8, 12, s1}}),
       {{0, 1, *s12}, {4, 4, *s1}, {5, 7, *s12}, {8, 9, *s2}}, nullptr},
      {"several over one entry of the other", weight_of({{0, 1, s12}, {3, 4, s1}, {6, 6, s2}}),
       weight_of({{0, 9, s1}}), {{0, 1, *s2}, {6, 6, *s2}}, nullptr},
      {"last TSID", weight_of({{kSentinelId - 2, kSentinelId, s12}}), weight_of({{kSentinelId, kSentinelId, s2}}),
       {{kSentinelId - 2, kSentinelId - 1, *s12}, {kSentinelId, kSentinelId, *s1}}, nullptr},
  };
  ScopedWeightOpCache scoped;
  for (const Case& c : cases) {
    for (const Weight& r : {c.a.difference(c.b), c.a.difference(c.b), scoped.difference(c.a, c.b)}) {
      if (c.handle != nullptr) {
        EXPECT_EQ(r.ptr_key(), c.handle->ptr_key()) << c.name << " " << r;
      } else {
        EXPECT_EQ(entries_of(r), c.expected) << c.name << " " << r;
        EXPECT_TRUE(canonical_and_interned(r)) << c.name;
      }
    }
  }
}

TEST(WeightPredicates, Cases) {
  const SharedTokenSet s1 = set_of({{1, 1}}), s12 = set_of({{1, 2}});
  const Weight full = Weight::all(), empty = Weight::empty();
  const Weight w = weight_of({{0, 4, s12}});
  const Weight gap = weight_of({{0, 1, s12}, {3, 4, s12}});  // TSID 2 missing
  struct Case {
    const char* name;
    Weight a, b;
    bool subset, disjoint;
  };
  const std::vector<Case> cases = {
      {"empty, full", empty, full, true, true},
      {"full, empty", full, empty, false, true},
      {"empty, empty", empty, empty, true, true},
      {"w, full", w, full, true, false},
      {"full, w", full, w, false, false},
      {"full, full", full, full, true, false},
      {"w, w", w, w, true, false},
      {"one TSID not covered", w, gap, false, false},
      {"covered by pieces", weight_of({{1, 3, s1}}), weight_of({{0, 1, s1}, {2, 2, s12}, {3, 9, s1}}), true, false},
      {"set too large", w, weight_of({{0, 9, s1}}), false, false},
      {"disjoint sets", weight_of({{0, 4, s1}}), weight_of({{0, 4, set_of({{2, 5}})}}), false, true},
      {"disjoint TSIDs", weight_of({{0, 4, s1}}), weight_of({{5, 5, s1}}), false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.a.is_subset(c.b), c.subset) << c.name;
    EXPECT_EQ(c.a.is_disjoint(c.b), c.disjoint) << c.name;
    EXPECT_EQ(c.b.is_disjoint(c.a), c.disjoint) << c.name;
  }
  EXPECT_TRUE(full.complement().is_empty());
  EXPECT_EQ(empty.complement().ptr_key(), full.ptr_key());
  EXPECT_TRUE(w.complement().is_empty());
}

TEST(WeightRewrites, SparseOverrides) {
  const SharedTokenSet s1 = set_of({{1, 1}}), s2 = set_of({{2, 2}}), none = empty_rangeset();
  const Weight w = weight_of({{2, 6, s1}});
  struct Case {
    const char* name;
    std::vector<TsidPointOverride> overrides;
    std::vector<Entry> expected;
  };
  const std::vector<Case> cases = {
      {"empty set removes a covered TSID", {{4, none}}, {{2, 3, *s1}, {5, 6, *s1}}},
      {"empty set at an uncovered TSID", {{0, none}, {9, none}}, {{2, 6, *s1}}},
      {"adds uncovered TSIDs", {{0, s2}, {7, s1}, {9, s2}}, {{0, 0, *s2}, {2, 7, *s1}, {9, 9, *s2}}},
      {"replaces at both ends", {{2, s2}, {6, s2}}, {{2, 2, *s2}, {3, 5, *s1}, {6, 6, *s2}}},
      {"same set merges back", {{3, s2}, {4, s1}}, {{2, 2, *s1}, {3, 3, *s2}, {4, 6, *s1}}},
  };
  for (const Case& c : cases) EXPECT_EQ(entries_of(w.with_sparse_tsid_overrides(c.overrides)), c.expected) << c.name;
  EXPECT_EQ(w.with_sparse_tsid_overrides({}).ptr_key(), w.ptr_key());
  EXPECT_TRUE(Weight::all().with_sparse_tsid_overrides(std::vector<TsidPointOverride>{{1, s1}}).is_full());
}

TEST(WeightRewrites, RangeOverridesIntersection) {
  const SharedTokenSet s1 = set_of({{1, 1}}), s2 = set_of({{2, 2}}), s12 = set_of({{1, 2}});
  const Weight w = weight_of({{0, 3, s1}, {6, 9, s12}});
  const Weight other = weight_of({{0, 20, s12}});
  struct Case {
    const char* name;
    std::vector<TsidRangeOverride> overrides;
    Weight other;
    std::vector<Entry> expected;
  };
  const std::vector<Case> cases = {
      {"spans a gap", {{2, 7, s2}}, other, {{0, 1, *s1}, {2, 7, *s2}, {8, 9, *s12}}},
      {"empty set removes", {{1, 6, empty_rangeset()}}, other, {{0, 0, *s1}, {7, 9, *s12}}},
      {"beyond the weight", {{12, 14, s2}}, other, {{0, 3, *s1}, {6, 9, *s12}, {12, 14, *s2}}},
      {"two overrides", {{0, 0, s2}, {8, 8, s1}}, Weight::all(),
       {{0, 0, *s2}, {1, 3, *s1}, {6, 7, *s12}, {8, 8, *s1}, {9, 9, *s12}}},
      {"intersected", {{2, 7, s12}}, weight_of({{0, 6, s2}}), {{2, 6, *s2}}},
  };
  for (const Case& c : cases) {
    const Weight r = w.with_sparse_tsid_range_overrides_intersection(c.overrides, c.other);
    EXPECT_EQ(entries_of(r), c.expected) << c.name;
    EXPECT_TRUE(canonical_and_interned(r)) << c.name;
  }
  const std::vector<TsidRangeOverride> some = {{0, 5, s2}};
  EXPECT_EQ(Weight::all().with_sparse_tsid_range_overrides_intersection(some, w).ptr_key(), w.ptr_key());
  EXPECT_TRUE(Weight::empty().with_sparse_tsid_range_overrides_intersection(some, w).is_empty());
}

TEST(WeightRewrites, LiftingAndRemapping) {
  const SharedTokenSet s1 = set_of({{1, 1}}), s2 = set_of({{2, 2}});
  const Weight w = weight_of({{0, 0, s1}, {3, 4, s2}});
  const std::vector<CoordinateRun> runs = {{10, 11, 0}, {12, 12, 1}, {13, 15, 3}, {16, 16, 4}, {20, 20, 9}};
  EXPECT_EQ(entries_of(w.lift_sorted_coordinate_runs(runs)), (std::vector<Entry>{{10, 11, *s1}, {13, 16, *s2}}));

  const Weight v = weight_of({{0, 1, s1}, {2, 3, s2}, {5, 5, s1}});
  const Weight to_one = v.remap_token_sets_preserving_tsid_ranges([&](const SharedTokenSet&) {
    return std::make_shared<const TokenSet>(*s1);  // equal but new objects still merge
  });
  EXPECT_EQ(entries_of(to_one), (std::vector<Entry>{{0, 3, *s1}, {5, 5, *s1}}));
  EXPECT_TRUE(v.remap_token_sets_preserving_tsid_ranges([](const SharedTokenSet&) { return empty_rangeset(); })
                  .is_empty());
}

TEST(WeightAlgebraLaws, AgainstExplicitPairs) {
  RandomWeights gen(48);
  const Weight full = Weight::all(), empty = Weight::empty();
  for (int round = 0; round < 3000; ++round) {
    const Weight a = gen.next(), b = gen.next(), c = gen.next();
    const Weight ab = a.intersection(b), a_minus_b = a.difference(b);
    ASSERT_EQ(ab.ptr_key(), b.intersection(a).ptr_key()) << a << b;
    ASSERT_TRUE(canonical_and_interned(ab));
    ASSERT_TRUE(canonical_and_interned(a_minus_b));
    // The sentinel rows.
    ASSERT_EQ(a.intersection(full).ptr_key(), a.ptr_key());
    ASSERT_EQ(full.intersection(a).ptr_key(), a.ptr_key());
    ASSERT_TRUE(a.difference(full).is_empty());
    ASSERT_TRUE(a.difference(a).is_empty());
    ASSERT_EQ(a.difference(empty).ptr_key(), a.ptr_key());
    if (!b.is_empty() && !b.is_full()) ASSERT_TRUE(full.difference(b).is_full());
    ASSERT_EQ(a.complement().ptr_key(), (a.is_empty() ? full : empty).ptr_key());
    ASSERT_TRUE(empty.is_disjoint(a));
    if (!a.is_full()) ASSERT_EQ(full.is_subset(a), false);
    if (a.is_full() || b.is_full() || c.is_full()) continue;
    const Pairs pa = pairs_of(a), pb = pairs_of(b);
    ASSERT_EQ(pairs_of(ab), pairs_intersection(pa, pb)) << a << b;
    ASSERT_EQ(pairs_of(a_minus_b), pairs_difference(pa, pb)) << a << b;
    ASSERT_EQ(a.is_subset(b), std::includes(pb.begin(), pb.end(), pa.begin(), pa.end())) << a << b;
    ASSERT_EQ(a.is_disjoint(b), pairs_intersection(pa, pb).empty()) << a << b;
    ASSERT_EQ(a.intersection(b.union_with(c)).ptr_key(), ab.union_with(a.intersection(c)).ptr_key()) << a << b << c;
    ASSERT_EQ(a_minus_b.union_with(ab).ptr_key(), a.ptr_key()) << a << b;
    ASSERT_EQ(a.intersection_with_index(b.intersection_index()).ptr_key(), ab.ptr_key());
    ASSERT_EQ(Weight::intersection_uncached_impl(a, b).ptr_key(), ab.ptr_key());
  }
}

// The job cache and the pinned memo give the very weights of the public
// operations, on first calls and on hits; the memo's many-way unions go by
// their operands in order.
TEST(ScopedWeightOpCache, AnswersAsThePublicOperations) {
  RandomWeights gen(4848);
  ScopedWeightOpCache scoped;
  PinnedWeightOps pinned;
  std::vector<Weight> pool;
  for (int i = 0; i < 40; ++i) pool.push_back(gen.next());
  std::mt19937 rng(9);
  for (int round = 0; round < 3000; ++round) {
    const Weight& a = pool[rng() % pool.size()];
    const Weight& b = pool[rng() % pool.size()];
    ASSERT_EQ(scoped.union_with(a, b).ptr_key(), a.union_with(b).ptr_key()) << a << b;
    ASSERT_EQ(scoped.intersection(a, b).ptr_key(), a.intersection(b).ptr_key()) << a << b;
    ASSERT_EQ(scoped.difference(a, b).ptr_key(), a.difference(b).ptr_key()) << a << b;
    ASSERT_EQ(pinned.union_with(a, b).ptr_key(), a.union_with(b).ptr_key()) << a << b;
    ASSERT_EQ(pinned.intersection(a, b).ptr_key(), a.intersection(b).ptr_key()) << a << b;
    std::vector<Weight> some;
    std::vector<const Weight*> refs;
    for (std::size_t k = 0, n = rng() % 9; k < n; ++k) some.push_back(pool[rng() % pool.size()]);
    for (const Weight& w : some) refs.push_back(&w);
    ASSERT_EQ(scoped.union_all(some).ptr_key(), Weight::union_all(some).ptr_key());
    ASSERT_EQ(pinned.union_all(refs).ptr_key(), Weight::union_all(some).ptr_key());
  }
  // Past its many-way capacity the memo starts over and still answers alike.
  for (std::size_t i = 0; i < PinnedWeightOps::kMaxLists + 64; ++i) {
    const std::vector<const Weight*> refs = {&pool[i % 40], &pool[i / 40 % 40], &pool[i / 1600 % 40]};
    ASSERT_EQ(pinned.union_all(refs).ptr_key(), Weight::union_all(refs).ptr_key()) << i;
  }
  // The many-way lists are bounded by their operands too: long lists start
  // the memo over, and one past the operand cap is answered unremembered.
  std::vector<const Weight*> long_list;
  for (std::size_t i = 0; i < PinnedWeightOps::kMaxListOperands / 3; ++i) long_list.push_back(&pool[i % 40]);
  for (std::size_t round = 0; round < 8; ++round) {
    long_list[0] = &pool[round];
    long_list[1] = &pool[(round + 1) % 3];
    ASSERT_EQ(pinned.union_all(long_list).ptr_key(), Weight::union_all(long_list).ptr_key()) << round;
    ASSERT_LE(pinned.list_operands(), PinnedWeightOps::kMaxListOperands);
  }
  const std::size_t held = pinned.list_operands();
  long_list.resize(PinnedWeightOps::kMaxListOperands + 1, &pool[7]);
  ASSERT_EQ(pinned.union_all(long_list).ptr_key(), Weight::union_all(long_list).ptr_key());
  EXPECT_EQ(pinned.list_operands(), held);
  // Full operands never reach a table.
  ScopedWeightOpCache fresh;
  EXPECT_TRUE(fresh.union_with(pool[1], Weight::all()).is_full());
  EXPECT_TRUE(fresh.difference(Weight::all(), weight_of({{1, 1, set_of({{1, 1}})}})).is_full());
  EXPECT_EQ(fresh.union_entries() + fresh.difference_entries(), 0u);
}

TEST(ScopedWeightOpCache, RepeatedTokenUnionIsComputedOnce) {
  // Five distinct weights put three sets over TSID 0, so the multiway union
  // unites those three there.
  const SharedTokenSet s1 = set_of({{1, 1}}), s2 = set_of({{2, 2}}), s3 = set_of({{3, 3}});
  const std::vector<Weight> first = {weight_of({{0, 0, s1}, {5, 5, s1}}), weight_of({{0, 0, s2}, {6, 6, s1}}),
                                     weight_of({{0, 0, s3}, {7, 7, s1}}), weight_of({{8, 8, s1}}),
                                     weight_of({{9, 9, s1}})};
  const std::vector<Weight> second = {weight_of({{0, 0, s1}, {15, 15, s1}}), weight_of({{0, 0, s2}, {16, 16, s1}}),
                                      weight_of({{0, 0, s3}, {17, 17, s1}}), weight_of({{18, 18, s1}}),
                                      weight_of({{19, 19, s1}})};
  ScopedWeightOpCache scoped;
  const Weight u1 = scoped.union_all(first);
  EXPECT_EQ(scoped.token_unions().size(), 1u);
  EXPECT_EQ(scoped.token_unions().hits(), 0u);
  const Weight u2 = scoped.union_all(second);
  EXPECT_EQ(scoped.token_unions().size(), 1u);
  EXPECT_EQ(scoped.token_unions().hits(), 1u);
  EXPECT_EQ(u1.range_entries()[0].set, u2.range_entries()[0].set);
  EXPECT_EQ(*u1.range_entries()[0].set, TokenSet::from_ranges({{1, 3}}));
}

}  // namespace
}  // namespace quenlor::weight
