// Packed tables, the fast wire forms and their reader: every Lexer query of a
// tokenizer read back (owned or backed, "TKF2" or "TKF3") against the source.
#include "quenlor/lexer/tokenizer/fast_wire.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "quenlor/invariant/invariant.h"
#include "quenlor/invariant/testing/thrown_message.h"
#include "quenlor/lexer/tokenizer/packed_tables.h"
#include "quenlor/lexer/tokenizer/tokenizer_codec.h"
#include "tokenizer_equivalence.h"
#include <thread>

namespace quenlor::lexer {
namespace {

using testing::expect_same_lexer;
using testing::random_wire_tokenizer;
using testing::readings;

using artifact_bytes::ArtifactBacking;
using artifact_bytes::BackingRef;

using testing::error_of;

using test_support::thrown_message;

TEST(FastWire, RandomTokenizersReadBackAnswerEveryLexerQueryAlike) {
  std::mt19937 rng(52);
  struct Case {
    std::uint32_t states, terminals;
    bool epsilon_root;
  };
  // 65,537 states and terminals switch to 4-byte ids.
  for (const Case& c : {Case{1, 1, false}, Case{7, 3, true}, Case{40, 5, false}, Case{120, 9, true},
                        Case{65537, 2, false}, Case{5, 65537, true}}) {
    SCOPED_TRACE(std::to_string(c.states) + " states, " + std::to_string(c.terminals) + " terminals");
    const Tokenizer source = random_wire_tokenizer(rng, c.states, c.terminals, c.epsilon_root);
    const std::vector<std::uint8_t> wire = to_fast_bytes(source);
    EXPECT_EQ(wire[28], c.states > 65536 ? 4 : 2);
    EXPECT_EQ(wire[29], c.terminals > 65536 ? 4 : 2);
    for (const Tokenizer& read : readings(source)) {
      if (c.states <= 200) expect_same_lexer(source, read, rng);
      // Writing a loaded tokenizer again gives the same bytes.
      EXPECT_EQ(to_fast_bytes(read), wire);
      EXPECT_EQ(to_fast_bytes_with_packed_metadata(read), to_fast_bytes_with_packed_metadata(source));
    }
  }
}

TEST(FastWire, BackedTokenizerBorrowsItsArraysAndAloneKeepsTheBackingAlive) {
  std::mt19937 rng(7);
  const Tokenizer source = random_wire_tokenizer(rng, 30, 4, true);
  const std::vector<std::uint8_t> wire = to_fast_bytes(source);
  BackingRef backing = ArtifactBacking::from_vector(wire);
  const std::uint8_t* begin = backing->data();
  const std::uint8_t* end = begin + backing->size();
  std::weak_ptr<const ArtifactBacking> weak = backing;
  Expected<Tokenizer, std::string> read = from_fast_bytes_backed(backing->bytes(), backing, 0);
  ASSERT_TRUE(read) << read.error();
  backing.reset();
  EXPECT_FALSE(weak.expired());
  const PackedRuntimeTransitions& packed = *read->packed_runtime_transitions();
  const auto bytes = *packed.bytes().bytes();
  const auto targets = *packed.targets().le_bytes();
  EXPECT_TRUE(packed.bytes().is_backed());
  EXPECT_TRUE(bytes.data() >= begin && bytes.data() + bytes.size() <= end);
  EXPECT_TRUE(targets.data() >= begin && targets.data() + targets.size() <= end);
  expect_same_lexer(source, *read, rng);
  { Tokenizer moved = std::move(*read); }
  read = Unexpected(std::string("dropped"));
  EXPECT_TRUE(weak.expired());
}

TEST(FastWire, WriterSizesAndRefusals) {
  // One state, no transitions, no sets: 48 + 16 + 32 N bytes, four [0, 0].
  DFA one(1);
  one.ensure_group_capacity(3);
  one.overwrite_state_metadata(0, base::BitSet(3), base::BitSet(3));
  const Tokenizer single = Tokenizer::from_parts(one, 3, nullptr);
  const std::vector<std::uint8_t> wire = to_fast_bytes(single);
  ASSERT_EQ(wire.size(), 48u + 16 + 32 * 3);
  for (std::size_t section : {32u + 96, 32u + 96 + 8, 32u + 96 + 16, 32u + 96 + 24}) {
    EXPECT_EQ(std::vector<std::uint8_t>(wire.begin() + section, wire.begin() + section + 8),
              std::vector<std::uint8_t>(8, 0));
  }
  const std::optional<FastLayout> layout = fast_layout_for_write(single);
  ASSERT_TRUE(layout);
  std::vector<std::uint8_t> long_buffer(layout->total_len + 1);
  Expected<bool, std::string> r = write_fast_bytes_with_layout(single, *layout, long_buffer);
  EXPECT_EQ(r ? "" : r.error(), "fast tokenizer output has length " + std::to_string(layout->total_len + 1) +
                                    ", expected " + std::to_string(layout->total_len));
  // Equal tokenizers give equal bytes.
  EXPECT_EQ(to_fast_bytes(Tokenizer::from_parts(one, 3, nullptr)), wire);

  // All-empty finalizer sets: one row, id 0 for every state; the scalar flag.
  std::vector<std::uint8_t> tkf3 = to_fast_bytes_with_packed_metadata(single);
  const std::string kFlagError = "scalar-dispatch fast-wire flag requires a TKF3 payload";
  std::vector<std::uint8_t> tkf2 = wire;
  EXPECT_EQ(thrown_message([&] { mark_fast_wire_scalar_deterministic_dispatch(tkf2); }), kFlagError);
  std::vector<std::uint8_t> short3(tkf3.begin(), tkf3.begin() + 30);
  EXPECT_EQ(thrown_message([&] { mark_fast_wire_scalar_deterministic_dispatch(short3); }), kFlagError);
  mark_fast_wire_scalar_deterministic_dispatch(tkf3);
  std::vector<std::uint8_t> twice = tkf3;
  mark_fast_wire_scalar_deterministic_dispatch(twice);
  EXPECT_EQ(twice, tkf3);
  Expected<Tokenizer, std::string> flagged = from_fast_bytes(tkf3);
  ASSERT_TRUE(flagged) << flagged.error();
  EXPECT_EQ(flagged->cached_scalar_deterministic_dispatch(), true);
  EXPECT_EQ(flagged->packed_runtime_metadata()->finalizer_rows.size(), 1u);
}

// Header of a "TKF2" form: N, S, T, E, F, U and the width/flag bytes.
std::vector<std::uint8_t> header(const char* magic, std::vector<std::uint32_t> counts, std::vector<std::uint8_t> tail) {
  std::vector<std::uint8_t> out(magic, magic + 4);
  for (std::uint32_t c : counts) artifact_bytes::store_le(out, c);
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

TEST(FastWire, ReaderRefusesEachMalformedFormWithItsMessage) {
  std::mt19937 rng(3);
  const Tokenizer source = random_wire_tokenizer(rng, 6, 2, false);
  const std::vector<std::uint8_t> good = to_fast_bytes(source);
  const std::vector<std::uint8_t> good3 = to_fast_bytes_with_packed_metadata(source);
  const std::uint32_t t = artifact_bytes::load_le<std::uint32_t>(good.data() + 12);
  // The transition offsets start after the header and the two byte sets.
  const std::size_t offsets_at = 32 + 64;
  auto patched = [&](std::size_t at, std::vector<std::uint8_t> bytes) {
    std::vector<std::uint8_t> out = good;
    std::copy(bytes.begin(), bytes.end(), out.begin() + at);
    return out;
  };
  auto u32le = [](std::uint32_t v) {
    std::vector<std::uint8_t> out;
    artifact_bytes::store_le(out, v);
    return out;
  };
  std::vector<std::uint8_t> trailing = good;
  trailing.push_back(0);
  std::vector<std::uint8_t> trailing3 = good3;
  trailing3.push_back(0);
  // A target equal to S: the first target sits after the offsets and bytes.
  const std::size_t first_target = offsets_at + 4 * 7 + t;
  // A row with its two bytes swapped.
  std::vector<std::uint8_t> descending;
  {
    DFA dfa(2);
    dfa.ensure_group_capacity(1);
    dfa.add_transition(0, 'a', 1);
    dfa.add_transition(0, 'b', 1);
    dfa.overwrite_state_metadata(0, base::BitSet(1), base::BitSet(1));
    dfa.overwrite_state_metadata(1, base::BitSet(1), base::BitSet(1));
    descending = to_fast_bytes(Tokenizer::from_parts(dfa, 1, nullptr));
    std::swap(descending[32 + 32 + 12], descending[32 + 32 + 13]);
  }
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"three bytes", {'T', 'K', 'F'}, "invalid fast tokenizer header"},
      {"27-byte TKF2", std::vector<std::uint8_t>(good.begin(), good.begin() + 27), "invalid fast tokenizer header"},
      {"unknown magic", header("TKF9", {1, 1, 0, 0, 0, 0}, {2, 2, 0, 0}), "invalid fast tokenizer header"},
      {"28 bytes, no states", header("TKF2", {1, 0, 0, 0, 0, 0}, {}), "fast tokenizer has no states"},
      {"28 bytes", header("TKF2", {1, 1, 0, 0, 0, 0}, {}), "truncated fast tokenizer state-id width"},
      {"30 bytes", header("TKF2", {1, 1, 0, 0, 0, 0}, {2, 2}), "truncated fast tokenizer flags"},
      {"TKF2 flags 1", header("TKF2", {1, 1, 0, 0, 0, 0}, {2, 2, 1, 0}), "invalid fast tokenizer id widths or flags"},
      {"TKF3 flags 2", header("TKF3", {1, 1, 0, 0, 0, 0}, {2, 2, 2, 0}), "invalid fast tokenizer id widths or flags"},
      {"width 3", header("TKF2", {1, 1, 0, 0, 0, 0}, {3, 2, 0, 0}), "invalid fast tokenizer id widths or flags"},
      {"reserved byte", header("TKF2", {1, 1, 0, 0, 0, 0}, {2, 2, 0, 1}), "invalid fast tokenizer id widths or flags"},
      {"u16 state ids", header("TKF2", {1, 65537, 0, 0, 0, 0}, {2, 2, 0, 0}),
       "fast tokenizer u16 state ids cannot address all states"},
      {"u16 terminal ids", header("TKF2", {65537, 1, 0, 0, 0, 0}, {2, 2, 0, 0}),
       "fast tokenizer u16 terminal ids cannot address all terminals"},
      {"forged terminal count", header("TKF2", {0xFFFFFFFF, 1, 0, 0, 0, 0}, {4, 4, 0, 0, 1, 2, 3}),
       "truncated fast tokenizer groups"},
      {"offsets one short", patched(offsets_at + 4 * 6, u32le(t - 1)), "invalid fast tokenizer transition offsets"},
      {"target equal to S", patched(first_target, {6, 0}), "fast tokenizer transition target out of range"},
      {"descending row bytes", descending, "fast tokenizer transition bytes are not ascending"},
      {"trailing TKF2 byte", trailing, "trailing bytes in fast tokenizer"},
      {"truncated TKF2", std::vector<std::uint8_t>(good.begin(), good.end() - 1), "truncated fast tokenizer u16 vector"},
      {"truncated TKF3 record", std::vector<std::uint8_t>(good3.begin(), good3.end() - 1),
       "invalid TKF3 metadata: unexpected end of input"},
      // The other magics go to their own readers.
      {"TKP1", header("TKP1", {}, {}), base::RecordReader::UNEXPECTED_END},
      {"TKS3", header("TKS3", {}, {}), "invalid giant tokenizer header"},
      {"TKS2", header("TKS2", {}, {}), "invalid compressed tokenizer header"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(from_fast_bytes(c.bytes)), c.message) << c.name;
  // Bytes after a "TKF3" record are ignored.
  EXPECT_EQ(error_of(from_fast_bytes(trailing3)), "<ok>");

  // A backed read needs the very bytes of the backing.
  BackingRef backing = ArtifactBacking::from_vector(good);
  EXPECT_EQ(error_of(from_fast_bytes_backed(good, backing, 0)), "fast tokenizer section does not match artifact backing");
  EXPECT_EQ(error_of(from_fast_bytes_backed(backing->bytes(), backing, 1)),
            "fast tokenizer section is outside artifact backing");
  EXPECT_EQ(error_of(from_fast_bytes_backed(backing->bytes(), backing, UINT64_MAX)),
            "fast tokenizer backing range overflow");
}

TEST(PackedTables, RowIdWidthsWindowsAndRebasing) {
  for (auto [rows, width] : {std::pair<std::uint64_t, unsigned>{256, 1}, {257, 2}, {65536, 2}, {65537, 4}}) {
    EXPECT_EQ(packed_row_ids_from_u32({0, 1}, rows).width(), width) << rows;
  }
  const std::vector<std::uint8_t> bytes{5, 0, 1, 0, 2, 0, 7};
  std::uint64_t pos = 0;
  Expected<PackedRowIds, std::string> none = read_packed_row_ids(bytes, pos, 0, 2, nullptr, 0);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->size(), 0u);
  EXPECT_TRUE(none->all_lt(0));
  EXPECT_EQ(pos, 0u);
  Expected<PackedRowIds, std::string> bad = read_packed_row_ids(bytes, pos, 2, 3, nullptr, 0);
  EXPECT_EQ(bad ? "" : bad.error(), "invalid packed tokenizer row-id width");
  Expected<PackedRowIds, std::string> past = read_packed_row_ids(bytes, pos, 4, 2, nullptr, 0);
  EXPECT_EQ(past ? "" : past.error(), "truncated packed tokenizer row ids");
  // A backed window whose last element passes the end of the backing.
  BackingRef backing = ArtifactBacking::from_vector(bytes);
  const PackedRowIds window(Window<std::uint16_t>{backing, 1, 4});
  EXPECT_EQ(window.get(0), 256u);
  EXPECT_EQ(window.get(2), 1792u);
  EXPECT_EQ(window.get(3), std::nullopt);
  EXPECT_EQ(window.get(4), std::nullopt);
  EXPECT_FALSE(window.all_lt(1000));
  pos = 1;
  Expected<PackedRowIds, std::string> backed = read_packed_row_ids(bytes, pos, 3, 2, backing, 0);
  ASSERT_TRUE(backed);
  EXPECT_EQ(backed->kind(), PackedRowIds::Kind::BackedU16);
  EXPECT_EQ(pos, 7u);
  EXPECT_EQ(backed->get(1), 512u);

