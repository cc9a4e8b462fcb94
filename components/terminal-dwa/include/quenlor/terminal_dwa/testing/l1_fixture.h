// Test support: the inputs of one L1 build (a tokenizer, a vocabulary and
// the active terminals) and the build context over them.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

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

}  // namespace quenlor::terminal_dwa::testing
