#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "oneapi/tbb/task_arena.h"
#include "quenlor/invariant/testing/captured_lines.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "quenlor/weight/intern.h"
#include "quenlor/weighted_automata/packed_runtime_dwa.h"
#include "quenlor/weighted_automata/packed_varint.h"
#include "packed_runtime_dwa_random.h"

namespace quenlor::weighted_automata::packed_runtime_dwa_test {

using test_support::ScopedEnv;
using weight::SharedTokenSet;
using weight::TokenSet;
using weight::U32Range;
using Bytes = std::vector<std::uint8_t>;
using Ranges = std::vector<U32Range>;
using namespace packed_runtime_dwa_random;

PackedRuntimeDwa packed_of(const DWA& dwa) {
  auto r = PackedRuntimeDwa::from_dwa(dwa);
  if (!r) ADD_FAILURE() << r.error();
  return std::move(r).value();
}

enum class Store { kChunks, kFlatU16, kMaterialized, kNarrow };

Store store_of(const PackedRuntimeDwa& p) {
  if (p.owned_narrow) return Store::kNarrow;
  if (p.materialized_token_sets) return Store::kMaterialized;
  if (p.flat_token_ranges_u16) return Store::kFlatU16;
  return Store::kChunks;
}

// ---------------------------------------------------------------- varints

TEST(PackedVarint, ValuesErrorsAndCursor) {
  struct Case {
    Bytes bytes;
    bool wide;
    std::uint64_t value;  // when no error
    std::size_t advance;
    const char* error;
  };
  Bytes nine_ff(9, 0xFF);
  Bytes max64 = nine_ff, over64 = nine_ff;
  max64.push_back(0x01);
  over64.push_back(0x02);
  const std::vector<Case> cases = {
      {{0x7F}, false, 127, 1, nullptr},
      {{0x80, 0x01}, false, 128, 2, nullptr},
      {{0x80, 0x00}, false, 0, 2, nullptr},
      {{}, false, 0, 0, kVarintTruncated},
      {{0x80}, false, 0, 0, kVarintTruncated},
      {{0xFF, 0xFF, 0xFF, 0xFF}, false, 0, 0, kVarintTruncated},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, false, 4294967295u, 5, nullptr},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0x10}, false, 0, 0, kVarintU32Overflow},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0x80}, false, 0, 0, kVarintU32Overflow},
      {max64, true, ~std::uint64_t{0}, 10, nullptr},
      {over64, true, 0, 0, kVarintU64Overflow},
      {nine_ff, true, 0, 0, kVarintTruncated},
      {{0x80, 0x00}, true, 0, 2, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    std::size_t pos = 0;
    std::optional<std::uint64_t> value;
    std::string error;
    if (c.wide) {
      auto r = take_var_u64(c.bytes, pos);
      r ? (void)(value = *r) : (void)(error = r.error());
    } else {
      auto r = take_var_u32(c.bytes, pos);
      r ? (void)(value = *r) : (void)(error = r.error());
    }
    if (c.error) {
      EXPECT_EQ(error, c.error);
      EXPECT_EQ(pos, 0u);
    } else {
      EXPECT_EQ(value, c.value);
      EXPECT_EQ(pos, c.advance);
    }
  }
  // Chained reads; a failing second read leaves the cursor after the first.
  const Bytes two = {0x05, 0x80};
  std::size_t pos = 0;
  EXPECT_EQ(*take_var_u32(two, pos), 5u);
  EXPECT_FALSE(take_var_u32(two, pos));
  EXPECT_EQ(pos, 1u);
  pos = 7;  // past the end
  EXPECT_EQ(take_var_u32(two, pos).error(), kVarintTruncated);
  EXPECT_EQ(pos, 7u);
}

// ---------------------------------------------------------------- views

TEST(PackedRuntimeTokenSetView, EncodingsYieldTheirRanges) {
  using V = PackedRuntimeTokenSetView;
  const std::uint16_t c1[] = {0x2005};
  const std::uint16_t c2[] = {0xE005};
  const std::uint16_t o2[] = {100};
  const std::uint16_t c3[] = {0x0001, 0xE005, 0x0009};
  const std::uint16_t n16[] = {3, 4, 9, 0xFFFF};
  EXPECT_EQ(V(0, 1, V::CompactRanges{c1, {}}).to_ranges(), (Ranges{{5, 6}}));
  EXPECT_EQ(V(0, 1, V::CompactRanges{c2, o2}).to_ranges(), (Ranges{{5, 105}}));
  // Overflow values exhausted: only the ranges before the one needing one.
  EXPECT_EQ(V(0, 1, V::CompactRanges{c3, {}}).to_ranges(), (Ranges{{1, 1}}));
  EXPECT_EQ(V(0, 1, V::NarrowRanges{n16}).to_ranges(), (Ranges{{3, 4}, {9, 0xFFFF}}));

  std::vector<bool> flags = {false, true, true};
  std::unique_ptr<bool[]> raw(new bool[3]{false, true, true});
  EXPECT_EQ(collect_used_ids(absl::MakeConstSpan(raw.get(), 3)), (std::vector<std::uint32_t>{1, 2}));
  EXPECT_TRUE(collect_used_ids({}).empty());
}

