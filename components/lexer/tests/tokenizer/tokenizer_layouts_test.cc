// The tokenizer layouts that keep segments or pack rows ("TKS2", "TKS3",
// "TKP1", the field forms and the compact artifact), the records inside
// them and the large-tokenizer compaction: exact bytes where the layout
// fixes them, the readers' refusals, and every layout read back (owned and
// backed) answering every Lexer query as its source.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "pipeline_support.h"
#include "quenlor/invariant/testing/captured_lines.h"
#include "segment_support.h"
#include "tokenizer_equivalence.h"
#include "quenlor/lexer/tokenizer/compact_artifact.h"
#include "quenlor/lexer/tokenizer/huge_wire.h"
#include "quenlor/lexer/compile/repeat/lazy_zero_min_repeat.h"
#include "quenlor/lexer/tokenizer/packed_artifact.h"
#include "quenlor/lexer/tokenizer/packed_tables.h"
#include "quenlor/lexer/compile/partition/partitioned.h"
#include "quenlor/lexer/tokenizer/segment_record.h"
#include "quenlor/lexer/tokenizer/segment_wire.h"
#include "quenlor/lexer/tokenizer/tokenizer_codec.h"
#include "quenlor/lexer/virtual/virtual_state_space.h"

namespace quenlor::lexer::tokenizer_layouts_test {

using Bytes = std::vector<std::uint8_t>;
using testing::error_of;
using testing::expect_same_lexer;

// A segment over `classes` byte classes (byte b in class b % classes) for
// states offset..offset+count-1: state l moves on class 0 to l + step (when
// inside) and on class 1 to itself.
CompressedTransitionSegment stepping_segment(std::uint32_t offset, std::uint32_t count, std::uint32_t classes,
                                             std::uint32_t step = 1) {
  std::vector<std::uint8_t> map(256);
  for (int b = 0; b < 256; ++b) map[b] = static_cast<std::uint8_t>(b % classes);
  testing::SegmentBuilder seg(offset, count, std::move(map), classes);
  for (std::uint32_t l = 0; l < count; ++l) {
    if (l + step < count) seg.move(0, l + step);
    if (classes > 1) seg.move(1, l);
    seg.end_row();
  }
  return std::move(seg).finish();
}

// `residual` plain states, then one segment up to the last state; state 0
// has an epsilon edge to 1, residual states step into the segment, the last
// state accepts terminal 0 and every state has terminal 1 as a future.
Tokenizer segment_tokenizer(std::uint32_t residual, std::uint32_t covered, std::uint32_t terminals,
                            std::uint32_t classes = 3) {
  const std::uint32_t states = residual + covered;
  DFA dfa(states);
  dfa.ensure_group_capacity(terminals);
  for (std::uint32_t g = 0; g < terminals; ++g) dfa.set_group_u8set(g, base::U8Set::from_range('a', 'c'));
  for (std::uint32_t s = 0; s < states; ++s) {
    base::BitSet fin(terminals), fut(terminals);
    if (s + 1 == states) fin.set(0);
    fut.set(1 % terminals);
    dfa.overwrite_state_metadata(s, std::move(fin), std::move(fut));
  }
  for (std::uint32_t s = 0; s < residual; ++s) dfa.add_transition(s, 'x', residual);
  if (residual > 1) dfa.add_epsilon_transition(0, 1);
  return Tokenizer::from_parts_with_compressed_transitions(std::move(dfa), terminals, nullptr,
                                                           {stepping_segment(residual, covered, classes)});
}

Tokenizer dense_product_tokenizer() {
  using namespace testing;
  const Expr a = Expr::seq({Expr::repeat(range('a', 'c'), 0, 999), Expr::repeat(lit("c"), 0, 1)});
  // Over a million pair cells, but (ab)^k keeps the reachable product small.
  const Expr b = Expr::seq({Expr::repeat(lit("ab"), 0, 500), Expr::repeat(cls("ab"), 0, 1)});
  const std::vector<Expr> exprs = {lit("ca"), Expr::intersect(a, b), plus(cls("xy"))};
  const std::vector<std::uint32_t> ids = {0, 1, 0};
  const ResidualIsolationClasses classes = {std::nullopt, 0u, std::nullopt};
  ScopedEnv defer("QUENLOR_DEFER_DENSE_RUNTIME_MATERIALIZATION", "1");
  Tokenizer t = build_exact_partitioned_runtime_tokenizer(exprs, std::nullopt, ids, classes);
  EXPECT_EQ(t.compressed_transition_segments().size(), 1u);
  return t;
}

Tokenizer zero_min_repeat_tokenizer() {
  using namespace testing;
  const Expr left = Expr::seq({Expr::repeat(lit("a"), 0, 1024), lit("b")});
  const Expr right = Expr::seq({Expr::repeat(lit("a"), 1020, 1030), lit("b")});
  auto built = try_compile_compact_zero_min_repeat_intersection_runtime(left, right, false);
  EXPECT_TRUE(built.has_value());
  if (!built) return Tokenizer();
  return Tokenizer::from_parts_with_compressed_transitions(std::move(built->first), 1, nullptr,
                                                           {std::move(built->second)});
}

// The tokenizer the expanding forms must answer like: its rows in a DFA.
Tokenizer expanded(const Tokenizer& t) { return Tokenizer::from_parts(t.materialized_dfa(), t.num_terminals(), nullptr); }

template <typename Write, typename Read>
Tokenizer field_round_trip(const Tokenizer& source, Write write, Read read) {
  Bytes out;
  auto written = write(source, out);
  EXPECT_TRUE(written) << (written ? "" : written.error());
  base::RecordReader in(out);
  Expected<Tokenizer, std::string> back = read(in);
  EXPECT_TRUE(back) << error_of(back);
  EXPECT_EQ(in.remaining(), 0u);
  // Writing the reading again gives the same bytes.
  Bytes again;
  if (back) (void)write(*back, again);
  EXPECT_EQ(again, out);
  return back ? std::move(*back) : Tokenizer();
}

void expect_every_layout_answers_alike(const Tokenizer& source) {
  std::mt19937 rng(99);
  const bool segmented = !source.compressed_transition_segments().empty();
  const Tokenizer plain = expanded(source);

  // "TKS2" and, when the shape allows, "TKS3" keep the segments.
  auto tks2 = to_segment_bytes(source);
  ASSERT_TRUE(tks2) << tks2.error();
  std::vector<Tokenizer> kept;
  testing::read_owned_and_backed(*tks2, kept);
  for (const Tokenizer& t : kept) EXPECT_EQ(*to_segment_bytes(t), *tks2);
  const std::optional<Bytes> tks3 = build_huge_bytes(source);
  EXPECT_EQ(tks3.has_value(), segmented && source.compressed_transition_segments().back().state_offset +
                                                       source.compressed_transition_segments().back().state_count ==
                                                   source.num_states());
  if (tks3) {
    const std::size_t before = kept.size();
    testing::read_owned_and_backed(*tks3, kept);
    for (std::size_t k = before; k < kept.size(); ++k) {
      EXPECT_EQ(build_huge_bytes(kept[k]), tks3);
      // A packed reading goes back to "TKS2" as its plain form.
      EXPECT_EQ(*to_segment_bytes(kept[k]), *tks2);
    }
  }
  kept.push_back(field_round_trip(source, serialize_tokenizer_field, deserialize_tokenizer_field));
  kept.push_back(field_round_trip(source, compact_artifact_serde::serialize, compact_artifact_serde::deserialize));
  auto size = compact_artifact_serde::serialized_size(source);
  Bytes compact;
  ASSERT_TRUE(compact_artifact_serde::serialize(source, compact));
  EXPECT_EQ(*size, compact.size());
  for (const Tokenizer& t : kept) expect_same_lexer(source, t, rng);

  // "TKP1" and the packed field spell the rows out.
  auto tkp1 = to_packed_bytes(source);
  ASSERT_TRUE(tkp1) << tkp1.error();
  std::vector<Tokenizer> spelled;
  testing::read_owned_and_backed(*tkp1, spelled);
  for (const Tokenizer& t : spelled) EXPECT_EQ(*to_packed_bytes(t), *tkp1);
  {
    CompactArtifactSerdeGuard packed(true);
    spelled.push_back(field_round_trip(source, serialize_tokenizer_field, deserialize_tokenizer_field));
  }
  for (const Tokenizer& t : spelled) {
    EXPECT_TRUE(t.compressed_transition_segments().empty());
    expect_same_lexer(plain, t, rng);
  }
}

TEST(TokenizerLayouts, EveryLayoutReadsBackAnsweringAsTheSource) {
  std::mt19937 rng(110);
  for (auto [states, terminals, root] : {std::tuple{1u, 1u, false}, {7u, 3u, true}, {40u, 5u, false}}) {
    SCOPED_TRACE(states);
    expect_every_layout_answers_alike(testing::random_wire_tokenizer(rng, states, terminals, root));
  }
  {
    SCOPED_TRACE("segment after residual states");
    expect_every_layout_answers_alike(segment_tokenizer(3, 40, 2));
  }
  {
    // A segment short of the last state has no "TKS3" shape.
    SCOPED_TRACE("segment inside");
    DFA dfa(6);
    dfa.ensure_group_capacity(1);
    dfa.add_transition(0, 'a', 2);
    expect_every_layout_answers_alike(
        Tokenizer::from_parts_with_compressed_transitions(std::move(dfa), 1, nullptr, {testing::small_segment(2)}));
  }
  {
    SCOPED_TRACE("dense product");
    expect_every_layout_answers_alike(dense_product_tokenizer());
  }
  {
    SCOPED_TRACE("zero-min repeat");
    expect_every_layout_answers_alike(zero_min_repeat_tokenizer());
  }
}

// ---- Exact bytes.

TEST(TokenizerLayouts, PackedTargetRows) {
  struct Row {
    std::vector<std::uint32_t> targets;
    Bytes row;
  };
  for (const Row& r : std::vector<Row>{{{5, 6, 7}, {0x00, 0x05, 0x06, 0x07}},  // a tie keeps plain
                                       {{300, 301, 302}, {0x01, 0xD8, 0x04, 0x02, 0x02}},
                                       {{1000, 10}, {0x00, 0xE8, 0x07, 0x0A}},
                                       {{4294967295u}, {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
                                       {{}, {0x00}}}) {
    Bytes out;
    encode_targets(r.targets, out);
    EXPECT_EQ(out, r.row);
    std::vector<std::uint32_t> back;
    ASSERT_TRUE(decode_targets_into(out, r.targets.size(), 1ull << 32, back));
    EXPECT_EQ(back, r.targets);
  }
  struct Bad {
    Bytes row;
    std::uint64_t count, bound;
    std::string message;
  };
  for (const Bad& b : std::vector<Bad>{
           {{0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x10}, 1, 1ull << 32, "overflowing packed tokenizer target"},
           {{}, 0, 1, "missing packed tokenizer target mode"},
           {{0x02}, 0, 1, "invalid packed tokenizer target mode"},
           {{0x00, 0x80}, 1, 9, "truncated packed tokenizer target"},
           {{0x01, 0x80}, 1, 9, "truncated packed tokenizer target delta"},
           {{0x01, 0x01}, 1, 9, "invalid packed tokenizer target"},  // 0 - 1
           {{0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}, 1, 9,
            "overflowing packed tokenizer target delta"},
           {{0x00, 0x05, 0x06}, 1, 9, "trailing bytes in packed tokenizer target row"},
           {{0x00, 0x05}, 1, 5, "packed tokenizer transition target is out of range"}}) {
    std::vector<std::uint32_t> out;
    auto r = decode_targets_into(b.row, b.count, b.bound, out);
    EXPECT_EQ(r ? "<ok>" : r.error(), b.message);
  }
  const std::vector<std::uint32_t> offsets{0, 3, 7};
  auto r = validate_offsets(offsets, 2, 9, "transition target");
  EXPECT_EQ(r ? "<ok>" : r.error(), "transition target offsets end at Some(7), expected 9");
}

TEST(TokenizerLayouts, SideRecordBytes) {
  Bytes out;
  base::RecordWriter w(out);
  const VirtualTokenizerRuntimeMetadata meta{VirtualTokenizerRuntimeKind::Residual, 5, 700};
  write_virtual_runtime_metadata(std::span(&meta, 1), w);
  EXPECT_EQ(Bytes(out.begin() + 8, out.end()), (Bytes{0x02, 0, 0, 0, 0x05, 0, 0, 0, 0xBC, 0x02, 0, 0}));

  // One state, every byte in class 0, one entry: 48 + 256 + 264 + 8 + 5.
  CompressedTransitionSegment seg = stepping_segment(0, 1, 1);
  seg.row_offsets = SharedTable<std::uint32_t>(std::vector<std::uint32_t>{0, 1});
  seg.entries = CompressedTransitionEntries::from_parts({0}, {0});
  seg.expanded_transition_count = 256;
  Bytes record;
  base::RecordWriter rw(record);
  write_compressed_segment_record(seg, rw);
  EXPECT_EQ(record.size(), 581u);
  EXPECT_EQ(compressed_segment_record_size(seg), 581u);
  base::RecordReader in(record);
  auto back = read_compressed_segment_record(in);
  ASSERT_TRUE(back) << back.error();
  Bytes again;
  base::RecordWriter aw(again);
  write_compressed_segment_record(*back, aw);
  EXPECT_EQ(again, record);
  // A count of 2^60 fails before anything is reserved.
  Bytes forged{0, 0, 0, 0, 1, 0, 0, 0};
  for (int i = 0; i < 7; ++i) forged.push_back(0);
  forged.push_back(0x10);
  base::RecordReader huge(forged);
  EXPECT_FALSE(read_compressed_segment_record(huge));
}

// ---- "TKS2".

TEST(TokenizerLayouts, SegmentedLayoutWidthsAndRefusals) {
  auto header = [](std::uint32_t s) {
    Bytes b{'T', 'K', 'S', '2'};
    for (std::uint32_t v : {0u, s, 0u, 0u, 0u, 0u}) artifact_bytes::store_le(b, v);
    artifact_bytes::store_le(b, std::uint64_t{8});
    return b;
  };
  Bytes short_header = header(1);
  short_header.pop_back();
  EXPECT_EQ(error_of(from_fast_bytes(short_header)), "invalid compressed tokenizer header");
  EXPECT_EQ(error_of(from_fast_bytes(header(0))), "compressed tokenizer has no states");

  // 65,536 states or terminals take 2-byte ids, one more takes 4.
  for (auto [states, terminals, width_grows] :
       {std::tuple{65536u, 1u, false}, {65537u, 1u, true}, {2u, 65536u, false}, {2u, 65537u, true}}) {
    DFA dfa(states);
    dfa.ensure_group_capacity(terminals);
    for (std::uint32_t s = 0; s + 1 < states; ++s) dfa.add_transition(s, 'a', s + 1);
    base::BitSet fin(terminals);
    fin.set(terminals - 1);
    dfa.overwrite_state_metadata(states - 1, fin, base::BitSet(terminals));
    const Tokenizer t = Tokenizer::from_parts(std::move(dfa), terminals, nullptr);
    const Bytes wire = *to_segment_bytes(t);
    const std::uint64_t s = states, n = terminals, tr = states - 1;
    const std::uint64_t sw = states > 65536 ? 4 : 2, tw = terminals > 65536 ? 4 : 2;
    EXPECT_EQ(wire.size(), 52 + 16 * s + 32 * n + tr + sw * tr + tw + 8);
    EXPECT_EQ(width_grows, sw == 4 || tw == 4);
    auto back = from_fast_bytes(wire);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->step(states - 2, 'a'), states - 1);
    EXPECT_TRUE(back->state_finalizers(states - 1).contains(terminals - 1));
  }

  auto with_segments = [](std::vector<CompressedTransitionSegment> segments) {
    return *to_segment_bytes(Tokenizer::from_parts_with_compressed_transitions(DFA(15), 0, nullptr, std::move(segments)));
  };
  EXPECT_EQ(error_of(from_fast_bytes(with_segments({stepping_segment(0, 10, 2), stepping_segment(5, 10, 2)}))),
            "invalid compressed tokenizer segment state range");
  CompressedTransitionSegment short_rows = stepping_segment(0, 4, 2);
  short_rows.row_offsets = SharedTable<std::uint32_t>(std::vector<std::uint32_t>{0, 2, 4, 6});
  EXPECT_EQ(error_of(from_fast_bytes(with_segments({short_rows}))), "invalid compressed tokenizer segment state range");
  Bytes good = with_segments({stepping_segment(0, 10, 2)});
  ASSERT_EQ(error_of(from_fast_bytes(good)), "<ok>");
  good.push_back(0);
  EXPECT_EQ(error_of(from_fast_bytes(good)), "trailing bytes in compressed tokenizer");
  good.resize(good.size() - 2);
  EXPECT_EQ(error_of(from_fast_bytes(good)), "truncated compressed tokenizer segments");
}

// ---- "TKS3".

// A header-only "TKS3" of S = R states, no segments, one empty metadata row
// of each kind, no terminals.
Bytes residual_only(std::uint32_t s, std::uint32_t r) {
  Bytes b{'T', 'K', 'S', '3'};
  for (std::uint32_t v : {0u, s, r, 0u}) artifact_bytes::store_le(b, v);
  artifact_bytes::store_le(b, std::uint64_t{0});
  for (std::uint32_t v : {0u, 1u, 1u, 0u, 0u}) artifact_bytes::store_le(b, v);
  b.insert(b.end(), {1, 1, 0, 0});
  for (std::uint32_t k = 0; k <= r; ++k) artifact_bytes::store_le(b, 0u);
  for (int ids = 0; ids < 2; ++ids) b.insert(b.end(), s, 0);
  artifact_bytes::store_le(b, 0u);  // epsilon offsets
  return b;
}

// The profile lines of the packed ("TKP1") writer and reader and of the
// giant ("TKS3") reader: one per step, with the step's counts.
TEST(TokenizerLayouts, ProfileLinesOfThePackedAndGiantForms) {
  const Tokenizer source = segment_tokenizer(3, 40, 2);
  const Tokenizer plain = expanded(source);
  std::uint64_t transitions = 0;
  for (const DFAState& state : plain.dfa().states()) transitions += state.transitions.size();
  const std::uint64_t states = plain.num_states();
  const auto lines = test_support::lines_with;
  {
    testing::ScopedEnv profile("QUENLOR_PROFILE_SERIALIZATION", "");
    testing::ScopedEnv raw("QUENLOR_PROFILE_TOKENIZER_RAW", "");
    ::testing::internal::CaptureStderr();
    auto tkp1 = to_packed_bytes(source);
    ASSERT_TRUE(tkp1) << tkp1.error();
    ASSERT_TRUE(from_fast_bytes(*tkp1));
    const std::optional<Bytes> tks3 = build_huge_bytes(source);
    ASSERT_TRUE(tks3);
    ASSERT_TRUE(from_fast_bytes(*tks3));
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::vector<std::string> candidate = lines(err, "[quenlor/profile][tokenizer_raw_candidate] ");
    ASSERT_EQ(candidate.size(), 1u) << err;
    EXPECT_EQ(candidate[0].rfind("[quenlor/profile][tokenizer_raw_candidate] states=" + std::to_string(states) +
                                     " transitions=" + std::to_string(transitions) +
                                     " bytes=" + std::to_string(16 + 4 * states + 5 * transitions) + " ms=",
                                 0),
              0u)
        << candidate[0];
    const std::vector<std::string> encode = lines(err, "[quenlor/profile][tokenizer_encode] ");
    ASSERT_EQ(encode.size(), 1u) << err;
    EXPECT_NE(encode[0].find("states=" + std::to_string(states) + " transition_rows="), std::string::npos);
    const std::vector<std::string> decode = lines(err, "[quenlor/profile][tokenizer_decode] ");
    ASSERT_EQ(decode.size(), 1u) << err;
    for (const char* key : {"artifact_ms=", "transitions_ms=", "dfa_ms=", "total_ms="}) {
      EXPECT_NE(decode[0].find(key), std::string::npos) << decode[0];
    }
    // The giant reader: its metadata check, then three lines per segment,
    // each naming the segment by its first state.
    const std::vector<std::string> tks3_lines = lines(err, "[quenlor/profile][tks3] ");
    ASSERT_EQ(tks3_lines.size(), 4u) << err;
    EXPECT_EQ(tks3_lines[0].rfind("[quenlor/profile][tks3] meta_ids_validate_ms=", 0), 0u);
    EXPECT_EQ(tks3_lines[1].rfind("[quenlor/profile][tks3] segment=3 delta_extrema_ms=", 0), 0u);
    EXPECT_EQ(tks3_lines[2].rfind("[quenlor/profile][tks3] segment=3 row_ids_validate_ms=", 0), 0u);
    EXPECT_EQ(tks3_lines[3].rfind("[quenlor/profile][tks3] segment=3 total_segment_ms=", 0), 0u);
  }
  // Unset, nothing is printed.
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(from_fast_bytes(*to_packed_bytes(source)));
  ASSERT_TRUE(from_fast_bytes(*build_huge_bytes(source)));
  EXPECT_EQ(::testing::internal::GetCapturedStderr().find("[quenlor/profile]"), std::string::npos);
}

TEST(TokenizerLayouts, HugeLayoutHeaderAndCoverage) {
  const Bytes good = residual_only(2, 2);
  auto loaded = from_fast_bytes(good);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->num_states(), 2u);
  struct Case {
    std::string name;
    Bytes bytes;
    std::string message;
  };
  auto patched = [&](std::size_t at, std::uint8_t v) {
    Bytes b = good;
    b[at] = v;
    return b;
  };
  auto patched_u32 = [&](std::size_t at, std::uint32_t v, std::size_t at2 = 0, std::uint32_t v2 = 0) {
    Bytes b = good;
    artifact_bytes::store_le_at(b.data() + at, v);
    if (at2 != 0) artifact_bytes::store_le_at(b.data() + at2, v2);
    return b;
  };
  for (const Case& c : std::vector<Case>{
           {"51 bytes", Bytes(good.begin(), good.begin() + 51), "invalid giant tokenizer header"},
           {"width 3", patched(48, 3), "invalid giant tokenizer row-id widths"},
           {"flag 2", patched(50, 2), "invalid giant tokenizer row-id widths"},
           {"reserved", patched(51, 1), "invalid giant tokenizer row-id widths"},
           {"R = S + 1", patched(12, 3), "invalid giant tokenizer dimensions"},
           {"S = 0", patched(8, 0), "invalid giant tokenizer dimensions"},
           {"G = 0 with R < S", residual_only(2, 1), "invalid giant tokenizer coverage or trailing bytes"},
           // Rows of no terminals take no bytes: their counts are bounded
           // by the states, and the states by the bytes left.
           {"FR above S", patched_u32(32, 3), "giant tokenizer metadata rows outnumber the states"},
           {"UR above S", patched_u32(36, 0xFFFFFFFF), "giant tokenizer metadata rows outnumber the states"},
           {"S past the row ids", patched_u32(8, 0xFFFFFFFF, 32, 0xFFFFFFFF), "truncated giant tokenizer metadata"},
       }) {
    EXPECT_EQ(error_of(from_fast_bytes(c.bytes)), c.message) << c.name;
  }
}

TEST(TokenizerLayouts, HugeLayoutOverflowTables) {
  // 40,001 states: state 0 moves 40,000 states ahead, an overflow entry.
  const std::uint32_t k = 40001;
  CompressedTransitionSegment seg = stepping_segment(0, k, 2, 40000);
  const Tokenizer source = Tokenizer::from_parts_with_compressed_transitions(DFA(k), 0, nullptr, {seg});
  auto build = packed_segment_build(seg);
  ASSERT_TRUE(build);
  EXPECT_EQ(build->overflow_indices, std::vector<std::uint32_t>{0});
  EXPECT_EQ(build->overflow_deltas, std::vector<std::int32_t>{40000});
  EXPECT_EQ(build->deltas[0], -32768);
  const Bytes wire = *build_huge_bytes(source);
  // The one segment's rows: [0 -> +40000, self], [self]; M = 3, O = 1.
  const std::uint64_t rows = build->row_offsets.size() - 1;
  ASSERT_EQ(rows, 2u);
  const std::size_t seg_at = wire.size() - (28 + 256 + k + 4 * (rows + 1) + 3 * 3 + 8);
  const std::size_t classes_at = seg_at + 28 + 256 + k + 4 * (rows + 1);
  const std::size_t deltas_at = classes_at + 3, overflow_at = deltas_at + 6;
  ASSERT_EQ(overflow_at + 8, wire.size());

  auto backed_error = [](const Bytes& bytes) {
    Bytes artifact{0x7F};
    artifact.insert(artifact.end(), bytes.begin(), bytes.end());
    auto backing = artifact_bytes::ArtifactBacking::from_vector(std::move(artifact));
    return error_of(from_fast_bytes_backed(backing->bytes().subspan(1, bytes.size()), backing, 1));
  };
  ASSERT_EQ(backed_error(wire), "<ok>");
  auto without_overflow = wire;  // O = 0 and the lists dropped
  artifact_bytes::store_le_at(without_overflow.data() + seg_at + 20, 0u);
  without_overflow.resize(overflow_at);
  auto plain_listed = wire;  // the listed entry holds a plain delta
  artifact_bytes::store_le_at(plain_listed.data() + deltas_at, std::int16_t{5});
  auto listed_twice = wire;  // O = 2, entry 0 listed twice
  artifact_bytes::store_le_at(listed_twice.data() + seg_at + 20, 2u);
  listed_twice.resize(overflow_at);
  for (std::uint32_t v : {0u, 0u, 40000u, 40000u}) artifact_bytes::store_le(listed_twice, v);
  auto class_c = wire;
  class_c[classes_at] = 2;
  auto trailing = wire;
  trailing.push_back(0);
  for (const auto& [bytes, message] : std::vector<std::pair<Bytes, std::string>>{
           {without_overflow, "missing giant tokenizer overflow record"},
           {plain_listed, "invalid giant tokenizer overflow table"},
           {listed_twice, "unused giant tokenizer overflow record"},
           {class_c, "giant tokenizer transition class out of range"},
           {trailing, "invalid giant tokenizer coverage or trailing bytes"}}) {
    EXPECT_EQ(backed_error(bytes), message);
    EXPECT_EQ(error_of(from_fast_bytes(bytes)), message) << "owned";
  }
  auto back = from_fast_bytes(wire);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->step(0, 0), 40000u);
  EXPECT_EQ(back->step(1, 0), std::nullopt);  // only state 0 has a class-0 entry
  EXPECT_EQ(back->transition_count(), source.transition_count());
}

