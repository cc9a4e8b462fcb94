// Test support: the inputs of one L1 build (a tokenizer, a vocabulary and
// the active terminals) and the build context over them.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "quenlor/terminal_dwa/flat_transition_cache.h"
#include "quenlor/terminal_dwa/l1_builder.h"

namespace quenlor::terminal_dwa::testing {

struct L1Fixture {
  lexer::Tokenizer tokenizer;
  vocab::Vocab vocab;
  std::vector<std::uint8_t> active;
  // `label` names the partition, which decides the builder's road.
  l1::BuildContext context(std::string label) const {
    l1::BuildContext c;
    c.label = std::move(label);
    c.tokenizer = &tokenizer;
    c.vocab = &vocab;
    c.num_terminals = static_cast<std::uint32_t>(active.size());
    c.active = active;
    return c;
  }
};

// The same with the tokenizer's flat table, which the context steps.
struct L1FlatFixture {
  L1Fixture f;
  SharedFlatTable flat;
  l1::BuildContext context(const std::string& label) const {
    l1::BuildContext c = f.context(label);
    c.flat = *flat;
    return c;
  }
};

}  // namespace quenlor::terminal_dwa::testing