TEST(PackedRuntimeWordSpans, CountsWordsPerRangeAndSaturates) {
  auto spans = [](Ranges rs) {
    std::uint32_t acc = 0;
    for (const U32Range& r : rs) acc = add_word_spans(acc, r.start, r.end);
    return acc;
  };
  EXPECT_EQ(spans({{60, 70}}), 2u);
  EXPECT_EQ(spans({{0, 10}, {20, 30}}), 2u);
  EXPECT_EQ(spans({{63, 64}}), 2u);
  EXPECT_EQ(spans({{0, 63}}), 1u);
  EXPECT_EQ(spans({{0, 1}, {2, 3}}), 2u);
  EXPECT_EQ(spans({}), 0u);
  EXPECT_EQ(add_word_spans(0xFFFFFFF0u, 0, 0xFFFFFFFFu), 0xFFFFFFFFu);
}

// ---------------------------------------------------------------- brute force against the DWA

struct Expectation {
  bool full;
  std::vector<std::tuple<std::uint32_t, std::uint32_t, Ranges>> entries;
};

Expectation expect_of(const Weight& w) {
  Expectation e{w.is_full(), {}};
  if (!e.full) {
    for (const weight::TsidMapEntry& x : w.range_entries()) {
      e.entries.emplace_back(x.start, x.end, Ranges(x.set->ranges().begin(), x.set->ranges().end()));
    }
  }
  return e;
}

void check_weight(const PackedRuntimeWeightRef& ref, const Weight& w, std::uint32_t max_tsid) {
  const Expectation want = expect_of(w);
  auto rec = ref.dwa->weight_record(ref.weight);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->full != 0, want.full);
  Expectation got{rec->full != 0, {}};
  auto it = ref.entries();
  while (auto e = it.next()) {
    got.entries.emplace_back(e->first_tsid, e->last_tsid, e->tokens.to_ranges());
    std::uint32_t ws = 0;
    e->tokens.for_each_range([&](std::uint32_t s, std::uint32_t t) { ws = add_word_spans(ws, s, t); });
    EXPECT_EQ(e->tokens.word_spans(), ws);
  }
  EXPECT_EQ(got.entries, want.entries);
  for (std::uint32_t tsid = 0; tsid <= max_tsid + 1; ++tsid) {
    auto view = ref.token_set_for_tsid(tsid);
    const SharedTokenSet* set = w.is_full() ? nullptr : w.token_set_for_tsid_ref(tsid);
    ASSERT_EQ(view.has_value(), set != nullptr) << tsid;
    if (set) EXPECT_EQ(view->to_ranges(), Ranges((*set)->ranges().begin(), (*set)->ranges().end()));
  }
}

std::uint32_t max_tsid_of(const DWA& dwa) {
  std::uint32_t m = 0;
  auto see = [&](const Weight& w) {
    if (w.is_full()) return;
    for (const weight::TsidMapEntry& e : w.range_entries()) m = std::max(m, e.end);
  };
  for (const DWAState& s : dwa.states) {
    if (s.final_weight) see(*s.final_weight);
    for (const auto& [l, arc] : s.transitions.view()) see(arc.weight);
  }
  return m;
}

// Every query of `p` against what `dwa` holds; `sample` limits the states
// walked in full to every n-th one.
void check_against(const PackedRuntimeDwa& p, const DWA& dwa, std::size_t sample = 1) {
  const std::uint32_t max_tsid = std::min<std::uint32_t>(max_tsid_of(dwa), 200);
  const std::vector<std::int32_t> probes = {-2, -1, 0, 1, 7, 0xFFFE, 0xFFFF, kReservedLabel - 1, kReservedLabel,
                                            0x7FFFFFFF};
  std::set<std::uint32_t> brute_ids;
  EXPECT_EQ(p.start_state, dwa.start_state);
  EXPECT_EQ(p.state_count(), dwa.states.size());
  for (std::size_t s = 0; s < dwa.states.size(); ++s) {
    const DWAState& st = dwa.states[s];
    const auto& row = st.transitions.view();
    const bool full_check = s % sample == 0;
    for (const auto& [label, arc] : row) {
      auto t = p.transition(static_cast<std::uint32_t>(s), label);
      ASSERT_TRUE(t) << s << " " << label;
      EXPECT_EQ(t->target, arc.target);
      if (full_check) check_weight(t->weight, arc.weight, max_tsid);
      auto it = t->weight.entries();
      while (auto e = it.next()) brute_ids.insert(e->tokens.id());
    }
    if (!full_check) continue;
    for (std::int32_t label : probes) {
      if (!row.contains(label)) EXPECT_FALSE(p.transition(static_cast<std::uint32_t>(s), label)) << s << " " << label;
    }
    auto f = p.final_weight(static_cast<std::uint32_t>(s));
    ASSERT_EQ(f.has_value(), st.final_weight.has_value());
    if (f) check_weight(*f, *st.final_weight, max_tsid);
  }
  const auto past = static_cast<std::uint32_t>(dwa.states.size());
  EXPECT_FALSE(p.transition(past, 0));
  EXPECT_FALSE(p.final_weight(past));
  EXPECT_FALSE(p.token_set(static_cast<std::uint32_t>(p.token_set_count())));
  const auto ids = p.transition_token_set_ids();
  EXPECT_EQ(std::vector<std::uint32_t>(brute_ids.begin(), brute_ids.end()), ids);
}

TEST(PackedRuntimeDwaBruteForce, PooledRoadAnswersAsTheDwa) {
  std::mt19937 rng(51);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    GenOptions o;
    o.max_token = round % 2 ? 300 : 70000;
    DWA dwa = random_dwa(rng, o);
    if (round % 3 == 0) {
      // Shared rows in an automaton whose flag is clear.
      dwa = std::move(dwa).share_exact_transition_rows_owned();
      dwa.shared_transition_rows = false;
    }
    const PackedRuntimeDwa p = packed_of(dwa);
    EXPECT_EQ(store_of(p), Store::kChunks);
    check_against(p, dwa);
  }
  // A one-state DWA always takes the pooled road.
  DWA one;
  one.set_final_weight(0, Weight::all());
  const PackedRuntimeDwa p = packed_of(one);
  EXPECT_EQ(store_of(p), Store::kChunks);
  check_against(p, one);
}

