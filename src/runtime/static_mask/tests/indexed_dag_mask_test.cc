#include "runtime/static_mask/indexed_dag_mask.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <vector>

#include "runtime/static_mask/tables/indexed_dag_tables.h"
#include "runtime/static_mask/queue_walk.h"
#include "runtime/static_mask/tests/static_fixture.h"

namespace quenlor::runtime::static_mask {
namespace {

using namespace fixture;

ParserStateMap one_entry(const ParserStateMap& states, std::size_t i) {
  ParserStateMap out;
  out.insert(states.entries()[i].first, states.entries()[i].second);
  return out;
}

// Against the stack-by-stack reference and the queue walk, over the DWA's
// maps and its fast rows, for several masks through one runtime: the whole
// map, each entry alone, then the whole map again (lower results and
// accumulator ids carried over).
TEST(IndexedDagMask, MatchesTheReferenceAcrossMasks) {
  std::size_t served = 0, single_only = 0;
  for (std::uint32_t seed = 0; seed < 400; ++seed) {
    std::mt19937 rng(seed);
    Fixture f = random_fixture(rng, seed % 10 == 0 ? 400 : 1 + rng() % 8);
    if (seed % 2 == 1) f.tables.dwa_fast_transitions = build_fast_dwa_transitions(*f.tables.parser_dwa);
    f.tables.indexed_dag_dense = compute_indexed_dag_dense_tables(f.tables);
    IndexedDagMaskRuntime rt;
    std::vector<ParserStateMap> masks{f.states};
    for (std::size_t i = 0; i < f.states.size(); ++i) masks.push_back(one_entry(f.states, i));
    masks.push_back(f.states);
    for (std::size_t m = 0; m < masks.size(); ++m) {
      if (!indexed_dag_tables_built(f.tables) || !indexed_dag_mask_applies(masks[m])) continue;
      ++served;
      const Words got = indexed_dag_internal(f.tables, masks[m], nullptr, {}, rt);
      const Words walk = walk_static_queue(f.tables, masks[m], MaskQueueMode::DepthMerge).dense;
      ASSERT_EQ(bits_of(got), bits_of(walk)) << "seed " << seed << " mask " << m;
      if (m == 0) ASSERT_EQ(bits_of(got), reference_internal(f)) << "seed " << seed;
      rt.prune_stale_sources_if_needed();
    }
    // One TSID per tokenizer state: every lower node takes the single
    // transfer and the accumulator-keyed lower memo stays empty.
    if (f.tables.state_internal_tsid_offsets.empty()) {
      ++single_only;
      EXPECT_TRUE(rt.lower_memo.empty()) << "seed " << seed;
    }
  }
  EXPECT_GT(served, 400u);
  EXPECT_GT(single_only, 50u);
}

// A stack far deeper than the call stack could nest, beside a second one.
TEST(IndexedDagMask, DeepStacks) {
  std::mt19937 rng(7);
  Fixture f = random_fixture(rng, 4);
  std::vector<std::uint32_t> deep(100'000);
  for (std::size_t i = 0; i < deep.size(); ++i) deep[i] = static_cast<std::uint32_t>(rng() % kValues);
  const glr::DisallowAlternatives none = glr::DisallowAlternatives::from_records({glr::TerminalsDisallowed()});
  const std::vector<ParserGss::Stack> stacks{{deep, none}, {{1, 2}, none}};
  ParserStateMap states;
  states.insert(2, ParserGss::from_stacks(stacks));
  f.tables.indexed_dag_dense = compute_indexed_dag_dense_tables(f.tables);
  IndexedDagMaskRuntime rt;
  ASSERT_TRUE(indexed_dag_tables_built(f.tables) && indexed_dag_mask_applies(states));
  const Words walk = walk_static_queue(f.tables, states, MaskQueueMode::DepthMerge).dense;
  EXPECT_EQ(bits_of(indexed_dag_internal(f.tables, states, nullptr, {}, rt)), bits_of(walk));
  EXPECT_EQ(bits_of(indexed_dag_internal(f.tables, states, nullptr, {}, rt)), bits_of(walk));
}

TEST(IndexedDagMask, Applicability) {
  std::mt19937 rng(3);
  Fixture f = random_fixture(rng, 3);
  const glr::DisallowAlternatives none = glr::DisallowAlternatives::from_records({glr::TerminalsDisallowed()});
  auto single = [&](std::vector<std::uint32_t> v) { return ParserGss::from_single_stack(std::move(v), none); };
  ParserStateMap one, two_entries;
  one.insert(0, single({1, 2}));
  two_entries.insert(0, single({1, 2}));
  two_entries.insert(1, single({3}));
  // The tables, asked once by the plan; the stacks, asked per request.
  EXPECT_FALSE(indexed_dag_tables_built(f.tables)) << "no tables";
  f.tables.indexed_dag_dense = compute_indexed_dag_dense_tables(f.tables);
  EXPECT_TRUE(indexed_dag_tables_built(f.tables));
  EXPECT_FALSE(indexed_dag_mask_applies(one));
  EXPECT_FALSE(indexed_dag_mask_applies(ParserStateMap{}));
  EXPECT_TRUE(indexed_dag_mask_applies(two_entries));
  auto short_finals = std::make_shared<IndexedDagDenseTables>(*f.tables.indexed_dag_dense);
  short_finals->finals.pop_back();
  f.tables.indexed_dag_dense = short_finals;
  EXPECT_FALSE(indexed_dag_tables_built(f.tables)) << "tables of another DWA";
  // A packed DWA gets no tables.
  pack_with_rows_for_every_set(f.tables, false);
  EXPECT_EQ(compute_indexed_dag_dense_tables(f.tables), nullptr);
}

// The runtime's epochs, reset, retained scratch and pruning bounds.
TEST(IndexedDagMask, RuntimeLifecycle) {
  struct EpochCase {
    std::uint64_t before, after;
  };
  for (const EpochCase c : {EpochCase{0, 1}, {5, 6}, {std::numeric_limits<std::uint64_t>::max(), 1}}) {
    IndexedDagMaskRuntime rt;
    rt.mask_epoch = c.before;
    rt.touched_sources = 9;
    rt.begin_mask();
    EXPECT_EQ(rt.mask_epoch, c.after);
    EXPECT_EQ(rt.touched_sources, 0u);
  }
  for (const std::size_t held : {IndexedDagMaskRuntime::kMaxAccumulators, IndexedDagMaskRuntime::kMaxAccumulators + 1}) {
    IndexedDagMaskRuntime rt;
    rt.mask_epoch = 41;
    rt.accumulators.resize(held);
    rt.final_memo[{0, 0}] = std::nullopt;
    rt.begin_mask();
    EXPECT_EQ(rt.accumulators.size(), held > IndexedDagMaskRuntime::kMaxAccumulators ? 0 : held);
    EXPECT_EQ(rt.final_memo.empty(), held > IndexedDagMaskRuntime::kMaxAccumulators);
    EXPECT_EQ(rt.mask_epoch, 42u);
  }
  for (const std::size_t nodes : {IndexedDagMaskRuntime::kMaxRetainedNodes, IndexedDagMaskRuntime::kMaxRetainedNodes + 1}) {
    IndexedDagMaskRuntime rt;
    IndexedMaskScratch scratch;
    scratch.records.resize(nodes);
    scratch.roots = {1, 2};
    rt.retain_index_scratch(std::move(scratch), nodes);
    EXPECT_TRUE(rt.index_scratch.records.empty());
    EXPECT_EQ(rt.index_scratch.records.capacity() >= nodes, nodes <= IndexedDagMaskRuntime::kMaxRetainedNodes);
  }
  // 10 slots touched: pruning starts past 84 slots; slots of the previous
  // mask survive it, older ones go with their memo entries.
  for (const std::size_t slots : {84u, 85u}) {
    IndexedDagMaskRuntime rt;
    rt.mask_epoch = 10;
    rt.touched_sources = 10;
    for (std::size_t i = 0; i < slots; ++i) {
      SingleSourceMemo m;
      m.key = 1000 + i;
      m.last_used_epoch = i < 10 ? 10 : (i < 20 ? 9 : 3);
      rt.sources.push_back(m);
      rt.source_slots[m.key] = static_cast<std::uint32_t>(i);
      rt.lower_memo[{0, m.key, 0}] = std::nullopt;
      rt.segment_memo[{m.key, 0, 0, 0}] = std::nullopt;
    }
    rt.final_memo[{1, 1}] = std::nullopt;
    rt.prune_stale_sources_if_needed();
    const std::size_t kept = slots > 84 ? 20 : slots;
    EXPECT_EQ(rt.sources.size(), kept);
    EXPECT_EQ(rt.source_slots.size(), kept);
    EXPECT_EQ(rt.lower_memo.size(), kept);
    EXPECT_EQ(rt.segment_memo.size(), kept);
    EXPECT_EQ(rt.final_memo.size(), 1u);
    for (std::size_t i = 0; i < rt.sources.size(); ++i) EXPECT_EQ(rt.source_slots.at(rt.sources[i].key), i);
  }
}

// Masks and windows of the dense tables.
TEST(IndexedDagMask, DenseTableMasks) {
  auto words = [](Words w) { return std::make_shared<const Words>(std::move(w)); };
  const IndexedDagDenseMask m = IndexedDagDenseMask::of_words(words({0, 0, 5, 0, 1, 0}));
  EXPECT_EQ(m.kind, IndexedDagDenseMask::Kind::Dense);
  EXPECT_EQ(m.start, 2u);
  EXPECT_EQ(m.end, 5u);
  EXPECT_EQ(IndexedDagDenseMask::of_words(words({0, 0})).kind, IndexedDagDenseMask::Kind::Empty);
  IndexedDagDenseTransitionMasks runs;
  runs.runs = {{2, 4, m}, {7, 7, m}};
  for (const auto& [tsid, dense] : std::vector<std::pair<std::uint32_t, bool>>{
           {0, false}, {2, true}, {4, true}, {5, false}, {7, true}, {8, false}}) {
    EXPECT_EQ(runs.for_tsid(tsid).kind == IndexedDagDenseMask::Kind::Dense, dense) << tsid;
  }
  runs.full = true;
  EXPECT_EQ(runs.for_tsid(5).kind, IndexedDagDenseMask::Kind::Full);
}

// The single-transfer word steps and their windows.
TEST(IndexedDagMask, SingleTransferWordSteps) {
  auto words = [](Words w) { return std::make_shared<const Words>(std::move(w)); };
  const Words ones(10, ~std::uint64_t{0});
  const SharedWords x = words(ones);
  // Window 2..4 of a 10-word input: its last non-zero word is word 3.
  Words m(10, 0);
  m[2] = 1, m[3] = 6;
  const IndexedDagDenseMask window = IndexedDagDenseMask::of_words(words(m));
  const SharedWords cut = indexed_intersect_single(x, window);
  ASSERT_TRUE(cut);
  EXPECT_EQ(*cut, (Words{0, 0, 1, 6}));
  EXPECT_EQ(indexed_intersect_single(x, IndexedDagDenseMask::full()), x);
  EXPECT_EQ(indexed_intersect_single(x, IndexedDagDenseMask::empty()), nullptr);
  EXPECT_EQ(indexed_intersect_single(words({0, 8}), window), nullptr);
  // A mask over every word that changes nothing hands back the input.
  EXPECT_EQ(indexed_intersect_single(x, IndexedDagDenseMask::of_words(words(ones))), x);

  IndexedWordsBuilder r;
  indexed_merge_single(r, words({0, 0, 2, 1}), window);
  EXPECT_FALSE(r.shared) << "nothing in the window";
  indexed_merge_single(r, words({0, 0, 3, 2}), window);
  ASSERT_TRUE(r.shared);
  EXPECT_EQ(*r.shared, (Words{0, 0, 1, 2}));
  const SharedWords before = r.shared;
  const Words kept = *before;
  indexed_merge_single(r, x, window);
  EXPECT_EQ(*r.shared, (Words{0, 0, 1, 6}));
  EXPECT_EQ(*before, kept) << "a shared vector is never written";
  indexed_merge_single(r, words({0, 0, 0, 0, 0, 9}), IndexedDagDenseMask::full());
  EXPECT_EQ(*r.shared, (Words{0, 0, 1, 6, 0, 9}));
  const SharedWords same = r.shared;
  indexed_merge_single(r, same, window);
  EXPECT_EQ(r.shared, same);
  indexed_merge_single(r, x, IndexedDagDenseMask::empty());
  EXPECT_EQ(*r.shared, (Words{0, 0, 1, 6, 0, 9}));
}

TEST(IndexedDagMask, ProfileLineCarriesTheCounters) {
  std::mt19937 rng(11);
  Fixture f = random_fixture(rng, 6);
  f.tables.indexed_dag_dense = compute_indexed_dag_dense_tables(f.tables);
  IndexedDagMaskRuntime rt;
  if (!indexed_dag_tables_built(f.tables) || !indexed_dag_mask_applies(f.states)) GTEST_SKIP();
  IndexedDagMaskProfile p;
  (void)indexed_dag_internal(f.tables, f.states, nullptr, {}, rt, &p);
  EXPECT_GT(p.counters.upper_calls, 0u);
  const std::string line = indexed_dag_mask_profile_line(5, p);
  EXPECT_EQ(line.rfind("[quenlor/profile][indexed_dag_mask] total_ns=5 index_ns=", 0), 0u) << line;
  EXPECT_NE(line.find(" memo_max_nonzero_words="), std::string::npos);
}

}  // namespace
}  // namespace quenlor::runtime::static_mask
