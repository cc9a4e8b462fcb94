// The query terminal support against a token-by-token recomputation on
// random compositions, and its guards.
#include <gtest/gtest.h>

#include "boundary_harness.h"
#include "compiler/boundary/crossing/query_terminals.h"

namespace quenlor::compiler::boundary_query_terminals {
namespace {

using boundary_harness::Composition;

// Each token on its own: completions along the way from the initial and
// reset states, restarting anywhere, and the terminals possible at its end.
std::vector<bool> brute(const Composition& c, const vocab::Vocab& vocab, const std::vector<bool>& initial) {
  const lexer::Tokenizer& tok = c.tokenizer;
  std::vector<bool> out(c.terminals(), false);
  const lexer::StateList resets = tok.deterministic_reset_states();
  std::set<std::uint32_t> roots(resets.begin(), resets.end());
  for (std::uint32_t s = 0; s < initial.size(); ++s) {
    if (initial[s]) roots.insert(s);
  }
  for (std::uint32_t r : roots) {
    for (std::uint32_t s : tok.singleton_epsilon_closure(r)) {
      for (std::uint32_t t : tok.matched_terminals_slice(s)) out[t] = true;
    }
  }
  vocab.for_each([&](vocab::TokenId, std::string_view bytes) {
    std::set<std::uint32_t> states = roots;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      std::set<std::uint32_t> next;
      for (std::uint32_t p : states) {
        const std::uint32_t one[1] = {p};
        for (std::uint32_t t : tok.step_all(one, static_cast<std::uint8_t>(bytes[i]))) next.insert(t);
      }
      for (std::uint32_t s : next) {
        for (std::uint32_t t : tok.matched_terminals_slice(s)) out[t] = true;
        if (i + 1 == bytes.size()) {
          for (std::uint64_t t : tok.state_futures(s).iter_ones()) out[t] = true;
        }
      }
      next.insert(resets.begin(), resets.end());
      states = std::move(next);
    }
  });
  return out;
}

TEST(BoundaryQueryTerminals, RandomCompositions) {
  boundary_harness::Random random(99);
  for (int round = 0; round < 150; ++round) {
    SCOPED_TRACE(round);
    const Composition c = random.composition();
    vocab::Vocab vocab = random.vocabulary();
    std::vector<std::pair<vocab::TokenId, std::string>> nonempty;
    vocab.for_each([&](vocab::TokenId id, std::string_view bytes) {
      if (!bytes.empty()) nonempty.emplace_back(id, std::string(bytes));
    });
    vocab = vocab::Vocab::create(std::move(nonempty));
    const std::vector<bool> initial = c.block(c.leaf_owners[random.below(static_cast<std::uint32_t>(c.leaf_owners.size()))]);
    const std::optional<QueryTerminalSupport> got = query_support(c.tokenizer, vocab, initial);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->terminals, brute(c, vocab, initial));
  }
}

TEST(BoundaryQueryTerminals, Guards) {
  const lexer::Tokenizer a = lexer::testing::regexes({"abc", "x"});
  const std::vector<bool> initial(a.num_states(), false);
  // "abc" only begun: possible at the end of "ab", never completed.
  const auto begun = query_support(a, vocab::Vocab::create({{0, "ab"}}), initial);
  ASSERT_TRUE(begun);
  EXPECT_EQ(begun->terminals, (std::vector<bool>{true, false}));
  // Possible in the middle of "abx" only, and "x" completed at its end.
  const auto middle = query_support(a, vocab::Vocab::create({{0, "abx"}}), initial);
  ASSERT_TRUE(middle);
  EXPECT_EQ(middle->terminals, (std::vector<bool>{false, true}));
  const auto none = query_support(a, vocab::Vocab::create({}), initial);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->work, 0u);
  EXPECT_EQ(none->terminals, (std::vector<bool>{false, false}));

  EXPECT_FALSE(query_support(a, vocab::Vocab::create({{0, "ab"}, {1, ""}}), initial));
  EXPECT_FALSE(query_support(a, vocab::Vocab::create({{0, "ab"}}), std::vector<bool>(a.num_states() + 1)));
  const lexer::Tokenizer nullable = lexer::testing::regexes({"a*", "b"});
  EXPECT_FALSE(query_support(nullable, vocab::Vocab::create({{0, "b"}}),
                             std::vector<bool>(nullable.num_states(), false)));
}

}  // namespace
}  // namespace quenlor::compiler::boundary_query_terminals
