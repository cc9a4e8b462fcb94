// Small stack templates the tests build programs from.
#pragma once

#include <cstdint>

#include "template_parser/definition.h"

namespace quenlor::template_parser::test_templates {

// Pushes `symbol` (through a POP-to-PUSH link from the empty POP start).
inline StackTemplate pushes(std::uint32_t symbol) {
  StackTemplate t = StackTemplate::reject();
  t.push.states.resize(2);
  t.push.states[0].transitions.push_back({StackLabel::of_symbol(symbol), 1});
  t.push.states[1].accepting = true;
  t.pop_to_push = {0};
  return t;
}

// Pops `symbol`.
inline StackTemplate pops(std::uint32_t symbol) {
  StackTemplate t = StackTemplate::reject();
  t.pop.states.resize(2);
  t.pop.states[0].transitions.push_back({StackLabel::of_symbol(symbol), 1});
  t.pop.states[1].accepting = true;
  return t;
}

// Balanced brackets: "(" pushes 1, ")" pops 1, a word is the identity; the
// completion pops the initial symbol 0.
inline ParserDefinition brackets() {
  ParserDefinition d;
  d.stack_symbol_count = 2;
  d.terminals = {pushes(1), pops(1), StackTemplate::identity()};
  d.completion = pops(0);
  return d;
}

}  // namespace quenlor::template_parser::test_templates
