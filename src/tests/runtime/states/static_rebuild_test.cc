// The static runtime-cache rebuild on a compiled constraint paired with
// hand-assembled mask tables: the caches it builds agree with brute-force
// expansions of the weights' token sets, the walk reads the same mask
// through them, one thread gives the same fields, a second rebuild reuses
// the parser caches, and the profile lines print under their switches.
#include "runtime/static_mask/tables/rebuild.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <algorithm>
#include <map>
#include <numeric>
#include <random>
#include <string>

#include <oneapi/tbb/task_arena.h>

#include "compiler/import/source_import.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/invariant/testing/violation_text.h"
#include "runtime/commit/initial_commit_priming.h"
#include "runtime/constraint/token_masks/token_mask_prebuild.h"
#include "runtime/static_mask/constraint_queries.h"
#include "runtime/static_mask/packed/packed_dense_masks.h"
#include "runtime/static_mask/packed/packed_non_dwa_weights.h"
#include "quenlor/weight/pooled_codec.h"
#include "runtime/static_mask/single_path.h"
#include "runtime/static_mask/queue_walk.h"
#include "runtime/static_mask/tests/static_fixture.h"
#include "runtime/static_mask/tables/weight_token_masks.h"
#include "runtime/switches.h"
#include "runtime/constraint/token_space.h"
#include "quenlor/constraint.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "tests/runtime/dynamic_compile_fixture.h"