// ---- Compaction of large segmented tokenizers.

TEST(TokenizerLayouts, LargeCompactionDeclinesAndConverts) {
  struct Case {
    std::string name;
    std::uint32_t covered, terminals, classes;
    bool converts;
  };
  for (const Case& c : std::vector<Case>{{"129 terminals", 100000, 129, 3, false},
                                         {"99,999 states", 99999, 128, 3, false},
                                         {"256 classes", 100000, 2, 256, false},
                                         {"100,000 states", 100000, 128, 3, true}}) {
    SCOPED_TRACE(c.name);
    const Tokenizer source = segment_tokenizer(2, c.covered, c.terminals, c.classes);
    Tokenizer t = source;
    ASSERT_EQ(compact_large_runtime(t), c.converts);
    if (!c.converts) {
      EXPECT_EQ(t.compressed_transition_segments().size(), 1u);
      continue;
    }
    EXPECT_TRUE(t.compressed_transition_segments().empty());
    EXPECT_EQ(t.packed_compressed_transition_segments().size(), 1u);
    EXPECT_FALSE(compact_large_runtime(t));
    // Two distinct finalizer sets: one-byte row ids, state 0's row first.
    EXPECT_EQ(t.packed_runtime_metadata()->finalizer_row_ids.width(), 1u);
    EXPECT_EQ(t.packed_runtime_metadata()->finalizer_row_ids.get(0), 0u);
    EXPECT_EQ(t.transition_count(), source.transition_count());
    for (std::uint32_t s = 0; s < source.num_states(); s += 997) {
      for (std::uint8_t b : {std::uint8_t{0}, std::uint8_t{1}, std::uint8_t{2}, std::uint8_t{'x'}}) EXPECT_EQ(t.step(s, b), source.step(s, b)) << s;
      EXPECT_EQ(t.state_finalizers(s), source.state_finalizers(s));
      EXPECT_EQ(t.state_futures(s), source.state_futures(s));
      EXPECT_EQ(t.self_loop_bytes(s), source.self_loop_bytes(s));
    }
    // The compacted tokenizer writes the "TKS3" its source writes.
    EXPECT_EQ(build_huge_bytes(t), build_huge_bytes(source));
  }
}

}  // namespace quenlor::lexer::tokenizer_layouts_test

