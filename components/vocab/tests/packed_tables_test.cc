// Token bytes and the original-token map in their stored forms: exact bytes
// where the layout is fixed, every refusal, and lookups against the entry
// table they were packed from.
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quenlor/invariant/invariant.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "quenlor/vocab/original_token_map.h"
#include "quenlor/vocab/packed_token_bytes.h"

namespace quenlor::vocab {
namespace {

using Bytes = std::vector<std::uint8_t>;

VocabEntries entries_of(std::vector<std::pair<TokenId, std::string>> pairs) { return VocabEntries(std::move(pairs)); }

std::string parse_error(const Bytes& b) {
  auto backing = artifact_bytes::ArtifactBacking::from_vector(b);
  auto r = PackedTokenBytes::parse_backed(backing, 0, backing->size());
  return r ? "<ok>" : r.error();
}

// Every lookup of the view against the entries it was packed from.
void expect_view_matches(const PackedTokenBytes& view, const VocabEntries& entries, const std::string& where) {
  ASSERT_EQ(view.size(), entries.size()) << where;
  const TokenId top = entries.empty() ? 3 : entries.ids().back() + 3;
  for (TokenId id = 0; id <= top; ++id) {
    const auto want = entries.find(id);
    const auto got = view.get(id);
    ASSERT_EQ(got.has_value(), want.has_value()) << where << " id " << id;
    if (want) EXPECT_EQ(*got, entries.bytes_at(*want)) << where << " id " << id;
  }
  std::size_t i = 0;
  view.for_each([&](std::uint32_t id, std::string_view bytes) {
    EXPECT_EQ(id, entries.id_at(i)) << where;
    EXPECT_EQ(bytes, entries.bytes_at(i)) << where;
    ++i;
  });
  EXPECT_EQ(*view.materialize(), entries) << where;
  EXPECT_FALSE(view.token_id_at(entries.size())) << where;
}

TEST(PackedTokenBytes, LayoutAndModes) {
  const Bytes empty = pack_token_bytes(VocabEntries());
  EXPECT_EQ(empty, (Bytes{'T', 'B', 'P', '2', 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  const Bytes dense = pack_token_bytes(entries_of({{0, "a"}, {1, ""}, {2, "bc"}}));
  EXPECT_EQ(dense[4], 0);
  EXPECT_EQ(dense.size(), 13u + 4 * 3 + 3);
  const Bytes sparse = pack_token_bytes(entries_of({{0, "a"}, {2, "bc"}}));
  EXPECT_EQ(sparse, (Bytes{'T', 'B', 'P', '2', 1, 2, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0,  // ids 0, 2
                           0, 0, 0, 0, 1, 0, 0, 0, 3, 0, 0, 0, 'a', 'b', 'c'}));
  EXPECT_EQ(pack_token_bytes_legacy(entries_of({{5, "x"}, {7, "y"}})),
            (Bytes{'T', 'B', 'P', '1', 1, 2, 5, 1, 'x', 1, 1, 'y'}));
}

TEST(PackedTokenBytes, ViewsMatchTheirEntries) {
  std::mt19937 rng(7);
  std::vector<VocabEntries> cases = {VocabEntries(), entries_of({{0, "a"}, {1, ""}, {2, "bc"}}),
                                     entries_of({{4, "x"}, {9, ""}, {1000, "long token"}})};
  for (int k = 0; k < 6; ++k) {
    std::vector<std::pair<TokenId, std::string>> pairs;
    TokenId id = 0;
    for (int i = 0; i < 200; ++i) {
      id += k % 2 == 0 ? 1 : 1 + rng() % 5;
      pairs.emplace_back(id - (k % 2 == 0 ? 1 : 0), std::string(rng() % 6, static_cast<char>('a' + rng() % 26)));
    }
    cases.push_back(entries_of(std::move(pairs)));
  }
  for (std::size_t c = 0; c < cases.size(); ++c) {
    for (bool legacy : {false, true}) {
      const Bytes packed = legacy ? pack_token_bytes_legacy(cases[c]) : pack_token_bytes(cases[c]);
      // Inside a larger buffer, as in an artifact.
      Bytes artifact(3, 0xAB);
      artifact.insert(artifact.end(), packed.begin(), packed.end());
      artifact.push_back(0xCD);
      auto backing = artifact_bytes::ArtifactBacking::from_vector(artifact);
      auto view = PackedTokenBytes::parse_backed(backing, 3, packed.size());
      const std::string where = "case " + std::to_string(c) + (legacy ? " TBP1" : " TBP2");
      ASSERT_TRUE(view) << where << ": " << view.error();
      EXPECT_EQ((*view)->is_indexed(), !legacy);
      expect_view_matches(**view, cases[c], where);
      auto unpacked = unpack_token_bytes(packed);
      ASSERT_TRUE(unpacked) << where;
      EXPECT_EQ(**unpacked, cases[c]) << where;
    }
  }
}

TEST(PackedTokenBytes, Refusals) {
  const Bytes good = pack_token_bytes(entries_of({{0, "ab"}, {1, "c"}}));  // offsets at 9: 0, 2, 3
  const auto with = [&](std::size_t at, std::uint8_t v) {
    Bytes b = good;
    b[at] = v;
    return b;
  };
  Bytes trailing = good;
  trailing.push_back('z');
  Bytes fifth_byte = {'T', 'B', 'P', '1', 0, 0x80, 0x80, 0x80, 0x80, 16};
  struct Case {
    const char* name;
    Bytes bytes;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"first offset", with(9, 1), "invalid indexed token-byte offset bounds"},
      {"last offset", with(17, 2), "invalid indexed token-byte offset bounds"},
      {"trailing byte", trailing, "invalid indexed token-byte offset bounds"},
      {"inner offsets", with(13, 4), "decreasing indexed token-byte offsets"},
      {"unsorted ids", Bytes{'T', 'B', 'P', '2', 1, 2, 0, 0, 0, 5, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       "unsorted indexed token ids"},
      {"mode", with(4, 2), "invalid indexed token-byte mode"},
      {"short TBP2", Bytes{'T', 'B', 'P', '2', 0, 1, 0, 0}, "invalid indexed token-byte header"},
      {"tables past end", Bytes{'T', 'B', 'P', '2', 0, 9, 0, 0, 0, 0}, "truncated indexed token-byte tables"},
      {"TBP1 4 bytes", Bytes{'T', 'B', 'P', '1'}, "invalid packed token-byte mode"},
      {"TBP1 3 bytes", Bytes{'T', 'B', 'P'}, "invalid packed token-byte header"},
      {"fifth varint byte 16", fifth_byte, "overflowing packed token-byte varint"},
      {"TBP1 cut varint", Bytes{'T', 'B', 'P', '1', 0, 0x81}, "truncated packed token-byte varint"},
      {"TBP1 cut bytes", Bytes{'T', 'B', 'P', '1', 0, 1, 3, 'a'}, "truncated packed token bytes"},
      {"TBP1 trailing", Bytes{'T', 'B', 'P', '1', 0, 1, 1, 'a', 'b'}, "trailing bytes in packed token-byte vocabulary"},
      {"TBP1 id overflow", Bytes{'T', 'B', 'P', '1', 1, 2, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0, 0, 0}, "overflowing packed token id"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_error(c.bytes), c.error) << c.name;
    auto unpacked = unpack_token_bytes(c.bytes);
    ASSERT_FALSE(unpacked) << c.name;
    EXPECT_EQ(unpacked.error(), c.error) << c.name;
  }
  auto backing = artifact_bytes::ArtifactBacking::from_vector(good);
  EXPECT_EQ(PackedTokenBytes::parse_backed(backing, 1, good.size()).error(),
            "packed token-byte backing range is out of bounds");
  EXPECT_EQ(PackedTokenBytes::parse_backed(backing, UINT64_MAX, 2).error(), "overflowing packed token-byte backing range");
}

TEST(PackedTokenBytes, RecordField) {
  const VocabEntries entries = entries_of({{0, "a"}, {3, "bc"}});
  struct Mode {
    bool packed, external, defer;
  };
  for (Mode m : {Mode{false, false, false}, Mode{true, false, false}, Mode{true, true, false}, Mode{true, false, true}}) {
    TokenBytesSerde& s = token_bytes_serde();
    s = TokenBytesSerde{m.packed, m.external, m.defer, nullptr};
    Bytes field;
    base::RecordWriter w(field);
    serialize_token_bytes(entries, w);
    base::RecordReader r(field);
    auto back = deserialize_token_bytes(r);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(r.remaining(), 0u);
    const bool whole = !m.external && !m.defer;
    EXPECT_EQ(**back, whole ? entries : VocabEntries());
    if (m.defer) {
      ASSERT_NE(s.deferred, nullptr);
      EXPECT_EQ(*s.deferred->materialize(), entries);
    }
  }
  TokenBytesSerde& s = token_bytes_serde();
  s = TokenBytesSerde{true, true, false, nullptr};
  Bytes field = {1, 0, 0, 0, 0, 0, 0, 0, 'x'};
  base::RecordReader r(field);
  EXPECT_EQ(deserialize_token_bytes(r).error(), "external packed token-byte placeholder must be empty");
  s = TokenBytesSerde();
}

// ---- original-token map ----

TEST(OriginalTokenMap, WidthsAndRoundTrips) {
  struct Case {
    std::vector<std::uint32_t> map;
    std::size_t width;
  };
  const std::vector<Case> cases = {
      {{}, 1},
      {{0, 254, kNoInternalToken}, 1},
      {{255, 0}, 2},
      {{65534, kNoInternalToken}, 2},
      {{65535, 7}, 4},
      {{kNoInternalToken, kNoInternalToken}, 1},
      {{4000000000u, 1}, 4},
  };
  for (const Case& c : cases) {
    const Bytes packed = pack_original_token_map(c.map);
    EXPECT_EQ(packed[4], c.width);
    EXPECT_EQ(packed.size(), 9 + c.width * c.map.size());
    auto unpacked = unpack_original_token_map(packed);
    ASSERT_TRUE(unpacked);
    EXPECT_EQ(*unpacked, c.map);
    auto backing = artifact_bytes::ArtifactBacking::from_vector(packed);
    auto view = PackedOriginalTokenMap::parse_backed(backing, 0, packed.size());
    ASSERT_TRUE(view);
    EXPECT_EQ((*view)->materialize(), c.map);
    for (std::size_t i = 0; i < c.map.size(); ++i) EXPECT_EQ((*view)->get(i), c.map[i]);
    EXPECT_FALSE((*view)->get(c.map.size()));
  }
  const Bytes all_ones = pack_original_token_map(std::vector<std::uint32_t>{kNoInternalToken});
  EXPECT_EQ(all_ones.back(), 0xFF);
}

TEST(OriginalTokenMap, Refusals) {
  Bytes longer = pack_original_token_map(std::vector<std::uint32_t>{1, 2});
  longer.push_back(0);
  Bytes width3 = pack_original_token_map(std::vector<std::uint32_t>{1});
  width3[4] = 3;
  // "OTM1": count 3, entries 0 (none), 1 (internal 0), 6 (internal 5).
  const Bytes legacy = {'O', 'T', 'M', '1', 3, 0, 1, 6};
  EXPECT_EQ(*unpack_original_token_map(legacy), (std::vector<std::uint32_t>{kNoInternalToken, 0, 5}));
  struct Case {
    const char* name;
    Bytes bytes;
    std::string unpack_error;
    std::string view_error;
  };
  const std::vector<Case> cases = {
      {"one byte longer", longer, "invalid fixed original-token map length", "invalid fixed original-token map length"},
      {"width 3", width3, "invalid fixed original-token map width", "invalid fixed original-token map width"},
      {"OTM1 in place", legacy, "<ok>", "invalid fixed original-token map header"},
      {"8 bytes", Bytes{'O', 'T', 'M', '2', 1, 0, 0, 0}, "invalid fixed original-token map header",
       "invalid fixed original-token map header"},
      {"magic", Bytes{'O', 'T', 'M', '3', 1, 0, 0, 0, 0}, "invalid packed original-token map header",
       "invalid fixed original-token map header"},
      {"OTM1 cut", Bytes{'O', 'T', 'M', '1', 2, 1}, "truncated packed original-token map", "invalid fixed original-token map header"},
      {"OTM1 fifth byte", Bytes{'O', 'T', 'M', '1', 0x80, 0x80, 0x80, 0x80, 0x10}, "overflowing packed original-token map",
       "invalid fixed original-token map header"},
      {"OTM1 trailing", Bytes{'O', 'T', 'M', '1', 1, 1, 1}, "trailing bytes in packed original-token map",
       "invalid fixed original-token map header"},
  };
  for (const Case& c : cases) {
    auto unpacked = unpack_original_token_map(c.bytes);
    EXPECT_EQ(unpacked ? "<ok>" : unpacked.error(), c.unpack_error) << c.name;
    auto backing = artifact_bytes::ArtifactBacking::from_vector(c.bytes);
    auto view = PackedOriginalTokenMap::parse_backed(backing, 0, c.bytes.size());
    EXPECT_EQ(view ? "<ok>" : view.error(), c.view_error) << c.name;
  }
  auto backing = artifact_bytes::ArtifactBacking::from_vector(legacy);
  EXPECT_EQ(PackedOriginalTokenMap::parse_backed(backing, 2, legacy.size()).error(),
            "fixed original-token map is outside artifact backing");
  EXPECT_EQ(PackedOriginalTokenMap::parse_backed(backing, UINT64_MAX, 1).error(), "fixed original-token map range overflows");
}

TEST(OriginalTokenMap, RecordField) {
  const std::vector<std::uint32_t> map = {3, kNoInternalToken, 0};
  for (auto [packed, external] : {std::pair{false, false}, std::pair{true, false}, std::pair{false, true}}) {
    original_token_map_serde() = OriginalTokenMapSerde{packed, external};
    Bytes field;
    base::RecordWriter w(field);
    serialize_original_token_map(map, w);
    base::RecordReader r(field);
    auto back = deserialize_original_token_map(r);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, external ? std::vector<std::uint32_t>() : map);
    EXPECT_EQ(r.remaining(), 0u);
  }
  original_token_map_serde() = OriginalTokenMapSerde{false, true};
  Bytes one = {1};
  base::RecordReader r(one);
  EXPECT_EQ(deserialize_original_token_map(r).error(), "invalid external original-token map placeholder");
  original_token_map_serde() = OriginalTokenMapSerde();
}

}  // namespace
}  // namespace quenlor::vocab
