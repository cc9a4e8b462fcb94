// Tests of the saved-constraint containers: header and section table, the
// alignment pads, the copy chunking, the root wrapper and cache reuse.
#include "runtime/save/body_container.h"

#include "quenlor/invariant/invariant.h"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <cstring>
#include <numeric>
#include <string>

namespace quenlor::runtime::save {
namespace {

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

std::uint64_t u64_at(const Bytes& b, std::size_t at) {
  std::uint64_t v;
  std::memcpy(&v, b.data() + at, 8);
  return v;
}

Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 131 + (i >> 9));
  return out;
}

// The body written out field by field from unpadded sections and pads.
Bytes reference_body(std::uint16_t version, const std::array<Bytes, kSectionCount>& s, std::uint32_t p9,
                     std::uint32_t p10) {
  Bytes body = bytes_of(std::string("QNLCONS\0", 8));
  body.push_back(static_cast<std::uint8_t>(version));
  body.push_back(static_cast<std::uint8_t>(version >> 8));
  Bytes table = bytes_of(std::string("S30\0", 4));
  Bytes data;
  for (std::size_t i = 0; i < kSectionCount; ++i) {
    const std::uint32_t pad = i == kInternalTokenBufMasks ? p9 : i == kTokenMaskCache ? p10 : 0;
    const std::uint64_t len = s[i].size() + pad;
    for (int k = 0; k < 8; ++k) table.push_back(static_cast<std::uint8_t>(len >> (8 * k)));
    data.insert(data.end(), pad, 0);
    data.insert(data.end(), s[i].begin(), s[i].end());
  }
  const std::uint64_t payload = table.size() + data.size();
  for (int k = 0; k < 8; ++k) body.push_back(static_cast<std::uint8_t>(payload >> (8 * k)));
  body.insert(body.end(), table.begin(), table.end());
  body.insert(body.end(), data.begin(), data.end());
  return body;
}

EncodedSections view_of(const std::array<Bytes, kSectionCount>& s) {
  EncodedSections out;
  for (std::size_t i = 0; i < kSectionCount; ++i) out.bytes[i] = s[i];
  return out;
}

TEST(SaveBodyContainer, LayoutAndPadsMatchTheFieldByFieldBody) {
  const Bytes ibm = bytes_of(std::string("IBM2\0\0\0\0\0\0\0\0", 12));
  const Bytes tmc = bytes_of("TMC6abcd");
  struct Case {
    std::size_t first_len;  // varies o9
    Bytes ibm, tmc;
    std::uint32_t p9, p10;
  };
  // o9 = 110 + first_len + 6 (the fixed sections 2..8 below).
  const std::vector<Case> cases = {
      {2, ibm, {}, 2, 0},                      // o9 = 118 = 2 (mod 4)
      {4, ibm, {}, 0, 0},                      // o9 = 120
      {5, ibm, tmc, 3, 0},                     // o9 = 121: IBM2 at 124, TMC6 at 136
      {2, bytes_of("IBM2abc"), {}, 0, 0},      // IBM2 under 12 bytes: no pad
      {4, {}, tmc, 0, 0},                      // empty section 9, o10 = 120
      {5, {}, tmc, 0, 3},                      // o10 = 121
      {5, bytes_of("IBM1xxxxxxxxx"), tmc, 0, 2},  // only "IBM2" is padded
  };
  for (const Case& c : cases) {
    std::array<Bytes, kSectionCount> s;
    s[kWeights] = pattern(c.first_len, 1);
    s[kDwa] = bytes_of("d");
    s[kTable] = bytes_of("t");
    s[kTokenBytes] = bytes_of("tb");
    s[kOriginalTokenMap] = bytes_of("o");
    s[kTokenizer] = bytes_of("k");
    s[kInternalTokenBufMasks] = c.ibm;
    s[kTokenMaskCache] = c.tmc;
    const Bytes body = assemble_body(30, view_of(s), {}, {});
    EXPECT_EQ(body, reference_body(30, s, c.p9, c.p10)) << c.first_len << " " << c.ibm.size() << " " << c.tmc.size();
    EXPECT_EQ(u64_at(body, 10), body.size() - 18);
  }
}

