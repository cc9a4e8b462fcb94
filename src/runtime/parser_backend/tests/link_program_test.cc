// Link programs: action automata of programs, their union split back into
// a program, READ normalisation and the budgets.
#include <gtest/gtest.h>

#include "template_test_names.h"
#include "runtime/parser_backend/link_program.h"

namespace quenlor::runtime::parser_backend {
namespace {

using parser_dwa::templates::recombine_split_commit_template_language;
using Stacks = std::set<Stack>;

NFA chain(std::vector<std::int32_t> labels) {
  NFA nfa;
  for (std::int32_t label : labels) {
    const auto next = nfa.add_state();
    nfa.add_transition(next - 1, label, next);
  }
  nfa.states.back().is_accepting = true;
  return nfa;
}

TEST(LinkProgram, UnionsOfPrograms) {
  const NFA one[] = {nullable_return(0)};
  const auto pop0 = compile_link_program(one);
  ASSERT_TRUE(pop0.has_value()) << pop0.error();
  EXPECT_EQ(run_program(*pop0, {3, 0}), (Stacks{{3}}));
  EXPECT_EQ(run_program(*pop0, {1}), Stacks{});
  EXPECT_EQ(run_program(*pop0, {}), Stacks{});

  // Pop 1, push 2; or return at once on symbol 0.
  const CommitTemplateDfas finish{template_dfa({{false, {{1, 1}}}, {false, {}}}), DFA({}, 0),
                                  template_dfa({{false, {{push_label(2), 1}}}, {true, {}}}), Links{},
                                  Links{std::nullopt, 0}, {}};
  EXPECT_EQ(run_program(finish, {1}), (Stacks{{2}}));
  const auto either = with_nullable_return(finish);
  ASSERT_TRUE(either.has_value()) << either.error().message();
  EXPECT_EQ(run_program(*either, {1}), (Stacks{{2}}));
  EXPECT_EQ(run_program(*either, {4, 0}), (Stacks{{4}}));

  // A symbol without an exact edge follows the wildcard; the wildcard label
  // only exact wildcards.
  const NFA wild[] = {chain({kAnyStateLabel}), chain({5, push_label(7)})};
  const auto mixed = compile_link_program(wild);
  ASSERT_TRUE(mixed.has_value()) << mixed.error();
  EXPECT_EQ(run_program(*mixed, {5}), (Stacks{{}, {7}}));
  EXPECT_EQ(run_program(*mixed, {6}), (Stacks{{}}));

  NFA accepting_start = chain({1});
  accepting_start.states[0].is_accepting = true;
  const NFA start_only[] = {accepting_start};
  EXPECT_TRUE(compile_link_program(start_only)->pop.states[0].is_accepting);
}

TEST(LinkProgram, ReadNormalisation) {
  // POP start links to READ 0; READ x then READ x (or y) then PUSH 9.
  auto program = [](std::int32_t second) {
    return CommitTemplateDfas{template_dfa({{false, {}}}),
                              template_dfa({{false, {{4, 1}}}, {false, {{second, 2}}}, {false, {}}}),
                              template_dfa({{false, {{push_label(9), 1}}}, {true, {}}}),
                              Links{0},
                              Links{std::nullopt},
                              Links{std::nullopt, std::nullopt, 0}};
  };
  const auto twice = action_nfa(program(4));
  ASSERT_TRUE(twice.has_value()) << twice.error();
  const NFA same[] = {*twice};
  const auto once = compile_link_program(same);
  ASSERT_TRUE(once.has_value()) << once.error();
  EXPECT_EQ(run_program(*once, {4}), (Stacks{{4, 9}}));
  EXPECT_EQ(run_program(*once, {5}), Stacks{});
  const NFA other[] = {*action_nfa(program(5))};
  const auto dropped = compile_link_program(other);
  ASSERT_TRUE(dropped.has_value()) << dropped.error();
  EXPECT_EQ(run_program(*dropped, {4}), Stacks{});

  // One-step reads come out as the recombination.
  CommitTemplateDfas single = program(4);
  single.read.states[1].transitions.clear();
  single.read_to_push = Links{std::nullopt, 0, std::nullopt};
  EXPECT_EQ(*action_nfa(single), recombine_split_commit_template_language(single));

  CommitTemplateDfas cyclic = program(4);
  cyclic.read.states[1].transitions = {{4, 1}};
  EXPECT_EQ(action_nfa(cyclic).error(), "cyclic READ relation");
}

TEST(LinkProgram, CyclesAndBudgets) {
  NFA loop = chain({1, 2});
  loop.add_transition(2, 3, 1);
  const NFA cyclic[] = {loop};
  EXPECT_EQ(compile_link_program(cyclic).error(), "template link produced a cyclic stack relation");

  // Three NFA states, four subsets: {0}, {1}, {2}, {1, 2}.
  NFA fan;
  fan.add_state();
  fan.add_state();
  fan.add_transition(0, 1, 1);
  fan.add_transition(0, 2, 2);
  fan.add_transition(0, 3, 1);
  fan.add_transition(0, 3, 2);
  fan.states[1].is_accepting = fan.states[2].is_accepting = true;
  const NFA fans[] = {fan};
  EXPECT_TRUE(compile_link_program(fans, {.states = 4}).has_value());
  EXPECT_EQ(compile_link_program(fans, {.states = 3}).error(), "template determinization exceeds state budget");
  EXPECT_EQ(compile_link_program(fans, {.states = 2}).error(), "template union exceeds state budget");
  EXPECT_EQ(compile_link_program(fans, {.edges = 3}).error(), "template union exceeds edge budget");
  EXPECT_EQ(compile_link_program(fans, {.work = 3}).error(), "template link program exceeds its work budget");
  EXPECT_EQ(LinkBudgets{}.states, 131'072u);
}

}  // namespace
}  // namespace quenlor::runtime::parser_backend
