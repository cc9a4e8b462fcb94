// Both minimizers and the acyclic renumbering: documented small cases,
// out-of-range starts, the profile line, deep inputs, and random automata
// checked against brute-force languages; the refinable partition both
// minimizers of the tree share.
#include "quenlor/finite_automata/minimize_acyclic.h"
#include "quenlor/finite_automata/minimize_cyclic.h"
#include "quenlor/finite_automata/refinable_partition.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <vector>

#include "automata_reference.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/invariant/testing/captured_lines.h"

namespace quenlor::finite_automata {
namespace {

using testing::all_reachable;
using testing::ScopedEnv;
using testing::Word;

DFA chain(StateId length) {
  DFA dfa(std::vector<DFAState>(length), 0);
  for (StateId i = 0; i + 1 < length; ++i) dfa.add_transition(i, 0, i + 1);
  dfa.states[length - 1].is_accepting = true;
  return dfa;
}

TEST(MinimizeAcyclic, MergesStatesWithTheSameRightLanguage) {
  const DFA dfa({DFAState{false, {{1, 1}, {3, 2}}}, DFAState{false, {{2, 3}}},
                 DFAState{false, {{2, 3}}}, DFAState{true, {}}},
                0);
  EXPECT_EQ(minimize_acyclic(dfa),
            DFA({DFAState{true, {}}, DFAState{false, {{2, 0}}}, DFAState{false, {{1, 1}, {3, 1}}}},
                2));
}

TEST(Minimize, DeadAndUnreachableStates) {
  struct Case {
    const char* name;
    DFA input;
    DFA acyclic;
    DFA cyclic;
  };
  const Case cases[] = {
      {"start cannot reach acceptance",
       DFA({DFAState{false, {{1, 1}}}, DFAState{false, {}}, DFAState{true, {}}}, 0), DFA(),
       DFA({DFAState{false, {{1, 1}}}, DFAState{false, {}}}, 0)},
      // A reachable dead leaf vanishes only in the acyclic minimizer.
      {"reachable dead leaf", DFA({DFAState{true, {{1, 1}}}, DFAState{false, {}}}, 0),
       DFA({DFAState{true, {}}}, 0), DFA({DFAState{true, {{1, 1}}}, DFAState{false, {}}}, 0)},
      // The start has the highest index; state 0 is unreachable.
      {"unreachable states and late start",
       DFA({DFAState{true, {{5, 1}}}, DFAState{true, {}},
            DFAState{false, {{1, 1}, {2, 3}, {4, 9}}}, DFAState{true, {}}},
           2),
       DFA({DFAState{true, {}}, DFAState{false, {{1, 0}, {2, 0}}}}, 1),
       DFA({DFAState{false, {{1, 1}, {2, 1}}}, DFAState{true, {}}}, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(minimize_acyclic(c.input), c.acyclic);
    EXPECT_EQ(minimize_cyclic(c.input), c.cyclic);
  }
}

TEST(MinimizeCyclic, KeepsLoopsAndMergesEquivalentCycles) {
  const DFA loop({DFAState{true, {{0, 0}}}}, 0);
  EXPECT_EQ(minimize_cyclic(loop), loop);
  // (ab)* written with a two-state period twice over.
  const DFA doubled({DFAState{true, {{0, 1}}}, DFAState{false, {{1, 2}}}, DFAState{true, {{0, 3}}},
                     DFAState{false, {{1, 0}}}},
                    0);
  EXPECT_EQ(minimize_cyclic(doubled),
            DFA({DFAState{true, {{0, 1}}}, DFAState{false, {{1, 0}}}}, 0));
}

TEST(Minimize, EmptyDfaIsReturnedUnchanged) {
  const DFA empty({}, 3);
  EXPECT_EQ(minimize_acyclic(empty), empty);
  EXPECT_EQ(minimize_cyclic(empty), empty);
  EXPECT_EQ(reindex_minimized_acyclic_dfa(empty), empty);
  EXPECT_TRUE(reverse_topological_order(empty).empty());
  EXPECT_EQ(reindex_minimized_acyclic_order(empty), AcyclicDfaReindex{});
}

TEST(Minimize, OutOfRangeStart) {
  const DFA dfa({DFAState{true, {}}, DFAState{true, {{0, 0}}}}, 2);
  EXPECT_THROW(reverse_topological_order(dfa), InternalInvariantViolation);
  EXPECT_THROW(minimize_acyclic(dfa), InternalInvariantViolation);
  EXPECT_THROW(reindex_minimized_acyclic_order(dfa), InternalInvariantViolation);
  EXPECT_THROW(reindex_minimized_acyclic_dfa(dfa), InternalInvariantViolation);
  EXPECT_EQ(minimize_cyclic(dfa), DFA());
}

// Set indices are part of what callers see (the restricted-observation
// refinement returns them): a split gives the smaller part the next index,
// sets split in the order they were first marked, and an empty start set
// keeps its index.
TEST(RefinablePartition, SplitsNumberTheSmallerPartInOrderOfFirstMark) {
  const std::vector<std::uint32_t> start{0, 1, 0, 1, 0, 0, 0, 2};
  RefinablePartition p(start, 4);
  ASSERT_EQ(p.set_count(), 4u);
  EXPECT_EQ(p.size(3), 0u);
  EXPECT_EQ(p.element_at(p.begin(2)), 7u);

  std::vector<std::pair<std::uint32_t, std::uint32_t>> splits;
  const auto record = [&](std::uint32_t from, std::uint32_t to) { splits.emplace_back(from, to); };
  // Set 1 first: its marked half {3} ties with {1} and becomes set 4. In
  // set 0 the marked {0, 2, 4} outweigh {5, 6}, which become set 5. Set 2,
  // marked whole, does not split.
  for (std::uint32_t e : {3u, 0u, 7u, 2u, 4u}) p.mark(e);
  p.split(record);
  EXPECT_EQ(splits, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1, 4}, {0, 5}}));
  EXPECT_EQ(p.sets(), (std::vector<std::uint32_t>{0, 1, 0, 4, 0, 5, 5, 2}));
  for (std::uint32_t s = 0; s < p.set_count(); ++s) {
    for (std::uint32_t i = p.begin(s); i < p.end(s); ++i) EXPECT_EQ(p.set_of(p.element_at(i)), s);
  }

