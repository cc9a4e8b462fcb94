// Tests of the containers inside graph nodes: value runs in shared chunks,
// the sorted child maps with their copy-on-write shared form, and the
// parser's accumulator of disallowed (state, terminal) pairs with its
// alternative records.
#include <gtest/gtest.h>

#include <random>

#include "gss/run_hash.h"
#include "gss_test_util.h"
#include "quenlor/glr/gss/compact_map.h"
#include "quenlor/glr/gss/disallow_alternatives.h"
#include "quenlor/glr/gss/stack_vec.h"
#include "quenlor/glr/gss/terminals_disallowed.h"
#include "quenlor/invariant/invariant.h"

namespace quenlor::glr {
namespace {

using testing::acc;

using testing::Values;

std::size_t model_common_top(const Values& a, const Values& b) {
  std::size_t p = 0;
  while (p < a.size() && p < b.size() && a[a.size() - 1 - p] == b[b.size() - 1 - p]) ++p;
  return p;
}

std::size_t model_common_bottom(const Values& a, const Values& b) {
  std::size_t p = 0;
  while (p < a.size() && p < b.size() && a[p] == b[p]) ++p;
  return p;
}

// Many handles over shared chunks, pushed, popped and cut at random (runs
// cross several chunks), against plain vectors: every handle keeps its
// values, hash, and answers to the comparisons whatever the others do.
TEST(GssStackVec, SharedChunkRunsMatchVectors) {
  std::mt19937 rng(7);
  std::vector<std::pair<DynStackVec, Values>> runs(1);
  for (int step = 0; step < 20000; ++step) {
    auto& [run, model] = runs[rng() % runs.size()];
    const std::uint32_t op = rng() % 10;
    if (op < 5) {
      const std::uint32_t v = rng() % 3;
      run.push(v);
      model.push_back(v);
    } else if (op < 7) {
      const std::size_t n = model.empty() ? 0 : rng() % (model.size() + 1);
      run.truncate(n);
      model.resize(std::min(n, model.size()));
    } else if (runs.size() < 12) {
      const std::size_t n = rng() % (model.size() + 2);
      runs.emplace_back(run.take(n), Values(model.begin(), model.begin() + std::min(n, model.size())));
    } else {
      runs.erase(runs.begin() + static_cast<std::ptrdiff_t>(rng() % runs.size()));
      if (runs.empty()) runs.emplace_back();
    }
    if (step % 97 != 0) continue;
    for (const auto& [a, ma] : runs) {
      ASSERT_EQ(a.to_vector(), ma) << step;
      ASSERT_EQ(a.hash(), run_hash::of(ma));
      if (!ma.empty()) ASSERT_EQ(a.top(), ma.back());
      for (std::size_t i = 0; i < ma.size(); i += 1 + ma.size() / 7) ASSERT_EQ(a.at(i), ma[i]);
      for (const auto& [b, mb] : runs) {
        ASSERT_EQ(a == b, ma == mb);
        ASSERT_EQ(common_top_run(a, b), model_common_top(ma, mb));
        ASSERT_EQ(common_bottom_run(a, b), model_common_bottom(ma, mb));
      }
    }
  }
}

// Runs that end in the same values from different chunk offsets, parting
// just under that common top or nowhere: the piecewise comparison against
// the model, from fresh runs and from runs sharing the chunks below a cut.
TEST(GssStackVec, CommonTopRunAcrossChunkOffsets) {
  for (const std::size_t la : {0u, 1u, 5u, 31u, 32u, 33u, 70u}) {
    for (const std::size_t lb : {0u, 3u, 32u, 64u, 95u}) {
      for (const std::size_t t : {0u, 1u, 7u, 31u, 32u, 33u, 64u, 100u, 513u}) {
        Values ma(la, 7), mb(lb, 8);
        for (std::size_t i = 0; i < t; ++i) {
          ma.push_back(static_cast<std::uint32_t>(i * 5 % 11));
          mb.push_back(static_cast<std::uint32_t>(i * 5 % 11));
        }
        const DynStackVec a = DynStackVec::from_vec(ma), b = DynStackVec::from_vec(mb);
        ASSERT_EQ(common_top_run(a, b), model_common_top(ma, mb)) << la << " " << lb << " " << t;
        DynStackVec c = a.take(la / 2);
        Values mc(ma.begin(), ma.begin() + static_cast<std::ptrdiff_t>(la / 2));
        for (std::size_t i = 0; i < t; ++i) {
          c.push(static_cast<std::uint32_t>(i * 5 % 11));
          mc.push_back(static_cast<std::uint32_t>(i * 5 % 11));
        }
        ASSERT_EQ(common_top_run(a, c), model_common_top(ma, mc)) << la << " " << t << " shared below";
      }
    }
  }
}

// A run hundreds of chunks deep, and runs branched off it at cuts inside and
// at the ends of chunks, read and cut at every position: the chunk jumps
// must land on the chunk of the position asked, whatever the chunk's height.
TEST(GssStackVec, DeepRunsReadAndCutAtEveryPosition) {
  Values model;
  DynStackVec deep;
  for (std::uint32_t i = 0; i < 300 * kRunChunk + 5; ++i) {
    model.push_back(i * 7 % 1000);
    deep.push(model.back());
  }
  std::vector<std::pair<DynStackVec, Values>> runs{{deep, model}};
  for (const std::size_t cut : {std::size_t{1}, std::size_t{kRunChunk}, std::size_t{33 * kRunChunk + 9},
                                std::size_t{257 * kRunChunk}}) {
    DynStackVec branch = deep.take(cut);
    Values branch_model(model.begin(), model.begin() + static_cast<std::ptrdiff_t>(cut));
    for (std::uint32_t i = 0; i < 70 * kRunChunk; ++i) {
      branch.push(5000 + i);
      branch_model.push_back(5000 + i);
    }
    runs.emplace_back(std::move(branch), std::move(branch_model));
  }
  for (const auto& [run, values] : runs) {
    DynStackVecReader upward(run);
    for (std::size_t i = 0; i < values.size(); ++i) {
      ASSERT_EQ(run.at(i), values[i]) << i;
      ASSERT_EQ(upward.at(i), values[i]) << i;
      const DynStackVec cut = run.take(i + 1);
      ASSERT_EQ(cut.top(), values[i]) << i;
      ASSERT_EQ(cut.hash(), run_hash::of(std::span<const std::uint32_t>(values).first(i + 1))) << i;
    }
    ASSERT_EQ(run.take(values.size() / 3).to_vector(),
              Values(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 3)));
  }
}

TEST(GssStackVec, AppendAndFreshRuns) {
  const DynStackVec v = DynStackVec::from_vec(Values{4, 5, 6});
  EXPECT_EQ(v.take(9).to_vector(), (Values{4, 5, 6}));
  EXPECT_TRUE(v.take(0).empty());
  EXPECT_EQ(v.try_append(DynStackVec::unit(7)).to_vector(), (Values{4, 5, 6, 7}));
  EXPECT_EQ(v.try_append(DynStackVec()).to_vector(), (Values{4, 5, 6}));
  EXPECT_EQ(v.to_vector(), (Values{4, 5, 6})) << "appending leaves the run alone";
  Values long_run(1000);
  for (std::size_t i = 0; i < long_run.size(); ++i) long_run[i] = static_cast<std::uint32_t>(i * 7 % 13);
  const DynStackVec built = DynStackVec::from_vec(long_run);
  EXPECT_TRUE(built == DynStackVec::from_vec(long_run)) << "equal runs in different chunks";
  DynStackVecReader reader(built);
  for (std::size_t i = long_run.size(); i-- > 0;) ASSERT_EQ(reader.at(i), long_run[i]);
  EXPECT_EQ(reader.at(999), long_run[999]) << "a read above the remembered chunk";
}

TEST(GssCompactMap, SortedInlineThenSharedCopyOnWrite) {
  CompactMap<int> map;
  for (std::uint32_t k : {7u, 3u, 9u, 1u}) map.insert(k, CompactOrdMap<int>());
  EXPECT_FALSE(map.is_persistent());
  std::vector<std::uint32_t> keys;
  for (const auto& e : map) keys.push_back(e.first);
  EXPECT_EQ(keys, (std::vector<std::uint32_t>{1, 3, 7, 9}));
  CompactOrdMap<int> replaced;
  replaced.insert(0, 42);
  EXPECT_TRUE(map.insert(3, replaced).has_value()) << "existing key returns the previous value";
  EXPECT_FALSE(map.is_persistent()) << "replacing never converts";
  map.insert(5, CompactOrdMap<int>());
  EXPECT_TRUE(map.is_persistent());
  EXPECT_EQ(map.size(), 5u);

  CompactMap<int> copy = map;
  EXPECT_TRUE(copy.shares_storage_with(map));
  copy.insert(11, CompactOrdMap<int>());
  EXPECT_FALSE(copy.shares_storage_with(map)) << "a write to a shared copy unshares it";
  EXPECT_EQ(map.size(), 5u);
  EXPECT_EQ(copy.size(), 6u);

  CompactOrdMap<int> group;
  group.insert(7, 1);
  group.insert(3, 2);
  EXPECT_EQ(group.front().first, 3u);
  group.insert(9, 3);
  EXPECT_TRUE(group.is_persistent());

  std::vector<std::pair<std::uint32_t, CompactOrdMap<int>>> six;
  for (std::uint32_t k = 6; k > 0; --k) six.emplace_back(k, CompactOrdMap<int>());
  CompactMap<int> filled = CompactMap<int>::from_entries_inline(std::move(six));
  EXPECT_FALSE(filled.is_persistent());
  EXPECT_EQ(filled.front().first, 1u);
  filled.insert(20, CompactOrdMap<int>());
  EXPECT_TRUE(filled.is_persistent());
  EXPECT_EQ(filled.size(), 7u);
}

TEST(GssTerminalsDisallowed, FormsAndSetOperations) {
  using K = TerminalsDisallowed::Kind;
  TerminalsDisallowed built = TerminalsDisallowed().with_insert(3, 7).with_insert(1, 9).with_insert(3, 2);
  EXPECT_EQ(built.kind(), K::Few);
  EXPECT_EQ(std::vector<StateTerminal>(built.pairs().begin(), built.pairs().end()),
            (std::vector<StateTerminal>{{1, 9}, {3, 2}, {3, 7}}));
  EXPECT_EQ(built.len(), 2u);
  ASSERT_TRUE(built.get(3));
  EXPECT_EQ((*built.get(3))[0], 2u);
  EXPECT_EQ((*built.get(3))[1], 7u);
  EXPECT_FALSE(built.get(2));
  EXPECT_EQ(built.with_insert(1, 9), built);
  EXPECT_EQ(built.with_insert(1, 9).kind(), K::Few);
  EXPECT_EQ(acc({{1, 1}, {1, 2}, {1, 3}}).len(), 1u);

  struct Case {
    TerminalsDisallowed a, b;
    std::vector<StateTerminal> union_pairs;
    K kind;
  };
  const std::vector<Case> cases = {
      {TerminalsDisallowed(), acc({{1, 1}}), {{1, 1}}, K::One},
      {acc({{1, 1}, {2, 2}}), acc({{1, 1}, {2, 2}}), {{1, 1}, {2, 2}}, K::Few},
      {acc({{1, 1}, {2, 2}, {3, 3}}), acc({{4, 4}, {5, 5}}), {{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}}, K::Many},
      {acc({{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}}), acc({{0, 0}}), {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}},
       K::Many},
  };
  for (const Case& c : cases) {
    TerminalsDisallowed m = c.a.merge(c.b);
    EXPECT_EQ(m.kind(), c.kind);
    EXPECT_EQ(std::vector<StateTerminal>(m.pairs().begin(), m.pairs().end()), c.union_pairs);
    EXPECT_TRUE(m.subsumes(c.a) && m.subsumes(c.b));
    EXPECT_EQ(m, c.b.merge(c.a));
    EXPECT_EQ(m.hash(), c.b.merge(c.a).hash());
  }
  EXPECT_TRUE(acc({{1, 1}}).subsumes(TerminalsDisallowed()));
  EXPECT_FALSE(acc({{1, 1}}) == acc({{1, 1}, {1, 2}}));
  EXPECT_EQ(acc({{5, 1}, {2, 2}, {9, 9}}).hash(), acc({{9, 9}, {5, 1}, {2, 2}}).hash());
  EXPECT_FALSE(acc({{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}}).try_merge_inline(TerminalsDisallowed()));
}

