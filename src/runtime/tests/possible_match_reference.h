// The brute-force possible matches the tests compare the engine against:
// the tokens whose bytes, read from one lexer state, pass through a state
// that matches a terminal.
#pragma once

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "quenlor/lexer/tokenizer/tokenizer.h"

namespace quenlor::runtime::test_reference {

// The ids of `tokens` that match `terminal` on some prefix read from
// `state`, following the epsilon-closed set of lexer states byte by byte.
inline std::set<std::uint32_t> brute_force_possible_matches(
    const lexer::Tokenizer& lexer, const std::vector<std::pair<std::uint32_t, std::string>>& tokens,
    std::uint32_t state, std::uint32_t terminal) {
  std::set<std::uint32_t> out;
  for (const auto& [id, text] : tokens) {
    std::vector<std::uint32_t> at = lexer.singleton_epsilon_closure(state);
    for (char byte : text) {
      const auto next = lexer.step_all(at, static_cast<std::uint8_t>(byte));
      at.assign(next.begin(), next.end());
      if (at.empty()) break;
      const bool matched = std::any_of(at.begin(), at.end(), [&](std::uint32_t s) {
        const auto m = lexer.matched_terminals_slice(s);
        return std::find(m.begin(), m.end(), terminal) != m.end();
      });
      if (matched) {
        out.insert(id);
        break;
      }
    }
  }
  return out;
}

}  // namespace quenlor::runtime::test_reference
