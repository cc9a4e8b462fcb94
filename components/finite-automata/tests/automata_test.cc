// Building, cycle tests, printing and epsilon closures of the unweighted
// NFA and DFA.
#include <gtest/gtest.h>

#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "quenlor/finite_automata/determinize.h"
#include "quenlor/finite_automata/dfa.h"
#include "quenlor/finite_automata/nfa.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/invariant/testing/thrown_message.h"

namespace quenlor::finite_automata {
namespace {

TEST(Nfa, BuildsMovesInOrderOfAdditionKeepingDuplicates) {
  NFA nfa;
  ASSERT_EQ(nfa.states.size(), 1u);
  EXPECT_EQ(nfa.start_states, std::vector<StateId>{0});
  EXPECT_EQ(nfa.add_state(), 1u);
  EXPECT_EQ(nfa.add_state(), 2u);
  nfa.add_transition(0, 5, 2);
  nfa.add_transition(0, -1, 1);
  nfa.add_transition(0, 5, 1);
  nfa.add_transition(0, 5, 2);
  nfa.add_epsilon(0, 2);
  nfa.add_epsilon(0, 2);
  nfa.add_transition(1, 0, 99);  // targets are not checked

  const NFAState& s = nfa.states[0];
  EXPECT_EQ(s.epsilons, (StateList{2, 2}));
  ASSERT_EQ(s.transitions.size(), 2u);
  EXPECT_EQ(s.transitions.begin()->first, -1);
  EXPECT_EQ(s.transitions.at(5), (StateList{2, 1, 2}));
  EXPECT_EQ(nfa.states[1].transitions.at(0), StateList{99});

  nfa.states[2].is_accepting = true;
  EXPECT_FALSE(nfa.is_accepting(0));
  EXPECT_TRUE(nfa.is_accepting(2));
  EXPECT_FALSE(nfa.is_accepting(3));
}

TEST(Nfa, MovesFromMissingStateAreInvariantFailures) {
  NFA nfa;
  EXPECT_EQ(test_support::thrown_message<InternalInvariantViolation>([&] { nfa.add_transition(1, 0, 0); }),
            "NFA::add_transition: state index 1 is out of range for 1 states");
  EXPECT_THROW(nfa.add_epsilon(7, 0), InternalInvariantViolation);
  EXPECT_EQ(nfa, NFA());
}

TEST(Dfa, AddTransitionReplacesAndIgnoresMissingStates) {
  DFA dfa;
  EXPECT_EQ(dfa, DFA({DFAState{}}, 0));
  EXPECT_EQ(dfa.add_state(), 1u);
  dfa.add_transition(0, 3, 0);
  dfa.add_transition(0, 3, 1);
  EXPECT_EQ(dfa.states[0].transitions.at(3), 1u);
  const DFA before = dfa;
  dfa.add_transition(2, 3, 0);
  EXPECT_EQ(dfa, before);
}

// Every state counts, reachable or not; out-of-range targets are no edges.
TEST(Acyclicity, BothAutomataAgreeOnTheSameGraphs) {
  struct Case {
    const char* name;
    std::size_t states;
    std::vector<std::pair<StateId, StateId>> edges;
    bool acyclic;
  };
  const Case cases[] = {
      {"no states", 0, {}, true},
      {"one state", 1, {}, true},
      {"self-loop", 1, {{0, 0}}, false},
      {"diamond with parallel edges", 4, {{0, 1}, {0, 2}, {1, 3}, {2, 3}, {2, 3}}, true},
      {"backward edges only", 3, {{2, 1}, {1, 0}}, true},
      {"cycle among unreachable states", 4, {{0, 1}, {2, 3}, {3, 2}}, false},
      {"long cycle", 5, {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 1}}, false},
      {"out-of-range target", 2, {{0, 1}, {1, 9}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NFA labelled(std::vector<NFAState>(c.states), {0});
    NFA epsilon(std::vector<NFAState>(c.states), {0});
    DFA dfa(std::vector<DFAState>(c.states), 0);
    Label label = 0;
    for (auto [from, to] : c.edges) {
      labelled.add_transition(from, 7, to);
      epsilon.add_epsilon(from, to);
      dfa.add_transition(from, label++, to);
    }
    EXPECT_EQ(labelled.compute_is_acyclic(), c.acyclic);
    EXPECT_EQ(epsilon.compute_is_acyclic(), c.acyclic);
    EXPECT_EQ(dfa.compute_is_acyclic(), c.acyclic);
  }
}

TEST(Acyclicity, CycleMixingLabelledAndEpsilonMoves) {
  NFA nfa;
  nfa.add_state();
  nfa.add_transition(0, 1, 1);
  EXPECT_TRUE(nfa.compute_is_acyclic());
  nfa.add_epsilon(1, 0);
  EXPECT_FALSE(nfa.compute_is_acyclic());
}

TEST(Dfa, DebugText) {
  EXPECT_EQ(debug_text(DFA({}, 0)), "DFA { states: [], start_state: 0 }");
  DFA dfa(std::vector<DFAState>(2), 1);
  dfa.states[0].is_accepting = true;
  dfa.add_transition(1, 4, 0);
  dfa.add_transition(1, -2, 1);
  EXPECT_EQ(debug_text(dfa),
            "DFA { states: [DFAState { is_accepting: true, transitions: {} }, "
            "DFAState { is_accepting: false, transitions: {-2: 1, 4: 0} }], start_state: 1 }");
  std::ostringstream out;
  out << dfa;
  EXPECT_EQ(out.str(), debug_text(dfa));
}

TEST(EpsilonClosure, SortedWithoutDuplicatesSkippingMissingStates) {
  NFA nfa(std::vector<NFAState>(5), {});
  nfa.add_epsilon(4, 2);
  nfa.add_epsilon(2, 0);
  nfa.add_epsilon(2, 4);
  nfa.add_epsilon(0, 9);
  nfa.add_epsilon(3, 1);
  ClosureScratch scratch(nfa.states.size());
  struct Case {
    std::vector<StateId> seeds;
    std::vector<StateId> closure;
  };
  const Case cases[] = {
      {{}, {}},
      {{4}, {0, 2, 4}},
      {{3, 4, 3}, {0, 1, 2, 3, 4}},
      {{1}, {1}},
      {{7, 5}, {}},
      {{7, 0}, {0}},
  };
  for (const Case& c : cases) {
    auto closure = scratch.epsilon_closure(nfa.states, c.seeds);
    EXPECT_EQ(std::vector<StateId>(closure.begin(), closure.end()), c.closure);
  }
}

// Stamps left over from an earlier generation must not count as visited
// once the generation counter wraps.
TEST(EpsilonClosure, GenerationWrapResetsStamps) {
  NFA nfa(std::vector<NFAState>(3), {});
  nfa.add_epsilon(0, 1);
  nfa.add_epsilon(1, 2);
  ClosureScratch scratch(3);
  scratch.stamps = {1, 1, 1};
  scratch.generation = std::numeric_limits<std::uint32_t>::max();
  auto closure = scratch.epsilon_closure(nfa.states, std::vector<StateId>{0});
  EXPECT_EQ(std::vector<StateId>(closure.begin(), closure.end()), (std::vector<StateId>{0, 1, 2}));
  EXPECT_EQ(scratch.generation, 1u);
  closure = scratch.epsilon_closure(nfa.states, std::vector<StateId>{1});
  EXPECT_EQ(std::vector<StateId>(closure.begin(), closure.end()), (std::vector<StateId>{1, 2}));
}

}  // namespace
}  // namespace quenlor::finite_automata
