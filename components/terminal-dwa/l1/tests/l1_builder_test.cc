#include "quenlor/terminal_dwa/l1_builder.h"
#include "quenlor/terminal_dwa/l1_identity_order.h"
#include "quenlor/terminal_dwa/l1_settings.h"
#include "quenlor/terminal_dwa/set_walker.h"

#include <gtest/gtest.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <array>
#include <random>
#include <set>
#include <tuple>

#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/dfa.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "quenlor/terminal_dwa/equivalence_analysis/shared.h"
#include "quenlor/terminal_dwa/flat_transition_cache.h"
#include "quenlor/terminal_dwa/testing/l1_fixture.h"
#include "quenlor/terminal_dwa/testing/naive_readings.h"
#include "quenlor/weight/weight.h"
#include "captured_stderr.h"

namespace quenlor::terminal_dwa::l1 {
namespace {

using lexer::Expr;
using lexer::Tokenizer;
using test_support::ScopedEnv;
using weight::Weight;

using Fixture = testing::L1Fixture;
using testing::brute_terminals;
using testing::observed_terminals;
using testing::random_l1_fixture;

Fixture fixture(std::vector<Expr> exprs, std::vector<std::string> tokens, bool epsilon = false) {
  using namespace quenlor::terminal_dwa::testing;
  std::vector<std::uint8_t> active(exprs.size(), 1);
  return {naive_test_tokenizer(exprs, epsilon), vocab_of_tokens(std::move(tokens)), std::move(active)};
}

using testing::abort_message;

TEST(L1Scalar, RowsClassesAndWeightOfAChain) {
  // 0 -a-> 1 -b-> 2, state 2 matches A; tokens a, b, ab, c.
  const Fixture f = fixture({Expr::u8seq("ab")}, {"a", "b", "ab", "c"});
  ASSERT_EQ(f.tokenizer.num_states(), 3u);
  ::testing::internal::CaptureStderr();
  std::optional<LocalIdMapTerminalDwa> r;
  {
    ScopedEnv profile("QUENLOR_PROFILE_L1_IMPLEMENTATIONS", "");
    r = scalar::build(f.context("p1"), L1Settings::read());
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r);
  EXPECT_NE(err.find("[quenlor/profile][l1_scalar] partition=p1 states=3 tokens=4 cells=12 signatures=2 "
                     "state_classes=3 token_classes=3 "),
            std::string::npos)
      << err;
  EXPECT_EQ(r->id_map.tokenizer_states.original_to_internal, (std::vector<std::uint32_t>{0, 1, 2}));
  EXPECT_EQ(r->id_map.vocab_tokens.original_to_internal, (std::vector<std::uint32_t>{0, 1, 0, 2}));
  EXPECT_EQ(r->dwa.num_transitions(), 1u);
  const std::int32_t a[1] = {0};
  EXPECT_EQ(r->dwa.eval_word(a), Weight::from_per_tsid_token_sets(std::vector<std::pair<std::uint32_t, weight::TokenSet>>{
                                     {0, weight::TokenSet::from_values(std::vector<std::uint32_t>{0})},
                                     {1, weight::TokenSet::from_values(std::vector<std::uint32_t>{1})}}));
}

TEST(L1Scalar, StartStateSharingItsRowGetsTheLastClass) {
  // 0 -a-> 1 -a-> 1: states 0 and 1 read "a" alike.
  const Fixture f = fixture({Expr::repeat(Expr::u8seq("a"), 1, std::nullopt)}, {"a", "aa"});
  ASSERT_EQ(f.tokenizer.num_states(), 2u);
  const std::optional<LocalIdMapTerminalDwa> r = scalar::build(f.context("p1"), L1Settings::read());
  ASSERT_TRUE(r);
  const artifact::ManyToOneIdMap& states = r->id_map.tokenizer_states;
  EXPECT_EQ(states.original_to_internal, (std::vector<std::uint32_t>{1, 0}));
  EXPECT_EQ(states.representative_original_ids, (std::vector<std::uint32_t>{1, 0}));
  EXPECT_EQ(states.internal_to_originals, (std::vector<std::vector<std::uint32_t>>{{1}, {0}}));
}

TEST(L1Scalar, NothingWithoutTokensOrActiveCells) {
  ScopedEnv profile("QUENLOR_PROFILE_L1_IMPLEMENTATIONS", "");
  Fixture empty = fixture({Expr::u8seq("ab")}, {});
  Fixture inactive = fixture({Expr::u8seq("ab"), Expr::u8seq("c")}, {"a", "c"});
  inactive.active = {0, 0};
  Fixture dead = fixture({Expr::u8seq("ab")}, {"x"});
  for (const Fixture* f : {&empty, &inactive, &dead}) {
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(scalar::build(f->context("p1"), L1Settings::read()));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  }
}

TEST(L1Scalar, WorkLimit) {
  ScopedEnv limit("QUENLOR_L1_SCALAR_MAX_WORK", "5");
  const Fixture f = fixture({Expr::u8seq("ab")}, {"a", "b"});
  EXPECT_THROW((void)scalar::build(f.context("p1"), L1Settings::read()), CompilationResourceLimit);
  ScopedEnv cells("QUENLOR_L1_SCALAR_MAX_CELLS", "3");
  ScopedEnv work("QUENLOR_L1_SCALAR_MAX_WORK", "");
  EXPECT_NE(abort_message([&] { (void)scalar::build(f.context("p1"),
                                                 L1Settings::read()); }).find("QUENLOR_L1_SCALAR_MAX_CELLS"),
            std::string::npos);
}

// Observed sets against running every token from every raw state; the
// cross-check accepts the result against a renumbered copy and stops on a
// planted difference.
TEST(L1Scalar, MatchesBruteForceAndCrossCheck) {
  using namespace quenlor::terminal_dwa::testing;
  for (bool epsilon : {false, true}) {
    for (std::uint32_t seed = 0; seed < 30; ++seed) {
      RandomTerminalGrammar g = random_terminal_grammar(seed, seed % 3 == 0);
      if (seed % 4 == 1) g.exprs.push_back(g.exprs.front());  // two terminals of one language
      // A counter longer than the tokens: its states far from the bound read them alike.
      if (seed % 3 == 2) g.exprs.push_back(Expr::repeat(Expr::u8class(base::U8Set::from_bytes("ab;")), 1, 4 + seed % 7));
      Fixture f{naive_test_tokenizer(g.exprs, epsilon), random_token_vocab(seed, 25),
                std::vector<std::uint8_t>(g.num_terminals(), 1)};
      f.active[seed % g.num_terminals()] = 0;
      const BuildContext context = f.context("p1");
      const std::optional<LocalIdMapTerminalDwa> r = scalar::build(context, L1Settings::read());
      // With the flat table runs without epsilon moves step through it.
      const SharedFlatTable flat = build_flat_transition_table(f.tokenizer);
      BuildContext flat_context = f.context("p1");
      flat_context.flat = *flat;
      const std::optional<LocalIdMapTerminalDwa> r_flat = scalar::build(flat_context, L1Settings::read());
      ASSERT_EQ(r_flat.has_value(), r.has_value()) << seed;
      bool any = false;
      for (std::uint32_t s = 0; s < f.tokenizer.num_states(); ++s) {
        for (std::size_t k = 0; k < f.vocab.size(); ++k) {
          const std::set<std::uint32_t> expected = brute_terminals(f, s, f.vocab.entries().bytes_at(k));
          any = any || !expected.empty();
          if (r) {
            ASSERT_EQ(observed_terminals(*r, g.num_terminals(), s, f.vocab.entries().id_at(k)), expected)
                << "seed " << seed << " state " << s << " token " << k;
            ASSERT_EQ(observed_terminals(*r_flat, g.num_terminals(), s, f.vocab.entries().id_at(k)), expected)
                << "flat, seed " << seed << " state " << s << " token " << k;
          }
        }
      }
      ASSERT_EQ(r.has_value(), any) << seed;
      if (!r) continue;
      // Renumbered: token classes reversed.
      LocalIdMapTerminalDwa copy = *r;
      const std::uint32_t n = static_cast<std::uint32_t>(copy.id_map.vocab_tokens.num_classes());
      std::vector<std::uint32_t> forward = copy.id_map.vocab_tokens.original_to_internal;
      for (std::uint32_t& c : forward) c = n - 1 - c;
      copy.id_map.vocab_tokens = artifact::ManyToOneIdMap::from_original_to_internal_allowing_unmapped(forward, n);
      copy.dwa = weighted_automata::DWA();
      copy.dwa.set_final_weight(copy.dwa.add_state(), Weight::all());
      for (const auto& [label, arc] : r->dwa.states[0].transitions.view()) {
        std::vector<std::pair<std::uint32_t, weight::TokenSet>> sets;
        for (const weight::TsidMapEntry& e : arc.weight.range_entries()) {
          std::vector<std::uint32_t> values;
          for (const weight::U32Range& range : e.set->ranges()) {
            for (std::uint32_t j = range.start; j <= range.end; ++j) values.push_back(n - 1 - j);
          }
          std::sort(values.begin(), values.end());
          for (std::uint32_t c = e.start; c <= e.end; ++c) sets.emplace_back(c, weight::TokenSet::from_values(values));
        }
        copy.dwa.add_transition(0, label, 1, Weight::from_per_tsid_token_sets(std::move(sets)));
      }
      EXPECT_NO_THROW(verify::assert_equivalent(context, Implementation::Bulk, copy, Implementation::Scalar, r,
                                                L1Settings::read()));
      // Planted: the first terminal's weight gains every pair.
      LocalIdMapTerminalDwa planted = *r;
      const auto first = planted.dwa.states[0].transitions.view().begin();
      const std::int32_t label = first->first;
      planted.dwa.add_transition(0, label, 1, Weight::all());
      const std::string msg = abort_message(
          [&] { verify::assert_equivalent(context, Implementation::Bulk, planted, Implementation::Scalar, r,
                                          L1Settings::read()); });
      EXPECT_EQ(msg.rfind("L1 mismatch partition=p1 raw_state=", 0), 0u) << msg;
    }
  }
}

// Raw state 0 is compared through its own pair of classes: a result that
// leaves it in the class it shares passes against the scalar split.
TEST(L1Verify, StartStateSplitEitherWay) {
  const Fixture f = fixture({Expr::repeat(Expr::u8seq("a"), 1, std::nullopt)}, {"a", "aa", "b"});
  const BuildContext context = f.context("p1");
  const std::optional<LocalIdMapTerminalDwa> r = scalar::build(context, L1Settings::read());
  ASSERT_TRUE(r);
  LocalIdMapTerminalDwa merged = *r;
  merged.id_map.tokenizer_states = artifact::ManyToOneIdMap::from_original_to_internal_allowing_unmapped({0, 0}, 1);
  const std::int32_t a[1] = {0};
  merged.dwa.add_transition(0, 0, 1, r->dwa.eval_word(a).intersection(
                                         Weight::from_per_tsid_token_sets(std::vector<std::pair<std::uint32_t, weight::TokenSet>>{
                                             {0, weight::TokenSet::from_ranges({{0, 10}})}})));
  EXPECT_NO_THROW(verify::assert_equivalent(context, Implementation::Trie, merged, Implementation::Scalar, r,
                                            L1Settings::read()));
}

TEST(L1Signature, ActiveMatchedAndPossibleOnce) {
  using namespace quenlor::terminal_dwa::testing;
  // A = "a", B = "ab": after "a", A is matched and B possible; A matched and possible via "a"+ too.
  const Tokenizer tk = naive_test_tokenizer({Expr::repeat(Expr::u8seq("a"), 1, std::nullopt), Expr::u8seq("ab")}, false);
  const lexer::StateList after_a = tk.execute_from_state_end_only(std::string_view("a"), 0);
  ASSERT_EQ(after_a.size(), 1u);
  const std::uint32_t s = after_a[0];
  const std::vector<std::tuple<std::vector<std::uint8_t>, std::vector<std::uint32_t>>> cases = {
      {{1, 1}, {0, 1}}, {{1, 0}, {0}}, {{0, 1}, {1}}, {{0, 0}, {}}, {{1}, {0}}, {{}, {}}};
  for (const auto& [active, want] : cases) EXPECT_EQ(collect_active_terminal_signature(tk, s, active), want);
}

TEST(L1Verify, AbsentAndOmittedTokens) {
  const Fixture f = fixture({Expr::u8seq("ab")}, {"a", "b", "ab", "c"});
  const BuildContext context = f.context("p1");
  const std::optional<LocalIdMapTerminalDwa> r = scalar::build(context, L1Settings::read());
  ASSERT_TRUE(r);
  ::testing::internal::CaptureStderr();
  {
    ScopedEnv profile("QUENLOR_PROFILE_L1_IMPLEMENTATIONS", "");
    verify::assert_equivalent(context, Implementation::Bulk, std::nullopt, Implementation::Quotient, std::nullopt,
                              L1Settings::read());
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(abort_message([&] {
              verify::assert_equivalent(context, Implementation::Bulk, r, Implementation::Quotient, std::nullopt,
                                        L1Settings::read());
            }),
            "L1 implementation mismatch in partition p1: Bulk returned a DWA, Quotient returned None");
  EXPECT_EQ(abort_message([&] {
              verify::assert_equivalent(context, Implementation::Trie, std::nullopt, Implementation::Scalar, r,
                                        L1Settings::read());
            }),
            "L1 implementation mismatch in partition p1: Trie returned None, Scalar returned a DWA");
  LocalIdMapTerminalDwa omitted = *r;
  omitted.id_map.vocab_tokens.original_to_internal[3] = artifact::kUnmapped;
  EXPECT_EQ(abort_message([&] {
              verify::assert_equivalent(context, Implementation::Dense, omitted, Implementation::Scalar, r,
                                        L1Settings::read());
            }),
            "L1 implementation omitted original token 3 in partition p1");
  // A deferred list that leaves token 1 out.
  LocalIdMapTerminalDwa deferred = *r;
  deferred.id_map.deferred_vocab_singleton_original_ids = std::make_shared<const std::vector<std::uint32_t>>(
      std::vector<std::uint32_t>{0, 2, 3});
  EXPECT_EQ(abort_message([&] {
              verify::assert_equivalent(context, Implementation::Dense, deferred, Implementation::Scalar, r,
                                        L1Settings::read());
            }),
            "L1 implementation omitted original token 1 in partition p1");
}

TEST(L1Plan, SwitchesAndEntry) {
  const Fixture f = fixture({Expr::u8seq("ab")}, {"a", "b", "ab", "c"});
  {
    const Plan plan = Plan::of("p1", L1Settings::read());
    EXPECT_EQ(plan.selected, Implementation::Projected);
    EXPECT_FALSE(plan.checker);
  }
  {
    ScopedEnv impl("QUENLOR_L1_IMPLEMENTATION", "  sCaLaR ");
    ScopedEnv check("QUENLOR_L1_CHECK_AGAINST", " Other");
    const Plan plan = Plan::of("p1", L1Settings::read());
    EXPECT_EQ(plan.selected, Implementation::Scalar);
    EXPECT_EQ(plan.checker, Implementation::Quotient);
    ScopedEnv experiment("QUENLOR_L1_EXPERIMENT_PARTITIONS", "p2 , p3");
    EXPECT_EQ(Plan::of("p1", L1Settings::read()).selected, Implementation::Projected);
    EXPECT_EQ(Plan::of("p3", L1Settings::read()).selected, Implementation::Scalar);
  }
  {
    ScopedEnv impl("QUENLOR_L1_IMPLEMENTATION", "quotient");
    ScopedEnv check("QUENLOR_L1_CHECK_AGAINST", "true");
    EXPECT_EQ(Plan::of("p1", L1Settings::read()).checker, Implementation::Projected);
    ScopedEnv none("QUENLOR_L1_CHECK_AGAINST", "None");
    EXPECT_FALSE(Plan::of("p1", L1Settings::read()).checker);
    ScopedEnv self("QUENLOR_L1_CHECK_AGAINST", "QUOTIENT");
    EXPECT_EQ(abort_message([] { (void)Plan::of("p1", L1Settings::read()); }),
              "L1 cannot check an implementation against itself");
  }
  // Auto runs the projected front and agrees with the scalar builder.
  {
    ScopedEnv impl("QUENLOR_L1_IMPLEMENTATION", "auto");
    ScopedEnv check("QUENLOR_L1_CHECK_AGAINST", "scalar");
    EXPECT_TRUE(build_l1_id_map_and_terminal_dwa_mode(f.context("p1"), 0));
  }
  for (const char* missing : {"Trie", "Bulk", "Dense", "Frontier"}) {
    ScopedEnv impl("QUENLOR_L1_IMPLEMENTATION", missing);
    EXPECT_EQ(abort_message([&] { (void)build_l1_id_map_and_terminal_dwa_mode(f.context("p1"), 0); }),
              "L1 implementation " + std::string(missing) + " is not available in this build");
  }
  // The token map only: the full build's token classes, one class per raw
  // state (no exact domain) and a one-state DWA without transitions.
  const std::optional<LocalIdMapTerminalDwa> full = build_l1_id_map_and_terminal_dwa_mode(f.context("p1"), 0);
  const std::optional<LocalIdMapTerminalDwa> only = build_l1_id_map_and_terminal_dwa_mode(f.context("p1"), kVocabOnlyFlag);
  ASSERT_TRUE(full && only);
  EXPECT_EQ(only->id_map.vocab_tokens, full->id_map.vocab_tokens);
  const std::uint32_t states = f.tokenizer.num_states();
  EXPECT_EQ(only->id_map.tokenizer_states.num_classes(), states);
  for (std::uint32_t s = 0; s < states; ++s) EXPECT_EQ(only->id_map.tokenizer_states.original_to_internal[s], s);
  EXPECT_EQ(only->dwa.states.size(), 1u);
  EXPECT_EQ(only->dwa.num_transitions(), 0u);
}

TEST(L1Entry, ContinuationSingletonsNumberAfterExistingClasses) {
  artifact::ManyToOneIdMap map = artifact::ManyToOneIdMap::from_original_to_internal_allowing_unmapped(
      {1, artifact::kUnmapped, 0, artifact::kUnmapped, 1}, 2);
  complete_with_continuation_singletons(map);
  EXPECT_EQ(map.original_to_internal, (std::vector<std::uint32_t>{1, 2, 0, 3, 1}));
  EXPECT_EQ(map.internal_to_originals, (std::vector<std::vector<std::uint32_t>>{{2}, {0, 4}, {1}, {3}}));
  EXPECT_EQ(map.representative_original_ids, (std::vector<std::uint32_t>{2, 0, 1, 3}));
}

vocab::Vocab vocab_of(std::vector<std::pair<vocab::TokenId, std::string>> pairs) {
  return vocab::Vocab::create(std::move(pairs));
}

TEST(L1IdentityOrder, SortsBytesThenIdsAndDerivesSubsets) {
  const vocab::Vocab v = vocab_of({{5, "b"}, {9, ""}, {2, "ab"}, {7, "a"}, {3, "a"}});
  const std::shared_ptr<const L1IdentityVocabOrder> order = l1_identity_vocab_order(v);
  EXPECT_EQ(order->order(), (std::vector<std::uint32_t>{9, 3, 7, 2, 5}));
  ASSERT_EQ(order->position_of().size(), 10u);
  EXPECT_EQ(order->position_of()[7], 2u);
  EXPECT_EQ(order->position_of()[4], 0xFFFFFFFFu);
  // Entries in id order 2, 3, 5, 7, 9.
  EXPECT_EQ(std::vector<std::uint32_t>(order->entry_position().begin(), order->entry_position().end()),
            (std::vector<std::uint32_t>{3, 1, 4, 2, 0}));
  EXPECT_EQ(order->empty_count(), 1u);
  EXPECT_EQ(order->bucket_first('a'), 1u);
  EXPECT_EQ(order->bucket_count('a'), 3u);
  EXPECT_EQ(order->bucket_first('b'), 4u);
  EXPECT_EQ(l1_identity_vocab_order(v), order);  // cached

  // Bytes compare unsigned: 0xFF after 'a'.
  const vocab::Vocab high = vocab_of({{0, "\xff"}, {1, "a"}});
  EXPECT_EQ(l1_identity_vocab_order(high)->order(), (std::vector<std::uint32_t>{1, 0}));

  const L1Settings settings = L1Settings::read();
  const std::shared_ptr<const L1IdentityVocabOrder> sub =
      L1IdentityVocabOrder::derive(*order, vocab_of({{2, "ab"}, {5, "b"}, {9, ""}}), settings);
  EXPECT_EQ(sub->order(), (std::vector<std::uint32_t>{9, 2, 5}));
  EXPECT_EQ(sub->position_of().size(), 10u);
  EXPECT_EQ(sub->position_of()[5], 2u);
  EXPECT_EQ(std::vector<std::uint32_t>(sub->entry_position().begin(), sub->entry_position().end()),
            (std::vector<std::uint32_t>{1, 2, 0}));
  EXPECT_EQ(sub->bucket_first('b'), 2u);
  EXPECT_EQ(abort_message([&] { (void)L1IdentityVocabOrder::derive(*order, vocab_of({{10, "a"}}), settings); }),
            "subset token missing from parent order");
  EXPECT_EQ(abort_message([&] { (void)L1IdentityVocabOrder::derive(*order, vocab_of({{4, "a"}}), settings); }),
            "subset token missing from parent order");

  const vocab::Vocab empty = vocab_of({});
  EXPECT_EQ(l1_identity_vocab_order(empty)->position_of(), (std::vector<std::uint32_t>{0xFFFFFFFFu}));
}

// The order equals a stable sort of the entries by unsigned bytes, with its
// common-prefix lengths and buckets, on vocabularies built to trip a
// fixed-width prefix key: strings equal in their first eight bytes, zero
// bytes past a shorter string's end, 0x80 and above, repeats.
TEST(L1IdentityOrder, MatchesAStableByteSortOnOddVocabularies) {
  const std::array<char, 6> alphabet = {'\0', '\x01', 'a', '\x7f', '\x80', '\xff'};
  for (std::uint32_t seed = 0; seed < 12; ++seed) {
    std::mt19937 rng(seed);
    std::vector<std::pair<vocab::TokenId, std::string>> pairs;
    const std::string stem = seed % 2 == 0 ? std::string("abcdefgh") : std::string(8, '\0');
    const std::size_t n = seed < 4 ? 20 : seed < 10 ? 3000 : 20000;  // the last sort in parallel
    for (std::uint32_t i = 0; i < n; ++i) {
      std::string bytes = rng() % 2 == 0 ? stem.substr(0, rng() % 9) : std::string();
      for (std::size_t k = rng() % 7; k > 0; --k) bytes.push_back(alphabet[rng() % alphabet.size()]);
      pairs.push_back({i * 3 + rng() % 3, std::move(bytes)});
    }
    std::vector<std::pair<vocab::TokenId, std::string>> sorted = pairs;
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
      return std::lexicographical_compare(a.second.begin(), a.second.end(), b.second.begin(), b.second.end(),
                                          [](char x, char y) {
                                            return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
                                          });
    });
    const std::shared_ptr<const L1IdentityVocabOrder> order = L1IdentityVocabOrder::build(vocab_of(pairs));
    ASSERT_EQ(order->size(), sorted.size()) << seed;
    for (std::size_t i = 0; i < sorted.size(); ++i) {
      ASSERT_EQ(order->order()[i], sorted[i].first) << seed << " at " << i;
      ASSERT_EQ(order->bytes()[i], sorted[i].second) << seed << " at " << i;
      std::uint32_t common = 0;
      if (i > 0) {
        const std::string& a = sorted[i - 1].second;
        while (common < std::min(a.size(), sorted[i].second.size()) && a[common] == sorted[i].second[common]) ++common;
      }
      ASSERT_EQ(order->lcps()[i], common) << seed << " at " << i;
    }
    std::uint32_t empty = 0;
    while (empty < sorted.size() && sorted[empty].second.empty()) ++empty;
    EXPECT_EQ(order->empty_count(), empty) << seed;
  }
}

// A sub-vocabulary's inherited lexical entry order equals the one sorted
// from its own bytes (equal byte strings by id); a parent without a cached
// order gives none.
TEST(L1IdentityOrder, SubVocabulariesInheritTheLexicalEntryOrder) {
  using equivalence_analysis::VocabLexicalEntryOrder;
  const std::vector<std::pair<vocab::TokenId, std::string>> sub_pairs = {{2, "ab"}, {3, "a"}, {5, "b"}, {7, "a"}, {9, ""}};
  const vocab::Vocab parent = vocab_of({{5, "b"}, {9, ""}, {2, "ab"}, {7, "a"}, {3, "a"}, {11, "ba"}});
  const vocab::Vocab uncached = vocab_of(sub_pairs);
  inherit_l2p_lexical_entry_order(parent, uncached, uncached.entries().ids());
  EXPECT_EQ(uncached.vocab_derived_cache_get_internal<VocabLexicalEntryOrder>(), nullptr);
  (void)l1_identity_vocab_order(parent);
  const vocab::Vocab sub = vocab_of(sub_pairs);
  inherit_l2p_lexical_entry_order(parent, sub, sub.entries().ids());
  const auto inherited = sub.vocab_derived_cache_get_internal<VocabLexicalEntryOrder>();
  ASSERT_NE(inherited, nullptr);
  EXPECT_EQ(inherited->positions, equivalence_analysis::lexical_entry_order(vocab_of(sub_pairs))->positions);
  EXPECT_EQ(inherited->positions, (std::vector<std::uint32_t>{4, 1, 3, 0, 2}));
}

TEST(L1IdentityOrder, SuffixTrieAndEagerBuild) {
  // Ten tokens before the bucket of b: ba, bab, bb are ids 10..12.
  std::vector<std::pair<vocab::TokenId, std::string>> pairs;
  for (std::uint32_t i = 0; i < 10; ++i) pairs.emplace_back(i, "a" + std::string(i, 'a'));
  pairs.emplace_back(10, "ba");
  pairs.emplace_back(11, "bab");
  pairs.emplace_back(12, "bb");
  const vocab::Vocab v = vocab_of(pairs);
  const std::shared_ptr<const L1PackedSuffixTrie> trie = l1_identity_vocab_order(v)->suffix_trie('b');
  ASSERT_TRUE(trie);
  const auto& root = trie->nodes[0];
  const auto edges = trie->edges(0);
  ASSERT_EQ(edges.size(), 2u);
  EXPECT_EQ(edges[0].first, 'a');
  EXPECT_EQ(edges[1].first, 'b');
  EXPECT_EQ(root.token_first, L1PackedSuffixTrie::kNone);
  EXPECT_EQ(root.height, 2u);
  EXPECT_EQ(std::pair(root.subtree_first, root.subtree_last), std::pair(10u, 12u));
  const auto& a = trie->nodes[edges[0].second];
  EXPECT_EQ(std::pair(a.token_first, a.token_last), std::pair(10u, 10u));
  EXPECT_EQ(std::pair(a.subtree_first, a.subtree_last), std::pair(10u, 11u));
  EXPECT_EQ(a.height, 1u);
  EXPECT_FALSE(l1_identity_vocab_order(v)->suffix_trie('z'));

  const struct {
    std::optional<const char*> value;
    bool eager;
  } cases[] = {{std::nullopt, false}, {" FALSE ", false}, {"0", false}, {"", true}, {"no", true}, {"1", true}};
  for (const auto& c : cases) {
    std::optional<ScopedEnv> env;
    if (c.value) env.emplace("QUENLOR_EAGER_SUBSET_PACKED_TRIES", *c.value);
    const vocab::Vocab fresh = vocab_of(pairs);
    const std::shared_ptr<const L1IdentityVocabOrder> order = l1_identity_vocab_order(fresh);
    EXPECT_EQ(order->has_suffix_trie('a'), c.eager) << c.value.value_or("unset");
    EXPECT_EQ(order->has_suffix_trie('b'), c.eager) << c.value.value_or("unset");
  }
}

// A bucket's trie against its definition: node n is the n-th distinct
// prefix of the suffixes (pre-order with ascending edges is sorted order),
// with the tokens ending there, the tokens below, the longest path below
// and one edge per prefix one byte longer.
void expect_brute_force_trie(const L1PackedSuffixTrie& trie, const std::vector<std::string>& suffixes,
                             std::uint32_t first) {
  constexpr std::uint32_t kNone = L1PackedSuffixTrie::kNone;
  std::set<std::string> prefixes{""};
  for (const std::string& s : suffixes) {
    for (std::size_t k = 1; k <= s.size(); ++k) prefixes.insert(s.substr(0, k));
  }
  const std::vector<std::string> strings(prefixes.begin(), prefixes.end());
  ASSERT_EQ(trie.nodes.size(), strings.size());
  for (std::uint32_t n = 0; n < strings.size(); ++n) {
    const std::string& p = strings[n];
    std::uint32_t token_first = kNone, token_last = kNone, subtree_first = kNone, subtree_last = kNone, height = 0;
    for (std::uint32_t i = 0; i < suffixes.size(); ++i) {
      if (suffixes[i] == p) {
        if (token_first == kNone) token_first = first + i;
        token_last = first + i;
      }
      if (suffixes[i].starts_with(p)) {
        if (subtree_first == kNone) subtree_first = first + i;
        subtree_last = first + i;
        height = std::max<std::uint32_t>(height, static_cast<std::uint32_t>(suffixes[i].size() - p.size()));
      }
    }
    std::vector<L1PackedSuffixTrie::Edge> edges;
    for (std::uint32_t m = n + 1; m < strings.size(); ++m) {
      if (strings[m].size() == p.size() + 1 && strings[m].starts_with(p)) {
        edges.emplace_back(static_cast<std::uint8_t>(strings[m].back()), m);
      }
    }
    const L1PackedSuffixTrie::Node& got = trie.nodes[n];
    EXPECT_EQ(std::tuple(got.token_first, got.token_last, got.subtree_first, got.subtree_last, got.height),
              std::tuple(token_first, token_last, subtree_first, subtree_last, height))
        << "node " << n;
    const std::span<const L1PackedSuffixTrie::Edge> got_edges = trie.edges(n);
    EXPECT_EQ(std::vector<L1PackedSuffixTrie::Edge>(got_edges.begin(), got_edges.end()), edges) << "node " << n;
  }
}

// Buckets' tries against their definition: random vocabularies over three
// bytes (buckets share long prefixes) with tokens without bytes, repeated
// byte strings and sparse ids, and random subsets of them through the
// derived order.
TEST(L1IdentityOrder, SuffixTriesMatchTheirDefinition) {
  std::mt19937 rng(11);
  const auto expect_tries = [](const L1IdentityVocabOrder& order) {
    for (std::uint32_t b = 0; b < 256; ++b) {
      const auto byte = static_cast<std::uint8_t>(b);
      const std::shared_ptr<const L1PackedSuffixTrie> built = order.suffix_trie(byte);
      ASSERT_EQ(built != nullptr, order.bucket_count(byte) > 0);
      if (!built) continue;
      std::vector<std::string> suffixes;
      for (std::uint32_t i = 0; i < order.bucket_count(byte); ++i) {
        suffixes.emplace_back(order.bytes()[order.bucket_first(byte) + i].substr(1));
      }
      expect_brute_force_trie(*built, suffixes, order.bucket_first(byte));
    }
  };
  for (std::uint32_t seed = 0; seed < 60; ++seed) {
    std::vector<std::pair<vocab::TokenId, std::string>> pairs;
    std::uint32_t id = rng() % 3;
    for (std::uint32_t i = 0, n = 1 + rng() % 80; i < n; ++i, id += 1 + rng() % (seed % 3 == 0 ? 40 : 2)) {
      std::string text;
      if (!pairs.empty() && rng() % 6 == 0) {
        text = pairs[rng() % pairs.size()].second;
      } else {
        for (std::uint32_t k = 0, length = rng() % 7; k < length; ++k) text += "ab\xff"[rng() % 3];
      }
      pairs.emplace_back(id, std::move(text));
    }
    const vocab::Vocab parent = vocab_of(pairs);
    const std::shared_ptr<const L1IdentityVocabOrder> order = l1_identity_vocab_order(parent);
    expect_tries(*order);
    for (std::uint32_t one_in : {2u, 7u}) {
      std::vector<std::pair<vocab::TokenId, std::string>> kept;
      for (const auto& pair : pairs) {
        if (rng() % one_in == 0) kept.push_back(pair);
      }
      const vocab::Vocab subset = vocab_of(kept);
      const std::shared_ptr<const L1IdentityVocabOrder> derived =
          L1IdentityVocabOrder::derive(*order, subset, L1Settings::read());
      expect_tries(*derived);
      // The buckets taken from the parent's are those of the subset's own bytes.
      const std::shared_ptr<const L1IdentityVocabOrder> sorted = L1IdentityVocabOrder::build(subset);
      EXPECT_EQ(derived->order(), sorted->order()) << seed;
      EXPECT_TRUE(std::ranges::equal(derived->lcps(), sorted->lcps())) << seed;
      EXPECT_TRUE(std::ranges::equal(derived->entry_position(), sorted->entry_position())) << seed;
      EXPECT_EQ(derived->empty_count(), sorted->empty_count()) << seed;
      // A derived order serves as a parent in turn.
      std::vector<std::pair<vocab::TokenId, std::string>> inner;
      for (std::size_t k = 0; k < kept.size(); k += 2) inner.push_back(kept[k]);
      const vocab::Vocab inner_vocab = vocab_of(inner);
      const std::shared_ptr<const L1IdentityVocabOrder> twice =
          L1IdentityVocabOrder::derive(*derived, inner_vocab, L1Settings::read());
      EXPECT_EQ(twice->order(), L1IdentityVocabOrder::build(inner_vocab)->order()) << seed;
      EXPECT_TRUE(std::ranges::equal(twice->lcps(), L1IdentityVocabOrder::build(inner_vocab)->lcps())) << seed;
      for (std::uint32_t b = 0; b < 256; ++b) {
        const auto byte = static_cast<std::uint8_t>(b);
        EXPECT_EQ(derived->bucket_count(byte), sorted->bucket_count(byte)) << seed << " byte " << b;
        if (sorted->bucket_count(byte) > 0) {
          EXPECT_EQ(derived->bucket_first(byte), sorted->bucket_first(byte)) << seed << " byte " << b;
        }
      }
    }
  }
}

void expect_same_trie(const L1PackedSuffixTrie& got, const L1PackedSuffixTrie& want, const std::string& what) {
  ASSERT_EQ(got.nodes.size(), want.nodes.size()) << what;
  for (std::size_t n = 0; n < want.nodes.size(); ++n) {
    const L1PackedSuffixTrie::Node &a = got.nodes[n], &b = want.nodes[n];
    ASSERT_EQ(std::tuple(a.edges_begin, a.edges_end, a.token_first, a.token_last, a.subtree_first, a.subtree_last,
                         a.height),
              std::tuple(b.edges_begin, b.edges_end, b.token_first, b.token_last, b.subtree_first, b.subtree_last,
                         b.height))
        << what << " node " << n;
  }
  EXPECT_EQ(got.edge_list, want.edge_list) << what;
}

// A trie grown child by child of the root on the pool is the trie grown in
// one pass: suffixes without bytes at the root, repeated strings, runs of
// one suffix, no suffixes at all, and random buckets of shared prefixes.
TEST(L1IdentityOrder, ParallelSuffixTrieEqualsSequential) {
  std::vector<std::vector<std::string>> cases = {
      {}, {""}, {"", "", "a"}, {"a", "a", "ab", "b", "ba", "bab"}, {"\x00", "\xff", "\xff\xff"}, {"abc", "abd", "b"}};
  std::mt19937 rng(5);
  for (std::uint32_t seed = 0; seed < 20; ++seed) {
    std::vector<std::string> suffixes;
    for (std::uint32_t i = 0, n = rng() % 300; i < n; ++i) {
      std::string text;
      for (std::uint32_t k = 0, length = rng() % 6; k < length; ++k) text += "ab\xff"[rng() % 3];
      suffixes.push_back(std::move(text));
    }
    cases.push_back(std::move(suffixes));
  }
  for (std::vector<std::string>& suffixes : cases) {
    std::sort(suffixes.begin(), suffixes.end());
    const std::vector<std::string_view> views(suffixes.begin(), suffixes.end());
    std::vector<std::uint32_t> lcps(views.size(), 0);
    for (std::size_t i = 1; i < views.size(); ++i) {
      while (lcps[i] < std::min(views[i].size(), views[i - 1].size()) && views[i][lcps[i]] == views[i - 1][lcps[i]]) {
        ++lcps[i];
      }
    }
    const std::string what = std::to_string(suffixes.size()) + " suffixes";
    const std::shared_ptr<const L1PackedSuffixTrie> parallel = L1PackedSuffixTrie::build_parallel(views, 7, lcps);
    expect_same_trie(*parallel, *L1PackedSuffixTrie::build(views, 7, lcps), what);
    if (suffixes.size() <= 40) expect_brute_force_trie(*parallel, suffixes, 7);
  }
}

// An order's tries built at once on the pool (one bucket large enough to
// grow in pieces) are the tries its slots build one by one, on the whole
// vocabulary and on a subset.
TEST(L1IdentityOrder, SuffixTriesBuiltAtOnceEqualLazyOnes) {
  std::mt19937 rng(9);
  std::vector<std::pair<vocab::TokenId, std::string>> pairs{{0, ""}, {1, "z"}, {2, "zz"}};
  for (vocab::TokenId id = 3; id < 6000; ++id) {
    std::string text(1, id % 5 == 0 ? 'b' : 'a');
    for (std::uint32_t k = 0, length = rng() % 8; k < length; ++k) text += "ab\xff"[rng() % 3];
    pairs.emplace_back(id, std::move(text));
  }
  const vocab::Vocab parent = vocab_of(pairs);
  const std::shared_ptr<const L1IdentityVocabOrder> order = l1_identity_vocab_order(parent);
  std::vector<std::pair<vocab::TokenId, std::string>> half;
  for (const auto& pair : pairs) {
    if (rng() % 2 == 0) half.push_back(pair);
  }
  std::vector<std::uint8_t> all(256);
  for (std::uint32_t b = 0; b < 256; ++b) all[b] = static_cast<std::uint8_t>(b);
  for (const vocab::Vocab& subset : {vocab_of(pairs), vocab_of(half)}) {
    const L1Settings settings = L1Settings::read();
    const std::shared_ptr<const L1IdentityVocabOrder> at_once = L1IdentityVocabOrder::derive(*order, subset, settings);
    const std::shared_ptr<const L1IdentityVocabOrder> lazy = L1IdentityVocabOrder::derive(*order, subset, settings);
    at_once->build_suffix_tries(all);
    for (std::uint32_t b = 0; b < 256; ++b) {
      const auto byte = static_cast<std::uint8_t>(b);
      EXPECT_EQ(at_once->has_suffix_trie(byte), at_once->bucket_count(byte) > 0) << b;
      EXPECT_FALSE(lazy->has_suffix_trie(byte)) << b;
      if (at_once->bucket_count(byte) == 0) continue;
      expect_same_trie(*at_once->suffix_trie(byte), *lazy->suffix_trie(byte), "byte " + std::to_string(b));
    }
  }
}

// Random grammars (with and without epsilon roots, an inactive terminal,
// repeated languages, long counters), random vocabularies with an empty
// token and repeated strings now and then, with and without the flat table:
// every (raw state, token) reads the brute-force terminals, the scalar
// cross-check passes, and a repeated build gives the same id map and DWA.
TEST(L1Production, MatchesBruteForceAndScalar) {
  using namespace quenlor::terminal_dwa::testing;
  for_each_random_l1_input([](const Fixture& f, std::span<const std::uint32_t> flat, std::uint32_t seed, bool epsilon) {
    BuildContext context = f.context("p3");
    context.flat = flat;
    ScopedEnv road("QUENLOR_L1_PROFILE_BUILDER", std::array{"packed", "auto", "flat"}[seed % 3]);
    const std::optional<LocalIdMapTerminalDwa> r = production::build(context, L1Settings::read());
    const std::optional<LocalIdMapTerminalDwa> expected = scalar::build(context, L1Settings::read());
    ASSERT_NO_THROW(verify::assert_equivalent(context, Implementation::Quotient, r, Implementation::Scalar,
                                              expected, L1Settings::read()))
        << "seed " << seed << " epsilon " << epsilon;
    if (!r) return;
    ASSERT_NO_FATAL_FAILURE(expect_brute_force_readings(f, *r, "seed " + std::to_string(seed)));
    for (const std::vector<std::uint32_t>& members : r->id_map.vocab_tokens.internal_to_originals) {
      ASSERT_TRUE(std::is_sorted(members.begin(), members.end())) << "seed " << seed;
    }
    const std::optional<LocalIdMapTerminalDwa> again = production::build(context, L1Settings::read());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->id_map, r->id_map);
    EXPECT_EQ(again->dwa.states, r->dwa.states);

    // A sub-vocabulary whose order is filtered from its parent's builds
    // the same DWA as one that sorts its own tokens.
    std::vector<std::pair<vocab::TokenId, std::string>> wider;
    f.vocab.for_each([&](vocab::TokenId id, std::string_view bytes) { wider.emplace_back(id, std::string(bytes)); });
    wider.emplace_back(100 + seed, "a");
    wider.emplace_back(200 + seed, "b;a");
    const vocab::Vocab parent = vocab::Vocab::create(std::move(wider));
    BuildContext derived = context;
    derived.parent_order = l1_identity_vocab_order(parent);
    // Each build derives a fresh order, so both roads build their own tries.
    for (const char* serial : {static_cast<const char*>(nullptr), ""}) {
      ScopedEnv tries("QUENLOR_DISABLE_PARALLEL_L1_SUFFIX_TRIES", serial);
      const std::optional<LocalIdMapTerminalDwa> from_parent = production::build(derived, L1Settings::read());
      ASSERT_TRUE(from_parent);
      EXPECT_EQ(from_parent->id_map, r->id_map) << "seed " << seed << " serial tries " << (serial != nullptr);
      EXPECT_EQ(from_parent->dwa.states, r->dwa.states) << "seed " << seed << " serial tries " << (serial != nullptr);
    }
  });
}

