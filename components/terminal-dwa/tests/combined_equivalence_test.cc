#include "quenlor/terminal_dwa/equivalence_analysis/combined.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include <oneapi/tbb/task_arena.h>

#include "quenlor/invariant/testing/scoped_env.h"
#include "quenlor/terminal_dwa/l2p_reference.h"
#include "quenlor/terminal_dwa/terminal_dwa_equivalence.h"
#include "quenlor/terminal_dwa/testing/naive_readings.h"
#include "quenlor/terminal_dwa/testing/terminal_dwa_language.h"

namespace quenlor::terminal_dwa::equivalence_analysis {
namespace {

using artifact::ManyToOneIdMap;
using lexer::Expr;
using test_support::ScopedEnv;
using namespace quenlor::terminal_dwa::testing;
constexpr std::uint32_t MAX = 0xFFFFFFFFu;

TEST(EquivalenceShared, DeduplicationExpansionAndMaps) {
  ByteClasses classes{};
  for (int b = 0; b < 256; ++b) classes[b] = static_cast<std::uint8_t>(b);
  classes['c'] = classes['a'];
  classes['d'] = classes['b'];
  const std::vector<std::string_view> tokens{"ab", "cd", "abc"};
  TokenDedup d = deduplicate_tokens_by_byte_class(tokens, classes);
  EXPECT_EQ(d.representatives, (std::vector<std::string>{"ab", "abc"}));
  EXPECT_EQ(d.representative_positions, (std::vector<std::uint32_t>{0, 2}));
  EXPECT_EQ(d.token_to_representative, (std::vector<std::uint32_t>{0, 0, 1}));
  EXPECT_TRUE(deduplicate_tokens_by_byte_class({}, classes).representatives.empty());

  // An order renumbers the classes in the order it lists representatives.
  const std::vector<std::string_view> three{"a", "b", "c"};
  const std::vector<std::uint32_t> order{2, 0, 1};
  d = deduplicate_tokens_by_byte_class(three, ByteClasses{classes}, order);
  ByteClasses identity{};
  for (int b = 0; b < 256; ++b) identity[b] = static_cast<std::uint8_t>(b);
  d = deduplicate_tokens_by_byte_class(three, identity, order);
  EXPECT_EQ(d.token_to_representative, (std::vector<std::uint32_t>{1, 2, 0}));
  EXPECT_EQ(d.representatives, (std::vector<std::string>{"c", "a", "b"}));

  const std::vector<std::uint32_t> to_rep{1, 0, 1};
  EXPECT_EQ(expand_vocab_classes({{0, 1}}, to_rep, 2), (ClassSet{{0, 1, 2}}));

  const std::vector<std::uint32_t> ids{7, 3, 5};
  const ManyToOneIdMap m = build_vocab_map({{0, 2}, {1}}, ids, 7);
  EXPECT_EQ(m.original_to_internal, (std::vector<std::uint32_t>{MAX, MAX, MAX, 0, MAX, 1, MAX, 1}));
  EXPECT_EQ(m.internal_to_originals, (std::vector<std::vector<std::uint32_t>>{{3}, {7, 5}}));
  EXPECT_EQ(m.representative_original_ids, (std::vector<std::uint32_t>{3, 5}));
  const ManyToOneIdMap g = build_vocab_group_map({{0, 2}, {1}}, ids);
  EXPECT_TRUE(g.original_to_internal.empty());
  EXPECT_EQ(g.internal_to_originals, (std::vector<std::vector<std::uint32_t>>{{3}, {5, 7}}));
  const std::vector<std::uint32_t> repeated{5, 2, 5};
  const ManyToOneIdMap i = build_identity_vocab_map(repeated, 5);
  EXPECT_EQ(i.original_to_internal, (std::vector<std::uint32_t>{MAX, MAX, 0, MAX, MAX, 1}));
  EXPECT_EQ(i.internal_to_originals, (std::vector<std::vector<std::uint32_t>>{{2}, {5}}));

  TokenizerView view;
  view.states.resize(2);
  view.states[0].finalizers = {0};
  view.states[0].possible_future_group_ids = {4};
  EXPECT_EQ(tokenizer_group_count(view), 5u);
  view.states[0] = {};
  EXPECT_EQ(tokenizer_group_count(view), 0u);
}

// (state, token id) -> the words its readings spell.
using Readings = std::map<std::pair<std::uint32_t, std::uint32_t>, std::set<Word>>;
Readings readings_by_pair(const std::map<Word, Pairs>& language) {
  Readings out;
  for (const auto& [word, pairs] : language) {
    for (const auto& pair : pairs) out[pair].insert(word);
  }
  return out;
}

AnalysisRequest request_for(const lexer::Tokenizer& tk, const vocab::Vocab& vocab, const RandomTerminalGrammar& g,
                            const std::vector<std::uint8_t>& mask) {
  AnalysisRequest r;
  r.partition_label = "p1";
  r.tokenizer = &tk;
  r.vocab = &vocab;
  r.disallowed_follows = &g.disallowed;
  r.ignored_terminal = g.ignore;
  r.skip_disallowed_normalization = true;
  r.terminal_mask = mask;
  return r;
}

// Random grammars (maybe an ignore terminal, disallowed pairs, a masked
// terminal): states of one class read every token alike, tokens of one class
// read alike from every state; the stand-in over the classes has the
// identity build's language; 1 and 4 threads give the same maps.
TEST(CombinedEquivalence, ClassesAgreeWithBruteForceReadings) {
  std::size_t merged_states = 0, merged_tokens = 0;
  for (std::uint32_t seed = 0; seed < 40; ++seed) {
    RandomTerminalGrammar g = random_terminal_grammar(seed, seed % 3 == 0);
    if (seed % 3 == 2) g.exprs.push_back(Expr::repeat(Expr::u8class(lexer::U8Set::from_bytes("ab;")), 1, 4 + seed % 7));
    const lexer::Tokenizer tk = naive_test_tokenizer(g.exprs, false);
    const vocab::Vocab vocab = random_token_vocab(seed, 14);
    std::vector<std::uint8_t> mask(g.num_terminals(), 1);
    if (seed % 5 == 2) mask[0] = 0;
    const AnalysisRequest r = request_for(tk, vocab, g, mask);
    const CombinedEquivalenceAnalysis a = analyze_equivalences_with_group_filter(r);
    const Readings readings = readings_by_pair(expected_language(tk, vocab, g, mask));
    const auto words = [&](std::uint32_t s, std::uint32_t id) {
      const auto it = readings.find({s, id});
      return it == readings.end() ? std::set<Word>{} : it->second;
    };
    const ManyToOneIdMap& states = a.id_map.tokenizer_states;
    const ManyToOneIdMap& tokens = a.id_map.vocab_tokens;
    ASSERT_EQ(states.original_to_internal.size(), tk.num_states());
    for (std::uint32_t s = 0; s < tk.num_states(); ++s) {
      const std::uint32_t rep = states.representative_original_ids.at(states.original_to_internal[s]);
      for (vocab::TokenId id : vocab.entries().ids()) {
        ASSERT_EQ(words(s, id), words(rep, id)) << "seed " << seed << " states " << s << ", " << rep;
      }
    }
    for (vocab::TokenId id : vocab.entries().ids()) {
      const std::uint32_t rep = tokens.representative_original_ids.at(tokens.original_to_internal.at(id));
      for (std::uint32_t s = 0; s < tk.num_states(); ++s) {
        ASSERT_EQ(words(s, id), words(s, rep)) << "seed " << seed << " tokens " << id << ", " << rep;
      }
    }
    merged_states += tk.num_states() - states.num_classes();
    merged_tokens += vocab.size() - tokens.num_classes();

    tbb::task_arena one(1), four(4);
    const CombinedEquivalenceAnalysis single = one.execute([&] { return analyze_equivalences_with_group_filter(r); });
    const CombinedEquivalenceAnalysis wide = four.execute([&] { return analyze_equivalences_with_group_filter(r); });
    EXPECT_EQ(single.id_map.tokenizer_states, wide.id_map.tokenizer_states) << seed;
    EXPECT_EQ(single.id_map.vocab_tokens, wide.id_map.vocab_tokens) << seed;

    // The stand-in over these classes against its identity maps.
    const l2p_reference::Inputs in{"p1", &tk, &vocab, mask, &g.disallowed, g.ignore, false, {}};
    const std::optional<dwa_merge::LocalIdMapTerminalDwa> classed = l2p_reference::build(in);
    std::optional<dwa_merge::LocalIdMapTerminalDwa> identity;
    {
      ScopedEnv env("QUENLOR_L2P_REFERENCE_IDENTITY_MAPS", "");
      identity = l2p_reference::build(in);
    }
    ASSERT_EQ(classed.has_value(), identity.has_value()) << seed;
    if (!classed) continue;
    EXPECT_EQ(classed->id_map.tokenizer_states, states) << seed;
    EXPECT_EQ(identity->id_map.tokenizer_states.num_classes(), tk.num_states()) << seed;
    const std::optional<terminal_dwa_equivalence::Mismatch> diff = terminal_dwa_equivalence::compare(*classed, *identity);
    EXPECT_FALSE(diff.has_value()) << "seed " << seed << ": " << (diff ? diff->display() : "");
    EXPECT_EQ(classed->id_map.vocab_tokens, identity->id_map.vocab_tokens) << seed;
  }
  EXPECT_GT(merged_states, 40u);
  EXPECT_GT(merged_tokens, 40u);
}

// The vocabulary-only entry keeps the pipeline's states and gives classes
// in group form; the prepartition switch's values choose its road.
TEST(CombinedEquivalence, VocabOnlyEntryAndPrepartitionSwitch) {
  RandomTerminalGrammar g;
  g.exprs = {Expr::u8seq("abc"), Expr::repeat(Expr::u8class(lexer::U8Set::from_bytes("ab")), 1, std::nullopt)};
  const lexer::Tokenizer tk = naive_test_tokenizer(g.exprs, false);
  const vocab::Vocab vocab = vocab_of_tokens({"a", "b", "ab", "abc", "abcabcab", "ba"});
  const std::vector<std::uint8_t> mask(2, 1);
  const AnalysisRequest r = request_for(tk, vocab, g, mask);

  const CombinedEquivalenceAnalysis full = analyze_equivalences_with_group_filter(r);
  EXPECT_EQ(full.token_len_gt_4, 1u);  // the 8-byte token
  EXPECT_EQ(full.token_len_gt_8, 0u);
  EXPECT_EQ(full.max_token_len, 8u);
  ASSERT_LT(full.id_map.tokenizer_states.num_classes(), tk.num_states());

  const CombinedEquivalenceAnalysis vocab_only = analyze_vocab_equivalences_with_group_filter(r);
  EXPECT_TRUE(vocab_only.id_map.vocab_tokens.original_to_internal.empty());
  EXPECT_EQ(vocab_only.exact_state_equiv_ms, 0.0);
  std::size_t members = 0;
  for (const auto& c : vocab_only.id_map.vocab_tokens.internal_to_originals) members += c.size();
  EXPECT_EQ(members, vocab.size());

  // The prepartition road keeps the identity state map.
  const std::vector<std::pair<const char*, bool>> cases{{"", true},   {"1", true},       {"yes", true},
                                                        {"falsey", true}, {"0", false}, {" false ", false}};
  for (const auto& [value, on] : cases) {
    ScopedEnv env("QUENLOR_VOCAB_PARTITION_L2P_PRECLASS", value);
    const CombinedEquivalenceAnalysis a = analyze_equivalences_with_group_filter(r);
    EXPECT_EQ(a.id_map.tokenizer_states.num_classes() == tk.num_states(), on) << '"' << value << '"';
    // The vocabulary-only entry never takes it.
    EXPECT_TRUE(analyze_vocab_equivalences_with_group_filter(r).id_map.vocab_tokens.original_to_internal.empty());
  }
}

}  // namespace
}  // namespace quenlor::terminal_dwa::equivalence_analysis
