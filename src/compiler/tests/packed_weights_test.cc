// Packed non-DWA weights on compiled static constraints: a twin whose owned
// weight values are placeholders and whose packed form is built from the
// original's own pool computes the original's masks, acceptance and forced
// tokens along texts and random walks (with its final-mask cache, without
// it, and with the direct-sparse markers off); the core maps written under
// the pooled context read back the same ids; materializing gives the
// compile's weights back; a compile grown past the threshold compacts and
// keeps its masks. Then the table-level rules: pooling by identity,
// the compaction threshold, attach's count checks and its parallel split,
// and the final-mask cache's ceilings.
#include <gtest/gtest.h>

#include <oneapi/tbb/task_arena.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "compiler/static_compile/static_compile.h"
#include "compiler/tests/static_shapes.h"
#include "quenlor/weight/pooled_codec.h"
#include "quenlor/weight/weight_serde.h"
#include "runtime/artifact/record_io.h"
#include "runtime/constraint/token_queries.h"
#include "runtime/save/weights_section.h"
#include "runtime/state/constraint_state.h"
#include "runtime/tests/lockstep_walk.h"
#include "runtime/static_mask/constraint_queries.h"
#include "runtime/static_mask/packed/packed_final_masks.h"
#include "runtime/static_mask/packed/packed_non_dwa_weights.h"

