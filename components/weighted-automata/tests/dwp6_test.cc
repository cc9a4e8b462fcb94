// The "DWP6" form: writer bytes, both readers, the inventory, round trips.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "oneapi/tbb/task_arena.h"
#include "../../weight/tests/test_support.h"
#include "quenlor/invariant/testing/captured_lines.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "quenlor/weight/intern.h"
#include "quenlor/weighted_automata/dwa_serde.h"
#include "quenlor/weighted_automata/equivalence.h"
#include "quenlor/weighted_automata/packed_dwp6.h"
#include "quenlor/weighted_automata/packed_runtime_dwa.h"

namespace quenlor::weighted_automata {
namespace dwp6_test {

using Bytes = std::vector<std::uint8_t>;
using weight::SharedTokenSet;
using weight::TokenSet;
using weight::U32Range;
using RangeList = std::vector<U32Range>;

Bytes hex(std::string_view text) { return weight::testing::hex_bytes(text, "DWP6"); }

bool contains(const Bytes& hay, const Bytes& needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

SharedTokenSet set_of(std::initializer_list<U32Range> ranges) {
  return weight::shared_rangeset(TokenSet::from_ranges(ranges));
}

// The fields of a DWP6 form, each as hex, so that cases change one field.
struct Fields {
  std::string start = "00", sets = "01", chunks = "01 05 01 00 01 0A 02", geometries = "01 03 01 00 03",
              weights = "02 03 00 00 00 01 01", rows = "00 02 04 01 0A 01 00 01 00", states = "02 00 00 01 02";
  Bytes bytes() const {
    return hex("DWP6 " + start + " " + sets + " " + chunks + " " + geometries + " " + weights + " " + rows + " " +
               states);
  }
};

// The same automaton in row mode 1.
Fields pooled_example() {
  Fields f;
  f.rows = "01 | 02 02 01 0A 01 00 | 02 03 00 01 01 02 00 00 | 02 03 00 01 00 02 00 00 | 02 00 00 00 01 01 01";
  return f;
}

DWA example_dwa() {
  DWA d;
  d.add_state();
  d.add_transition(0, 5, 1, Weight::from_uniform(0, 3, TokenSet::from_ranges({{10, 12}})));
  d.set_final_weight(1, Weight::all());
  return d;
}

TEST(Dwp6Writer, ShellAndWorkedExample) {
  EXPECT_EQ(DWA().to_packed_bytes(), hex("DWP6 00 00 00 00 00 00 01 01 00 01 00 00"));
  EXPECT_EQ(example_dwa().to_packed_bytes(), Fields().bytes());
  EXPECT_EQ(example_dwa().artifact_packed_bytes(), Fields().bytes());

  for (const Bytes& bytes : {Fields().bytes(), pooled_example().bytes()}) {
    install_packed_decode_token_set_inventory({});
    auto d = DWA::from_packed_bytes(bytes);
    ASSERT_TRUE(d) << d.error();
    EXPECT_TRUE(d->shared_transition_rows);
    EXPECT_EQ(d->start_state, 0u);
    ASSERT_EQ(d->states.size(), 2u);
    ASSERT_EQ(d->states[0].transitions.view().size(), 1u);
    const DwaArc& arc = d->states[0].transitions.view().at(5);
    EXPECT_EQ(arc.target, 1u);
    EXPECT_EQ(arc.weight, Weight::from_uniform(0, 3, TokenSet::from_ranges({{10, 12}})));
    EXPECT_FALSE(d->states[0].final_weight);
    ASSERT_TRUE(d->states[1].final_weight);
    EXPECT_TRUE(d->states[1].final_weight->is_full());
    EXPECT_TRUE(d->states[1].transitions.view().empty());
    ASSERT_TRUE(find_difference(*d, example_dwa()));
    EXPECT_EQ(*find_difference(*d, example_dwa()), std::nullopt);
    // Written again from its shared rows: the same bytes (row mode aside).
    EXPECT_EQ(d->to_packed_bytes(), Fields().bytes());
    const bool pooled = bytes == pooled_example().bytes();
    EXPECT_EQ(d->states[0].transitions.form(),
              pooled ? DwaTransitionMap::Form::kPacked : DwaTransitionMap::Form::kShared);
    EXPECT_EQ(take_packed_decode_token_set_inventory().has_value(), pooled);
  }
}

// The writer's pooled sequences and chunk prefixes, seen in its bytes.
TEST(Dwp6Writer, SequenceAndChunkEncodings) {
  // Row mode 1 needs 100000 row entries: one long row to a sink.
  DWA d;
  while (d.states.size() < 210) d.add_state();
  const Weight w = Weight::from_uniform(0, 0, TokenSet::from_ranges({{1, 1}}));
  for (std::int32_t l = 0; l < 100000; ++l) d.add_transition(0, l, 209, w);
  d.add_transition(1, -1, 209, w);
  d.add_transition(1, 3, 208, w);
  for (std::int32_t l = 0; l < 4; ++l) d.add_transition(2, l, 5 + l, w);
  for (std::int32_t l = 0; l < 3; ++l) d.add_transition(3, l, 200 + l, w);
  const Bytes bytes = d.to_packed_bytes();
  EXPECT_TRUE(contains(bytes, hex("06 00 04 05 06 07 08")));  // a tie stays plain
  EXPECT_TRUE(contains(bytes, hex("06 01 03 90 03 02 02")));  // shorter as deltas
  EXPECT_TRUE(contains(bytes, hex("03 02 01 08")));           // labels -1, 3
  auto back = DWA::from_packed_bytes(bytes);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->states[0].transitions.form(), DwaTransitionMap::Form::kPacked);
  EXPECT_EQ(*find_difference(*back, d), std::nullopt);
  {
    test_support::ScopedEnv direct("QUENLOR_DWA_DIRECT_ARTIFACT_ROWS", "");
    auto direct_back = DWA::from_packed_bytes(d.to_packed_bytes());
    ASSERT_TRUE(direct_back);
    EXPECT_EQ(direct_back->states[0].transitions.form(), DwaTransitionMap::Form::kShared);
  }

  DWA two;
  two.add_state();
  two.add_transition(0, 0, 1, Weight::from_uniform(0, 0, TokenSet::from_ranges({{0, 4}, {10, 10}})));
  two.add_transition(0, 1, 1, Weight::from_uniform(0, 0, TokenSet::from_ranges({{0, 4}, {20, 30}})));
  EXPECT_TRUE(contains(two.to_packed_bytes(), hex("02 01 0B 02 00 02 00 04 05 00 01 01 0F 0A")));
  auto sets = decode_packed_token_set_chunk(hex("02 00 02 00 04 05 00 01 01 0F 0A"));
  ASSERT_TRUE(sets);
  ASSERT_EQ(sets->size(), 2u);
  EXPECT_EQ(*(*sets)[1].set, TokenSet::from_ranges({{0, 4}, {20, 30}}));

  // 65 sets: two chunks, the second one set with shared 0.
  DWA many;
  many.add_state();
  for (std::uint32_t k = 0; k < 65; ++k) {
    many.add_transition(0, static_cast<std::int32_t>(k), 1, Weight::from_uniform(0, 0, TokenSet::from_ranges({{k, k}})));
  }
  const Bytes m = many.to_packed_bytes();
  EXPECT_EQ(Bytes(m.begin() + 4, m.begin() + 7), hex("00 41 02"));
  EXPECT_TRUE(contains(m, hex("05 01 00 01 40 00")));  // set {64}: shared 0, gap 64
  auto chunk = decode_packed_token_set_chunk(hex("01 00 01 0A 02"));
  ASSERT_TRUE(chunk);
  EXPECT_EQ((*chunk)[0].word_spans, 1u);
}

// ---------------------------------------------------------------- random automata

struct Shape {
  std::size_t states = 40;
  std::size_t token_sets = 20;
  std::size_t weights = 30;
};

// Acyclic automata (targets above their source) over labels that include -1
// and the reserved label, with full and empty weights and many leaf states
// (one shared empty row).
DWA random_acyclic_dwa(std::mt19937& rng, const Shape& shape) {
  std::vector<SharedTokenSet> sets;
  for (std::uint32_t k = 0; k < shape.token_sets; ++k) {
    const std::uint32_t base = 3 * k;
    if (rng() % 3 == 0) {
      sets.push_back(set_of({{base, base + rng() % 2}, {base + 100000, base + 100000 + rng() % 70}}));
    } else {
      sets.push_back(set_of({{base, base + rng() % 3}}));
    }
  }
  std::vector<Weight> weights = {Weight::all(), Weight::empty()};
  for (std::size_t i = 0; i < std::max(shape.weights, shape.token_sets); ++i) {
    std::vector<weight::WeightRangeEntry> runs;
    std::uint32_t tsid = rng() % 8;
    runs.push_back({sets[i % sets.size()], tsid, tsid + static_cast<std::uint32_t>(rng() % 3)});
    while (rng() % 2 && runs.back().end < 60) {
      const std::uint32_t start = runs.back().end + 1 + rng() % 3;
      runs.push_back({sets[rng() % sets.size()], start, start + static_cast<std::uint32_t>(rng() % 4)});
    }
    weights.push_back(Weight::from_tsid_runs_shared(runs));
  }
  static constexpr std::int32_t kLabels[] = {-1, 0, 1, 2, 3, 0x7FFFFFFE};
  DWA d;
  const std::size_t n = shape.states;
  while (d.states.size() < n) d.add_state();
  for (std::uint32_t s = 0; s < n; ++s) {
    if (rng() % 3 == 0) d.set_final_weight(s, weights[rng() % weights.size()]);
    if (s + 1 >= n || rng() % 5 == 0) continue;
    for (std::int32_t label : kLabels) {
      if (rng() % 2) continue;
      const auto target = static_cast<std::uint32_t>(s + 1 + rng() % std::min<std::size_t>(10, n - s - 1));
      d.add_transition(s, label, target, weights[rng() % weights.size()]);
    }
  }
  return d;
}

// Content of a runtime weight: (first, last, ranges) per entry; full flag.
using Entries = std::vector<std::tuple<std::uint32_t, std::uint32_t, RangeList>>;
std::pair<bool, Entries> content(const PackedRuntimeWeightRef& ref) {
  Entries out;
  auto it = ref.entries();
  while (auto e = it.next()) out.emplace_back(e->first_tsid, e->last_tsid, e->tokens.to_ranges());
  return {ref.dwa->weight_record(ref.weight)->full != 0, out};
}

// Both runtime forms answer every query alike, token sets compared by content.
void expect_same_answers(const PackedRuntimeDwa& got, const PackedRuntimeDwa& want, const DWA& d) {
  ASSERT_EQ(got.start_state, want.start_state);
  ASSERT_EQ(got.state_count(), want.state_count());
  ASSERT_EQ(got.token_set_count(), want.token_set_count());
  const std::int32_t probes[] = {-2, -1, 0, 1, 2, 3, 4, kReservedLabel, 0x7FFFFFFF};
  for (std::uint32_t s = 0; s <= d.states.size(); ++s) {
    for (std::int32_t label : probes) {
      auto a = got.transition(s, label), b = want.transition(s, label);
      ASSERT_EQ(a.has_value(), b.has_value()) << s << " " << label;
      if (!a) continue;
      EXPECT_EQ(a->target, b->target);
      EXPECT_EQ(content(a->weight), content(b->weight));
      for (std::uint32_t tsid : {0u, 2u, 5u, 31u, 40u, 70u}) {
        auto x = a->weight.token_set_for_tsid(tsid), y = b->weight.token_set_for_tsid(tsid);
        ASSERT_EQ(x.has_value(), y.has_value());
        if (x) EXPECT_EQ(x->to_ranges(), y->to_ranges());
      }
    }
    auto fa = got.final_weight(s), fb = want.final_weight(s);
    ASSERT_EQ(fa.has_value(), fb.has_value()) << s;
    if (fa) EXPECT_EQ(content(*fa), content(*fb));
  }
  auto sets_of = [](const PackedRuntimeDwa& p) {
    std::set<std::vector<std::pair<std::uint32_t, std::uint32_t>>> out;
    for (std::uint32_t id : p.transition_token_set_ids()) {
      std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
      p.token_set(id)->for_each_range([&](std::uint32_t a, std::uint32_t b) { ranges.emplace_back(a, b); });
      out.insert(std::move(ranges));
    }
    return out;
  };
  EXPECT_EQ(sets_of(got), sets_of(want));
}

void check_round_trip(const DWA& d, bool expect_pooled_rows) {
  const Bytes bytes = d.to_packed_bytes();
  auto back = DWA::from_packed_bytes(bytes);
  ASSERT_TRUE(back) << back.error();
  auto diff = find_difference(*back, d);
  ASSERT_TRUE(diff);
  EXPECT_EQ(*diff, std::nullopt);
  // Every leaf names the one empty row, and shares it after load.
  std::set<std::uintptr_t> leaf_rows;
  for (const DWAState& s : back->states) {
    if (s.transitions.len() == 0) leaf_rows.insert(row_identity(s.transitions));
  }
  EXPECT_EQ(leaf_rows.size(), 1u);
  const auto form = back->states[0].transitions.form();
  EXPECT_EQ(form, expect_pooled_rows ? DwaTransitionMap::Form::kPacked : DwaTransitionMap::Form::kShared);

  // The plain record form as well.
  Bytes record;
  base::RecordWriter writer(record);
  write_dwa_record(writer, d);
  EXPECT_EQ(record.size(), dwa_record_size(d));
  base::RecordReader reader(record);
  auto from_record = read_dwa_record(reader);
  ASSERT_TRUE(from_record) << from_record.error();
  EXPECT_EQ(reader.remaining(), 0u);
  EXPECT_EQ(*find_difference(*from_record, d), std::nullopt);

  auto runtime = PackedRuntimeDwa::from_packed_bytes(bytes);
  ASSERT_TRUE(runtime) << runtime.error();
  auto reference = PackedRuntimeDwa::from_dwa(d);
  ASSERT_TRUE(reference);
  expect_same_answers(*runtime, *reference, d);

  // The runtime form read from DWP6 stores and reloads like any other.
  const Bytes wire = runtime->fast_wire_bytes();
  auto reloaded = PackedRuntimeDwa::from_fast_wire_bytes(wire);
  ASSERT_TRUE(reloaded) << reloaded.error();
  expect_same_answers(*reloaded, *reference, d);
  EXPECT_EQ(reloaded->fast_wire_bytes(), wire);
}

TEST(Dwp6RoundTrip, RandomAutomataInBothRowModes) {
  std::mt19937 rng(22101);
  for (std::size_t sets : {10u, 1023u, 1024u, 1500u}) {
    SCOPED_TRACE(sets);
    Shape shape;
    shape.states = 300;
    shape.token_sets = sets;
    check_round_trip(random_acyclic_dwa(rng, shape), false);
  }
  Shape big;
  big.states = 60000;
  big.token_sets = 1200;
  const DWA large = random_acyclic_dwa(rng, big);
  ASSERT_GE(packed_pooled_parts(large).transition_count, kPooledRowEntriesFrom);
  check_round_trip(large, true);
  {
    test_support::ScopedEnv direct("QUENLOR_DWA_DIRECT_ARTIFACT_ROWS", "1");
    check_round_trip(large, false);
  }
  // Rows that share one object keep sharing it through the bytes.
  DWA shared = random_acyclic_dwa(rng, Shape{});
  shared = std::move(shared).share_exact_transition_rows_owned();
  check_round_trip(shared, false);
}

TEST(Dwp6RoundTrip, SortedSetsDoNotDependOnThreads) {
  std::mt19937 rng(7);
  Shape shape;
  shape.states = 2000;
  shape.token_sets = 5000;
  const DWA d = random_acyclic_dwa(rng, shape);
  Bytes one, four;
  tbb::task_arena(1).execute([&] { one = d.to_packed_bytes(); });
  tbb::task_arena(4).execute([&] { four = d.to_packed_bytes(); });
  EXPECT_EQ(one, four);
  // The runtime reader's parallel parts (chunks from 16, geometries from
  // 1024) build the same pools as one thread.
  PackedRuntimeDwa a, b;
  tbb::task_arena(1).execute([&] { a = *PackedRuntimeDwa::from_packed_bytes(one); });
  tbb::task_arena(4).execute([&] { b = *PackedRuntimeDwa::from_packed_bytes(one); });
  ASSERT_GE(a.token_set_chunks.size(), 16u);
  ASSERT_GE(a.geometries.size(), 1024u);
  EXPECT_EQ(a.token_set_chunks, b.token_set_chunks);
  EXPECT_EQ(a.token_set_locations, b.token_set_locations);
  EXPECT_EQ(a.geometries, b.geometries);
  EXPECT_TRUE(std::equal(a.weights.begin(), a.weights.end(), b.weights.begin(), b.weights.end()));
  EXPECT_TRUE(std::equal(a.weight_token_ids.begin(), a.weight_token_ids.end(), b.weight_token_ids.begin(),
                         b.weight_token_ids.end()));
  EXPECT_TRUE(std::equal(a.target_pool.values.begin(), a.target_pool.values.end(), b.target_pool.values.begin(),
                         b.target_pool.values.end()));
  DWA x, y;
  tbb::task_arena(1).execute([&] { x = *DWA::from_packed_bytes(one); });
  tbb::task_arena(4).execute([&] { y = *DWA::from_packed_bytes(one); });
  EXPECT_EQ(x.to_packed_bytes(), y.to_packed_bytes());
}

// ---------------------------------------------------------------- runtime reader

template <typename T>
std::vector<T> vec(const SharedTable<T>& t) {
  return std::vector<T>(t.begin(), t.end());
}

TEST(Dwp6RuntimeReader, WorkedExamplePools) {
  auto p = PackedRuntimeDwa::from_packed_bytes(Fields().bytes());
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->start_state, 0u);
  ASSERT_EQ(p->token_set_chunks.size(), 1u);
  EXPECT_EQ(p->token_set_chunks[0].ranges, (std::vector<RangeU32>{{10, 12}}));
  EXPECT_EQ(p->token_set_chunks[0].spans, (std::vector<PackedRuntimeTokenSetSpan>{{0, 1, 1}}));
  EXPECT_EQ(p->geometries, (std::vector<PackedRuntimeDwa::Geometry>{{{0, 3}}}));
  EXPECT_EQ(vec(p->weights), (std::vector<PackedRuntimeWeight>{{0, 0, 0}, {0, 1, 1}}));
  EXPECT_EQ(vec(p->weight_token_ids), (std::vector<std::uint32_t>{0}));
  const auto rows = vec(p->rows);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ((std::array{rows[0].labels, rows[0].targets, rows[0].weights}), (std::array{0u, 0u, 0u}));
  EXPECT_EQ((std::array{rows[1].labels, rows[1].targets, rows[1].weights}), (std::array{1u, 1u, 1u}));
  EXPECT_EQ(vec(p->label_pool.values), (std::vector<std::int32_t>{5}));
  EXPECT_EQ(vec(p->label_pool.spans), (std::vector<std::array<std::uint32_t, 2>>{{0, 1}, {1, 0}}));
  EXPECT_EQ(vec(p->states), (std::vector<PackedRuntimeState>{{0, 0xFFFFFFFFu}, {1, 1}}));

