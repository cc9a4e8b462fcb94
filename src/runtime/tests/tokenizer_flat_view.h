// A tokenizer as the fast-transition builders read it, for the walk tests.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "quenlor/lexer/tokenizer/tokenizer.h"

namespace quenlor::runtime::testing {

struct TokenizerFlatView {
  const lexer::Tokenizer* t;
  std::uint32_t num_states() const { return t->num_states(); }
  bool has_virtual_runtime() const { return false; }
  bool has_epsilon_transitions() const { return t->has_epsilon_transitions(); }
  std::vector<std::pair<std::uint8_t, std::uint32_t>> transitions_from(std::uint32_t s) const {
    std::vector<std::pair<std::uint8_t, std::uint32_t>> out;
    lexer::TokenizerTransitionsIter it = t->transitions_from(s);
    while (std::optional<lexer::CharTransition> c = it.next()) out.emplace_back(c->byte, c->target);
    return out;
  }
  std::span<const std::uint32_t> matched_terminals_slice(std::uint32_t s) const {
    return t->matched_terminals_slice(s);
  }
  base::BitSet possible_future_terminals(std::uint32_t s) const { return t->possible_future_terminals(s); }
};

}  // namespace quenlor::runtime::testing