// Bounded repeats are where the quotients merge: counters far from their
// limits read short tokens alike. Every road of the production builder
// (max-length map on, the per-target walks, no horizon quotients, one
// domain that merges) gives the same maps and DWA, and the scalar
// builder's readings.
TEST(L1Production, BoundedRepeatsAgreeOnEveryRoad) {
  using namespace quenlor::terminal_dwa::testing;
  ScopedEnv min_states("QUENLOR_L1_MAX_LENGTH_MIN_STATES", "0");
  const auto cls = [](const char* bytes) { return Expr::u8class(base::U8Set::from_bytes(bytes)); };
  std::mt19937 rng(7);
  for (std::uint32_t seed = 0; seed < 48; ++seed) {
    const auto k = [&](std::uint32_t lo, std::uint32_t hi) { return lo + rng() % (hi - lo + 1); };
    const std::uint32_t m = k(0, 4), n = m + k(0, 9);
    std::vector<Expr> exprs;
    switch (seed % 4) {
      case 0:  // {0,k}
        exprs.push_back(Expr::repeat(cls("ab"), 0, n));
        break;
      case 1:  // {m,k} between literals
        exprs.push_back(Expr::seq({Expr::u8seq("\""), Expr::repeat(cls("abc"), m, n), Expr::u8seq("\"")}));
        break;
      case 2:  // nested
        exprs.push_back(Expr::repeat(Expr::seq({Expr::repeat(cls("ab"), 1, 1 + m % 3), Expr::u8seq(",")}), 0, n));
        break;
      default:  // two terminals sharing a prefix, one bounded
        exprs.push_back(Expr::seq({Expr::u8seq("x"), Expr::repeat(cls("ab"), m, n)}));
        exprs.push_back(Expr::seq({Expr::u8seq("x"), Expr::repeat(cls("b"), 1, std::nullopt), Expr::u8seq("\"")}));
        break;
    }
    std::vector<std::string> tokens = {"\"", "x", ",", "a\"", "ab,"};
    for (std::uint32_t i = 0; i < 40; ++i) {
      std::string t;
      for (std::uint32_t len = k(1, 12); t.size() < len;) t.push_back("abc,\"x"[rng() % (i % 5 == 0 ? 6 : 3)]);
      tokens.push_back(std::move(t));
    }
    if (seed % 6 == 0) tokens.push_back("");
    // Long tokens: chains of single-child trie nodes past the counters' ends.
    if (seed % 3 == 0) {
      for (std::uint32_t i = 0; i < 4; ++i) tokens.push_back(std::string(k(16, 40), "ab"[i % 2]) + (i < 2 ? "" : "ab"));
      tokens.push_back("abababababababababababababab\"");
    }
    Fixture f{naive_test_tokenizer(exprs, false), vocab_of_tokens(tokens), std::vector<std::uint8_t>(exprs.size(), 1)};
    const SharedFlatTable flat = build_flat_transition_table(f.tokenizer);
    // A domain merging every pair (2i, 2i + 1) of raw states, representatives
    // the odd ones: the map is then skipped, classes still exact per class.
    const std::uint32_t states = f.tokenizer.num_states();
    std::vector<std::uint32_t> o2i(states);
    for (std::uint32_t s = 0; s < states; ++s) o2i[s] = s / 2;
    artifact::ManyToOneIdMap pairs = artifact::ManyToOneIdMap::from_original_to_internal_allowing_unmapped(
        o2i, (states + 1) / 2);
    for (std::uint32_t c = 0; c < pairs.num_classes(); ++c) {
      pairs.representative_original_ids[c] = pairs.internal_to_originals[c].back();
    }
    const std::array<const artifact::ManyToOneIdMap*, 2> domains = {nullptr, &pairs};
    for (const artifact::ManyToOneIdMap* domain : domains) {
      BuildContext context = f.context("p3");
      context.flat = *flat;
      context.exact_domain = domain;
      if (domain != nullptr) {
        // Pairs read alike only where they do: compare on what the domain keeps.
        std::optional<LocalIdMapTerminalDwa> r;
        {
          ScopedEnv packed("QUENLOR_L1_PROFILE_BUILDER", "packed");
          r = production::build(context, L1Settings::read());
        }
        ScopedEnv walks("QUENLOR_L1_PROFILE_BUILDER", "flat");
        const std::optional<LocalIdMapTerminalDwa> walked = production::build(context, L1Settings::read());
        ASSERT_EQ(r.has_value(), walked.has_value()) << seed;
        if (r) {
          EXPECT_EQ(r->id_map, walked->id_map) << seed;
          EXPECT_EQ(r->dwa.states, walked->dwa.states) << seed;
        }
        continue;
      }
      ::testing::internal::CaptureStderr();
      std::optional<LocalIdMapTerminalDwa> r;
      {
        ScopedEnv profile("QUENLOR_PROFILE_COMPILE", "");
        r = production::build(context, L1Settings::read());
      }
      const std::string err = ::testing::internal::GetCapturedStderr();
      EXPECT_NE(err.find("max_length_equiv] mode=byte_restricted"), std::string::npos) << seed << err;
      const std::optional<LocalIdMapTerminalDwa> expected = scalar::build(context, L1Settings::read());
      ASSERT_NO_THROW(verify::assert_equivalent(context, Implementation::Quotient, r, Implementation::Scalar, expected,
                                                L1Settings::read()))
          << "seed " << seed;
      for (const auto& [road, value] : {std::pair{"QUENLOR_L1_PROFILE_BUILDER", "flat"},
                                        std::pair{"QUENLOR_L1_PROFILE_BUILDER", "packed"},
                                        std::pair{"QUENLOR_DISABLE_L1_REMAINING_HORIZON_QUOTIENTS", ""}}) {
        ScopedEnv other(road, value);
        const std::optional<LocalIdMapTerminalDwa> again = production::build(context, L1Settings::read());
        ASSERT_EQ(r.has_value(), again.has_value()) << seed << road;
        if (!r) continue;
        EXPECT_EQ(again->id_map, r->id_map) << seed << road;
        EXPECT_EQ(again->dwa.states, r->dwa.states) << seed << road;
      }
      // Packed profiles stepping every node of a chain give the same.
      for (const char* chain : {static_cast<const char*>(nullptr), ""}) {
        ScopedEnv packed("QUENLOR_L1_PROFILE_BUILDER", "packed");
        ScopedEnv skip("QUENLOR_DISABLE_L1_SUFFIX_CHAIN_SKIP", chain);
        const std::optional<LocalIdMapTerminalDwa> again = production::build(context, L1Settings::read());
        ASSERT_EQ(r.has_value(), again.has_value()) << seed;
        if (!r) continue;
        EXPECT_EQ(again->id_map, r->id_map) << seed << " chain skip off " << (chain != nullptr);
        EXPECT_EQ(again->dwa.states, r->dwa.states) << seed << " chain skip off " << (chain != nullptr);
      }
    }
  }
}

