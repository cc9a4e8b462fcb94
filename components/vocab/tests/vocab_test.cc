// Tests of the vocabulary: construction rules, exact-token resolution and its
// messages, the content-based sameness test, and sharing between copies.
#include "quenlor/vocab/vocab.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quenlor::vocab {
namespace {

using Pairs = std::vector<std::pair<TokenId, std::string>>;

std::vector<std::pair<TokenId, std::string>> collect(const Vocab& vocab) {
  std::vector<std::pair<TokenId, std::string>> out;
  vocab.for_each([&](TokenId id, std::string_view bytes) { out.emplace_back(id, std::string(bytes)); });
  return out;
}

TEST(Vocab, EmptyVocabulary) {
  for (const Vocab& vocab : {Vocab(), Vocab::create({})}) {
    EXPECT_EQ(vocab.size(), 0u);
    EXPECT_EQ(vocab.max_token_id(), 0u);
    EXPECT_EQ(vocab.max_token_byte_len(), 0u);
    EXPECT_TRUE(vocab.relevant_bytes()->empty());
    EXPECT_TRUE(collect(vocab).empty());
    EXPECT_FALSE(vocab.get(0));
    EXPECT_FALSE(vocab.token(0));
    EXPECT_EQ(vocab.token(0).error().message, "token ID 0 is not present in this vocabulary");
  }
}

TEST(Vocab, ConstructionSortsByIdAndLastPairOfAnIdWins) {
  Vocab vocab = Vocab::create({{5, "x"}, {2, "bb"}, {5, "yyy"}, {9, std::string("\0\xff", 2)}, {2, "c"}});
  EXPECT_EQ(collect(vocab), (Pairs{{2, "c"}, {5, "yyy"}, {9, std::string("\0\xff", 2)}}));
  EXPECT_EQ(vocab.size(), 3u);
  EXPECT_EQ(vocab.max_token_id(), 9u);
  EXPECT_EQ(vocab.max_token_byte_len(), 3u);
  EXPECT_EQ(*vocab.get(5), "yyy");
  EXPECT_FALSE(vocab.get(4));
  EXPECT_EQ(*vocab.relevant_bytes(), (std::vector<std::uint8_t>{0, 'c', 'y', 0xff}));
}

TEST(Vocab, SubsetAtEqualsCreateOfTheSamePairs) {
  const Vocab parent =
      Vocab::create_with_exact_token_ids({{3, ""}, {1, "ab"}, {7, "xyz"}, {4, "q"}, {9, std::string("\0\xff", 2)}},
                                         std::vector<TokenId>{20});
  const Pairs all = collect(parent);
  const std::vector<std::vector<std::size_t>> cases = {{}, {0}, {4}, {0, 1, 2, 3, 4}, {1, 3}, {0, 2, 4}};
  for (const std::vector<std::size_t>& positions : cases) {
    Pairs pairs;
    for (std::size_t p : positions) pairs.push_back(all[p]);
    const Vocab subset = parent.subset_at(positions);
    const Vocab expected = Vocab::create(pairs);
    EXPECT_EQ(collect(subset), pairs);
    EXPECT_TRUE(subset.entries() == expected.entries());
    EXPECT_TRUE(subset.same_vocabulary(expected));
    EXPECT_EQ(subset.max_token_byte_len(), expected.max_token_byte_len());
    EXPECT_EQ(subset.max_token_id(), expected.max_token_id());
    // Its own cache: nothing the parent derived is seen.
    EXPECT_EQ(subset.compiler_cache_entry_count(), 0u);
  }
  for (const std::vector<std::size_t>& bad : {std::vector<std::size_t>{2, 1}, {1, 1}, {5}}) {
    EXPECT_THROW((void)parent.subset_at(bad), std::exception);
  }
}

TEST(Vocab, EmptyByteStringIsAToken) {
  Vocab only_empty = Vocab::create({{4, ""}});
  EXPECT_EQ(only_empty.max_token_id(), 4u);
  EXPECT_EQ(only_empty.max_token_byte_len(), 0u);
  EXPECT_TRUE(only_empty.contains_exact_token_id(4));
  EXPECT_EQ(*only_empty.get(4), "");
  EXPECT_TRUE(only_empty.relevant_bytes()->empty());

  Vocab mixed = Vocab::create({{8, ""}, {1, "ab"}});
  EXPECT_EQ(mixed.max_token_id(), 8u);
  EXPECT_EQ(mixed.max_token_byte_len(), 2u);
  EXPECT_EQ(*mixed.relevant_bytes(), (std::vector<std::uint8_t>{'a', 'b'}));
}

TEST(Vocab, ExactOnlyIds) {
  const TokenId exact[] = {9, 2, 7, 9, 1};
  Vocab vocab = Vocab::create_with_exact_token_ids({{1, "a"}, {3, "b"}}, exact);
  // 1 is an entry, so it is not exact-only; the rest are sorted and deduplicated.
  EXPECT_EQ(std::vector<TokenId>(vocab.exact_only_token_ids().begin(), vocab.exact_only_token_ids().end()),
            (std::vector<TokenId>{2, 7, 9}));
  EXPECT_EQ(vocab.max_token_id(), 3u);
  EXPECT_FALSE(vocab.get(9));
  for (TokenId id : {1u, 2u, 3u, 7u, 9u}) EXPECT_TRUE(vocab.token(id)) << id;
  EXPECT_FALSE(vocab.token(4));

  const TokenId only[] = {5, 6};
  Vocab exact_only = Vocab::create_with_exact_token_ids({}, only);
  EXPECT_EQ(exact_only.max_token_id(), 0u);
  EXPECT_EQ(exact_only.size(), 0u);
  EXPECT_FALSE(exact_only.get(5));
  ASSERT_TRUE(exact_only.token(6));
  EXPECT_EQ(exact_only.token(6)->id(), 6u);
  EXPECT_TRUE(exact_only.token(6)->targets(exact_only));
}

TEST(Vocab, TokensChecksInOrder) {
  const TokenId exact[] = {20};
  Vocab vocab = Vocab::create_with_exact_token_ids({{3, "a"}, {5, "b"}, {8, "c"}}, exact);
  struct Case {
    std::vector<TokenId> ids;
    std::vector<TokenId> expected;  // empty when an error is expected
    std::string error;
  };
  const Case cases[] = {
      {{}, {}, "exact-token binding must contain at least one token ID"},
      {{5, 3, 5}, {}, "exact-token binding contains duplicate token ID 5"},
      {{9, 9, 1, 1}, {}, "exact-token binding contains duplicate token ID 1"},  // absent ids: still duplicates
      {{9, 7}, {}, "token ID 7 is not present in this vocabulary"},
      {{8, 4, 3}, {}, "token ID 4 is not present in this vocabulary"},
      {{20, 8, 5, 3}, {3, 5, 8, 20}, ""},
      {{5}, {5}, ""},
  };
  for (const Case& c : cases) {
    auto result = vocab.tokens(c.ids);
    if (c.error.empty()) {
      ASSERT_TRUE(result) << result.error().message;
      EXPECT_EQ(result->ids(), c.expected);
      EXPECT_TRUE(result->targets(vocab));
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message, c.error);
    }
  }
  EXPECT_EQ(vocab.token(4294967295u).error().message, "token ID 4294967295 is not present in this vocabulary");
}

