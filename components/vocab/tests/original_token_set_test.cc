// Original token sets: the list or bit-set choice and the members each form
// lists.
#include "quenlor/vocab/original_token_set.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace quenlor::vocab {
namespace original_token_set_test {

TEST(OriginalTokenSet, FormsAndMembers) {
  EXPECT_TRUE(OriginalTokenSet::from_sorted_unique({}, 63).is_empty());
  // One word of bits covers ids 0..63: three ids stay a list, four do not.
  const OriginalTokenSet three = OriginalTokenSet::from_sorted_unique({1, 9, 63}, 63);
  const OriginalTokenSet four = OriginalTokenSet::from_sorted_unique({1, 9, 40, 63}, 63);
  EXPECT_TRUE(std::holds_alternative<OriginalTokenSet::Sparse>(three.form()));
  EXPECT_TRUE(std::holds_alternative<OriginalTokenSet::Dense>(four.form()));
  const auto none = [](auto&&) {};
  EXPECT_EQ(three.canonical_ids(none), (std::vector<std::uint32_t>{1, 9, 63}));
  EXPECT_EQ(four.canonical_ids(none), (std::vector<std::uint32_t>{1, 9, 40, 63}));
  // The largest id near the top of the range does not overflow the words.
  EXPECT_TRUE(std::holds_alternative<OriginalTokenSet::Sparse>(
      OriginalTokenSet::from_sorted_unique({0, 0xFFFFFFFFu}, 0xFFFFFFFFu).form()));

  const std::vector<std::pair<std::uint32_t, std::string>> tokens{{2, ""}, {5, "a"}, {7, "ab"}, {9, "xyz"}};
  const auto vocab = [&](auto&& f) {
    for (const auto& [id, bytes] : tokens) f(id, std::string_view(bytes));
  };
  EXPECT_EQ(OriginalTokenSet::all_byte_tokens_at_least_two().canonical_ids(vocab),
            (std::vector<std::uint32_t>{7, 9}));
}

}  // namespace original_token_set_test
}  // namespace quenlor::vocab
