// The stored forms of the composition records: every record round-trips,
// input cut at any byte fails with the end-of-input error, malformed values
// fail with their own message, and no flipped byte crashes a reader or
// reads to a value whose bytes do not read back to themselves.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <random>
#include <type_traits>
#include <string>
#include <vector>

#include "quenlor/weight/weight_serde.h"
#include "runtime/constraint/composition/composition_records.h"
#include "runtime/constraint/composition/boundary_records.h"

namespace quenlor::runtime {
namespace {

using Bytes = std::vector<std::uint8_t>;
using base::RecordReader;
using base::RecordWriter;
using weight::TokenSet;
using weight::Weight;

// One record kind: a value's bytes, and a reader that re-encodes what it
// read (or gives the read's error).
struct Codec {
  std::string name;
  Bytes bytes;
  std::function<Expected<Bytes, std::string>(RecordReader&)> reread;
};

template <typename T>
Bytes encode(const T& value) {
  Bytes out;
  RecordWriter w(out);
  if constexpr (std::is_void_v<decltype(value.write_record(w))>) {
    value.write_record(w);
  } else {
    EXPECT_TRUE(value.write_record(w));
  }
  return out;
}

template <typename T>
Codec codec(std::string name, const T& value) {
  return {std::move(name), encode(value), [](RecordReader& in) -> Expected<Bytes, std::string> {
            auto read = T::read_record(in);
            if (!read) return Unexpected(read.error());
            return encode(*read);
          }};
}

Weight some_weight(std::uint32_t first) { return Weight::from_uniform(first, first + 2, TokenSet::from_ranges({{1, 4}})); }

CompositionGrammarSummary summary() {
  CompositionGrammarSummary s;
  s.allowed_follows = {base::BitSet::from_sparse_u32(70, std::vector<std::uint32_t>{0, 69}), base::BitSet(3)};
  s.root_first = base::BitSet::from_sparse_u32(5, std::vector<std::uint32_t>{1, 4});
  s.root_last = base::BitSet::all(130);
  s.root_nullable = true;
  return s;
}

StaticDynamicOverlayMetadata overlay() {
  StaticDynamicOverlayMetadata o;
  o.terminal_offsets = {0, 5, 9};
  o.tokenizer_state_offsets = {0, 17, 40};
  o.repair_terminals = {false, true, false, true, true};
  o.non_parent_only_parser_states = {true, false};
  return o;
}

SegmentedBoundaryParser boundary_parser() {
  SegmentedBoundaryParser p;
  const std::uint32_t next = p.parser_dwa.add_state();
  p.parser_dwa.add_transition(0, 3, next, some_weight(0));
  p.parser_dwa.set_final_weight(next, Weight::all());
  p.tokenizer_state_to_tsid = {0, 0xFFFFFFFFu, 1};
  p.internal_token_to_originals = {{2, 7}, {}, {9}};
  return p;
}

SegmentedBoundaryTerminalTrie trie() {
  SegmentedBoundaryTerminalTrie t;
  t.nodes = {{{{4, 1}, {6, 2}}, {}}, {{}, {0, 3}}, {{}, {}}};
  t.root_by_tsid = {0, 0};
  t.tokenizer_state_to_tsid = {1, 0};
  t.internal_token_to_originals = {{5}};
  return t;
}

BoundaryTerminalNwa nwa() {
  BoundaryTerminalNwa n;
  BoundaryTerminalNwaNode first;
  first.transitions = {{2, 1, some_weight(0)}, {5, 1, Weight::all()}};
  first.epsilons = {{1, some_weight(3)}};
  BoundaryTerminalNwaNode last;
  last.final_weight = Weight::all();
  n.nodes = {first, last};
  n.start_states = {0};
  n.topological_order = {0, 1};
  return n;
}

std::vector<Codec> codecs() {
  return {
      codec("summary", summary()),
      codec("empty summary", CompositionGrammarSummary{}),
      codec("overlay", overlay()),
      codec("empty overlay", StaticDynamicOverlayMetadata{}),
      codec("boundary parser", boundary_parser()),
      codec("trie node", trie().nodes[0]),
      codec("trie", trie()),
      codec("nwa transition", nwa().nodes[0].transitions[0]),
      codec("nwa node", nwa().nodes[0]),
      codec("final nwa node", nwa().nodes[1]),
      codec("nwa", nwa()),
      codec("empty nwa", BoundaryTerminalNwa{}),
  };
}

TEST(CompositionRecords, RoundTripAndTruncation) {
  for (const Codec& c : codecs()) {
    SCOPED_TRACE(c.name);
    RecordReader whole(c.bytes);
    auto again = c.reread(whole);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, c.bytes);
    EXPECT_EQ(whole.remaining(), 0u);
    for (std::size_t cut = 0; cut < c.bytes.size(); ++cut) {
      RecordReader in(std::span<const std::uint8_t>(c.bytes.data(), cut));
      auto read = c.reread(in);
      ASSERT_FALSE(read) << "cut at " << cut;
      EXPECT_EQ(read.error(), RecordReader::UNEXPECTED_END) << "cut at " << cut;
    }
  }
}

TEST(CompositionRecords, FieldsAndDefaultsOnRead) {
  // The overlay keeps its four vectors; everything else takes the default.
  StaticDynamicOverlayMetadata full = overlay();
  full.segmented_parser_links.resize(2);
  full.segmented_boundary_shards.resize(1);
  full.segmented_mask_authoritative = true;
  const Bytes bytes = encode(full);
  RecordReader in(bytes);
  auto read = StaticDynamicOverlayMetadata::read_record(in);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->terminal_offsets, full.terminal_offsets);
  EXPECT_EQ(read->tokenizer_state_offsets, full.tokenizer_state_offsets);
  EXPECT_EQ(read->repair_terminals, full.repair_terminals);
  EXPECT_EQ(read->non_parent_only_parser_states, full.non_parent_only_parser_states);
  EXPECT_TRUE(read->segmented_parser_components.empty());
  EXPECT_TRUE(read->segmented_parser_links.empty());
  EXPECT_TRUE(read->segmented_boundary_shards.empty());
  EXPECT_FALSE(read->segmented_mask_authoritative);
  EXPECT_EQ(read->recursive_parser_layout.get(), nullptr);
  // Four empty sequences; bools one byte each.
  EXPECT_EQ(encode(StaticDynamicOverlayMetadata{}), Bytes(32, 0));
  EXPECT_EQ(encode(overlay()).size(), 4 * 8 + 3 * 4 * 2 + 5 + 2);

