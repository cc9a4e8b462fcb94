// Token-mask caches: every expansion route against the token-by-token
// expansion over random class maps, and the builders' cases.
#include "runtime/constraint/token_masks/token_mask_caches.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "quenlor/artifact_bytes/backing.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/invariant/testing/thrown_message.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "runtime/switches.h"
#include "runtime/tests/token_ids.h"

namespace quenlor::runtime {
namespace {

using test_support::ScopedEnv;
using testing::kNone;

// A class map: internal token -> ascending original ids, each id in at most
// one class, with gaps.
struct ClassMap {
  std::vector<std::vector<std::uint32_t>> groups;
  std::vector<std::uint32_t> original_to_internal;
  std::uint64_t width = 0;
};

// `n` classes over ids below `id_space`; about one id in `gap` is left out;
// `heavy` classes take a large share of the ids.
ClassMap random_class_map(std::mt19937& rng, std::size_t n, std::uint32_t id_space, std::uint32_t gap,
                          std::size_t heavy) {
  ClassMap m;
  m.groups.resize(n);
  m.original_to_internal.assign(id_space, kNone);
  std::uint32_t max_id = 0;
  bool any = false;
  for (std::uint32_t id = 0; id < id_space; ++id) {
    if (gap != 0 && rng() % gap == 0) continue;
    std::size_t t = heavy != 0 && rng() % 3 == 0 ? rng() % heavy : rng() % n;
    m.groups[t].push_back(id);
    m.original_to_internal[id] = static_cast<std::uint32_t>(t);
    max_id = id;
    any = true;
  }
  m.width = any ? max_id / 32 + 1 : 0;
  return m;
}

TokenMaskCaches build(const ClassMap& m) {
  TokenMaskCaches c;
  // The variables the tables below set, by the rules a rebuild reads them.
  const TokenMaskCacheSettings settings = TokenMaskCacheSettings::read();
  const auto nested = compute_buf_masks(m.groups, m.original_to_internal, settings.grouped);
  rebuild_token_mask_derived_caches(c, nested, m.width, false, false, settings);
  return c;
}

std::vector<std::uint32_t> naive(const ClassMap& m, std::span<const std::uint64_t> dense, std::size_t words) {
  std::vector<std::uint32_t> out(words, 0);
  for (std::size_t t = 0; t < m.groups.size(); ++t) {
    if (t / 64 >= dense.size() || ((dense[t / 64] >> (t % 64)) & 1) == 0) continue;
    for (std::uint32_t id : m.groups[t]) out[id / 32] |= 1u << (id % 32);
  }
  return out;
}

// Dense sets of a given density over n tokens.
std::vector<std::uint64_t> random_set(std::mt19937& rng, std::size_t n, double density) {
  std::vector<std::uint64_t> out((n + 63) / 64, 0);
  std::bernoulli_distribution pick(density);
  for (std::size_t t = 0; t < n; ++t) {
    if (pick(rng)) out[t / 64] |= 1ull << (t % 64);
  }
  return out;
}

std::vector<std::uint64_t> full_set(std::size_t n) {
  std::vector<std::uint64_t> out((n + 63) / 64, ~0ull);
  if (n % 64 != 0) out.back() = (1ull << (n % 64)) - 1;
  return out;
}

// Runs of whole words set: exercises prefix spans and sliding rows.
std::vector<std::uint64_t> runs_set(std::mt19937& rng, std::size_t n) {
  std::vector<std::uint64_t> out = random_set(rng, n, 0.1);
  std::size_t w = 0;
  while (w < out.size()) {
    const std::size_t len = 1 + rng() % 40;
    if (rng() % 2 == 0) {
      for (std::size_t i = w; i < std::min(out.size(), w + len); ++i) out[i] = ~0ull;
    }
    w += len;
  }
  if (n % 64 != 0) out.back() &= (1ull << (n % 64)) - 1;
  return out;
}

struct MapCase {
  const char* name;
  std::size_t n;
  std::uint32_t id_space;
  std::uint32_t gap;
  std::size_t heavy;
};

// Small outputs make group routes win; large id spaces (above 65,536) keep
// them sparse; a few heavy classes give heavy rows.
const MapCase kMaps[] = {
    {"dense_small_width", 3000, 9000, 5, 0},
    {"ids_above_65536", 700, 70000, 3, 0},
    {"heavy_classes", 300, 20000, 7, 4},
    {"partial_last_word", 130, 600, 0, 0},
    {"one_token", 1, 50, 2, 0},
};

TEST(TokenMaskExpansion, EveryRouteEqualsTokenByToken) {
  const std::optional<std::string> small_group_settings[] = {std::nullopt, "0"};
  const std::optional<std::string> grouped_settings[] = {" FALSE ", "no"};
  // Every route must have run somewhere in the table.
  DenseToBufStats seen;
  std::uint64_t complement_runs = 0;
  std::size_t sliding_tables = 0;
  for (const auto& small : small_group_settings) {
    for (const auto& grouped : grouped_settings) {
      const ScopedEnv env_small("QUENLOR_SKIP_SMALL_GROUP_MASK_CACHES", small);
      const ScopedEnv env_grouped("QUENLOR_GROUPED_INTERNAL_TOKEN_MASKS", grouped);
      for (const MapCase& mc : kMaps) {
        SCOPED_TRACE(std::string(mc.name) + " small=" + small.value_or("unset") + " grouped=" + *grouped);
        std::mt19937 rng(static_cast<unsigned>(mc.n * 7 + mc.id_space));
        const ClassMap m = random_class_map(rng, mc.n, mc.id_space, mc.gap, mc.heavy);
        const TokenMaskCaches c = build(m);
        sliding_tables += c.giga_word_group_buf_masks.rows();
        ASSERT_EQ(c.internal_token_count(), mc.n);
        ASSERT_EQ(c.quad_group_sparse_masks.size(), small ? mc.n / 4 : 0);
        const std::size_t words = m.width;
        std::vector<std::vector<std::uint64_t>> sets = {std::vector<std::uint64_t>(c.internal_token_dense_words(), 0),
                                                        full_set(mc.n)};
        for (double density : {0.002, 0.05, 0.5, 0.95, 0.995}) sets.push_back(random_set(rng, mc.n, density));
        for (int i = 0; i < 3; ++i) sets.push_back(runs_set(rng, mc.n));
        // Nearly full: a few tokens missing (complement route).
        for (std::size_t missing : {1, 5, 128, 129}) {
          auto s = full_set(mc.n);
          for (std::size_t i = 0; i < missing && i < mc.n; ++i) {
            const std::size_t t = rng() % mc.n;
            s[t / 64] &= ~(1ull << (t % 64));
          }
          sets.push_back(std::move(s));
        }
        // Runs of every sliding span (and 37 = 32 + 4 + 1) from word 1.
        for (std::size_t len : {1, 2, 3, 4, 8, 16, 32, 37}) {
          auto s = random_set(rng, mc.n, 0.01);
          for (std::size_t w = 1; w < std::min(s.size(), 1 + len); ++w) s[w] = ~0ull;
          if (mc.n % 64 != 0) s.back() &= (1ull << (mc.n % 64)) - 1;
          sets.push_back(std::move(s));
        }
        // Missing one aligned byte and one aligned nibble of the first word.
        auto holes = full_set(mc.n);
        holes[0] &= ~((0xFFull << 8) | (0xFull << 36));
        sets.push_back(std::move(holes));
        std::vector<std::uint32_t> noise(words, 0);
        for (auto& w : noise) w = rng() & rng();
        for (std::size_t si = 0; si < sets.size(); ++si) {
          SCOPED_TRACE("set " + std::to_string(si));
          const auto& set = sets[si];
          const auto want = naive(m, set, words);
          std::vector<std::uint32_t> got(words, 0);
          const DenseToBufStats fresh = c.or_internal_dense_to_buf(set, got, true);
          EXPECT_EQ(got, want) << "counting, empty";
          complement_runs += fresh.dense_complement_path_used;
          seen.dense_normal_full_word_hits += fresh.dense_normal_full_word_hits;
          seen.dense_normal_group_complement_hits += fresh.dense_normal_group_complement_hits;
          seen.dense_complement_full_byte_groups += fresh.dense_complement_full_byte_groups;
          seen.dense_complement_full_word_hits += fresh.dense_complement_full_word_hits;
          got.assign(words, 0);
          c.or_internal_dense_to_buf_fast(set, got, true, nullptr);
          EXPECT_EQ(got, want) << "fast, empty";
          // A non-empty destination keeps its bits.
          std::vector<std::uint32_t> want_or(want);
          for (std::size_t w = 0; w < words; ++w) want_or[w] |= noise[w];
          got = noise;
          c.or_internal_dense_to_buf(set, got, false);
          EXPECT_EQ(got, want_or) << "counting, not empty";
          got = noise;
          std::vector<std::uint32_t> scratch;
          c.or_internal_dense_to_buf_fast(set, got, false, &scratch);
          EXPECT_EQ(got, want_or) << "fast with scratch, not empty";
          // A destination wider than the body moves the row-versus-entries
          // tests from prefix differences to sliding rows and single groups.
          const std::size_t wide = 4 * words + 7;
          std::vector<std::uint32_t> want_wide(want_or);
          want_wide.resize(wide, 0x5A5A5A5A);
          got = noise;
          got.resize(wide, 0x5A5A5A5A);
          c.or_internal_dense_to_buf(set, got, false);
          EXPECT_EQ(got, want_wide) << "counting, wide";
          got = noise;
          got.resize(wide, 0x5A5A5A5A);
          c.or_internal_dense_to_buf_fast(set, got, false, &scratch);
          EXPECT_EQ(got, want_wide) << "fast with scratch, wide";
          if (words != 0) {
            got.assign(words, 0xFFFFFFFF);
            c.fill_internal_dense_complement_to_buf(set, got, nullptr);
            EXPECT_EQ(got, want) << "complement";
          }
          // Delta from the previous set, and back again.
          const auto& prev = sets[(si + sets.size() - 1) % sets.size()];
          got = naive(m, prev, words);
          c.apply_internal_dense_delta_to_buf(prev, set, got);
          EXPECT_EQ(got, want) << "delta";
          const DenseDeltaStats none = c.apply_internal_dense_delta_to_buf(set, set, got);
          EXPECT_EQ(got, want) << "delta to itself";
          EXPECT_EQ(none.delta_added_token_iterations + none.delta_removed_token_iterations +
                        none.delta_added_word_group_hits + none.delta_removed_word_group_hits +
                        none.delta_added_byte_group_hits + none.delta_removed_byte_group_hits,
                    0u);
          // The replay predicts what the non-overwriting expansion counted.
          got = noise;
          const DenseToBufStats st = c.or_internal_dense_to_buf(set, got, false);
          std::uint64_t p = 0;
          for (std::uint64_t w : set) p += static_cast<std::uint64_t>(__builtin_popcountll(w));
          if (p < mc.n) {
            EXPECT_EQ(c.internal_dense_buf_replay_cost(set, words, ReplayMode::Plain),
                      st.dense_group_or_sparse_entries + st.dense_normal_sparse_entries);
          }
        }
      }
    }
  }
  EXPECT_GT(complement_runs, 0u);
  EXPECT_GT(seen.dense_normal_full_word_hits, 0u);
  EXPECT_GT(seen.dense_normal_group_complement_hits, 0u);
  EXPECT_GT(seen.dense_complement_full_byte_groups, 0u);
  EXPECT_GT(sliding_tables, 0u);
}

// The rows' words stored little-endian `lead` bytes into artifact bytes and
// viewed there.
DenseBufMaskRows backed_copy(const DenseBufMaskRows& rows, std::size_t lead = 8) {
  std::vector<std::uint8_t> bytes(lead, 0xEE);
  for (std::size_t r = 0; r < rows.rows(); ++r) {
    for (std::uint32_t w : rows.row(r)) artifact_bytes::store_le(bytes, w);
  }
  auto backed = DenseBufMaskRows::from_backed(artifact_bytes::ArtifactBacking::from_vector(std::move(bytes)), lead,
                                              rows.rows(), rows.row_len());
  if (!backed) throw std::runtime_error(backed.error());
  return std::move(*backed);
}

TEST(TokenMaskExpansion, BackedPrefixRowsExpandAsOwnedOnes) {
  for (const MapCase& mc : kMaps) {
    SCOPED_TRACE(mc.name);
    std::mt19937 rng(static_cast<unsigned>(mc.n * 11 + mc.id_space));
    const ClassMap m = random_class_map(rng, mc.n, mc.id_space, mc.gap, mc.heavy);
    const TokenMaskCaches owned = build(m);
    TokenMaskCaches backed = owned;
    backed.word_group_prefix_buf_masks = backed_copy(owned.word_group_prefix_buf_masks);
    ASSERT_EQ(backed.word_group_prefix_buf_masks.storage(), DenseBufMaskRows::Storage::Backed);
    std::vector<std::vector<std::uint64_t>> sets = {full_set(mc.n)};
    for (int i = 0; i < 4; ++i) sets.push_back(runs_set(rng, mc.n));
    for (const auto& set : sets) {
      const auto want = naive(m, set, m.width);
      std::vector<std::uint32_t> got(m.width, 0);
      backed.or_internal_dense_to_buf_fast(set, got, true, nullptr);
      EXPECT_EQ(got, want);
      // The same routes are taken.
      got.assign(m.width, 0);
      const DenseToBufStats from_view = backed.or_internal_dense_to_buf(set, got, true);
      EXPECT_EQ(got, want);
      got.assign(m.width, 0);
      const DenseToBufStats from_owned = owned.or_internal_dense_to_buf(set, got, true);
      EXPECT_EQ(from_view.dense_normal_full_word_hits, from_owned.dense_normal_full_word_hits);
    }
    // The statistics and sliding rows a load recomputes read the view alike.
    TokenMaskCaches rebuilt = backed;
    rebuild_token_mask_cache_stats(rebuilt);
    rebuild_heavy_and_sliding_token_mask_caches(rebuilt, {});
    EXPECT_EQ(rebuilt.all_tokens_buf_mask, owned.all_tokens_buf_mask);
    EXPECT_EQ(rebuilt.giga_word_group_buf_masks.rows(), owned.giga_word_group_buf_masks.rows());
  }
}

TEST(DenseBufMaskRows, BackedRowsAreCheckedAndReadInPlace) {
  std::vector<std::uint8_t> bytes(4 + 4 * 6);
  for (std::uint32_t w = 0; w < 6; ++w) artifact_bytes::store_le_at(bytes.data() + 4 + 4 * w, 0x10203040u + w);
  const auto backing = artifact_bytes::ArtifactBacking::from_vector(bytes);
  auto rows = DenseBufMaskRows::from_backed(backing, 4, 2, 3);
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_EQ(rows->rows(), 2u);
  EXPECT_EQ(rows->row_len(), 3u);
  EXPECT_EQ(rows->row(1).to_vector(), (std::vector<std::uint32_t>{0x10203043u, 0x10203044u, 0x10203045u}));
  EXPECT_EQ(rows->backed()->data(), backing->data() + 4);
  EXPECT_THROW((void)rows->row(2), InternalInvariantViolation);
  // A copy views the same bytes.
  const DenseBufMaskRows copy = *rows;
  EXPECT_EQ(copy.backed()->data(), rows->backed()->data());
  struct Case {
    std::uint64_t start, rows, row_len;
    const char* message;
  };
  const std::uint64_t max = ~std::uint64_t{0};
  const Case cases[] = {
      {2, 1, 3, "backed dense mask range is not u32-aligned"},
      {8, 2, 3, "backed dense mask range is outside artifact"},
      {max, 1, 1, "backed dense mask range overflow"},
      {0, std::uint64_t{1} << 31, std::uint64_t{1} << 31, "backed dense mask byte length overflow"},
      {0, max, 2, "backed dense mask dimensions overflow"},
  };
  for (const Case& k : cases) {
    auto bad = DenseBufMaskRows::from_backed(backing, k.start, k.rows, k.row_len);
    ASSERT_FALSE(bad) << k.message;
    EXPECT_EQ(bad.error(), k.message);
  }
  EXPECT_FALSE(DenseBufMaskRows::from_backed(nullptr, 0, 0, 0));
}

TEST(TokenMaskExpansion, SparseRangesAgainstTokenByToken) {
  std::mt19937 rng(5);
  const ClassMap m = random_class_map(rng, 3000, 70000, 4, 3);
  const TokenMaskCaches c = build(m);
  const auto filter = random_set(rng, 3000, 0.5);
  using Ranges = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  struct Case {
    Ranges ranges;
    bool accepted;
  };
  Ranges many;
  for (std::uint32_t i = 0; i < 2049; ++i) many.push_back({i, i});
  const Case cases[] = {
      {{{0, 10}, {100, 100}, {2990, 5000}}, true},  // tokens past n are ignored
      {{{0, 2047}}, true},
      {{{0, 2048}}, false},  // 2,049 tokens
      {many, false},         // 2,049 ranges
      {{}, true},
  };
  for (const Case& k : cases) {
    std::vector<std::uint64_t> dense(filter.size(), 0);
    Ranges clipped;
    for (auto [s, e] : k.ranges) clipped.push_back({s, std::min<std::uint32_t>(e, 2999)});
    fill_dense_words_from_ranges(dense, clipped);
    for (std::size_t w = 0; w < dense.size(); ++w) dense[w] &= filter[w];
    std::vector<std::uint32_t> got(m.width, 0);
    bool touched = false;
    EXPECT_EQ(c.or_token_ranges_to_buf_sparse(k.ranges, filter, got, touched), k.accepted);
    const auto want = k.accepted ? naive(m, dense, m.width) : std::vector<std::uint32_t>(m.width, 0);
    EXPECT_EQ(got, want);
    EXPECT_EQ(touched, k.accepted && want != std::vector<std::uint32_t>(m.width, 0));
  }
}

// n tokens of one original id each (token t = id t): route choices are
// visible through the statistics.
TokenMaskCaches identity_caches(std::size_t n) {
  ClassMap m;
  for (std::uint32_t t = 0; t < n; ++t) m.groups.push_back({t});
  m.width = n / 32 + 1;
  return build(m);
}

TEST(TokenMaskExpansion, ComplementRouteThresholds) {
  struct Case {
    std::size_t n, set;
    bool complement;
  };
  const Case cases[] = {
      {100, 80, true}, {100, 79, false}, {1000, 872, true}, {1000, 871, false}, {100, 100, false},
  };
  for (const Case& k : cases) {
    const TokenMaskCaches c = identity_caches(k.n);
    std::vector<std::uint64_t> dense(c.internal_token_dense_words(), 0);
    fill_dense_words_from_ranges(dense, std::vector<std::pair<std::uint32_t, std::uint32_t>>{
                                            {0, static_cast<std::uint32_t>(k.set - 1)}});
    std::vector<std::uint32_t> dst(c.width, 0);
    EXPECT_EQ(c.or_internal_dense_to_buf(dense, dst, true).dense_complement_path_used, k.complement)
        << k.n << " " << k.set;
    dst.assign(c.width, 0);
    EXPECT_FALSE(c.or_internal_dense_to_buf(dense, dst, false).dense_complement_path_used);
  }
}

TEST(TokenMaskCaches, EntriesAndBlocks) {
  struct Case {
    std::vector<std::uint32_t> ids;
    SparseMaskRow entries;
  };
  const Case cases[] = {
      {{33, 1, 32}, {{0, 2}, {1, 3}}},
      {{1, 33, 2}, {{0, 6}, {1, 2}}},
      {{1, 33, 32}, {{0, 2}, {1, 3}}},
      {{5, 5}, {{0, 32}}},
      {{}, {}},
  };
  for (const Case& k : cases) EXPECT_EQ(build_internal_token_buf_mask(k.ids), k.entries);
  EXPECT_EQ(build_internal_token_buf_mask(std::vector<std::uint32_t>{2097151}), (SparseMaskRow{{65535, 1u << 31}}));
  // The failure names the first unmaskable id in list order, also when the
  // list leaves word order before or after it.
  const std::pair<std::vector<std::uint32_t>, std::string> unmaskable[] = {
      {{3, 2097152}, "2097152"},
      {{40, 1, 2097153, 2097152}, "2097153"},
      {{2097160, 5, 2097152}, "2097160"},
      {{3, 2097155, 2097152}, "2097155"},
  };
  for (const auto& [ids, named] : unmaskable) {
    const std::string thrown = test_support::thrown_message<CompilationResourceLimit>([&] {
      build_internal_token_buf_mask(ids);
    });
    EXPECT_NE(thrown.find("token id " + named + " "), std::string::npos) << thrown;
  }
  EXPECT_EQ(dense_buf_to_sparse_entries(std::vector<std::uint32_t>{0, 5, 0, 8}), (SparseMaskRow{{1, 5}, {3, 8}}));
  EXPECT_EQ(compute_sparse_entry_prefix({}), std::vector<std::uint64_t>{0});

  // The scan path reads the map, the grouped path the groups.
  const std::vector<std::vector<std::uint32_t>> groups = {{5}};
  const std::vector<std::uint32_t> map = {kNone, kNone, kNone, kNone, kNone, kNone, kNone, 0};
  struct Switch {
    std::optional<std::string> value;
    std::uint32_t bits;
  };
  for (const Switch& s : {Switch{" FALSE ", 1u << 7}, Switch{"0", 1u << 7}, Switch{"no", 1u << 5},
                          Switch{std::nullopt, 1u << 5}}) {
    const ScopedEnv env("QUENLOR_GROUPED_INTERNAL_TOKEN_MASKS", s.value);
    EXPECT_EQ(compute_buf_masks(groups, map, TokenMaskCacheSettings::read().grouped), (std::vector<SparseMaskRow>{{{0, s.bits}}})) << s.value.value_or("unset");
  }

  const ScopedEnv small("QUENLOR_SKIP_SMALL_GROUP_MASK_CACHES", " FALSE ");
  const TokenMaskCaches c = identity_caches(130);
  EXPECT_EQ(c.word_group_sparse_masks.size(), 3u);
  EXPECT_EQ(c.byte_group_sparse_masks.size(), 16u);
  EXPECT_EQ(c.quad_group_sparse_masks.size(), 32u);
  EXPECT_EQ(c.word_group_buf_op_costs, (std::vector<std::uint64_t>{64, 64, 2}));
  EXPECT_EQ(c.word_group_sparse_masks[2], (SparseMaskRow{{4, 3}}));
  EXPECT_EQ(c.word_group_sparse_prefix_entries, (std::vector<std::uint64_t>{0, 2, 4, 5}));
  // Groups 0, 1 and 2 over 5 output words: sliding pair rows exist.
  EXPECT_EQ(c.pair_word_group_buf_masks.rows(), 2u);
  EXPECT_EQ(c.quad_word_group_buf_masks.rows(), 0u);
}

TEST(TokenMaskCaches, CostsAndHeavyRows) {
  // W = 100; tokens with 30, 5 and 20 entries (one id per output word).
  ClassMap m;
  std::uint32_t word = 0;
  for (std::size_t count : {30, 5, 20}) {
    m.groups.emplace_back();
    for (std::size_t i = 0; i < count; ++i) m.groups.back().push_back(32 * word++);
  }
  m.width = 100;
  const TokenMaskCaches c = build(m);
  EXPECT_EQ(c.internal_token_buf_op_costs, (std::vector<std::uint64_t>{100, 5, 20}));
  EXPECT_EQ(c.total_internal_buf_cost, 125u);
  EXPECT_EQ(c.heavy_total_cost, 100u);
  EXPECT_EQ(c.heavy_token_indices, std::vector<std::uint64_t>{0});
  EXPECT_EQ(c.light_avg_cost_x256, 3200u);
  ASSERT_TRUE(c.heavy_token_dense_masks[0].has_value());
  EXPECT_EQ(c.heavy_token_dense_masks[0]->size(), 100u);

  // The threshold is W / 4: with W = 8 two entries are light, three heavy;
  // with W = 3 every token with an entry is heavy.
  struct Heavy {
    std::uint64_t width;
    std::vector<std::size_t> counts;
    std::vector<bool> heavy;
  };
  for (const Heavy& h : {Heavy{8, {2, 3}, {false, true}}, Heavy{3, {0, 1}, {false, true}}}) {
    std::vector<SparseMaskRow> nested;
    for (std::size_t count : h.counts) {
      nested.emplace_back();
      for (std::size_t i = 0; i < count; ++i) nested.back().push_back({static_cast<std::uint16_t>(i), 1});
    }
    TokenMaskCaches caches;
    caches.width = h.width;
    const auto rows = compute_heavy_token_dense_masks(caches, nested);
    ASSERT_EQ(rows.size(), h.heavy.size());
    for (std::size_t t = 0; t < rows.size(); ++t) EXPECT_EQ(rows[t].has_value(), h.heavy[t]) << h.width << " " << t;
  }
  // No token in the body: nothing heavy, whatever the counts.
  TokenMaskCaches empty;
  EXPECT_TRUE(compute_heavy_token_dense_masks(empty, {{{0, 1}, {1, 1}}}).empty());
}

TEST(TokenMaskCaches, PrefixRowForms) {
  // 131,071 words in all keep one allocation per row; one more is flat.
  TokenMaskCaches rows_form;
  rebuild_token_mask_derived_caches(rows_form, {}, 131071, false, false, {});
  EXPECT_EQ(rows_form.word_group_prefix_buf_masks.storage(), DenseBufMaskRows::Storage::Rows);
  EXPECT_EQ(rows_form.word_group_prefix_buf_masks.rows(), 1u);
  EXPECT_EQ(rows_form.all_tokens_buf_mask, std::vector<std::uint32_t>(131071, 0));
  EXPECT_EQ(rows_form.total_internal_buf_cost, 0u);

  const std::vector<SparseMaskRow> one = {{{65535, 1u << 31}}};
  TokenMaskCaches flat_form;
  rebuild_token_mask_derived_caches(flat_form, one, 65536, false, false, {});
  EXPECT_EQ(flat_form.word_group_prefix_buf_masks.storage(), DenseBufMaskRows::Storage::Flat);
  ASSERT_EQ(flat_form.word_group_prefix_buf_masks.rows(), 2u);
  auto last = flat_form.word_group_prefix_buf_masks.row(1);
  EXPECT_EQ(last[65535], 1u << 31);
  EXPECT_EQ(std::vector<std::uint32_t>(last.begin(), last.end()), flat_form.all_tokens_buf_mask);
  EXPECT_THROW(flat_form.word_group_prefix_buf_masks.row(2), InternalInvariantViolation);
}

TEST(TokenMaskCaches, CostEstimates) {
  const TokenMaskCaches c = identity_caches(100);  // W = 4, one entry per token
  using Ranges = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  auto set_of = [&](const Ranges& ranges) {
    std::vector<std::uint64_t> dense(c.internal_token_dense_words(), 0);
    fill_dense_words_from_ranges(dense, ranges);
    return dense;
  };
  EXPECT_EQ(c.estimate_internal_dense_to_buf_cost(set_of({{0, 99}})), 4u);
  EXPECT_EQ(c.estimate_internal_dense_to_buf_cost(set_of({})), 0u);
  EXPECT_EQ(c.internal_dense_buf_replay_cost(set_of({}), 4, ReplayMode::Plain), 0u);
  // One token missing: all tokens (W) plus clearing that one.
  EXPECT_EQ(c.estimate_internal_dense_to_buf_cost(set_of({{0, 40}, {42, 99}})), 5u);
  // Scattered tokens: the estimate and the replay both sum token costs.
  const auto scattered = set_of({{1, 1}, {3, 3}, {70, 70}, {90, 92}});
  EXPECT_EQ(c.estimate_internal_dense_to_buf_cost(scattered), 6u);
  EXPECT_EQ(c.internal_dense_buf_replay_cost(scattered, 4, ReplayMode::Plain), 6u);
}

// Three word groups whose merged entries number `counts` (W = 40).
std::vector<SparseMaskRow> groups_with_entries(std::array<std::uint16_t, 3> counts) {
  std::vector<SparseMaskRow> nested(130);
  for (std::size_t g = 0; g < 3; ++g) {
    for (std::uint16_t e = 0; e < counts[g]; ++e) nested[g * 64].push_back({static_cast<std::uint16_t>(g * 12 + e), 1});
  }
  return nested;
}

TEST(TokenMaskCaches, LoadTimeRebuilds) {
  struct Case {
    std::array<std::uint16_t, 3> counts;
    bool prefix_entries_known;
    std::size_t pair_rows;
  };
  // A window of two groups with 12 entries beats a quarter row (10).
  for (const Case& k : {Case{{4, 5, 7}, true, 2}, Case{{4, 5, 7}, false, 2}, Case{{4, 5, 5}, true, 0}}) {
    const auto nested = groups_with_entries(k.counts);
    TokenMaskCaches built;
    rebuild_token_mask_derived_caches(built, nested, 40, false, false, {});
    ASSERT_EQ(built.pair_word_group_buf_masks.rows(), 2u);
    TokenMaskCaches loaded = built;
    loaded.pair_word_group_buf_masks = {};
    loaded.heavy_token_dense_masks.clear();
    if (!k.prefix_entries_known) loaded.word_group_sparse_prefix_entries.clear();
    rebuild_heavy_and_sliding_token_mask_caches(loaded, nested);
    EXPECT_EQ(loaded.pair_word_group_buf_masks.rows(), k.pair_rows);
    EXPECT_EQ(loaded.quad_word_group_buf_masks.rows(), 0u);
    if (k.pair_rows != 0) {
      for (std::size_t i = 0; i < 2; ++i) {
        auto got = loaded.pair_word_group_buf_masks.row(i);
        auto want = built.pair_word_group_buf_masks.row(i);
        EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin(), want.end()));
      }
    }
    // Statistics recomputed from the installed tables match the build's.
    loaded.all_tokens_buf_mask.clear();
    loaded.internal_token_buf_op_costs.clear();
    loaded.total_internal_buf_cost = 0;
    rebuild_token_mask_cache_stats(loaded);
    EXPECT_EQ(loaded.all_tokens_buf_mask, built.all_tokens_buf_mask);
    EXPECT_EQ(loaded.internal_token_buf_op_costs, built.internal_token_buf_op_costs);
    EXPECT_EQ(loaded.total_internal_buf_cost, built.total_internal_buf_cost);
    EXPECT_EQ(loaded.word_group_sparse_prefix_entries, built.word_group_sparse_prefix_entries);
  }
}

TEST(TokenMaskCaches, DenseWordsFromRanges) {
  using Ranges = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  std::vector<std::uint64_t> words(2, 0);
  fill_dense_words_from_ranges(words, Ranges{{60, 200}});
  EXPECT_EQ(words, (std::vector<std::uint64_t>{0xFull << 60, ~0ull}));
  words.assign(2, 0);
  fill_dense_words_from_ranges(words, Ranges{{130, 140}});
  EXPECT_EQ(words, (std::vector<std::uint64_t>{0, 0}));
  EXPECT_TRUE(token_set_dense_word_spans_at_least(Ranges{{0, 63}, {64, 64}}, 2, 2));
  EXPECT_TRUE(token_set_dense_word_spans_at_least(Ranges{{0, 10}, {20, 30}}, 2, 2));
  EXPECT_FALSE(token_set_dense_word_spans_at_least(Ranges{{0, 10}}, 2, 2));
  EXPECT_TRUE(token_set_dense_word_spans_at_least(Ranges{}, 0, 0));
}

}  // namespace
}  // namespace quenlor::runtime
