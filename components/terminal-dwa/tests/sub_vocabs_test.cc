#include "quenlor/terminal_dwa/sub_vocabs.h"

#include <gtest/gtest.h>

#include "quenlor/terminal_dwa/char_type.h"

namespace quenlor::terminal_dwa {
namespace {

using Ids = std::vector<vocab::TokenId>;

TEST(SubVocabs, OverflowBoundaries) {
  const CharTypePartitionConfig config{3, 3, 3, 3};
  struct Case {
    std::string bytes;
    std::uint32_t id;
  };
  const std::vector<Case> cases = {
      {"abc", 2},  {"abcd", 9},   {"a.b", 1},         {"a.bc", 10},
      {"\xc3\xa9", 4}, {"\xc3\xa9\xc3\xa9", 11}, {"}}]", 0}, {"}}]]", 12},
      {"123456", 3}, {"..........", 6},
  };
  for (const Case& c : cases) EXPECT_EQ(char_type_partition_id(c.bytes, config), c.id) << c.bytes;
  EXPECT_EQ(char_type_partition_id("abcd", {}), 2u);
  EXPECT_EQ(char_type_partition_count({}), 9u);
  EXPECT_EQ(char_type_partition_count({std::nullopt, std::nullopt, 8, std::nullopt}), 10u);
  EXPECT_EQ(char_type_partition_count({std::nullopt, 20, std::nullopt, std::nullopt}), 11u);
  EXPECT_EQ(char_type_partition_count({std::nullopt, std::nullopt, std::nullopt, 32}), 12u);
  EXPECT_EQ(char_type_partition_count({16, std::nullopt, std::nullopt, std::nullopt}), 13u);
}

TEST(SubVocabs, PartitionsAgainstDirectEvaluation) {
  const vocab::Vocab vocab = vocab::Vocab::create(
      {{0, "abcdefghij"}, {3, " true"}, {4, "12"}, {7, ","}, {9, "x"}, {12, "\xe2\x80\x94"}, {13, "}}}}}}}}}}}}}}}}}}"}});
  const CharTypePartitionConfig config{4, std::nullopt, 5, 32};
  const std::vector<Ids> parts = char_type_token_partitions(vocab, config);
  ASSERT_EQ(parts.size(), 13u);
  // Every token once, in its own id's partition, ascending.
  std::size_t total = 0;
  for (std::uint32_t p = 0; p < parts.size(); ++p) {
    EXPECT_TRUE(std::is_sorted(parts[p].begin(), parts[p].end()));
    for (vocab::TokenId id : parts[p]) EXPECT_EQ(char_type_partition_id(*vocab.get(id), config), p);
    total += parts[p].size();
  }
  EXPECT_EQ(total, vocab.size());
  EXPECT_EQ(parts[9], (Ids{0}));
  EXPECT_EQ(parts[12], (Ids{13}));
  // p1 has no threshold: partition 10 exists and stays empty.
  EXPECT_TRUE(parts[10].empty());

  const std::vector<Ids> empty_parts = char_type_token_partitions(vocab::Vocab::create({}), config);
  EXPECT_EQ(empty_parts.size(), 13u);
  for (const Ids& p : empty_parts) EXPECT_TRUE(p.empty());
}

TEST(SubVocabs, FromTokenLists) {
  const vocab::Vocab parent = vocab::Vocab::create({{1, "a"}, {2, "b"}, {5, "c"}});
  const std::vector<vocab::Vocab> subs = vocab_from_token_partitions(parent, {{5, 1}, {}, {3, 2}});
  ASSERT_EQ(subs.size(), 3u);
  EXPECT_EQ(subs[0].size(), 2u);
  EXPECT_EQ(subs[0].get(5), std::optional<std::string_view>("c"));
  EXPECT_EQ(subs[1].size(), 0u);
  EXPECT_EQ(subs[2].size(), 1u);
  EXPECT_FALSE(subs[2].get(3).has_value());
}

}  // namespace
}  // namespace quenlor::terminal_dwa