// A bucket whose tokens times first targets stay small in a large
// vocabulary, or a small bucket anywhere, is profiled by the batched walk
// over its tokens, which builds no suffix trie; a mid-sized bucket with a
// large trie keeps the packed pass over it. Every road gives the same maps
// and DWA, and the scalar builder's readings.
TEST(L1Production, BatchedWalkBuildsNoTrieAndAgrees) {
  using namespace quenlor::terminal_dwa::testing;
  const auto cls = [](const char* bytes) { return Expr::u8class(base::U8Set::from_bytes(bytes)); };
  std::mt19937 rng(5);
  const auto words = [&](std::vector<std::string>& out, std::size_t count, std::string_view head,
                         std::string_view alphabet, std::uint32_t lo, std::uint32_t hi) {
    for (std::size_t i = 0; i < count; ++i) {
      std::string t(head);
      for (std::uint32_t len = lo + rng() % (hi - lo + 1); t.size() < len;) t.push_back(alphabet[rng() % alphabet.size()]);
      out.push_back(std::move(t));
    }
  };
  struct Case {
    const char* name;
    std::vector<Expr> exprs;
    std::vector<std::string> tokens;
    std::string tried;  // first bytes whose trie the default road builds
  };
  std::vector<Case> cases;
  {
    // 21,000 tokens: every bucket suits the batched walk, and the space
    // bucket of strings, blanks and words is the largest.
    Case c{"large vocabulary", {}, {"", " ", "\"", "a"}, ""};
    c.exprs = {Expr::seq({Expr::u8seq("\""), Expr::repeat(cls("abc \\"), 0, std::nullopt), Expr::u8seq("\"")}),
               Expr::repeat(cls(" "), 1, std::nullopt), Expr::repeat(cls("abc"), 1, 6)};
    words(c.tokens, 12000, " ", "abc \"", 2, 9);
    words(c.tokens, 6000, "", "abc \"\\", 1, 9);
    words(c.tokens, 3000, "\"", "abc \"", 1, 12);
    cases.push_back(std::move(c));
  }
  {
    // 2,200 tokens: the "a" bucket's trie is large, so it keeps the packed
    // pass; the small "b" bucket is walked.
    Case c{"mid-sized bucket", {Expr::repeat(cls("ab"), 2, 9), Expr::seq({Expr::u8seq("b"), Expr::repeat(cls("a"), 0, 5)})},
           {"a", "b"}, "a"};
    words(c.tokens, 2000, "a", "ab", 10, 24);
    words(c.tokens, 200, "b", "ab", 1, 7);
    cases.push_back(std::move(c));
  }
  {
    // 300 keywords of 11 bytes: every prefix is a state with its own
    // possible keywords, so "a" leads the states to some 700 first targets,
    // too many for one pass. The "a" bucket of 2,200 tokens is profiled by
    // packed lists of 512 targets side by side, or, on one thread, by one
    // packed pass or the batched walk.
    Case c{"many first targets", {}, {"a", "b", "ab"}, "a"};
    std::vector<std::string> keywords;
    words(keywords, 300, "", "ab", 11, 11);
    std::sort(keywords.begin(), keywords.end());
    keywords.erase(std::unique(keywords.begin(), keywords.end()), keywords.end());
    for (const std::string& k : keywords) c.exprs.push_back(Expr::u8seq(k));
    words(c.tokens, 2200, "a", "ab", 2, 12);
    words(c.tokens, 20, "b", "ab", 2, 4);
    cases.push_back(std::move(c));
  }
  for (Case& c : cases) {
    Fixture f{naive_test_tokenizer(c.exprs, false), vocab_of_tokens(c.tokens), std::vector<std::uint8_t>(c.exprs.size(), 1)};
    const SharedFlatTable flat = build_flat_transition_table(f.tokenizer);
    BuildContext context = f.context("p3");
    context.flat = *flat;
    const std::optional<LocalIdMapTerminalDwa> r = production::build(context, L1Settings::read());
    ASSERT_TRUE(r) << c.name;
    const std::shared_ptr<const L1IdentityVocabOrder> order = cached_l1_identity_vocab_order(f.vocab);
    ASSERT_TRUE(order) << c.name;
    for (std::uint32_t b = 0; b < 256; ++b) {
      const auto byte = static_cast<std::uint8_t>(b);
      EXPECT_EQ(order->has_suffix_trie(byte), c.tried.find(static_cast<char>(b)) != std::string::npos)
          << c.name << " byte " << b;
    }
    if (std::string_view(c.name) == "mid-sized bucket") EXPECT_GT(order->suffix_trie('a')->nodes.size(), 4000u);
    ASSERT_NO_THROW(verify::assert_equivalent(context, Implementation::Quotient, r, Implementation::Scalar,
                                              scalar::build(context, L1Settings::read()), L1Settings::read()))
        << c.name;
    for (const char* setting : {"packed", "flat", "auto"}) {
      ScopedEnv road("QUENLOR_L1_PROFILE_BUILDER", setting);
      for (int threads : {0, 1}) {
        std::optional<LocalIdMapTerminalDwa> again;
        if (threads == 0) {
          again = production::build(context, L1Settings::read());
        } else {
          tbb::task_arena(threads).execute([&] { again = production::build(context, L1Settings::read()); });
        }
        ASSERT_TRUE(again) << c.name << " " << setting << " threads " << threads;
        EXPECT_EQ(again->id_map, r->id_map) << c.name << " " << setting << " threads " << threads;
        EXPECT_EQ(again->dwa.states, r->dwa.states) << c.name << " " << setting << " threads " << threads;
      }
    }
    // The packed road builds the tries the batched walk did without.
    for (std::uint8_t b : {std::uint8_t{' '}, std::uint8_t{'b'}}) {
      if (order->bucket_count(b) > 0) EXPECT_TRUE(order->has_suffix_trie(b)) << c.name << " byte " << int{b};
    }
  }
}

