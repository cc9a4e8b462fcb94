// The container readers' checks, each with its exact message, in the order
// the format fixes.
#include "runtime/load/containers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace quenlor::runtime::load {
namespace {

using Buffer = std::vector<std::uint8_t>;

Buffer str(std::string_view s) { return Buffer(s.begin(), s.end()); }
void put32(Buffer& b, std::uint32_t v) { b.insert(b.end(), reinterpret_cast<std::uint8_t*>(&v), reinterpret_cast<std::uint8_t*>(&v) + 4); }
void put64(Buffer& b, std::uint64_t v) { b.insert(b.end(), reinterpret_cast<std::uint8_t*>(&v), reinterpret_cast<std::uint8_t*>(&v) + 8); }

Buffer root(const char* magic, std::vector<std::uint32_t> ends, std::vector<std::uint32_t> roots, std::size_t body) {
  Buffer b = str(magic);
  put32(b, static_cast<std::uint32_t>(ends.size()));
  if (std::strcmp(magic, "QNLROOT2") == 0) put32(b, static_cast<std::uint32_t>(roots.size()));
  for (auto id : ends) put32(b, id);
  for (auto id : roots) put32(b, id);
  b.resize(b.size() + body, 'x');
  return b;
}

std::string root_error(const Buffer& b) {
  auto r = read_root_policy(b);
  return r ? std::string("ok") : r.error().message();
}

TEST(RootPolicy, ChecksAndMessages) {
  Buffer huge = str("QNLROOT2");
  put32(huge, 1u << 30);
  put32(huge, 1u << 30);
  huge.resize(64);
  const std::vector<std::pair<Buffer, std::string>> cases = {
      {str("QNLROOT2"), "truncated root policy header"},
      {str("QNLROOT1"), "truncated root policy header"},
      {[] { Buffer b = str("QNLROOT1"); b.resize(11); return b; }(), "truncated root policy header"},
      {root("QNLROOT2", {}, {}, 0), "invalid root policy length"},
      {root("QNLROOT1", {1, 2}, {}, 0), "invalid root policy length"},
      {huge, "invalid root policy length"},
      {root("QNLROOT1", {5, 5}, {}, 1), "noncanonical end-token policy"},
      {root("QNLROOT1", {6, 5}, {}, 1), "noncanonical end-token policy"},
      {root("QNLROOT2", {6, 5}, {}, 1), "noncanonical root vocabulary policy"},
      {root("QNLROOT2", {5}, {9, 9}, 1), "noncanonical root vocabulary policy"},
      {root("QNLROOT2", {}, {}, 1), "ok"},
      {root("QNLROOT1", {1, 7}, {}, 3), "ok"},
  };
  for (const auto& [bytes, expected] : cases) EXPECT_EQ(root_error(bytes), expected) << bytes.size();

  const auto policy = read_root_policy(root("QNLROOT2", {2, 9}, {100}, 5));
  ASSERT_TRUE(policy);
  EXPECT_EQ(policy->form, RootForm::Current);
  EXPECT_EQ(policy->end_tokens, (std::vector<std::uint32_t>{2, 9}));
  EXPECT_EQ(policy->root_exact_only_ids, (std::vector<std::uint32_t>{100}));
  EXPECT_EQ(policy->body_offset, 28u);
  // Anything else is a bare body, whatever it holds.
  for (const Buffer& bare : {Buffer(), str("QNLROOT"), str("QNLCONS\0x")}) {
    const auto r = read_root_policy(bare);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->form, RootForm::Bare);
  }
}

Buffer body(std::uint16_t version, std::uint64_t payload_len, std::size_t actual) {
  Buffer b = str(std::string_view("QNLCONS\0", 8));
  b.push_back(static_cast<std::uint8_t>(version));
  b.push_back(static_cast<std::uint8_t>(version >> 8));
  put64(b, payload_len);
  b.resize(18 + actual);
  return b;
}

TEST(BodyHeader, ChecksInFormatOrder) {
  struct Case {
    Buffer bytes;
    bool vocab;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {Buffer(), false, "invalid constraint artifact header"},
      {str("QNLCONS"), false, "invalid constraint artifact header"},
      {Buffer(17, 0), false, "invalid constraint artifact header"},
      {body(31, 0, 0), false, "unsupported constraint artifact version 31"},
      // The vocabulary requirement comes before version and length.
      {body(39, 1, 0), false, "this external-vocabulary artifact requires the exact external vocabulary"},
      {body(38, UINT64_MAX, 0), false, "this external-vocabulary artifact requires the exact external vocabulary"},
      {body(39, 1, 0), true, "invalid constraint artifact payload length"},
      {body(30, UINT64_MAX, 0), false, "invalid constraint artifact payload length"},
      {body(30, UINT64_MAX - 17, 0), false, "invalid constraint artifact payload length"},
      {body(30, 5, 4), false, "invalid constraint artifact payload length"},
      {body(30, 5, 5), false, "ok"},
      {body(39, 0, 0), true, "ok"},
  };
  for (const Case& c : cases) {
    const auto r = read_body_header(c.bytes, c.vocab);
    EXPECT_EQ(r ? std::string("ok") : r.error().message(), c.expected);
  }
}

Buffer payload(std::vector<std::uint64_t> lengths, std::size_t extra) {
  Buffer b = str(std::string_view("S30\0", 4));
  lengths.resize(11, 0);
  for (auto l : lengths) put64(b, l);
  b.resize(b.size() + extra, 7);
  return b;
}

TEST(SectionTable, LengthsAndSlices) {
  Buffer short_table = payload({}, 0);
  short_table.pop_back();
  Buffer bad_magic = payload({}, 0);
  bad_magic[0] = 'T';
  const std::vector<std::pair<Buffer, std::string>> cases = {
      {short_table, "invalid v30 constraint section header"},
      {bad_magic, "invalid v30 constraint section header"},
      {payload({UINT64_MAX, 1}, 50), "v30 constraint section lengths overflow"},
      {payload({UINT64_MAX - 92}, 0), "invalid v30 constraint section lengths"},
      {payload({}, 1), "invalid v30 constraint section lengths"},
      {payload({1}, 0), "invalid v30 constraint section lengths"},
  };
  for (const auto& [bytes, expected] : cases) {
    const auto r = v30_sections(bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), expected);
  }
  const Buffer p = payload({0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 2}, 5);
  const auto r = v30_sections(p);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[1].data(), p.data() + 92);
  EXPECT_EQ((*r)[1].size(), 3u);
  EXPECT_EQ((*r)[10].data(), p.data() + 95);
  EXPECT_EQ((*r)[10].size(), 2u);
  EXPECT_TRUE((*r)[5].empty());
}

}  // namespace
}  // namespace quenlor::runtime::load