TEST(PackedRuntimeDwaBruteForce, SharedRowRoadsAnswerAsTheDwa) {
  struct Road {
    const char* name;
    Store store;
    std::uint32_t max_token;
    std::uint32_t max_token_start;
    bool drop_wide_labels;
    std::uint32_t target_bump;
  };
  const std::vector<Road> roads = {
      {"flat u16", Store::kFlatU16, 0xFFFF, 0xFFFFFFFFu, false, 0},
      {"materialized", Store::kMaterialized, 0x10000, 0xFFFFFFFFu, false, 0},
      {"compact codes", Store::kNarrow, 9000, 8191, true, 0x20000},
  };
  std::mt19937 rng(4851);
  for (const Road& road : roads) {
    for (int round = 0; round < 12; ++round) {
      SCOPED_TRACE(std::string(road.name) + " " + std::to_string(round));
      GenOptions o;
      o.max_token = road.max_token;
      o.max_token_start = road.max_token_start;
      o.target_bump = road.target_bump;
      if (road.drop_wide_labels) o.labels = {0, 1, 2, 3, 0xFFFE, kReservedLabel};
      DWA dwa = random_dwa(rng, o);
      // Force the road's distinguishing value into one set.
      if (road.store == Store::kMaterialized) dwa.set_final_weight(0, weight_of({{0, 0, set_of({{0x10000, 0x10000}})}}));
      if (road.store == Store::kFlatU16) dwa.add_transition(0, 2, 0, weight_of({{0, 0, set_of({{8192, 9000}})}}));
      if (road.store == Store::kNarrow) dwa.add_transition(0, 2, 0x20000, weight_of({{0, 1, set_of({{8000, 8100}})}}));
      // Half the rounds keep one owned row apart, equal to a shared one.
      DWA shared = std::move(dwa).share_exact_transition_rows_owned();
      if (round % 2) shared.states[1].transitions = DwaTransitionMap(shared.states[2].transitions.view());
      const PackedRuntimeDwa p = packed_of(shared);
      EXPECT_EQ(store_of(p), road.store);
      check_against(p, shared);
    }
  }
}

TEST(PackedRuntimeDwaBruteForce, NarrowByStateCountAndByWeightCount) {
  std::mt19937 rng(7);
  GenOptions o;
  o.labels = {0, 5, 0xFFFE, kReservedLabel};
  o.max_token = 8000;
  {
    // More than 131,072 states.
    DWA dwa = random_dwa(rng, o);
    const std::size_t small = dwa.states.size();
    dwa.states.resize(131073);
    for (std::size_t s = small; s < dwa.states.size(); ++s) dwa.states[s] = dwa.states[s % small];
    DWA shared = std::move(dwa).share_exact_transition_rows_owned();
    const PackedRuntimeDwa p = packed_of(shared);
    EXPECT_EQ(store_of(p), Store::kNarrow);
    check_against(p, shared, 997);
  }
  {
    // 32,768 distinct transition weights.
    DWA dwa;
    const SharedTokenSet a = set_of({{1, 3}, {40, 50}}), b = set_of({{7, 7}});
    for (std::uint32_t i = 0; i < 32770; ++i) {
      if (i) dwa.add_state();
      dwa.add_transition(i, static_cast<std::int32_t>(i % 3), (i + 1) % 32770,
                         weight_of({{i % 60000, i % 60000, i % 2 ? a : b}, {60001, 60001 + i % 7, a}}));
    }
    dwa.set_final_weight(3, Weight::all());
    DWA shared = std::move(dwa).share_exact_transition_rows_owned();
    const PackedRuntimeDwa p = packed_of(shared);
    EXPECT_EQ(store_of(p), Store::kNarrow);
    check_against(p, shared, 251);
  }
}

// ---------------------------------------------------------------- queries

