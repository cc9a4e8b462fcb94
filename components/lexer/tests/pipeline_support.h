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

#include "automata/lexer/switches.h"
#include "automata_support.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "quenlor/lexer/dfa.h"
#include "quenlor/lexer/expr.h"
#include "quenlor/lexer/partitioned.h"
#include "quenlor/lexer/tokenizer.h"

namespace quenlor::lexer::testing {

// End positions of matches from `from`, set operations included.
inline std::set<std::size_t> ref_ends(const Expr& expr, std::string_view s, std::size_t from) {
  if (const auto* inter = expr.as<Expr::Intersect>()) {
    std::set<std::size_t> out;
    for (std::size_t end : ref_ends(*inter->expr, s, from)) {
      if (ref_ends(*inter->intersect, s.substr(0, end), from).contains(end)) out.insert(end);
    }
    return out;
  }
  if (const auto* excl = expr.as<Expr::Exclude>()) {
    std::set<std::size_t> out;
    for (std::size_t end : ref_ends(*excl->expr, s, from)) {
      if (!ref_ends(*excl->exclude, s.substr(0, end), from).contains(end)) out.insert(end);
    }
    return out;
  }
  auto step_all = [&](const Expr& item, const std::set<std::size_t>& starts) {
    std::set<std::size_t> next;
    for (std::size_t p : starts) {
      auto ends = ref_ends(item, s, p);
      next.insert(ends.begin(), ends.end());
    }
    return next;
  };
  if (const auto* seq = expr.as<Expr::Seq>()) {
    std::set<std::size_t> current{from};
    for (const Expr& item : seq->items) current = step_all(item, current);
    return current;
  }
  if (const auto* choice = expr.as<Expr::Choice>()) {
    std::set<std::size_t> out;
    for (const Expr& item : choice->items) {
      auto ends = ref_ends(item, s, from);
      out.insert(ends.begin(), ends.end());
    }
    return out;
  }
  if (const auto* repeat = expr.as<Expr::Repeat>()) {
    if (repeat->max && *repeat->max < repeat->min) return {};
    const std::uint64_t cap = repeat->min + s.size() + 2;
    const std::uint64_t rounds = repeat->max ? std::min(*repeat->max, cap) : cap;
    std::set<std::size_t> current{from}, out;
    for (std::uint64_t count = 0;; ++count) {
      if (count >= repeat->min) out.insert(current.begin(), current.end());
      if (count == rounds || current.empty()) break;
      current = step_all(*repeat->expr, current);
    }
    return out;
  }
  if (const auto* shared = expr.as<Expr::Shared>()) return ref_ends(*shared->expr, s, from);
  return expr_ends(expr, s, from);
}

inline bool ref_matches(const Expr& expr, std::string_view s) { return ref_ends(expr, s, 0).contains(s.size()); }

// Every group g of the DFA accepts exactly the strings exprs[g] matches, on
// all strings over the alphabet up to max_len.
inline void expect_groups_match(const DFA& dfa, const std::vector<Expr>& exprs, std::string_view alphabet,
                                std::size_t max_len) {
  for (const std::string& s : all_strings(alphabet, max_len)) {
    std::vector<std::uint32_t> expected;
    for (std::uint32_t g = 0; g < exprs.size(); ++g) {
      if (ref_matches(exprs[g], s)) expected.push_back(g);
    }
    ASSERT_EQ(dfa_groups(dfa, s), expected) << "input \"" << s << "\"";
  }
}

// Sets (or unsets) a variable for one scope; the lexer's entries read it
// where they start.
using test_support::ScopedEnv;

// The message of the exception `work` raises, or "<no exception>".
template <typename E = std::exception>
std::string thrown_message(const std::function<void()>& work) {
  try {
    work();
  } catch (const E& e) {
    return e.what();
  }
  return "<no exception>";
}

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
  ::testing::internal::CaptureStderr();
  work();
  return ::testing::internal::GetCapturedStderr();
}

}  // namespace quenlor::lexer::testing
