#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <span>
#include <thread>
#include <vector>

#include "quenlor/weight/intern.h"
#include "quenlor/weight/op_memo.h"
#include "quenlor/weight/token_union.h"
#include "quenlor/weight/weight.h"
#include "test_support.h"

namespace quenlor::weight {
namespace {

using namespace testing;

TEST(WeightUnion, Cases) {
  const SharedTokenSet s1 = set_of({{1, 1}}), s2 = set_of({{2, 2}}), s5 = set_of({{5, 5}}), s6 = set_of({{6, 6}});
  const SharedTokenSet big = set_of({{0, 9}}), inner = set_of({{4, 4}}), apart = set_of({{30, 30}});
  const SharedTokenSet s12 = set_of({{1, 2}});
  struct Case {
    const char* name;
    Weight a, b;
    std::vector<Entry> expected;
  };
  const std::vector<Case> cases = {
      {"touching equal", weight_of({{1, 3, s5}}), weight_of({{4, 6, s5}}), {{1, 6, *s5}}},
      {"touching different", weight_of({{1, 3, s5}}), weight_of({{4, 6, s6}}), {{1, 3, *s5}, {4, 6, *s6}}},
      {"overlapping single entries", weight_of({{1, 5, s1}}), weight_of({{3, 8, s2}}),
       {{1, 2, *s1}, {3, 5, *s12}, {6, 8, *s2}}},
      {"point inside the whole range", weight_of({{0, kMax, big}}), weight_of({{5, 5, apart}}),
       {{0, 4, *big}, {5, 5, TokenSet::from_ranges({{0, 9}, {30, 30}})}, {6, kMax, *big}}},
      {"nested point inside the whole range", weight_of({{0, kMax, big}}), weight_of({{5, 5, inner}}),
       {{0, kMax, *big}}},
      {"sweep", weight_of({{0, 2, s1}, {4, 9, s2}, {20, 20, s5}}), weight_of({{1, 5, s2}, {9, 12, s1}, {kMax, kMax, s6}}),
       {{0, 0, *s1}, {1, 2, *s12}, {3, 8, *s2}, {9, 9, *s12}, {10, 12, *s1}, {20, 20, *s5}, {kMax, kMax, *s6}}},
      {"disjoint spans", weight_of({{7, 8, s1}, {10, 10, s2}}), weight_of({{0, 6, s1}}), {{0, 8, *s1}, {10, 10, *s2}}},
  };
  for (const Case& c : cases) {
    const Weight u = c.a.union_with(c.b);
    EXPECT_EQ(entries_of(u), c.expected) << c.name;
    EXPECT_EQ(u.ptr_key(), c.b.union_with(c.a).ptr_key()) << c.name;
    EXPECT_EQ(u.ptr_key(), Weight::union_uncached(c.a, c.b).ptr_key()) << c.name;
    EXPECT_TRUE(canonical_and_interned(u)) << c.name;
  }
  const Weight whole = weight_of({{0, kMax, big}});
  EXPECT_EQ(whole.union_with(weight_of({{5, 5, inner}})).ptr_key(), whole.ptr_key());
}

TEST(WeightUnion, ManyWayCases) {
  const SharedTokenSet a = set_of({{1, 1}}), b = set_of({{2, 2}}), a_and_more = set_of({{1, 3}});
  const Weight w = weight_of({{1, 4, a}});
  const Weight full = Weight::all(), empty = Weight::empty();
  using Weights = std::vector<Weight>;
  auto all_three = [](const Weights& ws) {
    return std::vector<Weight>{Weight::union_all(ws), Weight::union_all_direct(ws), Weight::union_all_reconstruction(ws)};
  };
  for (const Weight& r : all_three({})) EXPECT_EQ(r.ptr_key(), empty.ptr_key());
  for (const Weight& r : all_three({empty, empty})) EXPECT_EQ(r.ptr_key(), empty.ptr_key());
  for (const Weight& r : all_three({empty, w, empty, full, w})) EXPECT_EQ(r.ptr_key(), full.ptr_key());
  for (const Weight& r : all_three({w, w, w, w, w, w})) EXPECT_EQ(r.ptr_key(), w.ptr_key());
  const std::vector<const Weight*> pointers = {&w, &empty, &w};
  EXPECT_EQ(Weight::union_all(pointers).ptr_key(), w.ptr_key());

  const Weights points = {weight_of({{5, 5, a}}), weight_of({{5, 5, b}}), weight_of({{6, 6, a}})};
  const Weights nested_points = {weight_of({{5, 5, a_and_more}}), weight_of({{5, 5, b}}), weight_of({{6, 6, a_and_more}})};
  for (const Weight& r : all_three(points)) {
    EXPECT_EQ(entries_of(r), (std::vector<Entry>{{5, 5, TokenSet::from_ranges({{1, 2}})}, {6, 6, *a}}));
  }
  for (const Weight& r : all_three(nested_points)) EXPECT_EQ(entries_of(r), (std::vector<Entry>{{5, 6, *a_and_more}}));

  const Weight wide = weight_of({{7, 9, b}});
  const std::vector<const Weight*> refs = {&points[0], &wide};
  EXPECT_FALSE(union_all_single_tsid_entries(refs));
  for (const Weight& r : all_three({points[0], wide})) {
    EXPECT_EQ(entries_of(r), (std::vector<Entry>{{5, 5, *a}, {7, 9, *b}}));
  }

  const SharedTokenSet none = shared_rangeset_artifact_local(TokenSet());
  EXPECT_EQ(entries_of(Weight::union_sorted_point_entries({{1, none}, {1, a}, {1, b}, {2, none}, {3, a}})),
            (std::vector<Entry>{{1, 1, TokenSet::from_ranges({{1, 2}})}, {3, 3, *a}}));
  EXPECT_EQ(entries_of(Weight::union_single_tsid_shared_entries({{3, a}, {1, b}, {1, a}, {2, a_and_more}})),
            (std::vector<Entry>{{1, 1, TokenSet::from_ranges({{1, 2}})}, {2, 2, *a_and_more}, {3, 3, *a}}));
  EXPECT_EQ(Weight::union_single_tsid_shared_entries({}).ptr_key(), empty.ptr_key());
}

TEST(WeightUnionLaws, AgainstExplicitPairs) {
  RandomWeights gen(2026);
  const Weight full = Weight::all(), empty = Weight::empty();
  for (int round = 0; round < 3000; ++round) {
    const Weight a = gen.next(), b = gen.next(), c = gen.next();
    const Weight ab = a.union_with(b);
    ASSERT_EQ(ab.ptr_key(), b.union_with(a).ptr_key()) << a << b;
    ASSERT_EQ(ab.union_with(c).ptr_key(), a.union_with(b.union_with(c)).ptr_key()) << a << b << c;
    ASSERT_EQ(a.union_with(a).ptr_key(), a.ptr_key());
    ASSERT_EQ(a.union_with(empty).ptr_key(), a.ptr_key());
    ASSERT_EQ(empty.union_with(a).ptr_key(), a.ptr_key());
    ASSERT_EQ(a.union_with(full).ptr_key(), full.ptr_key());
    ASSERT_EQ(full.union_with(a).ptr_key(), full.ptr_key());
    if (a.is_full() || b.is_full()) {
      ASSERT_TRUE(ab.is_full());
      continue;
    }
    ASSERT_EQ(pairs_of(ab), pairs_union(pairs_of(a), pairs_of(b))) << a << b;
    ASSERT_TRUE(canonical_and_interned(ab));
  }
}

TEST(WeightUnionLaws, ManyWayEntriesEqualThePairwiseFold) {
  RandomWeights gen(47);
  std::mt19937 rng(3);
  auto check = [](const std::vector<Weight>& inputs) {
    Weight fold = Weight::empty();
    for (const Weight& w : inputs) fold = fold.union_with(w);
    const Weight all = Weight::union_all(inputs);
    EXPECT_EQ(all.ptr_key(), fold.ptr_key()) << inputs.size();
    EXPECT_EQ(Weight::union_all_direct(inputs).ptr_key(), fold.ptr_key()) << inputs.size();
    EXPECT_EQ(Weight::union_all_reconstruction(inputs).ptr_key(), fold.ptr_key()) << inputs.size();
    EXPECT_TRUE(canonical_and_interned(all));
  };
  for (std::size_t n = 0; n <= 80; ++n) {
    for (int round = 0; round < 6; ++round) {
      std::vector<Weight> inputs;
      for (std::size_t i = 0; i < n; ++i) {
        // Repeats of earlier inputs, and only rarely a full one.
        Weight w = !inputs.empty() && rng() % 4 == 0 ? inputs[rng() % inputs.size()] : gen.next();
        if (w.is_full() && rng() % 4 != 0) w = Weight::empty();
        inputs.push_back(std::move(w));
      }
      check(inputs);
    }
  }

  // 300 weights over 64 TSIDs sharing three sets: past the incremental-sweep
  // and coalescing thresholds.
  const std::vector<SharedTokenSet> shared = {set_of({{1, 5}}), set_of({{4, 9}}), set_of({{100, 100}})};
  std::vector<Weight> big;
  for (int i = 0; i < 300; ++i) {
    std::vector<std::pair<std::uint32_t, SharedTokenSet>> pairs;
    for (std::uint32_t t = 0; t < 64; ++t) {
      if (rng() % 3 != 0) pairs.emplace_back(t, shared[rng() % shared.size()]);
    }
    big.push_back(Weight::from_per_tsid_shared(pairs));
  }
  check(big);
  Pairs expected;
  for (const Weight& w : big) expected = pairs_union(expected, pairs_of(w));
  EXPECT_EQ(pairs_of(Weight::union_all(big)), expected);
}

TEST(WeightUnion, ShortCutsComeBeforeTheMemoAndMissesConsultIt) {
  const Weight a = weight_of({{1, 2, set_of({{1, 1}})}});
  const Weight b = weight_of({{2, 3, set_of({{2, 2}})}});
  const Weight planted = weight_of({{9, 9, set_of({{9, 9}})}});
  const Weight empty = Weight::empty(), full = Weight::all();
  // Plant a wrong answer under every pair: only the last pair reaches the memo.
  for (const auto& [x, y] : {std::pair{a, a}, std::pair{a, empty}, std::pair{empty, a}, std::pair{a, full}, std::pair{b, a}}) {
    store_memoized_weight_op(WeightOpKind::kUnion, x, y, planted);
  }
  EXPECT_EQ(a.union_with(a).ptr_key(), a.ptr_key());
  EXPECT_EQ(a.union_with(empty).ptr_key(), a.ptr_key());
  EXPECT_EQ(empty.union_with(a).ptr_key(), a.ptr_key());
  EXPECT_EQ(a.union_with(full).ptr_key(), full.ptr_key());
  EXPECT_EQ(a.union_with(b).ptr_key(), planted.ptr_key());
  EXPECT_NE(Weight::union_uncached(a, b).ptr_key(), planted.ptr_key());
}

TEST(WeightUnionLaws, PointEntryUnionsEqualThePairwiseFold) {
  std::mt19937 rng(5);
  const std::vector<SharedTokenSet> sets = {set_of({{1, 3}}), set_of({{2, 2}}), set_of({{7, 9}}), set_of({{1, 9}}),
                                            shared_rangeset_artifact_local(TokenSet())};
  const std::uint32_t tsids[] = {0, 1, 2, 3, kMax - 1};
  for (int round = 0; round < 500; ++round) {
    std::vector<std::pair<std::uint32_t, SharedTokenSet>> points;
    for (std::uint32_t i = 0, n = rng() % 12; i < n; ++i) points.emplace_back(tsids[rng() % 5], sets[rng() % sets.size()]);
    Weight fold;
    for (const auto& [t, set] : points) fold = fold.union_with(Weight::from_per_tsid_shared({{t, set}}));
    std::stable_sort(points.begin(), points.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    ASSERT_EQ(Weight::union_sorted_point_entries(points).ptr_key(), fold.ptr_key()) << fold;
    std::vector<std::pair<std::uint32_t, SharedTokenSet>> non_empty;
    for (const auto& p : points) {
      if (!p.second->empty()) non_empty.push_back(p);
    }
    std::shuffle(non_empty.begin(), non_empty.end(), rng);
    ASSERT_EQ(Weight::union_single_tsid_shared_entries(non_empty).ptr_key(), fold.ptr_key()) << fold;
  }
}

TEST(WeightUnionLaws, EightThreadsComputeTheSameObjects) {
  RandomWeights gen(8);
  std::vector<Weight> inputs;
  for (int i = 0; i < 400; ++i) {
    Weight w = gen.next();
    inputs.push_back(w.is_full() ? Weight::empty() : w);
  }
  constexpr int kThreads = 8;
  std::vector<std::vector<Weight>> results(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (std::size_t i = 0; i + 1 < inputs.size(); ++i) results[t].push_back(inputs[i].union_with(inputs[i + 1]));
      for (std::size_t n = 5; n <= inputs.size(); n += 79) {
        results[t].push_back(Weight::union_all(std::span(inputs).first(n)));
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 1; t < kThreads; ++t) {
    ASSERT_EQ(results[t].size(), results[0].size());
    for (std::size_t i = 0; i < results[0].size(); ++i) ASSERT_EQ(results[t][i].ptr_key(), results[0][i].ptr_key()) << i;
  }
}

}  // namespace
}  // namespace quenlor::weight