TEST(GssTerminalsDisallowed, RemapSingleState) {
  const TerminalsDisallowed src = acc({{5, 1}, {5, 2}, {6, 3}});
  struct Case {
    std::uint32_t state;
    std::vector<std::uint32_t> onto;
    std::optional<std::vector<StateTerminal>> expected;
  };
  const std::vector<Case> cases = {
      {5, {8, 9}, std::vector<StateTerminal>{{8, 1}, {8, 2}, {9, 1}, {9, 2}}},
      {5, {8, 9, 10}, std::nullopt},
      {7, {8}, std::vector<StateTerminal>{}},
      {5, {8, 8}, std::vector<StateTerminal>{{8, 1}, {8, 2}}},
      {5, {}, std::vector<StateTerminal>{}},
  };
  for (const Case& c : cases) {
    auto got = src.try_remap_single_state_inline(c.state, c.onto);
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) {
      EXPECT_EQ(std::vector<StateTerminal>(got->pairs().begin(), got->pairs().end()), *c.expected);
    }
  }
}

// Records of the parser's accumulator kept side by side: only the minimal
// ones, in one canonical order whatever the merge order.
TEST(GssDisallowAlternatives, MinimalRecordsAndMerge) {
  using Alts = DisallowAlternatives;
  const TerminalsDisallowed a = acc({{1, 1}}), b = acc({{1, 2}}), ab = acc({{1, 1}, {1, 2}}), c = acc({{2, 5}});
  auto records = [](const Alts& x) { return std::vector<TerminalsDisallowed>(x.records().begin(), x.records().end()); };
  struct Case {
    std::vector<TerminalsDisallowed> in;
    std::vector<TerminalsDisallowed> minimal;
  };
  const std::vector<Case> cases = {
      {{a}, {a}},
      {{a, b}, {a, b}},
      {{b, a, b}, {a, b}},
      {{ab, a}, {a}},
      {{ab, a, b, c}, {a, b, c}},
      {{ab, TerminalsDisallowed()}, {TerminalsDisallowed()}},
  };
  for (const Case& k : cases) {
    const Alts x = Alts::from_records(k.in);
    EXPECT_EQ(records(x), k.minimal);
    // Merging the records one by one, in either order, gives the same value.
    Alts forward(k.in.front()), backward(k.in.back());
    for (std::size_t i = 1; i < k.in.size(); ++i) {
      forward = forward.merge(Alts(k.in[i]));
      backward = backward.merge(Alts(k.in[k.in.size() - 1 - i]));
    }
    EXPECT_EQ(forward, x);
    EXPECT_EQ(backward, x);
    EXPECT_EQ(forward.hash(), backward.hash());
  }
  EXPECT_TRUE(Alts().is_unguarded());
  EXPECT_EQ(Alts().merge(Alts(a)), Alts()) << "an unguarded parse keeps the stack alive whatever the other";
  EXPECT_TRUE(Alts(a).subsumes(Alts(ab)));
  EXPECT_FALSE(Alts(a).subsumes(Alts(b)));
  EXPECT_TRUE(Alts::from_records({a, b}).subsumes(Alts(ab)));
  EXPECT_FALSE(Alts(ab).subsumes(Alts::from_records({a, b})));

  // A record that dies drops out; the value dies with its last record.
  const Alts two = Alts::from_records({a, c});
  const auto kill = [](std::uint32_t state) {
    return [state](const TerminalsDisallowed& r) -> std::optional<TerminalsDisallowed> {
      if (r.get(state)) return std::nullopt;
      return r;
    };
  };
  EXPECT_EQ(two.map_records(kill(1)), std::optional<Alts>(Alts(c)));
  EXPECT_FALSE(two.map_records([](const TerminalsDisallowed&) { return std::optional<TerminalsDisallowed>(); }));
  // Records that become comparable after a step are minimised again.
  const auto grow = [](const TerminalsDisallowed& r) -> std::optional<TerminalsDisallowed> {
    return r.with_insert(2, 5);
  };
  EXPECT_EQ(two.map_records(grow), std::optional<Alts>(Alts(c)));
}

TEST(GssDisallowAlternatives, RecordCountIsBounded) {
  std::vector<TerminalsDisallowed> many;
  for (std::uint32_t i = 0; i < max_accumulator_alternatives() + 1; ++i) many.push_back(acc({{i, i}}));
  EXPECT_THROW(DisallowAlternatives::from_records(many), CompilationResourceLimit);
  many.pop_back();
  EXPECT_EQ(DisallowAlternatives::from_records(many).size(), max_accumulator_alternatives());
}

}  // namespace
}  // namespace quenlor::glr