namespace quenlor::runtime::static_mask {
namespace {

using fixture::kTokens;

// Ids 0 .. kTokens - 1, one original token per internal token.
Constraint compiled_constraint() {
  std::vector<std::pair<std::uint32_t, std::string>> tokens;
  for (std::uint32_t i = 0; i < kTokens; ++i) tokens.emplace_back(i, std::string{char('a' + i % 26), char('a' + i / 26)});
  const vocab::Vocab vocab = vocab::Vocab::create(tokens);
  Constraint c = test_fixtures::compile_dynamic_fixture("start: A+\nA: /[a-z]+/\n", vocab,
                                                        glr::GlrTableConstruction::ExperimentalCoreMerged)
                     .primary();
  for (std::uint32_t i = 0; i < kTokens; ++i) c.static_tables.internal_token_to_tokens.push_back({i});
  return c;
}

// The set's tokens as dense words: every bit of the words, also the tail
// past the last internal token (the accumulators never carry those).
Words brute_dense(const weight::TokenSet& set, std::uint64_t limit = (kTokens + 63) / 64 * 64) {
  Words w((kTokens + 63) / 64, 0);
  for (const weight::U32Range& r : set.ranges()) {
    for (std::uint64_t t = r.start; t <= r.end && t < limit; ++t) w[t / 64] |= std::uint64_t{1} << (t % 64);
  }
  return w;
}

// With one original id per internal token, the caller's row is the dense
// set read as u32 words.
std::vector<std::uint32_t> brute_row(const weight::TokenSet& set, std::size_t width) {
  std::vector<std::uint32_t> row(width, 0);
  const Words d = brute_dense(set, kTokens);
  for (std::uint32_t t = 0; t < kTokens; ++t) {
    if ((d[t / 64] >> (t % 64)) & 1) row[t / 32] |= 1u << (t % 32);
  }
  return row;
}

std::map<const void*, Words> dense_contents(const DenseRowMap& m) {
  std::map<const void*, Words> out;
  for (const auto& [k, v] : m) out[k] = *v;
  return out;
}

void expect_same_fields(const StaticMaskTables& a, const StaticMaskTables& b, const Constraint& ca,
                        const Constraint& cb) {
  EXPECT_EQ(dense_contents(a.weight_token_dense_masks), dense_contents(b.weight_token_dense_masks));
  EXPECT_EQ(a.internal_token_dense_words, b.internal_token_dense_words);
  EXPECT_EQ(a.direct_sparse_weight_token_sets, b.direct_sparse_weight_token_sets);
  EXPECT_EQ(a.weight_token_buf_masks, b.weight_token_buf_masks);
  EXPECT_EQ(a.weight_token_sparse_buf_masks, b.weight_token_sparse_buf_masks);
  EXPECT_EQ(*a.seed_universe_dense, *b.seed_universe_dense);
  EXPECT_EQ(a.seed_terminal_dense.size(), b.seed_terminal_dense.size());
  for (const auto& [k, v] : a.seed_terminal_dense) {
    ASSERT_TRUE(b.seed_terminal_dense.contains(k));
    EXPECT_EQ(*v, *b.seed_terminal_dense.at(k));
  }
  EXPECT_EQ(a.state_internal_tsid_offsets, b.state_internal_tsid_offsets);
  EXPECT_EQ(a.state_internal_tsids, b.state_internal_tsids);
  EXPECT_EQ(a.packed_dwa_token_dense_masks.token_set_ids, b.packed_dwa_token_dense_masks.token_set_ids);
  EXPECT_EQ(*a.packed_dwa_token_dense_masks.rows, *b.packed_dwa_token_dense_masks.rows);
  EXPECT_EQ(ca.static_tables.token_mask_caches.all_tokens_buf_mask, cb.static_tables.token_mask_caches.all_tokens_buf_mask);
  EXPECT_EQ(ca.static_tables.token_mask_caches.internal_token_buf_flat, cb.static_tables.token_mask_caches.internal_token_buf_flat);
  EXPECT_EQ(ca.static_tables.terminal_live_states, cb.static_tables.terminal_live_states);
}

struct Pair {
  Constraint constraint;
  fixture::Fixture f;
};

Pair random_pair(std::mt19937& rng, const Constraint& base, bool packed) {
  Pair p{base, fixture::random_fixture(rng, 4 + rng() % 30)};
  StaticMaskTables& t = p.f.tables;
  // The rebuild derives these; the fixture's guesses are dropped.
  t.weight_token_dense_masks.clear();
  t.internal_token_dense_words = 0;
  t.seed_universe_dense = std::make_shared<const Words>();
  t.seed_terminal_dense.clear();
  for (std::uint32_t g = 0; g < fixture::kTerminals; ++g) {
    if (rng() % 3 != 0) t.possible_match_weights[g] = fixture::random_weight(rng);
  }
  t.internal_tsid_to_states = {{0, 2}, {1}, {2}};  // TSID 3 keys the table itself
  if (packed) {
    auto built = weighted_automata::PackedRuntimeDwa::from_dwa(*t.parser_dwa);
    if (!built) throw std::runtime_error(built.error());
    t.packed_parser_dwa = std::make_shared<const weighted_automata::PackedRuntimeDwa>(std::move(*built));
  }
  return p;
}

TEST(StaticRebuild, CachesAgreeWithTheWeightsAndTheWalk) {
  const Constraint base = compiled_constraint();
  std::mt19937 rng(6510);
  for (int round = 0; round < 24; ++round) {
    const bool packed = round % 3 == 2;
    Pair p = random_pair(rng, base, packed);
    StaticMaskTables& t = p.f.tables;
    rebuild_static_runtime_caches(p.constraint, t);
    const Constraint& c = p.constraint;
    const std::size_t width = c.static_tables.token_mask_caches.width;
    ASSERT_EQ(width, (kTokens - 1) / 32 + 1);
    ASSERT_EQ(t.internal_token_dense_words, (kTokens + 63) / 64);
    EXPECT_TRUE(c.parser_runtime_caches_prebuilt);
    EXPECT_EQ(t.dwa_fast_transitions.has_value(), !packed);

    // Every dense row is its set; every final set is served one way.
    for (const auto& [key, words] : t.weight_token_dense_masks) EXPECT_EQ(*words, brute_dense(*key));
    for (const auto& [key, set] : weight_token_set_inventory(t).final_sets) {
      const bool direct = t.direct_sparse_weight_token_sets.contains(key);
      const auto row = t.weight_token_buf_masks.find(key);
      const auto sparse = t.weight_token_sparse_buf_masks.find(key);
      EXPECT_LE(int(direct) + int(row != t.weight_token_buf_masks.end()) +
                    int(sparse != t.weight_token_sparse_buf_masks.end()),
                1);
      const std::vector<std::uint32_t> expected = brute_row(*set, width);
      if (row != t.weight_token_buf_masks.end()) EXPECT_EQ(row->second, expected);
      if (sparse != t.weight_token_sparse_buf_masks.end()) {
        std::vector<std::uint32_t> from_sparse(width, 0);
        for (const SparseMaskEntry& e : sparse->second) from_sparse[e.word] |= e.bits;
        EXPECT_EQ(from_sparse, expected);
      }
      if (!direct && row == t.weight_token_buf_masks.end() && sparse == t.weight_token_sparse_buf_masks.end()) {
        EXPECT_EQ(expected, std::vector<std::uint32_t>(width, 0));  // only an empty expansion goes uncached
      }
    }

    // Seeds: TSIDs 0 to 2 merge into their lexer states, TSID 3 keys itself.
    Words universe((kTokens + 63) / 64, ~std::uint64_t{0});
    universe.back() = (std::uint64_t{1} << (kTokens % 64)) - 1;
    EXPECT_EQ(*t.seed_universe_dense, universe);
    std::map<std::pair<std::uint32_t, std::uint32_t>, Words> expected_seeds;
    for (const auto& [terminal, w] : t.possible_match_weights) {
      for (std::uint32_t tsid = 0; tsid < fixture::kTsids; ++tsid) {
        const weight::SharedTokenSet* set = w.token_set_for_tsid_ref(tsid);
        if (w.is_full() || set == nullptr) continue;
        const std::vector<std::uint32_t> keys =
            tsid < t.internal_tsid_to_states.size() ? t.internal_tsid_to_states[tsid] : std::vector{tsid};
        for (const std::uint32_t k : keys) {
          Words& slot = expected_seeds[{k, terminal}];
          slot.resize(universe.size(), 0);
          const Words d = brute_dense(**set);
          for (std::size_t i = 0; i < d.size(); ++i) slot[i] |= d[i];
        }
      }
    }
    ASSERT_EQ(t.seed_terminal_dense.size(), expected_seeds.size());
    for (const auto& [k, words] : expected_seeds) EXPECT_EQ(*t.seed_terminal_dense.at(k), words);

    // Packed rows: exactly the wide transition sets, each its dense words.
    if (packed) {
      const auto& cache = t.packed_dwa_token_dense_masks;
      const auto& dwa = *t.packed_parser_dwa;
      ASSERT_EQ(cache.row_by_token_set.size(), dwa.token_set_count());
      for (const std::uint32_t id : dwa.transition_token_set_ids()) {
        const auto view = dwa.token_set(id);
        ASSERT_TRUE(view);
        const bool wide = view->word_spans() >= packed_dense_min_word_spans(cache.words_per_row);
        ASSERT_EQ(!cache.row(id).empty(), wide) << id;
        if (wide) {
          EXPECT_EQ(Words(cache.row(id).begin(), cache.row(id).end()),
                    brute_dense(weight::TokenSet::from_ranges(view->to_ranges())));
        }
      }
    }

    // The walk reads the same mask through the rebuilt rows as through the
    // weights alone, and its expansion is the dense set.
    StaticMaskTables plain = t;
    plain.weight_token_dense_masks.clear();
    plain.dwa_fast_transitions.reset();
    const Words walked = walk_static_queue(t, p.f.states, MaskQueueMode::DepthMerge).dense;
    EXPECT_EQ(walked, walk_static_queue(plain, p.f.states, MaskQueueMode::DepthMerge).dense) << round;
    std::vector<std::uint32_t> body(width, 0);
    fill_static_queue_mask(t, c.static_tables.token_mask_caches, p.f.states, MaskQueueMode::DepthMerge, body);
    for (std::uint32_t tok = 0; tok < kTokens; ++tok) {
      ASSERT_EQ((body[tok / 32] >> (tok % 32)) & 1, (walked[tok / 64] >> (tok % 64)) & 1) << tok;
    }

    // One thread: the same fields.
    Pair one = random_pair(rng, base, packed);
    one.f.tables = p.f.tables;  // same weights; derived fields reset below
    one.f.tables.weight_token_dense_masks.clear();
    one.f.tables.direct_sparse_weight_token_sets.clear();
    one.f.tables.weight_token_buf_masks.clear();
    one.f.tables.weight_token_sparse_buf_masks.clear();
    one.f.tables.dwa_fast_transitions.reset();
    one.f.tables.seed_universe_dense = std::make_shared<const Words>();
    one.f.tables.seed_terminal_dense.clear();
    one.f.tables.seed_terminal_dense_fallback = std::make_shared<SeedTerminalFallbackCache>();
    one.f.tables.state_internal_tsid_offsets = p.f.tables.state_internal_tsid_offsets;
    tbb::task_arena(1).execute([&] { rebuild_static_runtime_caches(one.constraint, one.f.tables); });
    expect_same_fields(one.f.tables, t, one.constraint, c);
  }
}

TEST(StaticRebuild, SecondRebuildReusesParserCachesAndKeepsSeeds) {
  const Constraint base = compiled_constraint();
  std::mt19937 rng(65101);
  Pair p = random_pair(rng, base, false);
  StaticMaskTables& t = p.f.tables;
  rebuild_static_runtime_caches(p.constraint, t);
  ASSERT_FALSE(t.weight_token_dense_masks.empty());
  std::vector<const Words*> rows;
  for (const auto& [k, v] : t.weight_token_dense_masks) rows.push_back(v.get());
  const FastDwaTransitionRow* fast_row = t.dwa_fast_transitions->row(0);
  const SharedWords universe = t.seed_universe_dense;
  t.seed_terminal_dense_fallback->entries[{9, 9}] = universe;

  const test_support::ScopedEnv profile("QUENLOR_PROFILE_COMPILE_SUMMARY", "");
  ::testing::internal::CaptureStderr();
  rebuild_static_runtime_caches(p.constraint, t);
  const std::string err = ::testing::internal::GetCapturedStderr();
  for (const auto& [k, v] : t.weight_token_dense_masks) {
    EXPECT_NE(std::find(rows.begin(), rows.end(), v.get()), rows.end());
  }
  EXPECT_EQ(t.dwa_fast_transitions->row(0), fast_row);
  EXPECT_NE(err.find("weight_buf_ms=0.000"), std::string::npos) << err;
  EXPECT_NE(err.find("dense_token_masks_ms=0.000"), std::string::npos) << err;
  // Seeds of the right length are kept, the fallback cache with them.
  EXPECT_EQ(t.seed_universe_dense, universe);
  EXPECT_EQ(t.seed_terminal_dense_fallback->entries.size(), 1u);
}

TEST(StaticRebuild, ProfileLinesUnderTheirSwitches) {
  const Constraint base = compiled_constraint();
  std::mt19937 rng(65102);
  struct Case {
    const char* variable;
    bool packed_line;
  };
  for (const Case& k : {Case{"QUENLOR_PROFILE_COMPILE_SUMMARY", false}, Case{"QUENLOR_PROFILE_COMPILE", true}}) {
    Pair p = random_pair(rng, base, /*packed=*/true);
    const test_support::ScopedEnv profile(k.variable, "");
    ::testing::internal::CaptureStderr();
    rebuild_static_runtime_caches(p.constraint, p.f.tables);
    const std::string err = ::testing::internal::GetCapturedStderr();
    for (const char* tag : {"[scoped_ignore_only_tokens] terminals=0", "[wide_frontier_acceptance] summaries=0",
                            "[runtime_finalize_guarded_split] guarded_index_ms=", "[runtime_finalize_derived] pair_ms=",
                            "dynamic_mask_vocab_ms=0.000 dynamic_mask_vocab_reused=false"}) {
      EXPECT_NE(err.find(tag), std::string::npos) << k.variable << " " << tag << "\n" << err;
    }
    EXPECT_EQ(err.find("[packed_dwa_dense_weight_masks]") != std::string::npos, k.packed_line) << err;
    EXPECT_EQ(err.find("[packed_final_masks]"), std::string::npos);
  }
  Pair quiet = random_pair(rng, base, true);
  ::testing::internal::CaptureStderr();
  rebuild_static_runtime_caches(quiet.constraint, quiet.f.tables);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// A composed constraint under the exact-overlay experiment gets its
// scoped-ignore tokens from the rebuild (here from the LR table's skip
// terminals): every two-letter token is one match of /[a-z]+/, and no
// token is the one-letter rest of another.
TEST(StaticRebuild, ScopedIgnoreTokensOfAComposedConstraint) {
  const Constraint base = compiled_constraint();
  std::mt19937 rng(65116);
  const auto named = std::find(base.terminal_display_names.begin(), base.terminal_display_names.end(), "A");
  ASSERT_NE(named, base.terminal_display_names.end());
  const auto letters = static_cast<std::uint32_t>(named - base.terminal_display_names.begin());
  Pair p = random_pair(rng, base, false);
  p.constraint.table.table->skip_terminals = {letters};
  p.constraint.composition.static_dynamic_overlay.emplace();
  std::string err;
  {
    const test_support::ScopedEnv exact_overlay("QUENLOR_EXPERIMENT_SCOPED_IGNORE_EXACT_OVERLAY", "");
    const test_support::ScopedEnv profile("QUENLOR_PROFILE_COMPILE", "");
    ::testing::internal::CaptureStderr();
    rebuild_static_runtime_caches(p.constraint, p.f.tables);
    err = ::testing::internal::GetCapturedStderr();
  }
  std::vector<std::uint32_t> all(kTokens);
  std::iota(all.begin(), all.end(), 0u);
  ASSERT_EQ(p.constraint.static_tables.scoped_ignore_only_tokens.size(), 1u);
  EXPECT_EQ(p.constraint.static_tables.scoped_ignore_only_tokens[0].first, letters);
  EXPECT_EQ(p.constraint.static_tables.scoped_ignore_only_tokens[0].second, all);
  EXPECT_TRUE(p.constraint.static_tables.scoped_ignore_prefix_fusions.empty());
  EXPECT_NE(err.find("[scoped_ignore_only_tokens] terminals=1 tokens=" + std::to_string(kTokens) + " fusions=0"),
            std::string::npos)
      << err;
  // Without the switch the next rebuild drops them.
  rebuild_static_runtime_caches(p.constraint, p.f.tables);
  EXPECT_TRUE(p.constraint.static_tables.scoped_ignore_only_tokens.empty());
}

TEST(StaticRebuild, NeitherParserStops) {
  Constraint c;
  StaticMaskTables t;
  const std::string thrown = test_support::violation_text([&] { rebuild_static_runtime_caches(c, t); });
  EXPECT_NE(thrown.find("LR CONSTRAINT TABLE MUTATION IS FORBIDDEN: this parser has no retained LR table"),
            std::string::npos)
      << thrown;
}

TEST(PackedDenseMasks, ThresholdAndAssemblyChecks) {
  EXPECT_EQ(packed_dense_min_word_spans(3), 16u);
  EXPECT_EQ(packed_dense_min_word_spans(5), 20u);
  EXPECT_EQ(packed_dense_min_word_spans(UINT64_MAX / 2), UINT64_MAX);
  using Rows = std::vector<std::pair<std::uint32_t, std::vector<std::uint64_t>>>;
  struct Case {
    Rows rows;
    std::uint64_t max_rows;
    const char* error;
  };
  const std::vector<Case> cases = {
      {{{3, {1, 2}}, {1, {3, 4}}}, 8, nullptr},
      {{{4, {1, 2}}}, 8, "packed DWA dense-mask token-set id 4 out of bounds"},
      {{{1, {1, 2}}, {1, {1, 2}}}, 8, "duplicate packed DWA dense-mask token-set id 1"},
      {{{1, {1, 2, 3}}}, 8, "packed DWA dense-mask row has 3 words; expected 2"},
      {{{1, {1, 2}}, {2, {1, 2}}}, 1, "too many packed DWA dense-mask rows"},
  };
  for (const Case& k : cases) {
    auto got = assemble_packed_dwa_dense_masks(k.rows, 4, 2, k.max_rows);
    if (k.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), k.error);
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(got->row_by_token_set, (std::vector<std::uint32_t>{0xFFFFFFFF, 0, 0xFFFFFFFF, 1}));
    EXPECT_EQ(got->token_set_ids, (std::vector<std::uint32_t>{1, 3}));
    EXPECT_EQ(*got->rows, (Words{3, 4, 1, 2}));
    EXPECT_EQ(Words(got->row(3).begin(), got->row(3).end()), (Words{1, 2}));
    EXPECT_TRUE(got->row(2).empty());
  }
}

TEST(PackedDenseMasks, FromFlatChecksTheSlabAndTheIds) {
  auto got = PackedDwaDenseWeightMaskCache::from_flat(4, 2, {1, 3}, {5, 6, 7, 8});
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->row_by_token_set, (std::vector<std::uint32_t>{0xFFFFFFFF, 0, 0xFFFFFFFF, 1}));
  EXPECT_EQ(Words(got->row(3).begin(), got->row(3).end()), (Words{7, 8}));
  EXPECT_TRUE(got->row(0).empty());
  struct Case {
    std::vector<std::uint32_t> ids;
    Words words;
    const char* error;
  };
  const Case cases[] = {
      {{1, 1}, {1, 2, 3, 4}, "duplicate packed DWA dense-mask token-set id 1"},
      {{4}, {1, 2}, "packed DWA dense-mask token-set id 4 out of bounds"},
      {{1, 2}, {1, 2, 3}, "packed DWA dense-mask slab has 3 words for 2 rows of width 2"},
  };
  for (const Case& k : cases) {
    auto r = PackedDwaDenseWeightMaskCache::from_flat(4, 2, k.ids, k.words);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), k.error);
  }
  // Rows keep the order they come in.
  auto unsorted = PackedDwaDenseWeightMaskCache::from_flat(4, 2, {3, 1}, {1, 2, 3, 4});
  ASSERT_TRUE(unsorted);
  EXPECT_EQ(Words(unsorted->row(1).begin(), unsorted->row(1).end()), (Words{3, 4}));
}

