#include "quenlor/terminal_dwa/l2p_routing.h"

#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "quenlor/invariant/invariant.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "quenlor/terminal_dwa/equivalence_analysis/shared.h"
#include "quenlor/terminal_dwa/l1_identity_order.h"
#include "quenlor/terminal_dwa/l2p_settings.h"
#include "quenlor/terminal_dwa/vocab_equivalence/common_atom.h"
#include "quenlor/terminal_dwa/terminal_paths.h"
#include "quenlor/terminal_dwa/testing/naive_readings.h"
#include "boundary_prefixes.h"

namespace quenlor::terminal_dwa {
namespace {

using base::BitSet;
using lexer::Expr;
using lexer::Tokenizer;
using base::U8Set;
using test_support::ScopedEnv;

L2pRouteSettings route_settings(ExactL2pBoundaryFilterMode mode, std::uint64_t min_candidates = 5000) {
  return L2pRouteSettings{mode, min_candidates, 5000000};
}

// A boundary vocabulary reads its parent's lexical entry order restricted to
// its tokens, equal to the order sorted from its own bytes (many equal byte
// strings, so ties are checked), and, when the parent holds a common-atom
// suffix index, reads that index through a view.
TEST(L2pRouting, BoundaryVocabularyReadsItsParentsOrderAndIndex) {
  using equivalence_analysis::VocabLexicalEntryOrder;
  std::mt19937 rng(7);
  for (int round = 0; round < 40; ++round) {
    std::vector<std::pair<vocab::TokenId, std::string>> pairs;
    const std::size_t n = 1 + rng() % 300;
    for (std::size_t i = 0; i < n; ++i) {
      std::string bytes(rng() % 4, 'a');
      for (char& c : bytes) c = static_cast<char>("ab\xff"[rng() % 3]);
      pairs.emplace_back(static_cast<vocab::TokenId>(3 * i + rng() % 3), bytes);
    }
    const vocab::Vocab parent = vocab::Vocab::create(pairs);
    if (round % 2 == 1) (void)equivalence_analysis::lexical_entry_order(parent);
    L2pVocabBoundarySplit split;
    std::vector<std::pair<vocab::TokenId, std::string>> kept;
    for (const auto& [id, bytes] : pairs) {
      if (rng() % 3 != 0) {
        split.boundary_token_ids.push_back(id);
        kept.emplace_back(id, bytes);
      }
    }
    if (round % 4 == 0) vocab_equiv::prepare_vocab_suffix_index(parent);
    const vocab::Vocab child = split.boundary_vocab(parent);
    const auto inherited = child.vocab_derived_cache_get_internal<VocabLexicalEntryOrder>();
    ASSERT_NE(inherited, nullptr) << round;
    EXPECT_EQ(inherited->positions, equivalence_analysis::lexical_entry_order(vocab::Vocab::create(kept))->positions)
        << round;
    const auto view = child.vocab_derived_cache_get_internal<vocab_equiv::PreparedCommonAtomSuffixView>();
    EXPECT_EQ(view != nullptr, round % 4 == 0) << round;
    if (view) {
      EXPECT_EQ(view->index, parent.vocab_derived_cache_get_internal<vocab_equiv::PreparedCommonAtomSuffixIndex>());
      // A view is never given an index of its own.
      L2pVocabBoundarySplit again = split;
      again.boundary_token_ids.resize(again.boundary_token_ids.size() / 2);
      (void)again.boundary_vocab(child);
      EXPECT_FALSE(child.vocab_derived_cache_get_internal<vocab_equiv::PreparedCommonAtomSuffixIndex>());
    }
  }
  const std::vector<std::size_t> descending = {1, 0};
  EXPECT_THROW(equivalence_analysis::inherit_lexical_entry_order(vocab::Vocab::create({{1, "a"}, {2, "b"}}),
                                                                 vocab::Vocab::create({{1, "a"}, {2, "b"}}), descending),
               InternalInvariantViolation);
}

// Multi-lexeme readings route to the boundary side under every mode; a
// one-lexeme reading over an active terminal is never irrelevant; the batch
// agrees with the scalar reference on every candidate.
TEST(L2pRouting, SoundAgainstBruteForce) {
  using namespace quenlor::terminal_dwa::testing;
  ScopedEnv strict("QUENLOR_EXACT_L2P_BOUNDARY_STRICT_REFERENCE", "1");
  const std::vector<std::pair<const char*, L2pRouteSettings>> modes = {
      {"off", route_settings(ExactL2pBoundaryFilterMode::Off)},
      {"on", route_settings(ExactL2pBoundaryFilterMode::On)},
      {"auto", route_settings(ExactL2pBoundaryFilterMode::Auto)},
      {"auto from 0", route_settings(ExactL2pBoundaryFilterMode::Auto, 0)},
  };
  std::uint64_t downgraded = 0;
  for (bool epsilon : {false, true}) {
    for (std::uint32_t seed = 0; seed < 40; ++seed) {
      const RandomTerminalGrammar g = random_terminal_grammar(seed, seed % 3 == 0);
      const Tokenizer tokenizer = naive_test_tokenizer(g.exprs, epsilon);
      const vocab::Vocab vocab = random_token_vocab(seed + 100, 6 + seed % 30);
      // With the vocabulary's byte order kept, the exact test builds its
      // prefix trie from the candidates' ranks in it.
      if (seed % 2 == 0) (void)l1::l1_identity_vocab_order(vocab);
      const std::uint32_t T = g.num_terminals();
      const auto disallowed = std::make_shared<const DisallowedFollows>(g.disallowed);
      SharedClassifyCell cell;
      const std::vector<std::uint8_t> classes =
          classify_terminal_path_lengths_with_probe("p0", tokenizer, vocab, g.disallowed, T, &cell, nullptr,
                                                    L2pSettings::read());
      std::vector<std::uint8_t> active(T, 0);
      for (std::uint32_t t = 0; t < T; ++t) active[t] = classes[t] == 2;
      const std::vector<std::uint32_t> flat = naive_flat_table(tokenizer);
      const std::vector<std::uint32_t> states = naive_reachable_states(tokenizer);
      const std::string where = "seed " + std::to_string(seed) + (epsilon ? " epsilon" : "");
      for (const auto& [mode, s] : modes) {
        const L2pVocabBoundarySplit split =
            split_vocab_for_active_l2p_terminals(tokenizer, flat, vocab, disallowed, T, active, &cell, s,
                                                 L2pSettings::read());
        EXPECT_EQ(split.boundary_tokens + split.single_tokens + split.irrelevant_tokens, vocab.size()) << where;
        EXPECT_LE(split.boundary_tokens, split.adjacent_tokens);
        EXPECT_EQ(split.boundary_tokens, split.boundary_token_ids.size());
        EXPECT_EQ(split.single_tokens, split.single_token_ids.size());
        EXPECT_TRUE(std::is_sorted(split.single_token_ids.begin(), split.single_token_ids.end()));
        downgraded += split.adjacent_tokens - split.boundary_tokens;
        auto in = [](const std::vector<std::uint32_t>& ids, std::uint32_t id) {
          return std::binary_search(ids.begin(), ids.end(), id);
        };
        vocab.for_each([&](vocab::TokenId id, std::string_view bytes) {
          EXPECT_FALSE(in(split.boundary_token_ids, id) && in(split.single_token_ids, id));
          bool multi = false, single_active = false;
          for (std::uint32_t st : states) {
            for (const NaiveReading& r : naive_token_readings(tokenizer, bytes, st, g.disallowed)) {
              if (r.terminals.size() >= 2) multi = true;
              if (r.terminals.size() == 1 && classes[r.terminals[0]] == 2) single_active = true;
            }
          }
          if (multi) EXPECT_TRUE(in(split.boundary_token_ids, id)) << where << " " << mode << " token " << id;
          if (single_active) {
            EXPECT_TRUE(in(split.boundary_token_ids, id) || in(split.single_token_ids, id))
                << where << " " << mode << " token " << id;
          }
        });
      }
      // The batch equals the scalar reference on every candidate of length
      // two or more, prefiltered ones included.
      BitSet A(T);
      for (std::uint32_t t = 0; t < T; ++t) {
        if (active[t]) A.set(t);
      }
      const SharedClassifyBytesets& bytesets = shared_classify_bytesets(cell, tokenizer, T);
      const ActiveL2pRouteSetup setup =
          build_active_l2p_route_setup(tokenizer, bytesets, A, disallowed, L2pSettings::read());
      std::vector<L2pCandidate> candidates;
      vocab.for_each([&](vocab::TokenId id, std::string_view bytes) {
        if (bytes.size() >= 2) candidates.emplace_back(id, bytes);
      });
      const ExactL2pBoundaryBatch batch = tokens_have_exact_active_l2p_boundary(
          tokenizer, flat, bytesets, A, g.disallowed, *setup.start_states, setup.start_bytes, candidates);
      if (epsilon) EXPECT_EQ(batch.viable, candidates.size());
      for (std::size_t i = 0; i < candidates.size(); ++i) {
        EXPECT_EQ(batch.flags[i] != 0, token_has_exact_active_l2p_boundary(tokenizer, candidates[i].second, A,
                                                                          g.disallowed, *setup.start_states))
            << where << " candidate " << i;
      }
      // Over the vocabulary's cached trie, and (epsilon) past the view's size
      // limit, where the scalar reference decides: the same flags.
      const auto trie = l1_token_bounded_analysis_trie(vocab);
      EXPECT_EQ(tokens_have_exact_active_l2p_boundary(tokenizer, flat, bytesets, A, g.disallowed, *setup.start_states,
                                                      setup.start_bytes, candidates, trie.get())
                    .flags,
                batch.flags)
          << where;
      if (epsilon) {
        ScopedEnv cap("QUENLOR_ANALYSIS_VIEW_MAX_STATES", "1");
        EXPECT_EQ(tokens_have_exact_active_l2p_boundary(tokenizer, flat, bytesets, A, g.disallowed,
                                                        *setup.start_states, setup.start_bytes, candidates)
                      .flags,
                  batch.flags)
            << where;
      }
    }
  }
  EXPECT_GT(downgraded, 0u);  // the exact test did move tokens
}

// Long tokens run deeper than the marked trie depths.
TEST(L2pRouting, LongTokensMatchReference) {
  using namespace quenlor::terminal_dwa::testing;
  const std::vector<Expr> exprs = {Expr::repeat(Expr::u8class(U8Set::from_bytes("ab")), 1, std::nullopt),
                                   Expr::u8seq(";"), Expr::u8seq("ab;")};
  const Tokenizer tokenizer = naive_test_tokenizer(exprs, false);
  const std::vector<std::uint32_t> flat = naive_flat_table(tokenizer);
  const SharedClassifyBytesets bytesets = SharedClassifyBytesets::build(tokenizer, 3);
  std::mt19937 rng(7);
  std::vector<std::string> texts;
  for (int i = 0; i < 60; ++i) {
    std::string text;
    const bool semicolons = i % 2 == 0;
    for (std::size_t k = 0, n = 40 + rng() % 60; k < n; ++k) text += "ab;"[semicolons && rng() % 3 == 0 ? 2 : rng() % 2];
    texts.push_back(std::move(text));
  }
  std::size_t boundaries = 0;
  for (const std::vector<std::uint32_t>& no_follow :
       {std::vector<std::uint32_t>{}, std::vector<std::uint32_t>{1, 2}, std::vector<std::uint32_t>{0, 1, 2}}) {
    DisallowedFollows d;
    d.emplace(0, BitSet::from_sparse_u32(3, no_follow));
    for (const BitSet& A : {BitSet::all(3), BitSet::from_sparse_u32(3, std::vector<std::uint32_t>{0, 1})}) {
      const ActiveL2pRouteSetup setup =
          build_active_l2p_route_setup(tokenizer, bytesets, A, std::make_shared<const DisallowedFollows>(d),
                                       L2pSettings::read());
      std::vector<L2pCandidate> candidates;
      for (std::size_t i = 0; i < texts.size(); ++i) candidates.emplace_back(static_cast<std::uint32_t>(i), texts[i]);
      const ExactL2pBoundaryBatch batch = tokens_have_exact_active_l2p_boundary(
          tokenizer, flat, bytesets, A, d, *setup.start_states, setup.start_bytes, candidates);
      for (std::size_t i = 0; i < texts.size(); ++i) {
        boundaries += batch.flags[i];
        EXPECT_EQ(batch.flags[i] != 0,
                  token_has_exact_active_l2p_boundary(tokenizer, texts[i], A, d, *setup.start_states))
            << texts[i];
      }
    }
  }
  EXPECT_GT(boundaries, 0u);
  EXPECT_LT(boundaries, 6 * texts.size());
}

TEST(L2pRouting, ExactTestCases) {
  using namespace quenlor::terminal_dwa::testing;
  // H = "ab", F = "cd"; G = "ce" may not follow H.
  const std::vector<Expr> exprs = {Expr::u8seq("ab"), Expr::u8seq("cd"), Expr::u8seq("ce")};
  DisallowedFollows no_g;
  no_g.emplace(0, BitSet::from_sparse_u32(3, std::vector<std::uint32_t>{2}));
  const BitSet all = BitSet::all(3);
  struct Case {
    std::string token;
    bool boundary;
  };
  const std::vector<Case> cases = {
      {"a", false},     // one byte
      {"bcd", true},    // H ends, F complete
      {"bc", true},     // F still possible at the end
      {"bce", false},   // only G starts, and G may not follow H
      {"bx", false},    // nothing starts after H
      {"xbcd", false},  // dead before the split
  };
  for (bool epsilon : {false, true}) {
    const Tokenizer tokenizer = naive_test_tokenizer(exprs, epsilon);
    std::vector<std::uint32_t> starts;
    const SharedClassifyBytesets b = SharedClassifyBytesets::build(tokenizer, 3);
    for (std::uint32_t s = 0; s < b.num_states; ++s) {
      if (b.future_meets(s, all)) starts.push_back(s);
    }
    for (const Case& c : cases) {
      EXPECT_EQ(token_has_exact_active_l2p_boundary(tokenizer, c.token, all, no_g, starts), c.boundary) << c.token;
    }
    EXPECT_TRUE(token_has_exact_active_l2p_boundary(tokenizer, "bce", all, {}, starts));
    // The strict comparison names the first differing token.
    const std::vector<std::string_view> viable = {"bx", "bcd"};
    const std::vector<std::uint8_t> wrong = {0, 0}, right = {0, 1};
    assert_exact_boundary_batch_matches_scalar_reference(tokenizer, viable, all, no_g, starts, wrong);  // switch off
    ScopedEnv strict("QUENLOR_EXACT_L2P_BOUNDARY_STRICT_REFERENCE", "");
    assert_exact_boundary_batch_matches_scalar_reference(tokenizer, viable, all, no_g, starts, right);
    try {
      assert_exact_boundary_batch_matches_scalar_reference(tokenizer, viable, all, no_g, starts, wrong);
      ADD_FAILURE() << "no difference reported";
    } catch (const InternalInvariantViolation& e) {
      EXPECT_NE(std::string(e.what()).find("exact L2P boundary batch differed from scalar reference at token index 1: "
                                           "bytes=[98, 99, 100] fast=false reference=true"),
                std::string::npos)
          << e.what();
    }
    EXPECT_FALSE(suffix_has_allowed_l2p_follow_from_reset(tokenizer, "cd", BitSet(3)));
    EXPECT_TRUE(suffix_has_allowed_l2p_follow_from_reset(tokenizer, "c", BitSet::from_sparse_u32(3, std::vector<std::uint32_t>{2})));
  }
}

// The trie's flat layout: nodes numbered as made, children in insertion
// order, per token the node of each proper prefix; the population gives a
// node its ends and the followers of the terminals ending there.
TEST(L2pRouting, PrefixTrieLayoutAndPopulation) {
  using namespace quenlor::terminal_dwa::testing;
  namespace bp = boundary_prefixes;
  const std::vector<std::string_view> tokens = {"abcd", "x", "abx", "xa", "b"};
  bp::PrefixTrie trie = bp::build_prefix_trie(tokens);
  // 0 root, 1 "a", 2 "ab", 3 "abc", 4 "x".
  ASSERT_EQ(trie.nodes.size(), 5u);
  using Edges = std::vector<std::pair<std::uint8_t, std::uint32_t>>;
  auto children = [&](std::uint32_t n) { return Edges(trie.children(n).begin(), trie.children(n).end()); };
  EXPECT_EQ(children(0), (Edges{{'a', 1}, {'x', 4}}));
  EXPECT_EQ(children(1), (Edges{{'b', 2}}));
  EXPECT_EQ(children(2), (Edges{{'c', 3}}));
  EXPECT_TRUE(children(3).empty());
  EXPECT_EQ(trie.prefix_nodes, (std::vector<std::uint32_t>{1, 2, 3, 1, 2, 4}));
  EXPECT_EQ(trie.offsets, (std::vector<std::size_t>{0, 3, 3, 5, 6, 6}));
  for (const bp::PrefixNode& node : trie.nodes) {
    EXPECT_TRUE(trie.ends(node).empty());
    EXPECT_EQ(trie.followers(node), nullptr);
  }
  // H = "ab", F = "cd", G = "ce"; G may not follow H.
  const Tokenizer tokenizer = naive_test_tokenizer({Expr::u8seq("ab"), Expr::u8seq("cd"), Expr::u8seq("ce")}, false);
  DisallowedFollows no_g;
  no_g.emplace(0, BitSet::from_sparse_u32(3, std::vector<std::uint32_t>{2}));
  const BitSet all = BitSet::all(3);
  const SharedClassifyBytesets b = SharedClassifyBytesets::build(tokenizer, 3);
  std::vector<std::uint32_t> starts;
  for (std::uint32_t s = 0; s < b.num_states; ++s) {
    if (b.future_meets(s, all)) starts.push_back(s);
  }
  const std::vector<std::uint32_t> flat = naive_flat_table(tokenizer);
  bp::populate_exact_boundary_prefixes(tokenizer, b, flat, nullptr, all, bp::follower_groups(all, no_g, 3), trie,
                                       starts);
  for (std::uint32_t n = 0; n < trie.nodes.size(); ++n) {
    const std::span<const std::uint32_t> ends = trie.ends(trie.nodes[n]);
    const BitSet* followers = trie.followers(trie.nodes[n]);
    if (n != 2) {
      EXPECT_TRUE(ends.empty()) << n;
      EXPECT_EQ(followers, nullptr) << n;
      continue;
    }
    EXPECT_EQ(std::vector<std::uint32_t>(ends.begin(), ends.end()), std::vector<std::uint32_t>{0});
    ASSERT_NE(followers, nullptr);
    EXPECT_EQ(*followers, BitSet::from_sparse_u32(3, std::vector<std::uint32_t>{0, 1}));
  }
}

// Built from byte-order ranks, the trie holds the same prefixes as the
// hashed build, each once, with every token's run on the nodes that spell
// its prefixes and children in ascending byte order; ranks out of byte order
// still spell every prefix right.
TEST(L2pRouting, PrefixTrieFromRanksHoldsTheSamePrefixes) {
  namespace bp = boundary_prefixes;
  auto spellings = [](const bp::PrefixTrie& trie) {
    std::vector<std::string> spelt(trie.nodes.size());
    for (std::uint32_t n = 0; n < trie.nodes.size(); ++n) {
      for (const auto& [byte, child] : trie.children(n)) spelt[child] = spelt[n] + static_cast<char>(byte);
    }
    return spelt;
  };
  auto check_runs = [&](const bp::PrefixTrie& trie, std::span<const std::string> tokens, const std::string& where) {
    const std::vector<std::string> spelt = spellings(trie);
    for (std::size_t v = 0; v < tokens.size(); ++v) {
      const std::size_t prefixes = tokens[v].empty() ? 0 : tokens[v].size() - 1;
      ASSERT_EQ(trie.offsets[v + 1] - trie.offsets[v], prefixes) << where;
      for (std::size_t k = 1; k <= prefixes; ++k) {
        EXPECT_EQ(spelt[trie.prefix_nodes[trie.offsets[v] + k - 1]], tokens[v].substr(0, k)) << where << " token " << v;
      }
    }
  };
  std::mt19937 rng(7);
  for (int round = 0; round < 30; ++round) {
    std::vector<std::string> tokens(1 + rng() % 60);
    for (std::string& t : tokens) {
      const std::size_t length = rng() % 7;
      for (std::size_t i = 0; i < length; ++i) t += static_cast<char>("ab\xff"[rng() % 3]);
    }
    if (round % 3 == 0) tokens.push_back(tokens[0]);  // a duplicate
    const std::vector<std::string_view> views(tokens.begin(), tokens.end());
    std::vector<std::uint32_t> by_bytes(tokens.size());
    for (std::uint32_t v = 0; v < by_bytes.size(); ++v) by_bytes[v] = v;
    std::sort(by_bytes.begin(), by_bytes.end(),
              [&](std::uint32_t a, std::uint32_t b) { return std::pair(views[a], a) < std::pair(views[b], b); });
    std::vector<std::uint32_t> ranks(tokens.size());
    for (std::uint32_t r = 0; r < by_bytes.size(); ++r) ranks[by_bytes[r]] = 3 * r + 1;  // sparse ranks
    const std::string where = "round " + std::to_string(round);
    const bp::PrefixTrie hashed = bp::build_prefix_trie(views);
    const bp::PrefixTrie ranked = bp::build_prefix_trie_ranked(views, ranks);
    EXPECT_EQ(ranked.nodes.size(), hashed.nodes.size()) << where;
    EXPECT_EQ(ranked.offsets, hashed.offsets) << where;
    check_runs(ranked, tokens, where);
    for (std::uint32_t n = 0; n < ranked.nodes.size(); ++n) {
      const auto children = ranked.children(n);
      EXPECT_TRUE(std::is_sorted(children.begin(), children.end())) << where;
    }
    std::vector<std::uint32_t> reversed(ranks.size());
    for (std::size_t v = 0; v < ranks.size(); ++v) reversed[v] = 1000 - ranks[v];
    check_runs(bp::build_prefix_trie_ranked(views, reversed), tokens, where + " reversed");
  }
}

TEST(L2pRouting, RouteSetupCases) {
  using namespace quenlor::terminal_dwa::testing;
  // X = "a", Y = "b", Z = "c": byte a ends only X, b begins only Y.
  const std::vector<Expr> exprs = {Expr::u8seq("a"), Expr::u8seq("b"), Expr::u8seq("c")};
  const Tokenizer tokenizer = naive_test_tokenizer(exprs, false);
  const std::vector<std::uint32_t> flat = naive_flat_table(tokenizer);
  const vocab::Vocab vocab = vocab_of_tokens({"ab", "", "a", "c", "ca"});
  const auto off = route_settings(ExactL2pBoundaryFilterMode::Off);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> active;
    std::optional<std::vector<std::uint32_t>> y_after_x;  // D(X)
    std::vector<std::uint32_t> boundary, single;
    std::uint64_t irrelevant;
  };
  const std::vector<Case> cases = {
      {"no active terminal", {0, 0, 0}, std::nullopt, {}, {}, 5},
      {"Y disallowed after X", {1, 1, 0}, std::vector<std::uint32_t>{1}, {}, {0, 2, 4}, 2},
      {"X without entry", {1, 1, 0}, std::nullopt, {0}, {2, 4}, 2},
      {"X with an empty entry", {1, 1, 0}, std::vector<std::uint32_t>{}, {0}, {2, 4}, 2},
  };
  for (const Case& c : cases) {
    DisallowedFollows d;
    if (c.y_after_x) d.emplace(0, BitSet::from_sparse_u32(3, *c.y_after_x));
    const auto map = std::make_shared<const DisallowedFollows>(d);
    const L2pVocabBoundarySplit split =
        split_vocab_for_active_l2p_terminals(tokenizer, flat, vocab, map, 3, c.active, nullptr, off,
                                             L2pSettings::read());
    EXPECT_EQ(split.boundary_token_ids, c.boundary) << c.name;
    EXPECT_EQ(split.single_token_ids, c.single) << c.name;
    EXPECT_EQ(split.irrelevant_tokens, c.irrelevant) << c.name;
    if (c.boundary.empty()) EXPECT_EQ(split.adjacent_tokens, 0u) << c.name;
  }
  // A tokenizer without states reads nothing: no candidate holds a boundary.
  const Tokenizer stateless;
  const std::vector<L2pCandidate> two = {{0, "ab"}, {4, "ca"}};
  const ExactL2pBoundaryBatch nothing =
      tokens_have_exact_active_l2p_boundary(stateless, {}, SharedClassifyBytesets::build(stateless, 1), BitSet::all(1),
                                            {}, std::vector<std::uint32_t>{0}, {}, two);
  EXPECT_EQ(nothing.flags, (std::vector<std::uint8_t>{0, 0}));
  const SharedClassifyBytesets b = SharedClassifyBytesets::build(tokenizer, 3);
  const ActiveL2pRouteSetup none = build_active_l2p_route_setup(tokenizer, b, BitSet(3), nullptr, L2pSettings::read());
  EXPECT_TRUE(none.start_states->empty());
  const L2pVocabBoundarySplit all = split_vocab_for_active_l2p_terminals(
      tokenizer, flat, vocab, nullptr, 3, std::vector<std::uint8_t>{1, 1, 1}, nullptr, off, L2pSettings::read());
  EXPECT_EQ(all.boundary_token_ids, (std::vector<std::uint32_t>{0, 4}));
  EXPECT_EQ(all.boundary_vocab(vocab).size(), 2u);
  L2pVocabBoundarySplit absent;  // ids the vocabulary lacks are passed over
  absent.boundary_token_ids = {1, 4, 7, 9};
  absent.single_token_ids = {2, 8};
  EXPECT_EQ(absent.boundary_vocab(vocab).entries().ids().size(), 2u);
  EXPECT_EQ(absent.boundary_vocab(vocab).get(4), std::optional<std::string_view>("ca"));
  EXPECT_EQ(absent.single_vocab(vocab).size(), 1u);
  EXPECT_TRUE(all.single_vocab(vocab).same_vocabulary(vocab::Vocab::create({{2, "a"}, {3, "c"}})));
}

// Partitions routed at once share one cell: one setup is stored and every
// thread gets the split a lone call gets.
TEST(L2pRouting, ConcurrentCallsShareTheCell) {
  using namespace quenlor::terminal_dwa::testing;
  const RandomTerminalGrammar g = random_terminal_grammar(3, false);
  const Tokenizer tokenizer = naive_test_tokenizer(g.exprs, false);
  const std::vector<std::uint32_t> flat = naive_flat_table(tokenizer);
  const vocab::Vocab vocab = random_token_vocab(3, 200);
  const auto disallowed = std::make_shared<const DisallowedFollows>(g.disallowed);
  const std::uint32_t T = g.num_terminals();
  const std::vector<std::uint8_t> active(T, 1);
  const auto on = route_settings(ExactL2pBoundaryFilterMode::On);
  const L2pVocabBoundarySplit alone =
      split_vocab_for_active_l2p_terminals(tokenizer, flat, vocab, disallowed, T, active, nullptr, on,
                                           L2pSettings::read());
  SharedClassifyCell cell;
  std::vector<L2pVocabBoundarySplit> splits(4);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < splits.size(); ++i) {
    threads.emplace_back([&, i] {
      splits[i] = split_vocab_for_active_l2p_terminals(tokenizer, flat, vocab, disallowed, T, active, &cell, on,
                                                       L2pSettings::read());
    });
  }
  for (std::thread& t : threads) t.join();
  for (const L2pVocabBoundarySplit& split : splits) {
    EXPECT_EQ(split.boundary_token_ids, alone.boundary_token_ids);
    EXPECT_EQ(split.single_token_ids, alone.single_token_ids);
  }
  EXPECT_EQ(shared_classify_bytesets(cell, tokenizer, T).route_setup_cache->size(), 1u);
}