  // Marks do not outlive a split.
  splits.clear();
  p.mark(5);
  p.split(record);
  EXPECT_EQ(splits, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{5, 6}}));
  EXPECT_EQ(p.sets(), (std::vector<std::uint32_t>{0, 1, 0, 4, 0, 6, 5, 2}));
}

TEST(Reindex, PutsTargetsBeforeSources) {
  DFA dfa = chain(3);
  dfa.add_state();                // unreachable
  dfa.add_transition(1, 7, 40);   // out of range, dropped
  const AcyclicDfaReindex reindex = reindex_minimized_acyclic_order(dfa);
  EXPECT_EQ(reindex.order, (std::vector<StateId>{2, 1, 0}));
  EXPECT_EQ(reindex.old_to_new,
            (std::vector<StateId>{2, 1, 0, AcyclicDfaReindex::kUnreachable}));
  EXPECT_EQ(reindex.start, 2u);
  EXPECT_EQ(reindex_minimized_acyclic_dfa(dfa),
            DFA({DFAState{true, {}}, DFAState{false, {{0, 0}}}, DFAState{false, {{0, 1}}}}, 2));
}

// Post-order follows ascending labels and visits a shared target once.
TEST(Reindex, ReverseTopologicalOrderIsLabelOrderedPostOrder) {
  const DFA dfa({DFAState{false, {{2, 1}, {-4, 2}}}, DFAState{false, {{0, 3}}},
                 DFAState{false, {{0, 3}, {1, 1}}}, DFAState{true, {}}},
                0);
  EXPECT_EQ(reverse_topological_order(dfa), (std::vector<StateId>{3, 1, 2, 0}));
}

