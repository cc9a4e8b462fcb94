// U8Set and CharTransitions: construction, iteration order, debug text,
// insert-or-replace, and the stored forms with their capacity checks.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "quenlor/lexer/char_transitions.h"
#include "quenlor/lexer/u8set.h"

namespace quenlor::lexer {
namespace {

std::vector<std::uint8_t> bytes_of(std::initializer_list<int> values) {
  return std::vector<std::uint8_t>(values.begin(), values.end());
}

TEST(U8Set, RangesIterationAndDebug) {
  EXPECT_TRUE(U8Set::from_range(10, 9).is_empty());
  EXPECT_EQ(U8Set::from_range(0, 255), U8Set::all());
  const U8Set only200 = U8Set::from_range(200, 200);
  EXPECT_EQ(only200.lo(), 0u);
  EXPECT_EQ(only200.hi(), u128{1} << 72);

  EXPECT_EQ(U8Set::from_bytes(bytes_of({255, 128, 0, 127, 0})).to_vec(), bytes_of({0, 127, 128, 255}));

  EXPECT_EQ(U8Set::from_bytes(bytes_of({13, 9, 10})).debug_string(), "U8Set([9, 10, 13])");
  EXPECT_EQ(U8Set().debug_string(), "U8Set([])");
  EXPECT_EQ(U8Set::from_range(0, 15).debug_string(),
            "U8Set([0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15])");
  EXPECT_EQ(U8Set::from_range(0, 16).debug_string(), "U8Set(17 bytes)");

  const U8Set ab = U8Set::from_bytes(std::string_view("ab\xC3"));
  EXPECT_EQ(ab.complement_ascii().count(), 126);
  EXPECT_FALSE(ab.complement_ascii().contains(0xC3));
  EXPECT_EQ(ab.complement().count(), 253);
}

TEST(U8Set, BinaryForm) {
  std::vector<std::uint8_t> out;
  RecordWriter writer(out);
  U8Set::from_bytes(bytes_of({0, 255})).write_record(writer);
  std::vector<std::uint8_t> expected(32, 0);
  expected[0] = 0x01;
  expected[31] = 0x80;
  EXPECT_EQ(out, expected);

  RecordReader truncated{std::span(out).first(20)};
  auto partial = U8Set::read_record(truncated);
  ASSERT_FALSE(partial);
  EXPECT_EQ(partial.error(), "unexpected end of input");

  // A sequence whose count claims far more sets than the input holds.
  std::vector<std::uint8_t> forged;
  RecordWriter w(forged);
  w.u64(~0ULL);
  U8Set().write_record(w);
  RecordReader r(forged);
  EXPECT_FALSE(U8Set::read_records(r));

  std::vector<std::uint8_t> seq;
  RecordWriter ws(seq);
  const std::vector<U8Set> sets{U8Set::from_range(1, 3), U8Set::all()};
  U8Set::write_records(sets, ws);
  RecordReader rs(seq);
  auto back = U8Set::read_records(rs);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, sets);
}

TEST(U8Set, JsonForm) {
  auto set = U8Set::from_json(R"({"lo": 1024, "x": null, "hi": 0})");
  ASSERT_TRUE(set) << set.error();
  EXPECT_EQ(set->to_vec(), bytes_of({10}));

  // 2^127 + 1 needs all 128 bits of a half.
  auto wide = U8Set::from_json(R"([170141183460469231731687303715884105729, 0])");
  ASSERT_TRUE(wide) << wide.error();
  EXPECT_EQ(wide->to_vec(), bytes_of({0, 127}));

  struct Case {
    std::string json, error;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"lo": 1})", "missing field `hi`"},
           {R"({"lo": 1, "lo": 1, "hi": 0})", "duplicate field `lo`"},
           {R"([1])", "invalid length 1, expected struct U8Set with 2 elements"},
           {R"(true)", "invalid type: boolean `true`, expected struct U8Set"},
           {R"([340282366920938463463374607431768211456, 0])", "number out of range"},
           {R"([-1, 0])", "number out of range"},
           {R"([1.5, 0])", "number out of range"},
       }) {
    auto result = U8Set::from_json(c.json);
    ASSERT_FALSE(result) << c.json;
    EXPECT_EQ(result.error(), c.error) << c.json;
  }
}

TEST(CharTransitions, InsertAndGetMatchMapReference) {
  CharTransitions list;
  EXPECT_EQ(list.get(5), std::nullopt);
  EXPECT_EQ(list.insert(3, 10), std::nullopt);
  EXPECT_EQ(list.insert(9, 20), std::nullopt);
  EXPECT_EQ(list.insert(5, 30), std::nullopt);
  EXPECT_EQ(std::vector<CharTransition>(list.begin(), list.end()),
            (std::vector<CharTransition>{{3, 10}, {5, 30}, {9, 20}}));
  EXPECT_EQ(list.insert(9, 40), 20u);
  EXPECT_EQ(list.get(9), 40u);
  EXPECT_EQ(list.get(4), std::nullopt);

  std::mt19937 rng(3);
  CharTransitions random;
  std::map<std::uint8_t, std::uint32_t> reference;
  for (int i = 0; i < 2000; ++i) {
    auto b = static_cast<std::uint8_t>(rng());
    std::uint32_t t = rng();
    auto it = reference.find(b);
    std::optional<std::uint32_t> previous;
    if (it != reference.end()) previous = it->second;
    EXPECT_EQ(random.insert(b, t), previous);
    reference[b] = t;
  }
  std::vector<CharTransition> expected;
  for (auto [b, t] : reference) expected.push_back({b, t});
  EXPECT_EQ(std::vector<CharTransition>(random.begin(), random.end()), expected);
}

TEST(CharTransitions, StoredForms) {
  CharTransitions full;
  for (int b = 0; b < 256; ++b) full.insert(static_cast<std::uint8_t>(b), static_cast<std::uint32_t>(b * 7));
  std::vector<std::uint8_t> bytes;
  RecordWriter writer(bytes);
  full.write_record(writer);
  EXPECT_EQ(bytes.size(), 1288u);
  RecordReader reader(bytes);
  auto back = CharTransitions::read_record(reader);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, full);

  std::vector<std::uint8_t> too_many;
  RecordWriter w(too_many);
  w.u64(257);
  RecordReader r(too_many);
  auto refused = CharTransitions::read_record(r);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "CharTransitions has 257 entries; at most 256 are possible");

  RecordReader cut{std::span(bytes).first(8 + 5 * 3 + 2)};
  EXPECT_FALSE(CharTransitions::read_record(cut));

  const CharTransitions ab(std::vector<CharTransition>{{97, 1}, {98, 2}});
  for (const char* json : {R"({"entries": [[97, 1], [98, 2]]})", R"([[[97, 1], [98, 2]]])"}) {
    auto read = CharTransitions::from_json(json);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, ab);
  }
  struct Case {
    std::string json, error;
  };
  for (const Case& c : std::vector<Case>{
           {R"({})", "missing field `entries`"},
           {R"([[], []])", "invalid length 2, expected struct CharTransitions with 1 element"},
           {R"({"entries": [[256, 1]]})", "number out of range"},
           {R"({"entries": [[1, 4294967296]]})", "number out of range"},
       }) {
    auto result = CharTransitions::from_json(c.json);
    ASSERT_FALSE(result) << c.json;
    EXPECT_EQ(result.error(), c.error) << c.json;
  }
}

}  // namespace
}  // namespace quenlor::lexer