  const Bytes s = encode(summary());
  RecordReader summary_in(s);
  EXPECT_EQ(*CompositionGrammarSummary::read_record(summary_in), summary());
  const Bytes t = encode(trie());
  RecordReader trie_in(t);
  EXPECT_EQ(*SegmentedBoundaryTerminalTrie::read_record(trie_in), trie());
  const Bytes n = encode(nwa());
  RecordReader nwa_in(n);
  EXPECT_EQ(*BoundaryTerminalNwa::read_record(nwa_in), nwa());
  const Bytes p = encode(boundary_parser());
  RecordReader parser_in(p);
  auto parser = SegmentedBoundaryParser::read_record(parser_in);
  ASSERT_TRUE(parser) << parser.error();
  EXPECT_EQ(parser->parser_dwa.states, boundary_parser().parser_dwa.states);
  EXPECT_EQ(parser->internal_token_to_originals, boundary_parser().internal_token_to_originals);
}

Bytes patched(Bytes bytes, std::size_t at, std::vector<std::uint8_t> with) {
  std::copy(with.begin(), with.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
  return bytes;
}

TEST(CompositionRecords, MalformedValues) {
  const Bytes max_count(8, 0xFF);
  struct Case {
    std::string name;
    Bytes bytes;
    std::function<Expected<Bytes, std::string>(RecordReader&)> reread;
    std::string error;
  };
  const Bytes o = encode(overlay());
  const Bytes node = encode(nwa().nodes[1]);
  const Bytes s = encode(summary());
  const std::vector<Case> cases = {
      // The first repair flag sits after the two offset lists and its count.
      {"bool byte 2", patched(o, 8 + 12 + 8 + 12 + 8, {2}), codec("", overlay()).reread, "invalid boolean byte 2"},
      {"option tag 2", patched(node, 0, {2}), codec("", nwa().nodes[1]).reread,
       "invalid value: integer `2`, expected an option tag"},
      // Forged counts fail as the end of input, before anything is reserved.
      {"overlay count", patched(o, 0, max_count), codec("", overlay()).reread, RecordReader::UNEXPECTED_END},
      {"summary count", patched(s, 0, max_count), codec("", summary()).reread, RecordReader::UNEXPECTED_END},
      {"trie count", patched(encode(trie()), 0, max_count), codec("", trie()).reread, RecordReader::UNEXPECTED_END},
      {"nwa count", patched(encode(nwa()), 0, max_count), codec("", nwa()).reread, RecordReader::UNEXPECTED_END},
      // A nested BitSet's own refusal passes unchanged: a set of length 3
      // holding bit 5.
      {"bitset member", patched(s, 8 + (8 + 2 * 8 + 8) + 8, {0x20}), codec("", summary()).reread,
       "BitSet has members at or above its domain length 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordReader in(c.bytes);
    auto read = c.reread(in);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), c.error);
  }
}

