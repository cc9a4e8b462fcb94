// Interval maps and the terminal-set interner, with the range merge checked
// against a brute-force set of covered ranks.
#include "compiler/possible_matches/interval_maps.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <set>

namespace quenlor::compiler::possible_matches {
namespace {

constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
using Ranges = std::vector<RankRange>;

TEST(IntervalMaps, NormalizeTokenRanges) {
  struct Case {
    Ranges in, out;
  };
  const Case cases[] = {
      {{{5, 9}, {10, 12}, {1, 2}}, {{1, 2}, {5, 12}}},
      {{{0, kMax}, {7, 8}}, {{0, kMax}}},
      {{{5, 9}, {11, 12}}, {{5, 9}, {11, 12}}},
      {{{3, 4}}, {{3, 4}}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    Ranges r = c.in;
    normalize_token_ranges(r);
    EXPECT_EQ(r, c.out);
  }
  // Random lists against the set of covered ranks.
  std::mt19937 rng(3);
  for (int round = 0; round < 200; ++round) {
    Ranges r;
    std::set<std::uint32_t> covered;
    for (int i = rng() % 6; i > 0; --i) {
      const std::uint32_t s = rng() % 40, e = s + rng() % 6;
      r.push_back({s, e});
      for (std::uint32_t x = s; x <= e; ++x) covered.insert(x);
    }
    normalize_token_ranges(r);
    std::set<std::uint32_t> got;
    for (std::size_t i = 0; i < r.size(); ++i) {
      if (i > 0) EXPECT_GT(r[i].first, r[i - 1].second + 1);
      for (std::uint32_t x = r[i].first; x <= r[i].second; ++x) got.insert(x);
    }
    EXPECT_EQ(got, covered);
  }
}

TEST(IntervalMaps, BuilderMergesAndOrders) {
  struct Append {
    std::vector<std::uint32_t> terminals;
    Ranges ranges;
  };
  struct Case {
    std::vector<Append> appends;
    std::vector<TerminalRangeGroup> map;
  };
  const Case cases[] = {
      {{{{1}, {{5, 9}}}, {{1}, {{10, 12}}}}, {{{1}, {{5, 12}}}}},
      {{{{1}, {{5, 9}}}, {{1}, {{11, 12}}}}, {{{1}, {{5, 9}, {11, 12}}}}},
      {{{{1}, {{5, 9}}}, {{1}, {{7, 8}}}}, {{{1}, {{5, 9}}}}},
      {{{{1}, {{7, 3}}}}, {}},
      {{{{}, {{1, 2}}}}, {}},
      {{{{2}, {{0, 0}}}, {{1, 2, 5}, {{1, 1}}}, {{1, 2}, {{2, 2}}}},
       {{{1, 2}, {{2, 2}}}, {{1, 2, 5}, {{1, 1}}}, {{2}, {{0, 0}}}}},
  };
  for (const Case& c : cases) {
    IntervalMapBuilder b;
    for (const Append& a : c.appends) b.append_ranges(a.terminals, a.ranges);
    EXPECT_EQ(*std::move(b).finish(), c.map);
  }
}

TEST(IntervalMaps, Interner) {
  TerminalSetInterner in;
  EXPECT_EQ(in.intern_vec({3, 1, 3}), 0u);
  EXPECT_EQ(in.intern_vec({1, 3}), 0u);
  EXPECT_EQ(in.sets()[0], (std::vector<std::uint32_t>{1, 3}));
  const std::uint32_t id = in.intern_mask(0b101, 1);
  EXPECT_EQ(in.sets()[id], (std::vector<std::uint32_t>{0, 2, 64}));
  EXPECT_EQ(in.intern_vec({64, 2, 0}), id);
  EXPECT_EQ(in.intern_mask(0, 0), in.intern_vec({}));
  TerminalSetInterner copy = in;
  EXPECT_EQ(copy.intern_vec({9}), in.intern_vec({8}));  // independent from the copy on
  EXPECT_EQ(copy.sets().back(), std::vector<std::uint32_t>{9});
  EXPECT_EQ(in.sets().back(), std::vector<std::uint32_t>{8});
}

}  // namespace
}  // namespace quenlor::compiler::possible_matches