TEST(SeedDenseMasks, ClassesMergeAndTsidsBeyondTheTableKeyThemselves) {
  StaticMaskTables t;
  // TSIDs 5 to 7 over a table of 6 classes: class 5's states merge, 6 and 7
  // are keys of their own. Class 4 and 5 share lexer state 9.
  t.internal_tsid_to_states = {{}, {}, {}, {}, {9}, {9, 10}};
  std::vector<std::pair<std::uint32_t, weight::TokenSet>> sets = {{4, weight::TokenSet::from_ranges({{0, 0}})},
                                                                   {5, weight::TokenSet::from_ranges({{1, 1}})},
                                                                   {6, weight::TokenSet::from_ranges({{1, 1}})},
                                                                   {7, weight::TokenSet::from_ranges({{1, 1}})}};
  t.possible_match_weights[2] = weight::Weight::from_per_tsid_token_sets(std::move(sets));
  t.seed_terminal_dense_fallback->entries[{1, 1}] = std::make_shared<const Words>();
  build_seed_terminal_dense_masks(t, 2, 1);
  EXPECT_TRUE(t.seed_terminal_dense_fallback->entries.empty());
  EXPECT_EQ(*t.seed_universe_dense, Words{3});
  std::map<std::pair<std::uint32_t, std::uint32_t>, Words> got;
  for (const auto& [k, v] : t.seed_terminal_dense) got[k] = *v;
  const std::map<std::pair<std::uint32_t, std::uint32_t>, Words> expected = {
      {{9, 2}, {3}}, {{10, 2}, {2}}, {{6, 2}, {2}}, {{7, 2}, {2}}};
  EXPECT_EQ(got, expected);
  build_seed_terminal_dense_masks(t, 0, 0);
  EXPECT_TRUE(t.seed_terminal_dense.empty());
  EXPECT_TRUE(t.seed_universe_dense->empty());
}