TEST(CompositionRecords, FlippedBytesNeverCrash) {
  std::mt19937 rng(103);
  for (const Codec& c : codecs()) {
    for (int round = 0; round < 300 && !c.bytes.empty(); ++round) {
      Bytes bytes = c.bytes;
      const int flips = 1 + static_cast<int>(rng() % 3);
      for (int f = 0; f < flips; ++f) bytes[rng() % bytes.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
      RecordReader in(bytes);
      // Either a value or an error, never a throw out of the reader; a value
      // read writes bytes that read back to themselves.
      Expected<Bytes, std::string> read = Unexpected(std::string());
      EXPECT_NO_THROW(read = c.reread(in)) << c.name;
      if (!read) continue;
      RecordReader again(*read);
      auto twice = c.reread(again);
      ASSERT_TRUE(twice) << c.name << ": " << twice.error();
      EXPECT_EQ(*twice, *read) << c.name;
    }
  }
}

TEST(CompositionRecords, PooledWeightOutsideItsContextWritesNothing) {
  // Pooled weights come from a context the writer opens; a weight it does
  // not hold fails and leaves the output as it was.
  const std::vector<Weight> table = {Weight::all()};
  weight::begin_pooled_weight_serde_encode(table);
  Bytes out = {7};
  RecordWriter w(out);
  auto written = nwa().write_record(w);
  weight::end_pooled_weight_serde_encode();
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "Weight missing from active pooled serialization context");
  EXPECT_EQ(out, Bytes{7});
}


TEST(CompositionRecords, WritesFuzzSeedsOnRequest) {
  const char* dir = std::getenv("QUENLOR_WRITE_FUZZ_SEEDS");
  if (dir == nullptr) GTEST_SKIP() << "QUENLOR_WRITE_FUZZ_SEEDS not set";
  // The fuzz target's first byte picks the reader, in this order.
  const std::vector<std::pair<std::string, Bytes>> seeds = {
      {"summary", encode(summary())},       {"overlay", encode(overlay())}, {"parser", encode(boundary_parser())},
      {"trie", encode(trie())},             {"nwa-node", encode(nwa().nodes[0])}, {"nwa", encode(nwa())},
  };
  for (std::size_t k = 0; k < seeds.size(); ++k) {
    std::ofstream out(std::string(dir) + "/seed-" + seeds[k].first, std::ios::binary);
    out.put(static_cast<char>(k));
    out.write(reinterpret_cast<const char*>(seeds[k].second.data()), static_cast<std::streamsize>(seeds[k].second.size()));
  }
}

}  // namespace
}  // namespace quenlor::runtime