// A narrow automaton (a target above 17 bits) with the query edge cases.
TEST(PackedRuntimeDwaQueries, EdgeCasesInEveryStore) {
  const Weight two_ranges = weight_of({{2, 4, set_of({{10, 12}})}, {8, 9, set_of({{20, 20}})}});
  auto make = [&](std::uint32_t far_target) {
    DWA dwa;
    dwa.add_state();
    dwa.add_state();
    dwa.add_transition(0, kReservedLabel, 1, two_ranges);
    dwa.add_transition(0, 3, far_target, Weight::all());
    dwa.set_final_weight(1, two_ranges);
    return std::move(dwa).share_exact_transition_rows_owned();
  };
  const DWA narrow_dwa = make(0x20000), wide_dwa = make(2);
  DWA pooled_dwa = make(2);
  pooled_dwa.shared_transition_rows = false;
  struct Built {
    const char* name;
    PackedRuntimeDwa p;
    Store store;
  };
  std::vector<Built> all;
  all.push_back({"narrow", packed_of(narrow_dwa), Store::kNarrow});
  all.push_back({"flat", packed_of(wide_dwa), Store::kFlatU16});
  all.push_back({"chunks", packed_of(pooled_dwa), Store::kChunks});
  for (const Built& b : all) {
    SCOPED_TRACE(b.name);
    const PackedRuntimeDwa& p = b.p;
    EXPECT_EQ(store_of(p), b.store);
    auto t = p.transition(0, kReservedLabel);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->target, 1u);
    EXPECT_FALSE(p.transition(0, 0xFFFF));
    EXPECT_FALSE(p.transition(0, -1));
    EXPECT_FALSE(p.transition(1, 3));   // a row without transitions
    EXPECT_FALSE(p.transition(3, 3));   // past the state count
    EXPECT_FALSE(p.final_weight(0));    // not final
    EXPECT_FALSE(p.final_weight(3));
    auto full = p.transition(0, 3);
    ASSERT_TRUE(full);
    EXPECT_FALSE(full->weight.token_set_for_tsid(0));
    EXPECT_FALSE(full->weight.token_set_for_tsid(0xFFFFFFFFu));
    EXPECT_FALSE(full->weight.entries().next());
    EXPECT_FALSE((PackedRuntimeWeightRef{&p, 99}.entries().next()));
    const PackedRuntimeWeightRef w = t->weight;
    for (std::uint32_t tsid : {0u, 1u, 5u, 7u, 10u}) EXPECT_FALSE(w.token_set_for_tsid(tsid)) << tsid;
    EXPECT_EQ(w.token_set_for_tsid(2)->to_ranges(), (Ranges{{10, 12}}));
    EXPECT_EQ(w.token_set_for_tsid(4)->to_ranges(), (Ranges{{10, 12}}));
    EXPECT_EQ(w.token_set_for_tsid(9)->to_ranges(), (Ranges{{20, 20}}));
    EXPECT_EQ(p.token_set_count(), 2u);
    EXPECT_TRUE(p.token_set(1));
    EXPECT_FALSE(p.token_set(2));
  }
  // The negative label never matches in the narrow row even when one is asked
  // for below every stored code.
  {
    DWA dwa;
    dwa.add_state();
    dwa.add_transition(0, 0, 0x20000, Weight::all());
    dwa.add_transition(0, 0xFFFE, 1, Weight::all());
    const DWA shared = std::move(dwa).share_exact_transition_rows_owned();
    const PackedRuntimeDwa p = packed_of(shared);
    ASSERT_EQ(store_of(p), Store::kNarrow);
    EXPECT_FALSE(p.transition(0, -65536));
    EXPECT_FALSE(p.transition(0, -2));
    EXPECT_EQ(p.transition(0, 0xFFFE)->target, 1u);
  }
}

TEST(PackedRuntimeDwaQueries, NarrowExtentsThatDisagreeGiveNone) {
  DWA dwa;
  dwa.add_state();
  Ranges many;
  for (std::uint32_t i = 0; i < 321; ++i) many.push_back({3 * i, 3 * i});
  dwa.add_transition(0, 0, 0x20000, weight_of({{0, 0, set_of({{1, 2}, {100, 120}})}, {1, 1, set_of(many)}}));
  const DWA shared = std::move(dwa).share_exact_transition_rows_owned();
  const PackedRuntimeDwa good = packed_of(shared);
  ASSERT_EQ(store_of(good), Store::kNarrow);
  const auto& n = *good.owned_narrow;
  ASSERT_EQ(n.token_spans.size(), 2u);
  EXPECT_EQ(n.token_spans[0].start & 1u, 0u);  // codes
  EXPECT_EQ(n.token_spans[1].start & 1u, 1u);  // pairs
  EXPECT_EQ(good.token_set(0)->to_ranges(), (Ranges{{1, 2}, {100, 120}}));
  EXPECT_EQ(good.token_set(1)->to_ranges(), many);

  auto with_spans = [&](std::vector<PackedRuntimeTokenSetSpan> spans) {
    PackedRuntimeDwa p = good;
    p.owned_narrow->token_spans = SharedTable<PackedRuntimeTokenSetSpan>(std::move(spans));
    return p;
  };
  std::vector<PackedRuntimeTokenSetSpan> spans(n.token_spans.begin(), n.token_spans.end());
  auto s = spans;
  s[0].len += 1;  // codes: extent differs from count
  EXPECT_FALSE(with_spans(s).token_set(0));
  s = spans;
  s[1].len -= 1;  // pairs: extent is not twice the count
  EXPECT_FALSE(with_spans(s).token_set(1));
  s = spans;
  s[1].start += 2;  // odd number of u16 values for the pair set
  EXPECT_FALSE(with_spans(s).token_set(1));
  s = spans;
  s[1].start = static_cast<std::uint32_t>(2 * (n.token_ranges.size() + 1) + 1);  // past the end
  EXPECT_FALSE(with_spans(s).token_set(1));
  // A chunk span reaching outside its chunk answers none as well.
  PackedRuntimeDwa chunked = packed_of([] {
    DWA d;
    d.add_transition(0, 0, 0, weight_of({{0, 0, set_of({{4, 5}})}}));
    return d;
  }());
  ASSERT_EQ(store_of(chunked), Store::kChunks);
  chunked.token_set_chunks[0].spans[0].len = 2;
  EXPECT_FALSE(chunked.token_set(0));
  // Owned records that point outside their pools answer none.
  ASSERT_TRUE(chunked.transition(0, 0));
  PackedRuntimeDwa long_span = chunked;
  long_span.label_pool.spans = SharedTable<std::array<std::uint32_t, 2>>({{0, 9}});
  EXPECT_FALSE(long_span.transition(0, 5));
  PackedRuntimeDwa bad_weight = chunked;
  bad_weight.weight_id_pool.values = SharedTable<std::uint32_t>({7});
  EXPECT_FALSE(bad_weight.transition(0, 0));
  PackedRuntimeDwa bad_row = chunked;
  bad_row.states = SharedTable<PackedRuntimeState>({{3, kNoFinalWeight}});
  EXPECT_FALSE(bad_row.transition(0, 0));
  EXPECT_FALSE(bad_row.final_weight(0));
}

