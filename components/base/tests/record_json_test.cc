// The record encoding and the JSON document tree: exact bytes, refusals that
// leave the reader where it was, the nesting bounds, and what the tree keeps
// that a plain DOM would drop (raw digits, repeated keys, offsets), and the
// string form written back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quenlor/base/json_value.h"
#include "quenlor/base/record.h"

namespace quenlor::base {
namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr unsigned __int128 kU128Max = ~static_cast<unsigned __int128>(0);

TEST(Record, ExactBytesRoundTripAndRefusals) {
  Bytes out;
  RecordWriter w(out);
  w.u8(0xAB);
  w.u32(0x01020304);
  w.u64(5);
  w.u128(kU128Max);
  w.u8s(Bytes{7, 8});
  w.u32s(std::vector<std::uint32_t>{9});
  Bytes expected{0xAB, 4, 3, 2, 1, 5, 0, 0, 0, 0, 0, 0, 0};
  expected.insert(expected.end(), 16, 0xFF);
  for (std::uint8_t b : {2, 0, 0, 0, 0, 0, 0, 0, 7, 8, 1, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0}) expected.push_back(b);
  EXPECT_EQ(out, expected);

  RecordReader r(out);
  EXPECT_EQ(*r.u8(), 0xAB);
  EXPECT_EQ(*r.u32(), 0x01020304u);
  EXPECT_EQ(*r.u64(), 5u);
  EXPECT_TRUE(*r.u128() == kU128Max);
  EXPECT_EQ(*r.u8s(), (Bytes{7, 8}));
  EXPECT_EQ(*r.u32s(), std::vector<std::uint32_t>{9});
  EXPECT_EQ(r.remaining(), 0u);
  const auto past = r.u8();
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error(), RecordReader::UNEXPECTED_END);
  EXPECT_EQ(r.position(), out.size());

  // A count its items cannot fit refuses and leaves the reader before it;
  // one that fits is taken. Forged sequence counts reserve nothing.
  Bytes counted;
  RecordWriter c(counted);
  c.u64(3);
  c.u64(0);
  RecordReader rc(counted);
  EXPECT_FALSE(rc.count(4));
  EXPECT_EQ(rc.position(), 0u);
  EXPECT_EQ(*rc.count(2), 3u);
  for (const Bytes& forged : {Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 1, 2}, Bytes{3, 0, 0}}) {
    RecordReader f8(forged);
    EXPECT_EQ(f8.u8s().error(), RecordReader::UNEXPECTED_END);
    RecordReader f32(forged);
    EXPECT_EQ(f32.u32s().error(), RecordReader::UNEXPECTED_END);
  }
}

TEST(Record, NestingStopsAtTheDepthLimitAndRecoversOnRelease) {
  const Bytes none;
  RecordReader r(none);
  std::vector<RecordReader::Nest> held;
  for (int i = 0; i < 256; ++i) {
    auto nest = r.nest();
    ASSERT_TRUE(nest) << i;
    held.push_back(std::move(*nest));
  }
  const auto deeper = r.nest();
  ASSERT_FALSE(deeper);
  EXPECT_EQ(deeper.error(), "record nesting exceeds 256 levels");
  held.pop_back();
  EXPECT_TRUE(r.nest());
}

TEST(JsonTree, KeepsRawDigitsRepeatedKeysAndOffsets) {
  const std::string text = R"({"a": 1, "a": [340282366920938463463374607431768211455, "x"], "b": null})";
  const auto doc = json::parse(text);
  ASSERT_TRUE(doc) << doc.error();
  ASSERT_EQ(doc->members.size(), 3u);
  EXPECT_EQ(doc->members[0].first, "a");
  EXPECT_EQ(doc->members[1].first, "a");
  const json::Value& items = doc->members[1].second;
  ASSERT_EQ(items.items.size(), 2u);
  EXPECT_EQ(items.items[0].text, "340282366920938463463374607431768211455");
  EXPECT_TRUE(*json::unsigned_integer(items.items[0], kU128Max, "u128") == kU128Max);
  EXPECT_EQ(text.substr(0, doc->members[2].second.end), R"({"a": 1, "a": [340282366920938463463374607431768211455, "x"], "b": null)");
  EXPECT_EQ(text.substr(0, doc->members[2].second.key_end), R"({"a": 1, "a": [340282366920938463463374607431768211455, "x"], "b")");

  struct Case {
    const char* json;
    std::string error;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"340282366920938463463374607431768211456", "number out of range"},
           {"-1", "number out of range"},
           {"1.5", "number out of range"},
           {"1e3", "number out of range"},
           {"\"7\"", "invalid type: string \"7\", expected u128"},
           {"true", "invalid type: boolean `true`, expected u128"},
           {"[]", "invalid type: sequence, expected u128"},
       }) {
    const auto value = json::parse(c.json);
    ASSERT_TRUE(value) << c.json;
    const auto n = json::unsigned_integer(*value, kU128Max, "u128");
    ASSERT_FALSE(n) << c.json;
    EXPECT_EQ(n.error(), c.error) << c.json;
  }
}

TEST(JsonTree, NestingBoundAndLocatedMessages) {
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(json::parse(nested(json::MAX_JSON_DEPTH)));
  EXPECT_FALSE(json::parse(nested(json::MAX_JSON_DEPTH + 1)));
  // Far deeper than the bound: refused without exhausting the stack.
  EXPECT_FALSE(json::parse(nested(1'000'000)));
  EXPECT_EQ(json::parse_located(nested(json::MAX_JSON_DEPTH + 1)).error(),
            "recursion limit exceeded at line 1 column 129");
  EXPECT_EQ(json::parse_located("[1]  x").error(), "trailing characters at line 1 column 6");
  EXPECT_EQ(json::parse_located("{\"a\":\n [1,").error(), "EOF while parsing a value at line 2 column 4");
}

// The written string form, exact, and read back to the same bytes.
TEST(JsonTree, WrittenStringsReadBackAsTheirText) {
  struct Case {
    std::string text;
    std::string written;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"", R"("")"},
           {"a\"b\\c/", R"("a\"b\\c/")"},
           {std::string("\n\t\x01\0x", 5), R"("\u000a\u0009\u0001\u0000x")"},
           {"\x7f\xc3\xa9", "\"\x7f\xc3\xa9\""},
       }) {
    std::string out = "[";
    json::append_string(out, c.text);
    EXPECT_EQ(out.substr(1), c.written);
    const auto doc = json::parse(out + "]");
    ASSERT_TRUE(doc) << doc.error();
    EXPECT_EQ(doc->items.at(0).text, c.text);
  }
}

}  // namespace
}  // namespace quenlor::base