  // No token sets, geometries, weights or rows.
  for (int threads : {1, 4}) {
    tbb::task_arena(threads).execute([&] {
      auto empty = PackedRuntimeDwa::from_packed_bytes(hex("DWP6 07 00 00 00 00 00 00 00"));
      ASSERT_TRUE(empty) << empty.error();
      EXPECT_EQ(empty->state_count(), 0u);
      EXPECT_EQ(empty->start_state, 7u);
    });
  }
}

TEST(Dwp6RuntimeReader, ProfileLines) {
  test_support::ScopedEnv on("QUENLOR_PROFILE_DWA_RUNTIME", "");
  const std::string err = test_support::stderr_of([&] {
    ASSERT_TRUE(PackedRuntimeDwa::from_packed_bytes(Fields().bytes()));
  });
  for (const char* key : {"token_sets_ms=", "geometry_weights_ms=", "rows_ms=", "scan_ms="}) {
    EXPECT_NE(err.find(std::string("[quenlor/profile][packed_runtime_dwa] ") + key), std::string::npos) << key;
  }
  EXPECT_LT(err.find("rows_ms="), err.find("scan_ms="));
}

// ---------------------------------------------------------------- inventory

TEST(Dwp6Inventory, HoldsTheSetsOfRowAndFinalWeights) {
  std::mt19937 rng(22107);
  Shape big;
  big.states = 60000;
  big.token_sets = 300;
  DWA d = random_acyclic_dwa(rng, big);
  // A weight used only as a final weight, and the full weight on a row.
  const Weight only_final = Weight::from_uniform(50, 50, TokenSet::from_ranges({{9000000, 9000001}}));
  d.set_final_weight(0, only_final);
  d.add_transition(1, 77, 2, Weight::all());
  const Bytes bytes = d.to_packed_bytes();

  auto loaded = DWA::from_artifact_packed_bytes(bytes);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_FALSE(take_packed_decode_token_set_inventory()) << "the slot is left empty";
  ASSERT_TRUE(loaded->second);
  const PackedDwaTokenSetInventory& inv = *loaded->second;
  std::set<std::uintptr_t> row_sets, final_sets;
  for (const DWAState& s : loaded->first.states) {
    for (const auto& [label, arc] : s.transitions.view()) {
      if (arc.weight.is_full()) continue;
      for (const auto& e : arc.weight.range_entries()) row_sets.insert(reinterpret_cast<std::uintptr_t>(e.set.get()));
    }
    if (s.final_weight && !s.final_weight->is_full()) {
      for (const auto& e : s.final_weight->range_entries()) {
        final_sets.insert(reinterpret_cast<std::uintptr_t>(e.set.get()));
      }
    }
  }
  auto keys = [](const auto& map) {
    std::set<std::uintptr_t> out;
    for (const auto& [k, v] : map) out.insert(k);
    return out;
  };
  EXPECT_EQ(keys(inv.transition_token_sets), row_sets);
  EXPECT_EQ(keys(inv.transition_word_spans), row_sets);
  EXPECT_EQ(keys(inv.final_token_sets), final_sets);
  const auto final_key = reinterpret_cast<std::uintptr_t>(
      loaded->first.states[0].final_weight->range_entries()[0].set.get());
  EXPECT_TRUE(inv.final_token_sets.contains(final_key));
  EXPECT_FALSE(inv.transition_token_sets.contains(final_key));
  for (const auto& [k, set] : inv.transition_token_sets) {
    std::uint32_t spans = 0;
    for (const U32Range& r : set->ranges()) spans = add_word_spans(spans, r.start, r.end);
    EXPECT_EQ(inv.transition_word_spans.at(k), spans);
  }

  // The plain reader leaves it in the slot; a take empties it.
  ASSERT_TRUE(DWA::from_packed_bytes(bytes));
  EXPECT_TRUE(take_packed_decode_token_set_inventory());
  EXPECT_FALSE(take_packed_decode_token_set_inventory());
  // Installing twice keeps the second.
  PackedDwaTokenSetInventory first, second;
  second.final_token_sets.emplace(1, nullptr);
  install_packed_decode_token_set_inventory(std::move(first));
  install_packed_decode_token_set_inventory(std::move(second));
  EXPECT_EQ(take_packed_decode_token_set_inventory()->final_token_sets.size(), 1u);
  // A failing read leaves the slot empty, as does row mode 0.
  install_packed_decode_token_set_inventory({});
  Fields bad_start;
  bad_start.start = "02";
  EXPECT_FALSE(DWA::from_packed_bytes(bad_start.bytes()));
  EXPECT_FALSE(take_packed_decode_token_set_inventory());
  auto direct = DWA::from_artifact_packed_bytes(Fields().bytes());
  ASSERT_TRUE(direct);
  EXPECT_FALSE(direct->second);
}

// ---------------------------------------------------------------- messages

struct BadCase {
  const char* what;
  Bytes bytes;
  std::string dwa_message;      // DWA::from_packed_bytes
  std::string runtime_message;  // PackedRuntimeDwa::from_packed_bytes; empty: same; "ok": accepted
};

std::vector<BadCase> bad_cases() {
  std::vector<BadCase> out;
  auto add = [&](const char* what, Fields f, std::string m, std::string rt = "") {
    out.push_back({what, f.bytes(), std::move(m), std::move(rt)});
  };
  auto raw = [&](const char* what, Bytes b, std::string m, std::string rt = "") {
    out.push_back({what, std::move(b), std::move(m), std::move(rt)});
  };
  // The example with one field changed.
  auto one = [&](const char* what, std::string Fields::*field, std::string value, std::string m, std::string rt = "") {
    Fields f;
    f.*field = std::move(value);
    add(what, f, std::move(m), std::move(rt));
  };
  raw("short", hex("44 57 50"), "invalid packed DWA header", "invalid packed runtime DWA header");
  raw("fast wire magic", hex("44 57 46 33 00"), "invalid packed DWA header", "invalid packed runtime DWA header");
  raw("magic only", hex("DWP6"), "truncated packed DWA varint");
  Bytes trailing = Fields().bytes();
  trailing.push_back(0);
  raw("trailing", trailing, "trailing bytes in packed DWA", "trailing bytes in packed runtime DWA");
  raw("cut after weights", hex("DWP6 00 01 01 05 01 00 01 0A 02 01 03 01 00 03 02 03 00 00 00 01 01"),
      "truncated packed DWA row mode");
  one("row mode 2", &Fields::rows, "02", "invalid packed DWA row mode");
  Fields f;
  one("row index R", &Fields::states, "02 02 00 01 02", "invalid packed DWA transition-row index");
  one("final W + 1", &Fields::states, "02 00 00 01 03", "invalid packed DWA final-weight index");
  one("start S", &Fields::start, "02", "invalid packed DWA start state");
  one("two sets, one decoded", &Fields::sets, "02", "invalid packed DWA token-set count");
  f = Fields();
  f.sets = "02";
  f.chunks = "01 07 02 00 01 0A 02 02 00";
  add("prefix too long", f, "invalid packed DWA token-set prefix length");
  one("chunk trailing", &Fields::chunks, "01 06 01 00 01 0A 02 00", "invalid packed DWA token-set chunk length");
  one("touching token ranges", &Fields::chunks, "01 07 01 00 02 0A 02 00 00", "packed token set has touching ranges");
  one("token start", &Fields::chunks, "01 09 01 00 01 80 80 80 80 10 00", "overflowing packed token-set start");
  one("token end", &Fields::chunks, "01 09 01 00 01 FF FF FF FF 0F 01", "overflowing packed token-set end");
  one("token start sum", &Fields::chunks, "01 14 01 00 02 00 FF FF FF FF 0F FF FF FF FF FF FF FF FF FF 01 00",
      "overflowing packed token-set range");
  one("geometry start sum", &Fields::geometries, "01 12 02 00 FF FF FF FF 0F FF FF FF FF FF FF FF FF FF 01 00",
      "overflowing packed weight geometry");
  one("geometry end", &Fields::geometries, "01 07 01 FF FF FF FF 0F 01", "overflowing packed weight geometry end");
  raw("chunk past the end", hex("DWP6 00 01 01 09 01 00"), "truncated packed DWA token-set chunk");
  one("geometry trailing", &Fields::geometries, "01 02 00 00", "trailing bytes in packed weight geometry");
  one("geometry start", &Fields::geometries, "01 07 01 80 80 80 80 10 00", "overflowing packed weight geometry start");
  one("empty weight body", &Fields::weights, "02 00 01 01", "truncated packed DWA weight tag");
  one("full trailing", &Fields::weights, "02 03 00 00 00 02 01 00", "trailing bytes in packed DWA full weight");
  one("weight tag 2", &Fields::weights, "02 03 00 00 00 01 02", "invalid packed DWA weight tag");
  one("geometry index G", &Fields::weights, "02 03 00 01 00 01 01", "invalid packed DWA weight-geometry index");
  one("token-set index T", &Fields::weights, "02 03 00 00 01 01 01", "invalid packed DWA token-set index");
  one("weight trailing", &Fields::weights, "02 04 00 00 00 00 01 01", "trailing bytes in packed DWA weight body");
  f = Fields();
  f.geometries = "02 03 01 00 03 01 00";
  f.weights = "02 03 00 01 05 01 01";
  add("empty weight trailing", f, "trailing bytes in packed DWA empty weight", "trailing bytes in packed DWA weight body");
  f = Fields();
  f.sets = "02";
  f.chunks = "01 07 02 00 01 0A 02 01 00";
  f.geometries = "01 05 02 00 00 00 00";
  f.weights = "02 04 00 00 00 01 01 01";
  // The runtime form never builds the weight, so it takes the entries.
  add("touching equal entries", f, "packed weight has touching entries with equal token sets", "ok");
  f = Fields();
  f.weights = "02 03 00 00 00 01 02";
  f.states = "02 05 00 01 02";
  add("bad weight before bad state", f, "invalid packed DWA weight tag", "invalid packed DWA transition-row index");
  // Direct rows.
  one("row target S", &Fields::rows, "00 02 04 01 0A 02 00 01 00", "invalid packed DWA target state");
  one("row weight W", &Fields::rows, "00 02 04 01 0A 01 05 01 00", "invalid packed DWA weight index");
  one("labels 3, 3", &Fields::rows, "00 02 07 02 06 01 00 00 01 00 01 00",
      "packed DWA transition labels are not strictly increasing");
  one("row trailing", &Fields::rows, "00 02 05 01 0A 01 00 00 01 00",
      "trailing bytes in packed DWA transition-row body");
  one("label past i32", &Fields::rows, "00 02 08 01 80 80 80 80 20 01 00 01 00", "overflowing packed DWA label");
  // Pooled rows.
  const std::string labels = "02 02 01 0A 01 00", targets = "02 03 00 01 01 02 00 00",
                    ids = "02 03 00 01 00 02 00 00";
  auto pooled = [&](std::string l, std::string t, std::string w, std::string triples) {
    Fields p;
    p.rows = "01 " + l + " " + t + " " + w + " " + triples;
    return p;
  };
  add("triple label id", pooled(labels, targets, ids, "02 02 00 00 01 01 01"), "invalid packed DWA row-component index");
  add("lengths 1, 0, 1", pooled(labels, targets, ids, "02 00 01 00 01 01 01"),
      "mismatched packed DWA row-component lengths");
  add("lengths 1, 1, 0", pooled(labels, targets, ids, "02 00 00 01 01 01 01"),
      "mismatched packed DWA row-component lengths");
  add("unused labels 3, 3", pooled("03 02 01 0A 01 00 03 02 06 00", targets, ids, "02 00 00 00 01 01 01"),
      "packed DWA transition labels are not strictly increasing");
  add("unused target S", pooled(labels, "03 03 00 01 01 02 00 00 03 00 01 02", ids, "02 00 00 00 01 01 01"),
      "invalid packed DWA target state");
  add("weight id W with a bad triple", pooled(labels, targets, "02 03 00 01 02 02 00 00", "02 05 00 00 01 01 01"),
      "invalid packed DWA weight index", "invalid packed DWA row-component index");
  add("target mode 2", pooled(labels, "02 03 00 01 01 02 02 00", ids, "02 00 00 00 01 01 01"),
      "invalid packed DWA target sequence mode");
  add("target mode only", pooled(labels, "02 03 00 01 01 01 02", ids, "02 00 00 00 01 01 01"),
      "truncated packed DWA varint");
  add("empty weight-id body", pooled(labels, targets, "02 03 00 01 00 00", "02 00 00 00 01 01 01"),
      "truncated packed DWA weight-id sequence mode");
  add("target delta -1", pooled(labels, "02 03 00 01 01 03 01 01 01", ids, "02 00 00 00 01 01 01"),
      "overflowing packed DWA target sequence");
  add("label sequence past i32", pooled("02 02 01 0A 06 01 80 80 80 80 20", targets, ids, "02 00 00 00 01 01 01"),
      "overflowing packed DWA label sequence");
  add("label sequence trailing", pooled("02 03 01 0A 00 01 00", targets, ids, "02 00 00 00 01 01 01"),
      "trailing bytes in packed DWA label sequence");
  add("target trailing", pooled(labels, "02 04 00 01 01 00 02 00 00", ids, "02 00 00 00 01 01 01"),
      "trailing bytes in packed DWA target sequence");
  add("weight-id group past the end", pooled(labels, targets, "02 09", ""), "truncated packed DWA weight-id sequence");
  // Both the chunks and the rows are bad: the token sets win.
  f = pooled(labels, targets, ids, "02 02 00 00 01 01 01");
  f.chunks = "01 06 01 00 01 0A 02 00";
  add("chunks and rows", f, "invalid packed DWA token-set chunk length");
  // A count of 2^32 - 1 in a few bytes.
  raw("forged set count", hex("DWP6 00 FF FF FF FF 0F FF FF FF FF 0F 00"), "truncated packed DWA varint");
  raw("forged states", hex("DWP6 00 00 00 00 00 00 01 01 00 FF FF FF FF 0F 00 00"), "truncated packed DWA varint");
  return out;
}

TEST(Dwp6Readers, EveryMessageInItsPrecedence) {
  for (int threads : {1, 4}) {
    tbb::task_arena(threads).execute([&] {
      for (const BadCase& c : bad_cases()) {
        SCOPED_TRACE(std::string(c.what) + " on " + std::to_string(threads) + " threads");
        auto d = DWA::from_packed_bytes(c.bytes);
        ASSERT_FALSE(d);
        EXPECT_EQ(d.error(), c.dwa_message);
        auto r = PackedRuntimeDwa::from_packed_bytes(c.bytes);
        if (c.runtime_message == "ok") {
          EXPECT_TRUE(r);
          continue;
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.runtime_message.empty() ? c.dwa_message : c.runtime_message);
      }
    });
  }
  // A final value of W names the last weight; S = 0 takes any start state.
  Fields last;
  last.states = "02 00 02 01 02";
  EXPECT_TRUE(DWA::from_packed_bytes(last.bytes()));
  auto none = DWA::from_packed_bytes(hex("DWP6 05 00 00 00 00 00 00 00"));
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->states.empty());
  // Two chunks of one set each make T = 2.
  Fields two;
  two.sets = "02";
  two.chunks = "02 05 01 00 01 0A 02 05 01 00 01 14 02";
  EXPECT_TRUE(DWA::from_packed_bytes(two.bytes()));
  EXPECT_TRUE(PackedRuntimeDwa::from_packed_bytes(two.bytes()));
}

