#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "template_parser/program.h"
#include "template_parser/tests/templates.h"

namespace quenlor::template_parser::program_test {

using test_templates::brackets;
using test_templates::pops;

std::string create_error(ParserDefinition definition) {
  auto program = ParserProgram::create(std::move(definition));
  return program ? std::string() : program.error().display();
}

TEST(ParserProgram, BuildsTemplatesAndIdentitySet) {
  auto program = ParserProgram::create(brackets());
  ASSERT_TRUE(program) << program.error().display();
  const ParserProgram& p = **program;
  EXPECT_EQ(p.terminal_count(), 3u);
  EXPECT_EQ(p.stack_symbol_count(), 2u);
  EXPECT_EQ(p.identity_terminals(), (std::set<std::uint32_t>{2}));
  ASSERT_EQ(p.templates()->size(), 3u);
  // PUSH labels carry the top bit.
  EXPECT_EQ(p.templates()->at(0)->push.states[0].transitions.begin()->first, static_cast<std::int32_t>(0x80000001u));
  EXPECT_EQ(p.templates()->at(1)->pop.states[0].transitions.begin()->first, 1);
  EXPECT_EQ(p.parser()->terminal_count, 3u);
}

TEST(ParserProgram, IdentityIsStructural) {
  const auto identity_set = [](StackTemplate t) {
    ParserDefinition d = brackets();
    d.terminals = {std::move(t)};
    auto program = ParserProgram::create(std::move(d));
    EXPECT_TRUE(program) << program.error().display();
    return program ? (*program)->identity_terminals().size() : 99;
  };
  EXPECT_EQ(identity_set(StackTemplate::identity()), 1u);
  StackTemplate read_accepting = StackTemplate::identity();
  read_accepting.read.states[0].accepting = true;
  EXPECT_EQ(identity_set(read_accepting), 0u);
  StackTemplate extra_state = StackTemplate::identity();
  extra_state.push.states.emplace_back();
  EXPECT_EQ(identity_set(extra_state), 0u);
  StackTemplate null_link = StackTemplate::identity();
  null_link.pop_to_read = {std::nullopt};
  EXPECT_EQ(identity_set(null_link), 0u);
}

TEST(ParserProgram, ValidationMessages) {
  using Edit = std::function<void(ParserDefinition&)>;
  const auto first = [](ParserDefinition& d) -> StackTemplate& { return d.terminals[0]; };
  const struct {
    const char* name;
    Edit edit;
    std::string message;  // empty: accepted
  } cases[] = {
      {"zero symbols", [](ParserDefinition& d) { d.stack_symbol_count = 0; },
       "stack alphabet must include initial symbol 0 and exclude reserved label values"},
      {"reserved symbols", [](ParserDefinition& d) { d.stack_symbol_count = 2'147'483'646; },
       "stack alphabet must include initial symbol 0 and exclude reserved label values"},
      {"largest alphabet", [](ParserDefinition& d) { d.stack_symbol_count = 2'147'483'645; },
       "template top-certificate construction exceeds 16 million symbol/terminal pairs"},
      {"admission estimate", [](ParserDefinition& d) { d.stack_symbol_count = 4'000'000; d.terminals.resize(1); },
       "template admission certificate budget exceeds 256 MiB"},
      {"one symbol", [](ParserDefinition& d) {
         d.stack_symbol_count = 1;
         d.terminals = {StackTemplate::identity()};
         d.completion = pops(0);
       }, ""},
      {"pop-to-read range", [&](ParserDefinition& d) { first(d).pop_to_read = {1}; },
       "POP-to-READ epsilon link is out of range"},
      {"surplus null link", [&](ParserDefinition& d) { first(d).pop_to_read = {std::nullopt, std::nullopt}; },
       "POP-to-READ epsilon link is out of range"},
      {"pop-to-push range", [&](ParserDefinition& d) { first(d).pop_to_push = {2}; },
       "POP-to-PUSH epsilon link is out of range"},
      {"read-to-push range", [&](ParserDefinition& d) { first(d).read_to_push = {std::nullopt, 0}; },
       "READ-to-PUSH epsilon link is out of range"},
      {"no states", [&](ParserDefinition& d) { first(d).read.states.clear(); },
       "READ automaton has an invalid start or no states"},
      {"bad start", [&](ParserDefinition& d) { first(d).push.start = 2; },
       "PUSH automaton has an invalid start or no states"},
      {"target", [&](ParserDefinition& d) { first(d).push.states[0].transitions[0].target = 5; },
       "PUSH state 0: target out of range"},
      {"symbol", [&](ParserDefinition& d) { first(d).push.states[0].transitions[0].label.symbol = 2; },
       "PUSH state 0: stack symbol out of range"},
      {"duplicate label", [&](ParserDefinition& d) {
         d.terminals[1].pop.states[0].transitions.push_back({StackLabel::of_symbol(1), 0});
       }, "POP state 0: duplicate transition label"},
      {"default beside symbol", [&](ParserDefinition& d) {
         d.terminals[1].pop.states[0].transitions.push_back({StackLabel::any_other(), 1});
       }, ""},
      {"default in read", [&](ParserDefinition& d) {
         first(d).read.states[0].transitions.push_back({StackLabel::any_other(), 0});
       }, "DEFAULT is only valid in POP, not READ"},
      {"default in push", [&](ParserDefinition& d) {
         first(d).push.states[0].transitions[0].label = StackLabel::any_other();
       }, "DEFAULT is only valid in POP, not PUSH"},
      {"self loop", [&](ParserDefinition& d) { first(d).push.states[1].transitions.push_back({StackLabel::of_symbol(0), 1}); },
       "PUSH automaton must be acyclic"},
      {"bad completion", [](ParserDefinition& d) { d.completion.pop.start = 7; },
       "POP automaton has an invalid start or no states"},
  };
  for (const auto& c : cases) {
    ParserDefinition d = brackets();
    c.edit(d);
    const std::string error = create_error(std::move(d));
    EXPECT_EQ(error, c.message.empty() ? "" : "Compilation error: " + c.message) << c.name;
  }
}

TEST(ParserProgram, BudgetsSpanTheWholeDefinition) {
  // 333,334 identity templates use 1,000,002 states.
  ParserDefinition states = brackets();
  states.stack_symbol_count = 1;
  states.completion = pops(0);
  states.terminals.assign(333'334, StackTemplate::identity());
  EXPECT_EQ(create_error(std::move(states)), "Compilation error: template state budget exceeded");

  // 4,001 templates of 1,000 POP transitions each.
  ParserDefinition edges;
  edges.stack_symbol_count = 1000;
  StackTemplate wide = StackTemplate::reject();
  wide.pop.states.resize(2);
  for (std::uint32_t s = 0; s < 1000; ++s) wide.pop.states[0].transitions.push_back({StackLabel::of_symbol(s), 1});
  edges.terminals.assign(4'001, wide);
  edges.completion = pops(0);
  EXPECT_EQ(create_error(std::move(edges)), "Compilation error: template edge budget exceeded");
}

}  // namespace quenlor::template_parser::program_test
