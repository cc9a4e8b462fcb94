// A tokenizer as the fast-transition builders read it: its states, their
// byte rows, matched and possible terminals. Borrows the tokenizer.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "quenlor/base/bitset.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"

namespace quenlor::runtime::artifact {

struct TokenizerRows {
  const lexer::Tokenizer* tokenizer;
  std::uint32_t num_states() const { return tokenizer->num_states(); }
  bool has_virtual_runtime() const { return tokenizer->has_virtual_runtime(); }
  bool has_epsilon_transitions() const { return tokenizer->has_epsilon_transitions(); }
  std::vector<std::pair<std::uint8_t, std::uint32_t>> transitions_from(std::uint32_t state) const {
    std::vector<std::pair<std::uint8_t, std::uint32_t>> out;
    lexer::TokenizerTransitionsIter it = tokenizer->transitions_from(state);
    out.reserve(it.remaining());
    while (std::optional<lexer::CharTransition> c = it.next()) out.emplace_back(c->byte, c->target);
    return out;
  }
  std::span<const std::uint32_t> matched_terminals_slice(std::uint32_t state) const {
    return tokenizer->matched_terminals_slice(state);
  }
  base::BitSet possible_future_terminals(std::uint32_t state) const {
    return tokenizer->possible_future_terminals(state);
  }
  std::uint32_t get_transition(std::uint32_t state, std::uint8_t byte) const {
    return tokenizer->get_transition(state, byte);
  }
};

}  // namespace quenlor::runtime::artifact