// ---------------------------------------------------------------- narrow bytes

TEST(PackedRuntimeDwaNarrowBytes, WorkedRecords) {
  // Weights A, B, C on row 0, then D (id 3) to target 70,000 on row 1.
  DWA dwa;
  dwa.add_state();
  std::vector<Weight> w;
  for (std::uint32_t i = 0; i < 4; ++i) w.push_back(weight_of({{i, i, set_of({{100, 102}, {8000, 8010}})}}));
  dwa.add_transition(0, 1, 0, w[0]);
  dwa.add_transition(0, 2, 0, w[1]);
  dwa.add_transition(0, 3, 0, w[2]);
  dwa.add_transition(1, 5, 70000, w[3]);
  dwa.add_transition(1, 6, 0x20000, w[0]);
  const DWA shared = std::move(dwa).share_exact_transition_rows_owned();
  const PackedRuntimeDwa p = packed_of(shared);
  ASSERT_EQ(store_of(p), Store::kNarrow);
  const auto& n = *p.owned_narrow;
  EXPECT_EQ(Bytes(n.transitions.begin() + 21, n.transitions.begin() + 28),
            (Bytes{0x05, 0x00, 0x70, 0x11, 0x01, 0x03, 0x00}));
  EXPECT_EQ(n.spans[1], 3074u);
  EXPECT_EQ(std::vector<std::uint16_t>(n.token_ranges.begin(), n.token_ranges.end()),
            (std::vector<std::uint16_t>{0x4064, 0xFF40}));
  EXPECT_EQ(std::vector<std::uint16_t>(n.token_range_overflows.begin(), n.token_range_overflows.end()),
            (std::vector<std::uint16_t>{10}));
  EXPECT_EQ(p.transition(1, 5)->target, 70000u);
  EXPECT_EQ(p.transition(1, 5)->weight.weight, 3u);

  // Weight record (geometry 2, token ids from 70,000, not full): two
  // weights of 35,000 single-TSID entries over one geometry come first.
  std::vector<weight::WeightRangeEntry> r1, r2;
  const SharedTokenSet x = set_of({{1, 1}}), y = set_of({{2, 2}});
  for (std::uint32_t i = 0; i < 35000; ++i) {
    r1.push_back({i % 2 ? x : y, i, i});
    r2.push_back({i % 2 ? y : x, i, i});
  }
  DWA big;
  big.add_state();
  big.add_transition(0, 0, 0x20000, Weight::from_tsid_runs_shared(r1));
  big.add_transition(0, 1, 0, Weight::from_tsid_runs_shared(r2));
  big.add_transition(0, 2, 0, weight_of({{0, 5, y}}));
  const DWA big_shared = std::move(big).share_exact_transition_rows_owned();
  const PackedRuntimeDwa q = packed_of(big_shared);
  ASSERT_EQ(store_of(q), Store::kNarrow);
  const auto& wb = q.owned_narrow->weights;
  EXPECT_EQ(Bytes(wb.begin() + 12, wb.begin() + 18), (Bytes{0x02, 0x00, 0x70, 0x11, 0x01, 0x00}));
  EXPECT_EQ(q.weight_record(2), (PackedRuntimeWeight{2, 70000, 0}));
  EXPECT_EQ(q.transition(0, 2)->weight.token_set_for_tsid(5)->to_ranges(), (Ranges{{2, 2}}));
  EXPECT_EQ(q.transition(0, 1)->weight.token_set_for_tsid(34999)->to_ranges(), (Ranges{{2, 2}}));
}

// ---------------------------------------------------------------- store choice

