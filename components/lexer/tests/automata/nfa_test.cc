// Lexer NFA: epsilon condensation (exact shapes where the numbering is
// fixed, language on random NFAs) and the group reachability and subset
// metadata used by the subset construction.
#include <gtest/gtest.h>

#include <random>

#include "automata/lexer/determinize.h"
#include "automata_support.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/nfa.h"

namespace quenlor::lexer {
namespace {

using testing::groups;
using testing::members;

using testing::byte;

struct Shape {
  std::vector<std::tuple<std::uint32_t, char, std::uint32_t>> bytes;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> epsilons;
  std::map<std::uint32_t, std::set<std::uint32_t>> accepts;
};

NFA make_nfa(std::size_t n, const Shape& shape, std::uint32_t start = 0) {
  NFA nfa;
  nfa.states = build_states(n);
  nfa.start_state = start;
  for (auto [from, c, to] : shape.bytes) nfa.states[from].transitions.push_back({byte(c), to});
  for (auto [from, to] : shape.epsilons) nfa.states[from].epsilon_targets.push_back(to);
  for (const auto& [s, gs] : shape.accepts) nfa.states[s].finalizers = gs;
  return nfa;
}

TEST(Condense, UnchangedWithoutCycles) {
  for (const NFA& nfa : {make_nfa(1, {{}, {{0, 0}}, {}}),
                         make_nfa(3, {{{0, 'a', 1}}, {{0, 1}, {1, 1}, {1, 2}, {1, 2}}, {}}),
                         make_nfa(2, {{{0, 'a', 1}}, {{1, 0}}, {}})}) {
    NFA copy = nfa;
    copy.condense_epsilon_sccs();
    EXPECT_EQ(copy.states, nfa.states);
    EXPECT_EQ(copy.start_state, nfa.start_state);
  }
}

TEST(Condense, MergesCycles) {
  // {0, 1} completes first and becomes state 0; old state 2 becomes 1.
  NFA two = make_nfa(3, {{{0, 'a', 2}, {1, 'b', 0}}, {{0, 1}, {1, 0}}, {{0, {1}}, {1, {0}}}});
  two.condense_epsilon_sccs();
  ASSERT_EQ(two.states.size(), 2u);
  EXPECT_EQ(two.states[0].finalizers, (std::set<std::uint32_t>{0, 1}));
  EXPECT_EQ(two.states[0].transitions, (std::vector<NFATransition>{{byte('a'), 1}, {byte('b'), 0}}));
  EXPECT_TRUE(two.states[0].epsilon_targets.empty());
  EXPECT_EQ(two.start_state, 0u);

  // Both members lead to 2, which completes first: one merged edge remains.
  NFA shared = make_nfa(3, {{}, {{0, 1}, {1, 0}, {0, 2}, {1, 2}}, {}});
  shared.condense_epsilon_sccs();
  ASSERT_EQ(shared.states.size(), 2u);
  EXPECT_EQ(shared.states[1].epsilon_targets, (std::vector<std::uint32_t>{0}));
  EXPECT_EQ(shared.start_state, 1u);

  // 0 -> 1 -> 2 -> 1: {1, 2} becomes state 0, old 0 becomes 1 and stays the start.
  NFA tail = make_nfa(3, {{}, {{0, 1}, {1, 2}, {2, 1}}, {}});
  tail.condense_epsilon_sccs();
  ASSERT_EQ(tail.states.size(), 2u);
  EXPECT_EQ(tail.states[1].epsilon_targets, (std::vector<std::uint32_t>{0}));
  EXPECT_TRUE(tail.states[0].epsilon_targets.empty());
  EXPECT_EQ(tail.start_state, 1u);
}

TEST(Condense, RandomNfasKeepTheirLanguage) {
  std::mt19937 rng(3);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  const auto inputs = testing::all_strings("ab", 6);
  for (int round = 0; round < 150; ++round) {
    const NFA nfa = testing::random_nfa(rng, pick(2, 9));
    NFA condensed = nfa;
    condensed.condense_epsilon_sccs();
    for (std::size_t s = 0; s < condensed.states.size(); ++s) {
      for (std::uint32_t t : condensed.states[s].epsilon_targets) {
        if (condensed.states.size() < nfa.states.size()) EXPECT_LT(t, s) << "edges run to lower components";
      }
    }
    for (const std::string& in : inputs) {
      ASSERT_EQ(testing::nfa_groups(condensed, in), testing::nfa_groups(nfa, in)) << "round " << round << " " << in;
    }
  }
}

TEST(SubsetMetadata, ReachableGroups) {
  struct Case {
    const char* name;
    NFA nfa;
    std::vector<std::vector<std::uint32_t>> expected;
  };
  NFA empty_label = make_nfa(2, {{}, {}, {{1, {1}}}});
  empty_label.states[0].transitions.push_back({base::U8Set(), 1});
  for (const Case& c : std::vector<Case>{
           // a=0, b=1 on a cycle (byte a->b, epsilon b->a); b reaches 2.
           {"cycle", make_nfa(4, {{{0, 'x', 1}, {1, 'y', 2}}, {{1, 0}}, {{0, {2}}, {2, {0}}}}), {{0, 2}, {0, 2}, {0}, {}}},
           {"empty label counts", std::move(empty_label), {{1}, {1}}},
           {"one group", make_nfa(3, {{{0, 'x', 1}}, {{2, 0}}, {{1, {0}}}}), {{0}, {0}, {0}}},
           {"no groups", make_nfa(2, {{{0, 'x', 1}}, {}, {}}), {{}, {}}},
       }) {
    const std::uint32_t g = nfa_group_count(c.nfa.states);
    std::vector<base::BitSet> reachable = compute_reachable_groups(c.nfa.states, g);
    ASSERT_EQ(reachable.size(), c.expected.size()) << c.name;
    for (std::size_t s = 0; s < reachable.size(); ++s) {
      EXPECT_EQ(members(reachable[s]), c.expected[s]) << c.name << " state " << s;
      EXPECT_EQ(reachable[s].len(), g) << c.name;
    }
  }
}

TEST(SubsetMetadata, SubsetSets) {
  using Words = std::vector<StateWord>;
  // G = 3: states 0 and 2 accept 0 and 2; state 1 leads to state 2.
  NFA three = make_nfa(3, {{{1, 'x', 2}}, {}, {{0, {0}}, {2, {2}}}});
  auto r3 = compute_reachable_groups(three.states, 3);
  auto [f3, u3] = compute_subset_metadata(three.states, Words{{0, 0b101}}, 3, r3, std::nullopt, std::nullopt);
  EXPECT_EQ(members(f3), (std::vector<std::uint32_t>{0, 2}));
  EXPECT_EQ(members(u3), (std::vector<std::uint32_t>{0, 2}));

  // G = 1 with masks: state 0 reaches acceptance through one byte.
  NFA one = make_nfa(2, {{{0, 'x', 1}}, {}, {{1, {0}}}});
  auto r1 = compute_reachable_groups(one.states, 1);
  const std::vector<std::uint64_t> final_mask{0b10}, future_mask{0b11};
  auto [f1, u1] = compute_subset_metadata(one.states, Words{{0, 0b01}}, 1, r1, final_mask, future_mask);
  EXPECT_EQ(f1, groups(1, {}));
  EXPECT_EQ(u1, groups(1, {0}));
  auto [fe, ue] = compute_subset_metadata(one.states, Words{}, 1, r1, final_mask, future_mask);
  EXPECT_EQ(fe, groups(1, {}));
  EXPECT_EQ(ue, groups(1, {}));

  // G = 0: two empty sets of length 0.
  NFA none = make_nfa(1, {});
  auto [f0, u0] = compute_subset_metadata(none.states, Words{{0, 1}}, 0, compute_reachable_groups(none.states, 0),
                                          std::nullopt, std::nullopt);
  EXPECT_EQ(f0, base::BitSet(0));
  EXPECT_EQ(u0, base::BitSet(0));

  auto message = [&](std::optional<std::span<const std::uint64_t>> fm, std::optional<std::span<const std::uint64_t>> um) {
    try {
      (void)compute_subset_metadata(one.states, Words{{0, 1}}, 1, r1, fm, um);
    } catch (const InternalInvariantViolation& e) {
      return e.message();
    }
    return std::string();
  };
  EXPECT_EQ(message(std::nullopt, future_mask), "single-group finalizer mask missing");
  EXPECT_EQ(message(final_mask, std::nullopt), "single-group future mask missing");
}

TEST(SubsetMetadata, MasksAgreeWithUnions) {
  // The one-group shortcut against the per-member union, on random subsets.
  std::mt19937 rng(5);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  for (int round = 0; round < 100; ++round) {
    const int n = pick(1, 130);
    Shape shape;
    for (int e = pick(0, n); e > 0; --e) shape.bytes.emplace_back(pick(0, n - 1), 'a', pick(0, n - 1));
    for (int s = 0; s < n; ++s) {
      if (pick(0, 9) == 0) shape.accepts[s] = {0};
    }
    NFA nfa = make_nfa(n, shape);
    auto reachable = compute_reachable_groups(nfa.states, 1);
    std::vector<std::uint64_t> final_mask((n + 63) / 64), future_mask((n + 63) / 64);
    for (int s = 0; s < n; ++s) {
      if (!nfa.states[s].finalizers.empty()) final_mask[s / 64] |= 1ull << (s % 64);
      if (reachable[s].contains(0)) future_mask[s / 64] |= 1ull << (s % 64);
    }
    std::vector<StateWord> subset;
    bool accepts = false, future = false;
    for (int w = 0; w < (n + 63) / 64; ++w) {
      std::uint64_t word = 0;
      for (int b = 0; b < 64 && w * 64 + b < n; ++b) {
        if (pick(0, 4) == 0) {
          word |= 1ull << b;
          accepts = accepts || !nfa.states[w * 64 + b].finalizers.empty();
          future = future || reachable[w * 64 + b].contains(0);
        }
      }
      if (word) subset.emplace_back(w, word);
    }
    auto [f, u] = compute_subset_metadata(nfa.states, subset, 1, reachable, final_mask, future_mask);
    EXPECT_EQ(f.contains(0), accepts);
    EXPECT_EQ(u.contains(0), future);
  }
}

}  // namespace
}  // namespace quenlor::lexer