TEST(TokenMaskPrebuild, MatchesByWidthAndTokenCountAndIsKeptByTheRebuild) {
  Constraint c = compiled_constraint();  // ids 0 .. 149: W = 5
  std::vector<std::vector<std::uint32_t>> groups;
  std::vector<std::uint32_t> map(kTokens);
  for (std::uint32_t i = 0; i < kTokens; ++i) groups.push_back({i}), map[i] = i;
  TokenMaskCachePrebuild prebuild = TokenMaskCachePrebuild::build(map, groups, 5);
  EXPECT_EQ(prebuild.caches.word_group_sparse_masks.size(), 3u);
  EXPECT_TRUE(prebuild.matches_constraint(c));
  EXPECT_FALSE(TokenMaskCachePrebuild::build(map, groups, 6).matches_constraint(c));
  groups.pop_back();
  EXPECT_FALSE(TokenMaskCachePrebuild::build(map, groups, 5).matches_constraint(c));

  // W = 32 fits a largest id of 1023 but not of 1024 (W = 33), at the same
  // internal token count.
  for (const std::uint32_t largest : {1023u, 1024u}) {
    Constraint wide = c;
    std::vector<std::pair<std::uint32_t, std::string>> tokens;
    for (std::uint32_t i = 0; i + 1 < kTokens; ++i) tokens.emplace_back(i, "t" + std::to_string(i));
    tokens.emplace_back(largest, "last");
    wide.token_bytes = std::make_shared<const vocab::VocabEntries>(vocab::Vocab::create(tokens).entries());
    wide.static_tables.internal_token_to_tokens.assign(groups.size(), {});
    EXPECT_EQ(TokenMaskCachePrebuild::build({}, groups, 32).matches_constraint(wide), largest == 1023) << largest;
  }

  const std::vector<std::uint32_t> all_tokens = prebuild.caches.all_tokens_buf_mask;
  std::move(prebuild).install(c);
  const auto* word_groups = c.static_tables.token_mask_caches.word_group_sparse_masks.data();
  std::mt19937 rng(66113);
  fixture::Fixture f = fixture::random_fixture(rng, 6);
  rebuild_static_runtime_caches(c, f.tables);
  // Current caches are kept as installed, not rebuilt.
  EXPECT_EQ(c.static_tables.token_mask_caches.word_group_sparse_masks.data(), word_groups);
  EXPECT_EQ(c.static_tables.token_mask_caches.all_tokens_buf_mask, all_tokens);
}

