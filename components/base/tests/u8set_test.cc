// U8Set: construction, iteration order, debug text, and the stored forms
// with their capacity checks.
#include "quenlor/base/u8set.h"

#include <gtest/gtest.h>

#include "quenlor/invariant/testing/text_cases.h"

namespace quenlor::base {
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

  const auto error_of = [](const std::string& json) {
    auto result = U8Set::from_json(json);
    return result ? std::string("<read>") : result.error();
  };
  test_support::expect_reads(error_of, "", {
      {R"({"lo": 1})", "missing field `hi`"},
      {R"({"lo": 1, "lo": 1, "hi": 0})", "duplicate field `lo`"},
      {R"([1])", "invalid length 1, expected struct U8Set with 2 elements"},
      {R"(true)", "invalid type: boolean `true`, expected struct U8Set"},
      {R"([340282366920938463463374607431768211456, 0])", "number out of range"},
      {R"([-1, 0])", "number out of range"},
      {R"([1.5, 0])", "number out of range"},
  });
}

}  // namespace
}  // namespace quenlor::base
