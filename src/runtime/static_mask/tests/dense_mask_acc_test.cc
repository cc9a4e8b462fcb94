#include "runtime/static_mask/dense_mask_acc.h"

#include <gtest/gtest.h>

#include <tuple>
#include <vector>

namespace quenlor::runtime::static_mask {
namespace {

SharedWords words(Words w) { return std::make_shared<const Words>(std::move(w)); }

DenseMaskAcc acc(std::initializer_list<std::pair<std::uint32_t, SharedWords>> entries) {
  DenseMaskAcc::Entries out;
  for (const auto& [tsid, w] : entries) out.push_back({tsid, w});
  return DenseMaskAcc(std::move(out));
}

std::vector<std::pair<std::uint32_t, Words>> contents(const DenseMaskAcc& a) {
  std::vector<std::pair<std::uint32_t, Words>> out;
  for (const auto& e : a.entries()) out.emplace_back(e.tsid, *e.words);
  return out;
}

weight::Weight weight_of(std::initializer_list<std::pair<std::uint32_t, std::vector<weight::U32Range>>> per_tsid) {
  std::vector<std::pair<std::uint32_t, weight::TokenSet>> pairs;
  for (const auto& [tsid, ranges] : per_tsid) pairs.emplace_back(tsid, weight::TokenSet::from_ranges(ranges));
  return weight::Weight::from_per_tsid_token_sets(std::move(pairs));
}

TEST(DenseMaskAcc, Constructors) {
  EXPECT_FALSE(DenseMaskAcc::from_dense(3, {0, 0}));
  const auto one = DenseMaskAcc::from_dense(3, {0, 4});
  ASSERT_TRUE(one);
  EXPECT_EQ(contents(*one), (std::vector<std::pair<std::uint32_t, Words>>{{3, {0, 4}}}));

  const SharedWords v = words({1});
  const std::vector<std::uint32_t> none, two{3, 7};
  EXPECT_FALSE(DenseMaskAcc::from_dense_arc_for_tsids(none, v));
  EXPECT_FALSE(DenseMaskAcc::from_dense_arc_for_tsids(two, words({0})));
  const auto shared = DenseMaskAcc::from_dense_arc_for_tsids(two, v);
  ASSERT_TRUE(shared);
  ASSERT_EQ(shared->entries().size(), 2u);
  EXPECT_EQ(shared->entries()[0].words, v);
  EXPECT_EQ(shared->entries()[1].words, v);
}

TEST(DenseMaskAcc, MergesKeepTsidOrderAndNeverWriteSharedVectors) {
  const SharedWords v = words({1}), w = words({2}), three = words({0, 0, 8});
  // Two single entries, different TSIDs: the smaller first, vectors shared.
  const DenseMaskAcc m = acc({{5, v}}).merge(acc({{2, w}}));
  EXPECT_EQ(contents(m), (std::vector<std::pair<std::uint32_t, Words>>{{2, {2}}, {5, {1}}}));
  EXPECT_EQ(m.entries()[0].words, w);
  // With itself: a copy sharing the vector.
  EXPECT_EQ(acc({{5, v}}).merge(acc({{5, v}})).entries()[0].words, v);
  // 1 word with 3 words: 3 words, the tail from the longer one.
  EXPECT_EQ(contents(acc({{5, v}}).merge(acc({{5, three}}))),
            (std::vector<std::pair<std::uint32_t, Words>>{{5, {1, 0, 8}}}));

  // In place, several entries, one of them shared with another holder.
  DenseMaskAcc target = acc({{1, v}, {4, w}});
  target.merge_in_place(acc({{1, words({4})}, {3, three}, {4, three}}));
  EXPECT_EQ(contents(target),
            (std::vector<std::pair<std::uint32_t, Words>>{{1, {5}}, {3, {0, 0, 8}}, {4, {2, 0, 8}}}));
  EXPECT_EQ(*v, Words{1});
  EXPECT_EQ(*w, Words{2});
  EXPECT_TRUE(target.subsumes(acc({{1, v}, {3, three}})));
  EXPECT_FALSE(target.subsumes(acc({{2, v}})));
}

TEST(DenseMaskAcc, RangeWordsAreClippedToTheVector) {
  const weight::TokenSet set = weight::TokenSet::from_ranges({{60, 70}, {200, 300}});
  const RuntimeTokenSetRef ref = RuntimeTokenSetRef::SharedSet{&set};
  std::vector<std::pair<std::size_t, std::uint64_t>> calls;
  DenseMaskAcc::for_each_runtime_token_range_word(ref, 2, [&](std::size_t i, std::uint64_t m) {
    calls.emplace_back(i, m);
  });
  EXPECT_EQ(calls, (std::vector<std::pair<std::size_t, std::uint64_t>>{{0, 0xFull << 60}, {1, 0x7F}}));
  calls.clear();
  const weight::TokenSet word = weight::TokenSet::from_ranges({{0, 63}});
  DenseMaskAcc::for_each_runtime_token_range_word(RuntimeTokenSetRef::SharedSet{&word}, 1,
                                                  [&](std::size_t i, std::uint64_t m) { calls.emplace_back(i, m); });
  EXPECT_EQ(calls, (std::vector<std::pair<std::size_t, std::uint64_t>>{{0, ~0ull}}));
}

TEST(DenseMaskAcc, IntersectionsWithWeights) {
  const weight::Weight w = weight_of({{1, {{0, 3}}}, {2, {{64, 64}}}});
  SmallIntersectionCache cache;
  const DenseMaskAcc a = acc({{1, words({0xFF, 1})}, {2, words({0xFF, 1})}, {3, words({1})}});
  for (const DenseRowMap& rows : {DenseRowMap{}, [&] {
         DenseRowMap r;
         r[&**w.token_set_for_tsid_ref(1)] = words({0xF});
         return r;
       }()}) {
    const auto out = a.intersect_with_runtime_weight_small_cached(RuntimeWeightRef::owned(w), rows, cache);
    ASSERT_TRUE(out);
    // TSID 3 has no set and drops; results keep the input's word count.
    EXPECT_EQ(contents(*out), (std::vector<std::pair<std::uint32_t, Words>>{{1, {0xF, 0}}, {2, {0, 1}}}));
    cache.entries.clear();
  }
  const weight::Weight full = weight::Weight::all();
  EXPECT_EQ(a.intersect_with_runtime_weight_small_cached(RuntimeWeightRef::owned(full), {}, cache), a);
  EXPECT_FALSE(acc({{3, words({1})}}).intersect_with_runtime_weight_small_cached(RuntimeWeightRef::owned(w), {}, cache));

  // Nine distinct (vector, set) pairs: all correct, eight remembered.
  cache.entries.clear();
  const weight::Weight wide = weight_of({{1, {{0, 63}}}});
  for (int i = 0; i < 9; ++i) {
    const auto out = acc({{1, words({std::uint64_t{1} << i})}})
                         .intersect_with_runtime_weight_small_cached(RuntimeWeightRef::owned(wide), {}, cache);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out->entries()[0].words, Words{std::uint64_t{1} << i}) << i;
  }
  EXPECT_EQ(cache.entries.size(), SmallIntersectionCache::kEntries);
}

}  // namespace
}  // namespace quenlor::runtime::static_mask
