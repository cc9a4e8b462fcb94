// Identical-nonterminal merging: the candidate hash, the merge cases, and on
// random grammars that merging keeps the start's sentences and finds twins.
#include <algorithm>
#include <cstdint>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "glr/analysis/siphash.h"
#include "grammar_test_util.h"
#include "quenlor/glr/analysis/normalize.h"
#include "quenlor/glr/normalization/normalization.h"
#include "bounded_sentences.h"

namespace quenlor::glr {
namespace {

using namespace testing;

TEST(MergeIdentical, SipHashVectors) {
  // The published SipHash-2-4 vectors (key 00..0f) check the shared code.
  std::vector<std::uint8_t> message;
  constexpr std::uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
  EXPECT_EQ((detail::siphash<2, 4>(message, k0, k1)), 0x726fdb47dd0e0e31ULL);
  for (std::uint8_t b = 0; b < 15; ++b) message.push_back(b);
  EXPECT_EQ((detail::siphash<2, 4>(message, k0, k1)), 0xa129ca6149be45e5ULL);
  // Different lengths of zero bytes hash apart: the length is absorbed.
  EXPECT_NE(detail::siphash13(std::vector<std::uint8_t>(4, 0)), detail::siphash13(std::vector<std::uint8_t>(5, 0)));
}

TEST(MergeIdentical, Cases) {
  // x, y, a, b, c, d, e = terminals 0..6.
  using Case = RewriteCase;  // the nonterminal is the start
  const std::vector<Case> cases = {
      {"one nonterminal keeps its repeats", {{0, {T(0)}}, {0, {T(0)}}}, 0, {{0, {T(0)}}, {0, {T(0)}}}},
      {"nothing shared keeps repeats",
       {{0, {N(1), N(2)}}, {1, {T(0)}}, {1, {T(0)}}, {2, {T(1)}}},
       0,
       {{0, {N(1), N(2)}}, {1, {T(0)}}, {1, {T(0)}}, {2, {T(1)}}}},
      {"single productions flatten before comparing",
       {{0, {N(1)}}, {1, {T(0)}}, {1, {T(0)}}, {2, {T(1)}}},
       0,
       {{0, {T(0)}}, {2, {T(1)}}}},
      {"S -> A B with twins",
       {{0, {N(1), N(2)}}, {1, {T(0)}}, {1, {T(1)}}, {2, {T(0)}}, {2, {T(1)}}},
       0,
       {{0, {N(1), N(1)}}, {1, {T(0)}}, {1, {T(1)}}}},
      {"the start represents its class",
       {{0, {T(0)}}, {0, {T(1)}}, {1, {T(0)}}, {1, {T(1)}}},
       1,
       {{1, {T(0)}}, {1, {T(1)}}}},
      {"directly recursive twins",
       {{0, {N(1), N(2)}}, {1, {T(2), N(1)}}, {1, {T(3)}}, {2, {T(2), N(2)}}, {2, {T(3)}}, {2, {T(3)}}},
       0,
       {{0, {N(1), N(1)}}, {1, {T(2), N(1)}}, {1, {T(3)}}}},
      {"refinement merges users of merged nonterminals",
       {{0, {N(1), N(2)}}, {1, {N(3), T(5)}}, {2, {N(4), T(5)}}, {3, {T(4)}}, {3, {T(6)}}, {4, {T(4)}}, {4, {T(6)}}},
       0,
       {{0, {N(1), N(1)}}, {1, {N(3), T(5)}}, {3, {T(4)}}, {3, {T(6)}}}},
      {"same shape, different terminals below",
       {{0, {N(1), N(2)}}, {1, {N(3), T(5)}}, {2, {N(4), T(5)}}, {3, {T(4)}}, {4, {T(6)}}},
       0,
       {{0, {N(1), N(2)}}, {1, {N(3), T(5)}}, {2, {N(4), T(5)}}, {3, {T(4)}}, {4, {T(6)}}}},
  };
  for (const Case& c : cases) {
    const Rules out = merge_identical_nonterminals(c.input, c.nonterminal);
    EXPECT_EQ(out, c.expected) << c.name << "\n" << normalization_difference_message(out, c.expected);
  }
}

TEST(MergeIdentical, RandomGrammarsKeepTheLanguageAndMergeTwins) {
  testing::Lcg next{106};
  int merged = 0;
  int twins_merged = 0;
  for (int round = 0; round < 400; ++round) {
    const std::uint32_t nonterminals = 2 + next(4);
    Rules input = testing::random_rules(next, nonterminals);
    // Half the rounds add a twin of some X != start under a fresh id, used
    // by the start.
    const bool twin = round % 2 == 1;
    const std::uint32_t x = 1 + next(nonterminals - 1), y = nonterminals;
    if (twin) {
      const Rules base = input;
      for (const Rule& r : base) {
        if (r.lhs != x) continue;
        Rule copy{y, r.rhs};
        for (Symbol& s : copy.rhs) {
          if (s == N(x)) s = N(y);
        }
        input.push_back(copy);
      }
      input.push_back({0, {N(y), T(0)}});
    }
    const Rules output = merge_identical_nonterminals(input, 0);
    ASSERT_EQ(testing::bounded_sentences(output, 0), testing::bounded_sentences(input, 0)) << round;
    if (output != input) ++merged;
    // Inside a recursive component a pass mixes this pass's signatures with
    // the last pass's classes, which can keep twins apart; that only
    // prevents merges.
    if (twin) {
      twins_merged += std::none_of(output.begin(), output.end(), [&](const Rule& r) { return r.lhs == y; });
    }
  }
  EXPECT_GT(merged, 180);
  EXPECT_GT(twins_merged, 150);
  ::testing::Test::RecordProperty("merged", merged);
  ::testing::Test::RecordProperty("twins_merged", twins_merged);
}

}  // namespace
}  // namespace quenlor::glr
