// The crossing token supports against the path-by-path brute force on random
// compositions, their containment, and the guards that make them decline.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "boundary_harness.h"
#include "compiler/boundary/crossing/flat_transitions.h"
#include "compiler/boundary/crossing/token_support.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/terminal_dwa/core.h"

namespace quenlor::compiler::boundary_token_support {
namespace {

using boundary_harness::Composition;
using boundary_harness::follow_support;
using U32s = std::vector<std::uint32_t>;

bool subset(const U32s& a, const U32s& b) { return std::includes(b.begin(), b.end(), a.begin(), a.end()); }

TEST(BoundaryTokenSupport, RandomCompositionsMatchTheBruteForce) {
  boundary_harness::for_each_random_composition(20261221, 150, [&](boundary_harness::Random& random,
                                                                   const Composition& c,
                                                                   const vocab::Vocab& vocab, int) {
    const boundary_flat_transitions::SharedTable table = boundary_flat_transitions::build(c.tokenizer, false);
    ASSERT_NE(table, nullptr);
    const PreparedSupportTransitions prepared(c.tokenizer, *table);
    for (std::uint32_t component = 0; component < c.component_count; ++component) {
      const std::vector<bool> initial = c.block(component);
      if (std::none_of(initial.begin(), initial.end(), [](bool b) { return b; })) continue;
      const std::optional<TokenSupport> reference =
          crossing_token_support(c.tokenizer, vocab, initial, c.owners, component);
      ASSERT_TRUE(reference);
      EXPECT_EQ(reference->tokens, boundary_harness::brute_support(c, vocab, initial, component, false));
      const std::optional<TokenSupport> follow = follow_support(c, vocab, initial, component, nullptr);
      const std::optional<TokenSupport> fast = follow_support(c, vocab, initial, component, &prepared);
      ASSERT_TRUE(follow && fast);
      EXPECT_EQ(follow->tokens, boundary_harness::brute_support(c, vocab, initial, component, true));
      EXPECT_EQ(fast->tokens, follow->tokens);
      EXPECT_EQ(fast->byte_prefixes, follow->byte_prefixes);
      EXPECT_TRUE(subset(follow->tokens, reference->tokens));
    }
  });
}

TEST(BoundaryTokenSupport, WithoutFollowRestrictionsBothVariantsAgree) {
  boundary_harness::Random random(7);
  for (int round = 0; round < 60; ++round) {
    Composition c = random.composition();
    c.disallowed.clear();
    c.extra_adjacency.clear();
    c.ignore_terminal.reset();
    c.follow_transparent.reset();
    const vocab::Vocab vocab = random.vocabulary();
    const std::vector<bool> initial = c.block(c.leaf_owners[0]);
    const auto reference = crossing_token_support(c.tokenizer, vocab, initial, c.owners, c.leaf_owners[0]);
    const auto follow = follow_support(c, vocab, initial, c.leaf_owners[0], nullptr);
    ASSERT_TRUE(reference && follow);
    EXPECT_EQ(reference->tokens, follow->tokens) << round;
  }
}

// Two leaves: "ab" owned by component 0 and "c" by component 1.
Composition two_leaves() {
  boundary_harness::Composition c;
  const lexer::Tokenizer a = lexer::testing::regexes({"ab"});
  const lexer::Tokenizer b = lexer::testing::regexes({"c"});
  const std::vector<std::pair<const lexer::Tokenizer*, std::uint32_t>> parts{{&a, 0}, {&b, 1}};
  auto [joined, roots] = lexer::disjoint_union_with_terminal_offsets(parts);
  c.tokenizer = std::move(joined);
  c.leaf_roots = roots;
  c.leaf_states = {a.num_states(), b.num_states()};
  c.terminal_offsets = {0, 1};
  c.leaf_owners = {0, 1};
  c.component_count = 2;
  c.owners = {0, 1};
  return c;
}

TEST(BoundaryTokenSupport, SmallCases) {
  Composition c = two_leaves();
  const std::vector<bool> initial = c.block(0);
  // "abc": "ab" completes inside, then "c" of the other component at the
  // last byte, after which no state survives. "abca" goes on past the foreign
  // "c" into a live state. "a", "ab" (twice) and "abab" stay inside, since the
  // restart after a completion is only read at the next byte; "x" dies; the
  // empty token is always in.
  const vocab::Vocab vocab =
      vocab::Vocab::create({{1, "abc"}, {2, "a"}, {3, "x"}, {4, ""}, {5, "ab"}, {6, "ab"}, {7, "abca"}, {8, "abab"}});
  const auto reference = crossing_token_support(c.tokenizer, vocab, initial, c.owners, 0);
  ASSERT_TRUE(reference);
  EXPECT_EQ(reference->tokens, (U32s{1, 4, 7}));
  EXPECT_EQ(reference->tokens, boundary_harness::brute_support(c, vocab, initial, 0, false));
  // Forbidding "c" after "ab" leaves only the empty token.
  base::BitSet no_c(2);
  no_c.set(1);
  c.disallowed.emplace(0, no_c);
  const auto follow = follow_support(c, vocab, initial, 0, nullptr);
  ASSERT_TRUE(follow);
  EXPECT_EQ(follow->tokens, (U32s{4}));
  // The ignore terminal passes every follow restriction.
  c.ignore_terminal = 1;
  EXPECT_EQ(follow_support(c, vocab, initial, 0, nullptr)->tokens, (U32s{1, 4, 7}));
  // ...unless the scope excludes it through its own adjacency.
  c.extra_adjacency.emplace(0, no_c);
  EXPECT_EQ(follow_support(c, vocab, initial, 0, nullptr)->tokens, (U32s{4}));
}

TEST(BoundaryTokenSupport, Guards) {
  const Composition c = two_leaves();
  const std::vector<bool> initial = c.block(0);
  const vocab::Vocab empty = vocab::Vocab::create({});
  EXPECT_FALSE(crossing_token_support(c.tokenizer, empty, initial, c.owners, 0));
  ASSERT_TRUE(follow_support(c, empty, initial, 0, nullptr));
  EXPECT_TRUE(follow_support(c, empty, initial, 0, nullptr)->tokens.empty());

  const vocab::Vocab vocab = vocab::Vocab::create({{0, "ab"}});
  for (std::size_t size : {initial.size() - 1, initial.size() + 1}) {
    const std::vector<bool> wrong(size, true);
    EXPECT_FALSE(crossing_token_support(c.tokenizer, vocab, wrong, c.owners, 0));
    EXPECT_FALSE(follow_support(c, vocab, wrong, 0, nullptr));
  }
  // Token bytes: 262,144 in all are walked, one more is refused.
  const std::string big(kMaxTokenBytes / 2, 'a');
  const vocab::Vocab at_limit = vocab::Vocab::create({{0, big}, {1, big}});
  const vocab::Vocab past_limit = vocab::Vocab::create({{0, big}, {1, big}, {2, "a"}});
  EXPECT_TRUE(crossing_token_support(c.tokenizer, at_limit, initial, c.owners, 0));
  EXPECT_FALSE(crossing_token_support(c.tokenizer, past_limit, initial, c.owners, 0));
  EXPECT_FALSE(follow_support(c, past_limit, initial, 0, nullptr));

  const Composition other = two_leaves();
  const auto table = boundary_flat_transitions::build(other.tokenizer, false);
  const PreparedSupportTransitions foreign_prepared(other.tokenizer, *table);
  EXPECT_THROW((void)follow_support(c, vocab, initial, 0, &foreign_prepared), InternalInvariantViolation);
}

// The crossing-prefix seeds: exactly the states whose epsilon closure holds a
// crossing state or that reach, after some byte of some token, a state that matches a terminal or
// can still produce a foreign one; so every state from which a token
// crosses is kept.
TEST(BoundaryTokenSupport, PrefixSeedsKeepEveryCrossingState) {
  boundary_harness::for_each_random_composition(31, 80, [&](boundary_harness::Random& random,
                                                            const Composition& c, const vocab::Vocab& vocab, int) {
    const lexer::Tokenizer& tok = c.tokenizer;
    const auto table = boundary_flat_transitions::build(tok, false);
    const std::uint32_t component = c.leaf_owners[0];
    const auto seeds = terminal_dwa::scope::crossing_prefix_seed_support(tok, vocab, *table, c.owners, component);
    ASSERT_TRUE(seeds);
    auto foreign = [&](std::uint64_t t) { return t >= c.owners.size() || c.owners[t] != component; };
    std::size_t observed = 0;
    for (std::uint32_t s = 0; s < tok.num_states(); ++s) {
      auto boundary = [&](std::uint32_t q, bool crossing) {
        bool out = false;
        for (std::uint64_t t : tok.state_futures(q).iter_ones()) out |= foreign(t);
        for (std::uint32_t t : tok.matched_terminals_slice(q)) out |= !crossing || foreign(t);
        return out;
      };
      bool expect = false;
      for (std::uint32_t q : tok.singleton_epsilon_closure(s)) expect |= boundary(q, true);
      vocab.for_each([&](vocab::TokenId, std::string_view bytes) {
        lexer::StateList states{s};
        for (char ch : bytes) {
          states = tok.step_all(states, static_cast<std::uint8_t>(ch));
          for (std::uint32_t q : states) expect |= boundary(q, false);
        }
      });
      EXPECT_EQ(seeds->support[s], expect) << "state " << s;
      observed += expect;
      std::vector<bool> one(tok.num_states(), false);
      one[s] = true;
      const auto crossing = crossing_token_support(tok, vocab, one, c.owners, component);
      ASSERT_TRUE(crossing);
      for (std::uint32_t id : crossing->tokens) {
        if (!vocab.get(id)->empty()) EXPECT_TRUE(seeds->support[s]) << "state " << s << " token " << id;
      }
    }
    EXPECT_EQ(seeds->observed, observed);
  });
}

TEST(BoundaryTokenSupport, FollowMaskInterning) {
  FollowMasks masks(70);
  EXPECT_EQ(masks.size(), 2u);
  std::vector<std::uint64_t> w(2, 0);
  w[1] = 1;  // terminal 64
  const std::optional<std::uint32_t> a = masks.intern(w);
  ASSERT_EQ(a, 2u);
  EXPECT_EQ(masks.intern(w), a);
  EXPECT_TRUE(masks.contains(*a, 64));
  EXPECT_FALSE(masks.contains(*a, 0));
  EXPECT_EQ(masks.join(*a, 0), a);
  EXPECT_EQ(masks.join(0, *a), a);
  EXPECT_EQ(masks.join(*a, 1), 1u);
  EXPECT_EQ(masks.intern(std::vector<std::uint64_t>{~0ull, 63}), 1u) << "the full mask of 70 terminals";
  EXPECT_THROW((void)masks.contains(99, 0), InternalInvariantViolation);
  // Past the mask limit the intern fails, and so does a join that needs one.
  FollowMasks small(20);
  for (std::uint64_t i = 1; small.size() < FollowMasks::kMaxMasks; ++i) ASSERT_TRUE(small.intern({i}));
  EXPECT_FALSE(small.intern({std::uint64_t{1} << 19}));
  // Mask v + 1 holds the value v: 4095 | 4096 = 8191 was never interned.
  EXPECT_EQ(small.join(2, 5), 6u);
  EXPECT_FALSE(small.join(4096, 4097));
}

}  // namespace
}  // namespace quenlor::compiler::boundary_token_support
