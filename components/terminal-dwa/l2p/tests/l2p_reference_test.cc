#include "quenlor/terminal_dwa/l2p_reference.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <new>
#include <set>
#include <string>

#include "quenlor/invariant/invariant.h"
#include "quenlor/invariant/testing/failing_large_allocations.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "quenlor/terminal_dwa/flat_transition_cache.h"
#include "quenlor/terminal_dwa/terminal_dwa_equivalence.h"
#include "quenlor/terminal_dwa/testing/naive_readings.h"
#include "quenlor/terminal_dwa/testing/terminal_dwa_language.h"
#include "quenlor/weight/weight.h"

namespace quenlor::terminal_dwa::l2p_reference {
namespace {

using lexer::Expr;
using lexer::Tokenizer;
using test_support::ScopedEnv;
using weight::Weight;

// Random grammars (epsilon or not, maybe an ignore terminal, disallowed
// pairs) against the brute-force relation; no empty word, the ignore label
// only out of the start state, acyclic; absent exactly without pairs.
TEST(L2pReference, MatchesBruteForceReadings) {
  using namespace quenlor::terminal_dwa::testing;
  std::size_t present = 0;
  for (bool epsilon : {false, true}) {
    for (std::uint32_t seed = 0; seed < 40; ++seed) {
      RandomTerminalGrammar g = random_terminal_grammar(seed, seed % 3 == 0);
      if (seed % 4 == 1) g.exprs.push_back(g.exprs.front());  // two terminals of one language
      // A counter longer than the tokens: its states far from the bound read them alike.
      if (seed % 3 == 2) g.exprs.push_back(Expr::repeat(Expr::u8class(base::U8Set::from_bytes("ab;")), 1, 4 + seed % 7));
      const Tokenizer tk = naive_test_tokenizer(g.exprs, epsilon);
      // More tokens give more walks that share their readings across tokens.
      const vocab::Vocab vocab = random_token_vocab(seed, seed % 4 == 3 ? 48 : 12);
      std::vector<std::uint8_t> mask(g.num_terminals(), 1);
      if (seed % 5 == 2) mask[0] = 0;
      // A terminal out of the mask may still match inside looping states and later lexemes.
      if (seed % 5 == 4) mask[g.num_terminals() / 2] = 0;
      Inputs in{"p1", &tk, &vocab, mask, &g.disallowed, g.ignore, false, {}};
      const std::optional<dwa_merge::LocalIdMapTerminalDwa> r = build(in);
      const std::map<Word, Pairs> expected = expected_language(tk, vocab, g, mask);
      ASSERT_EQ(r.has_value(), !expected.empty()) << seed;
      // With the flat table runs without epsilon moves step through it.
      const SharedFlatTable flat = build_flat_transition_table(tk);
      in.flat = *flat;
      const std::optional<dwa_merge::LocalIdMapTerminalDwa> r_flat = build(in);
      ASSERT_EQ(r_flat.has_value(), r.has_value()) << seed;
      if (!r) continue;
      ++present;
      ASSERT_TRUE(r->dwa.is_acyclic());
      const std::map<Word, Pairs> got = language(*r);
      ASSERT_EQ(got, expected) << "seed " << seed << " epsilon " << epsilon;
      ASSERT_EQ(language(*r_flat), expected) << "flat, seed " << seed << " epsilon " << epsilon;
      // Lone after-states classed however few bytes the tokens walk: the same
      // words and token classes, also over the analysis's representatives,
      // where large tokenizers meet the classes.
      for (const char* analysis_min_states : {static_cast<const char*>(nullptr), "0"}) {
        ScopedEnv analysed("QUENLOR_L2P_REFERENCE_ANALYSIS_MIN_STATES", analysis_min_states);
        const std::optional<dwa_merge::LocalIdMapTerminalDwa> r_plain = build(in);
        ScopedEnv always("QUENLOR_L2P_REFERENCE_LONE_CLASSES_MIN_BYTES", "0");
        const std::optional<dwa_merge::LocalIdMapTerminalDwa> r_classed = build(in);
        const std::string where = "seed " + std::to_string(seed) + " epsilon " + std::to_string(epsilon) +
                                  (analysis_min_states != nullptr ? " analysed" : "");
        ASSERT_TRUE(r_plain.has_value() && r_classed.has_value()) << where;
        ASSERT_EQ(language(*r_plain), expected) << "plain, " << where;
        ASSERT_EQ(language(*r_classed), expected) << "classed, " << where;
        EXPECT_EQ(r_classed->id_map.vocab_tokens.original_to_internal,
                  r_plain->id_map.vocab_tokens.original_to_internal)
            << where;
      }
      // Two tokens share an internal token exactly when they read the same
      // words from the same states.
      std::map<std::uint32_t, std::set<std::pair<Word, std::uint32_t>>> columns;
      for (vocab::TokenId id : vocab.entries().ids()) columns[id];
      for (const auto& [word, pairs] : expected) {
        for (const auto& [state, token] : pairs) columns[token].emplace(word, state);
      }
      const std::vector<std::uint32_t>& token_class = r->id_map.vocab_tokens.original_to_internal;
      for (const auto& [a, column_a] : columns) {
        for (const auto& [b, column_b] : columns) {
          EXPECT_EQ(token_class[a] == token_class[b], column_a == column_b) << seed << " tokens " << a << ", " << b;
        }
      }
      EXPECT_FALSE(got.contains(Word{}));
      if (g.ignore) {
        for (std::size_t q = 0; q < r->dwa.states.size(); ++q) {
          if (q == r->dwa.start_state) continue;
          EXPECT_FALSE(r->dwa.states[q].transitions.view().contains(static_cast<std::int32_t>(*g.ignore)));
        }
      }
    }
  }
  EXPECT_GT(present, 40u);
}

TEST(L2pReference, CrossingTokenAndLimits) {
  ScopedEnv analysed("QUENLOR_L2P_REFERENCE_ANALYSIS_MIN_STATES", "0");
  using namespace quenlor::terminal_dwa::testing;
  // A = "ab", B = "c": token bc reads A B exactly from the states that end A on b.
  const Tokenizer tk = naive_test_tokenizer({Expr::u8seq("ab"), Expr::u8seq("c")}, false);
  const vocab::Vocab vocab = vocab_of_tokens({"bc", "x"});
  const std::vector<std::uint8_t> mask{1, 1};
  ::testing::internal::CaptureStderr();
  std::optional<dwa_merge::LocalIdMapTerminalDwa> r;
  {
    ScopedEnv profile("QUENLOR_PROFILE_L2P_TIMING", "0");
    r = build({"p4", &tk, &vocab, mask, nullptr, std::nullopt, false});
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[quenlor/profile][l2p_reference] partition=p4 tokens=2 words="), std::string::npos) << err;
  EXPECT_NE(err.find(" read_ms="), std::string::npos) << err;
  EXPECT_NE(err.find(" minimize_ms="), std::string::npos) << err;
  ASSERT_TRUE(r);
  Pairs ends_a_on_b;
  for (std::uint32_t s = 0; s < tk.num_states(); ++s) {
    for (std::uint32_t e : tk.execute_from_state_end_only(std::string_view("b"), s)) {
      if (tk.state_finalizers(e).len() > 0 && tk.state_finalizers(e).contains(0)) ends_a_on_b.emplace(s, 0);
    }
  }
  ASSERT_EQ(ends_a_on_b.size(), 1u);
  EXPECT_EQ(pairs_of(*r, r->dwa.eval_word(Word{0, 1})), ends_a_on_b);

  // Map-only: the maps and a one-state DWA.
  const std::optional<dwa_merge::LocalIdMapTerminalDwa> maps = build({"p4", &tk, &vocab, mask, nullptr, std::nullopt, true});
  ASSERT_TRUE(maps);
  EXPECT_EQ(maps->dwa.states.size(), 1u);
  EXPECT_EQ(maps->id_map.tokenizer_states.num_classes(), tk.num_states());
  // The vocabulary-only classes come in group form: member lists only.
  EXPECT_EQ(maps->id_map.vocab_tokens.internal_to_originals, (std::vector<std::vector<std::uint32_t>>{{0}, {1}}));

  // A = "a", B = "a": a token of 17 a's has 131,072 readings from one
  // state, one of 13 a's 8,192.
  const Tokenizer twins = naive_test_tokenizer({Expr::u8seq("a"), Expr::u8seq("a")}, false);
  const vocab::Vocab too_many = vocab_of_tokens({std::string(17, 'a')});
  const vocab::Vocab many = vocab_of_tokens({std::string(13, 'a')});
  const std::vector<std::uint8_t> both{1, 1};
  ASSERT_TRUE(build({"p1", &twins, &many, both, nullptr, std::nullopt, false}));
  try {
    (void)build({"p1", &twins, &too_many, both, nullptr, std::nullopt, false});
    ADD_FAILURE() << "no limit";
  } catch (const CompilationResourceLimit& e) {
    EXPECT_NE(e.message().find("QUENLOR_L2P_REFERENCE_MAX_READINGS_PER_TOKEN"), std::string::npos) << e.message();
  }
  {
    ScopedEnv lowered("QUENLOR_L2P_REFERENCE_MAX_READINGS_PER_TOKEN", "8191");
    EXPECT_THROW((void)build({"p1", &twins, &many, both, nullptr, std::nullopt, false}), CompilationResourceLimit);
  }
  ScopedEnv raised("QUENLOR_L2P_REFERENCE_MAX_READINGS_PER_TOKEN", "200000");
  ASSERT_TRUE(build({"p1", &twins, &too_many, both, nullptr, std::nullopt, false}));
  const std::optional<dwa_merge::LocalIdMapTerminalDwa> all = build({"p1", &twins, &many, both, nullptr, std::nullopt, false});
  ASSERT_TRUE(all);
  EXPECT_EQ(language(*all).size(), 8192u);
  ScopedEnv pairs("QUENLOR_L2P_REFERENCE_MAX_PAIRS", "100");
  EXPECT_THROW((void)build({"p1", &twins, &many, both, nullptr, std::nullopt, false}), CompilationResourceLimit);
}

// One reading thousands of lexemes long is one reading: it is read under the
// default limits, with its one word, while the readings' labels have a limit
// of their own.
TEST(L2pReference, LongReadingIsOneReading) {
  using namespace quenlor::terminal_dwa::testing;
  constexpr std::size_t kLength = 5000;
  const Tokenizer tk = naive_test_tokenizer({Expr::u8seq("a"), Expr::u8seq("b")}, false);
  const vocab::Vocab vocab = vocab_of_tokens({std::string(kLength, 'a'), "b"});
  const std::vector<std::uint8_t> mask{1, 1};
  const Inputs in{"p1", &tk, &vocab, mask, nullptr, std::nullopt, false};
  const std::optional<dwa_merge::LocalIdMapTerminalDwa> r = build(in);
  ASSERT_TRUE(r);
  const std::map<Word, Pairs> got = language(*r);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got.contains(Word(kLength, 0)));
  EXPECT_TRUE(got.contains(Word{1}));
  {
    ScopedEnv labels("QUENLOR_L2P_REFERENCE_MAX_LABELS_PER_TOKEN", std::to_string(kLength - 1));
    try {
      (void)build(in);
      ADD_FAILURE() << "no label limit";
    } catch (const CompilationResourceLimit& e) {
      EXPECT_NE(e.message().find("QUENLOR_L2P_REFERENCE_MAX_LABELS_PER_TOKEN"), std::string::npos) << e.message();
    }
  }
  {
    ScopedEnv labels("QUENLOR_L2P_REFERENCE_MAX_LABELS_PER_TOKEN", std::to_string(kLength));
    EXPECT_EQ(language(*build(in)), got);
  }
  // Complete readings are what the limit counts: 2^16 of 16 a's over twin
  // terminals sit at the default, 2^17 of 17 a's pass it.
  const Tokenizer twins = naive_test_tokenizer({Expr::u8seq("a"), Expr::u8seq("a")}, false);
  const vocab::Vocab at_limit = vocab_of_tokens({std::string(16, 'a')});
  const std::optional<dwa_merge::LocalIdMapTerminalDwa> all = build({"p1", &twins, &at_limit, mask, nullptr, std::nullopt, false});
  ASSERT_TRUE(all);
  EXPECT_EQ(language(*all).size(), 65536u);
}

// The words limit counts the distinct words, however many lists hold each,
// and refuses as they are read: at the brute-force count the build is
// whole, one below it names the variable.
TEST(L2pReference, WordsLimitCountsDistinctWords) {
  using namespace quenlor::terminal_dwa::testing;
  std::size_t limited = 0;
  for (std::uint32_t seed = 0; seed < 12; ++seed) {
    RandomTerminalGrammar g = random_terminal_grammar(seed, seed % 3 == 0);
    const Tokenizer tk = naive_test_tokenizer(g.exprs, false);
    const vocab::Vocab vocab = random_token_vocab(seed, 48);
    const std::vector<std::uint8_t> mask(g.num_terminals(), 1);
    const Inputs in{"p1", &tk, &vocab, mask, &g.disallowed, g.ignore, false, {}};
    const std::map<Word, Pairs> expected = expected_language(tk, vocab, g, mask);
    if (expected.size() < 2) continue;
    ++limited;
    {
      ScopedEnv words("QUENLOR_L2P_REFERENCE_MAX_WORDS", std::to_string(expected.size()));
      EXPECT_EQ(language(*build(in)), expected) << seed;
    }
    ScopedEnv words("QUENLOR_L2P_REFERENCE_MAX_WORDS", std::to_string(expected.size() - 1));
    try {
      (void)build(in);
      ADD_FAILURE() << "no words limit, seed " << seed;
    } catch (const CompilationResourceLimit& e) {
      EXPECT_NE(e.message().find("more than " + std::to_string(expected.size() - 1) +
                                 " distinct words (QUENLOR_L2P_REFERENCE_MAX_WORDS)"),
                std::string::npos)
          << e.message();
      EXPECT_EQ(e.variables(), std::vector<std::string>{"QUENLOR_L2P_REFERENCE_MAX_WORDS"});
    }
  }
  EXPECT_GE(limited, 8u);
}

// An allocation failure at any large allocation of a build that spells
// thousands of words unwinds as std::bad_alloc, the build whole again
// after: no hash table is left half grown for the unwinding to destroy.
// Such words take the ordinary minimiser with the native roads off, and the
// native subset construction and term pool with them on.
TEST(L2pReference, LargeAllocationFailureUnwinds) {
  using namespace quenlor::terminal_dwa::testing;
  const Tokenizer twins = naive_test_tokenizer({Expr::u8seq("a"), Expr::u8seq("a")}, false);
  const vocab::Vocab vocab = vocab_of_tokens({std::string(13, 'a'), "aa"});
  const std::vector<std::uint8_t> both{1, 1};
  const Inputs in{"p1", &twins, &vocab, both, nullptr, std::nullopt, false};
  for (const char* native : {"0", "1"}) {
    ScopedEnv events("QUENLOR_BOUNDARY_NATIVE_EVENT_PIPELINE", native);
    ScopedEnv algebra("QUENLOR_BOUNDARY_NATIVE_TERMINAL_ALGEBRA", native);
    const std::map<Word, Pairs> expected = language(*build(in));
    bool whole = false;
    const std::int64_t failed = test_support::sweep_large_allocation_failures(
        [&] { return build(in); },
        [&](const std::optional<dwa_merge::LocalIdMapTerminalDwa>& r) {
          whole = true;
          EXPECT_EQ(language(*r), expected) << "native roads " << native;
        });
    EXPECT_TRUE(whole) << "native roads " << native;
    EXPECT_GT(failed, 4) << "native roads " << native;  // the word list, the trie and its tables
  }
}

// Limits at the top of their range keep every reading: the counts saturate
// instead of wrapping to a cap of zero.
TEST(L2pReference, LimitsAtTheTopOfTheRangeKeepEveryReading) {
  using namespace quenlor::terminal_dwa::testing;
  const Tokenizer tk = naive_test_tokenizer({Expr::u8seq("a"), Expr::u8seq("b")}, false);
  const vocab::Vocab vocab = vocab_of_tokens({"ab"});
  const std::vector<std::uint8_t> mask{1, 1};
  const Inputs in{"p1", &tk, &vocab, mask, nullptr, std::nullopt, false};
  const std::map<Word, Pairs> expected = language(*build(in));
  ASSERT_TRUE(expected.contains(Word{0, 1}));
  for (const char* limit : {"9223372036854775808", "18446744073709551615"}) {
    for (const char* name : {"QUENLOR_L2P_REFERENCE_MAX_READINGS_PER_TOKEN", "QUENLOR_L2P_REFERENCE_MAX_LABELS_PER_TOKEN"}) {
      ScopedEnv raised(name, limit);
      EXPECT_EQ(language(*build(in)), expected) << name << "=" << limit;
    }
  }
}

// The readings limit names the first (state, token) of a state-major walk,
// although tokens are read one after the other over all states: the first
// token explodes only from inside "yz", the second already from state 0.
TEST(L2pReference, ReadingsLimitNamesTheLowestState) {
  using namespace quenlor::terminal_dwa::testing;
  const Tokenizer tk = naive_test_tokenizer({Expr::u8seq("a"), Expr::u8seq("a"), Expr::u8seq("yz")}, false);
  const vocab::Vocab vocab = vocab_of_tokens({"z" + std::string(17, 'a'), std::string(17, 'a')});
  const std::vector<std::uint8_t> mask{1, 1, 1};
  try {
    (void)build({"p1", &tk, &vocab, mask, nullptr, std::nullopt, false});
    ADD_FAILURE() << "no limit";
  } catch (const CompilationResourceLimit& e) {
    EXPECT_NE(e.message().find("token of 17 bytes has more than 65536 readings from tokenizer state 0 "),
              std::string::npos)
        << e.message();
  }
}

TEST(TerminalDwaEquivalence, RenumberedCopyAndPlantedDifference) {
  using namespace quenlor::terminal_dwa::testing;
  const Tokenizer tk = naive_test_tokenizer({Expr::u8seq("ab"), Expr::u8seq("c"), Expr::u8seq("bc")}, false);
  const vocab::Vocab vocab = vocab_of_tokens({"bc", "abc", "c", "b"});
  const std::vector<std::uint8_t> mask{1, 1, 1};
  const std::optional<dwa_merge::LocalIdMapTerminalDwa> r = build({"p1", &tk, &vocab, mask, nullptr, std::nullopt, false});
  ASSERT_TRUE(r);
  // Renumbered: tokens in reverse order.
  dwa_merge::LocalIdMapTerminalDwa copy = *r;
  const std::uint32_t n = static_cast<std::uint32_t>(vocab.size());
  std::vector<std::uint32_t> forward(n), reps(n);
  for (std::uint32_t id = 0; id < n; ++id) {
    forward[id] = n - 1 - id;
    reps[n - 1 - id] = id;
  }
  copy.id_map.vocab_tokens = artifact::ManyToOneIdMap::from_singleton_original_to_internal_with_representatives(forward, reps);
  auto reverse = [&](const Weight& w) {
    std::vector<std::pair<std::uint32_t, weight::TokenSet>> sets;
    for (const weight::TsidMapEntry& e : w.range_entries()) {
      std::vector<std::uint32_t> values;
      for (const weight::U32Range& range : e.set->ranges()) {
        for (std::uint32_t k = range.start; k <= range.end; ++k) values.push_back(n - 1 - k);
      }
      std::sort(values.begin(), values.end());
      for (std::uint32_t c = e.start; c <= e.end; ++c) sets.emplace_back(c, weight::TokenSet::from_values(values));
    }
    return Weight::from_per_tsid_token_sets(std::move(sets));
  };
  for (weighted_automata::DWAState& q : copy.dwa.states) {
    if (q.final_weight) q.final_weight = reverse(*q.final_weight);
    for (auto& [label, arc] : q.transitions.write()) arc.weight = reverse(arc.weight);
  }
  copy.dwa.invalidate_graph_caches();
  EXPECT_FALSE(terminal_dwa_equivalence::compare(*r, copy));

  // Planted: token "b" (id 3) from raw state 0 also reads the word [C].
  dwa_merge::LocalIdMapTerminalDwa planted = *r;
  const std::uint32_t node = planted.dwa.add_state();
  const Weight pair = Weight::from_per_tsid_token_sets(
      std::vector<std::pair<std::uint32_t, weight::TokenSet>>{{0, weight::TokenSet::from_values(std::vector<std::uint32_t>{3})}});
  const std::int32_t c_label = 1;
  ASSERT_FALSE(pairs_of(*r, r->dwa.eval_word(Word{c_label})).contains({0, 3}));
  const std::uint32_t start = planted.dwa.start_state;
  if (planted.dwa.states[start].transitions.view().contains(c_label)) {
    // Widen the existing arc and its target's final weight by the pair.
    weighted_automata::DwaArc arc = planted.dwa.states[start].transitions.view().at(c_label);
    planted.dwa.add_transition(start, c_label, node, arc.weight.union_with(pair));
    planted.dwa.set_final_weight(node, r->dwa.eval_word(Word{c_label}).union_with(pair));
  } else {
    planted.dwa.add_transition(start, c_label, node, pair);
    planted.dwa.set_final_weight(node, pair);
  }
  const std::optional<terminal_dwa_equivalence::Mismatch> m = terminal_dwa_equivalence::compare(planted, *r);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->word, Word{c_label});
  EXPECT_EQ(m->raw_state, 0u);
  EXPECT_EQ(m->token, 3u);
  EXPECT_TRUE(m->in_first);
  EXPECT_NE(m->display().find("raw state 0, token 3"), std::string::npos) << m->display();
}

}  // namespace
}  // namespace quenlor::terminal_dwa::l2p_reference