namespace quenlor::compiler {
namespace packed_weights_test {

using runtime::Constraint;
using runtime::ConstraintState;
namespace lockstep = runtime::lockstep;
using runtime::static_mask::PackedNonDwaWeights;
using runtime::static_mask::StaticMaskTables;
using weight::Weight;

using static_shapes::Case;
using static_shapes::cases;
using static_shapes::vocab_pairs;

std::shared_ptr<const Constraint> compile_static(const std::string& source, const vocab::Vocab& vocab) {
  return std::make_shared<const Constraint>(compile_owned_with_table_construction(
      static_shapes::lower_source(source), vocab, glr::GlrTableConstruction::ExperimentalCoreMerged));
}

template <typename Map>
void blank_values(Map& map) {
  for (auto& [key, value] : map) {
    if constexpr (std::is_same_v<std::decay_t<decltype(value)>, Weight>) {
      value = Weight::empty();
    } else {
      for (Weight& w : value) w = Weight::empty();
    }
  }
}

std::shared_ptr<const weight::PackedRuntimeWeightPool> pool_of(std::span<const Weight> weights) {
  auto pool = weight::PackedRuntimeWeightPool::from_table(
      artifact_bytes::Table<std::uint8_t>(weight::pack_pooled_weights({weights.data(), weights.size()})));
  if (!pool) throw std::runtime_error(pool.error());
  return std::make_shared<const weight::PackedRuntimeWeightPool>(std::move(*pool));
}

enum class CacheMode { Built, Emptied, NoMarkers };

// The constraint as a load leaves it: placeholder weights, the packed form
// over its own pool attached, every cache rebuilt from that.
std::shared_ptr<const Constraint> packed_twin(const Constraint& source, CacheMode mode) {
  Constraint c = source;
  auto tables = std::make_shared<StaticMaskTables>(*c.static_tables.static_mask_tables);
  runtime::static_mask::SerializedWeightPool pooled = runtime::static_mask::constraint_serialized_weight_pool_with_ids(*tables);
  blank_values(tables->parser_top_accept);
  blank_values(tables->parser_top_accept_parts);
  blank_values(tables->direct_regular_l1_complete_by_terminal);
  blank_values(tables->possible_matches);
  blank_values(tables->possible_match_weights);
  tables->seed_universe_dense = std::make_shared<const runtime::static_mask::Words>();
  const auto attached =
      runtime::static_mask::attach_packed_non_dwa_weights(*tables, pool_of(pooled.pool), std::move(pooled.ids));
  if (!attached) throw std::runtime_error(attached.error());
  c.static_tables.static_mask_tables = std::move(tables);
  c.parser_runtime_caches_prebuilt = false;
  c.rebuild_runtime_caches_impl();
  if (mode != CacheMode::Built) {
    auto t = std::make_shared<StaticMaskTables>(*c.static_tables.static_mask_tables);
    auto packed = std::make_shared<PackedNonDwaWeights>(*t->packed_non_dwa_weights);
    if (mode == CacheMode::Emptied) {
      packed->final_masks = std::make_shared<const runtime::static_mask::PackedFinalMaskCache>();
    } else {
      runtime::static_mask::PackedFinalMaskInputs in;
      in.caches = &c.static_tables.token_mask_caches;
      in.nested = c.static_tables.internal_token_buf_masks;
      in.largest_original_token = runtime::body_max_original_token_id(c);
      in.internal_tokens = c.static_tables.token_mask_caches.internal_token_count();
      in.dense_words = t->internal_token_dense_words;
      in.sparse_enabled = false;
      auto cache = build_packed_final_mask_cache(*packed, in);
      for (const auto& [id, set] : cache.sets) {
        EXPECT_NE(set.kind, runtime::static_mask::CachedFinalMask::Kind::DirectSparse);
      }
      packed->final_masks = std::make_shared<const runtime::static_mask::PackedFinalMaskCache>(std::move(cache));
    }
    t->packed_non_dwa_weights = std::move(packed);
    c.static_tables.static_mask_tables = std::move(t);
  }
  return std::make_shared<const Constraint>(std::move(c));
}

// Texts byte by byte, then random walks through allowed tokens.
void expect_same_masks(const Case& c, const std::shared_ptr<const Constraint>& owned,
                       const std::shared_ptr<const Constraint>& packed, std::uint64_t seed) {
  for (const std::string& text : c.accepted) {
    ConstraintState a = runtime::start(owned);
    ConstraintState b = runtime::start(packed);
    lockstep::text_in_lockstep(a, b, text, c.name, lockstep::expect_same);
    if (::testing::Test::HasFatalFailure()) return;
  }
  std::mt19937_64 rng(seed);
  lockstep::walks_in_lockstep(owned, packed, vocab_pairs(), {.walks = 8, .steps = 12}, rng, c.name,
                              lockstep::expect_same);
}

// A weight of `entries` separate one-TSID entries over one shared set.
Weight spread(std::uint32_t entries, std::uint32_t token) {
  const weight::SharedTokenSet set = weight::shared_rangeset(weight::TokenSet::from_ranges({{token, token}}));
  std::vector<weight::WeightRangeEntry> runs;
  runs.reserve(entries);
  for (std::uint32_t i = 0; i < entries; ++i) runs.push_back({set, 2 * i, 2 * i});
  return Weight::from_tsid_runs_shared(runs);
}

std::size_t id_count(const StaticMaskTables& t) { return *runtime::static_mask::non_dwa_weight_id_count(t); }

TEST(PackedNonDwaWeights, PackedTwinsGiveTheCompilesMasks) {
  const vocab::Vocab vocab = vocab::Vocab::create(vocab_pairs());
  std::size_t weights_seen = 0;
  for (const Case& c : cases()) {
    const auto owned = compile_static(c.source, vocab);
    ASSERT_FALSE(owned->static_tables.static_mask_tables->packed_non_dwa_weights) << c.name << ": small weights stay owned";
    weights_seen += id_count(*owned->static_tables.static_mask_tables);
    for (const CacheMode mode : {CacheMode::Built, CacheMode::Emptied, CacheMode::NoMarkers}) {
      const auto packed = packed_twin(*owned, mode);
      SCOPED_TRACE(std::string(c.name) + " mode " + std::to_string(static_cast<int>(mode)));
      expect_same_masks(c, owned, packed, 7);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
  // These compiles keep only possible-match weights (the seed tables read
  // them through the pool); the acceptance roads are covered on hand-made
  // tables by the rebuild tests.
  EXPECT_GT(weights_seen, 0u);
}

TEST(PackedNonDwaWeights, QueriesReadThePoolAndMaterializingGivesTheWeightsBack) {
  const vocab::Vocab vocab = vocab::Vocab::create(vocab_pairs());
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const auto owned = compile_static(c.source, vocab);
    const StaticMaskTables& t = *owned->static_tables.static_mask_tables;
    const auto packed = packed_twin(*owned, CacheMode::Emptied);
    for (const auto& [key, w] : t.parser_top_accept) {
      EXPECT_EQ(runtime::static_mask::runtime_parser_top_accept(*packed, key)->to_weight(), w);
    }
    for (const auto& [key, parts] : t.parser_top_accept_parts) {
      const auto refs = runtime::static_mask::runtime_parser_top_accept_parts(*packed, key);
      ASSERT_EQ(refs.size(), parts.size());
      for (std::size_t i = 0; i < parts.size(); ++i) EXPECT_EQ(refs[i].to_weight(), parts[i]);
    }
    for (const auto& [terminal, w] : t.possible_matches) {
      EXPECT_EQ(runtime::static_mask::runtime_possible_match_weight(*packed, terminal)->to_weight(), w);
    }
    EXPECT_EQ(runtime::static_mask::runtime_possible_match_terminals(*packed),
              runtime::static_mask::runtime_possible_match_terminals(*owned));

    Constraint m = *packed;
    m.saved.serialized_artifact_cache = std::make_shared<const std::vector<std::uint8_t>>(3, 0);
    ASSERT_TRUE(m.materialize_non_dwa_weights_for_compilation().has_value());
    EXPECT_FALSE(m.saved.serialized_artifact_cache);
    const StaticMaskTables& back = *m.static_tables.static_mask_tables;
    EXPECT_FALSE(back.packed_non_dwa_weights);
    EXPECT_EQ(back.parser_top_accept, t.parser_top_accept);
    EXPECT_EQ(back.parser_top_accept_parts, t.parser_top_accept_parts);
    EXPECT_EQ(back.direct_regular_l1_complete_by_terminal, t.direct_regular_l1_complete_by_terminal);
    EXPECT_EQ(back.possible_matches, t.possible_matches);
    // A second call has nothing left to do.
    EXPECT_TRUE(m.materialize_non_dwa_weights_for_compilation().has_value());
  }
}

// The core maps under the save's context and the load's: the ids written
// are the pool's, they read back in the canonical order, and the weights
// section of a packed constraint is the blob it keeps.
TEST(PackedNonDwaWeights, CoreMapsAndWeightsSectionRoundTrip) {
  const vocab::Vocab vocab = vocab::Vocab::create(vocab_pairs());
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const auto owned = compile_static(c.source, vocab);
    const StaticMaskTables& t = *owned->static_tables.static_mask_tables;
    const std::vector<Weight> pool = runtime::save::non_dwa_weight_save_pool(t);
    const std::vector<std::uint8_t> section = runtime::save::encode_non_dwa_weights_section(t, pool);
    std::vector<std::uint8_t> record;
    base::RecordWriter out(record);
    runtime::save::write_top_accept_weight_maps(t, pool, out);
    // A field between the two places is written with no pooled context open.
    EXPECT_FALSE(weight::pooled_weight_serde_encode_enabled());
    out.u8(0xAB);
    runtime::save::write_possible_match_weight_map(t, pool, out);
    // Every weight is 4 bytes: the map framing plus 4 per id.
    const std::size_t n = id_count(t);
    EXPECT_EQ(record.size(), 4 * 8 + 1 + 4 * (t.parser_top_accept.size() + t.parser_top_accept_parts.size() +
                                                  t.direct_regular_l1_complete_by_terminal.size() +
                                                  t.possible_matches.size()) +
                                 8 * t.parser_top_accept_parts.size() + 4 * n);

    StaticMaskTables loaded;
    std::vector<std::uint32_t> ids;
    {
      const auto count = weight::PackedRuntimeWeightPool::peek_weight_count(section);
      ASSERT_TRUE(count.has_value());
      base::RecordReader in(record);
      runtime::save::read_top_accept_weight_maps(in, *count, loaded, ids);
      EXPECT_FALSE(weight::pooled_weight_serde_decode_enabled());
      ASSERT_EQ(*in.u8(), 0xAB);
      runtime::save::read_possible_match_weight_map(in, *count, loaded, ids);
      EXPECT_EQ(in.remaining(), 0u);
    }
    EXPECT_EQ(ids, runtime::static_mask::constraint_serialized_weight_pool_with_ids(t).ids);
    // The section inside a body: the pool views it there.
    std::vector<std::uint8_t> body(5, 0xEE);
    body.insert(body.end(), section.begin(), section.end());
    const auto backing = artifact_bytes::ArtifactBacking::from_vector(body);
    const auto section_pool = runtime::save::non_dwa_weight_pool_from_section({backing, 5, section.size()});
    ASSERT_TRUE(section_pool.has_value()) << section_pool.error();
    EXPECT_TRUE((*section_pool)->wire().is_borrowed());
    EXPECT_EQ((*section_pool)->wire().data(), backing->data() + 5);
    const auto outside = runtime::save::non_dwa_weight_pool_from_section({backing, 6, section.size()});
    ASSERT_FALSE(outside.has_value());
    EXPECT_EQ(outside.error(), "weights section lies outside the artifact");
    ASSERT_TRUE(runtime::static_mask::attach_packed_non_dwa_weights(loaded, *section_pool, ids).has_value());

    // Saved again from the packed form: the same section and the same record.
    EXPECT_TRUE(runtime::save::non_dwa_weight_save_pool(loaded).empty());
    EXPECT_EQ(runtime::save::encode_non_dwa_weights_section(loaded, {}), section);
    std::vector<std::uint8_t> again;
    base::RecordWriter out_again(again);
    runtime::save::write_top_accept_weight_maps(loaded, {}, out_again);
    out_again.u8(0xAB);
    runtime::save::write_possible_match_weight_map(loaded, {}, out_again);
    EXPECT_EQ(again, record);
  }
}

// Crafted core maps: each either reads or fails with its message, and a
// count of 2^60 fails before anything is reserved.
TEST(PackedNonDwaWeights, CoreMapReadersRefuseMalformedMaps) {
  struct Crafted {
    const char* name;
    std::vector<std::uint64_t> u64s;  // written as (width, value) below
    std::vector<int> widths;          // 4 or 8 bytes per value
    const char* error;                // nullptr: reads
  };
  const std::uint64_t huge = std::uint64_t{1} << 60;
  const std::vector<Crafted> table = {
      {"signed keys ascend", {2, 0xFFFFFFFF, 1, 0, 2, 0, 0, 0}, {8, 4, 4, 4, 4, 8, 8, 8}, nullptr},
      {"repeated key", {2, 5, 1, 5, 2, 0, 0, 0}, {8, 4, 4, 4, 4, 8, 8, 8}, "non-DWA weight map keys are not ascending"},
      {"descending terminals", {0, 0, 2, 9, 1, 3, 1, 0}, {8, 8, 8, 4, 4, 4, 4, 8}, "non-DWA weight map keys are not ascending"},
      {"id past the pool", {1, 0, 3, 0, 0, 0}, {8, 4, 4, 8, 8, 8}, "invalid deferred pooled Weight index"},
      {"huge map", {huge}, {8}, base::RecordReader::UNEXPECTED_END},
      {"huge part list", {0, 1, 4, huge}, {8, 8, 4, 8}, base::RecordReader::UNEXPECTED_END},
      {"cut short", {1, 0}, {8, 4}, base::RecordReader::UNEXPECTED_END},
  };
  for (const Crafted& c : table) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> bytes;
    base::RecordWriter out(bytes);
    for (std::size_t i = 0; i < c.u64s.size(); ++i) {
      if (c.widths[i] == 4) {
        out.u32(static_cast<std::uint32_t>(c.u64s[i]));
      } else {
        out.u64(c.u64s[i]);
      }
    }
    StaticMaskTables t;
    std::vector<std::uint32_t> ids;
    std::string error;
    base::RecordReader in(bytes);
    try {
      runtime::save::read_top_accept_weight_maps(in, 3, t, ids);
    } catch (const runtime::artifact::record_io::RecordReadError& e) {
      error = e.message;
      EXPECT_TRUE(ids.empty());
    }
    EXPECT_FALSE(weight::pooled_weight_serde_decode_enabled());
    if (c.error == nullptr) {
      EXPECT_EQ(error, "");
      EXPECT_EQ(t.parser_top_accept.begin()->first, -1);
      EXPECT_EQ(ids, (std::vector<std::uint32_t>{1, 2}));
    } else {
      EXPECT_EQ(error, c.error);
    }
  }
}

// A compiled constraint grown past the threshold by a weight no stack
// reads (a top value no parser state takes) compacts as the compile would,
// its final-mask cache built, and keeps its masks.
TEST(PackedNonDwaWeights, ConstraintCompactionKeepsTheMasks) {
  const vocab::Vocab vocab = vocab::Vocab::create(vocab_pairs());
  const Case& c = cases()[1];
  const auto owned = compile_static(c.source, vocab);
  Constraint small = *owned;
  EXPECT_FALSE(runtime::static_mask::compact_large_non_dwa_weight_runtime(small));
  // The range entries the compile's own distinct weights hold already.
  std::uint32_t held = 0;
  absl::flat_hash_set<std::uintptr_t> seen;
  runtime::static_mask::for_each_non_dwa_weight(*owned->static_tables.static_mask_tables, [&](const Weight& w) {
    if (seen.insert(w.ptr_key()).second && !w.is_full()) held += static_cast<std::uint32_t>(w.range_entries().size());
  });
  ASSERT_LT(held, 1000u);
  for (const std::uint32_t entries : {99'999u - held, 100'000u - held}) {
    Constraint grown = *owned;
    auto tables = std::make_shared<StaticMaskTables>(*grown.static_tables.static_mask_tables);
    tables->parser_top_accept_parts[1 << 30] = {spread(entries, 1)};
    grown.static_tables.static_mask_tables = tables;
    const bool compacts = entries + held == 100'000u;
    ASSERT_EQ(runtime::static_mask::compact_large_non_dwa_weight_runtime(grown), compacts);
    ASSERT_EQ(grown.static_tables.static_mask_tables->packed_non_dwa_weights != nullptr, compacts);
    if (!compacts) continue;
    EXPECT_FALSE(tables->packed_non_dwa_weights);  // the installed tables were copied, not changed
    expect_same_masks(c, owned, std::make_shared<const Constraint>(std::move(grown)), 11);
  }
}

// ---- Table-level rules on hand-made weights.

TEST(PackedNonDwaWeights, PoolByIdentityInCanonicalOrder) {
  const Weight a = spread(2, 1), b = spread(3, 2);
  // Two equal weights that are distinct objects: a pool decodes each body
  // into its own weight.
  const std::vector<Weight> twins = *weight::unpack_pooled_weights(weight::pack_pooled_weights(std::vector{b, b}));
  ASSERT_EQ(twins[0], twins[1]);
  ASSERT_NE(twins[0].ptr_key(), twins[1].ptr_key());
  StaticMaskTables t;
  t.parser_top_accept = {{-1, b}, {4, a}};
  t.parser_top_accept_parts = {{4, {a, a, Weight::all()}}};
  t.direct_regular_l1_complete_by_terminal = {{0, twins[0]}};
  t.possible_matches = {{2, twins[1]}, {9, a}};
  const auto pooled = runtime::static_mask::constraint_serialized_weight_pool_with_ids(t);
  ASSERT_EQ(pooled.pool.size(), 5u);
  EXPECT_EQ(pooled.pool[0].ptr_key(), b.ptr_key());
  EXPECT_EQ(pooled.pool[1].ptr_key(), a.ptr_key());
  EXPECT_TRUE(pooled.pool[2].is_full());
  EXPECT_EQ(pooled.ids, (std::vector<std::uint32_t>{0, 1, 1, 1, 2, 3, 4, 1}));

  // Attach over the pool, then the ids come back off the packed maps.
  ASSERT_TRUE(runtime::static_mask::attach_packed_non_dwa_weights(t, pool_of(pooled.pool), pooled.ids).has_value());
  EXPECT_EQ(runtime::static_mask::packed_constraint_serialized_weight_ids(t), pooled.ids);
  const PackedNonDwaWeights& p = *t.packed_non_dwa_weights;
  EXPECT_EQ(p.parser_top_accept_parts.at(4), (std::vector<std::uint32_t>{1, 1, 2}));
  EXPECT_TRUE(t.top_accept_part_refs(4)[2].is_full());
  // Lookups fall back to the default label only where the owned ones do.
  EXPECT_FALSE(t.top_accept_ref(5));
  EXPECT_FALSE(t.possible_match_ref(3));

  // Empty maps: an empty pool blob and no ids give empty packed maps.
  StaticMaskTables empty;
  const auto none = runtime::static_mask::constraint_serialized_weight_pool_with_ids(empty);
  EXPECT_TRUE(none.pool.empty() && none.ids.empty());
  ASSERT_TRUE(runtime::static_mask::attach_packed_non_dwa_weights(empty, pool_of({}), {}).has_value());
  EXPECT_TRUE(empty.packed_non_dwa_weights->possible_matches.empty());
  EXPECT_EQ(runtime::save::encode_non_dwa_weights_section(empty, {}),
            (std::vector<std::uint8_t>{'W', 'P', 'L', '3', 0, 0}));
}

TEST(PackedNonDwaWeights, AttachChecksTheIdCount) {
  StaticMaskTables t;
  t.parser_top_accept = {{1, spread(1, 1)}};
  t.parser_top_accept_parts = {{1, {spread(1, 2), spread(1, 3)}}};
  t.possible_matches = {{0, spread(1, 4)}};
  const auto pooled = runtime::static_mask::constraint_serialized_weight_pool_with_ids(t);
  const auto pool = pool_of(pooled.pool);
  ASSERT_TRUE(runtime::static_mask::attach_packed_non_dwa_weights(t, pool, pooled.ids).has_value());
  const auto* before = t.packed_non_dwa_weights.get();
  struct Bad {
    std::vector<std::uint32_t> ids;
    const char* message;
  };
  for (const Bad& bad : {Bad{{0, 1, 2}, "packed Weight id count mismatch: expected 4, found 3"},
                         Bad{{0, 1, 2, 3, 0}, "packed Weight id count mismatch: expected 4, found 5"}}) {
    const auto r = runtime::static_mask::attach_packed_non_dwa_weights(t, pool, bad.ids);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), bad.message);
    EXPECT_EQ(t.packed_non_dwa_weights.get(), before);
  }
  // An id past the pool reads as nothing and cannot be materialized.
  ASSERT_TRUE(runtime::static_mask::attach_packed_non_dwa_weights(t, pool, {0, 1, 2, 9}).has_value());
  EXPECT_FALSE(t.possible_match_ref(0));
  const auto m = runtime::static_mask::materialize_non_dwa_weights(t);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error(), "packed non-DWA Weight id 9 is out of range");
  EXPECT_FALSE(t.packed_non_dwa_weights);
}

