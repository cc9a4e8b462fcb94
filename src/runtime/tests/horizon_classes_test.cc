// Horizon classes: states are told apart exactly as far as the horizon
// reaches (a counted chain's states near its bound, none past it), by
// their futures as well as their matches, epsilon states stay apart, and
// the bounds read no classes rather than large ones.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "quenlor/lexer/tokenizer/tokenizer.h"
#include "runtime/dynamic_mask/horizon_classes.h"

namespace quenlor::runtime {
namespace {

using dynamic_mask::HorizonClasses;
using dynamic_mask::horizon_classes;

constexpr std::uint64_t kRoomy = std::uint64_t{1} << 22;

// 0 -b-> 1 -b-> ... -b-> `last`: every state past 0 matches terminal 0 and
// every state before `last` may grow it, as the counts of /b{1,last}/.
lexer::Tokenizer chain(std::uint32_t last, std::uint32_t terminals = 1) {
  lexer::DFA dfa;
  dfa.ensure_group_capacity(terminals);
  for (std::uint32_t s = 0; s <= last; ++s) dfa.add_state();
  for (std::uint32_t s = 0; s <= last; ++s) {
    if (s < last) dfa.add_transition(s, 'b', s + 1);
    base::BitSet fin(terminals), fut(terminals);
    if (s > 0) fin.set(0);
    if (s < last) fut.set(0);
    dfa.overwrite_state_metadata(s, fin, fut);
  }
  return lexer::Tokenizer::from_parts(std::move(dfa), terminals, nullptr);
}

TEST(HorizonClasses, CountsAreToldApartWithinTheHorizonOnly) {
  constexpr std::uint32_t kLast = 12;
  const lexer::Tokenizer tokenizer = chain(kLast);
  for (const std::uint64_t horizon : {1, 3, 5, 9}) {
    const std::optional<HorizonClasses> classes = horizon_classes(tokenizer, horizon, kRoomy);
    ASSERT_TRUE(classes.has_value()) << horizon;
    EXPECT_EQ(classes->tokenizer, tokenizer.identity());
    EXPECT_EQ(classes->horizon, horizon);
    const std::vector<std::uint32_t>& of = classes->of_state;
    ASSERT_EQ(of.size(), kLast + 1);
    // A count with more than `horizon` "b"s left reads as every such count
    // for `horizon` bytes; one with fewer meets the bound within them.
    for (std::uint32_t i = 1; i <= kLast; ++i) {
      for (std::uint32_t j = i + 1; j <= kLast; ++j) {
        const bool far = kLast - j > horizon;
        EXPECT_EQ(of[i] == of[j], far) << "horizon " << horizon << " states " << i << ", " << j;
      }
      EXPECT_NE(of[0], of[i]) << "the start stays apart";
    }
  }
}

TEST(HorizonClasses, FuturesAndEpsilonMovesTellStatesApart) {
  // 1 and 4 may grow terminal 0, 2 terminal 1; all three step on "b" to
  // 3, which matches both. 6 and 7 have the same rows and an epsilon move
  // each; 8 and 9 step on "b" to one of them.
  lexer::DFA dfa;
  dfa.ensure_group_capacity(2);
  for (int s = 0; s < 10; ++s) dfa.add_state();
  const auto set = [](std::initializer_list<std::uint32_t> ts) {
    base::BitSet b(2);
    for (const std::uint32_t t : ts) b.set(t);
    return b;
  };
  dfa.add_transition(0, 'a', 1);
  dfa.add_transition(0, 'c', 2);
  dfa.add_transition(0, 'd', 4);
  for (const std::uint32_t s : {1u, 2u, 4u}) dfa.add_transition(s, 'b', 3);
  dfa.overwrite_state_metadata(0, set({}), set({0, 1}));
  dfa.overwrite_state_metadata(1, set({}), set({0}));
  dfa.overwrite_state_metadata(2, set({}), set({1}));
  dfa.overwrite_state_metadata(4, set({}), set({0}));
  dfa.overwrite_state_metadata(3, set({0, 1}), set({}));
  dfa.overwrite_state_metadata(5, set({0}), set({}));
  for (const std::uint32_t s : {6u, 7u}) {
    dfa.add_epsilon_transition(s, 5);
    dfa.overwrite_state_metadata(s, set({}), set({0}));
  }
  dfa.add_transition(8, 'b', 6);
  dfa.add_transition(9, 'b', 7);
  dfa.overwrite_state_metadata(8, set({}), set({0}));
  dfa.overwrite_state_metadata(9, set({}), set({0}));
  const lexer::Tokenizer tokenizer = lexer::Tokenizer::from_parts(std::move(dfa), 2, nullptr);
  const std::optional<HorizonClasses> classes = horizon_classes(tokenizer, 4, kRoomy);
  ASSERT_TRUE(classes.has_value());
  const std::vector<std::uint32_t>& of = classes->of_state;
  EXPECT_EQ(of[1], of[4]);
  EXPECT_NE(of[1], of[2]) << "equal moves, other futures";
  EXPECT_NE(of[6], of[7]) << "an epsilon state is a class of its own";
  EXPECT_NE(of[8], of[9]) << "moves into other epsilon states";
}

TEST(HorizonClasses, BoundsReadNoClasses) {
  // 20 states, 19 moves: the rounds count 16 x 39 = 624 states and moves.
  EXPECT_FALSE(horizon_classes(chain(19), 0, kRoomy).has_value());
  EXPECT_TRUE(horizon_classes(chain(19), 4, 650).has_value());
  EXPECT_FALSE(horizon_classes(chain(19), 4, 600).has_value());
  // With 1,000 terminals each state's first key is 35 words, 700 in all.
  EXPECT_FALSE(horizon_classes(chain(19, 1000), 4, 650).has_value());
  EXPECT_TRUE(horizon_classes(chain(19, 1000), 4, 700).has_value());
}

}  // namespace
}  // namespace quenlor::runtime