// Paths as long as the automaton must not exhaust the call stack.
TEST(Minimize, DeepChains) {
  const StateId length = 500'000;
  const DFA dfa = chain(length);
  EXPECT_EQ(reverse_topological_order(dfa).size(), length);
  const DFA acyclic = minimize_acyclic(dfa);
  EXPECT_EQ(acyclic.states.size(), length);
  EXPECT_EQ(acyclic.start_state, length - 1);
  EXPECT_EQ(minimize_cyclic(dfa), dfa);
}

TEST(MinimizeAcyclic, ProfileLineForLargeDfasWheneverTheSwitchIsPresent) {
  struct Case {
    std::optional<std::string> value;
    StateId states;
    bool printed;
  };
  const Case cases[] = {{"0", 1024, true}, {"", 2000, true}, {"1", 1023, false},
                        {std::nullopt, 5000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.states);
    ScopedEnv profile("QUENLOR_PROFILE_COMPILE", c.value);
    const std::string err = test_support::stderr_of([&] { (void)minimize_acyclic(chain(c.states)); });
    if (!c.printed) {
      EXPECT_EQ(err, "");
      continue;
    }
    const std::string n = std::to_string(c.states);
    EXPECT_TRUE(std::regex_match(err, std::regex(
                         "\\[quenlor/profile\\]\\[minimize_acyclic\\] states=" + n +
                         " transitions=" + std::to_string(c.states - 1) + " classes=" + n +
                         " topo_ms=[0-9]+\\.[0-9][0-9][0-9] classify_ms=[0-9]+\\.[0-9][0-9][0-9]"
                         " build_ms=[0-9]+\\.[0-9][0-9][0-9] total_ms=[0-9]+\\.[0-9][0-9][0-9]\n")))
        << err;
  }
}

// ---- Random automata against brute force ---------------------------------

void expect_same_language(const DFA& a, const DFA& b, std::size_t max_length) {
  for (const Word& word : testing::all_words(testing::kAlphabet, max_length)) {
    ASSERT_EQ(testing::dfa_accepts(a, word), testing::dfa_accepts(b, word))
        << testing::word_text(word) << "\n" << a << "\n" << b;
  }
}

// No two states of `dfa` accept the same words (up to `max_length`, enough
// to tell apart any two states of an automaton of that many states).
void expect_pairwise_distinct(const DFA& dfa) {
  const auto words = testing::all_words(testing::kAlphabet, dfa.states.size());
  std::set<std::vector<bool>> languages;
  for (StateId s = 0; s < dfa.states.size(); ++s) {
    std::vector<bool> language;
    for (const Word& word : words) language.push_back(testing::dfa_accepts_from(dfa, s, word));
    EXPECT_TRUE(languages.insert(language).second) << "state " << s << " repeats\n" << dfa;
  }
}

// The same language with every state doubled (each copy choosing target
// copies at random), a dead branch and an unreachable tail.
DFA inflate(const DFA& dfa, std::mt19937& rng) {
  const StateId n = dfa.states.size();
  std::bernoulli_distribution coin(0.5);
  DFA big(std::vector<DFAState>(2 * n + 2), dfa.start_state + (coin(rng) ? n : 0));
  for (StateId copy = 0; copy < 2; ++copy) {
    for (StateId s = 0; s < n; ++s) {
      big.states[s + copy * n].is_accepting = dfa.states[s].is_accepting;
      for (const auto& [label, t] : dfa.states[s].transitions) {
        const StateId target = t >= n ? 4 * n + 5 : coin(rng) ? t + n : t;  // strays stay out
        big.add_transition(s + copy * n, label, target);
      }
    }
  }
  big.add_transition(big.start_state, 9, 2 * n);  // dead leaf
  big.states[2 * n + 1].is_accepting = true;      // unreachable
  big.add_transition(2 * n + 1, 0, big.start_state);
  return big;
}

