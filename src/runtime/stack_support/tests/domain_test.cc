// The stack domain automaton: its structural checks in their order,
// acceptance through epsilon edges, and coaccessibility.
#include <gtest/gtest.h>

#include "runtime/stack_support/domain.h"

namespace quenlor::compiler::boundary_stack_support {
namespace {

using Node = StackDomain::Node;

TEST(StackDomain, Validation) {
  const auto node = [](std::map<std::uint32_t, std::set<std::uint32_t>> transitions,
                       std::set<std::uint32_t> epsilon = {}) {
    return Node{std::move(transitions), std::move(epsilon), false};
  };
  struct Case {
    const char* name;
    StackDomain domain;
    const char* error;  // none: valid
  };
  const Case cases[] = {
      {"valid", {{node({{1, {1}}}), node({}, {0})}, 1, 2}, nullptr},
      {"alphabet 0", {{node({})}, 0, 0}, "invalid domain header"},
      {"no nodes", {{}, 0, 2}, "invalid domain header"},
      {"start at the node count", {{node({})}, 1, 2}, "invalid domain header"},
      {"label at the alphabet before a later bad target", {{node({{2, {0}}}), node({{0, {5}}})}, 0, 2},
       "domain label outside alphabet"},
      {"label before a bad target of the same node", {{node({{2, {5}}}, {5})}, 0, 2}, "domain label outside alphabet"},
      {"bad target before a later bad label", {{node({{0, {5}}}), node({{2, {0}}})}, 0, 2},
       "domain transition outside state set"},
      {"bad epsilon target", {{node({{0, {0}}}, {1})}, 0, 2}, "domain transition outside state set"},
  };
  for (const Case& c : cases) {
    const auto checked = c.domain.validate();
    EXPECT_EQ(checked.has_value(), c.error == nullptr) << c.name;
    if (c.error != nullptr && !checked) EXPECT_EQ(checked.error(), c.error) << c.name;
  }
}

TEST(StackDomain, AcceptanceAndCoaccessibility) {
  // 0 -a-> {1, 2}; 1 -eps-> 3 (accepting); 2 -b-> 2; 4 accepting, isolated;
  // 5 isolated; 6 -eps-> 0; 3 -a-> 4.
  StackDomain d;
  d.alphabet = 3;
  d.nodes.resize(7);
  d.nodes[0].transitions = {{0, {1, 2}}};
  d.nodes[1].epsilon = {3};
  d.nodes[2].transitions = {{1, {2}}};
  d.nodes[3].accepting = true;
  d.nodes[3].transitions = {{0, {4}}};
  d.nodes[4].accepting = true;
  d.nodes[6].epsilon = {0};
  ASSERT_TRUE(d.validate().has_value());
  struct Case {
    std::uint32_t start;
    std::vector<std::uint32_t> word;
    bool accepted;
  };
  const Case cases[] = {
      {0, {}, false},     {0, {0}, true},       {0, {0, 0}, true},  {0, {0, 1}, false},
      {0, {0, 2}, false},  // no transition on 2, however many accepting nodes exist
      {0, {2, 0}, false}, {6, {0}, true},       {6, {}, false},     {3, {}, true},
      {1, {}, true},      {4, {0}, false},
  };
  for (const Case& c : cases) {
    d.start = c.start;
    EXPECT_EQ(d.accepts(c.word), c.accepted) << c.start << " " << c.word.size();
  }
  // 1 reaches 3 through epsilon only; 2 loops without reaching one; 5 has
  // no edges and is not accepting, 4 has none and is.
  EXPECT_EQ(d.coaccessible(), (std::vector<bool>{true, true, false, true, true, false, true}));
}

}  // namespace
}  // namespace quenlor::compiler::boundary_stack_support