TEST(PackedNonDwaWeights, AttachBuildsTheSameMapsInlineAndForked) {
  const Weight w = spread(1, 1);
  for (const std::size_t n : {std::size_t{1023}, std::size_t{1024}, std::size_t{3000}}) {
    StaticMaskTables t;
    for (std::size_t i = 0; i < n; ++i) {
      const auto k = static_cast<std::uint32_t>(i);
      if (i % 4 == 0) t.parser_top_accept[static_cast<std::int32_t>(k)] = w;
      if (i % 4 == 1) t.parser_top_accept_parts[static_cast<std::int32_t>(k)] = {w};
      if (i % 4 == 2) t.direct_regular_l1_complete_by_terminal[k] = w;
      if (i % 4 == 3) t.possible_matches[k] = w;
    }
    std::vector<std::uint32_t> ids(n);
    for (std::size_t i = 0; i < n; ++i) ids[i] = static_cast<std::uint32_t>(i);
    StaticMaskTables one = t;
    tbb::task_arena(1).execute([&] {
      ASSERT_TRUE(runtime::static_mask::attach_packed_non_dwa_weights(one, pool_of({&w, 1}), ids).has_value());
    });
    tbb::task_arena(4).execute([&] {
      ASSERT_TRUE(runtime::static_mask::attach_packed_non_dwa_weights(t, pool_of({&w, 1}), ids).has_value());
    });
    const PackedNonDwaWeights& a = *one.packed_non_dwa_weights;
    const PackedNonDwaWeights& b = *t.packed_non_dwa_weights;
    EXPECT_EQ(a.parser_top_accept, b.parser_top_accept);
    EXPECT_EQ(a.parser_top_accept_parts, b.parser_top_accept_parts);
    EXPECT_EQ(a.direct_regular_l1_complete_by_terminal, b.direct_regular_l1_complete_by_terminal);
    EXPECT_EQ(a.possible_matches, b.possible_matches);
    EXPECT_EQ(runtime::static_mask::packed_constraint_serialized_weight_ids(t), ids);
  }
}