// Drops every transition into a state that cannot reach acceptance.
DFA without_dead_moves(DFA dfa) {
  const std::size_t n = dfa.states.size();
  std::vector<bool> live(n, false);
  for (bool changed = true; changed;) {
    changed = false;
    for (std::size_t s = 0; s < n; ++s) {
      if (live[s]) continue;
      bool now = dfa.states[s].is_accepting;
      for (const auto& [label, t] : dfa.states[s].transitions) now = now || (t < n && live[t]);
      if (now) live[s] = changed = true;
    }
  }
  for (DFAState& state : dfa.states) {
    absl::erase_if(state.transitions, [&](const auto& move) {
      return move.second >= n || !live[move.second];
    });
  }
  return dfa;
}

// The acyclic numbering: every state reachable, the start state last and
// every transition going to a lower state.
void expect_acyclic_numbering(const DFA& dfa) {
  EXPECT_TRUE(all_reachable(dfa));
  EXPECT_EQ(dfa.start_state, dfa.states.size() - 1);
  for (StateId s = 0; s < dfa.states.size(); ++s) {
    for (const auto& [label, t] : dfa.states[s].transitions) EXPECT_LT(t, s);
  }
}

// Runs `check` on `rounds` random DFAs of up to 7 states drawn from `seed`;
// `check` may draw more from the same generator.
template <class Check>
void for_random_dfas(std::uint32_t seed, int rounds, bool acyclic, Check check) {
  std::mt19937 rng(seed);
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    check(testing::random_dfa(rng, 7, acyclic), rng);
  }
}

TEST(MinimizeAcyclic, RandomDfasGiveTheCanonicalMinimalDfa) {
  for_random_dfas(4115, 300, /*acyclic=*/true, [](const DFA& dfa, std::mt19937& rng) {
    const DFA minimal = minimize_acyclic(dfa);
    expect_same_language(minimal, dfa, dfa.states.size());
    expect_acyclic_numbering(minimal);
    if (minimal != DFA()) expect_pairwise_distinct(minimal);  // also: no dead state
    EXPECT_EQ(minimize_acyclic(inflate(dfa, rng)), minimal);
    EXPECT_EQ(reindex_minimized_acyclic_dfa(minimal), minimal);
    const DFA cyclic = minimize_cyclic(minimal);
    EXPECT_EQ(cyclic.states.size(), minimal.states.size());
    expect_same_language(cyclic, dfa, dfa.states.size());
  });
}

TEST(Reindex, RandomAcyclicDfasKeepTheirLanguage) {
  for_random_dfas(31, 200, /*acyclic=*/true, [](const DFA& dfa, std::mt19937&) {
    const DFA reindexed = reindex_minimized_acyclic_dfa(dfa);
    expect_same_language(reindexed, dfa, dfa.states.size());
    expect_acyclic_numbering(reindexed);
  });
}