TEST(PackedRuntimeDwaStoreChoice, Table) {
  Ranges r320, r321;
  for (std::uint32_t i = 0; i < 321; ++i) (i < 320 ? r320 : r321).push_back({3 * i, 3 * i});
  r321.insert(r321.begin(), r320.begin(), r320.end());
  struct Case {
    const char* name;
    std::vector<std::int32_t> labels;
    Ranges set;
    std::uint32_t far_target;  // 0: every target a real state
    std::size_t row_len;       // extra labels 100.. on row 0
    Store store;
    int form_bit;       // narrow only: bit of set 0
    std::size_t overflows;
  };
  const std::vector<Case> cases = {
      {"320 ranges become codes", {0}, r320, 0x20000, 0, Store::kNarrow, 0, 0},
      {"321 ranges become pairs", {0}, r321, 0x20000, 0, Store::kNarrow, 1, 0},
      {"end - start 6 fits a code", {0}, {{10, 16}}, 0x20000, 0, Store::kNarrow, 0, 0},
      {"end - start 7 takes an overflow", {0}, {{10, 17}}, 0x20000, 0, Store::kNarrow, 0, 1},
      {"a start at 8192 keeps u16 pairs", {0}, {{8192, 8192}}, 0x20000, 0, Store::kFlatU16, -1, 0},
      {"a 1024-transition row", {0}, {{1, 1}}, 0x20000, 1023, Store::kFlatU16, -1, 0},
      {"a 1023-transition row", {0}, {{1, 1}}, 0x20000, 1022, Store::kNarrow, 0, 0},
      {"label -1", {-1}, {{1, 1}}, 0x20000, 0, Store::kFlatU16, -1, 0},
      {"label 0xFFFF", {0xFFFF}, {{1, 1}}, 0x20000, 0, Store::kFlatU16, -1, 0},
      {"reserved label", {kReservedLabel}, {{1, 1}}, 0x20000, 0, Store::kNarrow, 0, 0},
      {"fits the 17/15-bit layout", {0}, {{1, 1}}, 0, 0, Store::kFlatU16, -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DWA dwa;
    dwa.add_state();
    const Weight w = weight_of({{0, 0, set_of(c.set)}});
    for (std::int32_t l : c.labels) dwa.add_transition(0, l, c.far_target ? c.far_target : 1, w);
    for (std::size_t i = 0; i < c.row_len; ++i) dwa.add_transition(0, static_cast<std::int32_t>(100 + i), 1, w);
    const DWA shared = std::move(dwa).share_exact_transition_rows_owned();
    const PackedRuntimeDwa p = packed_of(shared);
    EXPECT_EQ(store_of(p), c.store);
    if (c.store == Store::kNarrow) {
      EXPECT_EQ(static_cast<int>(p.owned_narrow->token_spans[0].start & 1u), c.form_bit);
      EXPECT_EQ(p.owned_narrow->token_range_overflows.size(), c.overflows);
    }
    check_against(p, shared);
  }
}

// ---------------------------------------------------------------- builders

std::vector<SharedTokenSet> distinct_sets(std::size_t n) {
  std::vector<SharedTokenSet> out;
  for (std::uint32_t i = 0; i < n; ++i) out.push_back(set_of({{i, i}, {i + 5000, i + 5000 + i % 9}}));
  return out;
}

TEST(PackedRuntimeDwaBuilders, TokenSetChunks) {
  {
    auto p = PackedRuntimeDwa::from_pooled_parts({}, 0);
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->token_set_chunks.empty());
    EXPECT_TRUE(p->token_set_locations.empty());
  }
  {
    PackedPooledParts parts;
    parts.token_sets = distinct_sets(1025);
    parts.token_sets[3] = weight::empty_rangeset();
    auto p = PackedRuntimeDwa::from_pooled_parts(parts, 0);
    ASSERT_TRUE(p);
    ASSERT_EQ(p->token_set_chunks.size(), 2u);
    EXPECT_EQ(p->token_set_chunks[0].spans.size(), 1024u);
    EXPECT_EQ(p->token_set_locations[1024], (PackedRuntimeTokenSetLocation{1, 0}));
    const PackedRuntimeTokenSetSpan empty = p->token_set_chunks[0].spans[3];
    EXPECT_EQ(empty, (PackedRuntimeTokenSetSpan{p->token_set_chunks[0].spans[2].start + 2, 0, 0}));
    for (std::uint32_t i = 0; i < 1025; ++i) {
      EXPECT_EQ(p->token_set(i)->to_ranges(),
                Ranges(parts.token_sets[i]->ranges().begin(), parts.token_sets[i]->ranges().end()));
    }
  }
  // Sequential and parallel chunk builds, and 1 or N threads, agree.
  for (std::size_t n : {2047u, 2048u, 5000u}) {
    PackedPooledParts parts;
    parts.token_sets = distinct_sets(n);
    std::vector<PackedRuntimeTokenSetChunk> one, four;
    tbb::task_arena(1).execute([&] { one = PackedRuntimeDwa::from_pooled_parts(parts, 0)->token_set_chunks; });
    tbb::task_arena(4).execute([&] { four = PackedRuntimeDwa::from_pooled_parts(parts, 0)->token_set_chunks; });
    EXPECT_EQ(one, four) << n;
  }
}

template <typename T>
std::vector<T> vec(const SharedTable<T>& t) {
  return std::vector<T>(t.begin(), t.end());
}

TEST(PackedRuntimeDwaBuilders, ThreadCountDoesNotChangeTheTables) {
  std::mt19937 rng(99);
  GenOptions o;
  o.states = 5000;
  o.weights = 400;
  o.max_token = 70000;
  DWA dwa = random_dwa(rng, o);
  // Enough weights and token sets for every parallel step.
  for (std::uint32_t s = 0; s < dwa.states.size(); s += 2) {
    dwa.add_transition(s, 9, 0, weight_of({{s % 13, s % 13 + 1, set_of({{s, s + 3}})}}));
  }
  PackedRuntimeDwa one, four;
  tbb::task_arena(1).execute([&] { one = packed_of(dwa); });
  tbb::task_arena(4).execute([&] { four = packed_of(dwa); });
  EXPECT_EQ(one.token_set_chunks, four.token_set_chunks);
  EXPECT_EQ(one.token_set_locations, four.token_set_locations);
  EXPECT_EQ(one.geometries, four.geometries);
  EXPECT_EQ(vec(one.weights), vec(four.weights));
  EXPECT_EQ(vec(one.weight_token_ids), vec(four.weight_token_ids));
  EXPECT_EQ(vec(one.label_pool.values), vec(four.label_pool.values));
  EXPECT_EQ(vec(one.target_pool.values), vec(four.target_pool.values));
  EXPECT_EQ(vec(one.weight_id_pool.values), vec(four.weight_id_pool.values));
  EXPECT_EQ(vec(one.label_pool.spans), vec(four.label_pool.spans));
  EXPECT_EQ(vec(one.states), vec(four.states));
  check_against(four, dwa, 37);
}

