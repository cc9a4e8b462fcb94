// Test helpers for the compile pipeline: a reference matcher that also knows
// intersections and exclusions (at any depth), a per-group comparison of a
// grouped DFA against it on enumerated strings, scoped environment switches,
// and exception-message capture.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "quenlor/lexer/settings.h"
#include "automata_support.h"
#include "quenlor/invariant/testing/captured_lines.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "quenlor/invariant/testing/thrown_message.h"
#include "quenlor/lexer/dfa.h"
#include "quenlor/lexer/expr.h"
#include "quenlor/lexer/compile/partition/partitioned.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"

namespace quenlor::lexer::testing {

// Every group g of the DFA accepts exactly the strings exprs[g] matches, on
// all strings over the alphabet up to max_len.
inline void expect_groups_match(const DFA& dfa, const std::vector<Expr>& exprs, std::string_view alphabet,
                                std::size_t max_len) {
  for (const std::string& s : all_strings(alphabet, max_len)) {
    std::vector<std::uint32_t> expected;
    for (std::uint32_t g = 0; g < exprs.size(); ++g) {
      if (expr_matches(exprs[g], s)) expected.push_back(g);
    }
    ASSERT_EQ(dfa_groups(dfa, s), expected) << "input \"" << s << "\"";
  }
}

// Sets (or unsets) a variable for one scope; the lexer's entries read it
// where they start.
using test_support::ScopedEnv;

// The message of the exception `work` raises, or "<no exception>".
using test_support::thrown_message;

// The tokens the tokenizer reads from the start of `text`: (terminal, width), repeats dropped.
inline std::vector<std::pair<std::uint32_t, std::uint64_t>> lex(const Tokenizer& tokenizer, std::string_view text) {
  std::vector<std::pair<std::uint32_t, std::uint64_t>> out;
  for (const TokenizerMatch& m : tokenizer.execute_from_state(text, 0).matches) out.emplace_back(m.id, m.width);
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// The reference for `lex` from state 0 of a tokenizer of `exprs` in that id
// order: per terminal that matches a non-empty prefix of `text`, the longest
// one (empty matches are not lexemes: nullable starts are drained).
inline std::vector<std::pair<std::uint32_t, std::uint64_t>> reference_lexemes(const std::vector<Expr>& exprs,
                                                                             std::string_view text) {
  std::vector<std::pair<std::uint32_t, std::uint64_t>> out;
  for (std::uint32_t g = 0; g < exprs.size(); ++g) {
    for (std::size_t w = text.size(); w > 0; --w) {
      if (expr_matches(exprs[g], text.substr(0, w))) {
        out.emplace_back(g, w);
        break;
      }
    }
  }
  return out;
}

// The tokenizer of `exprs` under the exact partitioned build, terminal i
// with id `ids[i]`, no terminal in an isolation class.
inline Tokenizer exact_partitioned_tokenizer(const std::vector<Expr>& exprs, const std::vector<std::uint32_t>& ids) {
  return build_exact_partitioned_runtime_tokenizer(exprs, std::nullopt, ids, ResidualIsolationClasses(exprs.size()));
}

// What `work` writes to stderr with the tokenizer's timing profile on.
inline std::string profile_of(const std::function<void()>& work) {
  ScopedEnv profile("QUENLOR_PROFILE_TOKENIZER_TIMING", "");
  return test_support::stderr_of(work);
}

}  // namespace quenlor::lexer::testing