TEST(InitialCommitPriming, TokenChoice) {
  auto mask_of = [](std::initializer_list<std::uint32_t> ids, std::size_t words) {
    std::vector<std::uint32_t> m(words, 0);
    for (const std::uint32_t id : ids) m[id / 32] |= 1u << (id % 32);
    return m;
  };
  std::vector<std::uint32_t> sixteen, seventeen;
  for (std::uint32_t i = 0; i < 17; ++i) (i < 16 ? sixteen : seventeen).push_back(i * 5);
  seventeen.insert(seventeen.begin(), sixteen.begin(), sixteen.end());
  std::vector<std::uint32_t> m16(3, 0), m17(3, 0);
  for (const std::uint32_t id : sixteen) m16[id / 32] |= 1u << (id % 32);
  for (const std::uint32_t id : seventeen) m17[id / 32] |= 1u << (id % 32);
  struct Case {
    std::vector<std::uint32_t> mask;
    bool template_parser;
    std::vector<std::uint32_t> expected;
  };
  const std::vector<Case> cases = {
      {m16, false, sixteen},
      {m16, true, sixteen},
      {m17, false, {}},
      {m17, true, sixteen},
      {mask_of({32, 31}, 2), false, {31, 32}},
      {mask_of({}, 2), true, {}},
  };
  for (const Case& k : cases) EXPECT_EQ(commit::initial_commit_prime_tokens(k.mask, k.template_parser), k.expected);
  EXPECT_FALSE(commit::initial_commit_prime_token_ids(m17).has_value());
  EXPECT_EQ(commit::initial_commit_prime_token_ids(mask_of({}, 1)), std::vector<std::uint32_t>{});
}

