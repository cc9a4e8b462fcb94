// The fast wire forms of the runtime DWA: worked bytes, round trips through
// every writable form and both readers, the form choice, thread-count
// independence, every reader message, and the backed store's lifetime.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "oneapi/tbb/task_arena.h"
#include "packed_runtime_dwa_random.h"
#include "quenlor/artifact_bytes/varint.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/invariant/testing/captured_lines.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "quenlor/weighted_automata/packed_runtime_dwa.h"

namespace quenlor::weighted_automata::runtime_dwa_wire_test {

using namespace packed_runtime_dwa_random;
using artifact_bytes::ArtifactBacking;
using Bytes = std::vector<std::uint8_t>;
using weight::U32Range;

// ---------------------------------------------------------------- helpers

Bytes hex(const std::string& text) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < text.size();) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

bool contains(const Bytes& hay, const Bytes& needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

std::string magic_of(const Bytes& b) { return b.size() >= 4 ? std::string(b.begin(), b.begin() + 4) : ""; }

// Little-endian byte builder for crafted sections.
struct WireOut {
  Bytes b;
  WireOut& m(const char* magic) {
    b.insert(b.end(), magic, magic + 4);
    return *this;
  }
  WireOut& le(std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  WireOut& u32(std::uint64_t v) { return le(v, 4); }
  WireOut& u16(std::uint64_t v) { return le(v, 2); }
  WireOut& u24(std::uint64_t v) { return le(v, 3); }
  WireOut& raw(const Bytes& more) {
    b.insert(b.end(), more.begin(), more.end());
    return *this;
  }
  WireOut& zeros(int n) { return raw(Bytes(n, 0)); }
};

// A section `bytes` at `offset` inside a larger backing, read in place.
Expected<PackedRuntimeDwa, std::string> read_backed(const Bytes& bytes, std::size_t offset) {
  Bytes padded(offset, 0xA5);
  padded.insert(padded.end(), bytes.begin(), bytes.end());
  padded.insert(padded.end(), 3, 0x5A);
  auto backing = ArtifactBacking::from_vector(std::move(padded));
  const auto section = absl::MakeConstSpan(backing->data() + offset, bytes.size());
  return PackedRuntimeDwa::from_fast_wire_bytes_backed(section, std::move(backing), offset);
}

std::string error_of(const Expected<PackedRuntimeDwa, std::string>& r) { return r ? std::string("<loaded>") : r.error(); }

std::vector<U32Range> ranges_of(const std::optional<PackedRuntimeTokenSetView>& v) {
  return v ? v->to_ranges() : std::vector<U32Range>{};
}

struct WeightAnswers {
  std::optional<PackedRuntimeWeight> record;
  std::vector<std::tuple<std::uint32_t, std::uint32_t, std::vector<U32Range>, std::uint32_t>> entries;
  std::vector<std::optional<std::vector<U32Range>>> per_tsid;
  bool operator==(const WeightAnswers&) const = default;
};

WeightAnswers weight_answers(const PackedRuntimeWeightRef& ref, std::uint32_t max_tsid) {
  WeightAnswers a;
  a.record = ref.dwa->weight_record(ref.weight);
  auto it = ref.entries();
  while (auto e = it.next()) a.entries.emplace_back(e->first_tsid, e->last_tsid, e->tokens.to_ranges(), e->tokens.word_spans());
  for (std::uint32_t t = 0; t <= max_tsid + 1; ++t) {
    auto v = ref.token_set_for_tsid(t);
    a.per_tsid.push_back(v ? std::optional(v->to_ranges()) : std::nullopt);
  }
  return a;
}

const std::vector<std::int32_t> kProbeLabels = {INT_MIN, -2, -1, 0, 1, 2, 3, 4, 5, 7, 0xFFFE, 0xFFFF,
                                                kReservedLabel - 1, kReservedLabel, 0x7FFFFFFF};

// Every query of `got` against `want`: states, labels present and absent,
// weights by id, every token set to one past the last, the used ids.
// `stored_word_spans`: false when the source's word spans were set by hand
// and a form that recomputes them is read.
void expect_same_answers(const PackedRuntimeDwa& got, const PackedRuntimeDwa& want, std::size_t sample = 1,
                         std::uint32_t max_tsid = 14, bool stored_word_spans = true) {
  ASSERT_EQ(got.start_state, want.start_state);
  ASSERT_EQ(got.state_count(), want.state_count());
  ASSERT_EQ(got.token_set_count(), want.token_set_count());
  auto check_state = [&](std::uint32_t s) {
    ASSERT_EQ(got.state_record(s), want.state_record(s)) << s;
    for (std::int32_t label : kProbeLabels) {
      auto g = got.transition(s, label);
      auto w = want.transition(s, label);
      ASSERT_EQ(g.has_value(), w.has_value()) << s << " " << label;
      if (!w) continue;
      EXPECT_EQ(g->target, w->target);
      ASSERT_EQ(g->weight.weight, w->weight.weight);
    }
    auto gf = got.final_weight(s);
    auto wf = want.final_weight(s);
    ASSERT_EQ(gf.has_value(), wf.has_value()) << s;
    if (wf) EXPECT_EQ(gf->weight, wf->weight);
  };
  const auto states = static_cast<std::uint32_t>(want.state_count());
  for (std::uint32_t s = 0; s < states; s += static_cast<std::uint32_t>(sample)) check_state(s);
  if (states > 0) check_state(states - 1);
  check_state(states);
  const auto weights = static_cast<std::uint32_t>(want.weight_count());
  for (std::uint32_t w = 0; w <= weights; ++w) {
    EXPECT_EQ(weight_answers({&got, w}, max_tsid), weight_answers({&want, w}, max_tsid)) << "weight " << w;
  }
  const auto sets = static_cast<std::uint32_t>(want.token_set_count());
  for (std::uint32_t id = 0; id <= sets; ++id) {
    auto g = got.token_set(id);
    auto w = want.token_set(id);
    ASSERT_EQ(g.has_value(), w.has_value()) << "set " << id;
    if (!w) continue;
    EXPECT_EQ(g->to_ranges(), w->to_ranges()) << "set " << id;
    if (stored_word_spans) EXPECT_EQ(g->word_spans(), w->word_spans()) << "set " << id;
    EXPECT_EQ(g->id(), id);
  }
  EXPECT_EQ(got.transition_token_set_ids(), want.transition_token_set_ids());
}

PackedRuntimeDwa build_runtime(const DWA& dwa) {
  auto r = PackedRuntimeDwa::from_dwa(dwa);
  if (!r) ADD_FAILURE() << r.error();
  return std::move(r).value();
}

// Reads `bytes` back every way it can be read and compares with `want`.
void expect_round_trip(const Bytes& bytes, const PackedRuntimeDwa& want, std::size_t sample = 1) {
  auto owned = PackedRuntimeDwa::from_fast_wire_bytes(bytes);
  ASSERT_TRUE(owned) << owned.error();
  expect_same_answers(*owned, want, sample);
  for (std::size_t offset = 0; offset < 4; ++offset) {
    SCOPED_TRACE(offset);
    auto backed = read_backed(bytes, offset);
    ASSERT_TRUE(backed) << backed.error();
    const bool in_place = magic_of(bytes) != "DWF1" && magic_of(bytes) != "DWF2";
    EXPECT_EQ(backed->backed.has_value(), in_place);
    expect_same_answers(*backed, want, sample);
    if (in_place) {
      EXPECT_EQ(backed->fast_wire_len(), bytes.size());
      EXPECT_EQ(backed->fast_wire_bytes(), bytes);
    }
  }
}

// ------------------------------------------ test-only writers of the read-only forms

// A reader of the crafted and written forms' fields.
struct WireIn {
  const Bytes& b;
  std::size_t at = 0;
  std::uint32_t le(int n) {
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i) v |= std::uint32_t{b[at + i]} << (8 * i);
    at += n;
    return v;
  }
  Bytes take(std::size_t n) {
    Bytes out(b.begin() + at, b.begin() + at + n);
    at += n;
    return out;
  }
};

// Offsets of the sets' range-count varints inside one chunk body.
std::vector<std::uint32_t> set_offsets(const Bytes& body) {
  std::vector<std::uint32_t> out;
  std::size_t pos = 0;
  std::uint32_t sets, n, v;
  artifact_bytes::take_var_u32(body, pos, sets);
  for (std::uint32_t k = 0; k < sets; ++k) {
    out.push_back(static_cast<std::uint32_t>(pos));
    artifact_bytes::take_var_u32(body, pos, n);
    for (std::uint32_t r = 0; r < 2 * n; ++r) artifact_bytes::take_var_u32(body, pos, v);
  }
  return out;
}

struct Dwf2Parts {
  std::uint32_t start;
  std::vector<Bytes> bodies;
  std::vector<std::uint32_t> set_counts;
  Bytes tail;
};

Dwf2Parts split_dwf2(const Bytes& dwf2) {
  WireIn in{dwf2, 4};
  Dwf2Parts p;
  p.start = in.le(4);
  const std::uint32_t chunks = in.le(4);
  for (std::uint32_t c = 0; c < chunks; ++c) {
    const std::uint32_t len = in.le(4);
    p.set_counts.push_back(in.le(4));
    in.le(4);
    p.bodies.push_back(in.take(len));
  }
  p.tail = in.take(dwf2.size() - in.at);
  return p;
}

Bytes dwf1_from_dwf2(const Bytes& dwf2) {
  const Dwf2Parts p = split_dwf2(dwf2);
  WireOut o;
  o.m("DWF1").u32(p.start).u32(p.bodies.size());
  for (const Bytes& body : p.bodies) o.u32(body.size()).raw(body);
  return o.raw(p.tail).b;
}

Bytes dwf3_from_dwf2(const Bytes& dwf2, const PackedRuntimeDwa& source) {
  const Dwf2Parts p = split_dwf2(dwf2);
  WireOut o;
  std::uint32_t sets = 0;
  for (std::uint32_t n : p.set_counts) sets += n;
  o.m("DWF3").u32(p.start).u32(p.bodies.size()).u32(sets);
  for (std::size_t c = 0; c < p.bodies.size(); ++c) o.u32(p.bodies[c].size()).u32(p.set_counts[c]);
  for (std::size_t c = 0; c < p.bodies.size(); ++c) {
    for (std::uint32_t off : set_offsets(p.bodies[c])) o.u32(c << 24 | off);
  }
  for (std::uint32_t id = 0; id < sets; ++id) o.u32(source.token_set(id)->word_spans());
  for (const Bytes& body : p.bodies) o.raw(body);
  return o.raw(p.tail).b;
}

// "DWF4" from "DWF5": the same token, geometry and weight sections; each
// transition entry gets its label back in front of its target-weight word.
Bytes dwf4_from_dwf5(const Bytes& dwf5) {
  WireIn in{dwf5, 4};
  WireOut o;
  o.m("DWF4");
  const std::uint32_t start = in.le(4), sets = in.le(4), body = in.le(4);
  o.u32(start).u32(sets).u32(body).raw(in.take(std::size_t{sets} * 5 + body));
  const std::size_t geometries_at = in.at;
  const std::uint32_t g = in.le(4);
  for (std::uint32_t k = 0; k < g; ++k) in.at += 4 * std::size_t{in.le(2)};
  const std::uint32_t w = (in.at += 0, in.le(4));
  in.at += 6 * std::size_t{w};
  const std::uint32_t ids = in.le(4);
  in.at += 2 * std::size_t{ids};
  o.raw(Bytes(dwf5.begin() + geometries_at, dwf5.begin() + in.at));
  std::vector<std::uint32_t> labels(in.le(4));
  for (auto& l : labels) l = in.le(2);
  std::vector<std::uint32_t> label_spans(in.le(4));
  for (auto& s : label_spans) s = in.le(4);
  std::vector<std::uint32_t> row_ids(in.le(4));
  for (auto& r : row_ids) r = in.le(2);
  std::vector<std::uint32_t> words(in.le(4));
  for (auto& x : words) x = in.le(4);
  std::vector<std::uint32_t> spans(in.le(4));
  for (auto& s : spans) s = in.le(4);
  std::vector<std::uint32_t> entry_labels(words.size(), 0);
  for (std::size_t r = 0; r < spans.size(); ++r) {
    const std::uint32_t ls = label_spans[row_ids[r]];
    for (std::uint32_t k = 0; k < (spans[r] & 1023u); ++k) entry_labels[(spans[r] >> 10) + k] = labels[(ls >> 10) + k];
  }
  o.u32(words.size());
  for (std::size_t i = 0; i < words.size(); ++i) o.u16(entry_labels[i]).u32(words[i]);
  o.u32(spans.size());
  for (std::uint32_t s : spans) o.u32(s);
  return o.raw(in.take(dwf5.size() - in.at)).b;
}

// ---------------------------------------------------------------- worked bytes

// Six states; rows (0, 3) with labels 0, 1, 2 and (3, 2) with labels 3, 4;
// sets {10..12} and {20}; weight 0 full, 1 and 2 over TSID 0 (set 0) and
// TSIDs 0..1 (set 1). State 1 is final with weight 0.
PackedRuntimeDwa worked_automaton(bool negative_label) {
  PackedRuntimeDwa p;
  p.flat_token_ranges = SharedTable<RangeU32>({{10, 12}, {20, 20}});
  p.flat_token_spans = SharedTable<PackedRuntimeTokenSetSpan>({{0, 1, 1}, {1, 1, 1}});
  p.geometries = {{}, {{0, 0}}, {{0, 1}}};
  p.weights = SharedTable<PackedRuntimeWeight>({{0, 0, 1}, {1, 0, 0}, {2, 1, 0}});
  p.weight_token_ids = SharedTable<std::uint32_t>({0, 1});
  std::vector<std::int32_t> labels = {0, 1, 2, 3, 4};
  if (negative_label) labels[0] = -1;
  const SharedTable<std::array<std::uint32_t, 2>> spans({{0, 3}, {3, 2}});
  p.label_pool = {SharedTable<std::int32_t>(labels), spans};
  p.target_pool = {SharedTable<std::uint32_t>({1, 2, 3, 4, 5}), spans};
  p.weight_id_pool = {SharedTable<std::uint32_t>({1, 0, 1, 2, 2}), spans};
  p.rows = SharedTable<PackedRuntimeRow>({{0, 0, 0}, {1, 1, 1}});
  p.states = SharedTable<PackedRuntimeState>(
      {{0, kNoFinalWeight}, {1, 0}, {0, kNoFinalWeight}, {1, kNoFinalWeight}, {0, 2}, {1, kNoFinalWeight}});
  return p;
}

TEST(RuntimeDwaWireBytes, WorkedSectionsAndViews) {
  const Bytes body = hex("02 01 0A 02 01 14 00");
  {
    // A negative label keeps the automaton out of the narrow forms.
    const PackedRuntimeDwa p = worked_automaton(true);
    const Bytes dwf2 = p.fast_wire_bytes();
    ASSERT_EQ(magic_of(dwf2), "DWF2");
    EXPECT_EQ(Bytes(dwf2.begin() + 8, dwf2.begin() + 12), hex("01 00 00 00"));  // chunk count
    Bytes record = hex("07 00 00 00 02 00 00 00 02 00 00 00");
    record.insert(record.end(), body.begin(), body.end());
    EXPECT_EQ(Bytes(dwf2.begin() + 12, dwf2.begin() + 12 + record.size()), record);
    EXPECT_EQ(dwf2.size(), p.fast_wire_len_for_chunks({body}));
    expect_round_trip(dwf2, p);
    // The read-only forms carry the same chunk: descriptor and locations.
    const Bytes dwf3 = dwf3_from_dwf2(dwf2, p);
    EXPECT_EQ(Bytes(dwf3.begin() + 16, dwf3.begin() + 32), hex("07 00 00 00 02 00 00 00 01 00 00 00 04 00 00 00"));
    expect_round_trip(dwf3, p);
    expect_round_trip(dwf1_from_dwf2(dwf2), p);
  }
  const PackedRuntimeDwa p = worked_automaton(false);
  const Bytes dwf5 = p.fast_wire_bytes();
  ASSERT_EQ(magic_of(dwf5), "DWF5");
  EXPECT_EQ(Bytes(dwf5.begin() + 12, dwf5.begin() + 33),
            hex("07 00 00 00  01 00 00 04 00 00  01 00 01 00  02 01 0A 02 01 14 00"));
  EXPECT_TRUE(contains(dwf5, hex("03 00 00 00 02 0C 00 00")));  // row spans (0, 3), (3, 2)
  EXPECT_TRUE(contains(dwf5, hex("05 00 04 00")));              // target 5, weight 2
  EXPECT_TRUE(contains(dwf5, hex("06 00 00 00 00 00 00 00 01 00 01 00")));  // states 0 and 1
  expect_round_trip(dwf5, p);
  expect_round_trip(dwf4_from_dwf5(dwf5), p);

  using V = PackedRuntimeTokenSetView;
  const Bytes varints = hex("03 01 00 00 7F");
  EXPECT_EQ(V(0, 0, V::VarintRanges{2, varints}).to_ranges(), (Ranges{{3, 4}, {5, 5}}));
  // A malformed varint, a start or an end past u32 ends the walk.
  const Bytes cut = hex("03 01 80");
  EXPECT_EQ(V(0, 0, V::VarintRanges{2, cut}).to_ranges(), (Ranges{{3, 4}}));
  const Bytes past_start = hex("FE FF FF FF 0F 00 01 00");
  EXPECT_EQ(V(0, 0, V::VarintRanges{2, past_start}).to_ranges(), (Ranges{{0xFFFFFFFEu, 0xFFFFFFFEu}}));
  const Bytes past_end = hex("FE FF FF FF 0F 02");
  EXPECT_TRUE(V(0, 0, V::VarintRanges{1, past_end}).to_ranges().empty());
  const Bytes pairs = hex("03 00 04 00 09 00 FF FF 01");
  EXPECT_EQ(V(0, 0, V::NarrowRangeBytes{pairs}).to_ranges(), (Ranges{{3, 4}, {9, 0xFFFF}}));
  const Bytes codes = hex("05 20 05 E0 09 00"), overflow = hex("64 00");
  EXPECT_EQ(V(0, 0, V::CompactRangeBytes{codes, overflow}).to_ranges(), (Ranges{{5, 6}, {5, 105}, {9, 9}}));
  EXPECT_EQ(V(0, 0, V::CompactRangeBytes{codes, {}}).to_ranges(), (Ranges{{5, 6}}));
}

// ---------------------------------------------------------------- round trips

struct Shape {
  const char* name;
  const char* form;
  bool pooled;                 // the pooled road, else the shared-rows road
  std::uint32_t max_token;     // 300: codes or pairs; 0x10000 forces shared sets
  std::uint32_t max_token_start;
  bool negative_labels;
  std::uint32_t target_bump;
  std::size_t states;
  bool append;                 // append_fast_wire_bytes instead of fast_wire_bytes
};

TEST(RuntimeDwaWireRoundTrip, EveryWritableFormReadsBackAsTheSource) {
  const std::vector<Shape> shapes = {
      {"pooled chunks", "DWF2", true, 300, 0xFFFFFFFFu, true, 0, 30, false},
      {"shared sets", "DWF2", false, 0x10000, 0xFFFFFFFFu, true, 0, 30, false},
      {"pooled chunks, narrow values", "DWF5", true, 70000, 0xFFFFFFFFu, false, 0, 30, false},
      {"shared sets, narrow values", "DWF5", false, 0x10000, 0xFFFFFFFFu, false, 0, 30, false},
      {"u16 pairs, narrow values", "DWF5", false, 0xFFFF, 0xFFFFFFFFu, false, 0, 30, false},
      {"u16 pairs, wide targets", "DWF6", false, 0xFFFF, 0xFFFFFFFFu, false, 0x20000, 30, false},
      {"owned narrow", "DWF8", false, 9000, 8191, false, 0x20000, 30, false},
      {"owned narrow, appended", "DWF2", false, 9000, 8191, false, 0x20000, 30, true},
      {"u16 pairs, 20000 states", "DWF7", false, 0xFFFF, 0xFFFFFFFFu, true, 0, 20000, false},
  };
  std::mt19937 rng(95);
  for (const Shape& shape : shapes) {
    for (int round = 0; round < 4; ++round) {
      SCOPED_TRACE(std::string(shape.name) + " " + std::to_string(round));
      GenOptions o;
      o.max_token = shape.max_token;
      o.max_token_start = shape.max_token_start;
      o.target_bump = shape.target_bump;
      o.states = shape.states;
      if (!shape.negative_labels) o.labels = {0, 1, 2, 3, 0xFFFE, kReservedLabel};
      DWA dwa = random_dwa(rng, o);
      if (shape.max_token == 0x10000) dwa.set_final_weight(0, weight_of({{0, 0, set_of({{0x10000, 0x10000}})}}));
      if (shape.max_token == 0xFFFF) dwa.add_transition(0, 2, 0, weight_of({{0, 0, set_of({{8192, 9000}})}}));
      if (shape.max_token == 9000) dwa.add_transition(0, 2, 0x20000, weight_of({{0, 1, set_of({{8000, 8100}})}}));
      if (!shape.pooled) dwa = std::move(dwa).share_exact_transition_rows_owned();
      if (round % 2 && dwa.states.size() > 2) {
        // One row kept apart, equal to a shared one.
        dwa.states[1].transitions = DwaTransitionMap(dwa.states[2].transitions.view());
      }
      const PackedRuntimeDwa p = build_runtime(dwa);
      Bytes bytes;
      if (shape.append) {
        bytes = {0xEE};
        p.append_fast_wire_bytes(bytes);
        ASSERT_EQ(bytes[0], 0xEE);
        bytes.erase(bytes.begin());
      } else {
        bytes = p.fast_wire_bytes();
      }
      ASSERT_EQ(magic_of(bytes), shape.form);
      {
        // Room asked for after the appended form survives its one growth.
        Bytes plain = {0xEE}, roomy = {0xEE};
        p.append_fast_wire_bytes(plain);
        p.append_fast_wire_bytes(roomy, 100);
        EXPECT_GE(roomy.capacity(), roomy.size() + 100);
        EXPECT_EQ(roomy, plain);
      }
      if (auto len = p.fast_wire_len(); len && !shape.append) EXPECT_EQ(*len, bytes.size());
      const std::size_t sample = shape.states > 1000 ? 97 : 1;
      expect_round_trip(bytes, p, sample);
      if (magic_of(bytes) == "DWF2") {
        expect_round_trip(dwf1_from_dwf2(bytes), p, sample);
        expect_round_trip(dwf3_from_dwf2(bytes, p), p, sample);
      }
      if (magic_of(bytes) == "DWF5") expect_round_trip(dwf4_from_dwf5(bytes), p, sample);
    }
  }
}

// ---------------------------------------------------------------- form choice

// One-row automata built by hand: every state on row 0 (one transition),
// full weights, token sets as u16 pairs or u32 flat ranges.
struct HandShape {
  std::size_t states = 2;
  std::int32_t label = 3;
  std::uint32_t target = 1;
  std::uint32_t weight_id = 0;
  std::uint32_t final_weight = kNoFinalWeight;
  std::size_t sets = 2;
  std::size_t pairs_per_set = 1;
  std::uint32_t word_spans = 1;
  bool u16_pairs = true;
  std::size_t extra_pairs = 0;  // added to the last set
};

PackedRuntimeDwa hand_automaton(const HandShape& h) {
  PackedRuntimeDwa p;
  std::vector<std::uint16_t> pairs;
  std::vector<PackedRuntimeTokenSetSpan> spans;
  std::vector<RangeU32> wide;
  for (std::size_t i = 0; i < h.sets; ++i) {
    const std::size_t n = h.pairs_per_set + (i + 1 == h.sets ? h.extra_pairs : 0);
    spans.push_back({static_cast<std::uint32_t>(pairs.size() / 2), static_cast<std::uint32_t>(n), h.word_spans});
    for (std::size_t k = 0; k < n; ++k) {
      pairs.push_back(static_cast<std::uint16_t>(2 * k));
      pairs.push_back(static_cast<std::uint16_t>(2 * k));
      wide.push_back({static_cast<std::uint32_t>(2 * k), static_cast<std::uint32_t>(2 * k)});
    }
  }
  if (h.u16_pairs) {
    p.flat_token_ranges_u16 = SharedTable<std::uint16_t>(std::move(pairs));
  } else {
    p.flat_token_ranges = SharedTable<RangeU32>(std::move(wide));
  }
  p.flat_token_spans = SharedTable<PackedRuntimeTokenSetSpan>(std::move(spans));
  p.geometries = {{}};
  const std::uint32_t w = std::max(h.weight_id, h.final_weight == kNoFinalWeight ? 0 : h.final_weight) + 1;
  p.weights = SharedTable<PackedRuntimeWeight>(std::vector<PackedRuntimeWeight>(w, {0, 0, 1}));
  const SharedTable<std::array<std::uint32_t, 2>> row_spans({{0, 1}});
  p.label_pool = {SharedTable<std::int32_t>({h.label}), row_spans};
  p.target_pool = {SharedTable<std::uint32_t>({h.target}), row_spans};
  p.weight_id_pool = {SharedTable<std::uint32_t>({h.weight_id}), row_spans};
  p.rows = SharedTable<PackedRuntimeRow>({{0, 0, 0}});
  std::vector<PackedRuntimeState> states(h.states, {0, kNoFinalWeight});
  states[0].final_weight = h.final_weight;
  p.states = SharedTable<PackedRuntimeState>(std::move(states));
  return p;
}

// Form of append_fast_wire_bytes, and what the narrow appender alone does.
std::string appended_form(const PackedRuntimeDwa& p) {
  Bytes out;
  p.append_fast_wire_bytes(out);
  return magic_of(out);
}
std::string narrow_form(const PackedRuntimeDwa& p) {
  Bytes out = {1, 2};
  auto n = p.try_append_narrow_backed_fast_wire_bytes(out);
  if (!n) {
    EXPECT_EQ(out, (Bytes{1, 2}));
    return "refused";
  }
  EXPECT_EQ(*n, out.size() - 2);
  auto back = read_backed(Bytes(out.begin() + 2, out.end()), 1);
  EXPECT_TRUE(back) << error_of(back);
  return magic_of(Bytes(out.begin() + 2, out.end()));
}

TEST(RuntimeDwaWireFormChoice, Table) {
  struct Case {
    const char* name;
    HandShape shape;
    const char* appended;  // form of append_fast_wire_bytes
    const char* narrow;    // try_append_narrow_backed_fast_wire_bytes alone
  };
  auto with_shape = [](auto edit) {
    HandShape h;
    edit(h);
    return h;
  };
  const std::vector<Case> cases = {
      {"20000 states, u16 pairs", with_shape([](HandShape& h) { h.states = 20000; }), "DWF7", "DWF5"},
      {"19999 states", with_shape([](HandShape& h) { h.states = 19999; }), "DWF5", "DWF5"},
      {"262144 pairs", with_shape([](HandShape& h) { h.sets = 8; h.pairs_per_set = 32768; }), "DWF7", "DWF5"},
      {"131072 states, no pairs", with_shape([](HandShape& h) { h.states = 131072; h.u16_pairs = false; h.target = 131071; h.weight_id = 32767; }), "DWF5", "DWF5"},
      {"131073 states, no pairs", with_shape([](HandShape& h) { h.states = 131073; h.u16_pairs = false; }), "DWF2", "refused"},
      {"131073 states, pairs", with_shape([](HandShape& h) { h.states = 131073; }), "DWF7", "DWF6"},
      {"target 131072", with_shape([](HandShape& h) { h.target = 131072; }), "DWF6", "DWF6"},
      {"target 131072, no pairs", with_shape([](HandShape& h) { h.target = 131072; h.u16_pairs = false; }), "DWF2", "refused"},
      {"weight id 32768", with_shape([](HandShape& h) { h.weight_id = 32768; }), "DWF6", "DWF6"},
      {"65536 sets", with_shape([](HandShape& h) { h.sets = 65536; }), "DWF5", "DWF5"},
      {"65537 sets", with_shape([](HandShape& h) { h.sets = 65537; }), "DWF2", "refused"},
      {"word span 65535", with_shape([](HandShape& h) { h.word_spans = 65535; }), "DWF5", "DWF5"},
      {"word span 65536", with_shape([](HandShape& h) { h.word_spans = 65536; }), "DWF2", "refused"},
      {"label 0xFFFE", with_shape([](HandShape& h) { h.label = 0xFFFE; }), "DWF5", "DWF5"},
      {"label 0xFFFF", with_shape([](HandShape& h) { h.label = 0xFFFF; }), "DWF2", "refused"},
      {"label -1", with_shape([](HandShape& h) { h.label = -1; }), "DWF2", "refused"},
      {"reserved label", with_shape([](HandShape& h) { h.label = kReservedLabel; }), "DWF5", "DWF5"},
      {"final 0xFFFE", with_shape([](HandShape& h) { h.final_weight = 0xFFFE; }), "DWF5", "DWF5"},
      {"final 0xFFFF", with_shape([](HandShape& h) { h.final_weight = 0xFFFF; }), "DWF2", "refused"},
      {"no token sets", with_shape([](HandShape& h) { h.sets = 0; h.label = -1; }), "DWF2", "refused"},
      {"token body 16 MiB", with_shape([](HandShape& h) { h.sets = 128; h.pairs_per_set = 32768; h.target = 131072; }), "DWF7", "DWF6"},
      {"token body 16 MiB + 4", with_shape([](HandShape& h) { h.sets = 128; h.pairs_per_set = 32768; h.target = 131072; h.extra_pairs = 1; }), "DWF7", "refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PackedRuntimeDwa p = hand_automaton(c.shape);
    EXPECT_EQ(appended_form(p), c.appended);
    EXPECT_EQ(narrow_form(p), c.narrow);
    const bool shaped = std::string(c.appended) == "DWF7";
    EXPECT_EQ(p.fast_wire_len().has_value(), shaped);
    EXPECT_EQ(p.direct_fast_wire_len(), p.fast_wire_len());
    const Bytes bytes = p.fast_wire_bytes();
    EXPECT_EQ(magic_of(bytes), shaped ? "DWF7" : std::string(c.narrow) == "refused" ? "DWF2" : c.narrow);
    if (shaped) {
      EXPECT_EQ(*p.fast_wire_len(), bytes.size());
      Bytes direct(bytes.size() + 1, 0);
      EXPECT_FALSE(p.write_direct_fast_wire_bytes(absl::MakeSpan(direct)));
      EXPECT_FALSE(p.write_direct_fast_wire_bytes(absl::MakeSpan(direct.data(), bytes.size() - 1)));
      EXPECT_TRUE(p.write_direct_fast_wire_bytes(absl::MakeSpan(direct.data(), bytes.size())));
      EXPECT_EQ(Bytes(direct.begin(), direct.end() - 1), bytes);
      Bytes grown = {9};
      EXPECT_EQ(p.try_append_runtime_shaped_fast_wire_bytes(grown), std::make_pair(true, bytes.size()));
    } else {
      Bytes grown = {9};
      EXPECT_EQ(p.try_append_runtime_shaped_fast_wire_bytes(grown), std::make_pair(false, std::size_t{0}));
      EXPECT_EQ(grown, Bytes{9});
    }
    if (magic_of(bytes) == "DWF2" && c.shape.sets == 0) EXPECT_EQ(Bytes(bytes.begin() + 8, bytes.begin() + 12), hex("00 00 00 00"));
    if (c.shape.states <= 20000 && c.shape.sets <= 1024) {
      auto back = PackedRuntimeDwa::from_fast_wire_bytes(bytes);
      ASSERT_TRUE(back) << back.error();
      expect_same_answers(*back, p, 97, 1, magic_of(bytes) != "DWF2");
    }
  }
  // The final weight 0xFFFE is written as 0xFFFF in the narrow state record.
  HandShape last;
  last.final_weight = 0xFFFE;
  Bytes out;
  ASSERT_TRUE(hand_automaton(last).try_append_narrow_backed_fast_wire_bytes(out));
  EXPECT_EQ(Bytes(out.end() - 8, out.end()), hex("00 00 FF FF 00 00 00 00"));
}

// An owned narrow store: "DWF8" from the direct writers, never appended.
TEST(RuntimeDwaWireFormChoice, OwnedNarrowStoreWritesDwf8) {
  GenOptions o;
  o.max_token = 9000;
  o.max_token_start = 8191;
  o.labels = {0, 1, 0xFFFE, kReservedLabel};
  std::mt19937 rng(8);
  DWA dwa = random_dwa(rng, o);
  dwa.add_transition(0, 1, 0x20000, Weight::all());
  const PackedRuntimeDwa p = build_runtime(std::move(dwa).share_exact_transition_rows_owned());
  ASSERT_TRUE(p.owned_narrow);
  const Bytes bytes = p.fast_wire_bytes();
  EXPECT_EQ(magic_of(bytes), "DWF8");
  EXPECT_EQ(p.fast_wire_len(), bytes.size());
  EXPECT_EQ(p.owned_narrow_fast_wire_len(), bytes.size());
  EXPECT_FALSE(p.runtime_shaped_fast_wire_len());
  Bytes direct(bytes.size() + 1, 0);
  EXPECT_FALSE(p.write_direct_fast_wire_bytes(absl::MakeSpan(direct)));
  EXPECT_FALSE(p.write_owned_narrow_fast_wire_bytes(absl::MakeSpan(direct.data(), bytes.size() - 1)));
  EXPECT_TRUE(p.write_direct_fast_wire_bytes(absl::MakeSpan(direct.data(), bytes.size())));
  EXPECT_EQ(Bytes(direct.begin(), direct.end() - 1), bytes);
  EXPECT_NE(appended_form(p), "DWF8");
  // Without its overflow starts the store is not eligible.
  PackedRuntimeDwa broken = p;
  broken.owned_narrow->token_range_overflow_starts = SharedTable<std::uint32_t>();
  EXPECT_FALSE(broken.fast_wire_len());
  EXPECT_FALSE(broken.direct_fast_wire_len());
}

// A token-set id that does not resolve is a broken invariant of the "DWF2"
// writer; the narrow appender only declines.
TEST(RuntimeDwaWireFormChoice, UnresolvedTokenSetStopsTheDwf2Writer) {
  PackedRuntimeDwa p = worked_automaton(true);
  p.flat_token_spans = SharedTable<PackedRuntimeTokenSetSpan>({{0, 1, 1}, {5, 1, 1}});
  Bytes out = {4};
  EXPECT_THROW(p.append_fast_wire_bytes(out), InternalInvariantViolation);
  PackedRuntimeDwa narrow_values = worked_automaton(false);
  narrow_values.flat_token_spans = p.flat_token_spans;
  out = {4};
  EXPECT_FALSE(narrow_values.try_append_narrow_backed_fast_wire_bytes(out));
  EXPECT_EQ(out, Bytes{4});
}

// Narrow element and chunk body bytes, each from the form that writes it.
TEST(RuntimeDwaWireBytes, ElementsAndChunkBodies) {
  auto narrow_bytes = [](auto edit) {
    HandShape h;
    edit(h);
    Bytes out;
    EXPECT_TRUE(hand_automaton(h).try_append_narrow_backed_fast_wire_bytes(out));
    return out;
  };
  const Bytes dwf6 = narrow_bytes([](HandShape& h) {
    h.states = 131073;
    h.label = kReservedLabel;
    h.target = 70000;
    h.weight_id = 300;
  });
  ASSERT_EQ(magic_of(dwf6), "DWF6");
  EXPECT_TRUE(contains(dwf6, hex("01 00 00 00 FF FF 70 11 01 2C 01")));
  const Bytes dwf5 = narrow_bytes([](HandShape& h) {
    h.label = 0xFFFE;
    h.target = 0x1FFFF;
    h.weight_id = 0x7FFF;
  });
  ASSERT_EQ(magic_of(dwf5), "DWF5");
  EXPECT_TRUE(contains(dwf5, hex("01 00 00 00 FE FF")));         // one deduplicated label
  EXPECT_TRUE(contains(dwf5, hex("01 00 00 00 FF FF FF FF")));   // one target-weight word

  // Chunk bodies as "DWF2" writes them; a negative label keeps it there.
  struct Body {
    std::vector<Ranges> sets;
    const char* body;
    std::uint32_t ranges;
  };
  const std::vector<Body> bodies = {
      {{{{3, 5}, {9, 9}}, {}}, "02 02 03 02 03 00 00", 2},
      {{{{0, 0}, {1, 1}}}, "01 02 00 00 00 00", 2},
      {{{{300, 300}}}, "01 01 AC 02 00", 1},
      {{{{0, 199999}}}, "01 01 00 BF 9A 0C", 1},
  };
  for (const Body& b : bodies) {
    SCOPED_TRACE(b.body);
    PackedRuntimeDwa p = worked_automaton(true);
    std::vector<RangeU32> flat;
    std::vector<PackedRuntimeTokenSetSpan> spans;
    for (const Ranges& set : b.sets) {
      spans.push_back({static_cast<std::uint32_t>(flat.size()), static_cast<std::uint32_t>(set.size()), 1});
      for (const U32Range& r : set) flat.push_back({r.start, r.end});
    }
    p.flat_token_ranges = SharedTable<RangeU32>(flat);
    p.flat_token_spans = SharedTable<PackedRuntimeTokenSetSpan>(spans);
    p.weight_token_ids = SharedTable<std::uint32_t>({0, 0});
    const Bytes dwf2 = p.fast_wire_bytes();
    const Bytes body = hex(b.body);
    WireOut record;
    record.u32(body.size()).u32(b.sets.size()).u32(b.ranges).raw(body);
    EXPECT_EQ(Bytes(dwf2.begin() + 12, dwf2.begin() + 12 + record.b.size()), record.b);
    auto back = PackedRuntimeDwa::from_fast_wire_bytes(dwf2);
    ASSERT_TRUE(back) << back.error();
    for (std::uint32_t id = 0; id < b.sets.size(); ++id) EXPECT_EQ(ranges_of(back->token_set(id)), b.sets[id]);
  }
}

// Rows with equal label sequences share one sequence in "DWF5"; rows that
// are not one span of each pool keep the automaton out of the narrow forms.
TEST(RuntimeDwaWireFormChoice, LabelDedupAndIdentityRows) {
  PackedRuntimeDwa p = hand_automaton({});
  const SharedTable<std::array<std::uint32_t, 2>> spans({{0, 2}, {2, 2}});
  p.label_pool = {SharedTable<std::int32_t>({1, 5, 1, 5}), spans};
  p.target_pool = {SharedTable<std::uint32_t>({0, 1, 1, 0}), spans};
  p.weight_id_pool = {SharedTable<std::uint32_t>({0, 0, 0, 0}), spans};
  p.rows = SharedTable<PackedRuntimeRow>({{0, 0, 0}, {1, 1, 1}});
  p.states = SharedTable<PackedRuntimeState>({{0, kNoFinalWeight}, {1, 0}});
  Bytes out;
  ASSERT_TRUE(p.try_append_narrow_backed_fast_wire_bytes(out));
  ASSERT_EQ(magic_of(out), "DWF5");
  // Label values 1, 5 once; one sequence (0, 2); row label ids 0, 0.
  EXPECT_TRUE(contains(out, hex("02 00 00 00 01 00 05 00 01 00 00 00 02 00 00 00 02 00 00 00 00 00 00 00")));
  auto back = read_backed(out, 2);
  ASSERT_TRUE(back) << back.error();
  expect_same_answers(*back, p);
  PackedRuntimeDwa crossed = p;
  crossed.rows = SharedTable<PackedRuntimeRow>({{0, 1, 0}, {1, 0, 1}});
  PackedRuntimeDwa other_spans = p;
  other_spans.target_pool.spans = SharedTable<std::array<std::uint32_t, 2>>({{0, 2}, {1, 2}});
  for (const PackedRuntimeDwa* q : {&crossed, &other_spans}) {
    out = {1};
    EXPECT_FALSE(q->try_append_narrow_backed_fast_wire_bytes(out));
    EXPECT_EQ(out, Bytes{1});
    EXPECT_EQ(magic_of(q->fast_wire_bytes()), "DWF2");
  }
}

// ---------------------------------------------------------------- threads

template <typename F>
auto with_threads(int threads, F&& f) {
  tbb::task_arena arena(threads);
  return arena.execute(std::forward<F>(f));
}

// A narrow store of one pair-form set with `values` u16 range bounds.
PackedRuntimeDwa hand_owned_narrow(std::size_t values) {
  PackedRuntimeDwa p;
  OwnedNarrowPackedRuntimeDwa n;
  std::vector<std::uint16_t> bounds(values);
  for (std::size_t i = 0; i < values; ++i) bounds[i] = static_cast<std::uint16_t>(i / 2 * 2);
  n.token_ranges = SharedTable<std::uint16_t>(std::move(bounds));
  n.token_spans = SharedTable<PackedRuntimeTokenSetSpan>({{1, static_cast<std::uint32_t>(values / 2), 7}});
  n.token_range_overflow_starts = SharedTable<std::uint32_t>({0});
  n.transitions = SharedTable<std::uint8_t>({3, 0, 1, 0, 0, 0, 0});
  n.spans = SharedTable<std::uint32_t>({1});
  n.states = SharedTable<std::uint8_t>({0, 0, 1, 0});
  n.weights = SharedTable<std::uint8_t>({1, 0, 0, 0, 0, 0});
  n.weight_token_ids = SharedTable<std::uint16_t>({0});
  p.owned_narrow = std::move(n);
  p.geometries = {{}, {{0, 3}}};
  return p;
}

TEST(RuntimeDwaWireThreads, SameBytesOnOneAndManyThreads) {
  struct Case {
    const char* name;
    std::function<PackedRuntimeDwa()> make;
    const char* form;
  };
  auto hand = [](auto edit) {
    return [edit] {
      HandShape h;
      edit(h);
      return hand_automaton(h);
    };
  };
  const std::vector<Case> cases = {
      {"4095 records", hand([](HandShape& h) { h.states = 4095; }), "DWF5"},
      {"4096 records", hand([](HandShape& h) { h.states = 4096; }), "DWF5"},
      {"4096 records, pairs", hand([](HandShape& h) { h.states = 4096; h.target = 1u << 20; }), "DWF6"},
      {"3 chunks", hand([](HandShape& h) { h.sets = 3072; h.label = -1; h.pairs_per_set = 2; }), "DWF2"},
      {"4 chunks", hand([](HandShape& h) { h.sets = 3073; h.label = -1; h.pairs_per_set = 2; }), "DWF2"},
      {"5 chunk bodies", hand([](HandShape& h) { h.sets = 5000; }), "DWF5"},
      {"copy jobs below 1 MiB", hand([](HandShape& h) { h.states = 20000; }), "DWF7"},
      {"copy jobs above 1 MiB", hand([](HandShape& h) { h.states = 140000; h.sets = 10; h.pairs_per_set = 30000; }), "DWF7"},
      {"copy jobs below 4 MiB", [] { return hand_owned_narrow((std::size_t{1} << 21) - 2); }, "DWF8"},
      {"copy jobs of 4 MiB", [] { return hand_owned_narrow(std::size_t{1} << 21); }, "DWF8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PackedRuntimeDwa p = c.make();
    const Bytes one = with_threads(1, [&] { return p.fast_wire_bytes(); });
    const Bytes many = with_threads(4, [&] { return p.fast_wire_bytes(); });
    ASSERT_EQ(magic_of(one), c.form);
    EXPECT_TRUE(one == many);
    auto read_one = with_threads(1, [&] { return PackedRuntimeDwa::from_fast_wire_bytes(one); });
    auto read_many = with_threads(4, [&] { return PackedRuntimeDwa::from_fast_wire_bytes(one); });
    ASSERT_TRUE(read_one && read_many);
    EXPECT_EQ(read_one->token_set_count(), p.token_set_count());
    if (c.form == std::string("DWF2")) {
      EXPECT_TRUE(read_one->flat_token_ranges->span().size() == read_many->flat_token_ranges->span().size() &&
                  std::equal(read_one->flat_token_ranges->begin(), read_one->flat_token_ranges->end(),
                             read_many->flat_token_ranges->begin()));
      EXPECT_TRUE(std::equal(read_one->flat_token_spans->begin(), read_one->flat_token_spans->end(),
                             read_many->flat_token_spans->begin(), read_many->flat_token_spans->end()));
      // The same sets as four "DWF1" chunks, decoded one way and the other.
      const Bytes dwf1 = dwf1_from_dwf2(one);
      auto chunks_one = with_threads(1, [&] { return PackedRuntimeDwa::from_fast_wire_bytes(dwf1); });
      auto chunks_many = with_threads(4, [&] { return PackedRuntimeDwa::from_fast_wire_bytes(dwf1); });
      ASSERT_TRUE(chunks_one && chunks_many);
      EXPECT_EQ(chunks_one->token_set_chunks, chunks_many->token_set_chunks);
      for (std::uint32_t id = 0; id < p.token_set_count(); id += 111) {
        EXPECT_EQ(ranges_of(chunks_many->token_set(id)), ranges_of(p.token_set(id)));
      }
    }
    for (std::uint32_t id = 0; id < p.token_set_count(); id += 97) {
      EXPECT_EQ(ranges_of(read_many->token_set(id)), ranges_of(p.token_set(id)));
    }
  }
}

// ---------------------------------------------------------------- reader messages

// The eleven sections of the wide tail: `states` states on row 0 of one
// empty row, `weights` full weights, no geometries.
Bytes wide_tail(std::uint32_t states, std::uint32_t weights = 1) {
  WireOut o;
  o.u32(0).u32(weights);
  for (std::uint32_t w = 0; w < weights; ++w) o.u32(0).u32(0).u32(1);
  o.u32(0).u32(0).u32(1).u32(0).u32(0).u32(0).u32(1).u32(0).u32(0).u32(0).u32(1).u32(0).u32(0);
  o.u32(1).u32(0).u32(0).u32(0);
  o.u32(states);
  for (std::uint32_t s = 0; s < states; ++s) o.u32(0).u32(kNoFinalWeight);
  return o.b;
}

// A tail of no geometries, weights, rows or states whose label, target and
// weight-id pools have these span counts.
Bytes tail_spans(std::uint32_t l, std::uint32_t t, std::uint32_t w) {
  WireOut o;
  o.u32(0).u32(0).u32(0).u32(0).u32(l).zeros(8 * l).u32(0).u32(t).zeros(8 * t).u32(0).u32(w).zeros(8 * w);
  return o.u32(0).u32(0).b;
}

Bytes dwf2_with(const Bytes& body, std::uint32_t sets, std::uint32_t ranges, const Bytes& tail) {
  return WireOut().m("DWF2").u32(0).u32(1).u32(body.size()).u32(sets).u32(ranges).raw(body).raw(tail).b;
}

// "DWF3" with one chunk holding `body` (its sets at the given offsets).
Bytes dwf3_with(const Bytes& body, std::vector<std::uint32_t> offsets, const Bytes& tail, std::uint32_t start = 0) {
  WireOut o;
  o.m("DWF3").u32(start).u32(1).u32(offsets.size()).u32(body.size()).u32(offsets.size());
  for (std::uint32_t off : offsets) o.u32(off);
  for (std::size_t i = 0; i < offsets.size(); ++i) o.u32(1);
  return o.raw(body).raw(tail).b;
}

Bytes dwf7_with(std::vector<std::array<std::uint32_t, 2>> spans, std::uint32_t pairs, const Bytes& tail) {
  WireOut o;
  o.m("DWF7").u32(0).u32(spans.size()).u32(pairs);
  for (auto [s, n] : spans) o.u32(s).u32(n).u32(1);
  for (std::uint32_t i = 0; i < pairs; ++i) o.u16(2 * i).u16(2 * i);
  return o.raw(tail).b;
}

// A narrow section (DWF4, DWF5 or DWF6) of one set {1..2} and `states`
// states on one row of one transition; `edit` may change the parts.
struct NarrowParts {
  const char* magic = "DWF6";
  std::uint32_t start = 0;
  std::uint32_t states = 2;
  std::uint32_t weights = 1;
  std::uint32_t row_label_ids = 1;
  std::uint32_t spans = 1;
  Bytes trailing;
};
Bytes narrow_with(const NarrowParts& n) {
  const std::string magic = n.magic;
  WireOut o;
  if (magic == "DWF6") {
    o.m("DWF6").u32(n.start).u32(1).u32(4).u24(0).u16(1).u16(1).u16(2);
  } else {
    o.m(n.magic).u32(n.start).u32(1).u32(4).u24(1).u16(1).raw(hex("01 01 01 01"));
  }
  o.u32(1).u16(1).u16(0).u16(3);  // one geometry, TSIDs 0..3
  o.u32(n.weights);
  for (std::uint32_t w = 0; w < n.weights; ++w) o.u16(0).u24(0).le(1, 1);
  o.u32(1).u16(0);
  if (magic == "DWF5") {
    o.u32(1).u16(7).u32(1).u32(1).u32(n.row_label_ids);
    for (std::uint32_t r = 0; r < n.row_label_ids; ++r) o.u16(0);
    o.u32(1).u32(1).u32(n.spans);
    for (std::uint32_t r = 0; r < n.spans; ++r) o.u32(1);
  } else if (magic == "DWF6") {
    o.u32(1).u16(7).u24(1).u16(0).u32(1).u32(1);
  } else {
    o.u32(1).u16(7).u32(1).u32(1).u32(1);
  }
  o.u32(n.states);
  for (std::uint32_t s = 0; s < n.states; ++s) o.u16(0).u16(0);
  return o.raw(n.trailing).b;
}

// "DWF8" with two sets at token locations `l0`, `l1` and overflow
// locations `o0`, `o1`, over a body of `body_len` bytes.
Bytes dwf8_with(std::uint32_t l0, std::uint32_t l1, std::uint32_t o0, std::uint32_t o1, std::uint32_t body_len = 8) {
  WireOut o;
  o.m("DWF8").u32(0).u32(2).u32(body_len).u24(l0).u24(l1).u24(o0).u24(o1).u16(1).u16(1);
  for (std::uint32_t i = 0; i < body_len; ++i) o.le(i % 2 ? 0 : 1, 1);
  o.u32(1).u16(5);
  o.u32(0).u32(0).u32(0).u32(0).u32(0).u32(0);
  return o.b;
}

TEST(RuntimeDwaWireReaders, EveryMessageFromOneCraftedInput) {
  const Bytes one_range = hex("01 01 05 02");
  const Bytes ok_tail = wide_tail(2);
  Bytes extra_tail = ok_tail;
  extra_tail.push_back(0);
  Bytes tail_start3 = wide_tail(3);
  struct Case {
    const char* name;
    Bytes bytes;
    const char* error;  // nullptr: loads
  };
  auto mutate = [](Bytes b, std::size_t at, std::vector<std::uint8_t> with) {
    std::copy(with.begin(), with.end(), b.begin() + at);
    return b;
  };
  auto cut = [](Bytes b, std::size_t n) {
    b.resize(b.size() - n);
    return b;
  };
  const Bytes dwf2_ok = dwf2_with(one_range, 1, 1, ok_tail);
  const std::size_t tail_at = dwf2_ok.size() - ok_tail.size();
  // Tail offsets: geometries 0, weights 4, token ids 20, label values 24.
  const std::vector<Case> cases = {
      {"empty", {}, "invalid fast runtime DWA header"},
      {"three bytes", hex("44 57 46"), "invalid fast runtime DWA header"},
      {"DWP6", hex("44 57 50 36 00 00 00 00"), "invalid fast runtime DWA header"},
      {"DWF9", hex("44 57 46 39 00 00 00 00"), "invalid fast runtime DWA header"},
      {"DWF2 loads", dwf2_ok, nullptr},
      {"header cut", hex("44 57 46 32 00 00"), "truncated fast DWA u32"},
      {"chunk body past the end", WireOut().m("DWF1").u32(0).u32(1).u32(100).b, "truncated fast DWA token chunk"},
      {"set-count mismatch", dwf2_with(one_range, 2, 1, ok_tail), "fast DWA token chunk set-count mismatch"},
      {"more ranges than declared", dwf2_with(one_range, 1, 0, ok_tail), "fast DWA token chunk exceeds declared range count"},
      {"fewer ranges than declared", dwf2_with(one_range, 1, 2, ok_tail), "fast DWA token chunk used fewer ranges than declared"},
      {"2^31 ranges in a 40-byte body", dwf2_with(mutate(Bytes(40, 0), 0, {1, 1, 5, 2}), 1, 1u << 31, ok_tail),
       "fast DWA token chunk used fewer ranges than declared"},
      {"start past u32", dwf2_with(hex("01 02 FF FF FF FF 0F 00 00 00"), 1, 2, ok_tail), "overflowing fast DWA token start"},
      {"end past u32", dwf2_with(hex("01 01 FF FF FF FF 0F 01"), 1, 1, ok_tail), "overflowing fast DWA token end"},
      {"DWF2 trailing body byte", dwf2_with(hex("01 01 05 02 00"), 1, 1, ok_tail), "trailing bytes in fast DWA token chunk"},
      {"DWF1 trailing body byte", dwf1_from_dwf2(dwf2_with(hex("01 01 05 02 00"), 1, 1, ok_tail)),
       "trailing bytes in fast DWA token chunk"},
      {"cut varint", dwf2_with(hex("01 80"), 1, 0, ok_tail), "truncated packed DWA varint"},
      {"u32 varint overflow", dwf2_with(hex("01 FF FF FF FF 10"), 1, 0, ok_tail), "overflowing packed DWA u32 varint"},
      {"token error before tail error", dwf2_with(hex("01 80"), 1, 0, extra_tail), "truncated packed DWA varint"},
      {"tail cut", cut(dwf2_ok, ok_tail.size() - 2), "truncated fast DWA u32"},
      {"weights cut", cut(dwf2_ok, ok_tail.size() - 10), "truncated fast DWA Weight vector"},
      {"geometry of a partial weight", mutate(dwf2_ok, tail_at + 16, {0}), "invalid fast DWA Weight geometry"},
      {"token ids cut", mutate(dwf2_ok, tail_at + 20, {0xFF}), "truncated fast DWA u32 vector"},
      {"pool run cut", mutate(dwf2_ok, tail_at + 24, {0xFF}), "truncated fast DWA fixed section"},
      {"span counts 3, 3, 2", WireOut().m("DWF2").u32(0).u32(0).raw(tail_spans(3, 3, 2)).b,
       "mismatched fast DWA row-pool spans"},
      {"span counts 3, 3, 3", WireOut().m("DWF2").u32(0).u32(0).raw(tail_spans(3, 3, 3)).b, nullptr},
      {"rows cut", mutate(dwf2_ok, dwf2_ok.size() - 36, {5}), "truncated fast DWA row vector"},
      {"start state = state count", mutate(dwf2_with(one_range, 1, 1, tail_start3), 4, {3}), "invalid fast DWA start state"},
      {"start state before a cut state array", cut(mutate(dwf2_with(one_range, 1, 1, tail_start3), 4, {3}), 4),
       "invalid fast DWA start state"},
      {"states cut", cut(dwf2_ok, 1), "truncated fast DWA state vector"},
      {"final weight = weight count", mutate(dwf2_ok, dwf2_ok.size() - 4, {1, 0, 0, 0}), "invalid fast DWA state row/final Weight"},
      {"row = row count", mutate(dwf2_ok, dwf2_ok.size() - 8, {1}), "invalid fast DWA state row/final Weight"},
      {"trailing byte", dwf2_with(one_range, 1, 1, extra_tail), "trailing bytes in fast runtime DWA"},
      {"no chunks, no states, any start", WireOut().m("DWF1").u32(77).u32(0).raw(wide_tail(0)).b, nullptr},
      // In place.
      {"DWF3 loads", dwf3_with(one_range, {1}, ok_tail), nullptr},
      {"DWF3 empty, any start", WireOut().m("DWF3").u32(9).u32(0).u32(0).raw(wide_tail(0)).b, nullptr},
      {"DWF3 short header", hex("44 57 46 33 00 00 00 00 00 00 00 00"), "invalid backed runtime DWA header"},
      {"DWF3 descriptors cut", WireOut().m("DWF3").u32(0).u32(2).u32(0).u32(0).b, "truncated DWF3 chunk descriptors"},
      {"DWF3 locations cut", WireOut().m("DWF3").u32(0).u32(0).u32(5).u32(0).b, "truncated DWF3 token locations"},
      {"DWF3 chunk body cut", cut(dwf3_with(one_range, {1}, {}), 1), "truncated DWF3 chunk body"},
      {"DWF3 set count mismatch", mutate(dwf3_with(one_range, {1}, ok_tail), 12, {2}), "DWF3 token-set count mismatch"},
      {"DWF3 2^32-1 geometries", [&] {
         Bytes b = dwf3_with(one_range, {1}, {});
         WireOut o;
         o.b = b;
         return o.u32(0xFFFFFFFFu).b;
       }(),
       "truncated DWF3 u32"},
      {"DWF3 weights cut", cut(dwf3_with(one_range, {1}, ok_tail), ok_tail.size() - 10), "truncated DWF3 weights"},
      {"DWF3 span counts", dwf3_with(one_range, {1}, tail_spans(1, 1, 0)), "DWF3 row-pool span counts do not match"},
      {"DWF7 span counts", dwf7_with({}, 0, tail_spans(0, 1, 1)), "DWF7 row-pool span counts do not match"},
      {"DWF3 trailing before start", [&] {
         Bytes b = mutate(dwf3_with(one_range, {1}, ok_tail), 4, {2});
         b.push_back(0);
         return b;
       }(),
       "trailing bytes in DWF3 runtime DWA"},
      {"DWF3 start = state count", mutate(dwf3_with(one_range, {1}, ok_tail), 4, {2}), "invalid DWF3 start state"},
      {"DWF7 loads, span ends at P", dwf7_with({{0, 2}, {2, 0}}, 2, ok_tail), nullptr},
      {"DWF7 span ends at P + 1", dwf7_with({{0, 2}, {1, 2}}, 2, ok_tail), "DWF7 token span is outside range slab"},
      {"DWF7 short header", hex("44 57 46 37 00 00 00 00 00 00 00"), "invalid DWF7 runtime DWA header"},
      {"DWF7 spans cut", WireOut().m("DWF7").u32(0).u32(2).u32(0).b, "truncated DWF7 token spans"},
      {"DWF7 tail cut", dwf7_with({}, 0, {}), "truncated DWF7 u32"},
      {"DWF7 trailing", dwf7_with({}, 0, extra_tail), "trailing bytes in DWF7 runtime DWA"},
      {"DWF7 start", mutate(dwf7_with({}, 0, ok_tail), 4, {2}), "invalid DWF7 start state"},
      {"DWF6 loads", narrow_with({}), nullptr},
      {"DWF5 loads", narrow_with({.magic = "DWF5"}), nullptr},
      {"DWF4 loads", narrow_with({.magic = "DWF4"}), nullptr},
      {"DWF5 short header", hex("44 57 46 35 00 00"), "invalid backed narrow runtime DWA header"},
      {"DWF4 locations cut", WireOut().m("DWF4").u32(0).u32(3).u32(0).b, "truncated DWF4 token locations"},
      {"DWF6 weights cut", [] {
         Bytes b = narrow_with({.weights = 3});
         b.resize(44);  // the weight count at 35, five bytes of records
         return b;
       }(),
       "truncated DWF4 weights"},
      {"DWF6 geometry pair cut", WireOut().m("DWF6").u32(0).u32(0).u32(0).u32(1).u16(2).u16(0).u16(1).u16(2).b,
       "truncated DWF4 u16"},
      {"DWF4 2^32-1 geometries", WireOut().m("DWF4").u32(0).u32(0).u32(0).u32(0xFFFFFFFFu).b, "truncated DWF4 u16"},
      {"DWF5 3 row label ids, 2 spans", [&] {
         NarrowParts n;
         n.magic = "DWF5";
         n.row_label_ids = 3;
         n.spans = 2;
         return narrow_with(n);
       }(),
       "DWF5 row/span count mismatch"},
      {"DWF6 trailing before start", narrow_with({.start = 2, .trailing = {0}}), "trailing bytes in DWF4 runtime DWA"},
      {"DWF6 start = state count", narrow_with({.start = 2}), "invalid DWF4 start state"},
      {"DWF8 loads", dwf8_with(0, 5, 0, 1), nullptr},
      {"DWF8 odd body", dwf8_with(0, 4, 0, 0, 7), "DWF8 compact token body is not u16-aligned"},
      {"DWF8 location 11 past the body", dwf8_with(0, 11, 0, 0), "invalid DWF8 compact token offsets"},
      {"DWF8 location 5 read as 4", dwf8_with(4, 5, 0, 0), nullptr},
      {"DWF8 locations decrease", dwf8_with(4, 2, 0, 0), "invalid DWF8 compact token offsets"},
      {"DWF8 overflow locations decrease", dwf8_with(0, 4, 1, 0), "invalid DWF8 compact token offsets"},
      {"DWF8 overflow location past the stream", dwf8_with(0, 4, 0, 2), "invalid DWF8 compact token offsets"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string want = c.error ? c.error : "<loaded>";
    EXPECT_EQ(error_of(PackedRuntimeDwa::from_fast_wire_bytes(c.bytes)), want);
    EXPECT_EQ(error_of(read_backed(c.bytes, 3)), want);
  }
  // The envelope of the backed reader.
  auto backing = ArtifactBacking::from_vector(dwf3_with(one_range, {1}, ok_tail));
  const auto whole = absl::MakeConstSpan(backing->data(), backing->size());
  EXPECT_EQ(error_of(PackedRuntimeDwa::from_fast_wire_bytes_backed(whole, backing, SIZE_MAX)),
            "overflowing backed DWA section range");
  EXPECT_EQ(error_of(PackedRuntimeDwa::from_fast_wire_bytes_backed(whole, backing, 1)),
            "backed DWA section is outside artifact");
  const Bytes copy(whole.begin(), whole.end());
  EXPECT_EQ(error_of(PackedRuntimeDwa::from_fast_wire_bytes_backed(copy, backing, 0)),
            "backed DWA section does not match artifact backing");
  EXPECT_EQ(error_of(PackedRuntimeDwa::from_fast_wire_bytes_backed(whole, nullptr, 0)),
            "backed DWA section is outside artifact");
  EXPECT_EQ(backing.use_count(), 1);  // every failure released its reference
  // The parsers' own envelopes.
  auto bad = BackedPackedRuntimeDwa::parse_dwf3(backing, 1, backing->size());
  EXPECT_EQ(bad ? "" : bad.error(), "DWF3 section is outside artifact backing");
  bad = BackedPackedRuntimeDwa::parse_dwf3(backing, SIZE_MAX, 1);
  EXPECT_EQ(bad ? "" : bad.error(), "overflowing DWF3 backing range");
  bad = BackedPackedRuntimeDwa::parse_narrow(backing, 0, backing->size(), false, false, false);
  EXPECT_EQ(bad ? "" : bad.error(), "invalid backed narrow runtime DWA header");
  bad = BackedPackedRuntimeDwa::parse_narrow(backing, 1, backing->size(), false, false, false);
  EXPECT_EQ(bad ? "" : bad.error(), "DWF4 section is outside artifact backing");
}

// ---------------------------------------------------------------- backed store

TEST(RuntimeDwaWireBacked, LifetimeTruncationAndRewrite) {
  std::mt19937 rng(3);
  GenOptions o;
  o.labels = {0, 1, 2, 3, 0xFFFE, kReservedLabel};
  const DWA dwa = std::move(random_dwa(rng, o)).share_exact_transition_rows_owned();
  const PackedRuntimeDwa p = build_runtime(dwa);
  const Bytes dwf5 = p.fast_wire_bytes();
  ASSERT_EQ(magic_of(dwf5), "DWF5");
  HandShape dwf7_shape;
  dwf7_shape.states = 20000;
  const Bytes dwf7 = hand_automaton(dwf7_shape).fast_wire_bytes();
  ASSERT_EQ(magic_of(dwf7), "DWF7");
  PackedRuntimeDwa with_negative = p;
  with_negative.label_pool.values = SharedTable<std::int32_t>([&] {
    std::vector<std::int32_t> v(p.label_pool.values.begin(), p.label_pool.values.end());
    if (!v.empty()) v[0] = -5;
    return v;
  }());
  const Bytes dwf2 = with_negative.fast_wire_bytes();
  ASSERT_EQ(magic_of(dwf2), "DWF2");
  for (const Bytes* section : {&dwf5, &dwf7, &dwf2}) {
    SCOPED_TRACE(magic_of(*section));
    auto backing = ArtifactBacking::from_vector(*section);
    const auto bytes = absl::MakeConstSpan(backing->data(), backing->size());
    auto loaded = PackedRuntimeDwa::from_fast_wire_bytes_backed(bytes, backing, 0);
    ASSERT_TRUE(loaded) << loaded.error();
    const bool in_place = magic_of(*section) != "DWF2";
    EXPECT_EQ(backing.use_count(), in_place ? 2 : 1);
    std::weak_ptr<const ArtifactBacking> watch = backing;
    backing.reset();
    EXPECT_EQ(watch.expired(), !in_place);
    EXPECT_EQ(loaded->fast_wire_bytes(), *section);
    Bytes appended = {7};
    loaded->append_fast_wire_bytes(appended);
    EXPECT_EQ(Bytes(appended.begin() + 1, appended.end()), *section);
    if (in_place) EXPECT_EQ(loaded->fast_wire_len(), section->size());
    if (!in_place) continue;
    // Cut the section short: every query answers (none past the cut) and
    // reads nothing outside it.
    const PackedRuntimeDwa& whole = *loaded;
    for (std::size_t len = section->size(); len-- > 0;) {
      PackedRuntimeDwa cut = whole;
      cut.backed->section_len = len;
      for (std::uint32_t s = 0; s < std::min<std::size_t>(cut.state_count(), 40) + 1; ++s) {
        (void)cut.state_record(s);
        for (std::int32_t label : kProbeLabels) {
          if (auto t = cut.transition(s, label)) {
            (void)t->weight.token_set_for_tsid(1);
            auto it = t->weight.entries();
            while (auto e = it.next()) (void)e->tokens.to_ranges();
          }
        }
        (void)cut.final_weight(s);
      }
      for (std::uint32_t id = 0; id <= cut.token_set_count() && id < 50; ++id) (void)ranges_of(cut.token_set(id));
      (void)cut.transition_token_set_ids();
      if (len < 16) {
        EXPECT_FALSE(cut.state_record(0));
        EXPECT_FALSE(cut.token_set(0));
      }
      if (len + 1 == section->size()) {
        const std::uint32_t last = static_cast<std::uint32_t>(whole.state_count() - 1);
        EXPECT_TRUE(whole.state_record(last));
        EXPECT_FALSE(cut.state_record(last));
      }
      if (len > 2000) len = std::max<std::size_t>(len - 997, 2000);
    }
  }
}

// ---------------------------------------------------------------- profile lines

TEST(RuntimeDwaWireProfile, LayoutAndLoadLines) {
  const PackedRuntimeDwa p = worked_automaton(true);
  {
    test_support::ScopedEnv layout("QUENLOR_PROFILE_DWA_LAYOUT", "");
    test_support::ScopedEnv emit("QUENLOR_PROFILE_DWA_FAST_WIRE", "");
    ::testing::internal::CaptureStderr();
    const Bytes bytes = p.fast_wire_bytes();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(test_support::contains_all(err, {
        "[quenlor/profile][packed_runtime_dwa_layout] token_sets=2 token_ranges=2 token_max=20 "
        "geometries=3 geometry_ranges=2 geometry_max=1 weights=3 weight_token_ids=2 "
        "weight_token_id_max=1 label_values=5 label_min=-1 label_max=4 label_spans=2 "
        "label_span_start_max=3 label_span_len_max=3 target_values=5 target_max=5",
        "[quenlor/profile][packed_runtime_dwa_append_layout] states=6 token_sets=2 token_ranges_u16=0 "
        "prefer_runtime_shaped=false direct_len=None\n",
        "[quenlor/profile][packed_runtime_dwa_fast_wire_emit] token_ms=",
        " bytes=" + std::to_string(bytes.size()) + "\n"}));
    test_support::ScopedEnv load("QUENLOR_PROFILE_DWA_RUNTIME", "");
    const std::string load_err = test_support::stderr_of([&] {
      ASSERT_TRUE(PackedRuntimeDwa::from_fast_wire_bytes(bytes));
    });
    EXPECT_TRUE(test_support::contains_all(load_err, {
        "[quenlor/profile][packed_runtime_dwa_fast_load_other] geometry_ms=",
        "geometries=3 geometry_ranges=2 label_values=5 spans=2 weights=3 states=6\n",
        "bytes=" + std::to_string(bytes.size()) + " states=6 token_sets=2 token_ranges=2 weights=3 rows=2\n"}));
  }
  ::testing::internal::CaptureStderr();
  (void)p.fast_wire_bytes();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace quenlor::weighted_automata::runtime_dwa_wire_test
