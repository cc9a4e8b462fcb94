// Subset construction: numbering, degenerate inputs, the cycle refusal, the
// state limit, and language equality with the NFA on random automata; the
// exact DFA, work and first refused limit against a plain subset construction.
#include "quenlor/finite_automata/determinize.h"

#include <absl/strings/str_cat.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "automata_reference.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/invariant/testing/thrown_message.h"

namespace quenlor::finite_automata {
namespace {

using testing::all_reachable;
using testing::ScopedEnv;

// Start {0, 5} (through an epsilon). Labels -1 and 0 reach the same subset
// {1}, the bucket of -1 gathering targets of two states; label 1 reaches {2}.
NFA numbering_example() {
  NFA nfa(std::vector<NFAState>(6), {0});
  nfa.add_epsilon(0, 5);
  nfa.add_transition(0, 1, 2);
  nfa.add_transition(0, 0, 1);
  nfa.add_transition(0, 0, 1);
  nfa.add_transition(0, -1, 1);
  nfa.add_transition(5, -1, 1);
  nfa.add_transition(1, 5, 3);
  nfa.add_transition(2, 5, 3);
  nfa.add_transition(2, 5, 4);
  nfa.states[3].is_accepting = true;
  nfa.states[4].is_accepting = true;
  return nfa;
}

DFA numbering_example_dfa() {
  return DFA({DFAState{false, {{-1, 1}, {0, 1}, {1, 2}}}, DFAState{false, {{5, 3}}},
              DFAState{false, {{5, 4}}}, DFAState{true, {}}, DFAState{true, {}}},
             0);
}

TEST(Determinize, NumbersStatesBreadthFirstInLabelOrder) {
  ScopedEnv unset(kDeterminizeMaxStatesVariable, std::nullopt);
  EXPECT_EQ(determinize(numbering_example()), numbering_example_dfa());
}

TEST(Determinize, DegenerateInputs) {
  struct Case {
    const char* name;
    NFA nfa;
    DFA expected;
  };
  NFA accepting_start;
  accepting_start.states[0].is_accepting = true;
  NFA missing_starts(std::vector<NFAState>(2), {4, 2});
  missing_starts.states[0].is_accepting = true;
  missing_starts.add_transition(0, 1, 1);
  NFA dangling(std::vector<NFAState>(2), {0});
  dangling.add_transition(0, 1, 8);
  dangling.add_epsilon(0, 6);
  dangling.add_transition(0, 2, 1);
  dangling.add_epsilon(1, 7);
  const Case cases[] = {
      {"no states", NFA({}, {}), DFA()},
      {"no start states", NFA(std::vector<NFAState>(2), {}), DFA()},
      {"accepting start without moves", accepting_start, DFA({DFAState{true, {}}}, 0)},
      {"only out-of-range start states", missing_starts, DFA()},
      {"out-of-range targets contribute nothing", dangling,
       DFA({DFAState{false, {{2, 1}}}, DFAState{}}, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(determinize(c.nfa), c.expected);
  }
}

TEST(Determinize, CyclicNfaIsRefused) {
  NFA labelled_loop;
  labelled_loop.add_transition(0, 0, 0);
  NFA epsilon_loop;
  epsilon_loop.add_epsilon(0, 0);
  NFA unreachable_cycle(std::vector<NFAState>(3), {0});
  unreachable_cycle.add_transition(1, 0, 2);
  unreachable_cycle.add_epsilon(2, 1);
  for (const NFA& nfa : {labelled_loop, epsilon_loop, unreachable_cycle}) {
    try {
      (void)determinize(nfa);
      ADD_FAILURE() << "cyclic NFA was determinized";
    } catch (const InternalInvariantViolation& e) {
      EXPECT_EQ(e.message(), "determinize: input NFA is cyclic");
    }
  }
}

TEST(Determinize, StateLimitIsAResourceLimit) {
  const NFA nfa = numbering_example();  // 5 DFA states
  struct Case {
    const char* value;
    bool fits;
  };
  const Case cases[] = {{"5", true}, {"+5", true}, {"4", false}, {"1", false},
                        {"0", false}, {"five", true}, {"-3", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    ScopedEnv limit(kDeterminizeMaxStatesVariable, c.value);
    auto result = catch_compilation_resource_limit([&] { return determinize(nfa); });
    ASSERT_EQ(result.has_value(), c.fits);
    if (c.fits) EXPECT_EQ(*result, numbering_example_dfa());
  }
  ScopedEnv limit(kDeterminizeMaxStatesVariable, "4");
  EXPECT_EQ(test_support::thrown_message<CompilationResourceLimit>([&] { (void)determinize(nfa); }),
            "determinize: the DFA would exceed 4 states (raise QUENLOR_DETERMINIZE_MAX_STATES to allow more)");
}

// States do not bound the work: a few DFA states whose subsets hold the
// whole NFA still cost its size per state, so the work has its own bound.
TEST(Determinize, WorkLimitRefusesLargeSubsetsBeforeTheStateLimit) {
  constexpr StateId kWidth = 2000;
  NFA nfa;
  nfa.states.resize(kWidth + 1);
  nfa.start_states = {0};
  for (StateId s = 1; s <= kWidth; ++s) {
    nfa.states[0].epsilons.push_back(s);
    nfa.states[s].transitions[7].push_back(kWidth);
  }
  nfa.states[kWidth].is_accepting = true;
  nfa.states[kWidth].transitions.clear();
  ScopedEnv states(kDeterminizeMaxStatesVariable, "10");
  const DFA fits = determinize(nfa);
  EXPECT_EQ(fits.states.size(), 2u);
  ScopedEnv work(kDeterminizeMaxWorkVariable, "3000");
  EXPECT_EQ(test_support::thrown_message<CompilationResourceLimit>([&] { (void)determinize(nfa); }),
            "determinize: the subset construction would exceed 3000 steps (raise QUENLOR_DETERMINIZE_MAX_WORK "
            "to allow more)");
}

TEST(Determinize, TransitionLimitStopsAtTheBound) {
  const NFA nfa = numbering_example();
  const DFA expected = numbering_example_dfa();
  std::uint64_t transitions = 0;
  for (const auto& s : expected.states) transitions += s.transitions.size();
  ASSERT_GT(transitions, 1u);
  EXPECT_EQ(determinize(nfa, {transitions, "t", "V"}), expected);
  EXPECT_EQ(test_support::thrown_message<CompilationResourceLimit>(
                [&] { (void)determinize(nfa, {transitions - 1, "small template", "QUENLOR_X_MAX_TRANSITIONS"}); }),
            absl::StrCat("small template: the DFA would exceed ", transitions - 1,
                         " transitions (raise QUENLOR_X_MAX_TRANSITIONS to allow more)"));
}

// Words of length at most `depth` whose m-th symbol from the end is 1. The
// NFA is acyclic (every move goes one symbol deeper) but its DFA remembers
// the last m symbols, 2^m subsets per depth.
NFA mth_from_end_is_one(StateId depth, StateId m) {
  // State (d, j) at depth d with j symbols left to read, j = m meaning the 1
  // has not been chosen yet.
  auto id = [&](StateId d, StateId j) { return d * (m + 1) + j; };
  NFA nfa(std::vector<NFAState>((depth + 1) * (m + 1)), {id(0, m)});
  for (StateId d = 0; d < depth; ++d) {
    nfa.add_transition(id(d, m), 0, id(d + 1, m));
    nfa.add_transition(id(d, m), 1, id(d + 1, m));
    nfa.add_transition(id(d, m), 1, id(d + 1, m - 1));
    for (StateId j = 1; j < m; ++j) {
      nfa.add_transition(id(d, j), 0, id(d + 1, j - 1));
      nfa.add_transition(id(d, j), 1, id(d + 1, j - 1));
    }
  }
  for (StateId d = 0; d <= depth; ++d) nfa.states[id(d, 0)].is_accepting = true;
  return nfa;
}

TEST(Determinize, LimitStopsExponentialBlowUp) {
  const NFA nfa = mth_from_end_is_one(16, 12);
  ScopedEnv limit(kDeterminizeMaxStatesVariable, "10000");
  EXPECT_THROW((void)determinize(nfa), CompilationResourceLimit);
  ScopedEnv unset(kDeterminizeMaxStatesVariable, std::nullopt);
  EXPECT_GT(determinize(nfa).states.size(), 10000u);
}

NFA without_duplicate_targets(NFA nfa) {
  auto dedup = [](StateList& list) {
    StateList unique;
    for (StateId s : list) {
      if (std::find(unique.begin(), unique.end(), s) == unique.end()) unique.push_back(s);
    }
    list = unique;
  };
  for (NFAState& state : nfa.states) {
    dedup(state.epsilons);
    for (auto& [label, targets] : state.transitions) dedup(targets);
  }
  return nfa;
}

TEST(Determinize, MatchesTheNfaOnRandomAcyclicNfas) {
  ScopedEnv unset(kDeterminizeMaxStatesVariable, std::nullopt);
  std::mt19937 rng(114);
  for (int round = 0; round < 300; ++round) {
    const NFA nfa = testing::random_acyclic_nfa(rng, 7);
    SCOPED_TRACE(round);
    const DFA dfa = determinize(nfa);
    ASSERT_EQ(dfa.start_state, 0u);
    EXPECT_TRUE(dfa.compute_is_acyclic());
    EXPECT_TRUE(all_reachable(dfa));
    EXPECT_EQ(determinize(without_duplicate_targets(nfa)), dfa);
    // No accepted word is longer than the number of states.
    for (const testing::Word& word : testing::all_words(testing::kAlphabet, nfa.states.size())) {
      ASSERT_EQ(testing::dfa_accepts(dfa, word), testing::nfa_accepts(nfa, word))
          << testing::word_text(word) << "\n" << dfa;
    }
  }
}

// A subset whose members list the same long target lists (a template of a
// long nullable sequence): the work bound counts every listed target, and
// NFAs on both sides of the distinct-target size switch (4,096 states)
// answer the same DFA and the same bound.
NFA shared_targets(StateId members, StateId targets, StateId padding) {
  NFA nfa(std::vector<NFAState>(1 + members + targets + 1 + padding), {0});
  const StateId first_target = 1 + members, accept = first_target + targets;
  for (StateId m = 1; m <= members; ++m) {
    nfa.add_epsilon(0, m);
    for (StateId t = 0; t < targets; ++t) nfa.add_transition(m, 7, first_target + (t * 7 + m) % targets);
    nfa.add_transition(m, 8, first_target + m % targets);
    nfa.add_transition(m, 9, accept);
  }
  for (StateId t = 0; t < targets; ++t) {
    nfa.add_transition(first_target + t, 7, accept);
    if (t % 3 == 0) nfa.add_epsilon(first_target + t, accept);
  }
  nfa.states[accept].is_accepting = true;
  return nfa;
}

std::uint64_t least_work_that_fits(const NFA& nfa) {
  std::uint64_t lo = 1, hi = 1;
  auto fits = [&](std::uint64_t work) {
    ScopedEnv bound(kDeterminizeMaxWorkVariable, absl::StrCat(work));
    try {
      (void)determinize(nfa);
      return true;
    } catch (const CompilationResourceLimit&) {
      return false;
    }
  };
  while (!fits(hi)) hi *= 2;
  while (lo < hi) {
    const std::uint64_t mid = lo + (hi - lo) / 2;
    if (fits(mid)) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return lo;
}

// The subset construction written plainly: subsets as ordered sets, found by
// a map, targets gathered per label in a map. `work` counts what the bound
// counts: per member 1 + its labels + its listed targets, and each closure
// taken (every target set but a lone listed state without epsilon moves).
struct PlainDeterminized {
  DFA dfa;
  std::uint64_t work = 0;
  std::size_t one_state_subsets = 0;
};

// The epsilon closure of `seeds`, states past the last one dropped.
std::set<StateId> plain_closure(const NFA& nfa, const std::vector<StateId>& seeds) {
  const std::size_t n = nfa.states.size();
  std::set<StateId> out;
  std::vector<StateId> stack;
  for (StateId s : seeds) {
    if (s < n && out.insert(s).second) stack.push_back(s);
  }
  while (!stack.empty()) {
    const StateId s = stack.back();
    stack.pop_back();
    for (StateId t : nfa.states[s].epsilons) {
      if (t < n && out.insert(t).second) stack.push_back(t);
    }
  }
  return out;
}

PlainDeterminized plain_determinize(const NFA& nfa) {
  const std::size_t n = nfa.states.size();
  auto closure = [&](const std::vector<StateId>& seeds) { return plain_closure(nfa, seeds); };
  PlainDeterminized out{DFA({}, 0), 0, 0};
  std::map<std::set<StateId>, StateId> ids;
  std::vector<std::set<StateId>> subsets;
  auto id_of = [&](const std::set<StateId>& subset) {
    auto [it, fresh] = ids.try_emplace(subset, static_cast<StateId>(subsets.size()));
    if (fresh) {
      subsets.push_back(subset);
      out.dfa.add_state();
    }
    return it->second;
  };
  id_of(closure(nfa.start_states));
  for (StateId d = 0; d < subsets.size(); ++d) {
    std::map<Label, std::vector<StateId>> gathered;
    const std::set<StateId> subset = subsets[d];
    out.one_state_subsets += subset.size() == 1;
    for (StateId s : subset) {
      const NFAState& state = nfa.states[s];
      out.dfa.states[d].is_accepting = out.dfa.states[d].is_accepting || state.is_accepting;
      out.work += 1 + state.transitions.size();
      for (const auto& [label, targets] : state.transitions) {
        out.work += targets.size();
        if (!targets.empty()) gathered[label].insert(gathered[label].end(), targets.begin(), targets.end());
      }
    }
    for (const auto& [label, targets] : gathered) {
      const std::set<StateId> target = closure(targets);
      if (!(targets.size() == 1 && targets[0] < n && nfa.states[targets[0]].epsilons.empty())) {
        out.work += target.size();
      }
      if (target.empty()) continue;
      const StateId t = id_of(target);
      out.dfa.states[d].transitions[label] = t;
    }
  }
  return out;
}

// Mostly deterministic NFAs (one target per label, like templates), with
// here and there a second target, a duplicate, an epsilon move or a target
// past the last state, so one-state subsets take both roads.
NFA mostly_deterministic_nfa(std::mt19937& rng, std::size_t n) {
  NFA nfa(std::vector<NFAState>(n), {0});
  std::bernoulli_distribution coin(0.5), rare(0.08), edge(0.6);
  for (StateId s = 0; s + 1 < n; ++s) {
    std::uniform_int_distribution<StateId> later(s + 1, static_cast<StateId>(n - 1));
    nfa.states[s].is_accepting = rare(rng) || s + 2 == n;
    for (Label label : {-3, 0, 2, 5}) {
      if (!edge(rng)) continue;
      const StateId t = later(rng);
      nfa.add_transition(s, label, t);
      if (rare(rng)) nfa.add_transition(s, label, rare(rng) ? t : later(rng));
    }
    if (rare(rng)) nfa.states[s].transitions[9];  // a label without targets
    if (rare(rng)) nfa.add_epsilon(s, later(rng));
    if (rare(rng)) nfa.add_transition(s, 7, static_cast<StateId>(n + 2));
  }
  if (coin(rng)) nfa.start_states.push_back(static_cast<StateId>(n / 2));
  return nfa;
}

TEST(Determinize, MatchesAPlainSubsetConstructionStateForStateAndStepForStep) {
  ScopedEnv unset(kDeterminizeMaxStatesVariable, std::nullopt);
  std::mt19937 rng(2027);
  std::size_t one_state = 0, larger = 0;
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    const NFA nfa = mostly_deterministic_nfa(rng, 2 + round % 40);
    const PlainDeterminized plain = plain_determinize(nfa);
    ASSERT_EQ(determinize(nfa), plain.dfa);
    ASSERT_EQ(least_work_that_fits(nfa), plain.work);
    one_state += plain.one_state_subsets;
    larger += plain.dfa.states.size() - plain.one_state_subsets;
  }
  EXPECT_GT(one_state, 1000u);
  EXPECT_GT(larger, 100u);
}

// The limit a plain subset construction exceeds first, checking in the
// order the bounds are charged: per member its labels and listed targets,
// then per label its closure, the transition and a new state; "" when none.
std::string plain_first_refusal(const NFA& nfa, std::uint64_t max_states, std::uint64_t max_work,
                                std::uint64_t max_transitions) {
  const std::size_t n = nfa.states.size();
  if (n == 0 || nfa.start_states.empty()) return "";
  auto closure = [&](const std::vector<StateId>& seeds) { return plain_closure(nfa, seeds); };
  std::map<std::set<StateId>, StateId> ids;
  std::vector<std::set<StateId>> subsets;
  std::uint64_t work = 0, transitions = 0;
  auto known_or_new = [&](const std::set<StateId>& subset) {
    if (ids.contains(subset)) return true;
    if (subsets.size() >= max_states) return false;
    ids.emplace(subset, static_cast<StateId>(subsets.size()));
    subsets.push_back(subset);
    return true;
  };
  if (!known_or_new(closure(nfa.start_states))) return kDeterminizeMaxStatesVariable;
  for (StateId d = 0; d < subsets.size(); ++d) {
    std::map<Label, std::vector<StateId>> gathered;
    const std::set<StateId> subset = subsets[d];
    for (StateId s : subset) {
      const NFAState& state = nfa.states[s];
      if ((work += 1 + state.transitions.size()) > max_work) return kDeterminizeMaxWorkVariable;
      for (const auto& [label, targets] : state.transitions) {
        if ((work += targets.size()) > max_work) return kDeterminizeMaxWorkVariable;
        if (!targets.empty()) gathered[label].insert(gathered[label].end(), targets.begin(), targets.end());
      }
    }
    for (const auto& [label, targets] : gathered) {
      const std::set<StateId> target = closure(targets);
      const bool lone = targets.size() == 1 && targets[0] < n && nfa.states[targets[0]].epsilons.empty();
      if (!lone && (work += target.size()) > max_work) return kDeterminizeMaxWorkVariable;
      if (target.empty()) continue;
      if (++transitions > max_transitions) return "QUENLOR_TEST_MAX_TRANSITIONS";
      if (!known_or_new(target)) return kDeterminizeMaxStatesVariable;
    }
  }
  return "";
}

// Every limit near its edge, alone and together (the state limit at the
// start and at the last state): the refusal names the limit a plain
// construction exceeds first, so the one-state road charges in order.
TEST(Determinize, RefusesWithTheLimitAPlainConstructionExceedsFirst) {
  std::mt19937 rng(2028);
  std::map<std::string, std::size_t> seen;
  for (int round = 0; round < 120; ++round) {
    SCOPED_TRACE(round);
    const NFA nfa = mostly_deterministic_nfa(rng, 2 + round % 30);
    const PlainDeterminized plain = plain_determinize(nfa);
    const std::uint64_t states = plain.dfa.states.size();
    std::uint64_t transitions = 0;
    for (const DFAState& s : plain.dfa.states) transitions += s.transitions.size();
    constexpr std::uint64_t kNone = std::uint64_t{1} << 40;
    for (const std::uint64_t max_states : {std::uint64_t{0}, std::uint64_t{1}, states - 1, kNone}) {
      for (const std::uint64_t max_work : {plain.work / 2, plain.work - 1, kNone}) {
        for (const std::uint64_t max_transitions : {transitions / 2, transitions - 1, kNone}) {
          Settings settings;
          settings.determinize_max_states = max_states;
          settings.determinize_max_work = max_work;
          const DeterminizeTransitionLimit limit{max_transitions, "test", "QUENLOR_TEST_MAX_TRANSITIONS"};
          const std::string expected = plain_first_refusal(nfa, max_states, max_work, max_transitions);
          std::string named;
          try {
            (void)determinize(nfa, limit, settings);
          } catch (const CompilationResourceLimit& e) {
            named = e.what();
          }
          if (expected.empty()) {
            ASSERT_EQ(named, "") << max_states << " " << max_work << " " << max_transitions;
          } else {
            ASSERT_NE(named.find(expected), std::string::npos)
                << named << " vs " << expected << " at " << max_states << " " << max_work << " " << max_transitions;
          }
          ++seen[expected];
        }
      }
    }
  }
  for (const char* refusal : {kDeterminizeMaxStatesVariable, kDeterminizeMaxWorkVariable, "QUENLOR_TEST_MAX_TRANSITIONS"}) {
    EXPECT_GT(seen[refusal], 100u) << refusal;
  }
}

TEST(Determinize, SharedTargetListsCountEveryListedTarget) {
  const NFA small = shared_targets(40, 60, 0);
  const NFA large = shared_targets(40, 60, 5000);
  ASSERT_LE(small.states.size(), 4096u);
  ASSERT_GT(large.states.size(), 4096u);
  const DFA dfa = determinize(small);
  EXPECT_EQ(determinize(large), dfa);
  EXPECT_EQ(determinize(without_duplicate_targets(small)), dfa);
  // State 0 scans the start and its 40 members (1 + 3 labels each) and
  // gathers 40 * 62 listed targets; the closures add the rest.
  const std::uint64_t work = least_work_that_fits(small);
  EXPECT_GT(work, 1u + 40u * 4u + 40u * 62u);
  EXPECT_EQ(least_work_that_fits(large), work);
  for (const testing::Word& word : testing::all_words({7, 8, 9}, 3)) {
    ASSERT_EQ(testing::dfa_accepts(dfa, word), testing::nfa_accepts(small, word)) << testing::word_text(word);
  }
}

}  // namespace
}  // namespace quenlor::finite_automata