TEST(L2pRouting, Settings) {
  const L2pRouteSettings automatic = route_settings(ExactL2pBoundaryFilterMode::Auto);
  EXPECT_FALSE(automatic.exact_test_runs(4999, 1));
  EXPECT_FALSE(automatic.exact_test_runs(5000, 1001));
  EXPECT_TRUE(automatic.exact_test_runs(5000, 1000));
  EXPECT_FALSE(automatic.exact_test_runs(~std::uint64_t{0}, 2));  // saturating work
  EXPECT_TRUE(route_settings(ExactL2pBoundaryFilterMode::On).exact_test_runs(0, 0));
  EXPECT_FALSE(route_settings(ExactL2pBoundaryFilterMode::Off).exact_test_runs(5000, 1));

  const char* name = "QUENLOR_EXACT_L2P_BOUNDARY_FILTER";
  const std::vector<std::pair<std::optional<std::string>, ExactL2pBoundaryFilterMode>> cases = {
      {std::nullopt, ExactL2pBoundaryFilterMode::Auto}, {"", ExactL2pBoundaryFilterMode::Auto},
      {"auto", ExactL2pBoundaryFilterMode::Auto},       {"TRUE", ExactL2pBoundaryFilterMode::On},
      {" on ", ExactL2pBoundaryFilterMode::On},         {"Yes", ExactL2pBoundaryFilterMode::On},
      {"0", ExactL2pBoundaryFilterMode::Off},           {"No", ExactL2pBoundaryFilterMode::Off},
  };
  for (const auto& [value, mode] : cases) {
    ScopedEnv env(name, value);
    EXPECT_EQ(read_exact_l2p_boundary_filter_mode(), mode) << value.value_or("<unset>");
  }
  ScopedEnv env(name, "2");
  try {
    read_exact_l2p_boundary_filter_mode();
    ADD_FAILURE() << "accepted 2";
  } catch (const InternalInvariantViolation& e) {
    EXPECT_NE(std::string(e.what()).find(
                  "invalid QUENLOR_EXACT_L2P_BOUNDARY_FILTER value `2`; expected auto, 1/true/on, or 0/false/off"),
              std::string::npos)
        << e.what();
  }
}