namespace quenlor::lexer::tokenizer_layouts_test {

// Seeds of the wire and record fuzzers come from the writers: with
// QUENLOR_WRITE_FUZZ_SEEDS=<dir> this writes "TKP1", "TKS2" and "TKS3" forms
// of small tokenizers, and a segment-list record behind its selector byte.
TEST(TokenizerLayouts, WritesFuzzSeedsOnRequest) {
  const char* dir = std::getenv("QUENLOR_WRITE_FUZZ_SEEDS");
  if (dir == nullptr) GTEST_SKIP() << "QUENLOR_WRITE_FUZZ_SEEDS not set";
  auto save = [&](const std::string& name, const Bytes& bytes) {
    std::ofstream out(std::string(dir) + "/" + name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  };
  std::mt19937 rng(5);
  const Tokenizer plain = testing::random_wire_tokenizer(rng, 6, 2, true);
  const Tokenizer ending = segment_tokenizer(2, 5, 2);
  DFA dfa(6);
  dfa.add_transition(0, 'a', 2);
  const Tokenizer inside =
      Tokenizer::from_parts_with_compressed_transitions(std::move(dfa), 0, nullptr, {testing::small_segment(2)});
  save("seed-tkp1", *to_packed_bytes(plain));
  save("seed-tks2", *to_segment_bytes(inside));
  save("seed-tks3", *build_huge_bytes(ending));
  Bytes record{5};
  base::RecordWriter w(record);
  write_compressed_segment_list(ending.compressed_transition_segments(), w);
  save("seed-segments", record);
}

}  // namespace quenlor::lexer::tokenizer_layouts_test
