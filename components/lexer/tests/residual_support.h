// Test helpers for terminal residual coordinates: running a DFA from a state,
// and checking every coordinate of a tokenizer against the tokenizer itself.
#pragma once

#include <algorithm>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "automata_support.h"
#include "quenlor/lexer/dfa.h"
#include "quenlor/lexer/tokenizer/residual_coordinates.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"

namespace quenlor::lexer::testing {

inline std::shared_ptr<const std::vector<Expr>> shared_exprs(const std::vector<Expr>& exprs) {
  return std::make_shared<const std::vector<Expr>>(exprs);
}

// Whether the DFA, run from `state` over the input, ends accepting `group`.
inline bool dfa_accepts_from(const DFA& dfa, std::uint32_t state, std::uint32_t group, std::string_view input) {
  StateList current = dfa.epsilon_closure(std::span<const std::uint32_t>(&state, 1));
  for (char c : input) {
    std::vector<std::uint32_t> from(current.begin(), current.end());
    current = dfa.step_all(from, static_cast<std::uint8_t>(c));
  }
  for (std::uint32_t s : current) {
    if (dfa.states()[s].finalizers.contains(group)) return true;
  }
  return false;
}

// Every coordinate (state, terminal) -> q accepts exactly the continuations
// with which the tokenizer, from that state, accepts the terminal; a
// terminal without a coordinate is never accepted from that state.
inline void expect_coordinates_match(const Tokenizer& tokenizer, std::string_view alphabet, std::size_t max_len) {
  ASSERT_TRUE(tokenizer.terminal_residual_coordinates());
  const TerminalResidualCoordinates& table = *tokenizer.terminal_residual_coordinates();
  const DFA& dfa = tokenizer.dfa();
  ASSERT_EQ(table.row_count(), dfa.num_states());
  const std::vector<std::string> inputs = all_strings(alphabet, max_len);
  for (std::uint32_t s = 1; s < dfa.num_states(); ++s) {
    const auto row = table.row(s);
    for (std::uint32_t t = 0; t < tokenizer.num_terminals(); ++t) {
      auto it = std::find_if(row.begin(), row.end(), [&](const auto& e) { return e.first == t; });
      for (const std::string& w : inputs) {
        const bool expected = dfa_accepts_from(dfa, s, t, w);
        const bool got = it != row.end() && dfa_accepts_from(*(*table.terminal_dfas)[t], it->second,
                                                             (*table.terminal_groups)[t], w);
        ASSERT_EQ(got, expected) << "state " << s << " terminal " << t << " input \"" << w << "\"";
      }
    }
  }
}

}  // namespace quenlor::lexer::testing
