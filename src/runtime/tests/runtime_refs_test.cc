// Weight and token-set views: every encoding decodes to the ranges it
// stores (malformed bytes end a set early), and a weight read through any
// form gives back the weight it came from.
#include "runtime/constraint/runtime_refs.h"

#include <gtest/gtest.h>

#include <random>
#include <tuple>

#include "quenlor/weight/intern.h"
#include "quenlor/weight/pooled_codec.h"
#include "quenlor/weighted_automata/dwa.h"
#include "quenlor/weighted_automata/packed_runtime_dwa.h"

namespace quenlor::runtime {
namespace {

using Ranges = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
using Bytes = std::vector<std::uint8_t>;
using R = RuntimeTokenSetRef;

Ranges ranges_of(const RuntimeTokenSetRef& set) {
  Ranges out;
  set.for_each_range([&](std::uint32_t a, std::uint32_t b) { out.emplace_back(a, b); });
  return out;
}

TEST(RuntimeRefs, TokenSetEncodings) {
  const std::array<std::uint32_t, 2> wide[] = {{1, 2}, {70000, 70001}};
  const std::uint16_t bounds[] = {3, 4, 9, 9};
  const Bytes pair_bytes7 = {5, 0, 6, 0, 9, 9, 9};
  const Bytes pair_bytes3 = {5, 0, 6};
  const std::uint16_t codes[] = {0x2005, 0xE010, 0xE020};
  const std::uint16_t longs[] = {300};
  const Bytes code_bytes = {0x05, 0x20, 0x10, 0xE0};
  const Bytes long_bytes = {0x2C, 0x01, 0xFF};  // 300, then a stray byte
  // (gap 3, len 0), (gap 0, len 4).
  const Bytes leb = {3, 0, 0, 4};
  // A gap that takes the first range past u32 ends the set there.
  const Bytes leb_overflow = {1, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0};
  const Bytes pooled = {2, 3, 0, 0, 4};
  const Bytes pooled_truncated = {2, 3, 0, 0x80};
  const weight::TokenSet set = weight::TokenSet::from_ranges({{2, 3}, {7, 7}});
  struct Case {
    const char* name;
    RuntimeTokenSetRef ref;
    Ranges want;
    bool empty;
  };
  const Case cases[] = {
      {"u32 pairs", R::U32Pairs{wide}, {{1, 2}, {70000, 70001}}, false},
      {"u16 pairs", R::U16Pairs{bounds}, {{3, 4}, {9, 9}}, false},
      {"u16 pair bytes, remainder ignored", R::U16PairBytes{pair_bytes7}, {{5, 6}}, false},
      {"u16 pair bytes, too short", R::U16PairBytes{pair_bytes3}, {}, true},
      {"run codes, long lengths run out", R::RunCodes{codes, longs}, {{5, 6}, {16, 316}}, false},
      {"run code bytes", R::RunCodeBytes{2, code_bytes, long_bytes}, {{5, 6}, {16, 316}}, false},
      {"run code bytes shorter than the count", R::RunCodeBytes{3, code_bytes, long_bytes}, {}, false},
      {"leb ranges", R::LebRanges{2, leb}, {{3, 3}, {4, 8}}, false},
      {"leb ranges, count beyond the bytes", R::LebRanges{5, leb}, {{3, 3}, {4, 8}}, false},
      {"leb ranges, past u32", R::LebRanges{2, leb_overflow}, {{1, 2}}, false},
      {"leb ranges, count 0", R::LebRanges{0, leb}, {}, true},
      {"optional set absent", R::OptionalSet{nullptr}, {}, true},
      {"optional set", R::OptionalSet{&set}, {{2, 3}, {7, 7}}, false},
      {"shared set", R::SharedSet{&set}, {{2, 3}, {7, 7}}, false},
      {"borrowed set", R::BorrowedSet{&set}, {{2, 3}, {7, 7}}, false},
      {"pooled", R::Pooled{pooled, 0}, {{3, 3}, {4, 8}}, false},
      {"pooled, truncated", R::Pooled{pooled_truncated, 0}, {{3, 3}}, false},
      {"pooled, no count", R::Pooled{{}, 0}, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ranges_of(c.ref), c.want);
    EXPECT_EQ(c.ref.is_empty(), c.empty);
    weight::TokenSet expected;
    for (auto [a, b] : c.want) expected.insert(a, b);
    EXPECT_EQ(c.ref.to_range_set(), expected);
  }
}

// Every view form of a packed DWA's token set, the byte forms of a store
// read in place included, keeps its ranges and its id.
TEST(RuntimeRefs, EveryPackedViewFormConverts) {
  using V = weighted_automata::PackedRuntimeTokenSetView;
  const weighted_automata::RangeU32 wide[] = {{1, 2}, {70000, 70001}};
  const std::uint16_t bounds[] = {3, 4, 9, 9};
  const std::uint16_t codes[] = {0x2005, 0xE010};
  const std::uint16_t overflows[] = {300};
  const Bytes pair_bytes = {3, 0, 4, 0, 9, 0, 9, 0};
  const Bytes code_bytes = {0x05, 0x20, 0x10, 0xE0};
  const Bytes overflow_bytes = {0x2C, 0x01};
  const Bytes leb = {3, 0, 0, 4};
  const weight::TokenSet set = weight::TokenSet::from_ranges({{2, 3}, {7, 7}});
  const std::pair<V::Data, Ranges> cases[] = {
      {V::WideRanges{wide}, {{1, 2}, {70000, 70001}}},
      {V::NarrowRanges{bounds}, {{3, 4}, {9, 9}}},
      {V::CompactRanges{codes, overflows}, {{5, 6}, {16, 316}}},
      {V::SharedSet{&set}, {{2, 3}, {7, 7}}},
      {V::NarrowRangeBytes{pair_bytes}, {{3, 4}, {9, 9}}},
      {V::CompactRangeBytes{code_bytes, overflow_bytes}, {{5, 6}, {16, 316}}},
      {V::VarintRanges{2, leb}, {{3, 3}, {4, 8}}},
  };
  for (const auto& [data, want] : cases) {
    SCOPED_TRACE(data.index());
    const RuntimeTokenSetRef ref = RuntimeTokenSetRef::from_packed(V(7, 1, data));
    EXPECT_EQ(ranges_of(ref), want);
    EXPECT_EQ(ref.packed_set_id(), 7u);
  }
}

TEST(RuntimeRefs, DenseWords) {
  const std::array<std::uint32_t, 2> clipped[] = {{60, 200}};
  const std::array<std::uint32_t, 2> outside[] = {{130, 140}};
  std::vector<std::uint64_t> words(2, 0);
  fill_dense_words_from_runtime_token_set(words, R::U32Pairs{clipped});
  EXPECT_EQ(words, (std::vector<std::uint64_t>{0xF000000000000000ull, ~0ull}));
  EXPECT_EQ(*dense_words_from_runtime_token_set(R::U32Pairs{outside}, 2), (std::vector<std::uint64_t>{0, 0}));
}

weight::Weight weight_of(std::vector<std::tuple<std::uint32_t, std::uint32_t, weight::TokenSet>> runs) {
  std::vector<weight::WeightRangeEntry> list;
  for (auto& [s, e, set] : runs) list.push_back({weight::shared_rangeset(set), s, e});
  return weight::Weight::from_tsid_runs_shared(list);
}

// Owned and packed-DWA views of the same weights agree entry by entry and
// give the weight back.
TEST(RuntimeRefs, WeightViewsRoundTrip) {
  std::mt19937 rng(66);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  std::vector<weight::Weight> weights = {
      weight_of({{4, 6, weight::TokenSet::from_ranges({{1, 3}})}}),
      weight::Weight::all(),
      weight::Weight::empty(),
  };
  for (int i = 0; i < 30; ++i) {
    std::vector<std::tuple<std::uint32_t, std::uint32_t, weight::TokenSet>> runs;
    std::uint32_t tsid = static_cast<std::uint32_t>(pick(0, 3));
    for (int k = pick(1, 4); k > 0; --k) {
      const std::uint32_t end = tsid + static_cast<std::uint32_t>(pick(0, 3));
      weight::TokenSet set;
      std::uint32_t tok = static_cast<std::uint32_t>(pick(0, 5));
      for (int r = pick(1, 3); r > 0; --r) {
        const std::uint32_t last = tok + static_cast<std::uint32_t>(pick(0, pick(0, 1) ? 3 : 9000));
        set.insert(tok, last);
        tok = last + 2 + static_cast<std::uint32_t>(pick(0, 4));
      }
      runs.emplace_back(tsid, end, set);
      tsid = end + 1 + static_cast<std::uint32_t>(pick(0, 2));
    }
    weights.push_back(weight_of(runs));
  }
  weighted_automata::DWA dwa;
  std::vector<std::uint32_t> states;
  for (std::size_t i = 0; i < weights.size(); ++i) {
    states.push_back(dwa.add_state());
    dwa.set_final_weight(states.back(), weights[i]);
  }
  auto packed = weighted_automata::PackedRuntimeDwa::from_dwa(dwa);
  ASSERT_TRUE(packed) << packed.error();
  for (std::size_t i = 0; i < weights.size(); ++i) {
    SCOPED_TRACE(i);
    const RuntimeWeightRef owned = RuntimeWeightRef::owned(weights[i]);
    EXPECT_EQ(owned.to_weight(), weights[i]);
    EXPECT_EQ(owned.is_full(), weights[i].is_full());
    const auto final_weight = packed->final_weight(states[i]);
    if (!final_weight) {
      EXPECT_TRUE(weights[i].is_empty());
      continue;
    }
    const RuntimeWeightRef view = RuntimeWeightRef::packed(*final_weight);
    EXPECT_EQ(view.is_full(), weights[i].is_full());
    EXPECT_EQ(view.to_weight(), weights[i]);
    for (std::uint32_t tsid = 0; tsid < 30; ++tsid) {
      const auto a = owned.token_set_for_tsid(tsid);
      const auto b = view.token_set_for_tsid(tsid);
      if (weights[i].is_full()) continue;
      ASSERT_EQ(a.has_value(), b.has_value()) << tsid;
      if (a) EXPECT_EQ(ranges_of(*a), ranges_of(*b)) << tsid;
    }
  }
}

TEST(RuntimeRefs, TsidTableAndPooled) {
  // Pool sets in order of first use: {[0, 0]} then {[3, 8]}.
  const weight::TokenSet a = weight::TokenSet::from_ranges({{3, 8}});
  const weight::TokenSet b = weight::TokenSet::from_ranges({{0, 0}});
  const weight::Weight w = weight_of({{0, 9, b}, {20, 29, a}});
  const std::vector<weight::Weight> table = {weight::Weight::all(), w};
  auto pool = std::make_shared<const weight::PackedRuntimeWeightPool>(
      *weight::PackedRuntimeWeightPool::from_packed_bytes(weight::pack_pooled_weights(table)));
  // An entry naming a set past the pool is skipped.
  PackedWeightIndex index{pool, {{0, 9, 0}, {20, 29, 1}, {40, 40, 7}}};
  const auto tsid_table = RuntimeWeightRef::tsid_table(index);
  const auto pooled = RuntimeWeightRef::pooled(*pool, 1);
  EXPECT_TRUE(RuntimeWeightRef::pooled(*pool, 0).is_full());
  for (const RuntimeWeightRef& ref : {tsid_table, pooled}) {
    EXPECT_FALSE(ref.token_set_for_tsid(15));
    ASSERT_TRUE(ref.token_set_for_tsid(20));
    EXPECT_EQ(ranges_of(*ref.token_set_for_tsid(20)), (Ranges{{3, 8}}));
    EXPECT_EQ(ranges_of(*ref.token_set_for_tsid(9)), (Ranges{{0, 0}}));
    EXPECT_FALSE(ref.token_set_for_tsid(40));
    EXPECT_FALSE(ref.is_full());
    std::vector<std::uint32_t> firsts;
    ref.for_each_entry([&](std::uint32_t first, std::uint32_t, const RuntimeTokenSetRef&) { firsts.push_back(first); });
    EXPECT_EQ(firsts, (std::vector<std::uint32_t>{0, 20}));
    EXPECT_EQ(ref.to_weight(), w);
  }
}

}  // namespace
}  // namespace quenlor::runtime
