// Test helpers for structural pairs: the bounded-repeat terminals the proof
// checks synthesize, and the word-by-word comparison of a full state with
// its synthesized image.
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "automata_support.h"
#include "quenlor/lexer/dfa.h"
#include "quenlor/lexer/expr.h"
#include "quenlor/lexer/regex.h"
#include "quenlor/lexer/compile/pair/terminal_expression_pair.h"

namespace quenlor::lexer::testing {

// The bytes the pair tests' vocabulary uses, and pair inputs over them.
inline const std::vector<std::uint8_t> kPairBytes = {'a', 'b', 'c', 'p', 'q', 's', 't', 'x'};
inline TerminalExpressionPairInputs pair_inputs_for(std::uint64_t depth) {
  TerminalExpressionPairInputs in;
  in.depth = depth;
  in.relevant_bytes = kPairBytes;
  return in;
}

// prefix · [body]{min,max} · suffix (the suffix a regular expression).
inline Expr repeat_shape(const std::string& prefix, const std::string& body, std::uint64_t min, std::uint64_t max,
                         const std::string& suffix) {
  std::vector<Expr> items;
  if (!prefix.empty()) items.push_back(Expr::u8seq(prefix));
  items.push_back(Expr::repeat(Expr::u8class(base::U8Set::from_bytes(body)), min, max));
  if (!suffix.empty()) items.push_back(parse_regex(suffix, false));
  return Expr::seq(std::move(items));
}

// `rounds` random words of at most `depth` of the given bytes, read from
// full state i and synthesized state j, pass through the same (finalizers,
// futures) sets and die together.
inline void expect_reads_alike_from(const DFA& full, const DFA& synthesized, std::uint32_t i, std::uint32_t j,
                                    std::uint64_t depth, std::span<const std::uint8_t> bytes, std::mt19937& rng,
                                    int rounds, const std::string& name) {
  const auto observe = [](const DFA& dfa, std::uint32_t s) {
    return std::pair(members(dfa.states()[s].finalizers), members(dfa.states()[s].possible_future_group_ids));
  };
  std::uniform_int_distribution<std::size_t> pick(0, bytes.size() - 1);
  for (int round = 0; round < rounds; ++round) {
    std::optional<std::uint32_t> f = i;
    std::optional<std::uint32_t> s = j;
    std::string word;
    ASSERT_EQ(observe(full, *f), observe(synthesized, *s)) << name << " state " << i;
    for (std::uint64_t k = 0; k < depth; ++k) {
      const std::uint8_t b = bytes[pick(rng)];
      word += static_cast<char>(b);
      f = full.step(*f, b);
      s = synthesized.step(*s, b);
      ASSERT_EQ(f.has_value(), s.has_value()) << name << " state " << i << " word " << word;
      if (!f) break;
      ASSERT_EQ(observe(full, *f), observe(synthesized, *s)) << name << " state " << i << " word " << word;
    }
  }
}

}  // namespace quenlor::lexer::testing