TEST(PackedRuntimeDwaBuilders, WeightsGeometriesAndIds) {
  const SharedTokenSet a = set_of({{1, 2}}), b = set_of({{7, 9}});
  const Weight wa = weight_of({{0, 3, a}, {10, 10, b}});
  const Weight wb = weight_of({{0, 3, b}, {10, 10, a}});  // same TSID ranges
  DWA dwa;
  dwa.add_state();
  dwa.add_state();
  dwa.add_transition(0, 0, 1, Weight::all());
  dwa.add_transition(0, 1, 1, wa);
  dwa.add_transition(0, 2, 2, Weight::empty());
  dwa.add_transition(1, 0, 2, wb);
  dwa.set_final_weight(2, wa);  // also on a transition: one id
  dwa.set_final_weight(1, weight_of({{4, 4, a}}));
  for (bool shared : {false, true}) {
    SCOPED_TRACE(shared);
    const DWA d = shared ? DWA(dwa).share_exact_transition_rows_owned() : dwa;
    const PackedRuntimeDwa p = packed_of(d);
    ASSERT_EQ(p.weight_count(), 5u);  // all, wa, empty, wb, final-only
    EXPECT_EQ(p.weight_record(0), (PackedRuntimeWeight{0, 0, 1}));  // full: geometry 0, no ids
    EXPECT_EQ(p.weight_record(1), (PackedRuntimeWeight{1, 0, 0}));
    EXPECT_EQ(p.weight_record(2), (PackedRuntimeWeight{0, 2, 0}));  // empty: geometry 0
    EXPECT_EQ(p.weight_record(3), (PackedRuntimeWeight{1, 2, 0}));  // shares wa's geometry
    EXPECT_EQ(p.weight_record(4), (PackedRuntimeWeight{2, 4, 0}));
    EXPECT_EQ(p.state_record(2), (PackedRuntimeState{2, 1}));
    EXPECT_EQ(p.geometries.size(), 3u);
    EXPECT_EQ(p.weight_token_ids.size(), 5u);
    EXPECT_EQ(p.transition_token_set_ids(), (std::vector<std::uint32_t>{0, 1}));
  }
}

TEST(PackedRuntimeDwaBuilders, RowIdentityAndPooledRecords) {
  // One shared row object: one row id; equal rows owned apart: two.
  DWA dwa;
  for (int i = 0; i < 3; ++i) dwa.add_state();
  auto row = std::make_shared<DwaRowMap>();
  row->insert_or_assign(4, DwaArc{1, Weight::all()});
  dwa.states[0].transitions = DwaTransitionMap(row);
  dwa.states[1].transitions = DwaTransitionMap(row);
  dwa.states[2].transitions = DwaTransitionMap(*row);
  dwa.states[3].transitions = DwaTransitionMap(*row);
  dwa.shared_transition_rows = true;
  const PackedRuntimeDwa shared = packed_of(dwa);
  EXPECT_EQ(shared.row_count(), 3u);
  EXPECT_EQ(shared.state_record(1)->row, 0u);
  EXPECT_EQ(shared.state_record(3)->row, 2u);
  EXPECT_EQ(shared.label_pool.values.size(), 3u);
  // Without the flag the two owned rows pool into one; the shared object
  // stays a class of its own.
  dwa.shared_transition_rows = false;
  const PackedRuntimeDwa pooled = packed_of(dwa);
  EXPECT_EQ(pooled.row_count(), 2u);
  EXPECT_EQ(::testing::PrintToString(pooled.label_pool), "PackedRuntimeSeqPool { values: [4, 4], spans: [[0, 1], [1, 1]] }");
  for (std::uint32_t r = 0; r < pooled.row_count(); ++r) {
    EXPECT_EQ(pooled.rows[r].labels, r);
    EXPECT_EQ(pooled.rows[r].targets, r);
    EXPECT_EQ(pooled.rows[r].weights, r);
  }

  // Pooled records: a has-final flag with 0xFFFFFFFF stores no final; ids
  // that name nothing are refused.
  PackedPooledParts parts;
  parts.weights.push_back({true, {}});
  parts.rows.push_back({{0, 0, 0}});
  parts.states.push_back({0, true, kNoFinalWeight});
  auto ok = PackedRuntimeDwa::from_pooled_parts(parts, 0);
  ASSERT_TRUE(ok);
  EXPECT_FALSE(ok->final_weight(0));
  EXPECT_EQ(ok->state_record(0), (PackedRuntimeState{0, kNoFinalWeight}));
  struct Bad {
    PackedPooledParts parts;
    const char* error;
  };
  std::vector<Bad> bad(4, {parts, nullptr});
  bad[0].parts.weights.push_back({false, {{0, 0, 0}}});
  bad[0].error = "invalid direct packed-runtime token-set id";
  bad[1].parts.rows.push_back({{1, 0, 9}});
  bad[1].error = "invalid direct packed-runtime Weight id";
  bad[2].parts.states.push_back({5, false, 0});
  bad[2].error = "invalid direct packed-runtime row id";
  bad[3].parts.states.push_back({0, true, 1});
  bad[3].error = "invalid direct packed-runtime final Weight id";
  for (const Bad& b : bad) EXPECT_EQ(PackedRuntimeDwa::from_pooled_parts(b.parts, 0).error(), b.error);
}