// Entry states (epsilon moves, entered by no byte) start their runs from
// their closure; past the first byte every run is a lone state stepped flat,
// with the max-length map and the packed profiles. That road gives the maps
// and DWA of the set walks it replaces, and the scalar builder's readings;
// a tokenizer whose epsilon source is entered keeps the set walks. Generic
// NFAs (no scalar dispatch) take their analysis view, or, with the exact
// profiles off, these walks over their given classes.
TEST(L1Production, EntryStatesStepFlatPastTheirFirstByte) {
  using namespace quenlor::terminal_dwa::testing;
  const Expr ab = Expr::u8class(base::U8Set::from_bytes("ab"));
  const std::vector<Expr> plain = {Expr::repeat(ab, 130, 140), Expr::u8seq("b")};
  const std::vector<Expr> prefixed = {Expr::seq({Expr::u8seq("x"), Expr::repeat(ab, 130, 140)}), Expr::u8seq("b;")};
  // After "c" the table reads as from the start on every byte a token
  // holds and every active terminal ("z" is neither), which the epsilon
  // edge alone tells apart: no flat quotient may merge the two.
  const Expr cs = Expr::repeat(Expr::u8seq("c"), 1, std::nullopt);
  const std::vector<Expr> twin = {
      Expr::choice({Expr::seq({Expr::u8seq("x"), Expr::repeat(ab, 130, 140)}),
                    Expr::seq({cs, Expr::u8seq("x"), Expr::repeat(ab, 130, 140)})}),
      Expr::choice({Expr::u8seq("b;"), Expr::seq({cs, Expr::u8seq("b;")})}), Expr::u8seq("z")};
  std::vector<std::string> tokens = {"a", "b", "x", ";", "c", "b;", "ab;", "xab", "cb;", "cxa", std::string(300, 'a'),
                                     "x" + std::string(60, 'b')};
  for (std::size_t k : {1, 5, 40, 66, 70, 80}) {
    std::string t;
    for (std::size_t i = 0; i < k; ++i) t += "ab";
    tokens.push_back(t);
    tokens.push_back(t + ";");
  }
  std::mt19937 rng(11);
  for (int i = 0; i < 30; ++i) {
    std::string t;
    for (std::uint32_t len = 1 + rng() % 12; t.size() < len;) t.push_back("abxc;"[rng() % 5]);
    tokens.push_back(t);
  }
  // An epsilon edge from `source` to the state `path` reaches from it.
  const auto with_epsilon = [&](const std::vector<Expr>& exprs, std::string_view source_path, std::string_view path) {
    Fixture f = fixture(exprs, tokens);
    std::uint32_t source = 0, target = 0;
    for (char c : source_path) source = *f.tokenizer.step(source, static_cast<std::uint8_t>(c));
    for (char c : path) target = *f.tokenizer.step(target, static_cast<std::uint8_t>(c));
    lexer::DFA& dfa = f.tokenizer.dfa_mut();
    dfa.add_epsilon_transition(source, target);
    dfa.recompute_possible_futures();
    return f;
  };
  const std::string a60(60, 'a');
  struct Case {
    const char* name;
    Fixture f;
    bool flat;
  };
  std::vector<Case> cases;
  // Both closures' states read "a" and "b": the first steps are sets.
  cases.push_back({"start with bytes", with_epsilon(plain, "", a60), true});
  // Only the far state reads "a": a lone state after the first byte.
  cases.push_back({"prefixed", with_epsilon(prefixed, "", "x" + a60), true});
  cases.push_back({"twin of the start", with_epsilon(twin, "", "x" + a60), true});
  cases.back().f.active[2] = 0;
  cases.push_back({"entered source", with_epsilon(prefixed, "x" + a60, "x"), false});
  cases.push_back({"epsilon root", fixture(prefixed, tokens, true), true});
  for (Case& c : cases) {
    ASSERT_TRUE(c.f.tokenizer.has_epsilon_transitions()) << c.name;
    BuildContext context = c.f.context("p3");
    const SharedFlatTable flat = build_flat_transition_table(c.f.tokenizer);
    context.flat = *flat;
    // A generic NFA's exact classes come from its analysis view; its
    // given classes (exact profiles off) still step flat past entries.
    const bool generic = !c.f.tokenizer.has_scalar_deterministic_dispatch();
    for (const char* exact_profiles : {static_cast<const char*>(nullptr), "0"}) {
      if (!generic && exact_profiles != nullptr) continue;
      ScopedEnv exact("QUENLOR_L1_GENERIC_NFA_EXACT_PROFILES", exact_profiles);
      const std::string what = std::string(c.name) + (exact_profiles ? " given classes" : "");
      ::testing::internal::CaptureStderr();
      std::optional<LocalIdMapTerminalDwa> r;
      {
        ScopedEnv profile("QUENLOR_PROFILE_COMPILE", "");
        r = production::build(context, L1Settings::read());
      }
      const std::string err = ::testing::internal::GetCapturedStderr();
      ASSERT_TRUE(r) << what;
      if (generic) {
        EXPECT_NE(err.find(exact_profiles ? "road=generic_nfa_trie" : "road=generic_nfa_exact"), std::string::npos)
            << what << err;
      } else if (!c.f.tokenizer.has_virtual_runtime()) {
        EXPECT_NE(err.find(c.flat ? "max_length_skipped=false" : "max_length_skipped=true"), std::string::npos)
            << what << err;
      }
      ASSERT_NO_THROW(verify::assert_equivalent(context, Implementation::Quotient, r, Implementation::Scalar,
                                                scalar::build(context, L1Settings::read()), L1Settings::read()))
          << what;
      for (const auto& [name, value] : {std::pair{"QUENLOR_DISABLE_L1_ENTRY_STATE_FLAT_STEPS", ""},
                                        std::pair{"QUENLOR_L1_PROFILE_BUILDER", "flat"}}) {
        ScopedEnv other(name, value);
        const std::optional<LocalIdMapTerminalDwa> again = production::build(context, L1Settings::read());
        ASSERT_TRUE(again) << what << " " << name;
        if (exact_profiles != nullptr) {
          // The given classes are numbered by the merge, which follows
          // the order the walks intern their sets: the relation only.
          EXPECT_NO_THROW(
              verify::assert_equivalent(context, Implementation::Quotient, again, Implementation::Quotient, r,
                                        L1Settings::read()))
              << what << " " << name;
          continue;
        }
        EXPECT_EQ(again->id_map, r->id_map) << what << " " << name;
        EXPECT_EQ(again->dwa.states, r->dwa.states) << what << " " << name;
      }
    }
  }
}