TEST(PackedNonDwaWeights, CompactionThreshold) {
  struct Row {
    std::uint32_t first, second;  // range entries of two distinct weights
    bool shared;                  // the second map's weight is the first's
    bool compacts;
  };
  for (const Row& row : {Row{60'000, 39'999, false, false}, Row{60'000, 40'000, false, true},
                         Row{99'999, 0, false, false}, Row{100'000, 0, false, true},
                         Row{60'000, 60'000, true, false}}) {
    SCOPED_TRACE(std::to_string(row.first) + "+" + std::to_string(row.second));
    StaticMaskTables t;
    const Weight a = spread(row.first, 1);
    t.parser_top_accept = {{0, a}, {1, Weight::all()}};
    if (row.second != 0) t.possible_matches = {{3, row.shared ? a : spread(row.second, 2)}};
    EXPECT_EQ(runtime::static_mask::compact_large_non_dwa_weight_runtime(t), row.compacts);
    EXPECT_EQ(t.packed_non_dwa_weights != nullptr, row.compacts);
    if (!row.compacts) continue;
    const PackedNonDwaWeights* packed = t.packed_non_dwa_weights.get();
    EXPECT_EQ(packed->pool->weight_count(), row.second != 0 ? 3u : 2u);
    EXPECT_EQ(t.top_accept_ref(0)->to_weight(), a);
    EXPECT_TRUE(t.top_accept_ref(1)->is_full());
    // Already packed: nothing changes.
    EXPECT_FALSE(runtime::static_mask::compact_large_non_dwa_weight_runtime(t));
    EXPECT_EQ(t.packed_non_dwa_weights.get(), packed);
  }
}