TEST(SaveBodyContainer, LargeSectionsCopiedInChunksGiveTheSameBody) {
  std::array<Bytes, kSectionCount> s;
  s[kTable] = pattern((4u << 20) + 17, 3);
  s[kTokenBytes] = pattern((9u << 20) + 5, 7);
  s[kCore] = bytes_of("C22");
  s[kTokenMaskCache] = bytes_of("TMC7xyz");
  const Bytes want = reference_body(39, s, 0, section_pads({0, 0, s[kTable].size(), 3, 0, s[kTokenBytes].size()}, {},
                                                             s[kTokenMaskCache]).p10);
  for (int threads : {1, 2, 5, 16}) {
    tbb::task_arena arena(threads);
    const Bytes body = arena.execute([&] { return assemble_body(39, view_of(s), {}, {}); });
    EXPECT_EQ(body, want) << threads;
  }
}

TEST(SaveBodyContainer, TokenizerSlotIsWrittenInPlace) {
  std::array<Bytes, kSectionCount> s;
  s[kWeights] = bytes_of("WPL3");
  s[kCompositionMetadata] = bytes_of("end");
  EncodedSections sections = view_of(s);
  const Bytes fast = pattern(1000, 9);
  sections.tokenizer_slot = DirectSlot{fast.size(), [&](std::span<std::uint8_t> out) {
                                         ASSERT_EQ(out.size(), fast.size());
                                         std::memcpy(out.data(), fast.data(), fast.size());
                                       }};
  s[kTokenizer] = fast;
  for (int threads : {1, 4}) {
    tbb::task_arena arena(threads);
    EXPECT_EQ(arena.execute([&] { return assemble_body(30, sections, {}, {}); }), reference_body(30, s, 0, 0));
  }
}

// A DWA streamed onto the body gives the body its bytes would have given:
// the pads of sections 9 and 10 follow its real length, whatever length
// was expected, and nothing is written into a slot.
TEST(SaveBodyContainer, AppendedDwaGivesThePlannedBody) {
  std::array<Bytes, kSectionCount> s;
  s[kWeights] = pattern(7, 1);
  s[kTable] = pattern((4u << 20) + 3, 2);
  s[kCore] = bytes_of("C22");
  s[kTokenizer] = bytes_of("TKF2k");
  s[kInternalTokenBufMasks] = bytes_of(std::string("IBM2\0\0\0\0\0\0\0\0", 12));
  s[kTokenMaskCache] = bytes_of("TMC7xyz");
  s[kCompositionMetadata] = bytes_of("end");
  for (std::size_t dwa_len : {0u, 1u, 2u, 3u, 1000u}) {
    s[kDwa] = pattern(dwa_len, 5);
    const Bytes want = assemble_body(37, view_of(s), {}, {});
    for (const std::optional<std::uint64_t> expected :
         {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{dwa_len}, std::optional<std::uint64_t>{1}}) {
      EncodedSections sections = view_of(s);
      sections.bytes[kDwa] = {};
      std::size_t calls = 0;
      const std::uint8_t* grown = nullptr;
      sections.dwa_append = AppendedSection{expected, [&](Bytes& out, std::size_t tail_room) {
                                              ++calls;
                                              out.reserve(out.size() + s[kDwa].size() + tail_room);
                                              out.insert(out.end(), s[kDwa].begin(), s[kDwa].end());
                                              grown = out.data();
                                            }};
      for (int threads : {1, 4}) {
        tbb::task_arena arena(threads);
        const Bytes body = arena.execute([&] { return assemble_body(37, sections, {}, {}); });
        EXPECT_EQ(body, want) << dwa_len << " " << expected.value_or(99) << " " << threads;
        // The room the appender kept holds the rest: the body is not moved again.
        EXPECT_EQ(body.data(), grown) << dwa_len << " " << expected.value_or(99);
      }
      EXPECT_EQ(calls, 2u);
    }
  }
}