TEST(Dwp6Items, DecoderEdgeCases) {
  auto chunk = decode_packed_token_set_chunk(hex("02 00 02 00 00 01 00 02 00"));
  ASSERT_TRUE(chunk);
  EXPECT_NE((*chunk)[0].set.get(), (*chunk)[1].set.get());
  EXPECT_EQ(*(*chunk)[0].set, *(*chunk)[1].set);
  EXPECT_EQ((*chunk)[1].word_spans, 2u);
  auto wide = decode_packed_token_set_chunk(hex("01 00 01 3C 0A"));
  EXPECT_EQ((*wide)[0].word_spans, 2u);  // 60..70
  auto last = decode_packed_weight_geometry(hex("01 FF FF FF FF 0F 00"));
  ASSERT_TRUE(last);
  EXPECT_EQ(last->back()[1], 0xFFFFFFFFu);
  // A geometry of 20 ranges and its 20 set ids.
  Bytes geometry = {20};
  Bytes body = {0, 0};
  for (int i = 0; i < 20; ++i) {
    geometry.insert(geometry.end(), {1, 0});
    body.push_back(static_cast<std::uint8_t>(i % 2));
  }
  auto g = decode_packed_weight_geometry(geometry);
  ASSERT_TRUE(g);
  std::vector<PackedTokenSetItem> sets = {{set_of({{1, 1}}), 1}, {set_of({{2, 2}}), 1}};
  auto w = decode_packed_weight(body, sets, {*g});
  ASSERT_TRUE(w) << w.error();
  EXPECT_EQ(w->range_entries().size(), 20u);
  auto row = decode_packed_transition_row(hex("01 0A 01 00"), std::vector<Weight>{Weight::all()}, 2);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->at(5).target, 1u);
  EXPECT_EQ(*decode_packed_label_sequence(hex("03 04 03 01")), (std::vector<std::int32_t>{2, 0, -1}));
  EXPECT_EQ(*decode_packed_u32_sequence(hex("01 02 0A 02"), "target"), (std::vector<std::uint32_t>{5, 6}));
  EXPECT_EQ(*decode_packed_u32_sequence(hex("00 04 05 06 07 08"), "target"), (std::vector<std::uint32_t>{5, 6, 7, 8}));
  EXPECT_EQ(*decode_packed_u32_sequence(hex("01 03 90 03 02 02"), "target"), (std::vector<std::uint32_t>{200, 201, 202}));
  EXPECT_EQ(*decode_packed_label_sequence(hex("02 01 08")), (std::vector<std::int32_t>{-1, 3}));
}

TEST(Dwp6Reader, ProfileLine) {
  test_support::ScopedEnv on("QUENLOR_PROFILE_DWA_SERIALIZATION", "");
  const std::string err = test_support::stderr_of([&] { ASSERT_TRUE(DWA::from_packed_bytes(Fields().bytes())); });
  const std::string head =
      "[quenlor/profile][dwa_packed_load] bytes=" + std::to_string(Fields().bytes().size()) + " token_sets_ms=";
  EXPECT_EQ(err.find(head), 0u) << err;
}

}  // namespace dwp6_test
}  // namespace quenlor::weighted_automata