// One signature for every live state: only the runs tell the start state
// (after "a" it can read nothing more) from the state after a byte.
TEST(L1Production, OneSignatureForEveryState) {
  Fixture f = fixture({Expr::u8class(base::U8Set::from_bytes("ab"))}, {"a", "ab", "b"});
  ASSERT_EQ(f.tokenizer.num_states(), 2u);
  BuildContext context = f.context("p3");
  const SharedFlatTable flat = build_flat_transition_table(f.tokenizer);
  context.flat = *flat;
  const std::optional<LocalIdMapTerminalDwa> r = production::build(context, L1Settings::read());
  ASSERT_TRUE(r);
  EXPECT_EQ(observed_terminals(*r, 1, 0, 0), std::set<std::uint32_t>{0});
  EXPECT_EQ(observed_terminals(*r, 1, 0, 1), std::set<std::uint32_t>{});
  EXPECT_NO_THROW(
      verify::assert_equivalent(context, Implementation::Quotient, r, Implementation::Scalar, scalar::build(context,
          L1Settings::read()), L1Settings::read()));
}

// Which builds skip the max-length map, by seed count, label and domain
// (the settings at their defaults, as ctest runs each test alone).
TEST(L1Production, MaxLengthSkipRules) {
  struct Case {
    const char* label;
    std::uint64_t seeds, tokens;
    bool merges, skips;
  };
  for (const Case& c : {Case{"p3", 100, 1000, false, true}, Case{"p3", 10000, 1000, false, false},
                        Case{"p1", 10000, 1000, false, true}, Case{"p4", 10000, 1000, false, true},
                        Case{"p5", 10000, 1000, false, true}, Case{"p6", 10000, 1000, false, true},
                        Case{"p2", 10000, 1000, false, false}, Case{"p3", 10000, 50000, false, true},
                        Case{"p3", 5000, 1000, true, true}, Case{"p3", 5000, 1000, false, false},
                        Case{"p3", 9000, 1000, true, false}, Case{"p3", 20000, 1000, false, true},
                        Case{"p3", 16383, 1000, false, false}, Case{"p3", 128, 1000, false, false},
                        Case{"p3", 127, 1000, false, true}}) {
    EXPECT_EQ(production::skips_max_length_map(c.label, c.seeds, c.tokens, c.merges, L1Settings::read()), c.skips)
        << c.label << " " << c.seeds << " " << c.tokens << " " << c.merges;
  }
  // Horizon quotients take the place of the map on large vocabularies only.
  for (const auto& [states, tokens, on] : {std::tuple{4000, 50000, true}, std::tuple{100000, 50000, true},
                                           std::tuple{3999, 50000, false}, std::tuple{100001, 50000, false},
                                           std::tuple{4000, 49999, false}}) {
    EXPECT_EQ(L1Settings::read().remaining_horizon_quotients(states, tokens), on) << states << " " << tokens;
  }
  ScopedEnv off("QUENLOR_DISABLE_L1_REMAINING_HORIZON_QUOTIENTS", "0");
  EXPECT_FALSE(L1Settings::read().remaining_horizon_quotients(4000, 50000));
  EXPECT_FALSE(production::skips_max_length_map("p3", 10000, 50000, false, L1Settings::read()));
  EXPECT_EQ(parse_partition_label_list(" p3, ,p7 "), (std::vector<std::string>{"p3", "p7"}));
  EXPECT_EQ(parse_partition_label_list(""), std::vector<std::string>{});
}

