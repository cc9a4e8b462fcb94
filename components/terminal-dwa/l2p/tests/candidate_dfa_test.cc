#include "quenlor/terminal_dwa/candidate_dfa.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <tuple>

#include <oneapi/tbb/task_arena.h>

#include "quenlor/terminal_dwa/l2p_settings.h"
#include "captured_stderr.h"
#include "family_check.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "quenlor/terminal_dwa/classify_bytesets.h"
#include "quenlor/terminal_dwa/classify_vocab.h"
#include "quenlor/terminal_dwa/flat_transition_cache.h"
#include "quenlor/terminal_dwa/terminal_paths.h"
#include "quenlor/terminal_dwa/testing/naive_readings.h"

namespace quenlor::terminal_dwa {
namespace {

using base::BitSet;
using lexer::Expr;
using base::U8Set;
using test_support::ScopedEnv;
using namespace quenlor::terminal_dwa::testing;

// ---- Brute force: every reading of every token, restricted to candidates.

using Witness = std::tuple<std::uint32_t, std::size_t, std::uint32_t, std::uint32_t>;  // (token, split, a, b)

struct Brute {
  std::set<std::uint32_t> two_plus;
  std::set<Witness> witnesses;
};

bool allowed_after(const DisallowedFollows& d, std::optional<std::uint32_t> prev, std::uint32_t next) {
  if (!prev) return true;
  auto it = d.find(*prev);
  return it == d.end() || next >= it->second.len() || !it->second.contains(next);
}

// A lexeme chain from every state a candidate is possible from (the first
// lexeme may start inside a lexeme), later lexemes from state 0, every
// lexeme a candidate, each allowed after the one before; at the end of a
// lexeme strictly inside the token, any candidate the rest starts (matched
// after part of it, or possible at its end) allowed after it.
Brute brute_two_plus(const lexer::Tokenizer& tokenizer, const vocab::Vocab& vocab, const DisallowedFollows& disallowed,
                     const BitSet& candidates) {
  Brute out;
  std::vector<lexer::StateList> starts;
  for (std::uint32_t s = 0; s < tokenizer.num_states(); ++s) {
    if (!tokenizer.state_futures(s).is_disjoint(candidates)) {
      starts.push_back(tokenizer.execute_from_state_end_only(std::string_view(), s));
    }
  }
  const lexer::StateList reset = tokenizer.execute_from_state_end_only(std::string_view(), 0);
  auto in_c = [&](const std::vector<std::uint32_t>& ts) {
    std::vector<std::uint32_t> r;
    for (std::uint32_t t : ts) {
      if (candidates.contains(t)) r.push_back(t);
    }
    return r;
  };
  vocab.for_each([&](vocab::TokenId id, std::string_view w) {
    if (w.size() < 2) return;
    std::vector<std::set<std::uint32_t>> started(w.size());
    for (std::size_t e = 1; e < w.size(); ++e) {
      lexer::StateList set = reset;
      for (std::size_t i = e; i < w.size(); ++i) {
        set = tokenizer.step_all(set, static_cast<std::uint8_t>(w[i]));
        if (set.empty()) break;
        for (std::uint32_t b : in_c(naive_terminals_of(tokenizer, set, i + 1 == w.size()))) started[e].insert(b);
      }
    }
    std::set<std::pair<std::size_t, std::uint32_t>> visited;
    std::function<void(std::size_t, const lexer::StateList&, std::optional<std::uint32_t>)> chain =
        [&](std::size_t pos, const lexer::StateList& from, std::optional<std::uint32_t> prev) {
          lexer::StateList cur = from;
          for (std::size_t i = pos; i + 1 < w.size(); ++i) {
            cur = tokenizer.step_all(cur, static_cast<std::uint8_t>(w[i]));
            if (cur.empty()) return;
            for (std::uint32_t t : in_c(naive_terminals_of(tokenizer, cur, false))) {
              if (!allowed_after(disallowed, prev, t)) continue;
              const std::size_t e = i + 1;
              for (std::uint32_t b : started[e]) {
                if (!allowed_after(disallowed, t, b)) continue;
                out.two_plus.insert(t);
                out.two_plus.insert(b);
                out.witnesses.emplace(id, e, t, b);
              }
              if (visited.emplace(e, t).second) chain(e, reset, t);
            }
          }
        };
    for (const lexer::StateList& s : starts) chain(0, s, std::nullopt);
  });
  return out;
}

std::set<std::uint32_t> members(const BitSet& set) {
  std::set<std::uint32_t> out;
  for (std::uint64_t t : set.iter()) out.insert(static_cast<std::uint32_t>(t));
  return out;
}

// ---- Fixtures.

// Up to `max_terminals` terminals over "abc;" (literals, classes, repeats,
// literal-then-class), maybe a blank ignore terminal, random disallowed
// pairs made ignore-transparent.
RandomTerminalGrammar wide_grammar(std::uint32_t seed, std::uint32_t terminals) {
  std::mt19937 rng(seed * 131u + 7);
  auto pick = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
  const std::string alphabet = "abc;";
  auto literal = [&] {
    std::string text;
    for (std::uint32_t i = 0, n = 1 + pick(3); i < n; ++i) text += alphabet[pick(4)];
    return Expr::u8seq(text);
  };
  auto byte_class = [&] {
    U8Set set;
    for (std::uint32_t i = 0, n = 1 + pick(3); i < n; ++i) set.insert(static_cast<std::uint8_t>(alphabet[pick(4)]));
    return Expr::u8class(set);
  };
  RandomTerminalGrammar g;
  for (std::uint32_t t = 0; t < terminals; ++t) {
    switch (pick(5)) {
      case 0:
        g.exprs.push_back(pick(3) == 0 ? Expr::choice({literal(), literal()}) : literal());
        break;
      case 1:
        g.exprs.push_back(byte_class());
        break;
      case 2:
        g.exprs.push_back(Expr::repeat(byte_class(), 1, std::nullopt));
        break;
      case 3:
        g.exprs.push_back(Expr::seq({literal(), Expr::repeat(byte_class(), 0, 2)}));
        break;
      default:
        g.exprs.push_back(literal());
    }
  }
  if (pick(2) == 0) {
    g.ignore = static_cast<std::uint32_t>(g.exprs.size());
    g.exprs.push_back(Expr::repeat(Expr::u8class(U8Set::from_bytes(" ")), 1, std::nullopt));
  }
  const std::uint32_t total = g.num_terminals();
  DisallowedFollows raw;
  for (std::uint32_t i = 0, pairs = pick(3 * total); i < pairs; ++i) {
    auto [it, inserted] = raw.try_emplace(pick(total), BitSet(total));
    it->second.set(pick(total));
  }
  g.disallowed = ignore_transparent_disallowed_follows(raw, g.ignore);
  return g;
}

// `tokens` random tokens of 1..6 bytes over "abc; x", then `padding` tokens
// of six bytes no terminal reads (many splits, none viable).
vocab::Vocab padded_vocab(std::uint32_t seed, std::uint32_t tokens, std::uint32_t padding) {
  std::vector<std::pair<vocab::TokenId, std::string>> pairs;
  random_token_vocab(seed, tokens).for_each([&](vocab::TokenId id, std::string_view bytes) {
    pairs.emplace_back(id, std::string(bytes));
  });
  std::mt19937 rng(seed);
  for (std::uint32_t i = 0; i < padding; ++i) {
    std::string text;
    for (int j = 0; j < 6; ++j) text += static_cast<char>('0' + rng() % 10);
    pairs.emplace_back(tokens + i, std::move(text));
  }
  return vocab::Vocab::create(std::move(pairs));
}

using Env = std::vector<std::pair<const char*, const char*>>;

struct ExactRun {
  ExactTerminalPathTwoPlus result;
  std::string profile;
};

ExactRun run_exact(const Env& env, std::size_t threads, const lexer::Tokenizer& tokenizer, const vocab::Vocab& vocab,
              const DisallowedFollows& disallowed, const BitSet& candidates, const SharedClassifyBytesets& bytesets) {
  test_support::ScopedEnvs scoped{{"QUENLOR_PROFILE_COMPILE", "1"}};
  for (const auto& [name, value] : env) scoped.set(name, value);
  ExactRun run;
  tbb::task_arena arena(static_cast<int>(threads));
  run.profile = captured([&] {
    arena.execute([&] {
      run.result = exact_terminal_path_two_plus_candidate_dfa(tokenizer, vocab, disallowed, candidates, bytesets,
                                                              nullptr);
    });
  });
  return run;
}

void expect_real_witnesses(const ExactTerminalPathTwoPlus& result, const Brute& brute, const std::string& where) {
  for (std::size_t t = 0; t < result.witnesses.size(); ++t) {
    const auto& w = result.witnesses[t];
    if (!w) continue;
    EXPECT_TRUE(result.two_plus.contains(t)) << where;
    EXPECT_TRUE(w->terminal_1 == t || w->terminal_2 == t) << where << " " << w->debug_string();
    EXPECT_TRUE(brute.witnesses.count({w->token_id, w->split_position, w->terminal_1, w->terminal_2}))
        << where << " " << w->debug_string();
  }
}

// The route settings the test is run under; the brute force is the same
// for all of them.
const std::vector<std::pair<const char*, Env>>& route_table() {
  static const std::vector<std::pair<const char*, Env>> routes = {
      {"default", {}},
      {"forced subset", {{"QUENLOR_CLASSIFY_FORCE_SUBSET_TOKENIZER", "1"}}},
      {"no pair index", {{"QUENLOR_CLASSIFY_PAIR_INDEX", "0"}}},
      {"dense suffixes",
       {{"QUENLOR_CLASSIFY_DIRECT_SPARSE_SUFFIX", "0"}, {"QUENLOR_CLASSIFY_SPARSE_COMBINE", "0"}}},
      {"dense continuations",
       {{"QUENLOR_CLASSIFY_DENSE_WORD_CONTINUATIONS", "1"}, {"QUENLOR_CLASSIFY_DIRECT_SPARSE_SUFFIX", "0"},
        {"QUENLOR_CLASSIFY_SPARSE_COMBINE", "0"}}},
      {"parallel combine",
       {{"QUENLOR_CLASSIFY_PARALLEL_COMBINE", "1"}, {"QUENLOR_CLASSIFY_DIRECT_SPARSE_SUFFIX", "0"},
        {"QUENLOR_CLASSIFY_SPARSE_COMBINE", "0"}}},
      {"no small-mask tables, no early exit",
       {{"QUENLOR_CLASSIFY_DISABLE_SMALL_MASK_LUT", "1"}, {"QUENLOR_CLASSIFY_EARLY_EMPTY_SUFFIX", "0"}}},
      {"probe off, vocabulary bytes",
       {{"QUENLOR_CLASSIFY_WITNESS_PROBE_LIMIT", "0"}, {"QUENLOR_CLASSIFY_INDEXED_ENTRY_BYTES", "0"}}},
      {"serial suffixes", {{"QUENLOR_PARALLEL_CLASSIFY_SUFFIX", "0"}, {"QUENLOR_CLASSIFY_DIRECT_SPARSE_SUFFIX", "0"}}},
      {"automatic subset", {{"QUENLOR_CLASSIFY_SUBSET_MIN_SPLIT_WORK", "0"}}},
  };
  return routes;
}

// Exactly the brute-force set on every route, 1 and 4 threads; within the
// heuristic candidates; witnesses real boundaries. With the heuristic set
// as candidates it is also every terminal of a multi-lexeme reading.
TEST(CandidateDfa, ExactAgainstBruteForceOnEveryRoute) {
  std::map<std::string, int> seen;
  std::size_t two_word_rows = 0;
  const char* markers[] = {"uses_original_tokenizer=true",     "uses_original_tokenizer=false",
                           "automatic_subset_tokenizer=true",  "terminal_path_sparse_combine",
                           "terminal_path_dense_continuations", "early_empty_suffix=true",
                           "terminal_path_sparse_empty_suffix"};
  for (std::uint32_t seed = 0; seed < 24; ++seed) {
    const std::uint32_t terminals = seed % 4 == 3 ? 60 + seed % 11 : 2 + seed % 9;
    const RandomTerminalGrammar g = wide_grammar(seed, terminals);
    const std::uint32_t T = g.num_terminals();
    for (bool epsilon : {false, true}) {
      const lexer::Tokenizer tokenizer = naive_test_tokenizer(g.exprs, epsilon);
      const SharedClassifyBytesets bytesets = SharedClassifyBytesets::build(tokenizer, T);
      // A union of tokenizers keeps no terminal expressions.
      lexer::Tokenizer bare = tokenizer;
      bare.set_exprs(nullptr);
      for (std::uint32_t padding : {0u, 2000u}) {
        const vocab::Vocab vocab = padded_vocab(seed, 20 + seed * 5 % 61, padding);
        const BitSet heuristic =
            heuristic_terminal_path_two_plus(*vocab_classification_facts(vocab), bytesets, g.disallowed, T);
        // The heuristic set, and a random part of it.
        BitSet part(T);
        std::mt19937 rng(seed);
        for (std::uint64_t t : heuristic.iter()) {
          if (rng() % 3 != 0) part.set(t);
        }
        for (const BitSet* candidates : std::array<const BitSet*, 2>{&heuristic, &part}) {
          if (candidates->is_empty()) continue;
          two_word_rows += candidates->count_ones() > 64;
          const Brute brute = brute_two_plus(tokenizer, vocab, g.disallowed, *candidates);
          for (const auto& [name, env] : route_table()) {
            for (std::size_t threads : {1u, 4u}) {
              const std::string where = "seed " + std::to_string(seed) + " T=" + std::to_string(T) +
                                        (epsilon ? " epsilon" : "") + " padding " + std::to_string(padding) +
                                        (candidates == &part ? " part" : "") + " route " + name + " threads " +
                                        std::to_string(threads);
              const ExactRun run = run_exact(env, threads, tokenizer, vocab, g.disallowed, *candidates, bytesets);
              EXPECT_EQ(members(run.result.two_plus), brute.two_plus) << where;
              EXPECT_TRUE(run.result.two_plus.is_subset(heuristic)) << where;
              for (const char* m : markers) seen[m] += run.profile.find(m) != std::string::npos;
            }
          }
          for (const char* name : {"default", "forced subset"}) {
            const auto route = std::find_if(route_table().begin(), route_table().end(),
                                            [&](const auto& r) { return std::string(r.first) == name; });
            const ExactRun run = run_exact(route->second, 1, bare, vocab, g.disallowed, *candidates, bytesets);
            EXPECT_EQ(members(run.result.two_plus), brute.two_plus) << "seed " << seed << " without expressions";
          }
          // Witness recording: every witness a real boundary, every
          // two-plus terminal with one.
          const ExactRun dump = run_exact({{"QUENLOR_DUMP_TERMINAL_PATH_WITNESSES", "1"}}, 1, tokenizer, vocab,
                                     g.disallowed, *candidates, bytesets);
          EXPECT_EQ(members(dump.result.two_plus), brute.two_plus) << "seed " << seed << " dump";
          expect_real_witnesses(dump.result, brute, "seed " + std::to_string(seed) + " dump");
          for (std::uint64_t t : dump.result.two_plus.iter()) EXPECT_TRUE(dump.result.witnesses[t]) << seed;
        }
        // With every terminal a candidate the brute force finds nothing
        // more: the heuristic set holds every terminal of a crossing.
        const Brute unrestricted = brute_two_plus(tokenizer, vocab, g.disallowed, BitSet::all(T));
        EXPECT_EQ(unrestricted.two_plus, brute_two_plus(tokenizer, vocab, g.disallowed, heuristic).two_plus)
            << "seed " << seed;
      }
    }
  }
  for (const char* m : markers) EXPECT_GT(seen[m], 0) << m;
  EXPECT_GT(two_word_rows, 0u);
}

// Vocabularies of at least 32,768 splits: the prepared tries, the suffix
// trie's certificates, the parallel suffix route and the witness probe.
TEST(CandidateDfa, LargeVocabularyRoutesAgainstBruteForce) {
  const std::vector<std::pair<const char*, Env>> routes = {
      {"suffix trie", {{"QUENLOR_CLASSIFY_DIRECT_SPARSE_SUFFIX", "0"}}},
      {"suffix trie, certificates",
       {{"QUENLOR_CLASSIFY_DIRECT_SPARSE_SUFFIX", "0"}, {"QUENLOR_CLASSIFY_SPARSE_COMBINE", "0"},
        {"QUENLOR_CLASSIFY_PER_TOKEN_BOUNDARY_CERTIFICATE", "1"},
        {"QUENLOR_CLASSIFY_SINGLE_BOUNDARY_CERTIFICATE", "1"}}},
      {"prefix trie",
       {{"QUENLOR_CLASSIFY_PREPARED_PREFIX_TRIE", "1"}, {"QUENLOR_DISABLE_CLASSIFY_PREPARED_SUFFIX_TRIE", "1"},
        {"QUENLOR_CLASSIFY_DIRECT_SPARSE_SUFFIX", "0"}}},
      {"parallel suffixes",
       {{"QUENLOR_DISABLE_CLASSIFY_PREPARED_SUFFIX_TRIE", "1"}, {"QUENLOR_CLASSIFY_DIRECT_SPARSE_SUFFIX", "0"},
        {"QUENLOR_CLASSIFY_SPARSE_COMBINE", "0"}, {"QUENLOR_CLASSIFY_PARALLEL_COMBINE", "1"}}},
      {"sparse with tries", {{"QUENLOR_CLASSIFY_PREPARED_PREFIX_TRIE", "1"}}},
      {"probe limit 0", {{"QUENLOR_CLASSIFY_WITNESS_PROBE_LIMIT", "0"}}},
  };
  std::map<std::string, int> seen;
  std::size_t crossing = 0;
  const char* markers[] = {"terminal_path_suffix_trie", "terminal_path_prefix_trie",
                           "terminal_path_single_boundary_certificate", "terminal_path_witness_probe"};
  for (std::uint32_t seed : {1u, 2u, 3u, 5u}) {
    // Seed 5: two literals whose tokens hold at most one boundary each, so
    // no suffix completes a lexeme before its last byte.
    const RandomTerminalGrammar g =
        seed < 5 ? wide_grammar(seed, 6) : RandomTerminalGrammar{{Expr::u8seq("ab"), Expr::u8seq("cd")}, std::nullopt, {}};
    const std::uint32_t T = g.num_terminals();
    const lexer::Tokenizer tokenizer = naive_test_tokenizer(g.exprs, false);
    const SharedClassifyBytesets bytesets = SharedClassifyBytesets::build(tokenizer, T);
    const vocab::Vocab vocab = [&] {
      if (seed < 5) return padded_vocab(seed, 14000, 0);
      std::vector<std::string> tokens;
      const char* words[] = {"abcd", "bc", "cdab", "abc", "xbcx", "dab"};
      for (int i = 0; i < 10000; ++i) tokens.push_back(i % 10 < 6 ? words[i % 10] : "012345");
      return vocab_of_tokens(tokens);
    }();
    ASSERT_GE(vocab_adjacent_pair_index(vocab)->total_splits, 32768u);
    prepare_vocab_for_terminal_classification(vocab);
    const BitSet candidates =
        heuristic_terminal_path_two_plus(*vocab_classification_facts(vocab), bytesets, g.disallowed, T);
    if (candidates.is_empty()) continue;
    const Brute brute = brute_two_plus(tokenizer, vocab, g.disallowed, candidates);
    crossing += !brute.two_plus.empty();
    for (const auto& [name, env] : routes) {
      for (std::size_t threads : {1u, 4u}) {
        const std::string where = "seed " + std::to_string(seed) + " route " + name + " threads " +
                                  std::to_string(threads);
        const ExactRun run = run_exact(env, threads, tokenizer, vocab, g.disallowed, candidates, bytesets);
        EXPECT_EQ(members(run.result.two_plus), brute.two_plus) << where;
        for (const char* m : markers) seen[m] += run.profile.find(m) != std::string::npos;
      }
    }
    const ExactRun dump = run_exact({{"QUENLOR_DUMP_TERMINAL_PATH_WITNESSES", "1"}}, 4, tokenizer, vocab, g.disallowed,
                               candidates, bytesets);
    EXPECT_EQ(members(dump.result.two_plus), brute.two_plus) << seed;
    expect_real_witnesses(dump.result, brute, "large seed " + std::to_string(seed));
  }
  EXPECT_EQ(crossing, 4u);
  for (const char* m : markers) EXPECT_GT(seen[m], 0) << m;
}

TEST(CandidateDfa, PowersetStates) {
  // A = "ab", B = "c", C = "ax" (not a candidate with the remap).
  const std::vector<Expr> exprs = {Expr::u8seq("ab"), Expr::u8seq("c"), Expr::u8seq("ax")};
  for (bool epsilon : {false, true}) {
    const lexer::Tokenizer tokenizer = naive_test_tokenizer(exprs, epsilon);
    const SharedClassifyBytesets b = SharedClassifyBytesets::build(tokenizer, 3);
    const std::vector<std::uint32_t> remap = {0, 1, 0xFFFFFFFF};
    CandidatePrefixPowerset ps(tokenizer, 1, &remap, &b.transitions_by_byte);
    const std::uint32_t init = ps.initial();
    ASSERT_NE(init, CandidatePrefixPowerset::kDead);
    EXPECT_EQ(ps.step(CandidatePrefixPowerset::kDead, 'a'), CandidatePrefixPowerset::kDead);
    const std::size_t before = ps.size();
    // No member reads 'z': dead, stored, and the second call reads it back.
    EXPECT_EQ(ps.step(init, 'z'), CandidatePrefixPowerset::kDead);
    EXPECT_EQ(ps.transition(init, 'z'), CandidatePrefixPowerset::kDead);
    EXPECT_EQ(ps.step(init, 'z'), CandidatePrefixPowerset::kDead);
    EXPECT_EQ(ps.size(), before);
    // "ax" completes only C, which the remap leaves out; "ab" completes A.
    const std::uint32_t after_a = ps.step(init, 'a');
    EXPECT_EQ(ps.matched_row(ps.step(after_a, 'x'))[0], 0u);
    EXPECT_EQ(ps.matched_row(ps.step(after_a, 'b'))[0], 1u);
    // "b" from the initial set (inside "ab") and "ab" reach the same set.
    EXPECT_EQ(ps.step(init, 'b'), ps.step(after_a, 'b'));
    EXPECT_EQ(ps.intern({2, 1, 1}), ps.intern({1, 2}));
    EXPECT_EQ(ps.intern({}), CandidatePrefixPowerset::kDead);
    // Without candidates the initial state is dead.
    const std::vector<std::uint32_t> none(3, 0xFFFFFFFF);
    EXPECT_EQ(CandidatePrefixPowerset(tokenizer, 1, &none, nullptr).initial(), CandidatePrefixPowerset::kDead);
  }
  // The closure stamp wraps to 1 and the closures stay right.
  const lexer::Tokenizer eps = naive_test_tokenizer(exprs, true);
  ASSERT_TRUE(eps.has_epsilon_transitions());
  CandidatePrefixPowerset wrapped(eps, 1, nullptr, nullptr), plain(eps, 1, nullptr, nullptr);
  wrapped.set_generation_for_testing(0xFFFFFFFF);
  const std::uint32_t w = wrapped.step(wrapped.initial(), 'a');
  EXPECT_EQ(wrapped.generation(), 1u);
  const std::uint32_t p = plain.step(plain.initial(), 'a');
  EXPECT_EQ(std::vector<std::uint32_t>(wrapped.members(w).begin(), wrapped.members(w).end()),
            std::vector<std::uint32_t>(plain.members(p).begin(), plain.members(p).end()));
}

// The flat tables (the bytesets' one beside the per-byte lists, as the
// original tokenizer's road has them; the flat rows transposed, as the
// subset tokenizer's) give the powerset the per-member lookups give it: the
// same members under the same ids, step for step, each the set the
// tokenizer steps to. The long words make sets large enough to be sorted
// through the bit row.
TEST(CandidateDfa, FlatTablesGiveThePowersetOfTheLookups) {
  std::vector<std::vector<Expr>> grammars = {{Expr::u8seq("ab"), Expr::u8seq("c"), Expr::u8seq("ax")}, {}};
  std::mt19937 rng(7);
  for (int w = 0; w < 24; ++w) {
    std::string word;
    for (int i = 0; i < 10; ++i) word.push_back("abcd"[rng() % 4]);
    grammars[1].push_back(Expr::u8seq(word));
  }
  grammars[1].push_back(Expr::repeat(Expr::u8class(U8Set::from_bytes("ab")), 2, 6));
  for (std::size_t g = 0; g < grammars.size(); ++g) {
    for (bool epsilon : {false, true}) {
      const lexer::Tokenizer tokenizer = naive_test_tokenizer(grammars[g], epsilon);
      const auto T = static_cast<std::uint32_t>(grammars[g].size());
      const SharedClassifyBytesets b = SharedClassifyBytesets::build(tokenizer, T);
      const SharedFlatTable rows = build_flat_transition_table(tokenizer);
      std::vector<std::uint32_t> remap(T);
      for (std::uint32_t t = 0; t < T; ++t) remap[t] = t % 3 == 2 ? 0xFFFFFFFF : t;
      CandidatePrefixPowerset lookups(tokenizer, 1, &remap, nullptr);
      CandidatePrefixPowerset from_bytesets(tokenizer, 1, &remap, &b.transitions_by_byte,
                                            FlatTransitionView::byte_major(b.dense_transitions, b.num_states));
      std::vector<std::uint32_t> transposed(rows->size());
      for (std::uint32_t s = 0; s < tokenizer.num_states(); ++s) {
        for (std::size_t c = 0; c < 256; ++c) transposed[c * tokenizer.num_states() + s] = (*rows)[s * 256 + c];
      }
      CandidatePrefixPowerset from_rows(tokenizer, 1, &remap, nullptr,
                                        FlatTransitionView::byte_major(transposed, tokenizer.num_states()));
      const std::string where = "grammar " + std::to_string(g) + (epsilon ? " epsilon" : "");
      auto members = [](const CandidatePrefixPowerset& p, std::uint32_t id) {
        return std::vector<std::uint32_t>(p.members(id).begin(), p.members(id).end());
      };
      ASSERT_EQ(from_bytesets.initial(), lookups.initial()) << where;
      ASSERT_EQ(from_rows.initial(), lookups.initial()) << where;
      std::size_t largest = 0;
      std::set<std::uint32_t> seen = {lookups.initial()};
      std::vector<std::uint32_t> frontier = {lookups.initial()};
      while (!frontier.empty()) {
        std::vector<std::uint32_t> next;
        for (std::uint32_t id : frontier) {
          for (const char c : std::string("abcdx")) {
            const auto byte = static_cast<std::uint8_t>(c);
            const std::uint32_t want = lookups.step(id, byte);
            ASSERT_EQ(from_bytesets.step(id, byte), want) << where << " byte " << c;
            ASSERT_EQ(from_rows.step(id, byte), want) << where << " byte " << c;
            // The step's set read off the tokenizer, closed over epsilons.
            std::set<std::uint32_t> read;
            for (std::uint32_t s : lookups.members(id)) {
              const std::uint32_t t = tokenizer.get_transition(s, byte);
              if (t == lexer::NO_TRANSITION) continue;
              if (!epsilon) {
                read.insert(t);
                continue;
              }
              for (std::uint32_t u : tokenizer.all_singleton_epsilon_closures()->index(t)) read.insert(u);
            }
            if (want == CandidatePrefixPowerset::kDead) {
              EXPECT_TRUE(read.empty()) << where;
              continue;
            }
            largest = std::max(largest, read.size());
            EXPECT_EQ(members(lookups, want), std::vector<std::uint32_t>(read.begin(), read.end())) << where;
            std::uint64_t matched = 0, future = 0;
            for (std::uint32_t s : read) {
              for (std::uint64_t t : tokenizer.state_finalizers(s).iter()) {
                if (remap[t] != 0xFFFFFFFF) matched |= std::uint64_t{1} << remap[t];
              }
              for (std::uint64_t t : tokenizer.state_futures(s).iter()) {
                if (remap[t] != 0xFFFFFFFF) future |= std::uint64_t{1} << remap[t];
              }
            }
            EXPECT_EQ(lookups.matched_row(want)[0], matched) << where;
            EXPECT_EQ(lookups.future_row(want)[0], future) << where;
            EXPECT_EQ(members(from_bytesets, want), members(lookups, want)) << where;
            EXPECT_EQ(members(from_rows, want), members(lookups, want)) << where;
            if (seen.insert(want).second) next.push_back(want);
          }
        }
        frontier = std::move(next);
      }
      if (g == 1) EXPECT_GE(largest, 32u) << where;
      // Unsorted lists with repeats, short and long, intern as their sets.
      std::vector<std::uint32_t> all = members(lookups, lookups.initial());
      std::vector<std::uint32_t> shuffled = all;
      std::reverse(shuffled.begin(), shuffled.end());
      shuffled.insert(shuffled.end(), all.begin(), all.end());
      EXPECT_EQ(from_rows.intern(shuffled), lookups.initial()) << where;
    }
  }
}

// Small fixtures through the whole test: three lexemes in one token, a
// suffix that stops inside a lexeme, a disallowed follower.
TEST(CandidateDfa, ContinuationsAndFutureRows) {
  struct Case {
    const char* name;
    std::vector<Expr> exprs;
    std::vector<std::string> tokens;
    DisallowedFollows disallowed;
    std::set<std::uint32_t> expected;
  };
  auto forbid = [](std::uint32_t a, std::uint32_t b, std::uint32_t n) {
    DisallowedFollows d;
    d.emplace(a, BitSet::from_sparse_u32(n, std::vector<std::uint32_t>{b}));
    return d;
  };
  const std::vector<Expr> abc = {Expr::u8seq("aa"), Expr::u8seq("bb"), Expr::u8seq("cc")};
  const std::vector<Case> cases = {
      {"A|B|C", abc, {"aabbcc"}, {}, {0, 1, 2}},
      {"A|B|C, C not after B", abc, {"aabbcc"}, forbid(1, 2, 3), {0, 1}},
      {"A|B only through its first byte", abc, {"ab"}, {}, {0, 1}},
      {"B not after A", abc, {"ab", "aab"}, forbid(0, 1, 3), {}},
      {"the middle lexeme inside", abc, {"abbc"}, {}, {0, 1, 2}},
  };
  for (const Case& c : cases) {
    for (bool epsilon : {false, true}) {
      const lexer::Tokenizer tokenizer = naive_test_tokenizer(c.exprs, epsilon);
      const SharedClassifyBytesets b = SharedClassifyBytesets::build(tokenizer, 3);
      const vocab::Vocab vocab = vocab_of_tokens(c.tokens);
      for (const auto& [name, env] : route_table()) {
        const ExactRun run = run_exact(env, 1, tokenizer, vocab, c.disallowed, BitSet::all(3), b);
        EXPECT_EQ(members(run.result.two_plus), c.expected) << c.name << (epsilon ? " epsilon " : " ") << name;
      }
    }
  }
}

TEST(CandidateDfa, EdgesLinesAndLimits) {
  const std::vector<Expr> exprs = {Expr::repeat(Expr::u8class(U8Set::from_bytes("ab")), 1, std::nullopt),
                                   Expr::u8seq(";")};
  const lexer::Tokenizer tokenizer = naive_test_tokenizer(exprs, false);
  const SharedClassifyBytesets b = SharedClassifyBytesets::build(tokenizer, 2);
  // No candidates: empty, nothing printed.
  const ExactRun none = run_exact({}, 1, tokenizer, vocab_of_tokens({"a;"}), {}, BitSet(2), b);
  EXPECT_TRUE(none.result.two_plus.is_empty());
  EXPECT_EQ(none.result.witnesses.size(), 2u);
  EXPECT_EQ(none.profile, "");
  // One-byte tokens only: the early line, or with the early exit off the
  // normal line with two_plus=0.
  const vocab::Vocab bytes = vocab_of_tokens({"a", ";", "b"});
  const ExactRun early = run_exact({}, 1, tokenizer, bytes, {}, BitSet::all(2), b);
  EXPECT_NE(early.profile.find("split_checks=0 allowed_pairs=0 two_plus=0"), std::string::npos) << early.profile;
  EXPECT_NE(early.profile.find("early_empty_suffix=true"), std::string::npos) << early.profile;
  const ExactRun late = run_exact({{"QUENLOR_CLASSIFY_EARLY_EMPTY_SUFFIX", " FALSE "}}, 1, tokenizer, bytes, {},
                             BitSet::all(2), b);
  EXPECT_EQ(late.profile.find("early_empty_suffix"), std::string::npos) << late.profile;
  EXPECT_NE(late.profile.find("uses_original_tokenizer=false automatic_subset_tokenizer=false"), std::string::npos)
      << late.profile;
  EXPECT_NE(late.profile.find(" two_plus=0 "), std::string::npos) << late.profile;
  // Above the suffix-storage limit the test declines to every candidate.
  const vocab::Vocab crossing = vocab_of_tokens({"a;", "ab;b", ";;"});
  const ExactRun declined = run_exact({{"QUENLOR_CLASSIFY_MAX_SUFFIX_MASK_BYTES", "8"},
                                  {"QUENLOR_CLASSIFY_DIRECT_SPARSE_SUFFIX", "0"}},
                                 1, tokenizer, crossing, {}, BitSet::all(2), b);
  EXPECT_EQ(declined.result.two_plus, BitSet::all(2));
  EXPECT_NE(declined.profile.find("[quenlor/profile][terminal_path_candidate_dfa_declined] tokens=3 candidates=2 "
                                  "total_splits=5 suffix_mask_bytes=40 limit=8"),
            std::string::npos)
      << declined.profile;
  DisallowedFollows no_semicolon_after_semicolon;
  no_semicolon_after_semicolon.emplace(1, BitSet::from_sparse_u32(2, std::vector<std::uint32_t>{1}));
  const ExactRun kept = run_exact({{"QUENLOR_CLASSIFY_MAX_SUFFIX_MASK_BYTES", "+48"}}, 1, tokenizer,
                             vocab_of_tokens({";;"}), no_semicolon_after_semicolon, BitSet::all(2), b);
  EXPECT_TRUE(kept.result.two_plus.is_empty());
}

TEST(CandidateDfa, SwitchRules) {
  struct Case {
    const char* name;
    std::optional<std::string> value;
    bool on;
  };
  const std::vector<Case> pair_index = {{"unset", std::nullopt, true}, {"off", "off", true}, {"no", "no", true},
                                        {"FALSE in blanks", " FALSE ", false}, {"0", "0", false}, {"empty", "", true}};
  for (const Case& c : pair_index) {
    ScopedEnv env("QUENLOR_CLASSIFY_PAIR_INDEX", c.value);
    EXPECT_EQ(L2pSettings::read().candidate_dfa.pair_index, c.on) << c.name;
  }
  const std::vector<Case> force = {{"unset", std::nullopt, false}, {"empty", "", true}, {"0", " 0", false},
                                   {"yes", "yes", true}};
  for (const Case& c : force) {
    ScopedEnv env("QUENLOR_CLASSIFY_FORCE_SUBSET_TOKENIZER", c.value);
    EXPECT_EQ(L2pSettings::read().candidate_dfa.force_subset_tokenizer, c.on) << c.name;
  }
  const std::vector<std::pair<std::optional<std::string>, std::uint64_t>> limits = {
      {std::nullopt, 1024}, {"0", 0}, {"+5", 5}, {"-5", 1024}, {"5x", 1024}, {" 5", 1024}, {"", 1024}};
  for (const auto& [value, limit] : limits) {
    ScopedEnv env("QUENLOR_CLASSIFY_WITNESS_PROBE_LIMIT", value);
    EXPECT_EQ(L2pSettings::read().candidate_dfa.witness_probe_limit, limit) << value.value_or("<unset>");
  }
  EXPECT_EQ(L2pSettings::read().candidate_dfa.max_suffix_mask_bytes, std::uint64_t{1} << 30);
}

// The probe sees every candidate once when the witness probe proves them
// all, and the answer holds no witness.
TEST(CandidateDfa, WitnessProbeSelectsEveryCandidate) {
  const std::vector<Expr> exprs = {Expr::repeat(Expr::u8class(U8Set::from_bytes("ab")), 1, std::nullopt),
                                   Expr::u8seq(";")};
  const lexer::Tokenizer tokenizer = naive_test_tokenizer(exprs, false);
  const SharedClassifyBytesets b = SharedClassifyBytesets::build(tokenizer, 2);
  std::vector<std::string> tokens;
  for (int i = 0; i < 6000; ++i) tokens.push_back(i % 2 == 0 ? "ab;a" : "b;;b");
  const vocab::Vocab vocab = vocab_of_tokens(tokens);
  std::vector<BitSet> seen;
  const TerminalPathProbe probe = [&](const BitSet& set) { seen.push_back(set); };
  ScopedEnv profile("QUENLOR_PROFILE_COMPILE", "1");
  ExactTerminalPathTwoPlus result;
  const std::string out = captured([&] {
    result = exact_terminal_path_two_plus_candidate_dfa(tokenizer, vocab, {}, BitSet::all(2), b, &probe);
  });
  EXPECT_EQ(result.two_plus, BitSet::all(2));
  EXPECT_FALSE(result.witnesses[0] || result.witnesses[1]);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], BitSet::all(2));
  EXPECT_NE(out.find("[quenlor/profile][terminal_path_witness_probe] candidates=2 checks="), std::string::npos) << out;
  EXPECT_NE(out.find("selected=true"), std::string::npos) << out;
}

