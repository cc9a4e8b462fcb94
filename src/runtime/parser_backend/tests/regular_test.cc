// The regular route: a direct-regular automaton's item programs compiled
// into a template parser answer like the automaton itself along random
// words.
#include <gtest/gtest.h>

#include <random>

#include "template_test_util.h"
#include "runtime/tests/direct_regular_closure.h"
#include "runtime/parser_backend/prepare.h"
#include "runtime/parser_backend/regular.h"

namespace quenlor::runtime::parser_backend {
namespace {

using grammar::DirectRegularAutomaton;
using grammar::DirectRegularState;
using parser_dwa::templates::testing::run_program;
using parser_dwa::templates::testing::Stack;
using runtime::testing::epsilon_closure;

TEST(SparseRegular, ParserFollowsTheAutomaton) {
  std::mt19937 rng(105);
  auto pick = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
  for (int round = 0; round < 200; ++round) {
    const std::uint32_t n = 1 + pick(6), terminals = 1 + pick(4);
    DirectRegularAutomaton a;
    a.states.resize(n);
    for (auto& state : a.states) {
      state.is_accepting = pick(3) == 0;
      for (std::uint32_t e = pick(4); e > 0; --e) state.transitions[pick(terminals)].push_back(pick(n));
      if (pick(3) == 0) state.epsilons.push_back(pick(n));  // cycles included
    }
    a.start_states = {pick(n)};
    if (pick(2)) a.start_states.push_back(pick(n));
    const auto templates = sparse_regular_templates(a, terminals);
    ASSERT_TRUE(templates.has_value()) << templates.error().message();
    ASSERT_EQ(templates->label_count, n + 1);
    auto parser = compile_parser(templates->label_count, terminals, {}, templates->programs, templates->completion);
    ASSERT_TRUE(parser.has_value()) << parser.error().message();

    std::set<std::uint32_t> states = epsilon_closure(a, a.start_states);
    std::set<Stack> stacks{{0}};
    for (int step = 0; step < 8; ++step) {
      BitSet expected(terminals + 1);
      for (std::uint32_t s : states) {
        if (a.states[s].is_accepting) expected.set(terminals);
        for (const auto& [t, to] : a.states[s].transitions) {
          if (!to.empty()) expected.set(t);
        }
      }
      std::vector<glr::ParserGss::Stack> graph;
      for (const Stack& s : stacks) graph.push_back({s, {}});
      const auto gss = glr::ParserGss::from_stacks(graph);
      ASSERT_EQ(parser->admitted(gss, BitSet::all(terminals + 1)).words(), expected.words()) << "round " << round;
      ASSERT_EQ(parser->finished(gss), expected.contains(terminals));
      std::vector<std::uint32_t> choices;
      for (std::uint64_t t : expected.iter_ones()) {
        if (t < terminals) choices.push_back(static_cast<std::uint32_t>(t));
      }
      if (choices.empty()) break;
      const std::uint32_t t = choices[pick(static_cast<std::uint32_t>(choices.size()))];
      std::vector<std::uint32_t> next;
      for (std::uint32_t s : states) {
        if (auto it = a.states[s].transitions.find(t); it != a.states[s].transitions.end()) {
          next.insert(next.end(), it->second.begin(), it->second.end());
        }
      }
      states = epsilon_closure(a, next);
      std::set<Stack> advanced;
      for (const Stack& s : stacks) {
        for (const Stack& r : run_program(*templates->programs[t], s)) advanced.insert(r);
      }
      stacks = std::move(advanced);
    }
  }
}

TEST(SparseRegular, SharedSuccessorsAndErrors) {
  // Items 1 and 2 both lead to item 3 on terminal 0: one middle state.
  DirectRegularAutomaton a{{DirectRegularState{false, {{0, {2}}}, {}}, DirectRegularState{false, {{0, {2}}}, {}},
                            DirectRegularState{true, {}, {}}},
                           {2}};
  const auto templates = sparse_regular_templates(a, 1);
  ASSERT_TRUE(templates.has_value());
  const auto& program = *templates->programs[0];
  EXPECT_EQ(program.push.states.size(), 2u);  // the shared push of 3, then the end
  EXPECT_EQ(program.pop.states[program.pop.start_state].transitions.at(1),
            program.pop.states[program.pop.start_state].transitions.at(2));
  // The start state accepts: the completion admits at once.
  EXPECT_EQ(templates->completion.pop.states[0].transitions.count(0), 1u);

  a.states[0].transitions[1] = {0};
  EXPECT_EQ(sparse_regular_templates(a, 1).error().message(), "invalid sparse regular automaton coordinate");
  a.states[0].transitions.erase(1);
  a.start_states = {3};
  EXPECT_EQ(sparse_regular_templates(a, 1).error().message(), "invalid sparse regular automaton coordinate");
}

}  // namespace
}  // namespace quenlor::runtime::parser_backend