TEST(SaveBodyContainer, CopyChunks) {
  using Chunks = std::vector<std::pair<std::size_t, std::size_t>>;
  const std::size_t mib = 1u << 20;
  EXPECT_EQ(copy_chunks(4 * mib - 1, 16), (Chunks{{0, 4 * mib - 1}}));
  EXPECT_EQ(copy_chunks(4 * mib, 1), (Chunks{{0, 4 * mib}}));
  EXPECT_EQ(copy_chunks(4 * mib, 4), (Chunks{{0, mib}, {mib, mib}, {2 * mib, mib}, {3 * mib, mib}}));
  // 12 workers would give chunks below 1 MiB: the chunk is raised to 1 MiB.
  EXPECT_EQ(copy_chunks(4 * mib, 16), (Chunks{{0, mib}, {mib, mib}, {2 * mib, mib}, {3 * mib, mib}}));
  // ceil(25 MiB / 12) per chunk: twelve chunks, the last one shorter.
  const Chunks big = copy_chunks(25 * mib, 64);
  ASSERT_EQ(big.size(), 12u);
  EXPECT_EQ(big[0].second, (25 * mib + 11) / 12);
  EXPECT_EQ(big.back().first + big.back().second, 25 * mib);
  EXPECT_EQ(copy_chunks(8 * mib + 1, 2), (Chunks{{0, 4 * mib + 1}, {4 * mib + 1, 4 * mib}}));
}

TEST(SaveBodyContainer, CloneCopiesExactly) {
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{4194303}, std::size_t{4194304}, std::size_t{9000001}}) {
    const Bytes src = pattern(n, 5);
    tbb::task_arena arena(16);
    EXPECT_EQ(arena.execute([&] { return clone_serialized_artifact(src); }), src) << n;
  }
}

TEST(SaveBodyContainer, RootWrapper) {
  const Bytes body = bytes_of("QNLCONSbody");
  EXPECT_EQ(wrap_root({}, {}, body), body);
  const std::vector<std::uint32_t> ends = {7}, roots = {3, 900};
  Bytes want = bytes_of("QNLROOT2");
  for (std::uint32_t v : {1u, 2u, 7u, 3u, 900u}) {
    for (int k = 0; k < 4; ++k) want.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
  }
  want.insert(want.end(), body.begin(), body.end());
  EXPECT_EQ(wrap_root(ends, roots, body), want);
  const std::vector<std::uint32_t> unsorted = {5, 5};
  EXPECT_THROW(wrap_root(unsorted, {}, body), InternalInvariantViolation);
}

TEST(SaveBodyContainer, VersionsAndCacheReuse) {
  EXPECT_EQ(body_version(false, false), 30);
  EXPECT_EQ(body_version(false, true), 37);
  EXPECT_EQ(body_version(true, true), 38);
  EXPECT_EQ(body_version(true, false), 39);
  auto cache = [](std::uint16_t version, std::size_t len) {
    Bytes b(len, 0);
    if (len >= 10) std::memcpy(b.data() + 8, &version, 2);
    return b;
  };
  struct Case {
    std::uint16_t cached;
    std::size_t len;
    std::uint16_t version;
    bool reused;
  };
  for (const Case& c : std::vector<Case>{{30, 110, 30, true},
                                         {36, 110, 30, true},
                                         {29, 110, 30, true},
                                         {37, 110, 30, false},
                                         {37, 110, 37, true},
                                         {37, 110, 38, false},
                                         {36, 110, 39, false},
                                         {30, 10, 30, true},
                                         {30, 9, 30, false}}) {
    EXPECT_EQ(cached_body_reusable(cache(c.cached, c.len), c.version), c.reused)
        << c.cached << " " << c.len << " " << c.version;
  }
}

}  // namespace
}  // namespace quenlor::runtime::save