// The families read the same language whether the exact test or the
// byte-pair candidates decide which terminals go to the multi-terminal
// build; the exact test sends no more tokens there.
TEST(CandidateDfa, FamiliesUnchangedUnderTheStandIn) {
  for (const FamilyCase& k : random_family_cases(30)) {
    const FamilyFixture fx(k.exprs, k.epsilon, k.vocab, k.disallowed, k.ignore, k.one_use);
    const TerminalDwaFamilies exact = build_terminal_dwa_families_with_precomputed_global_max_length(fx.inputs());
    std::optional<TerminalDwaFamilies> stand_in;
    {
      ScopedEnv env("QUENLOR_TERMINAL_PATH_HEURISTIC_TWO_PLUS", "1");
      stand_in = build_terminal_dwa_families_with_precomputed_global_max_length(fx.inputs());
    }
    const std::map<Word, Pairs> language = families_language(exact);
    EXPECT_EQ(language, families_language(*stand_in));
    EXPECT_EQ(language, k.visible_readings(fx));
    const auto l2p_tokens = [](const TerminalDwaFamilies& f) {
      return f.l2p ? f.l2p->id_map.vocab_tokens.internal_to_originals.size() : 0;
    };
    EXPECT_LE(l2p_tokens(exact), l2p_tokens(*stand_in));
  }
}

}  // namespace
}  // namespace quenlor::terminal_dwa
