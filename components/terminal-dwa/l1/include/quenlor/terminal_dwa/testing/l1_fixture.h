// Test support: the inputs of one L1 build (a tokenizer, a vocabulary and
// the active terminals), the build context over them, a random one, and the
// brute-force reading a built DWA is checked against.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quenlor/artifact/equiv_types.h"
#include "quenlor/invariant/testing/thrown_message.h"
#include "quenlor/terminal_dwa/flat_transition_cache.h"
#include "quenlor/terminal_dwa/l1_builder.h"
#include "quenlor/terminal_dwa/testing/naive_readings.h"
#include "quenlor/weight/weight.h"

namespace quenlor::terminal_dwa::testing {

// The message of the abort `f` raises, or "" when it returns.
inline std::string abort_message(const std::function<void()>& f) { return test_support::thrown_message<Abort>(f, ""); }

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

// Terminals a{1,3}b and "ba" over `vocab`, with epsilon moves that bytes
// lead into: the states after "a" and "aa" close over each other and the
// state after "b" closes over state 0.
inline L1Fixture entered_epsilon_fixture(vocab::Vocab vocab) {
  using lexer::Expr;
  L1Fixture f{naive_test_tokenizer({Expr::seq({Expr::repeat(Expr::u8seq("a"), 1, 3), Expr::u8seq("b")}),
                                    Expr::u8seq("ba")},
                                   false),
              std::move(vocab), {1, 1}};
  lexer::DFA& dfa = f.tokenizer.dfa_mut();
  const std::uint32_t a1 = *f.tokenizer.step(0, 'a'), a2 = *f.tokenizer.step(a1, 'a');
  const std::uint32_t b = *f.tokenizer.step(0, 'b');
  dfa.add_epsilon_transition(a1, a2);
  dfa.add_epsilon_transition(a2, a1);
  dfa.add_epsilon_transition(b, 0);
  dfa.recompute_possible_futures();
  return f;
}

// A random grammar (an inactive terminal, now and then a repeated language
// or a long counter) over a random vocabulary, which now and then holds the
// empty token and repeated strings under distinct ids.
inline L1Fixture random_l1_fixture(std::uint32_t seed, bool epsilon) {
  RandomTerminalGrammar g = random_terminal_grammar(seed, seed % 3 == 0);
  if (seed % 4 == 1) g.exprs.push_back(g.exprs.front());
  if (seed % 3 == 2) {
    g.exprs.push_back(lexer::Expr::repeat(lexer::Expr::u8class(base::U8Set::from_bytes("ab;")), 1, 4 + seed % 7));
  }
  vocab::Vocab v = random_token_vocab(seed, 30);
  if (seed % 5 == 0 || seed % 7 == 3) {
    std::vector<std::pair<vocab::TokenId, std::string>> pairs;
    v.for_each([&](vocab::TokenId id, std::string_view bytes) { pairs.emplace_back(id, std::string(bytes)); });
    if (seed % 5 == 0) pairs.emplace_back(40, "");
    pairs.emplace_back(41, pairs.front().second);
    pairs.emplace_back(43, pairs.back().second);
    v = vocab::Vocab::create(std::move(pairs));
  }
  L1Fixture f{naive_test_tokenizer(g.exprs, epsilon), std::move(v), std::vector<std::uint8_t>(g.num_terminals(), 1)};
  f.active[seed % g.num_terminals()] = 0;
  return f;
}

// Brute force: the active terminals a match of `bytes` from raw state `s`
// can end.
inline std::set<std::uint32_t> brute_terminals(const L1Fixture& f, std::uint32_t s, std::string_view bytes) {
  std::set<std::uint32_t> want;
  for (std::uint32_t end : f.tokenizer.execute_from_state_end_only(bytes, s)) {
    for (std::uint32_t t : naive_terminals_of(f.tokenizer, {end}, true)) {
      if (f.active[t]) want.insert(t);
    }
  }
  return want;
}

// The terminals whose weight in `r` holds (class of raw state `s`, class of
// token `id`); none for a state the map leaves out.
inline std::set<std::uint32_t> observed_terminals(const dwa_merge::LocalIdMapTerminalDwa& r, std::uint32_t terminals,
                                                  std::uint32_t s, vocab::TokenId id) {
  std::set<std::uint32_t> out;
  const std::uint32_t c = r.id_map.tokenizer_states.original_to_internal.at(s);
  const std::uint32_t k = r.id_map.vocab_tokens.original_to_internal.at(id);
  if (c == artifact::kUnmapped) return out;
  for (std::uint32_t t = 0; t < terminals; ++t) {
    const std::int32_t word[1] = {static_cast<std::int32_t>(t)};
    const weight::Weight w = r.dwa.eval_word(word);
    if (w.is_full() || (!w.is_empty() && w.tokens_for_tsid(c).contains(k))) out.insert(t);
  }
  return out;
}

// Every (raw state, token) of `f` reads in `r` the terminals brute force
// finds; `where` names the case in a failure.
inline void expect_brute_force_readings(const L1Fixture& f, const dwa_merge::LocalIdMapTerminalDwa& r,
                                        const std::string& where) {
  const auto terminals = static_cast<std::uint32_t>(f.active.size());
  for (std::uint32_t s = 0; s < f.tokenizer.num_states(); ++s) {
    for (std::size_t k = 0; k < f.vocab.size(); ++k) {
      ASSERT_EQ(observed_terminals(r, terminals, s, f.vocab.entries().id_at(k)),
                brute_terminals(f, s, f.vocab.entries().bytes_at(k)))
          << where << " state " << s << " token " << k;
    }
  }
}

// The kernel tests' random inputs (seeds 0..39, with and without epsilon
// roots), each checked without and then with its flat table:
// `check(f, flat, seed, epsilon)`, `flat` empty the first time.
template <typename Check>
void for_each_random_l1_input(Check check) {
  for (bool epsilon : {false, true}) {
    for (std::uint32_t seed = 0; seed < 40; ++seed) {
      const L1Fixture f = random_l1_fixture(seed, epsilon);
      const SharedFlatTable flat = build_flat_transition_table(f.tokenizer);
      check(f, std::span<const std::uint32_t>(), seed, epsilon);
      check(f, std::span<const std::uint32_t>(*flat), seed, epsilon);
    }
  }
}

}  // namespace quenlor::terminal_dwa::testing