TEST(InitialCommitPriming, RebuildPrimesFromTheInitialMaskAndLeavesTheConstraintUsable) {
  Constraint c = compiled_constraint();
  std::mt19937 rng(65118);
  fixture::Fixture f = fixture::random_fixture(rng, 6);
  const auto reference = std::make_shared<const Constraint>(c);
  ConstraintState before = start(reference);
  const std::vector<std::uint32_t> expected_mask = before.mask();
  // Three first tokens across a word boundary, then the rebuild's own call.
  std::vector<std::uint32_t> initial(5, 0);
  initial[0] = 1u | (1u << 31);
  initial[1] = 1u;
  EXPECT_EQ(commit::prime_initial_commit_hot_path(c, initial), (std::vector<std::uint32_t>{0, 31, 32}));
  int asked = 0;
  StaticRebuildOptions options;
  options.prime_initial_commits = [&](const Constraint& primed, const StaticMaskTables&) {
    ++asked;
    EXPECT_EQ(commit::prime_initial_commit_hot_path(primed, initial), (std::vector<std::uint32_t>{0, 31, 32}));
  };
  rebuild_static_runtime_caches(c, f.tables, options);
  EXPECT_EQ(asked, 1);
  ConstraintState after = start(std::make_shared<const Constraint>(c));
  EXPECT_EQ(after.mask(), expected_mask);
}

// The record's own rebuild of a Static constraint: the installed tables
// give the stack-by-stack reference's mask in every queue mode and the same
// mask as the plain weights; the state's TSID query reads what the walks
// read; a started state's first mask is the queue walk's; a second rebuild
// reuses the parser caches, and states of the old tables keep them.
TEST(ConstraintStaticRebuild, InstalledTablesGiveTheReferenceMaskAndASecondRebuildReuses) {
  const Constraint base = compiled_constraint();
  std::mt19937 rng(65101);
  for (int round = 0; round < 12; ++round) {
    const bool packed = round % 2 == 1;
    Pair p = random_pair(rng, base, packed);
    Constraint& c = p.constraint;
    c.runtime_backend = ConstraintRuntimeBackend::Static;
    if (round % 4 == 3) {
      // The record's relation wins over the tables'.
      c.static_tables.state_to_internal_tsid = {1, 0, 3, 3};
    }
    const auto handed = std::make_shared<const StaticMaskTables>(p.f.tables);
    c.static_tables.static_mask_tables = handed;
    c.rebuild_runtime_caches_impl();
    ASSERT_NE(c.static_tables.static_mask_tables, handed);
    const StaticMaskTables& t = *c.static_tables.static_mask_tables;
    EXPECT_TRUE(handed->weight_token_dense_masks.empty());  // the handed tables stay as they were

    for (std::uint32_t s = 0; s < c.tokenizer->num_states() + 3; ++s) {
      const auto query = runtime_internal_tsids_for_tokenizer_state(c, s);
      if (!query) continue;
      EXPECT_EQ(std::vector<std::uint32_t>(query->begin(), query->end()), t.tsids_for_tokenizer_state(s)) << s;
    }

    fixture::Fixture rebuilt = p.f;
    rebuilt.tables = t;
    const fixture::Bits expected = fixture::reference_internal(rebuilt);
    StaticMaskTables plain = t;
    plain.weight_token_dense_masks.clear();
    plain.dwa_fast_transitions.reset();
    plain.packed_dwa_token_dense_masks = {};
    for (const MaskQueueMode mode :
         {MaskQueueMode::Target, MaskQueueMode::Depth, MaskQueueMode::DepthMerge, MaskQueueMode::DepthBatch4}) {
      const Words walked = walk_static_queue(t, p.f.states, mode).dense;
      ASSERT_EQ(fixture::bits_of(walked), expected) << round;
      ASSERT_EQ(walked, walk_static_queue(plain, p.f.states, mode).dense) << round;
    }

    // The random tables do not describe the grammar, so the equivalence
    // check (when a run turns it on) would stop the state's first mask.
    if (!StaticHotSwitches::once().assert_equivalence) {
      const auto shared = std::make_shared<const Constraint>(c);
      std::vector<std::uint32_t> walked_body(body_mask_len(c), 0);
      fill_static_queue_mask(t, c.static_tables.token_mask_caches, initial_state_map(c), MaskQueueMode::DepthMerge, walked_body);
      std::vector<std::uint32_t> first = start(shared).mask();
      first.resize(walked_body.size());
      EXPECT_EQ(first, walked_body) << round;
    }

    std::vector<const Words*> rows;
    for (const auto& [k, v] : t.weight_token_dense_masks) rows.push_back(v.get());
    const std::shared_ptr<const StaticMaskTables> old = c.static_tables.static_mask_tables;
    c.rebuild_runtime_caches_impl();
    ASSERT_NE(c.static_tables.static_mask_tables, old);
    EXPECT_EQ(c.static_tables.static_mask_tables->weight_token_dense_masks.size(), rows.size());
    for (const auto& [k, v] : c.static_tables.static_mask_tables->weight_token_dense_masks) {
      EXPECT_NE(std::find(rows.begin(), rows.end(), v.get()), rows.end());
    }
    EXPECT_EQ(walk_static_queue(*c.static_tables.static_mask_tables, p.f.states, MaskQueueMode::DepthMerge).dense,
              walk_static_queue(t, p.f.states, MaskQueueMode::DepthMerge).dense);
  }
}

TEST(ConstraintStaticRebuild, AStopKeepsTheInstalledTables) {
  Constraint c;
  c.runtime_backend = ConstraintRuntimeBackend::Static;
  const auto installed = std::make_shared<const StaticMaskTables>();
  c.static_tables.static_mask_tables = installed;
  EXPECT_THROW(c.rebuild_runtime_caches_impl(), InternalInvariantViolation);
  EXPECT_EQ(c.static_tables.static_mask_tables, installed);
}