TEST(Vocab, SameVocabularyComparesContent) {
  const TokenId exact[] = {7};
  const TokenId other_exact[] = {6};
  const Pairs pairs = {{1, "ab"}, {2, ""}};
  Vocab base = Vocab::create_with_exact_token_ids(pairs, exact);
  struct Case {
    const char* name;
    Vocab other;
    bool same;
  };
  const Case cases[] = {
      {"copy", base, true},
      {"rebuilt from the same input", Vocab::create_with_exact_token_ids(pairs, exact), true},
      {"input order and repeats do not matter",
       Vocab::create_with_exact_token_ids({{2, ""}, {1, "xx"}, {1, "ab"}}, exact), true},
      {"one byte differs", Vocab::create_with_exact_token_ids({{1, "ac"}, {2, ""}}, exact), false},
      {"bytes move between entries", Vocab::create_with_exact_token_ids({{1, "a"}, {2, "b"}}, exact), false},
      {"only exact-only ids differ", Vocab::create_with_exact_token_ids(pairs, other_exact), false},
      {"no exact-only ids", Vocab::create(pairs), false},
      {"extra entry", Vocab::create_with_exact_token_ids({{1, "ab"}, {2, ""}, {3, "c"}}, exact), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base.same_vocabulary(c.other), c.same) << c.name;
    EXPECT_EQ(c.other.same_vocabulary(base), c.same) << c.name;
    auto token = base.token(1);
    ASSERT_TRUE(token);
    EXPECT_EQ(token->targets(c.other), c.same) << c.name;
  }
}

TEST(Vocab, CopiesShareStorageAndCache) {
  Vocab vocab = Vocab::create({{1, "ba"}, {2, "ab"}});
  Vocab copy = vocab;
  EXPECT_EQ(&copy.entries(), &vocab.entries());
  EXPECT_EQ(copy.exact_only_token_ids().data(), vocab.exact_only_token_ids().data());
  EXPECT_EQ(copy.max_token_byte_len(), 2u);

  auto bytes = vocab.relevant_bytes();
  EXPECT_EQ(vocab.compiler_cache_entry_count(), 1u);
  // The copy finds the list computed through the original.
  EXPECT_EQ(copy.relevant_bytes().get(), bytes.get());
  EXPECT_EQ(copy.compiler_cache_entry_count(), 1u);

  Vocab rebuilt = Vocab::create({{1, "ba"}, {2, "ab"}});
  EXPECT_EQ(rebuilt.compiler_cache_entry_count(), 0u);
  EXPECT_NE(rebuilt.relevant_bytes().get(), bytes.get());
  EXPECT_EQ(*rebuilt.relevant_bytes(), *bytes);
}

TEST(Vocab, DebugString) {
  const TokenId exact[] = {9, 4};
  EXPECT_EQ(Vocab::create_with_exact_token_ids({{2, "a\xff"}, {0, ""}}, exact).debug_string(),
            "Vocab { entries: {0: [], 2: [97, 255]}, exact_only_token_ids: [4, 9] }");
  EXPECT_EQ(Vocab().debug_string(), "Vocab { entries: {}, exact_only_token_ids: [] }");
}

}  // namespace
}  // namespace quenlor::vocab
