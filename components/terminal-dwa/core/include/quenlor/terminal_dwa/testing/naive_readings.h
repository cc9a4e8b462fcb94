// Test support: brute-force readings of a token through a tokenizer, the
// reference the terminal-path and routing tests (and the terminal-DWA tests)
// compare with. Exponential in the token length; meant for tokens of a few
// bytes over small grammars.
//
// A reading of token w from raw state s splits w into non-empty lexemes
// u1..uk with terminals t1..tk: u1 is read from the closure of s, later
// lexemes from the closure of state 0; after ui (i < k) some state matches
// ti; after uk some state has tk matched or still possible; each t(i+1) is
// allowed after ti by the disallowed-follow relation given (pass the
// ignore-transparent one).
//
// A boundary witness (split, a, b) of w from s: a chain of lexemes as above
// read up to the split, its last one a complete lexeme of a; the rest of w
// starts a lexeme of b from state 0 (b matched after part of the rest, or
// still possible at its end); b allowed after a.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "quenlor/lexer/compile/plan/compile.h"
#include "quenlor/lexer/expr.h"
#include "quenlor/lexer/compile/partition/partitioned.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"
#include "quenlor/terminal_dwa/grammar_helpers.h"
#include "quenlor/vocab/vocab.h"

namespace quenlor::terminal_dwa::testing {

struct NaiveReading {
  std::vector<std::size_t> ends;          // end offset of each lexeme
  std::vector<std::uint32_t> terminals;   // its terminal
  bool operator<(const NaiveReading& o) const { return std::tie(ends, terminals) < std::tie(o.ends, o.terminals); }
  bool operator==(const NaiveReading&) const = default;
};

inline bool naive_allowed(const DisallowedFollows& disallowed, const std::vector<std::uint32_t>& chain,
                          std::uint32_t next) {
  if (chain.empty()) return true;
  auto it = disallowed.find(chain.back());
  return it == disallowed.end() || next >= it->second.len() || !it->second.contains(next);
}

inline std::vector<std::uint32_t> naive_terminals_of(const lexer::Tokenizer& tokenizer,
                                                     const lexer::StateList& set, bool with_futures) {
  std::set<std::uint32_t> out;
  for (std::uint32_t s : set) {
    for (std::uint64_t t : tokenizer.state_finalizers(s).iter()) out.insert(static_cast<std::uint32_t>(t));
    if (with_futures) {
      for (std::uint64_t t : tokenizer.state_futures(s).iter()) out.insert(static_cast<std::uint32_t>(t));
    }
  }
  return {out.begin(), out.end()};
}

// Every chain of complete lexemes from `pos` (first lexeme from `set`),
// handed to visit(end, chain_ends, chain_terminals) after each lexeme.
template <typename F>
void naive_lexeme_chains(const lexer::Tokenizer& tokenizer, std::string_view w, const DisallowedFollows& disallowed,
                         std::size_t pos, const lexer::StateList& start, std::vector<std::size_t>& ends,
                         std::vector<std::uint32_t>& terminals, F& visit) {
  lexer::StateList set = start;
  for (std::size_t i = pos; i < w.size(); ++i) {
    set = tokenizer.step_all(set, static_cast<std::uint8_t>(w[i]));
    if (set.empty()) return;
    for (std::uint32_t t : naive_terminals_of(tokenizer, set, false)) {
      if (!naive_allowed(disallowed, terminals, t)) continue;
      ends.push_back(i + 1);
      terminals.push_back(t);
      visit(ends, terminals);
      if (i + 1 < w.size()) {
        naive_lexeme_chains(tokenizer, w, disallowed, i + 1, tokenizer.execute_from_state_end_only(std::string_view(), 0),
                            ends, terminals, visit);
      }
      ends.pop_back();
      terminals.pop_back();
    }
  }
}

inline std::vector<NaiveReading> naive_token_readings(const lexer::Tokenizer& tokenizer, std::string_view w,
                                                      std::uint32_t state, const DisallowedFollows& disallowed) {
  std::set<NaiveReading> out;
  if (w.empty()) return {};
  std::vector<std::size_t> ends;
  std::vector<std::uint32_t> terminals;
  const lexer::StateList reset = tokenizer.execute_from_state_end_only(std::string_view(), 0);
  // The last lexeme may stop short of a match: read it separately.
  auto last_lexeme = [&](std::size_t pos, const lexer::StateList& start) {
    lexer::StateList set = start;
    for (std::size_t i = pos; i < w.size() && !set.empty(); ++i) set = tokenizer.step_all(set, static_cast<std::uint8_t>(w[i]));
    if (set.empty()) return;
    for (std::uint32_t t : naive_terminals_of(tokenizer, set, true)) {
      if (!naive_allowed(disallowed, terminals, t)) continue;
      NaiveReading reading{ends, terminals};
      reading.ends.push_back(w.size());
      reading.terminals.push_back(t);
      out.insert(std::move(reading));
    }
  };
  const lexer::StateList first = tokenizer.execute_from_state_end_only(std::string_view(), state);
  last_lexeme(0, first);
  auto visit = [&](const std::vector<std::size_t>& e, const std::vector<std::uint32_t>&) {
    if (e.back() < w.size()) last_lexeme(e.back(), reset);
  };
  naive_lexeme_chains(tokenizer, w, disallowed, 0, first, ends, terminals, visit);
  return {out.begin(), out.end()};
}

using NaiveWitness = std::tuple<std::size_t, std::uint32_t, std::uint32_t>;  // (split, a, b)

inline std::set<NaiveWitness> naive_boundary_witnesses(const lexer::Tokenizer& tokenizer, std::string_view w,
                                                       std::uint32_t state, const DisallowedFollows& disallowed) {
  std::set<NaiveWitness> out;
  std::vector<std::size_t> ends;
  std::vector<std::uint32_t> terminals;
  const lexer::StateList reset = tokenizer.execute_from_state_end_only(std::string_view(), 0);
  auto visit = [&](const std::vector<std::size_t>& e, const std::vector<std::uint32_t>& t) {
    const std::size_t split = e.back();
    if (split >= w.size()) return;
    std::set<std::uint32_t> started;
    lexer::StateList set = reset;
    for (std::size_t i = split; i < w.size(); ++i) {
      set = tokenizer.step_all(set, static_cast<std::uint8_t>(w[i]));
      if (set.empty()) break;
      for (std::uint32_t b : naive_terminals_of(tokenizer, set, i + 1 == w.size())) started.insert(b);
    }
    for (std::uint32_t b : started) {
      if (naive_allowed(disallowed, t, b)) out.emplace(split, t.back(), b);
    }
  };
  naive_lexeme_chains(tokenizer, w, disallowed, 0, tokenizer.execute_from_state_end_only(std::string_view(), state),
                      ends, terminals, visit);
  return out;
}

// The physical states reachable from state 0.
inline std::vector<std::uint32_t> naive_reachable_states(const lexer::Tokenizer& tokenizer) {
  std::vector<std::uint8_t> seen(tokenizer.num_states(), 0);
  std::vector<std::uint32_t> stack{0}, out;
  if (tokenizer.num_states() == 0) return out;
  seen[0] = 1;
  while (!stack.empty()) {
    const std::uint32_t s = stack.back();
    stack.pop_back();
    out.push_back(s);
    auto push = [&](std::uint32_t u) {
      if (u < seen.size() && !seen[u]) {
        seen[u] = 1;
        stack.push_back(u);
      }
    };
    for (std::uint32_t u : tokenizer.physical_epsilon_targets(s)) push(u);
    lexer::TokenizerTransitionsIter it = tokenizer.transitions_from(s);
    while (std::optional<lexer::CharTransition> tr = it.next()) push(tr->target);
  }
  std::sort(out.begin(), out.end());
  return out;
}


// A small random grammar's lexical side: literal, class and repeat
// terminals over "abc;", maybe an ignore terminal of blanks (the last one),
// random disallowed pairs, already made ignore-transparent.
struct RandomTerminalGrammar {
  std::vector<lexer::Expr> exprs;
  std::optional<std::uint32_t> ignore;
  DisallowedFollows disallowed;
  std::uint32_t num_terminals() const { return static_cast<std::uint32_t>(exprs.size()); }
};

inline RandomTerminalGrammar random_terminal_grammar(std::uint32_t seed, bool literals_only) {
  std::mt19937 rng(seed);
  auto pick = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
  const std::string alphabet = "abc;";
  auto literal = [&] {
    std::string text;
    for (std::uint32_t i = 0, n = 1 + pick(3); i < n; ++i) text += alphabet[pick(4)];
    return lexer::Expr::u8seq(text);
  };
  auto byte_class = [&] {
    base::U8Set set;
    for (std::uint32_t i = 0, n = 1 + pick(3); i < n; ++i) set.insert(static_cast<std::uint8_t>(alphabet[pick(4)]));
    return lexer::Expr::u8class(set);
  };
  RandomTerminalGrammar g;
  const std::uint32_t n = 2 + pick(4);
  for (std::uint32_t t = 0; t < n; ++t) {
    const std::uint32_t kind = literals_only ? 0 : pick(4);
    if (kind == 0) {
      g.exprs.push_back(pick(3) == 0 ? lexer::Expr::choice({literal(), literal()}) : literal());
    } else if (kind == 1) {
      g.exprs.push_back(byte_class());
    } else if (kind == 2) {
      g.exprs.push_back(lexer::Expr::repeat(byte_class(), 1, std::nullopt));
    } else {
      g.exprs.push_back(lexer::Expr::seq({literal(), lexer::Expr::repeat(byte_class(), 0, 2)}));
    }
  }
  if (pick(2) == 0) {
    g.ignore = static_cast<std::uint32_t>(g.exprs.size());
    g.exprs.push_back(literals_only ? lexer::Expr::u8seq(" ")
                                    : lexer::Expr::repeat(lexer::Expr::u8class(base::U8Set::from_bytes(" ")), 1, std::nullopt));
  }
  const std::uint32_t total = g.num_terminals();
  DisallowedFollows raw;
  for (std::uint32_t i = 0, pairs = pick(2 * total); i < pairs; ++i) {
    const std::uint32_t a = pick(total), b = pick(total);
    auto [it, inserted] = raw.try_emplace(a, base::BitSet(total));
    it->second.set(b);
  }
  g.disallowed = ignore_transparent_disallowed_follows(raw, g.ignore);
  return g;
}

// Tokens of 1..6 bytes over "abc; x" (x occurs in no terminal).
inline vocab::Vocab random_token_vocab(std::uint32_t seed, std::uint32_t tokens) {
  std::mt19937 rng(seed * 7919u + 1);
  const std::string alphabet = "abc; x";
  std::vector<std::pair<vocab::TokenId, std::string>> pairs;
  for (std::uint32_t id = 0; id < tokens; ++id) {
    std::string text;
    for (std::uint32_t i = 0, n = 1 + rng() % 6; i < n; ++i) text += alphabet[rng() % alphabet.size()];
    pairs.emplace_back(id, std::move(text));
  }
  return vocab::Vocab::create(std::move(pairs));
}

// The grouped DFA of the expressions, or the partitioned tokenizer whose
// components hang under an epsilon root.
inline lexer::Tokenizer naive_test_tokenizer(const std::vector<lexer::Expr>& exprs, bool epsilon) {
  auto shared = std::make_shared<const std::vector<lexer::Expr>>(exprs);
  const auto n = static_cast<std::uint32_t>(exprs.size());
  if (!epsilon) return lexer::build_regex(exprs).into_tokenizer(n, shared);
  // Two components (even and odd terminals), so that a component holds a
  // product of several terminals.
  std::vector<std::uint32_t> ids(n);
  for (std::uint32_t i = 0; i < n; ++i) ids[i] = i % 2;
  lexer::Tokenizer tokenizer = lexer::build_exact_partitioned_runtime_tokenizer(
      exprs, std::nullopt, ids, lexer::ResidualIsolationClasses(n, std::nullopt));
  tokenizer.set_exprs(shared);
  return tokenizer;
}

// The flat table the routing reads: state * 256 + byte.
inline std::vector<std::uint32_t> naive_flat_table(const lexer::Tokenizer& tokenizer) {
  std::vector<std::uint32_t> flat(static_cast<std::size_t>(tokenizer.num_states()) * 256);
  for (std::uint32_t s = 0; s < tokenizer.num_states(); ++s) {
    tokenizer.fill_transition_row(s, std::span<std::uint32_t, 256>(flat.data() + std::size_t{s} * 256, 256));
  }
  return flat;
}

// Token ids 0.. in list order.
inline vocab::Vocab vocab_of_tokens(std::vector<std::string> tokens) {
  std::vector<std::pair<vocab::TokenId, std::string>> pairs;
  for (std::size_t i = 0; i < tokens.size(); ++i) pairs.emplace_back(static_cast<vocab::TokenId>(i), tokens[i]);
  return vocab::Vocab::create(std::move(pairs));
}

}  // namespace quenlor::terminal_dwa::testing