// The same pair with placeholder weights and the packed form of its own
// pool attached, rebuilt as a load would: the queue walk and the
// single-path road (writing the caller's mask directly where the final-mask
// cache allows) give the owned pair's masks, also with that cache emptied.
TEST(StaticRebuild, PackedNonDwaWeightsWalkToTheOwnedMasks) {
  const Constraint base = compiled_constraint();
  std::mt19937 rng(65107);
  std::map<CachedFinalMask::Kind, std::size_t> kinds;
  std::size_t single_paths = 0, direct_writes = 0;
  for (int round = 0; round < 30; ++round) {
    Pair p = random_pair(rng, base, round % 3 == 2);
    p.f.tables.possible_matches = p.f.tables.possible_match_weights;
    // A one-token acceptance small enough for the direct-sparse road.
    if (round % 2 == 0) {
      p.f.tables.parser_top_accept[kDefaultLabel] =
          weight::Weight::from_uniform(0, fixture::kTsids - 1, weight::TokenSet::from_ranges({{5, 5}}));
    }
    Pair q = p;
    StaticMaskTables& t = p.f.tables;
    rebuild_static_runtime_caches(p.constraint, t);

    StaticMaskTables& u = q.f.tables;
    SerializedWeightPool pooled = constraint_serialized_weight_pool_with_ids(u);
    for (auto& [k, w] : u.parser_top_accept) w = weight::Weight::empty();
    for (auto& [k, list] : u.parser_top_accept_parts) {
      for (weight::Weight& w : list) w = weight::Weight::empty();
    }
    for (auto& [k, w] : u.possible_matches) w = weight::Weight::empty();
    for (auto& [k, w] : u.possible_match_weights) w = weight::Weight::empty();
    auto pool = weight::PackedRuntimeWeightPool::from_packed_bytes(weight::pack_pooled_weights(pooled.pool));
    ASSERT_TRUE(pool.has_value());
    ASSERT_TRUE(attach_packed_non_dwa_weights(u, std::make_shared<const weight::PackedRuntimeWeightPool>(*pool),
                                              pooled.ids)
                    .has_value());
    rebuild_static_runtime_caches(q.constraint, u);
    for (const auto& [id, set] : u.packed_non_dwa_weights->final_masks->sets) ++kinds[set.kind];
    EXPECT_EQ(*u.seed_universe_dense, *t.seed_universe_dense);
    EXPECT_EQ(u.seed_terminal_dense.size(), t.seed_terminal_dense.size());

    StaticMaskTables bare = u;
    auto emptied = std::make_shared<PackedNonDwaWeights>(*u.packed_non_dwa_weights);
    emptied->final_masks = std::make_shared<const PackedFinalMaskCache>();
    bare.packed_non_dwa_weights = std::move(emptied);

    const TokenMaskCaches& caches = p.constraint.static_tables.token_mask_caches;
    const std::size_t width = caches.width;
    for (const StaticMaskTables* packed : {&u, &bare}) {
      for (const MaskQueueMode mode : fixture::kModes) {
        ASSERT_EQ(walk_static_queue(*packed, p.f.states, mode).dense, walk_static_queue(t, p.f.states, mode).dense)
            << round;
      }
      const auto plain = try_single_path_internal(t, p.f.states, {.accepting = true});
      if (!plain) continue;
      ++single_paths;
      std::vector<std::uint32_t> want(width, 0), got_mask(width, 0xFFFFFFFFu);
      caches.or_internal_dense_to_buf_fast(plain->dense, want, true, nullptr);
      const auto got = try_single_path_internal(*packed, p.f.states,
                                                {.accepting = true, .direct_mask = got_mask, .caches = &caches});
      ASSERT_TRUE(got);
      direct_writes += got->direct_output;
      caches.or_internal_dense_to_buf_fast(got->dense, got_mask, !got->direct_output, nullptr);
      ASSERT_EQ(got_mask, want) << round;
    }
  }
  EXPECT_GT(single_paths, 5u);
  EXPECT_GT(direct_writes, 0u);
  EXPECT_GT(kinds[CachedFinalMask::Kind::DirectSparse], 0u);
  EXPECT_GT(kinds[CachedFinalMask::Kind::Dense] + kinds[CachedFinalMask::Kind::Sparse], 0u);
}


// The final-mask line prints under QUENLOR_PROFILE_COMPILE alone.
TEST(StaticRebuild, PackedFinalMaskLineUnderItsSwitch) {
  const Constraint base = compiled_constraint();
  std::mt19937 rng(651075);
  for (const char* variable : {"QUENLOR_PROFILE_COMPILE_SUMMARY", "QUENLOR_PROFILE_COMPILE"}) {
    Pair p = random_pair(rng, base, false);
    StaticMaskTables& t = p.f.tables;
    SerializedWeightPool pooled = constraint_serialized_weight_pool_with_ids(t);
    auto pool = weight::PackedRuntimeWeightPool::from_packed_bytes(weight::pack_pooled_weights(pooled.pool));
    ASSERT_TRUE(pool.has_value());
    ASSERT_TRUE(attach_packed_non_dwa_weights(t, std::make_shared<const weight::PackedRuntimeWeightPool>(*pool),
                                              pooled.ids)
                    .has_value());
    const test_support::ScopedEnv profile(variable, "");
    ::testing::internal::CaptureStderr();
    rebuild_static_runtime_caches(p.constraint, t);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("[quenlor/profile][packed_final_masks] sets=") != std::string::npos,
              std::string(variable) == "QUENLOR_PROFILE_COMPILE")
        << variable << "\n" << err;
  }
}

