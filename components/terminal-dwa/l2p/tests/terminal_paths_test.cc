#include "quenlor/terminal_dwa/terminal_paths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>

#include "quenlor/invariant/testing/scoped_env.h"
#include "quenlor/terminal_dwa/classify_bytesets.h"
#include "quenlor/terminal_dwa/classify_vocab.h"
#include "quenlor/terminal_dwa/l2p_routing.h"
#include "quenlor/terminal_dwa/l2p_settings.h"
#include "quenlor/terminal_dwa/testing/naive_readings.h"

namespace quenlor::terminal_dwa {
namespace {

using base::BitSet;
using lexer::Expr;
using lexer::Tokenizer;
using base::U8Set;
using test_support::ScopedEnv;

TEST(ClassifyVocab, FactsAndPairIndexAgainstTokens) {
  using namespace quenlor::terminal_dwa::testing;
  const vocab::Vocab vocab = vocab_of_tokens({"aaa", "ab", "b", "", "ba", "xaab"});
  const auto facts = vocab_classification_facts(vocab);
  EXPECT_EQ(facts->present_bytes, U8Set::from_bytes("abx"));
  EXPECT_EQ(facts->successor_bytes['a'], U8Set::from_bytes("ab"));
  EXPECT_EQ(facts->successor_bytes['b'], U8Set::from_bytes("a"));
  EXPECT_EQ(facts->successor_bytes['x'], U8Set::from_bytes("a"));
  EXPECT_EQ(vocab_classification_facts(vocab), facts);  // cached

  const auto index = vocab_adjacent_pair_index(vocab);
  ASSERT_EQ(index->pair_offsets.size(), 65537u);
  EXPECT_EQ(index->total_splits, 2u + 1 + 0 + 0 + 1 + 3);
  EXPECT_EQ(index->pair_offsets.back(), index->total_splits);
  // Every occurrence names its pair, grouped by key, and every split occurs once.
  std::set<std::uint64_t> global;
  for (std::uint32_t key = 0; key < 65536; ++key) {
    for (std::uint32_t p = index->pair_offsets[key]; p < index->pair_offsets[key + 1]; ++p) {
      const std::size_t entry = index->pair_entries[p] >> 32, j = index->pair_entries[p] & 0xFFFFFFFF;
      const std::string_view bytes = index->entry(entry);
      EXPECT_EQ(static_cast<std::uint8_t>(bytes[j]) * 256u + static_cast<std::uint8_t>(bytes[j + 1]), key);
      global.insert(index->split_offsets[entry] + j);
    }
  }
  EXPECT_EQ(global.size(), index->total_splits);

  std::array<U8Set, 256> pairs{};
  pairs['a'].insert('a');
  EXPECT_EQ(vocab_tokens_with_adjacent_pairs(vocab, pairs), (std::vector<std::uint32_t>{0, 5}));  // "aaa" once
  pairs = {};
  pairs['b'].insert('b');
  EXPECT_TRUE(vocab_tokens_with_adjacent_pairs(vocab, pairs).empty());
  pairs = {};
  for (int a = 0; a < 256; ++a) pairs[a] = U8Set::all();  // dense: every token with a split
  EXPECT_EQ(vocab_tokens_with_adjacent_pairs(vocab, pairs), (std::vector<std::uint32_t>{0, 1, 4, 5}));

  const vocab::Vocab empty = vocab_of_tokens({});
  EXPECT_EQ(vocab_adjacent_pair_index(empty)->total_splits, 0u);
  EXPECT_TRUE(vocab_tokens_with_adjacent_pairs(empty, pairs).empty());
  EXPECT_TRUE(vocab_classification_facts(empty)->present_bytes.is_empty());
}

// The index built by runs of entries in parallel equals the one a single
// stable sort of every split by pair key gives, with and without the pool:
// 70,000 tokens make several runs, a four-letter alphabet puts each key's
// occurrences in all of them, and empty and one-byte tokens have no splits.
TEST(ClassifyVocab, PairIndexByRunsMatchesOneSortedPass) {
  using namespace quenlor::terminal_dwa::testing;
  std::mt19937 rng(7);
  std::vector<std::string> tokens;
  for (int i = 0; i < 70000; ++i) {
    std::string t;
    for (int k = static_cast<int>(rng() % 9); k > 0; --k) t.push_back("ab\xff\n"[rng() % 4]);
    tokens.push_back(t);
  }
  for (const char* serial : {static_cast<const char*>(nullptr), "1"}) {
    ScopedEnv env("QUENLOR_DISABLE_MACRO_PARALLELISM", serial);
    const vocab::Vocab vocab = vocab_of_tokens(tokens);
    const auto index = vocab_adjacent_pair_index(vocab);
    std::vector<std::pair<std::uint32_t, std::uint64_t>> splits;
    std::string bytes;
    std::vector<std::uint32_t> byte_offsets{0};
    std::vector<std::uint64_t> split_offsets{0};
    for (std::size_t e = 0; e < tokens.size(); ++e) {
      const std::string& t = tokens[e];
      for (std::size_t j = 0; j + 1 < t.size(); ++j) {
        splits.emplace_back(static_cast<std::uint8_t>(t[j]) * 256u + static_cast<std::uint8_t>(t[j + 1]),
                            (static_cast<std::uint64_t>(e) << 32) | j);
      }
      bytes += t;
      byte_offsets.push_back(static_cast<std::uint32_t>(bytes.size()));
      split_offsets.push_back(splits.size());
    }
    std::stable_sort(splits.begin(), splits.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    std::vector<std::uint32_t> pair_offsets(65537, 0);
    for (const auto& [key, entry] : splits) ++pair_offsets[key + 1];
    for (std::size_t k = 0; k < 65536; ++k) pair_offsets[k + 1] += pair_offsets[k];
    std::vector<std::uint64_t> pair_entries;
    for (const auto& [key, entry] : splits) pair_entries.push_back(entry);
    EXPECT_EQ(index->entry_bytes, bytes);
    EXPECT_EQ(index->entry_byte_offsets, byte_offsets);
    EXPECT_EQ(index->split_offsets, split_offsets);
    EXPECT_EQ(index->total_splits, splits.size());
    EXPECT_EQ(index->pair_offsets, pair_offsets);
    EXPECT_EQ(index->pair_entries, pair_entries);
  }
}

TEST(ClassifyBytesets, TablesAgainstTokenizer) {
  using namespace quenlor::terminal_dwa::testing;
  for (bool epsilon : {false, true}) {
    for (std::uint32_t seed = 0; seed < 6; ++seed) {
      const RandomTerminalGrammar g = random_terminal_grammar(seed, false);
      const Tokenizer tokenizer = naive_test_tokenizer(g.exprs, epsilon);
      const std::uint32_t T = g.num_terminals();
      const SharedClassifyBytesets b = SharedClassifyBytesets::build(tokenizer, T);
      const std::uint32_t S = tokenizer.num_states();
      ASSERT_EQ(b.num_states, S);
      EXPECT_EQ(b.reverse_transitions_by_byte.empty(), epsilon);
      std::vector<U8Set> bytes(T), first(T), last(T);
      std::array<ByteTransitions, 256> by_byte;
      for (std::uint32_t s = 0; s < S; ++s) {
        for (std::uint32_t c = 0; c < 256; ++c) {
          const std::uint32_t target = tokenizer.get_transition(s, static_cast<std::uint8_t>(c));
          ASSERT_EQ(b.dense_step(s, static_cast<std::uint8_t>(c)), target);
          if (target == lexer::NO_TRANSITION) continue;
          by_byte[c].emplace_back(s, target);
          const lexer::StateList closure = tokenizer.execute_from_state_end_only(std::string_view(), target);
          for (std::uint32_t t : naive_terminals_of(tokenizer, closure, true)) bytes[t].insert(c);
          for (std::uint32_t t : naive_terminals_of(tokenizer, closure, false)) last[t].insert(c);
        }
        const lexer::StateList closure = tokenizer.execute_from_state_end_only(std::string_view(), s);
        const bool accepts = !naive_terminals_of(tokenizer, closure, false).empty();
        EXPECT_EQ(b.state_accepts[s] != 0, accepts);
        for (std::uint32_t t = 0; t < T; ++t) {
          const auto& list = (*b.terminal_matching_states)[t];
          const std::vector<std::uint32_t> matched = naive_terminals_of(tokenizer, closure, false);
          EXPECT_EQ(std::binary_search(list.begin(), list.end(), s),
                    std::find(matched.begin(), matched.end(), t) != matched.end());
        }
      }
      const lexer::StateList initial = tokenizer.execute_from_state_end_only(std::string_view(), 0);
      for (std::uint32_t c = 0; c < 256; ++c) {
        for (std::uint32_t t : naive_terminals_of(tokenizer, tokenizer.step_all(initial, static_cast<std::uint8_t>(c)), true)) {
          first[t].insert(c);
        }
      }
      EXPECT_EQ(b.terminal_bytes, bytes);
      EXPECT_EQ(b.terminal_first_bytes, first);
      EXPECT_EQ(b.terminal_last_bytes, last);
      EXPECT_EQ(b.transitions_by_byte, by_byte);  // sources ascending
      // Reverse transitions group every (source, target) of the byte.
      for (std::size_t c = 0; c < b.reverse_transitions_by_byte.size(); ++c) {
        const ReverseByteTransitions& rev = b.reverse_transitions_by_byte[c];
        using Pairs = std::multiset<std::pair<std::uint32_t, std::uint32_t>>;
        Pairs seen;
        for (std::size_t i = 0; i < rev.targets.size(); ++i) {
          for (std::uint32_t k = rev.offsets[i]; k < rev.offsets[i + 1]; ++k) seen.emplace(rev.sources[k], rev.targets[i]);
        }
        EXPECT_EQ(seen, Pairs(b.transitions_by_byte[c].begin(), b.transitions_by_byte[c].end()));
      }
    }
  }
  // One transition on a byte: one target, offsets [0, 1]; none: empty lists.
  const auto rev = build_reverse_transitions_by_byte(std::vector<ByteTransitions>{{{2, 1}}, {}}, 3);
  EXPECT_EQ(rev[0].targets, (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(rev[0].offsets, (std::vector<std::uint32_t>{0, 1}));
  EXPECT_EQ(rev[0].sources, (std::vector<std::uint32_t>{2}));
  EXPECT_TRUE(rev[1].targets.empty() && rev[1].offsets.empty() && rev[1].sources.empty());
  // A one-byte lexeme's byte is in all three sets; a terminal without states
  // has three empty sets.
  const SharedClassifyBytesets ab = SharedClassifyBytesets::build(naive_test_tokenizer({Expr::u8seq("a")}, false), 2);
  EXPECT_EQ(ab.terminal_bytes[0], U8Set::from_bytes("a"));
  EXPECT_EQ(ab.terminal_first_bytes[0], U8Set::from_bytes("a"));
  EXPECT_EQ(ab.terminal_last_bytes[0], U8Set::from_bytes("a"));
  EXPECT_TRUE(ab.terminal_bytes[1].is_empty() && ab.terminal_first_bytes[1].is_empty() &&
              ab.terminal_last_bytes[1].is_empty());
  // No terminals: zero-word rows, the transitions still tabled.
  const Tokenizer one = naive_test_tokenizer({Expr::u8seq("ab")}, false);
  const SharedClassifyBytesets none = SharedClassifyBytesets::build(one, 0);
  EXPECT_EQ(none.words_per_terminal_set, 0u);
  EXPECT_TRUE(none.terminal_bytes.empty());
  EXPECT_NE(none.dense_step(0, 'a'), lexer::NO_TRANSITION);
}

TEST(FiniteLiteralStrings, Limits) {
  auto lits = [](const std::string& chars) {
    std::vector<Expr> items;
    for (char c : chars) items.push_back(Expr::u8seq(std::string(1, c)));
    return Expr::choice(std::move(items));
  };
  std::string c300;
  for (int i = 0; i < 300; ++i) c300 += static_cast<char>(i % 256);
  std::vector<Expr> many;
  for (int i = 0; i < 300; ++i) many.push_back(Expr::u8seq(std::string(1, static_cast<char>('a' + i % 26)) + std::to_string(i)));
  struct Case {
    const char* name;
    Expr expr;
    std::optional<std::size_t> size;
  };
  const std::vector<Case> cases = {
      {"300 one-byte literals", Expr::choice(std::move(many)), std::nullopt},
      {"16 x 16", Expr::seq({lits("abcdefghijklmnop"), lits("ABCDEFGHIJKLMNOP")}), 256},
      {"17 x 16", Expr::seq({lits("abcdefghijklmnopq"), lits("ABCDEFGHIJKLMNOP")}), std::nullopt},
      {"empty literal", Expr::u8seq(""), std::nullopt},
      {"choice with epsilon", Expr::choice({Expr::u8seq("a"), Expr::epsilon()}), std::nullopt},
      {"finite repeat", Expr::seq({Expr::u8seq("a"), Expr::repeat(Expr::u8seq("b"), 1, 2)}), std::nullopt},
      {"class", Expr::u8class(U8Set::from_bytes("ab")), std::nullopt},
      {"shared, repeats folded", Expr::shared(Expr::choice({Expr::u8seq("ab"), Expr::u8seq("ab"), Expr::u8seq("c")})), 2},
      {"empty seq then literal", Expr::seq({Expr::seq({}), Expr::u8seq("x")}), 1},
  };
  for (const Case& c : cases) {
    const auto got = collect_finite_literal_strings(c.expr);
    EXPECT_EQ(got.has_value(), c.size.has_value()) << c.name;
    if (got && c.size) EXPECT_EQ(got->size(), *c.size) << c.name;
  }
  EXPECT_EQ(collect_finite_literal_strings(Expr::seq({lits("ba"), lits("c")})), (std::vector<std::string>{"ac", "bc"}));
}

TEST(TerminalPaths, ToyLiteralBoundary) {
  using namespace quenlor::terminal_dwa::testing;
  // A = "ab", B = "c"; the token "bc" ends A after "b" and starts B.
  const std::vector<Expr> exprs = {Expr::u8seq("ab"), Expr::u8seq("c")};
  const vocab::Vocab vocab = vocab_of_tokens({"bc"});
  for (bool epsilon : {false, true}) {
    const Tokenizer tokenizer = naive_test_tokenizer(exprs, epsilon);
    const DisallowedFollows allowed;
    const TerminalPathClassification result = classify_terminal_paths("p0", tokenizer, vocab, allowed, 2, nullptr,
                                                                      nullptr, L2pSettings::read());
    EXPECT_EQ(result.classes, (std::vector<std::uint8_t>{2, 2}));
    EXPECT_EQ(result.layer, TerminalPathLayer::FiniteLiterals);
    BitSet both(2);
    both.set(0);
    both.set(1);
    const auto exact = exact_terminal_path_two_plus_finite_literals(tokenizer, vocab, allowed, both, L2pSettings::read());
    ASSERT_TRUE(exact.has_value());
    const TerminalBoundaryWitness witness{0, "bc", 1, 0, 1};
    EXPECT_EQ(exact->witnesses[0], witness);
    EXPECT_EQ(exact->witnesses[1], witness);
    DisallowedFollows b_after_a;
    b_after_a.emplace(0, BitSet::from_sparse_u32(2, std::vector<std::uint32_t>{1}));
    EXPECT_EQ(classify_terminal_path_lengths_with_probe("p0", tokenizer, vocab, b_after_a, 2, nullptr, nullptr,
                                                        L2pSettings::read()),
              (std::vector<std::uint8_t>{1, 1}));
    // No follower can start inside a token: the certificate holds; with B
    // allowed it fails on "bc".
    const SharedClassifyBytesets b = SharedClassifyBytesets::build(tokenizer, 2);
    EXPECT_EQ(finite_follower_certificate(tokenizer, vocab, b_after_a, both, b, L2pSettings::read()), true);
    EXPECT_EQ(finite_follower_certificate(tokenizer, vocab, allowed, both, b, L2pSettings::read()), false);
  }
}

TEST(TerminalPaths, LiteralTestTakesAtMost64Candidates) {
  using namespace quenlor::terminal_dwa::testing;
  for (std::uint32_t n : {64u, 65u}) {
    std::vector<Expr> exprs;
    std::string all;
    for (std::uint32_t i = 0; i < n; ++i) {
      all += static_cast<char>(0x21 + i);
      exprs.push_back(Expr::u8seq(std::string(1, static_cast<char>(0x21 + i))));
    }
    const Tokenizer tokenizer = naive_test_tokenizer(exprs, false);
    const TerminalPathClassification result =
        classify_terminal_paths("p5", tokenizer, vocab_of_tokens({all}), {}, n, nullptr, nullptr, L2pSettings::read());
    EXPECT_EQ(result.candidates.count_ones(), n);
    EXPECT_EQ(result.layer, n == 64 ? TerminalPathLayer::FiniteLiterals : TerminalPathLayer::CandidateDfa);
    EXPECT_EQ(result.classes, std::vector<std::uint8_t>(n, 2));
  }
  // An empty suffix starts every candidate possible at state 0.
  const Tokenizer toy = naive_test_tokenizer({Expr::u8seq("ab"), Expr::u8seq("c")}, true);
  BitSet out;
  suffix_terminal_candidates_nfa(toy, "", BitSet::all(2), out);
  EXPECT_EQ(out, BitSet::all(2));
  suffix_terminal_candidates_nfa(toy, "ax", BitSet::all(2), out);
  EXPECT_TRUE(out.is_empty());
}

TEST(TerminalPaths, FiniteFollowerSwitch) {
  const char* name = "QUENLOR_CLASSIFY_FINITE_FOLLOWER_EMPTY";
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {std::nullopt, false}, {"FALSE", false}, {" 0 ", false}, {"0", false},
      {"", true},            {"yes", true},    {"1", true},    {"off", true},
  };
  for (const auto& [value, on] : cases) {
    ScopedEnv env(name, value);
    EXPECT_EQ(L2pSettings::read().classify_finite_follower_empty, on) << value.value_or("<unset>");
  }
}

// A terminal read by some token is touched, class 2 holds exactly the
// terminals of multi-lexeme readings; literal-only
// grammars get exactly the witness terminals; the certificate never holds
// where a witness exists; the generic reference stays below the result.
TEST(TerminalPaths, ClassesAgainstBruteForce) {
  using namespace quenlor::terminal_dwa::testing;
  ScopedEnv strict("QUENLOR_TERMINAL_PATH_STRICT_REFERENCE", "1");
  ScopedEnv fused_strict("QUENLOR_TERMINAL_PATH_FUSED_NFA_STRICT_REFERENCE", "1");
  const L2pSettings settings = L2pSettings::read();
  for (bool literals_only : {false, true}) {
    for (bool epsilon : {false, true}) {
      for (std::uint32_t seed = 0; seed < 40; ++seed) {
        const RandomTerminalGrammar g = random_terminal_grammar(seed, literals_only);
        const Tokenizer tokenizer = naive_test_tokenizer(g.exprs, epsilon);
        const vocab::Vocab vocab = random_token_vocab(seed, 6 + seed % 25);
        const std::uint32_t T = g.num_terminals();
        const std::string where = "seed " + std::to_string(seed) + (epsilon ? " epsilon" : "") +
                                  (literals_only ? " literals" : "");
        SharedClassifyCell cell;
        const std::vector<std::uint8_t> classes =
            classify_terminal_path_lengths_with_probe("p0", tokenizer, vocab, g.disallowed, T, &cell, nullptr,
                                                      L2pSettings::read());
        const std::vector<std::uint32_t> states = naive_reachable_states(tokenizer);
        // Every witness a road reports is a boundary some reachable state reads.
        const auto expect_true_boundaries = [&](const auto& witnesses) {
          for (const auto& w : witnesses) {
            if (!w) continue;
            bool found = false;
            for (std::uint32_t s : states) {
              found = found || naive_boundary_witnesses(tokenizer, w->token_bytes, s, g.disallowed)
                                   .count({w->split_position, w->terminal_1, w->terminal_2}) != 0;
            }
            EXPECT_TRUE(found) << where << " " << w->debug_string();
          }
        };
        std::set<std::uint32_t> witness_terminals;
        vocab.for_each([&](vocab::TokenId id, std::string_view bytes) {
          for (std::uint32_t s : states) {
            for (const NaiveReading& r : naive_token_readings(tokenizer, bytes, s, g.disallowed)) {
              // A terminal some token reads is never untouched.
              for (std::uint32_t t : r.terminals) EXPECT_GE(classes[t], 1) << where << " token " << id << " term " << t;
              if (r.terminals.size() < 2) continue;
              for (std::uint32_t t : r.terminals) EXPECT_EQ(classes[t], 2) << where << " token " << id << " term " << t;
            }
            for (const auto& [split, a, b] : naive_boundary_witnesses(tokenizer, bytes, s, g.disallowed)) {
              witness_terminals.insert(a);
              witness_terminals.insert(b);
            }
          }
        });
        const auto facts = vocab_classification_facts(vocab);
        const SharedClassifyBytesets& bytesets = shared_classify_bytesets(cell, tokenizer, T);
        const BitSet candidates = heuristic_terminal_path_two_plus(*facts, bytesets, g.disallowed, T);
        for (std::uint32_t t : witness_terminals) EXPECT_TRUE(candidates.contains(t)) << where;
        // The exact layer leaves exactly the crossing terminals in class 2.
        for (std::uint32_t t = 0; t < T; ++t) EXPECT_EQ(classes[t] == 2, witness_terminals.count(t) != 0) << where << " " << t;
        if (literals_only && candidates.count_ones() >= 1) {
          const auto exact =
              exact_terminal_path_two_plus_finite_literals(tokenizer, vocab, g.disallowed, candidates, settings);
          ASSERT_TRUE(exact.has_value()) << where;
          std::set<std::uint32_t> got;
          for (std::uint64_t t : exact->two_plus.iter()) got.insert(static_cast<std::uint32_t>(t));
          EXPECT_EQ(got, witness_terminals) << where;
          expect_true_boundaries(exact->witnesses);
        }
        // The generic reference only reports true boundaries.
        const ExactTerminalPathTwoPlus reference =
            exact_terminal_path_two_plus(tokenizer, vocab, g.disallowed, candidates, bytesets);
        for (std::uint64_t t : reference.two_plus.iter()) EXPECT_TRUE(witness_terminals.count(t)) << where;
        expect_true_boundaries(reference.witnesses);
        // The bounded-view form gives the fused form's set.
        std::vector<std::uint32_t> starts;
        for (std::uint32_t s = 0; s < bytesets.num_states; ++s) {
          if (bytesets.future_meets(s, candidates)) starts.push_back(s);
        }
        if (!candidates.is_empty() && !starts.empty()) {
          const auto bounded = exact_terminal_path_two_plus_bounded_view_from_starts(tokenizer, vocab, g.disallowed,
                                                                                     candidates, starts, T, settings);
          ASSERT_TRUE(bounded.has_value()) << where;
          EXPECT_EQ(bounded->two_plus, reference.two_plus) << where;
          expect_true_boundaries(bounded->witnesses);
        }
        if (candidates.count_ones() >= 1) {
          const auto certificate =
              finite_follower_certificate(tokenizer, vocab, g.disallowed, candidates, bytesets, settings);
          if (certificate == true) EXPECT_TRUE(witness_terminals.empty()) << where;
        }
      }
    }
  }
}

TEST(TerminalPaths, GenericReferenceSeesOnlyTheFirstLexeme) {
  using namespace quenlor::terminal_dwa::testing;
  // A ";" B: the token "a;b" crosses into B after two lexemes, which the
  // reference (one prefix lexeme) misses and the classification keeps.
  const std::vector<Expr> exprs = {Expr::u8seq("a"), Expr::u8seq(";"), Expr::u8seq("b")};
  const Tokenizer tokenizer = naive_test_tokenizer(exprs, false);
  const vocab::Vocab vocab = vocab_of_tokens({"a;b", "x"});
  const SharedClassifyBytesets b = SharedClassifyBytesets::build(tokenizer, 3);
  const auto facts = vocab_classification_facts(vocab);
  const BitSet candidates = heuristic_terminal_path_two_plus(*facts, b, {}, 3);
  const ExactTerminalPathTwoPlus reference = exact_terminal_path_two_plus(tokenizer, vocab, {}, candidates, b);
  EXPECT_EQ(reference.two_plus, BitSet::from_sparse_u32(3, std::vector<std::uint32_t>{0, 1}));
  EXPECT_EQ(reference.witnesses[0], (TerminalBoundaryWitness{0, "a;b", 1, 0, 1}));
  EXPECT_FALSE(reference.witnesses[2].has_value());
  EXPECT_EQ(classify_terminal_path_lengths_with_probe("p0", tokenizer, vocab, {}, 3, nullptr, nullptr,
                                                      L2pSettings::read()),
            (std::vector<std::uint8_t>{2, 2, 2}));
  // One-byte tokens are never examined; nothing reaches B from a dead start.
  EXPECT_TRUE(exact_terminal_path_two_plus(tokenizer, vocab_of_tokens({"a", ";"}), {}, candidates, b).two_plus.is_empty());
  EXPECT_TRUE(exact_terminal_path_two_plus(tokenizer, vocab_of_tokens({"xa;"}), {}, candidates, b).two_plus.is_empty());
}

TEST(TerminalPaths, ProfileAndDumpLines) {
  using namespace quenlor::terminal_dwa::testing;
  // A = [ab]+ is no literal language; only B = "c" follows, and only after A.
  const std::vector<Expr> exprs = {Expr::repeat(Expr::u8class(U8Set::from_bytes("ab")), 1, std::nullopt),
                                   Expr::u8seq("c")};
  const Tokenizer tokenizer = naive_test_tokenizer(exprs, false);
  DisallowedFollows only_b_after_a;
  only_b_after_a.emplace(0, BitSet::from_sparse_u32(2, std::vector<std::uint32_t>{0}));
  only_b_after_a.emplace(1, BitSet::from_sparse_u32(2, std::vector<std::uint32_t>{0, 1}));
  const vocab::Vocab vocab = vocab_of_tokens({"bc", "ab"});
  auto run = [&](const std::vector<std::pair<const char*, const char*>>& vars, const char* label) {
    test_support::ScopedEnvs envs;
    for (const auto& [name, value] : vars) envs.set(name, value);
    ::testing::internal::CaptureStderr();
    classify_terminal_path_lengths_with_probe(label, tokenizer, vocab, only_b_after_a, 2, nullptr, nullptr,
                                              L2pSettings::read());
    return ::testing::internal::GetCapturedStderr();
  };
  EXPECT_EQ(classify_terminal_paths("p3", tokenizer, vocab, only_b_after_a, 2, nullptr, nullptr,
                                    L2pSettings::read()).layer,
            TerminalPathLayer::CandidateDfa);
  {
    ScopedEnv stand_in("QUENLOR_TERMINAL_PATH_HEURISTIC_TWO_PLUS", "0");
    EXPECT_EQ(classify_terminal_paths("p3", tokenizer, vocab, only_b_after_a, 2, nullptr, nullptr,
                                      L2pSettings::read()).layer,
              TerminalPathLayer::Heuristic);
  }
  const std::string profile = run({{"QUENLOR_PROFILE_COMPILE", "1"},
                                   {"QUENLOR_CLASSIFY_FINITE_FOLLOWER_EMPTY", "1"},
                                   {"QUENLOR_TERMINAL_PATH_STRICT_REFERENCE", "1"}},
                                  "p3");
  for (const char* head : {"[quenlor/profile][classify_bytesets] terminals=2 states=",
                           "[quenlor/profile][terminal_path_finite_follower_empty] candidates=2 followers=1 checked_splits=1 "
                           "checked_literal_pairs=1 certified=false ms=",
                           "[quenlor/profile][terminal_path_fused_nfa] tokens=2 active=2 raw_start_states="}) {
    EXPECT_NE(profile.find(head), std::string::npos) << head << "\n" << profile;
  }
  const std::vector<std::pair<const char*, std::size_t>> dumps = {{"1", 2}, {"p3", 2}, {"true", 0}, {"1 ", 0}, {"p4", 0}};
  for (const auto& [value, lines] : dumps) {
    const std::string out = run({{"QUENLOR_DUMP_TERMINAL_PATH_WITNESSES", value}}, "p3");
    std::size_t n = 0;
    for (std::size_t at = out.find("[quenlor/dump][terminal_path_witness] partition=p3 terminal="); at != std::string::npos;
         at = out.find("[quenlor/dump][terminal_path_witness]", at + 1)) {
      ++n;
    }
    EXPECT_EQ(n, lines) << value << "\n" << out;
  }
  const std::vector<Expr> literal = {Expr::u8seq("ab"), Expr::u8seq("c")};
  // The line follows the value handed in, with both profile variables unset.
  const std::string finite = [&] {
    ScopedEnv profile("QUENLOR_PROFILE_COMPILE", std::nullopt);
    ScopedEnv summary("QUENLOR_PROFILE_COMPILE_SUMMARY", std::nullopt);
    L2pSettings settings = L2pSettings::read();
    settings.core.compile_profile_enabled = true;
    ::testing::internal::CaptureStderr();
    classify_terminal_path_lengths_with_probe("p0", naive_test_tokenizer(literal, false), vocab_of_tokens({"bc"}), {}, 2,
                                              nullptr, nullptr, settings);
    return ::testing::internal::GetCapturedStderr();
  }();
  EXPECT_NE(finite.find("[quenlor/profile][terminal_path_finite_literals] tokens=1 candidate_tokens=1 candidates=2 "
                        "trie_nodes=5 checked_prefix_matches=1 two_plus=2 total_ms="),
            std::string::npos)
      << finite;
}

// A virtual runtime's states lie beyond the physical ones the byte sets
// scan: the classes and the routing must stay sound over them.
TEST(TerminalPaths, VirtualRuntimeStaysSound) {
  using namespace quenlor::terminal_dwa::testing;
  const std::vector<Expr> exprs = {Expr::u8seq(";"), Expr::repeat(Expr::u8class(U8Set::from_bytes("ab")), 1, 5)};
  Tokenizer tokenizer = lexer::build_regex(std::vector<Expr>{exprs[0]})
                            .into_tokenizer(2, std::make_shared<const std::vector<Expr>>(exprs));
  ASSERT_TRUE(tokenizer.install_virtual_unit_repeat_component(U8Set::from_bytes("ab"), 1, 5, 1));
  ASSERT_TRUE(tokenizer.has_virtual_runtime());
  const vocab::Vocab vocab = vocab_of_tokens({"ab;", "ba", ";", "b;a"});
  const std::vector<std::uint8_t> classes =
      classify_terminal_path_lengths_with_probe("p0", tokenizer, vocab, {}, 2, nullptr, nullptr, L2pSettings::read());
  EXPECT_EQ(classes, (std::vector<std::uint8_t>{2, 2}));
  const std::vector<std::uint32_t> flat = naive_flat_table(tokenizer);
  const auto none = std::make_shared<const DisallowedFollows>();
  for (ExactL2pBoundaryFilterMode mode : {ExactL2pBoundaryFilterMode::Off, ExactL2pBoundaryFilterMode::On}) {
    const L2pVocabBoundarySplit split = split_vocab_for_active_l2p_terminals(
        tokenizer, flat, vocab, none, 2, std::vector<std::uint8_t>{1, 1}, nullptr, L2pRouteSettings{mode, 0, 0},
            L2pSettings::read());
    EXPECT_EQ(split.boundary_token_ids, (std::vector<std::uint32_t>{0, 1, 3}));  // "ba" may be two lexemes
    EXPECT_EQ(split.single_token_ids, (std::vector<std::uint32_t>{2}));
  }
}

}  // namespace
}  // namespace quenlor::terminal_dwa