  PackedTokenizerMetadata meta;
  meta.state_count = 2;
  meta.finalizer_row_ids = packed_row_ids_from_u32({0, 1}, 2);
  meta.finalizer_rows = {base::BitSet::from_sparse_u32(3, std::vector<std::uint32_t>{}),
                         base::BitSet::from_sparse_u32(3, std::vector<std::uint32_t>{0, 2})};
  meta.finalizer_lists = {{}, {0, 2}};
  meta.future_row_ids = meta.finalizer_row_ids;
  meta.future_rows = meta.finalizer_rows;
  EXPECT_EQ(meta.finalizer_list(2), std::nullopt);
  EXPECT_TRUE(meta.epsilon_targets_of(1).empty());
  const auto same = meta.rebased_terminals(0, 3);
  EXPECT_EQ(same->finalizer_rows, meta.finalizer_rows);
  const auto moved = meta.rebased_terminals(4, 7);
  EXPECT_TRUE(std::ranges::equal(*moved->finalizer_list(1), std::vector<std::uint32_t>{4, 6}));
  EXPECT_EQ(thrown_message([&] { meta.rebased_terminals(5, 7); }),
            "rebased packed tokenizer terminal exceeds merged domain");
}

// Seeds of the wire fuzzer come from the writers: with
// QUENLOR_WRITE_FUZZ_SEEDS=<dir> this writes both forms of a few tokenizers.
TEST(FastWire, WritesFuzzSeedsOnRequest) {
  const char* dir = std::getenv("QUENLOR_WRITE_FUZZ_SEEDS");
  if (dir == nullptr) GTEST_SKIP() << "QUENLOR_WRITE_FUZZ_SEEDS not set";
  std::mt19937 rng(1);
  int k = 0;
  for (auto [states, terminals, root] : {std::tuple{1u, 1u, false}, {5u, 2u, true}, {12u, 3u, false}}) {
    Tokenizer t = random_wire_tokenizer(rng, states, terminals, root);
    for (const std::vector<std::uint8_t>& wire : {to_fast_bytes(t), to_fast_bytes_with_packed_metadata(t)}) {
      std::ofstream out(std::string(dir) + "/seed-" + std::to_string(k++), std::ios::binary);
      out.write(reinterpret_cast<const char*>(wire.data()), static_cast<std::streamsize>(wire.size()));
    }
  }
}

// A DFA of `states` states whose rows hold `transitions` transitions in all,
// state s moving to (s + byte) mod states.
DFA dense_dfa(std::uint32_t states, std::uint64_t transitions) {
  DFA dfa(states);
  dfa.ensure_group_capacity(1);
  for (std::uint32_t s = 0; s < states && transitions > 0; ++s) {
    std::vector<CharTransition> row;
    for (int b = 0; b < 256 && transitions > 0; ++b, --transitions) {
      row.push_back(CharTransition{static_cast<std::uint8_t>(b), static_cast<std::uint32_t>((s + b) % states)});
    }
    dfa.set_transitions_from_sorted_entries(s, std::move(row));
  }
  for (std::uint32_t s = 0; s < states; ++s) dfa.overwrite_state_metadata(s, base::BitSet(1), base::BitSet(1));
  return dfa;
}

TEST(FastCompaction, ThresholdsWidthsAndUnchangedStepping) {
  struct Case {
    std::uint32_t states;
    std::uint64_t transitions;
    bool compacts;
    unsigned width;
  };
  for (const Case& c : {Case{3907, 1000000, true, 2}, Case{3907, 999999, false, 0}, Case{3906, 999936, false, 0},
                        Case{65537, 1000000, true, 4}}) {
    SCOPED_TRACE(std::to_string(c.states) + " states, " + std::to_string(c.transitions) + " transitions");
    const Tokenizer source = Tokenizer::from_parts(dense_dfa(c.states, c.transitions), 1, nullptr);
    Tokenizer compacted = source;
    ASSERT_EQ(compact_large_fast_runtime(compacted), c.compacts);
    if (!c.compacts) {
      EXPECT_EQ(compacted.packed_runtime_transitions(), nullptr);
      continue;
    }
    EXPECT_EQ(compacted.packed_runtime_transitions()->targets().width(), c.width);
    EXPECT_FALSE(compact_large_fast_runtime(compacted));  // once only
    EXPECT_EQ(compacted.transition_count(), c.transitions);
    for (std::uint32_t s = 0; s < c.states; s += (c.states > 5000 ? 97 : 1)) {
      for (int b = 0; b < 256; ++b) {
        ASSERT_EQ(compacted.step(s, static_cast<std::uint8_t>(b)), source.step(s, static_cast<std::uint8_t>(b)));
      }
    }
    EXPECT_EQ(to_fast_bytes(compacted), to_fast_bytes(source));
  }
}

TEST(TokenizerCodec, SwitchesPlaceholderAndGuards) {
  std::mt19937 rng(11);
  const Tokenizer source = random_wire_tokenizer(rng, 5, 2, false);
  {
    CompactArtifactSerdeGuard compact(true);
    ExternalArtifactSerdeGuard external(true);
    std::vector<std::uint8_t> out;
    ASSERT_TRUE(serialize_tokenizer_field(source, out));
    EXPECT_EQ(out, std::vector<std::uint8_t>{0});
    const std::vector<std::uint8_t> field{0, 0};
    base::RecordReader in(field);
    Expected<Tokenizer, std::string> placeholder = deserialize_tokenizer_field(in);
    ASSERT_TRUE(placeholder);
    EXPECT_EQ(in.position(), 1u);
    EXPECT_EQ(placeholder->num_states(), 1u);
    EXPECT_EQ(placeholder->num_terminals(), 0u);
    for (const auto& [bytes, message] : {std::pair<std::vector<std::uint8_t>, std::string>{{1}, "invalid external tokenizer placeholder"},
                                         {{}, base::RecordReader::UNEXPECTED_END}}) {
      base::RecordReader bad(bytes);
      Expected<Tokenizer, std::string> r = deserialize_tokenizer_field(bad);
      EXPECT_EQ(r ? "" : r.error(), message);
    }
    // A fresh thread starts with both switches off.
    bool compact_seen = true, external_seen = true;
    std::thread([&] {
      compact_seen = compact_artifact_serde_enabled();
      external_seen = external_artifact_serde_enabled();
    }).join();
    EXPECT_FALSE(compact_seen);
    EXPECT_FALSE(external_seen);
  }
  // The guards restored the switches, also when leaving by an exception.
  EXPECT_FALSE(compact_artifact_serde_enabled());
  EXPECT_FALSE(external_artifact_serde_enabled());
  EXPECT_THROW(
      {
        ExternalArtifactSerdeGuard external(true);
        throw std::runtime_error("leave");
      },
      std::runtime_error);
  EXPECT_FALSE(external_artifact_serde_enabled());
  // Both off: the plain form reads back to the same DFA.
  std::vector<std::uint8_t> plain;
  ASSERT_TRUE(serialize_tokenizer_field(source, plain));
  base::RecordReader in(plain);
  Expected<Tokenizer, std::string> back = deserialize_tokenizer_field(in);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(in.remaining(), 0u);
  EXPECT_EQ(to_fast_bytes(*back), to_fast_bytes(source));
}

}  // namespace
}  // namespace quenlor::lexer