// Which exact domains the fast id map takes as they stand (the override
// unset): classes below the states, every state covered, at most 16384
// classes, and partition p2 keeps the exact merge for large domains over
// large vocabularies.
TEST(L1Production, FastIdMapRules) {
  struct Case {
    const char* label;
    std::uint64_t classes, states, covered, tokens;
    bool fast;
  };
  for (const Case& c : {Case{"p3", 2000, 5000, 5000, 60000, true}, Case{"p2", 2000, 5000, 5000, 60000, false},
                        Case{"p2", 1023, 5000, 5000, 60000, true}, Case{"p2", 2000, 5000, 5000, 49999, true},
                        Case{"p3", 5000, 5000, 5000, 10, false}, Case{"p3", 10, 5000, 4999, 10, false},
                        Case{"p3", 16384, 20000, 20000, 10, true}, Case{"p3", 16385, 20000, 20000, 10, false}}) {
    EXPECT_EQ(production::takes_fast_projected_id_map(c.label, c.classes, c.states, c.covered, c.tokens,
                                                      L1Settings::read()), c.fast)
        << c.label << " " << c.classes << " " << c.states << " " << c.covered << " " << c.tokens;
  }
}

// The override forced on (the empty value) lifts the p2 exception only;
// forced off (" OFF ") takes the fast map nowhere.
TEST(L1Production, FastIdMapForcedOn) {
  ScopedEnv on("QUENLOR_L1_FAST_PROJECTED_ID_MAP", "");
  EXPECT_TRUE(production::takes_fast_projected_id_map("p2", 2000, 5000, 5000, 60000, L1Settings::read()));
  EXPECT_FALSE(production::takes_fast_projected_id_map("p2", 5000, 5000, 5000, 60000, L1Settings::read()));
}

