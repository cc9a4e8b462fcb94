// Full determinization of tokenizers: refusals, the exact state and work
// limits, subset metadata and representatives, agreement with the source's
// subset walk on random tokenizers, and the source fallback.
#include <gtest/gtest.h>

#include <random>

#include "automata_support.h"
#include "quenlor/lexer/regex.h"
#include "quenlor/lexer/compile/expr/single_expr.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"

namespace quenlor::lexer {
namespace {

using testing::assemble;
using testing::members;
using testing::regexes;

using testing::kNoLimit;

TEST(FullDeterminization, Refusals) {
  const Tokenizer tok = regexes({"ab", "a[bc]"});
  EXPECT_FALSE(tok.try_full_determinization(0, kNoLimit));
  EXPECT_FALSE(tok.try_full_determinization(kNoLimit, 0));
  // Already epsilon-free: nothing to do.
  const auto det = tok.try_full_determinization(kNoLimit, kNoLimit);
  ASSERT_TRUE(det);
  EXPECT_FALSE(det->tokenizer.has_epsilon_transitions());
  EXPECT_FALSE(det->tokenizer.try_full_determinization(kNoLimit, kNoLimit));
}

TEST(FullDeterminization, StateAndWorkLimitsAreExact) {
  const Tokenizer tok = regexes({"ab|abcd", "[a-d]+", "b?c", "d*"});
  const auto det = tok.try_full_determinization(kNoLimit, kNoLimit);
  ASSERT_TRUE(det);
  const std::size_t states = det->tokenizer.num_states();
  // Every (state, byte) pair with a successor forms one subset.
  const std::size_t work = det->tokenizer.transition_count();
  ASSERT_GT(states, 2u);
  EXPECT_TRUE(tok.try_full_determinization(states, kNoLimit));
  EXPECT_FALSE(tok.try_full_determinization(states - 1, kNoLimit));
  EXPECT_TRUE(tok.try_full_determinization(kNoLimit, work));
  EXPECT_FALSE(tok.try_full_determinization(kNoLimit, work - 1));
  EXPECT_EQ(det->source_subsets.size(), states);
  EXPECT_EQ(det->source_states.size(), states);
  EXPECT_EQ(det->source_fallback_root, NO_TRANSITION);
}

TEST(FullDeterminization, SubsetsMetadataAndRepresentatives) {
  // Terminals: 0 = "a?", 1 = "b*", 2 = "ab", 3 = "ac"; 0 and 1 accept the
  // empty input at the root.
  const Tokenizer tok = regexes({"a?", "b*", "ab", "ac"});
  const auto det = tok.try_full_determinization(kNoLimit, kNoLimit);
  ASSERT_TRUE(det);
  const Tokenizer& d = det->tokenizer;
  EXPECT_EQ(members(d.state_finalizers(0)), (std::vector<std::uint32_t>{0, 1}));
  EXPECT_EQ(members(d.state_futures(0)), (std::vector<std::uint32_t>{0, 1, 2, 3}));
  EXPECT_EQ(det->source_states[0], 0u);
  const std::vector<std::uint32_t> root(tok.all_singleton_epsilon_closures()->index(0).begin(),
                                        tok.all_singleton_epsilon_closures()->index(0).end());
  EXPECT_EQ(det->source_subsets[0], root);
  // After 'a': the states of three components, which no single source state's
  // closure is.
  const std::uint32_t after_a = *d.step(0, 'a');
  EXPECT_EQ(det->source_subsets[after_a].size(), 3u);
  EXPECT_EQ(det->source_states[after_a], NO_TRANSITION);
  EXPECT_EQ(members(d.state_finalizers(after_a)), (std::vector<std::uint32_t>{0}));
  // After "ac": one source state, which represents itself.
  const std::uint32_t after_ac = *d.step(after_a, 'c');
  ASSERT_EQ(det->source_subsets[after_ac].size(), 1u);
  EXPECT_EQ(det->source_states[after_ac], det->source_subsets[after_ac][0]);
  EXPECT_EQ(members(d.state_finalizers(after_ac)), (std::vector<std::uint32_t>{3}));
  // Discovery order: the root's successors in ascending byte order.
  EXPECT_EQ(after_a, 1u);
  EXPECT_EQ(*d.step(0, 'b'), 2u);
}

TEST(FullDeterminization, BytesWithOneSuccessorSubsetShareAState) {
  const Tokenizer tok = regexes({"[ab]x", "[a-c]y"});
  const auto det = tok.try_full_determinization(kNoLimit, kNoLimit);
  ASSERT_TRUE(det);
  EXPECT_EQ(*det->tokenizer.step(0, 'a'), *det->tokenizer.step(0, 'b'));
  EXPECT_NE(*det->tokenizer.step(0, 'a'), *det->tokenizer.step(0, 'c'));
  // root, {after [ab]}, {after c}, x-end, y-end.
  EXPECT_EQ(det->tokenizer.num_states(), 5u);
}

// The determinized state reached by every string is the source's closed
// subset walk: same subset, finalizers and futures, dead at the same point.
TEST(FullDeterminization, RandomTokenizersFollowTheSubsetWalk) {
  testing::RandomExpr random(17);
  std::mt19937 rng(3);
  for (int round = 0; round < 80; ++round) {
    Tokenizer tok = assemble(random.terminals(1 + round % 4, 3));
    if (round % 2 == 1) (void)tok.isolate_start_state_and_drain_nullable_terminals();
    if (!tok.has_epsilon_transitions()) continue;
    const auto det = tok.try_full_determinization(kNoLimit, kNoLimit);
    ASSERT_TRUE(det) << round;
    const Tokenizer& d = det->tokenizer;
    ASSERT_FALSE(d.has_epsilon_transitions());
    const StateList root = tok.epsilon_closure_states(std::vector<std::uint32_t>{0});
    for (int k = 0; k < 40; ++k) {
      StateList set = root;
      std::uint32_t state = 0;
      for (int len = std::uniform_int_distribution<int>(0, 7)(rng); len > 0; --len) {
        const auto byte = static_cast<std::uint8_t>('a' + std::uniform_int_distribution<int>(0, 2)(rng));
        set = tok.step_all(set, byte);
        const std::optional<std::uint32_t> next = d.step(state, byte);
        ASSERT_EQ(next.has_value(), !set.empty()) << round;
        if (!next) break;
        state = *next;
        ASSERT_EQ(det->source_subsets[state], std::vector<std::uint32_t>(set.begin(), set.end())) << round;
        base::BitSet finalizers(tok.num_terminals());
        base::BitSet futures(tok.num_terminals());
        for (std::uint32_t s : set) {
          finalizers.union_with(tok.state_finalizers(s));
          futures.union_with(tok.state_futures(s));
        }
        ASSERT_EQ(members(d.state_finalizers(state)), members(finalizers)) << round;
        ASSERT_EQ(members(d.state_futures(state)), members(futures)) << round;
      }
    }
  }
}

TEST(FullDeterminization, SourceFallbackKeepsSourceStatesAddressable) {
  Tokenizer tok = regexes({"a+b", "(ab)?c", "[a-c]"});
  (void)tok.isolate_start_state_and_drain_nullable_terminals();
  const Tokenizer copy = tok;
  auto det = tok.try_full_determinization(kNoLimit, kNoLimit);
  ASSERT_TRUE(det);
  const std::uint32_t det_states = det->tokenizer.num_states();
  const auto subsets = det->source_subsets;
  auto done = tok.finish_full_determinization_with_source_fallback(std::move(*det));
  EXPECT_EQ(tok.num_states(), 0u);
  ASSERT_EQ(done.source_fallback_root, det_states);
  EXPECT_EQ(done.source_subsets, subsets);
  const Tokenizer& d = done.tokenizer;
  ASSERT_EQ(d.num_states(), det_states + copy.num_states());
  const std::uint32_t root = done.source_fallback_root;
  for (std::uint32_t s = 0; s < copy.num_states(); ++s) {
    for (int b = 0; b < 256; ++b) {
      const auto expected = copy.step(s, static_cast<std::uint8_t>(b));
      const auto got = d.step(root + s, static_cast<std::uint8_t>(b));
      ASSERT_EQ(got.has_value(), expected.has_value()) << s << " " << b;
      if (expected) EXPECT_EQ(*got, root + *expected);
    }
    EXPECT_EQ(members(d.state_finalizers(root + s)), members(copy.state_finalizers(s)));
    EXPECT_EQ(members(d.state_futures(root + s)), members(copy.state_futures(s)));
    std::vector<std::uint32_t> shifted;
    for (std::uint32_t t : copy.singleton_epsilon_closure(s)) shifted.push_back(root + t);
    EXPECT_EQ(d.singleton_epsilon_closure(root + s), shifted);
  }
}

}  // namespace
}  // namespace quenlor::lexer