// The product index from the product arrays: one entry per product state,
// and an inconsistent description leaves no index and no offset (wrong
// lengths drop the arrays too). A stale index never survives.
TEST(RuntimeProductIndex, BuiltFromTheArraysAndDroppedWhenInconsistent) {
  constexpr std::uint32_t kNo = 0xFFFFFFFF;
  using Index = std::map<std::vector<std::uint32_t>, std::uint32_t>;
  struct Case {
    const char* name;
    std::optional<std::uint32_t> offset;
    std::vector<std::uint32_t> offsets, sources, exact;
    bool keeps_offset, keeps_arrays;
    Index index;
  };
  const std::vector<Case> cases = {
      {"no product", std::nullopt, {0, 2, 3}, {1, 4, 2}, {kNo, 2}, false, true, {}},
      {"consistent", 2, {0, 2, 3}, {1, 4, 2}, {kNo, 2}, true, true, {{{1, 4}, 0}, {{2}, 1}}},
      {"empty subset", 2, {0, 0, 1}, {3}, {kNo, 3}, true, true, {{{}, 0}, {{3}, 1}}},
      {"no product states", 0, {0}, {}, {}, true, true, {}},
      {"offsets too short", 2, {0, 2}, {1, 4}, {kNo, 2}, false, false, {}},
      {"exact list too long", 2, {0, 2, 3}, {1, 4, 2}, {kNo, 2, 2}, false, false, {}},
      {"descending pair", 2, {0, 3, 2}, {1, 4, 2}, {kNo, 2}, false, true, {}},
      {"past the sources", 2, {0, 2, 4}, {1, 4, 2}, {kNo, 2}, false, true, {}},
  };
  for (const Case& k : cases) {
    Constraint c;
    c.static_tables.runtime_source_state_offset = k.offset;
    c.static_tables.runtime_product_source_offsets = k.offsets;
    c.static_tables.runtime_product_source_states = k.sources;
    c.static_tables.runtime_product_exact_source_states = k.exact;
    c.static_tables.runtime_product_state_by_source_subset[{9, 9}] = 7;
    rebuild_runtime_product_index(c);
    EXPECT_EQ(c.static_tables.runtime_source_state_offset, k.keeps_offset ? k.offset : std::nullopt) << k.name;
    const std::vector<std::uint32_t> none;
    EXPECT_EQ(c.static_tables.runtime_product_source_offsets, k.keeps_arrays ? k.offsets : none) << k.name;
    EXPECT_EQ(c.static_tables.runtime_product_source_states, k.keeps_arrays ? k.sources : none) << k.name;
    EXPECT_EQ(c.static_tables.runtime_product_exact_source_states, k.keeps_arrays ? k.exact : none) << k.name;
    const Index index(c.static_tables.runtime_product_state_by_source_subset.begin(), c.static_tables.runtime_product_state_by_source_subset.end());
    EXPECT_EQ(index, k.index) << k.name;
  }
}

// A compile that determinizes its tokenizer indexes every product state by
// its subset, the product query finds it, and a loaded save does the same.
// Its product states take part in the TSID relation, which the single map
// alone would stand for.
TEST(RuntimeProductIndex, AnAdaptiveCompileAndItsLoadFindEveryProductState) {
  const test_support::ScopedEnv adaptive("QUENLOR_RUNTIME_FULL_ADAPTIVE", "1");
  const std::vector<std::string> schemas = {
      R"({"type": "object", "properties": {"a": {"type": "string", "maxLength": 6}, "b": {"type": "integer"}},)"
      R"( "additionalProperties": false})",
      R"({"type": "array", "items": {"anyOf": [{"type": "string", "maxLength": 5}, {"type": "number"},)"
      R"( {"type": "null"}]}})"};
  std::vector<std::pair<std::uint32_t, std::string>> tokens;
  for (const char* piece : {"\"", "a", "b", "ab", "aa", "\"a", "a\"", "1", "12", "-", ",", " ", "[", "]", "{", "}",
                            "{\"", "\":", "null", "0", "\"}", "\"a\":\"", "\"b\":", "a\","}) {
    tokens.emplace_back(static_cast<std::uint32_t>(tokens.size()), piece);
  }
  const Vocab vocab = Vocab::create(tokens);
  std::size_t determinized = 0;
  for (const std::string& schema : schemas) {
    BuildOptions options;
    options.optimization = Optimization::Auto;
    options.end_tokens = {static_cast<std::uint32_t>(tokens.size())};
    Result<std::shared_ptr<const Constraint>> compiled =
        compile_shared(Grammar(GrammarSourceKind::JsonSchema, schema), vocab, options);
    ASSERT_TRUE(compiled.has_value()) << compiled.error().display();
    if (!(*compiled)->static_tables.runtime_source_state_offset) continue;
    ++determinized;
    Result<std::vector<std::uint8_t>> saved = save_constraint(**compiled, false);
    ASSERT_TRUE(saved.has_value()) << saved.error().display();
    Result<std::shared_ptr<const Constraint>> loaded = load_constraint(std::move(*saved), nullptr);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
    for (const std::shared_ptr<const Constraint>& c : {*compiled, *loaded}) {
      ASSERT_TRUE(c->static_tables.runtime_source_state_offset.has_value());
      const std::uint32_t products = *c->static_tables.runtime_source_state_offset;
      ASSERT_GT(products, 0u);
      EXPECT_EQ(c->static_tables.runtime_product_state_by_source_subset.size(), products);
      const std::vector<std::uint32_t>& offsets = c->static_tables.runtime_product_source_offsets;
      for (std::uint32_t p = 0; p < products; ++p) {
        const std::vector<std::uint32_t> subset(c->static_tables.runtime_product_source_states.begin() + offsets[p],
                                                c->static_tables.runtime_product_source_states.begin() + offsets[p + 1]);
        EXPECT_EQ(runtime_product_state_for_source_subset(*c, subset), std::optional<std::uint32_t>(p)) << p;
      }
      EXPECT_EQ(c->static_tables.state_internal_tsid_offsets.size(), c->tokenizer->num_states() + 1);
    }
  }
  EXPECT_GE(determinized, 1u);
}

}  // namespace
}  // namespace quenlor::runtime::static_mask