TEST(L1Production, FastIdMapForcedOff) {
  ScopedEnv off("QUENLOR_L1_FAST_PROJECTED_ID_MAP", " OFF ");
  EXPECT_FALSE(production::takes_fast_projected_id_map("p3", 2000, 5000, 5000, 60000, L1Settings::read()));
}

// Compaction of the finished DWA is off for the empty value; the relation
// does not depend on it.
TEST(L1Production, CompactionOffForTheEmptyValue) {
  ScopedEnv off("QUENLOR_COMPACT_L1_TERMINAL_DWA", "");
  EXPECT_FALSE(L1Settings::read().compact_terminal_dwa);
  const Fixture f = fixture({Expr::u8seq("ab"), Expr::u8seq("ac")}, {"a", "b", "ab", "c", "ac"});
  const BuildContext context = f.context("p3");
  const std::optional<LocalIdMapTerminalDwa> r = production::build(context, L1Settings::read());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id_map.vocab_tokens.num_classes(), f.vocab.size());  // one class per token, uncompacted
  EXPECT_NO_THROW(
      verify::assert_equivalent(context, Implementation::Quotient, r, Implementation::Scalar, scalar::build(context,
          L1Settings::read()), L1Settings::read()));
}

// A domain finer than the exact classes (every state alone but two that
// read every token alike) is the state map of the fast road: the relation
// is the scalar builder's, on random grammars and vocabularies.
TEST(L1Production, FastIdMapKeepsTheRelation) {
  using namespace quenlor::terminal_dwa::testing;
  std::uint32_t fast_roads = 0;
  for (std::uint32_t seed = 0; seed < 30; ++seed) {
    const RandomTerminalGrammar g = random_terminal_grammar(seed, seed % 3 == 0);
    Fixture f{naive_test_tokenizer(g.exprs, false), random_token_vocab(seed, 30),
              std::vector<std::uint8_t>(g.num_terminals(), 1)};
    const SharedFlatTable flat = build_flat_transition_table(f.tokenizer);
    BuildContext context = f.context("p3");
    context.flat = *flat;
    const std::optional<LocalIdMapTerminalDwa> exact = production::build(context, L1Settings::read());
    if (!exact) continue;
    const std::vector<std::uint32_t>& classes = exact->id_map.tokenizer_states.original_to_internal;
    const std::uint32_t n = f.tokenizer.num_states();
    std::optional<std::uint32_t> twin;
    for (std::uint32_t s = 2; s < n && !twin; ++s) {
      for (std::uint32_t r = 1; r < s && !twin; ++r) {
        if (classes[r] == classes[s]) twin = r * n + s;
      }
    }
    if (!twin) continue;
    // States r and s share r's class; every other state is alone.
    const std::uint32_t r = *twin / n, s = *twin % n;
    std::vector<std::uint32_t> forward(n), reps;
    for (std::uint32_t i = 0; i < n; ++i) {
      if (i == s) {
        forward[i] = forward[r];
      } else {
        forward[i] = static_cast<std::uint32_t>(reps.size());
        reps.push_back(i);
      }
    }
    const artifact::ManyToOneIdMap domain = artifact::ManyToOneIdMap::from_original_to_internal_with_representatives(
        forward, static_cast<std::uint32_t>(reps.size()), reps);
    context.exact_domain = &domain;
    ASSERT_TRUE(production::takes_fast_projected_id_map("p3", domain.num_classes(), n, n, f.vocab.size(),
                                                        L1Settings::read()));
    ++fast_roads;
    const std::optional<LocalIdMapTerminalDwa> fast = production::build(context, L1Settings::read());
    ASSERT_NO_THROW(
        verify::assert_equivalent(context, Implementation::Quotient, fast, Implementation::Scalar,
                                  scalar::build(context, L1Settings::read()), L1Settings::read()))
        << "seed " << seed;
    // The assembly merges the classes the domain kept apart but no token
    // tells apart: the exact classes again.
    const std::vector<std::uint32_t>& merged = fast->id_map.tokenizer_states.original_to_internal;
    EXPECT_EQ(fast->id_map.tokenizer_states.num_classes(), exact->id_map.tokenizer_states.num_classes()) << seed;
    EXPECT_EQ(merged[r], merged[s]) << seed;
  }
  EXPECT_GT(fast_roads, 5u);
}

// The settings of the map, read where each build starts: a later value
// holds for the next build.
TEST(L1Production, MaxLengthSettingsReadPerBuild) {
  ScopedEnv skip("QUENLOR_SKIP_MAX_LENGTH_PARTITIONS", "p3, ,p7 ");
  ScopedEnv skip_l1("QUENLOR_SKIP_L1_MAX_LENGTH_PARTITIONS", "p9");
  ScopedEnv min_states("QUENLOR_L1_MAX_LENGTH_MIN_STATES", "+64");
  ScopedEnv large("QUENLOR_L1_MAX_LENGTH_LARGE_STATE_SKIP_THRESHOLD", "12a");
  EXPECT_EQ(L1Settings::read().max_length_min_states, 64u);
  EXPECT_EQ(L1Settings::read().max_length_large_state_skip_threshold, 16384u);
  for (const auto& [label, skips] : {std::pair{"p3", true}, std::pair{"p7", true}, std::pair{"p9", true},
                                     std::pair{"p8", false}, std::pair{" p3", false}}) {
    EXPECT_EQ(production::skips_max_length_map(label, 100, 10, false, L1Settings::read()), skips) << label;
  }
  EXPECT_TRUE(production::skips_max_length_map("p8", 63, 10, false, L1Settings::read()));
  ScopedEnv later("QUENLOR_L1_MAX_LENGTH_MIN_STATES", "1000");
  EXPECT_EQ(L1Settings::read().max_length_min_states, 1000u);
  EXPECT_TRUE(production::skips_max_length_map("p8", 100, 10, false, L1Settings::read()));
}

