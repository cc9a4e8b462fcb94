// Small stack templates the tests build programs from.
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <set>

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

// Random templates over `symbols` local symbols: forward edges only, POP
// defaults now and then.
inline StackTemplate random_template(std::mt19937& rng, std::uint32_t symbols) {
  const auto phase = [&](bool push, std::size_t n) {
    StackDfa d;
    d.states.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      d.states[i].accepting = rng() % 3 == 0;
      std::set<std::uint32_t> used;
      for (std::size_t j = i + 1; j < n; ++j) {
        const std::uint32_t symbol = rng() % symbols;
        if (rng() % 2 == 0 || !used.insert(symbol).second) continue;
        d.states[i].transitions.push_back({StackLabel::of_symbol(symbol), static_cast<std::uint32_t>(j)});
      }
      if (!push && i + 1 < n && rng() % 2 == 0) {
        d.states[i].transitions.push_back({StackLabel::any_other(), static_cast<std::uint32_t>(i + 1)});
      }
    }
    return d;
  };
  auto link = [&](std::size_t n) {
    return rng() % 2 ? std::optional<std::uint32_t>(rng() % n) : std::nullopt;
  };
  StackTemplate t;
  t.pop = phase(false, 1 + rng() % 3);
  t.read = phase(true, 1 + rng() % 3);
  t.push = phase(true, 1 + rng() % 3);
  for (std::size_t i = 0; i < t.pop.states.size(); ++i) {
    t.pop_to_read.push_back(link(t.read.states.size()));
    t.pop_to_push.push_back(link(t.push.states.size()));
  }
  for (std::size_t i = 0; i < t.read.states.size(); ++i) t.read_to_push.push_back(link(t.push.states.size()));
  return t;
}

}  // namespace quenlor::template_parser::test_templates
