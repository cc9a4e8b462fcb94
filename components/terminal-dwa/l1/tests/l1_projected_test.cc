#include "quenlor/terminal_dwa/l1_projected.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "quenlor/invariant/invariant.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "quenlor/terminal_dwa/flat_transition_cache.h"
#include "quenlor/terminal_dwa/l1_settings.h"
#include "quenlor/terminal_dwa/testing/l1_fixture.h"
#include "quenlor/terminal_dwa/testing/naive_readings.h"
#include "quenlor/weight/weight.h"

namespace quenlor::terminal_dwa::l1::projected_tests {
namespace {

using lexer::Expr;
using projected::ProjectedKernel;
using test_support::ScopedEnv;
using weight::Weight;
using U32s = std::vector<std::uint32_t>;

using testing::abort_message;

using Fixture = testing::L1Fixture;
using testing::brute_terminals;
using testing::observed_terminals;
using testing::random_l1_fixture;

// ---- Kernel choice.

// `tokens` tokens over the first `bytes` byte values, `terminals` flags.
Fixture sized(std::uint32_t terminals, std::uint32_t tokens, std::uint32_t bytes, std::uint32_t states = 3) {
  std::vector<std::pair<vocab::TokenId, std::string>> pairs;
  for (std::uint32_t i = 0; i < tokens; ++i) {
    std::string text(1, static_cast<char>(bytes == 0 ? 'a' : i % bytes));
    text += std::to_string(i);
    pairs.emplace_back(i, bytes == 0 ? std::string() : text);
  }
  std::string word(states - 1, 'q');
  return {testing::naive_test_tokenizer({Expr::u8seq(word)}, false), vocab::Vocab::create(std::move(pairs)),
          std::vector<std::uint8_t>(terminals, 1)};
}

TEST(L1ProjectedKernel, SizeTableAndSwitches) {
  const auto choice = [](const Fixture& f, const std::string& label) {
    BuildContext c = f.context(label);
    return projected::projected_kernel(c, L1Settings::read());
  };
  // R: byte values below `bytes` and the digits (none for `bytes` 0).
  const Fixture t65 = sized(65, 33, 0);
  ASSERT_EQ(t65.vocab.relevant_bytes()->size(), 0u);
  EXPECT_EQ(choice(t65, "p3"), ProjectedKernel::Finite);
  EXPECT_EQ(choice(sized(64, 33, 1), "p3"), ProjectedKernel::Residual);
  EXPECT_EQ(choice(sized(65, 32, 1), "p3"), ProjectedKernel::Residual);
  EXPECT_EQ(choice(sized(65, 18001, 1), "p3"), ProjectedKernel::Residual);
  EXPECT_EQ(choice(sized(120, 3001, 129), "p3"), ProjectedKernel::Residual);
  EXPECT_EQ(choice(sized(120, 3000, 200), "p3"), ProjectedKernel::Finite);
  EXPECT_EQ(choice(sized(120, 3001, 128), "p3"), ProjectedKernel::Finite);
  EXPECT_EQ(choice(sized(119, 3001, 129), "p3"), ProjectedKernel::Finite);
  const Fixture p9_96 = sized(96, 5000, 1), p9_97 = sized(97, 5000, 1);
  EXPECT_EQ(choice(p9_96, "p9"), ProjectedKernel::Residual);
  EXPECT_EQ(choice(p9_97, "p9"), ProjectedKernel::Finite);
  EXPECT_EQ(choice(t65, "p1"), ProjectedKernel::Residual);

  {
    ScopedEnv residual("QUENLOR_L1_PROJECTED_RESIDUAL_PARTITIONS", "p3 , p4");
    ScopedEnv finite("QUENLOR_L1_PROJECTED_FINITE_PARTITIONS", "p4,p1");
    EXPECT_EQ(choice(t65, "p4"), ProjectedKernel::Residual);  // in both lists
    EXPECT_EQ(choice(t65, "p3"), ProjectedKernel::Residual);
    EXPECT_EQ(choice(t65, "p1"), ProjectedKernel::Finite);
    EXPECT_EQ(choice(t65, "p"), ProjectedKernel::Finite);  // no prefix match: the size table
    EXPECT_EQ(choice(sized(64, 33, 1), "p34"), ProjectedKernel::Residual);
  }

  // Small p2 tokenizers take the finite kernel before the named kernel.
  ScopedEnv named("QUENLOR_L1_PROJECTED_KERNEL", "residual");
  const Fixture s40 = sized(1, 1, 1, 40), s50 = sized(1, 1, 1, 50);
  ASSERT_EQ(s40.tokenizer.num_states(), 40u);
  ASSERT_EQ(s50.tokenizer.num_states(), 50u);
  EXPECT_EQ(choice(s40, "p2"), ProjectedKernel::Finite);
  EXPECT_EQ(choice(s50, "p2"), ProjectedKernel::Residual);
  EXPECT_EQ(choice(s40, "p3"), ProjectedKernel::Residual);
  for (const auto& [value, limit_50] : {std::pair{"+50", true}, {"50", true}, {"-5", false}, {"5a", false},
                                        {" 50 ", false}, {"", false}}) {
    ScopedEnv limit("QUENLOR_P2_FINITE_MAX_TOKENIZER_STATES", value);
    EXPECT_EQ(choice(s50, "p2"), limit_50 ? ProjectedKernel::Finite : ProjectedKernel::Residual) << value;
    EXPECT_EQ(choice(s40, "p2"), value == std::string("+50") || value == std::string("50") || !limit_50
                                     ? ProjectedKernel::Finite
                                     : ProjectedKernel::Residual)
        << value;
  }
  for (const auto& [value, keeps] : {std::pair{"no", true}, {"off", true}, {"", true}, {"1", true}, {"0", false},
                                     {" FALSE ", false}}) {
    ScopedEnv rule("QUENLOR_P2_FINITE_PROJECTED", value);
    EXPECT_EQ(choice(s40, "p2"), keeps ? ProjectedKernel::Finite : ProjectedKernel::Residual) << value;
  }
}

TEST(L1ProjectedKernel, NamedKernel) {
  const Fixture f = sized(65, 33, 1);  // the size table gives Finite
  const Fixture r = sized(3, 33, 1);   // and Residual
  for (const auto& [value, finite_one, residual_one] :
       {std::tuple{" Finite ", ProjectedKernel::Finite, ProjectedKernel::Finite},
        {"trie", ProjectedKernel::Finite, ProjectedKernel::Finite},
        {"vocab", ProjectedKernel::Finite, ProjectedKernel::Finite},
        {"dfa", ProjectedKernel::Residual, ProjectedKernel::Residual},
        {"RESIDUAL", ProjectedKernel::Residual, ProjectedKernel::Residual},
        {"", ProjectedKernel::Finite, ProjectedKernel::Residual},
        {"auto", ProjectedKernel::Finite, ProjectedKernel::Residual}}) {
    ScopedEnv kernel("QUENLOR_L1_PROJECTED_KERNEL", value);
    EXPECT_EQ(projected::projected_kernel(f.context("p3"), L1Settings::read()), finite_one) << value;
    EXPECT_EQ(projected::projected_kernel(r.context("p3"), L1Settings::read()), residual_one) << value;
  }
  ScopedEnv kernel("QUENLOR_L1_PROJECTED_KERNEL", " Bogus");
  EXPECT_EQ(abort_message([&] { (void)projected::projected_kernel(f.context("p3"), L1Settings::read()); }),
            "unknown QUENLOR_L1_PROJECTED_KERNEL=\"bogus\"; expected auto, finite, or residual");
  // An AUTO compile's entry stops with it too.
  EXPECT_THROW((void)build_l1_id_map_and_terminal_dwa_mode(f.context("p3"), 0), InternalInvariantViolation);
}

// ---- Shared steps and the common finish.

TEST(L1Common, CompactColumnsAndDomain) {
  // Columns A, B, A, C over two rows.
  const std::vector<U32s> rows = {{0, 1, 0, 1}, {2, 2, 2, 0}};
  const common::CompactColumns c = common::compact_columns(rows, 4, 3);
  EXPECT_EQ(c.group_class, (U32s{0, 1, 0, 2}));
  EXPECT_EQ(c.representatives, (U32s{0, 1, 3}));
  EXPECT_EQ(c.class_count, 3u);
  const common::CompactColumns none = common::compact_columns({}, 3, 1);
  EXPECT_EQ(none.group_class, (U32s{0, 0, 0}));
  EXPECT_EQ(none.class_count, 1u);
  EXPECT_EQ(common::compact_columns(rows, 0, 3).class_count, 0u);

  const auto domain_without = [](std::uint32_t n, std::uint32_t left_out) {
    U32s forward(n);
    for (std::uint32_t s = 0; s < n; ++s) forward[s] = s == left_out ? artifact::kUnmapped : s;
    return artifact::ManyToOneIdMap::from_original_to_internal_allowing_unmapped(forward, n);
  };
  const std::vector<U32s> r012 = {{10}, {11}, {12}};
  {
    const artifact::ManyToOneIdMap domain = domain_without(4, 1);
    U32s map = {0, 1, 2, 2};
    std::vector<U32s> table = r012;
    common::restrict_state_domain(&domain, true, map, table);
    EXPECT_EQ(map, (U32s{0, artifact::kUnmapped, 1, 1}));
    EXPECT_EQ(table, (std::vector<U32s>{{10}, {12}}));
  }
  {
    const artifact::ManyToOneIdMap domain = domain_without(3, 9);
    U32s map = {2, 0, 1};
    std::vector<U32s> table = r012;
    common::restrict_state_domain(&domain, true, map, table);
    EXPECT_EQ(map, (U32s{0, 1, 2}));
    EXPECT_EQ(table, (std::vector<U32s>{{12}, {10}, {11}}));
    U32s outside = {3, 0, 1};
    EXPECT_EQ(abort_message([&] { common::restrict_state_domain(&domain, true, outside, table); }),
              "L1 state class lies outside row domain");
    U32s short_map = {0, 1};
    EXPECT_NE(abort_message([&] { common::restrict_state_domain(&domain, true, short_map, table); })
                  .find("exact L1 initial-state domain must cover the raw tokenizer coordinate"),
              std::string::npos);
    EXPECT_EQ(abort_message([&] { common::restrict_state_domain(nullptr, true, short_map, table); }),
              "an exact L1 initial-state domain requires a state map");
    common::restrict_state_domain(nullptr, false, short_map, table);  // flag off: nothing to check
  }
}

TEST(L1Common, DirectVocabMapSwitchAndMaps) {
  const Fixture f = sized(1, 3, 1);
  const auto on = [&](const std::string& label, bool pairs = false) {
    return common::direct_vocab_map_enabled(f.context(label), pairs, L1Settings::read());
  };
  // A vocabulary that fills its id range, without id-ordered pairs, takes
  // the general road outside p1 and p2.
  EXPECT_FALSE(on("p3"));
  EXPECT_TRUE(on("p3", true));
  EXPECT_TRUE(on("p1"));
  EXPECT_TRUE(on("p2"));
  for (const auto& [value, want] : {std::pair{" False ", false}, {"0", false}, {"no", true}, {"", true}}) {
    ScopedEnv v("QUENLOR_L1_DIRECT_VOCAB_MAP", value);
    EXPECT_EQ(on("p1"), want) << value;
    EXPECT_EQ(on("p3"), want) << value;
    EXPECT_EQ(on("p3", true), want) << value;
  }
  // Groups {4, 1}, {2}, {} in classes 0, 1, 0 of three.
  const common::TokenGroups groups = {{4, 1}, {2}, {}};
  const U32s classes = {0, 1, 0};
  const artifact::ManyToOneIdMap direct = common::direct_vocab_id_map(5, groups, classes, 3, nullptr, true);
  EXPECT_EQ(direct.original_to_internal, (U32s{artifact::kUnmapped, 0, 1, artifact::kUnmapped, 0, artifact::kUnmapped}));
  EXPECT_EQ(direct.internal_to_originals, (std::vector<U32s>{{1, 4}, {2}, {}}));
  EXPECT_EQ(direct.representative_original_ids, (U32s{1, 2, artifact::kUnmapped}));
  const common::TokenGroupPairs pairs = {{1, 0}, {2, 1}, {4, 0}};
  EXPECT_EQ(common::direct_vocab_id_map(5, groups, classes, 3, &pairs, true), direct);
  const artifact::ManyToOneIdMap grouped = common::grouped_vocab_id_map(groups, classes, 3, nullptr, true);
  EXPECT_TRUE(grouped.original_to_internal.empty());
  EXPECT_EQ(grouped.internal_to_originals, direct.internal_to_originals);
}


// Sizing the class lists by the groups gives the maps that counting the
// pairs gives, and both are the maps read token by token; pairs that
// disagree with their groups fail instead of writing past a list.
TEST(L1Common, GroupCountedVocabMapsMatchCountedPairs) {
  std::mt19937 rng(7);
  for (int round = 0; round < 40; ++round) {
    const std::string what = "round " + std::to_string(round);
    // Tokens 0..max shuffled into groups (some empty, some large), each
    // group given one of a few classes (some classes left empty).
    const std::uint32_t max_token = 1 + rng() % 300;
    const std::uint32_t class_count = 1 + rng() % 6;
    std::vector<std::uint32_t> tokens;
    for (std::uint32_t t = 0; t <= max_token; ++t) {
      if (rng() % 4 != 0) tokens.push_back(t);
    }
    std::shuffle(tokens.begin(), tokens.end(), rng);
    std::vector<U32s> members(1 + rng() % 40);
    for (std::uint32_t t : tokens) members[round % 3 == 0 ? rng() % 2 : rng() % members.size()].push_back(t);
    std::erase_if(members, [](const U32s& m) { return m.empty(); });
    common::TokenGroups groups;
    U32s classes;
    common::TokenGroupPairs pairs;
    U32s want_forward(std::size_t{max_token} + 1, artifact::kUnmapped);
    for (std::uint32_t g = 0; g < members.size(); ++g) {
      classes.push_back(rng() % class_count);
      for (std::size_t k = 0; k < members[g].size(); ++k) {
        if (k == 0) {
          groups.add_group(members[g][k]);
        } else {
          groups.add_to_last(members[g][k]);
        }
        pairs.emplace_back(members[g][k], g);
        want_forward[members[g][k]] = classes[g];
      }
    }
    std::sort(pairs.begin(), pairs.end());
    std::vector<U32s> want_lists(class_count);
    U32s want_reps(class_count, artifact::kUnmapped);
    for (const auto& [token, g] : pairs) want_lists[classes[g]].push_back(token);
    for (std::uint32_t c = 0; c < class_count; ++c) {
      if (!want_lists[c].empty()) want_reps[c] = want_lists[c].front();
    }
    for (bool by_groups : {true, false}) {
      const std::string road = what + (by_groups ? " by groups" : " by pairs");
      const artifact::ManyToOneIdMap direct =
          common::direct_vocab_id_map(max_token, groups, classes, class_count, &pairs, by_groups);
      EXPECT_EQ(direct.original_to_internal, want_forward) << road;
      EXPECT_EQ(direct.internal_to_originals, want_lists) << road;
      EXPECT_EQ(direct.representative_original_ids, want_reps) << road;
      const artifact::ManyToOneIdMap grouped =
          common::grouped_vocab_id_map(groups, classes, class_count, &pairs, by_groups);
      EXPECT_TRUE(grouped.original_to_internal.empty()) << road;
      EXPECT_EQ(grouped.internal_to_originals, want_lists) << road;
      EXPECT_EQ(grouped.representative_original_ids, want_reps) << road;
    }
  }
  // Groups {4, 1}, {2} in classes 0 and 1; the pairs move token 2 into group
  // 0, or name a group or a class that is not there.
  const common::TokenGroups groups = {{4, 1}, {2}};
  const U32s classes = {0, 1};
  struct Case {
    common::TokenGroupPairs pairs;
    U32s classes;
    const char* error;
  };
  const std::vector<Case> cases = {
      {{{1, 0}, {2, 0}, {4, 0}}, classes, "L1 token pairs list more tokens than their groups"},
      {{{1, 0}, {2, 2}, {4, 0}}, classes, "L1 token group without a class"},
      {{{1, 0}, {2, 1}, {4, 0}}, {0, 5}, "L1 token class beyond the class count"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(abort_message([&] { (void)common::direct_vocab_id_map(5, groups, c.classes, 2, &c.pairs, true); }),
              c.error);
    EXPECT_EQ(abort_message([&] { (void)common::grouped_vocab_id_map(groups, c.classes, 2, &c.pairs, true); }),
              c.error);
  }
  // Pairs that list another number of tokens than the groups hold are
  // counted one by one.
  const common::TokenGroupPairs fewer = {{1, 0}, {4, 0}};
  EXPECT_EQ(common::direct_vocab_id_map(5, groups, classes, 2, &fewer, true),
            common::direct_vocab_id_map(5, groups, classes, 2, &fewer, false));
}


TEST(L1Common, FinishSplitsStartStateAndMergesColumns) {
  // Six raw states over rows R0, R1; raw states 0 and 5 share R0. Groups
  // {0}, {1, 3}, {2}: the first and last have equal columns.
  Fixture f = sized(2, 4, 1, 6);
  const std::vector<U32s> cells = {{}, {0}, {0, 1}};
  const std::vector<U32s> rows = {{1, 2, 1}, {0, 1, 0}};
  const common::TokenGroups groups = {{0}, {1, 3}, {2}};
  for (const char* direct : {"1", "0"}) {
    ScopedEnv v("QUENLOR_L1_DIRECT_VOCAB_MAP", direct);
    std::optional<common::Finished> done =
        common::finish(f.context("p3"), groups, cells, U32s{0, 1, 1, 1, 1, 0}, rows, std::chrono::steady_clock::now(),
                       0, L1Settings::read());
    ASSERT_TRUE(done);
    const LocalIdMapTerminalDwa& r = done->result;
    EXPECT_EQ(done->state_classes, 3u);
    EXPECT_EQ(done->token_classes, 2u);
    EXPECT_EQ(r.id_map.tokenizer_states.original_to_internal, (U32s{2, 1, 1, 1, 1, 0}));
    EXPECT_EQ(r.id_map.tokenizer_states.representative_original_ids, (U32s{5, 1, 0}));
    EXPECT_EQ(r.id_map.vocab_tokens.original_to_internal, (U32s{0, 1, 0, 1}));
    EXPECT_EQ(observed_terminals(r, 2, 0, 1), (std::set<std::uint32_t>{0, 1}));
    EXPECT_EQ(observed_terminals(r, 2, 5, 2), (std::set<std::uint32_t>{0}));
    EXPECT_EQ(observed_terminals(r, 2, 3, 2), (std::set<std::uint32_t>{}));
  }
  // Alone in its class or unclassed, raw state 0 keeps its row.
  std::optional<common::Finished> alone =
      common::finish(f.context("p3"), groups, cells, U32s{0, 1, 1, 1, 1, 1}, rows, std::chrono::steady_clock::now(), 0,
                     L1Settings::read());
  ASSERT_TRUE(alone);
  EXPECT_EQ(alone->state_classes, 2u);
  // Empty cells give nothing, except the id maps in vocabulary-only mode.
  const std::vector<U32s> empty_rows = {{0, 0, 0}};
  EXPECT_FALSE(common::finish(f.context("p3"), groups, cells, U32s(6, 0), empty_rows, {}, 0, L1Settings::read()));
  BuildContext only = f.context("p3");
  only.vocab_only = true;
  std::optional<common::Finished> ids = common::finish(only, groups, cells, U32s(6, 0), empty_rows, {}, 0,
                                                       L1Settings::read());
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->result.dwa.num_transitions(), 0u);
  EXPECT_EQ(ids->token_classes, 1u);
}

// ---- Trie, scanner and profiles.

// The shared strings equal a fresh computation in either form; only the
// first form over a vocabulary without a prepared order is kept.
TEST(L1Projected, SharedUniqueVocabMatchesFreshAndIsKept) {
  const vocab::Vocab vocab = vocab::Vocab::create({{7, "b"}, {3, "ab"}, {5, "b"}, {9, ""}, {4, "a"}, {2, "ab"}});
  const L1Settings settings = L1Settings::read();
  const auto same = [](const projected::UniqueVocab& a, const projected::UniqueVocab& b) {
    EXPECT_EQ(a.strings, b.strings);
    EXPECT_EQ(a.token_groups, b.token_groups);
    EXPECT_EQ(a.token_to_string, b.token_to_string);
  };
  const auto first = projected::shared_unique_vocab(vocab, settings, nullptr, true);
  same(*first, projected::unique_vocab(vocab, settings, nullptr, true));
  EXPECT_EQ(first->strings, (std::vector<std::string_view>{"", "a", "ab", "b"}));
  EXPECT_EQ(first->token_groups, (common::TokenGroups{{9}, {4}, {2, 3}, {5, 7}}));
  EXPECT_EQ(projected::shared_unique_vocab(vocab, settings, nullptr, true), first);
  // The reverse trie comes on the second request, then stays.
  EXPECT_FALSE(projected::cached_unique_reverse_trie(vocab, settings));
  const auto trie = projected::cached_unique_reverse_trie(vocab, settings);
  ASSERT_TRUE(trie);
  EXPECT_EQ(trie->string_node.size(), first->strings.size());
  EXPECT_EQ(projected::cached_unique_reverse_trie(vocab, settings), trie);
  const auto other = projected::shared_unique_vocab(vocab, settings, nullptr, false);
  EXPECT_NE(other, first);
  same(*other, projected::unique_vocab(vocab, settings, nullptr, false));
  EXPECT_EQ(projected::shared_unique_vocab(vocab, settings, nullptr, true), first);
  // Over a prepared (parent) order: the subset's strings, never cached.
  const vocab::Vocab subset = vocab::Vocab::create({{3, "ab"}, {7, "b"}, {2, "ab"}});
  const auto parent = l1_identity_vocab_order(vocab, settings);
  const auto derived = projected::shared_unique_vocab(subset, settings, parent.get(), true);
  same(*derived, projected::unique_vocab(subset, settings, parent.get(), true));
  EXPECT_EQ(derived->strings, (std::vector<std::string_view>{"ab", "b"}));
  EXPECT_FALSE(projected::cached_unique_reverse_trie(subset, settings));
  EXPECT_NE(projected::shared_unique_vocab(subset, settings, parent.get(), true), derived);
}

// The distinct strings and their groups against a sorted map, over
// vocabularies with repeated strings, strings that are prefixes of others,
// long shared prefixes (past the order's eight-byte keys), high bytes and
// the empty string; directly and filtered from a wider parent's order.
TEST(L1Projected, UniqueVocabMatchesAMapOfStrings) {
  const L1Settings settings = L1Settings::read();
  const std::vector<std::string> alphabet = {"",         "a",   "ab",        "abcdefgh", "abcdefghij",
                                             "abcdefghik", "\xff", "\x80" "a", " the",     "b",
                                             "abcdefgh\xff", std::string(1, '\0'), std::string("a\0b", 3)};
  for (std::uint32_t seed = 0; seed < 40; ++seed) {
    std::mt19937 rng(seed);
    std::vector<std::pair<vocab::TokenId, std::string>> pairs, wider;
    const std::uint32_t count = 1 + rng() % 30;
    for (std::uint32_t k = 0; k < count; ++k) {
      std::string bytes = alphabet[rng() % alphabet.size()];
      if (rng() % 3 == 0) bytes += static_cast<char>(rng() % 256);
      const auto id = static_cast<vocab::TokenId>(k * 3 + rng() % 3);
      pairs.emplace_back(id, bytes);
      wider.emplace_back(id, bytes);
      if (rng() % 2 == 0) wider.emplace_back(1000 + k, alphabet[rng() % alphabet.size()]);
    }
    const vocab::Vocab vocab = vocab::Vocab::create(pairs);
    const vocab::Vocab parent = vocab::Vocab::create(wider);
    std::map<std::string, U32s> expected;  // std::string orders as unsigned bytes
    vocab.for_each([&](vocab::TokenId id, std::string_view bytes) { expected[std::string(bytes)].push_back(id); });
    std::vector<std::string_view> want_strings;
    common::TokenGroups want_groups;
    for (auto& [bytes, ids] : expected) {
      std::sort(ids.begin(), ids.end());
      want_strings.push_back(bytes);
      want_groups.add_group(ids[0]);
      for (std::size_t i = 1; i < ids.size(); ++i) want_groups.add_to_last(ids[i]);
    }
    const auto parent_order = l1_identity_vocab_order(parent, settings);
    for (const L1IdentityVocabOrder* prepared : {static_cast<const L1IdentityVocabOrder*>(nullptr), parent_order.get()}) {
      const std::string what = "seed " + std::to_string(seed) + (prepared ? " prepared" : "");
      const projected::UniqueVocab got = projected::unique_vocab(vocab, settings, prepared, true);
      ASSERT_EQ(got.strings.size(), want_strings.size()) << what;
      for (std::size_t j = 0; j < want_strings.size(); ++j) EXPECT_EQ(got.strings[j], want_strings[j]) << what;
      EXPECT_EQ(got.token_groups, want_groups) << what;
      common::TokenGroupPairs want_pairs;
      for (std::uint32_t g = 0; g < want_groups.size(); ++g) {
        for (std::uint32_t id : want_groups[g]) want_pairs.emplace_back(id, g);
      }
      std::sort(want_pairs.begin(), want_pairs.end());
      EXPECT_EQ(got.token_to_string, want_pairs) << what;
    }
  }
}

TEST(L1Finite, TrieShapes) {
  const std::vector<std::string_view> abx = {"ab", "abc", "abd"};
  const projected::FiniteTrie t = projected::FiniteTrie::build(abx);
  ASSERT_EQ(t.nodes.size(), 4u);
  EXPECT_EQ(t.nodes[0].label_end, 0u);
  EXPECT_EQ(t.nodes[0].children, (U32s{1}));
  EXPECT_EQ(t.nodes[0].terminal, projected::FiniteTrieNode::kNoTerminal);
  const projected::FiniteTrieNode& ab = t.nodes[1];
  EXPECT_EQ(std::pair(ab.label_start, ab.label_end), std::pair(0u, 2u));
  EXPECT_EQ(ab.terminal, 0u);
  EXPECT_EQ(std::pair(ab.range_start, ab.range_end), std::pair(0u, 3u));
  ASSERT_EQ(ab.children, (U32s{2, 3}));
  for (std::uint32_t i : {2u, 3u}) {
    const projected::FiniteTrieNode& leaf = t.nodes[i];
    EXPECT_EQ(abx[leaf.representative].substr(leaf.label_start, leaf.label_end - leaf.label_start),
              i == 2 ? "c" : "d");
    EXPECT_TRUE(leaf.children.empty());
  }
  EXPECT_TRUE(projected::byte_set_has(ab.subtree_bytes, 'c') && projected::byte_set_has(ab.subtree_bytes, 'd'));
  EXPECT_FALSE(projected::byte_set_has(ab.subtree_bytes, 'b'));

  const projected::FiniteTrie empty = projected::FiniteTrie::build({});
  ASSERT_EQ(empty.nodes.size(), 1u);
  EXPECT_TRUE(empty.nodes[0].children.empty());
  // No common prefix: the range builder's root stays; the empty string is its terminal.
  const std::vector<std::string_view> mixed = {"", "a", "b"};
  const projected::FiniteTrie m = projected::FiniteTrie::build(mixed);
  ASSERT_EQ(m.nodes.size(), 3u);
  EXPECT_EQ(m.nodes[0].terminal, 0u);
  EXPECT_EQ(m.nodes[0].children, (U32s{1, 2}));
  // A long string builds without recursion.
  const std::string long_a(200000, 'a'), long_b = long_a + "b";
  const std::vector<std::string_view> deep = {long_a, long_b};
  EXPECT_EQ(projected::FiniteTrie::build(deep).nodes.size(), 3u);
}

TEST(L1Finite, ProfileBudgetsAndScanner) {
  // A: "a"+, B: "ab". Tokens a, aa, ab, x.
  const Fixture f{testing::naive_test_tokenizer({Expr::repeat(Expr::u8seq("a"), 1, std::nullopt), Expr::u8seq("ab")},
                                                false),
                  testing::vocab_of_tokens({"a", "aa", "ab", "x"}), {1, 1}};
  const std::shared_ptr<const projected::FiniteVocabProjection> p = projected::finite_vocab_projection(f.vocab);
  bool hit = false;
  EXPECT_EQ(projected::finite_vocab_projection(f.vocab, &hit), p);
  EXPECT_TRUE(hit);
  projected::Scanner scanner(f.context("p3"));
  EXPECT_EQ(scanner.step(projected::Scanner::kDead, 'a'), projected::Scanner::kDead);
  const std::uint32_t start = scanner.intern({0});
  // Root children: "a" (a, aa, ab) and "x".
  const projected::FiniteTrie& trie = p->trie();
  ASSERT_EQ(trie.nodes[0].children.size(), 2u);
  const std::uint32_t a_node = trie.nodes[0].children[0];
  const std::uint32_t after_a = scanner.step(start, 'a');
  std::vector<projected::ProfileRun> runs;
  projected::ProfileCounters counters;
  ASSERT_TRUE(projected::collect_finite_profile(scanner, trie, p->strings, a_node, after_a, runs, counters, 100, 100));
  // a ends where A is matched and B possible, aa in A, ab in B.
  ASSERT_EQ(runs.size(), 3u);
  for (std::uint32_t i = 0; i < 3; ++i) EXPECT_EQ(std::pair(runs[i].start, runs[i].end), std::pair(i, i + 1));
  EXPECT_EQ(scanner.terminals(runs[0].signature), (U32s{0, 1}));
  EXPECT_EQ(scanner.terminals(runs[1].signature), (U32s{0}));
  EXPECT_EQ(scanner.terminals(runs[2].signature), (U32s{1}));
  runs.clear();
  counters = {};
  EXPECT_FALSE(projected::collect_finite_profile(scanner, trie, p->strings, a_node, after_a, runs, counters, 100, 0));
  runs.clear();
  EXPECT_FALSE(projected::collect_finite_profile(scanner, trie, p->strings, a_node, after_a, runs, counters, 0, 100));
  EXPECT_EQ(runs.size(), 1u);
}

// A first step is the tokenizer's one-byte run from the raw state, also
// when the scanner keeps the closure of the state it read last: raw states
// come in runs of bytes and out of order, state 0 among them. A later step
// is the tokenizer's set step. Both hold with the flat table (epsilon moves
// then step through it and the singleton closures) and without it, on the
// random inputs and on a tokenizer whose epsilon sources bytes enter.
void expect_scanner_steps_are_runs(const Fixture& f, std::span<const std::uint32_t> flat, const std::string& where) {
  BuildContext context = f.context("p3");
  context.flat = flat;
  projected::Scanner scanner(context);
  const auto sorted = [](const lexer::StateList& list) {
    U32s out(list.begin(), list.end());
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  };
  const auto expect_state = [&](std::uint32_t got, const U32s& want, const std::string& what) {
    if (want.empty()) {
      EXPECT_EQ(got, projected::Scanner::kDead) << where << " " << what;
    } else {
      ASSERT_NE(got, projected::Scanner::kDead) << where << " " << what;
      EXPECT_EQ(scanner.members(got), want) << where << " " << what;
    }
  };
  const std::uint32_t n = f.tokenizer.num_states();
  for (std::uint32_t k = 0; k < 3 * n; ++k) {
    const std::uint32_t raw = (k * 7 + 3) % n;
    for (std::uint32_t b : {0u, 'a' + 0u, 'b' + 0u, 'x' + 0u, k % 256}) {
      const char c = static_cast<char>(b);
      const std::string what = "raw " + std::to_string(raw) + " byte " + std::to_string(b);
      const std::uint32_t got = scanner.first_step(raw, static_cast<std::uint8_t>(b));
      expect_state(got, sorted(f.tokenizer.execute_from_state_end_only(std::string_view(&c, 1), raw)), what);
      if (got == projected::Scanner::kDead) continue;
      const U32s members = scanner.members(got);
      for (std::uint8_t next : {'a', 'b', 'x'}) {
        expect_state(scanner.step(got, next), sorted(f.tokenizer.step_all(members, next)),
                     what + " then " + std::to_string(next));
      }
    }
  }
}

TEST(L1Finite, ScannerStepsAreTheTokenizersRuns) {
  testing::for_each_random_l1_input([](const Fixture& f, std::span<const std::uint32_t> flat, std::uint32_t seed,
                                       bool epsilon) {
    expect_scanner_steps_are_runs(f, flat, "seed " + std::to_string(seed) + " epsilon " + std::to_string(epsilon) +
                                               " flat " + std::to_string(!flat.empty()));
  });
  // Steps that land on epsilon sources.
  const Fixture f = testing::entered_epsilon_fixture(vocab::Vocab::create({{0, "a"}, {1, "ab"}, {2, "ba"}, {3, "b"}}));
  ASSERT_TRUE(f.tokenizer.has_epsilon_transitions() && !f.tokenizer.has_virtual_runtime());
  const SharedFlatTable flat = build_flat_transition_table(f.tokenizer);
  expect_scanner_steps_are_runs(f, {}, "entered epsilon sources");
  expect_scanner_steps_are_runs(f, *flat, "entered epsilon sources, flat");
}

// ---- Compact runs.

TEST(L1Finite, CompactRunsMethodsAgree) {
  std::mt19937 rng(7);
  for (std::uint32_t round = 0; round < 60; ++round) {
    const bool root_terminal = round % 2 == 1;
    const std::uint32_t base = root_terminal ? 1 : 0;  // the empty string's index comes first
    const std::uint32_t tokens = base + 1 + rng() % 40;
    std::vector<std::shared_ptr<const std::vector<projected::ProfileRun>>> profiles{
        std::make_shared<const std::vector<projected::ProfileRun>>()};
    // Profiles over the halves [0, h) and [h, tokens), per half a few runs.
    const std::uint32_t h = base + rng() % (tokens - base + 1);
    std::vector<std::vector<std::uint32_t>> halves(2);
    for (std::uint32_t half = 0; half < 2; ++half) {
      for (std::uint32_t k = 0; k < 3; ++k) {
        std::vector<projected::ProfileRun> runs;
        std::uint32_t at = half == 0 ? base : h;
        const std::uint32_t end = half == 0 ? h : tokens;
        while (at < end) {
          const std::uint32_t len = 1 + rng() % 5, stop = std::min(end, at + len), sig = rng() % 3;
          if (sig != 0) runs.push_back({at, stop, sig});
          at = stop;
        }
        halves[half].push_back(static_cast<std::uint32_t>(profiles.size()));
        profiles.push_back(std::make_shared<const std::vector<projected::ProfileRun>>(runs));
      }
    }
    std::vector<U32s> rows;
    for (std::uint32_t r = 0, n = rng() % 5; r < n; ++r) {
      U32s row;
      if (root_terminal) row.push_back(rng() % 3);
      row.push_back(rng() % 4 == 0 ? 0 : halves[0][rng() % 3]);
      row.push_back(halves[1][rng() % 3]);
      rows.push_back(row);
    }
    // Brute force: equal columns, numbered by first token.
    std::vector<U32s> columns(tokens, U32s(rows.size(), 0));
    for (std::size_t r = 0; r < rows.size(); ++r) {
      std::size_t at = 0;
      if (root_terminal && rows[r][at++] != 0) columns[0][r] = rows[r][0];
      for (; at < rows[r].size(); ++at) {
        for (const projected::ProfileRun& run : *profiles[rows[r][at]]) {
          for (std::uint32_t t = run.start; t < run.end; ++t) columns[t][r] = run.signature;
        }
      }
    }
    std::map<U32s, std::uint32_t> ids;
    U32s want;
    for (const U32s& column : columns) want.push_back(ids.try_emplace(column, ids.size()).first->second);
    std::optional<projected::FiniteCompactRuns> first;
    for (int method = 0; method < 3; ++method) {
      ScopedEnv dense("QUENLOR_DISABLE_L1_FINITE_DENSE_COMPACT", method == 0 ? std::nullopt : std::optional<std::string>(""));
      ScopedEnv sweep("QUENLOR_L1_FINITE_EXACT_FINGERPRINT_SWEEP", method == 2 ? std::optional<std::string>(" False ")
                                                                                 : std::optional<std::string>("off"));
      projected::FiniteCompactRuns c = projected::finite_compact_runs(root_terminal, 0, rows, profiles, tokens, true,
                                                                      L1Settings::read());
      ASSERT_EQ(c.token_class, want) << "round " << round << " method " << method;
      EXPECT_EQ(c.events == 0, method == 0 || c.total_runs == 0);
      for (std::uint32_t k = 0; k < c.class_count; ++k) {
        for (std::size_t r = 0; r < rows.size(); ++r) {
          ASSERT_EQ(c.class_rows[r][k], columns[c.class_representatives[k]][r]);
        }
      }
      if (!first) {
        first = std::move(c);
      } else {
        EXPECT_EQ(c.class_representatives, first->class_representatives);
        EXPECT_EQ(c.total_runs, first->total_runs);
      }
    }
  }
}

TEST(L1Finite, CompactRunsEdges) {
  using Runs = std::vector<projected::ProfileRun>;
  const std::vector<std::shared_ptr<const Runs>> profiles = {
      std::make_shared<const Runs>(), std::make_shared<const Runs>(Runs{{0, 2, 5}}),
      std::make_shared<const Runs>(Runs{{2, 3, 5}, {3, 3, 7}, {3, 4, 0}}), std::make_shared<const Runs>(Runs{{2, 4, 6}})};
  for (const char* disable : {"x", static_cast<const char*>(nullptr)}) {
    ScopedEnv dense("QUENLOR_DISABLE_L1_FINITE_DENSE_COMPACT",
                    disable ? std::optional<std::string>(disable) : std::nullopt);
    // No rows: one all-zero class.
    EXPECT_EQ(projected::finite_compact_runs(false, 0, {}, profiles, 4, true, L1Settings::read()).token_class, (U32s{0,
        0, 0, 0}));
    // Touching runs of one signature from two profiles merge; empty and
    // signature-0 runs are skipped.
    const projected::FiniteCompactRuns c = projected::finite_compact_runs(false, 0, {{1, 2}, {1, 3}}, profiles, 5,
                                                                          true, L1Settings::read());
    EXPECT_EQ(c.total_runs, 3u);
    EXPECT_EQ(c.token_class, (U32s{0, 0, 1, 2, 3}));
    EXPECT_EQ(c.class_rows, (std::vector<U32s>{{5, 5, 0, 0}, {5, 6, 6, 0}}));
  }
}

// ---- The kernel against brute force and the other builders.

TEST(L1Finite, MatchesBruteForceScalarAndProduction) {
  testing::for_each_random_l1_input([](const Fixture& f, std::span<const std::uint32_t> flat, std::uint32_t seed,
                                       bool epsilon) {
    BuildContext context = f.context(seed % 2 == 0 ? "p3" : "p2");
    context.flat = flat;
    const std::optional<LocalIdMapTerminalDwa> r = projected::build_finite_projected_impl(context, true,
                                                                                          L1Settings::read());
    const std::optional<LocalIdMapTerminalDwa> expected = scalar::build(context, L1Settings::read());
    ASSERT_NO_THROW(verify::assert_equivalent(context, Implementation::Projected, r, Implementation::Scalar,
                                              expected, L1Settings::read()))
        << "seed " << seed << " epsilon " << epsilon;
    ASSERT_NO_THROW(verify::assert_equivalent(context, Implementation::Projected, r, Implementation::Quotient,
                                              production::build(context, L1Settings::read()), L1Settings::read()));
    if (!r) return;
    ASSERT_NO_FATAL_FAILURE(expect_brute_force_readings(f, *r, "seed " + std::to_string(seed)));
    // Token classes are the scalar builder's, as a partition.
    std::map<std::uint32_t, std::uint32_t> ours_to_scalar, scalar_to_ours;
    for (vocab::TokenId id : f.vocab.entries().ids()) {
      const std::uint32_t a = r->id_map.vocab_tokens.original_to_internal[id];
      const std::uint32_t b = expected->id_map.vocab_tokens.original_to_internal[id];
      ASSERT_EQ(ours_to_scalar.try_emplace(a, b).first->second, b) << "seed " << seed;
      ASSERT_EQ(scalar_to_ours.try_emplace(b, a).first->second, a) << "seed " << seed;
    }
    for (const U32s& members : r->id_map.vocab_tokens.internal_to_originals) {
      ASSERT_TRUE(std::is_sorted(members.begin(), members.end()));
    }
    const std::optional<LocalIdMapTerminalDwa> again = projected::build_finite_projected_impl(context, true,
                                                                                              L1Settings::read());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->id_map, r->id_map);
    EXPECT_EQ(again->dwa.states, r->dwa.states);
  });
}

TEST(L1Finite, FrontBudgetsAndLimits) {
  using namespace quenlor::terminal_dwa::testing;
  const Fixture f{naive_test_tokenizer({Expr::repeat(Expr::u8class(base::U8Set::from_bytes("ab")), 1, std::nullopt),
                                        Expr::u8seq("ba;")},
                                       false),
                  random_token_vocab(3, 60), {1, 1}};
  // The front under each kernel name, checked against the scalar builder.
  for (const char* kernel : {"finite", "residual", "auto"}) {
    ScopedEnv k("QUENLOR_L1_PROJECTED_KERNEL", kernel);
    ScopedEnv check("QUENLOR_L1_CHECK_AGAINST", "scalar");
    for (const char* label : {"p1", "p2", "p3"}) {
      EXPECT_NO_THROW((void)build_l1_id_map_and_terminal_dwa_mode(f.context(label), 0)) << kernel << label;
    }
  }
  // Past a budget, p1 and p2 go to the residual kernel with the same relation.
  ScopedEnv k("QUENLOR_L1_PROJECTED_KERNEL", "finite");
  ScopedEnv profile("QUENLOR_PROFILE_L1_IMPLEMENTATIONS", "");
  for (const auto& [name, value] :
       {std::pair{"QUENLOR_P2_FINITE_MAX_PAIR_VISITS", "3"}, {"QUENLOR_P2_FINITE_MAX_PROFILE_RUNS", "+1"}}) {
    ScopedEnv budget(name, value);
    ::testing::internal::CaptureStderr();
    const std::optional<LocalIdMapTerminalDwa> r = projected::build(f.context("p2"), L1Settings::read());
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[quenlor/profile][l1_finite_budget_abort] partition=p2 "), std::string::npos) << err;
    EXPECT_NE(err.find("action=residual\n"), std::string::npos) << err;
    EXPECT_NO_THROW(verify::assert_equivalent(f.context("p2"), Implementation::Projected, r, Implementation::Scalar,
                                              scalar::build(f.context("p2"), L1Settings::read()), L1Settings::read()));
    // Other labels work without the budgets.
    ::testing::internal::CaptureStderr();
    (void)projected::build(f.context("p3"), L1Settings::read());
    EXPECT_EQ(::testing::internal::GetCapturedStderr().find("l1_finite_budget_abort"), std::string::npos);
  }
  ScopedEnv visits("QUENLOR_L1_FINITE_UNBOUNDED_MAX_PAIR_VISITS", "2");
  EXPECT_EQ(abort_message([&] { (void)projected::build(f.context("p3"), L1Settings::read()); }),
            "the finite L1 kernel visited more than 2 (trie node, scanner state) pairs in partition p3 "
            "(QUENLOR_L1_FINITE_UNBOUNDED_MAX_PAIR_VISITS)");
}

TEST(L1Finite, ExactDomainAndVocabOnly) {
  using namespace quenlor::terminal_dwa::testing;
  const Fixture f{naive_test_tokenizer({Expr::u8seq("ab"), Expr::u8seq("ac")}, false),
                  vocab_of_tokens({"a", "b", "ab", "c", "b"}), {1, 1}};
  const std::uint32_t n = f.tokenizer.num_states();
  ASSERT_GE(n, 3u);
  U32s forward(n);
  for (std::uint32_t s = 0; s < n; ++s) forward[s] = s;
  forward[n - 1] = artifact::kUnmapped;
  const U32s reps(forward.begin(), forward.end() - 1);
  const artifact::ManyToOneIdMap domain =
      artifact::ManyToOneIdMap::from_original_to_internal_with_representatives(forward, n - 1, reps);
  BuildContext context = f.context("p3");
  context.exact_domain = &domain;
  ScopedEnv k("QUENLOR_L1_PROJECTED_KERNEL", "finite");
  ScopedEnv check("QUENLOR_L1_CHECK_AGAINST", "scalar");
  // The state outside keeps a class: read with its own row, or as a
  // continuation singleton where the domain binds.
  for (std::uint16_t flags : {std::uint16_t{0}, kExactDomainFlag}) {
    const std::optional<LocalIdMapTerminalDwa> r = build_l1_id_map_and_terminal_dwa_mode(context, flags);
    ASSERT_TRUE(r);
    EXPECT_NE(r->id_map.tokenizer_states.original_to_internal[n - 1], artifact::kUnmapped) << flags;
  }
  // The vocabulary-only map: tokens b (ids 1 and 4) share a class, numbered by first token id.
  const std::optional<LocalIdMapTerminalDwa> only = build_l1_id_map_and_terminal_dwa_mode(f.context("p3"), kVocabOnlyFlag);
  ASSERT_TRUE(only);
  EXPECT_EQ(only->dwa.num_transitions(), 0u);
  const U32s& tokens = only->id_map.vocab_tokens.original_to_internal;
  EXPECT_EQ(tokens[1], tokens[4]);
  EXPECT_EQ(tokens[0], 0u);
}

}  // namespace
}  // namespace quenlor::terminal_dwa::l1::projected_tests