// Refinement pass by pass until nothing changes, on the reachable states
// plus a virtual sink for missing targets: slow on long chains, but plainly
// the intended partition and numbering.
DFA minimize_cyclic_by_passes(const DFA& dfa) {
  const std::size_t n = dfa.states.size();
  if (n == 0) return dfa;
  std::vector<bool> seen(n, false);
  std::vector<StateId> stack{dfa.start_state}, reachable;
  while (!stack.empty()) {
    const StateId s = stack.back();
    stack.pop_back();
    if (s >= n || seen[s]) continue;
    seen[s] = true;
    reachable.push_back(s);
    for (const auto& [label, t] : dfa.states[s].transitions) stack.push_back(t);
  }
  std::sort(reachable.begin(), reachable.end());
  const std::size_t r = reachable.size();
  if (r == 0) return DFA();
  auto dense = [&](StateId t) -> std::size_t {
    auto it = std::lower_bound(reachable.begin(), reachable.end(), t);
    return it != reachable.end() && *it == t ? it - reachable.begin() : r;
  };
  std::vector<std::size_t> classes(r + 1, 0);
  for (std::size_t i = 0; i < r; ++i) classes[i] = dfa.states[reachable[i]].is_accepting ? 2 : 1;
  while (true) {
    std::map<std::pair<std::size_t, std::vector<std::pair<Label, std::size_t>>>, std::size_t> ids;
    std::vector<std::size_t> next(r + 1);
    for (std::size_t i = 0; i <= r; ++i) {
      std::vector<std::pair<Label, std::size_t>> moves;
      if (i < r) {
        for (const auto& [label, t] : dfa.states[reachable[i]].transitions) {
          const std::size_t c = classes[dense(t)];
          if (c != classes[r]) moves.emplace_back(label, c);
        }
      }
      next[i] = ids.try_emplace({classes[i], moves}, ids.size()).first->second;
    }
    if (next == classes) break;
    classes = next;
  }
  std::map<std::size_t, StateId> output;
  std::vector<std::size_t> member;
  auto number = [&](std::size_t i) {
    if (classes[i] != classes[r] && output.try_emplace(classes[i], member.size()).second) {
      member.push_back(i);
    }
  };
  number(dense(dfa.start_state));
  for (std::size_t i = 0; i < r; ++i) number(i);
  for (std::size_t k = 0; k < member.size(); ++k) {  // the lowest member fills the state
    for (std::size_t i = 0; i < r; ++i) {
      if (classes[i] == classes[member[k]]) {
        member[k] = i;
        break;
      }
    }
  }
  DFA result(std::vector<DFAState>(member.size()), 0);
  for (std::size_t k = 0; k < member.size(); ++k) {
    const DFAState& state = dfa.states[reachable[member[k]]];
    result.states[k].is_accepting = state.is_accepting;
    for (const auto& [label, t] : state.transitions) {
      if (dense(t) < r) result.add_transition(k, label, output.at(classes[dense(t)]));
    }
  }
  return result;
}

TEST(MinimizeCyclic, RandomDfasKeepTheirLanguageAndMergeEverythingEquivalent) {
  for_random_dfas(2, 300, /*acyclic=*/false, [](const DFA& dfa, std::mt19937&) {
    const DFA minimal = minimize_cyclic(dfa);
    ASSERT_EQ(minimal, minimize_cyclic_by_passes(dfa)) << dfa;
    expect_same_language(minimal, dfa, 7);
    EXPECT_TRUE(all_reachable(minimal));
    EXPECT_EQ(minimal.start_state, 0u);
    EXPECT_EQ(minimize_cyclic(minimal), minimal);
    // Without moves into dead states, nothing equivalent may remain apart.
    expect_pairwise_distinct(minimize_cyclic(without_dead_moves(dfa)));
  });
}

// Larger automata over two labels need many refinement steps.
TEST(MinimizeCyclic, LargerRandomDfasMatchPassByPassRefinement) {
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    const std::size_t n = std::uniform_int_distribution<std::size_t>(1, 60)(rng);
    DFA dfa(std::vector<DFAState>(n), std::uniform_int_distribution<StateId>(0, n - 1)(rng));
    std::bernoulli_distribution rare(0.1), edge(0.8);
    std::uniform_int_distribution<StateId> any_state(0, n - 1);
    for (StateId s = 0; s < n; ++s) {
      dfa.states[s].is_accepting = rare(rng);
      for (Label label : {0, 1}) {
        if (edge(rng)) dfa.add_transition(s, label, any_state(rng));
      }
    }
    ASSERT_EQ(minimize_cyclic(dfa), minimize_cyclic_by_passes(dfa)) << dfa;
  }
}

}  // namespace
}  // namespace quenlor::finite_automata