TEST(PackedNonDwaWeights, FinalMaskCacheCeilingsAndBudgets) {
  // A weight past the entry budget is skipped, a later smaller one indexed.
  StaticMaskTables t;
  t.parser_top_accept = {{0, spread(262'145, 1)}, {1, spread(3, 2)}};
  const auto pooled = runtime::static_mask::constraint_serialized_weight_pool_with_ids(t);
  ASSERT_TRUE(runtime::static_mask::attach_packed_non_dwa_weights(t, pool_of(pooled.pool), pooled.ids).has_value());
  runtime::TokenMaskCaches caches;
  caches.width = 8;
  caches.internal_token_buf_offsets = {0, 1, 2, 3, 4};
  caches.internal_token_buf_flat = {{0, 0, 1}, {0, 0, 2}, {0, 0, 4}, {0, 0, 8}};
  runtime::static_mask::PackedFinalMaskInputs in;
  in.caches = &caches;
  in.largest_original_token = 255;  // eight caller words: a direct limit of 4
  in.internal_tokens = 4;
  in.dense_words = 1;
  const auto cache = build_packed_final_mask_cache(*t.packed_non_dwa_weights, in);
  EXPECT_FALSE(cache.indices.contains(0));
  ASSERT_TRUE(cache.indices.contains(1));
  EXPECT_EQ(cache.indices.at(1).entries.size(), 3u);
  ASSERT_EQ(cache.sets.size(), 1u);
  EXPECT_EQ(cache.sets.begin()->second.kind, runtime::static_mask::CachedFinalMask::Kind::DirectSparse);

  struct Ceiling {
    std::size_t internal_tokens;
    std::uint32_t largest;
  };
  for (const Ceiling& c : {Ceiling{1'048'576, 3}, Ceiling{4, 1u << 26}}) {
    runtime::static_mask::PackedFinalMaskInputs big = in;
    big.internal_tokens = c.internal_tokens;
    big.largest_original_token = c.largest;
    const auto empty = build_packed_final_mask_cache(*t.packed_non_dwa_weights, big);
    EXPECT_TRUE(empty.indices.empty() && empty.sets.empty());
  }
  in.sparse_enabled = false;
  const auto dense = build_packed_final_mask_cache(*t.packed_non_dwa_weights, in);
  ASSERT_EQ(dense.sets.size(), 1u);
  const auto& set = dense.sets.begin()->second;
  EXPECT_NE(set.kind, runtime::static_mask::CachedFinalMask::Kind::DirectSparse);
  EXPECT_EQ(set.internal, (std::vector<std::uint64_t>{1u << 2}));
}

}  // namespace packed_weights_test
}  // namespace quenlor::compiler
