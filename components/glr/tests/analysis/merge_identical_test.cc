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
#include "quenlor/glr/settings.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/invariant/testing/scoped_env.h"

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
      {"a nonterminal without rules, above every left side, keeps its id",
       {{0, {N(1), N(2)}}, {1, {T(2), N(9)}}, {2, {T(2), N(9)}}},
       0,
       {{0, {N(1), N(1)}}, {1, {T(2), N(9)}}}},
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

// The finite language of `nt` in an acyclic rule list, each sentence spelled
// by its terminal ids.
std::set<std::string> finite_language(const Rules& rules, std::uint32_t nt) {
  std::set<std::string> out;
  for (const Rule& r : rules) {
    if (r.lhs != nt) continue;
    std::set<std::string> partial{""};
    for (const Symbol& s : r.rhs) {
      const std::set<std::string> options =
          s.is_terminal() ? std::set<std::string>{std::string(1, static_cast<char>('a' + s.id))}
                          : finite_language(rules, s.id);
      std::set<std::string> next;
      for (const std::string& p : partial) {
        for (const std::string& o : options) next.insert(p + o);
      }
      partial = std::move(next);
    }
    out.insert(partial.begin(), partial.end());
  }
  return out;
}

TEST(MergeIdentical, BoundPrefixChainsOfAPowerSetShareEveryPrefix) {
  // Every keep/drop variant of k optional a's, each before an x, cut into
  // left-nested prefix chains of m symbols as the reduction-length bound
  // cuts them: merging leaves one nonterminal per distinct prefix, and the
  // start's sentences as they were.
  for (const auto& [k, m] : {std::pair{5u, 3u}, {6u, 4u}, {7u, 5u}}) {
    Rules input;
    std::uint32_t fresh = 1;
    std::set<std::string> prefixes;
    for (std::uint32_t mask = 0; mask < (1u << k); ++mask) {
      std::vector<Symbol> rhs;
      for (std::uint32_t i = 0; i < k; ++i) {
        if (mask & (1u << i)) rhs.push_back(T(0));
        rhs.push_back(T(1));
      }
      std::string spelled;
      for (const Symbol& s : rhs) spelled += static_cast<char>('a' + s.id);
      if (rhs.size() <= m) {
        input.push_back({0, rhs});
        continue;
      }
      std::uint32_t previous = fresh++;
      input.push_back({previous, std::vector<Symbol>(rhs.begin(), rhs.begin() + m)});
      prefixes.insert(spelled.substr(0, m));
      std::size_t at = m;
      for (; rhs.size() - at > m - 1; at += m - 1) {
        Rule prefix{fresh++, {N(previous)}};
        prefix.rhs.insert(prefix.rhs.end(), rhs.begin() + at, rhs.begin() + at + m - 1);
        input.push_back(prefix);
        prefixes.insert(spelled.substr(0, at + m - 1));
        previous = prefix.lhs;
      }
      Rule last{0, {N(previous)}};
      last.rhs.insert(last.rhs.end(), rhs.begin() + at, rhs.end());
      input.push_back(last);
    }
    Rules output = merge_identical_nonterminals(input, 0);
    ASSERT_EQ(merge_identical_nonterminals(output, 0), output) << k << " " << m;
    std::set<std::uint32_t> lhs;
    for (const Rule& r : output) lhs.insert(r.lhs);
    EXPECT_EQ(lhs.size(), prefixes.size() + 1) << k << " " << m;
    EXPECT_EQ(finite_language(output, 0), finite_language(input, 0)) << k << " " << m;
    EXPECT_EQ(finite_language(input, 0).size(), std::size_t{1} << k);
  }
}

TEST(MergeIdentical, FlattenedSymbolsAreBoundedByTheirVariable) {
  // A chain of single productions, each one symbol longer: flattened, its
  // prefixes hold the square of its length. Below the smallest bound that
  // holds them the merge refuses naming the variable; at it the rules are
  // those of the unbounded merge.
  Rules input;
  constexpr std::uint32_t kLength = 40;
  input.push_back({0, {N(1), T(0)}});
  for (std::uint32_t i = 1; i < kLength; ++i) input.push_back({i, {N(i + 1), T(i % 3)}});
  input.push_back({kLength, {T(1)}});
  input.push_back({0, {T(2)}});
  const Rules unbounded = merge_identical_nonterminals(input, 0, UINT64_MAX);
  const auto passes = [&](std::uint64_t bound) {
    try {
      return merge_identical_nonterminals(input, 0, bound) == unbounded;
    } catch (const CompilationResourceLimit& e) {
      EXPECT_EQ(e.variables(), std::vector<std::string>{"QUENLOR_GRAMMAR_MERGE_MAX_FLATTENED_SYMBOLS"});
      EXPECT_TRUE(e.message().starts_with("identical-nonterminal merging would hold more than " +
                                          std::to_string(bound) + " flattened symbols"))
          << e.message();
      return false;
    }
  };
  std::uint64_t smallest = 0;
  while (!passes(smallest)) ++smallest;
  EXPECT_GT(smallest, kLength * kLength / 2);
  EXPECT_FALSE(passes(smallest - 1));
  EXPECT_EQ(merge_identical_nonterminals(input, 0), unbounded);

  const test_support::ScopedEnv env("QUENLOR_GRAMMAR_MERGE_MAX_FLATTENED_SYMBOLS", "12");
  EXPECT_EQ(Settings::read().merge_max_flattened_symbols, 12u);
}

}  // namespace
}  // namespace quenlor::glr
