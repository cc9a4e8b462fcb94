// Possible-match coordinate completion as a table of state and token lists.
#include "compiler/composition/pm_coordinate_completion.h"

#include <gtest/gtest.h>

namespace quenlor::compiler {
namespace pm_coordinate_completion_test {

using vocab::Vocab;
constexpr std::uint32_t kU = artifact::kUnmapped;

CompletedPossibleMatches with_lists(std::vector<std::uint32_t> states, std::vector<std::uint32_t> tokens) {
  CompletedPossibleMatches pm;
  pm.id_map.tokenizer_states.original_to_internal = std::move(states);
  pm.id_map.vocab_tokens.original_to_internal = std::move(tokens);
  return pm;
}

TEST(PossibleMatchCoordinate, CompletesBothLists) {
  const Vocab abc = Vocab::create({{0, "a"}, {2, "b"}, {3, "c"}});
  struct Case {
    const char* name;
    std::vector<std::uint32_t> states, tokens;
    std::uint32_t state_count;
    Vocab vocab;
    std::vector<std::uint32_t> expected_states, expected_tokens;
    std::size_t state_classes, token_classes;
  };
  const std::vector<Case> cases = {
      {"all mapped", {0, 1, 1}, {0, kU, 1, 0}, 3, abc, {0, 1, 1}, {0, kU, 1, 0}, 2, 2},
      {"unmapped states share one fresh class", {kU, 2, kU}, {0, 0, 0, 0}, 5, abc, {3, 2, 3, 3, 3}, {0, 0, 0, 0}, 4, 1},
      {"a long token list is cut back", {0}, {0, 1, 2, 3, 4, 5}, 1, abc, {0}, {0, 1, 2, 3}, 1, 4},
      {"a long state list keeps its extra entries", {0, kU, 1}, {0, 0, 0, 0}, 1, abc, {0, kU, 1}, {0, 0, 0, 0}, 2, 1},
      {"unseen tokens, gaps stay unmapped", {0}, {}, 1, abc, {0}, {0, kU, 0, 0}, 1, 1},
      {"empty vocabulary", {0}, {4, 5}, 1, Vocab::create({}), {0}, {}, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<CompletedPossibleMatches> done =
        complete_possible_match_coordinate(with_lists(c.states, c.tokens), c.state_count, c.vocab);
    ASSERT_TRUE(done.has_value()) << done.error().message();
    EXPECT_EQ(done->id_map.tokenizer_states.original_to_internal, c.expected_states);
    EXPECT_EQ(done->id_map.vocab_tokens.original_to_internal, c.expected_tokens);
    EXPECT_EQ(done->id_map.tokenizer_states.num_classes(), c.state_classes);
    EXPECT_EQ(done->id_map.vocab_tokens.num_classes(), c.token_classes);
  }
}

TEST(PossibleMatchCoordinate, ClassOverflow) {
  const Vocab one = Vocab::create({{0, "a"}});
  // The largest class already taken: a fresh one has no id left.
  EXPECT_EQ(complete_possible_match_coordinate(with_lists({0xFFFFFFFEu, kU}, {0}), 2, one).error().message(),
            "PM class overflow");
}

}  // namespace pm_coordinate_completion_test
}  // namespace quenlor::compiler