TEST(L2pRouting, ProfileLinesAndSetupCache) {
  using namespace quenlor::terminal_dwa::testing;
  const std::vector<Expr> exprs = {Expr::u8seq("ab"), Expr::u8seq("cd")};
  const Tokenizer tokenizer = naive_test_tokenizer(exprs, false);
  const std::vector<std::uint32_t> flat = naive_flat_table(tokenizer);
  const vocab::Vocab vocab = vocab_of_tokens({"bc", "bcd", "ab", "x"});
  const std::vector<std::uint8_t> active = {1, 1};
  const auto map = std::make_shared<const DisallowedFollows>();
  const auto other = std::make_shared<const DisallowedFollows>();
  SharedClassifyCell cell;
  auto count = [](const std::string& text, const std::string& tag) {
    std::size_t n = 0;
    for (std::size_t at = text.find(tag); at != std::string::npos; at = text.find(tag, at + 1)) ++n;
    return n;
  };
  ScopedEnv profile("QUENLOR_PROFILE_COMPILE", "1");
  ScopedEnv filter("QUENLOR_PROFILE_EXACT_L2P_BOUNDARY_FILTER", "1");
  const auto on = route_settings(ExactL2pBoundaryFilterMode::On);
  ::testing::internal::CaptureStderr();
  split_vocab_for_active_l2p_terminals(tokenizer, flat, vocab, map, 2, active, &cell, on, L2pSettings::read());
  split_vocab_for_active_l2p_terminals(tokenizer, flat, vocab, map, 2, active, &cell, on, L2pSettings::read());
  const std::string same = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(count(same, "[quenlor/profile][l2p_route_setup] active=2 starts="), 1u) << same;
  EXPECT_EQ(count(same, "[quenlor/profile][l2p_vocab_route] tokens=4 active=2 starts="), 2u) << same;
  EXPECT_EQ(count(same, "[quenlor/profile][exact_l2p_boundary_filter] vocab_tokens=4 active_terminals=2 "), 2u);
  EXPECT_EQ(count(same, "[quenlor/profile][exact_boundary_batch] tokens="), 2u) << same;
  for (const char* key : {" exact_viable=", " setup_ms=", " pairs_ms=0.000 ", " exact_prefilter_ms=", " finalize_ms=",
                          " start_full_checks=", " boundary_pairs_ms=", " estimated_work=", " enabled=true",
                          " follow_classes=", " suffixes_with_terminals=", " populate_ms="}) {
    EXPECT_NE(same.find(key), std::string::npos) << key;
  }
  ::testing::internal::CaptureStderr();
  split_vocab_for_active_l2p_terminals(tokenizer, flat, vocab, other, 2, active, &cell, on, L2pSettings::read());
  const std::string fresh = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(count(fresh, "[l2p_route_setup]"), 1u);  // another map instance
  EXPECT_EQ(shared_classify_bytesets(cell, tokenizer, 2).route_setup_cache->size(), 2u);
  EXPECT_THROW(shared_classify_bytesets(cell, tokenizer, 3), InternalInvariantViolation);
}

}  // namespace
}  // namespace quenlor::terminal_dwa
