// Horizon determinization, fresh and reusing: exactness against the source's
// closed subset walk from every start within the horizon (both successor
// paths of the reusing variant), what the reusing variant keeps, the
// horizon cut, shared closures, and the limits.
#include <gtest/gtest.h>

#include <random>

#include "automata_support.h"
#include "quenlor/lexer/regex.h"
#include "quenlor/lexer/compile/expr/single_expr.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"

namespace quenlor::lexer {
namespace {

using namespace testing;

// A random epsilon-NFA over 'a'..'c' and three terminals. With
// `inner_epsilons` epsilon edges also leave states other than 0 (so byte
// targets can have larger closures and the reusing variant takes its
// per-byte path); without, only state 0 has them (the byte-class path).
Tokenizer random_tokenizer(std::mt19937& rng, bool inner_epsilons) {
  const std::uint32_t n = std::uniform_int_distribution<std::uint32_t>(3, 9)(rng);
  std::uniform_int_distribution<std::uint32_t> state(0, n - 1);
  std::uniform_int_distribution<int> coin(0, 3);
  DFA dfa(n);
  dfa.ensure_group_capacity(3);
  for (std::uint32_t s = 0; s < n; ++s) {
    for (char b = 'a'; b <= 'c'; ++b) {
      if (coin(rng) != 0) dfa.add_transition(s, static_cast<std::uint8_t>(b), 1 + state(rng) % (n - 1));
    }
    base::BitSet finalizers(3);
    base::BitSet futures(3);
    for (std::uint32_t t = 0; t < 3; ++t) {
      if (coin(rng) == 0) finalizers.set(t);
      if (coin(rng) <= 1) futures.set(t);
    }
    dfa.overwrite_state_metadata(s, std::move(finalizers), std::move(futures));
  }
  dfa.add_epsilon_transition(0, 1 + state(rng) % (n - 1));
  for (int k = 0; k < 3; ++k) {
    const std::uint32_t from = inner_epsilons ? state(rng) : 0;
    const std::uint32_t to = state(rng);
    if (from != to) dfa.add_epsilon_transition(from, to);
  }
  return Tokenizer::from_parts(std::move(dfa), 3, nullptr);
}

using Result = std::pair<FullTokenizerDeterminization, std::vector<std::uint32_t>>;

// From every start, every string of up to `horizon` bytes over 'a'..'c'
// runs in the result exactly as the source's closed subset walk.
void expect_exact(const Tokenizer& tok, const Result& result, std::size_t horizon, const std::string& label) {
  const Tokenizer& d = result.first.tokenizer;
  ASSERT_FALSE(d.has_epsilon_transitions()) << label;
  ASSERT_EQ(result.second.size(), tok.num_states()) << label;
  ASSERT_EQ(result.first.source_subsets.size(), d.num_states()) << label;
  ASSERT_EQ(result.first.source_states.size(), d.num_states()) << label;
  for (const std::string& word : testing::all_strings("abc", horizon)) {
    for (std::uint32_t start = 0; start < tok.num_states(); ++start) {
      StateList set = tok.epsilon_closure_states(std::vector<std::uint32_t>{start});
      std::uint32_t state = result.second[start];
      for (const char c : word) {
        const auto byte = static_cast<std::uint8_t>(c);
        set = tok.step_all(set, byte);
        const std::optional<std::uint32_t> next = d.step(state, byte);
        ASSERT_EQ(next.has_value(), !set.empty()) << label << " start " << start << " word " << word;
        if (!next) break;
        state = *next;
      }
      if (set.empty()) continue;
      ASSERT_EQ(result.first.source_subsets[state], std::vector<std::uint32_t>(set.begin(), set.end()))
          << label << " start " << start << " word " << word;
      base::BitSet finalizers(tok.num_terminals());
      base::BitSet futures(tok.num_terminals());
      for (std::uint32_t s : set) {
        finalizers.union_with(tok.state_finalizers(s));
        futures.union_with(tok.state_futures(s));
      }
      ASSERT_EQ(members(d.state_finalizers(state)), members(finalizers)) << label << " word " << word;
      ASSERT_EQ(members(d.state_futures(state)), members(futures)) << label << " word " << word;
    }
  }
}

TEST(HorizonDeterminization, RandomTokenizersAreExactWithinTheHorizon) {
  std::mt19937 rng(11);
  for (int round = 0; round < 120; ++round) {
    const bool inner = round % 2 == 1;
    const Tokenizer tok = random_tokenizer(rng, inner);
    const std::size_t horizon = 1 + round % 4;
    const std::string label = "round " + std::to_string(round);
    const auto fresh = tok.try_horizon_determinization_all_starts(horizon, kNoLimit, kNoLimit);
    ASSERT_TRUE(fresh) << label;
    expect_exact(tok, *fresh, horizon, label + " fresh");
    const auto reusing = tok.try_reusing_horizon_determinization_all_starts(horizon, kNoLimit, kNoLimit);
    ASSERT_TRUE(reusing) << label;
    expect_exact(tok, *reusing, horizon, label + " reusing");
    for (std::uint32_t j = 0; j < tok.num_states(); ++j) {
      EXPECT_EQ(reusing->second[j], j);
      EXPECT_EQ(reusing->first.source_states[j], j);
    }
    for (std::size_t j = tok.num_states(); j < reusing->first.source_states.size(); ++j) {
      EXPECT_EQ(reusing->first.source_states[j], NO_TRANSITION);
    }
  }
}

// Epsilon edges from state 0 only: the byte-class path, which counts work
// per byte like the per-byte path.
TEST(HorizonDeterminization, ReusingKeepsEveryStateWhoseClosureIsItself) {
  const Tokenizer tok = regexes({"ab|abcd", "[a-d]+", "b?c"});
  const auto result = tok.try_reusing_horizon_determinization_all_starts(8, kNoLimit, kNoLimit);
  ASSERT_TRUE(result);
  const Tokenizer& d = result->first.tokenizer;
  ASSERT_GT(d.num_states(), tok.num_states());
  // Epsilon edges leave state 0 only: every other row is the source's.
  for (std::uint32_t s = 1; s < tok.num_states(); ++s) {
    for (int b = 0; b < 256; ++b) {
      EXPECT_EQ(d.step(s, static_cast<std::uint8_t>(b)), tok.step(s, static_cast<std::uint8_t>(b))) << s << " " << b;
    }
    EXPECT_EQ(members(d.state_finalizers(s)), members(tok.state_finalizers(s)));
  }
  EXPECT_TRUE(d.step(0, 'a'));
  EXPECT_GE(*d.step(0, 'a'), tok.num_states());  // {after a in two components} is new
  expect_exact(tok, *result, 4, "regexes");

  // Work is counted per byte on both paths: the exact total passes, one less
  // fails, and so does one state less than needed.
  std::size_t work = 0;
  for (std::uint32_t s = 0; s < d.num_states(); ++s) {
    if (s == 0 || s >= tok.num_states()) work += d.dfa().transitions(s).size();
  }
  EXPECT_TRUE(tok.try_reusing_horizon_determinization_all_starts(8, kNoLimit, work));
  EXPECT_FALSE(tok.try_reusing_horizon_determinization_all_starts(8, kNoLimit, work - 1));
  EXPECT_TRUE(tok.try_reusing_horizon_determinization_all_starts(8, d.num_states(), kNoLimit));
  EXPECT_FALSE(tok.try_reusing_horizon_determinization_all_starts(8, d.num_states() - 1, kNoLimit));
}

TEST(HorizonDeterminization, RowsListBytesInOrderAcrossTargets) {
  // State 0 -> 1 by epsilon; 1: 'a','c' -> 2, 'b' -> 3.
  const Tokenizer tok = Tokenizer::from_parts(
      make_dfa(4, 1, {{1, 'a', 2}, {1, 'b', 3}, {1, 'c', 2}}, {{2, {0}}, {3, {0}}}, {{0, 1}}), 1, nullptr);
  const auto result = tok.try_reusing_horizon_determinization_all_starts(4, kNoLimit, kNoLimit);
  ASSERT_TRUE(result);
  const auto row = result->first.tokenizer.dfa().transitions(0);
  ASSERT_EQ(row.size(), 3u);
  EXPECT_EQ(row[0].byte, 'a');
  EXPECT_EQ(row[1].byte, 'b');
  EXPECT_EQ(row[2].byte, 'c');
  EXPECT_EQ(row[0].target, 2u);
  EXPECT_EQ(row[1].target, 3u);
  EXPECT_EQ(row[2].target, 2u);
  EXPECT_EQ(result->first.tokenizer.num_states(), 4u);  // nothing new: every target is its own closure
}

TEST(HorizonDeterminization, HorizonOneLeavesCreatedStatesWithoutTransitions) {
  const Tokenizer tok = regexes({"aaa", "a+", "ab*"});
  const auto reusing = tok.try_reusing_horizon_determinization_all_starts(1, kNoLimit, kNoLimit);
  ASSERT_TRUE(reusing);
  const Tokenizer& r = reusing->first.tokenizer;
  ASSERT_GT(r.num_states(), tok.num_states());
  EXPECT_FALSE(r.dfa().transitions(0).empty());  // reused states with larger closures are expanded
  for (std::uint32_t s = tok.num_states(); s < r.num_states(); ++s) EXPECT_TRUE(r.dfa().transitions(s).empty());

  const auto fresh = tok.try_horizon_determinization_all_starts(1, kNoLimit, kNoLimit);
  ASSERT_TRUE(fresh);
  const Tokenizer& f = fresh->first.tokenizer;
  std::vector<bool> is_start(f.num_states(), false);
  for (std::uint32_t s : fresh->second) is_start[s] = true;
  for (std::uint32_t s = 0; s < f.num_states(); ++s) {
    if (!is_start[s]) EXPECT_TRUE(f.dfa().transitions(s).empty()) << s;
  }
  expect_exact(tok, *fresh, 1, "fresh");
  expect_exact(tok, *reusing, 1, "reusing");
}

TEST(HorizonDeterminization, StatesWithEqualClosuresShareOneState) {
  // 0 -> 1, 0 <-> 2, 1 <-> 3 by epsilon: closure(1) = closure(3) = {1, 3};
  // closure(0) = closure(2) = {0, 1, 2, 3}; 4 stands alone.
  const Tokenizer tok = Tokenizer::from_parts(
      make_dfa(5, 1, {{1, 'a', 4}, {3, 'b', 4}, {4, 'a', 2}}, {{4, {0}}}, {{0, 1}, {1, 3}, {3, 1}, {2, 0}, {0, 2}}), 1,
      nullptr);
  const auto fresh = tok.try_horizon_determinization_all_starts(3, kNoLimit, kNoLimit);
  ASSERT_TRUE(fresh);
  const std::vector<std::uint32_t>& map = fresh->second;
  EXPECT_EQ(map[0], 0u);
  EXPECT_EQ(map[2], 0u);  // closure(2) = closure(0)
  EXPECT_EQ(map[1], map[3]);
  EXPECT_NE(map[1], 0u);
  EXPECT_EQ(fresh->first.source_states[map[1]], 1u);  // the lower id represents the closure
  expect_exact(tok, *fresh, 3, "fresh");

  // The reusing variant keeps both states; the lower one is interned.
  const auto reusing = tok.try_reusing_horizon_determinization_all_starts(3, kNoLimit, kNoLimit);
  ASSERT_TRUE(reusing);
  EXPECT_EQ(reusing->first.source_subsets[1], reusing->first.source_subsets[3]);
  expect_exact(tok, *reusing, 3, "reusing");
}

TEST(HorizonDeterminization, RefusalsAndLimits) {
  const Tokenizer tok = regexes({"ab", "a[bc]", "c"});
  const std::uint32_t n = tok.num_states();
  for (const auto& [horizon, states, work] : std::vector<std::array<std::size_t, 3>>{
           {0, kNoLimit, kNoLimit}, {4, 0, kNoLimit}, {4, kNoLimit, 0}}) {
    EXPECT_FALSE(tok.try_horizon_determinization_all_starts(horizon, states, work));
    EXPECT_FALSE(tok.try_reusing_horizon_determinization_all_starts(horizon, states, work));
  }
  // Fewer states than the physical count: nothing, whatever else is needed.
  EXPECT_TRUE(tok.try_reusing_horizon_determinization_all_starts(4, kNoLimit, kNoLimit));
  EXPECT_FALSE(tok.try_reusing_horizon_determinization_all_starts(4, n - 1, kNoLimit));
  // The fresh variant seeds every distinct start closure first: the limit
  // applies while seeding, whatever the work limit.
  const auto fresh = tok.try_horizon_determinization_all_starts(4, kNoLimit, kNoLimit);
  ASSERT_TRUE(fresh);
  std::vector<std::uint32_t> starts = fresh->second;
  std::sort(starts.begin(), starts.end());
  starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
  EXPECT_FALSE(tok.try_horizon_determinization_all_starts(4, starts.size() - 1, kNoLimit));
  EXPECT_TRUE(tok.try_horizon_determinization_all_starts(4, fresh->first.tokenizer.num_states(), kNoLimit));
  EXPECT_FALSE(tok.try_horizon_determinization_all_starts(4, fresh->first.tokenizer.num_states() - 1, kNoLimit));
  // Already epsilon-free: nothing to do.
  const Tokenizer det = fresh->first.tokenizer;
  EXPECT_FALSE(det.try_horizon_determinization_all_starts(4, kNoLimit, kNoLimit));
  EXPECT_FALSE(det.try_reusing_horizon_determinization_all_starts(4, kNoLimit, kNoLimit));
}

}  // namespace
}  // namespace quenlor::lexer