TEST(PackedRuntimeDwaBuilders, PackedRowsAreReadInPlaceAndKeyedByTheirObject) {
  const Weight w = weight_of({{1, 2, set_of({{3, 9}})}});
  auto pool = std::make_shared<const PackedDwaRowPool>(PackedDwaRowPool{
      {{-1, 4, kReservedLabel}}, {{1, 2, 0}}, {{1, 0, 1}},
      std::make_shared<const std::vector<Weight>>(std::vector<Weight>{w, Weight::all()})});
  auto row = [&] {
    auto r = std::make_shared<PackedDwaTransitionRow>();
    r->pool = pool;
    return std::shared_ptr<const PackedDwaTransitionRow>(r);
  };
  const auto a = row(), b = row();
  DWA dwa;
  dwa.add_state();
  dwa.add_state();
  dwa.states[0].transitions = DwaTransitionMap(a);
  dwa.states[1].transitions = DwaTransitionMap(a);
  dwa.states[2].transitions = DwaTransitionMap(b);
  dwa.set_final_weight(1, w);
  for (bool flag : {false, true}) {
    SCOPED_TRACE(flag);
    dwa.shared_transition_rows = flag;
    const PackedRuntimeDwa p = packed_of(dwa);
    EXPECT_EQ(p.row_count(), 2u);
    EXPECT_EQ(p.state_record(1)->row, 0u);
    EXPECT_EQ(p.state_record(2)->row, 1u);
    check_against(p, dwa);
  }
}

TEST(PackedRuntimeDwaBuilders, PooledPartsNumbering) {
  const SharedTokenSet a = set_of({{1, 2}}), b = set_of({{5, 5}});
  const Weight wa = weight_of({{0, 0, a}}), wb = weight_of({{0, 0, b}, {2, 2, a}}), wf = weight_of({{1, 1, b}});
  DWA dwa;
  dwa.add_state();
  dwa.add_state();
  dwa.add_transition(0, 2, 1, wb);
  dwa.add_transition(0, 1, 1, wa);
  dwa.add_transition(1, 1, 1, wa);
  dwa.add_transition(1, 2, 1, wb);
  dwa.set_final_weight(0, wf);
  dwa.set_final_weight(2, wa);
  const PackedPooledParts parts = packed_pooled_parts(dwa);
  EXPECT_EQ(parts.transition_count, 4u);
  ASSERT_EQ(parts.rows.size(), 2u);  // states 0 and 1 share a class; state 2 is empty
  EXPECT_EQ(parts.rows[0], (std::vector<PooledRowEntry>{{1, 1, 0}, {2, 1, 1}}));
  EXPECT_EQ(parts.states, (std::vector<PooledStateRecord>{{0, true, 2}, {0, false, kNoFinalWeight}, {1, true, 0}}));
  ASSERT_EQ(parts.weights.size(), 3u);  // the final-only weight comes last
  EXPECT_EQ(parts.weights[1], (WeightPoolEntry{false, {{0, 0, 1}, {2, 2, 0}}}));
  EXPECT_EQ(parts.token_sets, (std::vector<SharedTokenSet>{a, b}));
  const RawWeightPoolEntry full = materialize_weight(Weight::all());
  EXPECT_TRUE(full.full);
  EXPECT_TRUE(full.entries.empty());
}

TEST(PackedRuntimeDwaBuilders, ProfileLines) {
  DWA dwa;
  dwa.add_state();
  dwa.add_transition(0, 0, 0, weight_of({{0, 0, set_of({{1, 2}})}}));
  ScopedEnv on("QUENLOR_PROFILE_DWA_RUNTIME_BUILD", "");
  const std::string pooled = test_support::stderr_of([&] { (void)packed_of(dwa); });
  EXPECT_TRUE(test_support::contains_all(pooled, {
      "[quenlor/profile][packed_runtime_dwa_from_dwa] pooled_ms=",
      " token_sets=1 token_ranges=1 weights=1 geometries=2 rows=2 row_entries=1 states=2\n",
      "[quenlor/profile][packed_runtime_dwa_range_iter] ms=",
      " ranges=1 checksum=262145\n"}));
  const std::string shared = test_support::stderr_of([&] {
    (void)packed_of(DWA(dwa).share_exact_transition_rows_owned());
  });
  EXPECT_TRUE(test_support::contains_all(shared, {
      "[quenlor/profile][packed_runtime_dwa_from_shared_dwa] row_classes_ms=",
      " token_sets=1 token_ranges=1 weight_entries=1 weights=1 geometries=2 rows=2 "
      "row_entries=1 states=2\n"}));
  // Pooling prints its own lines under its own switch.
  ScopedEnv pooling("QUENLOR_PROFILE_DWA_SERIALIZATION", "");
  const std::string parts = test_support::stderr_of([&] { (void)packed_pooled_parts(dwa); });
  EXPECT_TRUE(test_support::contains_all(parts, {
      "[quenlor/profile][dwa_weight_discovery_split] transition_rows_ms=",
      " transition_entries=1 final_weights=0\n",
      "[quenlor/profile][dwa_pooled_parts] row_classes_ms=",
      " unique_rows=2 weights=1 token_sets=1\n"}));
}

TEST(PackedRuntimeDwaBuilders, NarrowRowSpanPacking) {
  DWA dwa;
  dwa.add_state();
  for (std::int32_t l = 0; l < 5; ++l) dwa.add_transition(0, l, 0x20000, Weight::all());
  for (std::int32_t l = 0; l < 3; ++l) dwa.add_transition(1, l, 0, Weight::all());
  const PackedRuntimeDwa p = packed_of(std::move(dwa).share_exact_transition_rows_owned());
  ASSERT_EQ(store_of(p), Store::kNarrow);
  EXPECT_EQ(p.owned_narrow->spans[1], 5123u);
}

}  // namespace quenlor::weighted_automata::packed_runtime_dwa_test