// Equal behaviour merges states; an empty token splits states that read
// every other token alike but differ in their own signature. After p the
// state can still match A or B, after q only A; on "a" both end in A.
TEST(L1Production, ClassesFollowBehaviour) {
  using namespace quenlor::terminal_dwa::testing;
  const std::vector<Expr> exprs = {Expr::choice({Expr::u8seq("pa"), Expr::u8seq("qa")}), Expr::u8seq("pb")};
  for (const auto& [tokens, merged] : {std::pair{std::vector<std::string>{"a", "x"}, true},
                                       std::pair{std::vector<std::string>{"a", "x", ""}, false}}) {
    Fixture f{naive_test_tokenizer(exprs, false), vocab_of_tokens(tokens), {1, 1}};
    const std::optional<std::uint32_t> p = f.tokenizer.step(0, 'p'), q = f.tokenizer.step(0, 'q');
    ASSERT_TRUE(p && q && *p != *q);
    const std::optional<LocalIdMapTerminalDwa> r = production::build(f.context("p1"), L1Settings::read());
    ASSERT_TRUE(r);
    const std::vector<std::uint32_t>& classes = r->id_map.tokenizer_states.original_to_internal;
    EXPECT_EQ(classes[*p] == classes[*q], merged) << tokens.size();
    EXPECT_EQ(observed_terminals(*r, 2, *q, 0), std::set<std::uint32_t>{0});
    EXPECT_EQ(observed_terminals(*r, 2, *q, 1), std::set<std::uint32_t>{});  // x dies: in no weight
    if (!merged) EXPECT_EQ(observed_terminals(*r, 2, *p, 2), (std::set<std::uint32_t>{0, 1}));
  }
  // Nothing: no tokens, no active terminal, only dead tokens.
  for (auto [tokens, active] : {std::pair{std::vector<std::string>{}, 1}, std::pair{std::vector<std::string>{"a"}, 0},
                                std::pair{std::vector<std::string>{"x"}, 1}}) {
    Fixture f = fixture({Expr::u8seq("ab")}, tokens);
    f.active[0] = static_cast<std::uint8_t>(active);
    EXPECT_FALSE(production::build(f.context("p1"), L1Settings::read()));
  }
}

// Under scalar deterministic dispatch raw state 0 ends in a class of its
// own, even beside a state that reads every token alike, unless a binding
// domain leaves it unmapped; the relation stays the scalar builder's. Dispatch
// 0 -> {2, 1}; 1 -a-> 3, 2 -b-> 4; 3 accepts A, 4 B; 5 reads a and b as 0.
TEST(L1Production, ScalarDispatchIsolatesTheStartState) {
  lexer::DFA dfa(6);
  dfa.ensure_group_capacity(2);
  dfa.add_transition(1, 'a', 3);
  dfa.add_transition(2, 'b', 4);
  dfa.add_transition(5, 'a', 3);
  dfa.add_transition(5, 'b', 4);
  for (const std::uint32_t t : {0u, 1u}) {
    const std::uint32_t group[1] = {t};
    dfa.overwrite_state_metadata(3 + t, base::BitSet::from_sparse_u32(2, group), base::BitSet(2));
  }
  dfa.add_epsilon_transition(0, 2);
  dfa.add_epsilon_transition(0, 1);
  dfa.recompute_possible_futures();
  Fixture f{Tokenizer::from_parts(std::move(dfa), 2, nullptr), testing::vocab_of_tokens({"a", "b", "ab", ""}),
            {1, 1}};
  ASSERT_TRUE(f.tokenizer.has_scalar_deterministic_dispatch());
  const SharedFlatTable flat = build_flat_transition_table(f.tokenizer);
  BuildContext context = f.context("p3");
  context.flat = *flat;
  const std::optional<LocalIdMapTerminalDwa> r = production::build(context, L1Settings::read());
  ASSERT_TRUE(r);
  const artifact::ManyToOneIdMap& states = r->id_map.tokenizer_states;
  EXPECT_EQ(states.internal_to_originals.at(states.original_to_internal[0]), std::vector<std::uint32_t>{0});
  EXPECT_NO_THROW(
      verify::assert_equivalent(context, Implementation::Quotient, r, Implementation::Scalar, scalar::build(context,
          L1Settings::read()), L1Settings::read()));
  // States 1..5 in one class each, raw state 0 outside the domain.
  const std::uint32_t u = artifact::kUnmapped;
  const artifact::ManyToOneIdMap domain = artifact::ManyToOneIdMap::from_original_to_internal_with_representatives(
      {u, 0, 1, 2, 3, 4}, 5, {1, 2, 3, 4, 5});
  context.exact_domain = &domain;
  for (const bool binding : {false, true}) {
    context.exact_domain_binding = binding;
    const std::optional<LocalIdMapTerminalDwa> holed = production::build(context, L1Settings::read());
    ASSERT_TRUE(holed) << binding;
    const artifact::ManyToOneIdMap& held = holed->id_map.tokenizer_states;
    if (binding) {
      EXPECT_EQ(held.original_to_internal[0], u);
      continue;
    }
    EXPECT_EQ(held.internal_to_originals.at(held.original_to_internal[0]), std::vector<std::uint32_t>{0});
    EXPECT_NO_THROW(verify::assert_equivalent(context, Implementation::Quotient, holed, Implementation::Scalar,
                                              scalar::build(context, L1Settings::read()), L1Settings::read()));
  }
}

TEST(L1Production, AssemblyProfileLine) {
  ScopedEnv profile("QUENLOR_PROFILE_COMPILE", "");
  const Fixture f = fixture({Expr::u8seq("ab"), Expr::u8seq("ac")}, {"a", "b", "ab", "c"});
  const std::string err = testing::captured([&] { ASSERT_TRUE(production::build(f.context("p1"),
                                                                                L1Settings::read())); });
  const std::size_t at = err.find("[quenlor/profile][l1_terminal_assembly] mode=sequential num_tsids=");
  ASSERT_NE(at, std::string::npos) << err;
  const std::string line = err.substr(at, err.find('\n', at) - at);
  std::size_t from = 0;
  for (const char* key : {"num_groups=", "contribution_group_visits=", "start_collect_ms=", "token_intern_ms=",
                          "full_ranges_ms=", "terminal_group_ms=", "contribution_seed_ms=",
                          "per_tsid_group_entries_ms=", "group_weight_entries_ms=0.000", "dwa_build_ms=",
                          "total_direct_ms="}) {
    const std::size_t next = line.find(std::string(" ") + key, from);
    ASSERT_NE(next, std::string::npos) << key << " in " << line;
    from = next + 1;
  }
}

TEST(L1Production, ExactDomainAndProfileLimit) {
  using namespace quenlor::terminal_dwa::testing;
  const Fixture f = fixture({Expr::u8seq("ab"), Expr::u8seq("ac")}, {"a", "b", "ab", "c"});
  const std::uint32_t n = f.tokenizer.num_states();
  ASSERT_GE(n, 3u);
  // A domain that leaves the last raw state out: read with its own row
  // unless the domain binds, where it stays unclassed and the entry's
  // exact-domain flag then gives it a class of its own.
  std::vector<std::uint32_t> forward(n);
  for (std::uint32_t s = 0; s < n; ++s) forward[s] = s;
  forward[n - 1] = artifact::kUnmapped;
  std::vector<std::uint32_t> reps(forward.begin(), forward.end() - 1);
  const artifact::ManyToOneIdMap domain =
      artifact::ManyToOneIdMap::from_original_to_internal_with_representatives(forward, n - 1, reps);
  BuildContext context = f.context("p1");
  context.exact_domain = &domain;
  for (const bool binding : {false, true}) {
    context.exact_domain_binding = binding;
    const std::optional<LocalIdMapTerminalDwa> r = production::build(context, L1Settings::read());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->id_map.tokenizer_states.original_to_internal[n - 1] == artifact::kUnmapped, binding);
  }
  {
    ScopedEnv impl("QUENLOR_L1_IMPLEMENTATION", "Quotient");
    ScopedEnv check("QUENLOR_L1_CHECK_AGAINST", "scalar");
    const std::optional<LocalIdMapTerminalDwa> bound = build_l1_id_map_and_terminal_dwa_mode(context, kExactDomainFlag);
    ASSERT_TRUE(bound);
    EXPECT_NE(bound->id_map.tokenizer_states.original_to_internal[n - 1], artifact::kUnmapped);
  }
  ScopedEnv limit("QUENLOR_L1_PRODUCTION_MAX_PROFILE_RUNS", "1");
  const std::string message = abort_message([&] { (void)production::build(f.context("p1"), L1Settings::read()); });
  EXPECT_NE(message.find("the L1 production build keeps more than 1 profile runs "
                         "(QUENLOR_L1_PRODUCTION_MAX_PROFILE_RUNS)"),
            std::string::npos)
      << message;
}

}  // namespace
}  // namespace quenlor::terminal_dwa::l1

namespace quenlor::terminal_dwa {
namespace {

// Interned walks against stepping the sets directly: with rows for every
// set, with a row for the empty set only, and with a table too small to keep
// the sets steps meet.
TEST(SetWalker, WalksAgreeWithStepAll) {
  for (const auto& [max_rows, max_sets] : {std::pair{1u << 12, 1u << 16}, std::pair{1u, 1u << 16}, std::pair{1u, 2u}}) {
    for (std::uint32_t seed = 0; seed < 12; ++seed) {
      const testing::RandomTerminalGrammar g = testing::random_terminal_grammar(seed, false);
      const lexer::Tokenizer tk = testing::naive_test_tokenizer(g.exprs, true);
      const vocab::Vocab vocab = testing::random_token_vocab(seed, 20);
      SetWalker walker(tk, max_rows, max_sets);
      for (std::uint32_t s = 0; s < tk.num_states(); ++s) {
        const lexer::StateList start = tk.execute_from_state_end_only(std::string_view(), s);
        const std::uint32_t id = walker.intern(start);
        for (std::size_t k = 0; k < vocab.size(); ++k) {
          const std::string_view w = vocab.entries().bytes_at(k);
          lexer::StateList set = start;
          for (char c : w) set = tk.step_all(set, static_cast<std::uint8_t>(c));
          std::vector<std::uint32_t> want(set.begin(), set.end()), got;
          const lexer::StateList& reached = walker.states(walker.walk(id, w));
          got.assign(reached.begin(), reached.end());
          std::sort(want.begin(), want.end());
          std::sort(got.begin(), got.end());
          ASSERT_EQ(got, want) << "seed " << seed << " state " << s << " token " << k << " rows " << max_rows << " sets "
                              << max_sets;
        }
      }
    }
  }
}

}  // namespace
}  // namespace quenlor::terminal_dwa
