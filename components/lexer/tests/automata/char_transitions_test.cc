// CharTransitions: insert-or-replace and the stored forms with their
// capacity checks.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "quenlor/invariant/testing/text_cases.h"
#include "quenlor/lexer/char_transitions.h"

namespace quenlor::lexer {
namespace {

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
  base::RecordWriter writer(bytes);
  full.write_record(writer);
  EXPECT_EQ(bytes.size(), 1288u);
  base::RecordReader reader(bytes);
  auto back = CharTransitions::read_record(reader);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, full);

  std::vector<std::uint8_t> too_many;
  base::RecordWriter w(too_many);
  w.u64(257);
  base::RecordReader r(too_many);
  auto refused = CharTransitions::read_record(r);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "CharTransitions has 257 entries; at most 256 are possible");

  base::RecordReader cut{std::span(bytes).first(8 + 5 * 3 + 2)};
  EXPECT_FALSE(CharTransitions::read_record(cut));

  const CharTransitions ab(std::vector<CharTransition>{{97, 1}, {98, 2}});
  for (const char* json : {R"({"entries": [[97, 1], [98, 2]]})", R"([[[97, 1], [98, 2]]])"}) {
    auto read = CharTransitions::from_json(json);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, ab);
  }
  const auto error_of = [](const std::string& json) {
    auto result = CharTransitions::from_json(json);
    return result ? std::string("<read>") : result.error();
  };
  test_support::expect_reads(error_of, "", {
      {R"({})", "missing field `entries`"},
      {R"([[], []])", "invalid length 2, expected struct CharTransitions with 1 element"},
      {R"({"entries": [[256, 1]]})", "number out of range"},
      {R"({"entries": [[1, 4294967296]]})", "number out of range"},
  });
}

}  // namespace
}  // namespace quenlor::lexer
