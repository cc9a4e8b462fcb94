#include "runtime/static_mask/tables/weight_token_masks.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "quenlor/invariant/env.h"
#include "runtime/static_mask/mask_queue.h"

namespace quenlor::runtime::static_mask {
namespace {

using weight::Weight;

TEST(WeightTokenMasks, DirectLimit) {
  for (const auto& [width, limit] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{
           {10000, 2048}, {4096, 2048}, {4094, 2047}, {100, 50}, {1, 0}, {0, 0}}) {
    EXPECT_EQ(direct_sparse_limit(width), limit) << width;
  }
}

// Under the switch test entries only: the switches by their rules.
TEST(StaticMaskSwitches, ReadOnce) {
  const std::optional<std::string> expect = env::get("QUENLOR_TEST_EXPECT_STATIC_MASK_SWITCHES");
  if (!expect) GTEST_SKIP() << "only under the switch test entries";
  const std::string got = std::string(StaticRebuildSettings::read().direct_sparse_weight_buf_cache ? "on" : "off") + " " +
                          mask_queue_mode_name(StaticHotSwitches::once().queue_mode);
  EXPECT_EQ(got, *expect);
}

struct Vocab {
  std::vector<std::vector<std::uint32_t>> groups;
  TokenMaskCaches caches;
  std::vector<SparseMaskRow> nested;
};

// n internal tokens; token x owns `per(x)` original ids.
template <typename Per>
Vocab vocab(std::uint32_t n, Per per) {
  Vocab v;
  v.groups.resize(n);
  std::vector<std::uint32_t> to_internal;
  for (std::uint32_t x = 0; x < n; ++x) {
    for (std::uint32_t k = 0; k < per(x); ++k) {
      v.groups[x].push_back(static_cast<std::uint32_t>(to_internal.size()));
      to_internal.push_back(x);
    }
  }
  v.nested = compute_buf_masks(v.groups, to_internal, true);
  rebuild_token_mask_derived_caches(v.caches, v.nested, (to_internal.size() - 1) / 32 + 1, false, false, {});
  return v;
}

weight::SharedTokenSet set_of(std::vector<weight::U32Range> ranges) {
  return std::make_shared<const weight::TokenSet>(weight::TokenSet::from_ranges(ranges));
}

TEST(WeightTokenMasks, DirectClassificationAgainstCountedWork) {
  // 3000 internal tokens; every 100th owns 300 ids (heavier than W / 4),
  // the rest one id each.
  const Vocab v = vocab(3000, [](std::uint32_t x) { return x % 100 == 0 ? 300u : 1u; });
  const std::uint64_t width = v.caches.width;
  const std::uint64_t limit = direct_sparse_limit(width);
  const std::vector<std::uint64_t> prefix = direct_sparse_work_prefix(v.caches, v.nested, width);
  ASSERT_EQ(prefix.size(), 3001u);
  std::mt19937 rng(3);
  std::vector<std::pair<TokenSetKey, weight::SharedTokenSet>> finals;
  for (int i = 0; i < 200; ++i) {
    std::vector<weight::U32Range> ranges;
    for (std::uint32_t at = rng() % 500, n = 1 + rng() % 4; n > 0 && at < 3100; --n) {
      const std::uint32_t len = rng() % (i % 2 ? 40 : 400);
      ranges.push_back({at, at + len});
      at += len + 2 + rng() % 700;
    }
    const weight::SharedTokenSet s = set_of(ranges);
    finals.emplace_back(s.get(), s);
  }
  const DirectSparseClassification got = classify_direct_sparse_final_sets(v.caches, v.nested, finals, true);
  std::size_t direct = 0;
  for (const auto& [key, set] : finals) {
    // Brute force: members, and the work of expanding each member.
    std::uint64_t members = 0, work = 0;
    for (const weight::U32Range& r : set->ranges()) {
      for (std::uint64_t x = r.start; x <= r.end; ++x) {
        ++members;
        if (x < 3000) work += 1 + (v.nested[x].size() <= width / 4 ? v.nested[x].size() : width);
      }
    }
    const bool expect_direct = members <= limit && work <= limit;
    EXPECT_EQ(got.direct.contains(key), expect_direct);
    direct += expect_direct;
  }
  EXPECT_GT(direct, 0u);
  EXPECT_LT(direct, finals.size());
  EXPECT_EQ(got.direct.size() + got.fallback.size(), finals.size());
  // Switched off: everything falls back.
  EXPECT_TRUE(classify_direct_sparse_final_sets(v.caches, v.nested, finals, false).direct.empty());
}

TEST(WeightTokenMasks, InventoryDenseRowsAndOutputRows) {
  const Vocab v = vocab(2000, [](std::uint32_t) { return 1u; });
  const std::size_t words = v.caches.internal_token_dense_words();
  StaticMaskTables t;
  auto dwa = std::make_shared<weighted_automata::DWA>();
  dwa->add_state();
  const weight::SharedTokenSet narrow = set_of({{5, 9}});            // one dense word
  const weight::SharedTokenSet wide = set_of({{0, 1999}});           // every word
  const weight::SharedTokenSet final_big = set_of({{100, 1500}});    // not direct: too many members
  const weight::SharedTokenSet accept = set_of({{7, 7}});
  dwa->add_transition(0, 1, 1, Weight::from_per_tsid_shared({{0, narrow}, {1, wide}}));
  dwa->set_final_weight(1, Weight::from_per_tsid_shared({{0, final_big}, {1, narrow}}));
  dwa->set_final_weight(0, Weight::all());
  t.parser_dwa = dwa;
  const Weight accept_weight = Weight::from_per_tsid_shared({{2, accept}});
  t.parser_top_accept[3] = accept_weight;
  t.parser_top_accept[4] = accept_weight;
  t.parser_top_accept_parts[3] = {Weight::empty(), Weight::all()};

  const WeightTokenSetInventory inv = weight_token_set_inventory(t);
  std::vector<TokenSetKey> final_keys;
  for (const auto& [key, set] : inv.final_sets) final_keys.push_back(key);
  EXPECT_EQ(final_keys, (std::vector<TokenSetKey>{final_big.get(), narrow.get(), accept.get()}));
  EXPECT_EQ(inv.transition_sets.size(), 2u);

  const DirectSparseClassification cls = classify_direct_sparse_final_sets(v.caches, v.nested, inv.final_sets, true);
  EXPECT_EQ(cls.direct, (absl::flat_hash_set<TokenSetKey>{narrow.get(), accept.get()}));
  const DenseRowMap dense = dense_token_masks_excluding_direct_final(inv, cls.direct, words);
  // The big final set, and the wide transition set; the narrow one is
  // direct as a final set and too narrow as a transition set.
  EXPECT_EQ(dense.size(), 2u);
  ASSERT_TRUE(dense.contains(final_big.get()));
  ASSERT_TRUE(dense.contains(wide.get()));
  EXPECT_EQ(dense.at(wide.get())->size(), words);

  const WeightTokenBufMasks rows = weight_token_buf_masks(v.caches, cls.fallback, dense);
  ASSERT_EQ(rows.rows.size() + rows.sparse.size(), 1u);
  std::vector<std::uint32_t> expected(v.caches.width, 0);
  for (std::uint32_t x = 100; x <= 1500; ++x) expected[x / 32] |= 1u << (x % 32);
  if (rows.rows.contains(final_big.get())) {
    EXPECT_EQ(rows.rows.at(final_big.get()), expected);
  } else {
    EXPECT_EQ(rows.sparse.at(final_big.get()), dense_buf_to_sparse_entries(expected));
  }
}

}  // namespace
}  // namespace quenlor::runtime::static_mask
