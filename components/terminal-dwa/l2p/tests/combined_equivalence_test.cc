#include "quenlor/terminal_dwa/equivalence_analysis/combined.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <memory>
#include <random>
#include <set>

#include <oneapi/tbb/task_arena.h>

#include "quenlor/invariant/invariant.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "quenlor/terminal_dwa/global_token_position.h"
#include "quenlor/terminal_dwa/l2p_interchange.h"
#include "quenlor/terminal_dwa/l2p_reference.h"
#include "quenlor/terminal_dwa/l2p_settings.h"
#include "quenlor/terminal_dwa/terminal_dwa_equivalence.h"
#include "quenlor/terminal_dwa/vocab_equivalence/driver.h"
#include "quenlor/terminal_dwa/testing/naive_readings.h"
#include "quenlor/terminal_dwa/testing/terminal_dwa_language.h"
#include "captured_stderr.h"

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

// The ordered deduplication against the road by position over random
// tokens (repeats and the empty token among them): identity, coarse and
// random classes, under a byte-sorted order (equal tokens either way
// round), a shuffled one, one that misses a position and one that lists a
// position twice (all three of which the ordered road hands back).
TEST(EquivalenceShared, OrderedDeduplicationMatchesTheRoadByPosition) {
  std::size_t repeated = 0;
  for (std::uint32_t seed = 0; seed < 120; ++seed) {
    std::mt19937 rng(seed);
    const char* const alphabet = seed % 3 == 0 ? "ab" : "abcdxyz \xff";
    const std::size_t letters = std::char_traits<char>::length(alphabet);
    std::vector<std::string> owned(1 + rng() % 60);
    for (std::string& w : owned) {
      const std::size_t len = rng() % 6;
      for (std::size_t i = 0; i < len; ++i) w.push_back(alphabet[rng() % letters]);
    }
    const std::vector<std::string_view> tokens(owned.begin(), owned.end());
    std::vector<std::uint32_t> sorted(tokens.size());
    std::iota(sorted.begin(), sorted.end(), 0u);
    std::stable_sort(sorted.begin(), sorted.end(), [&](std::uint32_t a, std::uint32_t b) { return tokens[a] < tokens[b]; });
    for (std::size_t i = 1; i < sorted.size(); ++i) repeated += tokens[sorted[i]] == tokens[sorted[i - 1]];
    std::vector<std::uint32_t> late_first(sorted);  // byte-sorted, equal tokens from the last position
    std::stable_sort(late_first.begin(), late_first.end(), [&](std::uint32_t a, std::uint32_t b) {
      return tokens[a] != tokens[b] ? tokens[a] < tokens[b] : a > b;
    });
    std::vector<std::uint32_t> shuffled(sorted);
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    std::vector<std::uint32_t> partial(sorted);
    if (partial.size() > 1) partial.erase(partial.begin() + static_cast<std::ptrdiff_t>(rng() % partial.size()));
    ByteClasses identity{}, coarse{}, random{};
    for (int b = 0; b < 256; ++b) {
      identity[b] = static_cast<std::uint8_t>(b);
      coarse[b] = static_cast<std::uint8_t>(b % 3);
      random[b] = static_cast<std::uint8_t>(rng() % 5);
    }
    // Still byte-sorted and of full length, but one position listed twice.
    std::vector<std::uint32_t> repeated_position(sorted);
    if (repeated_position.size() > 1) {
      const std::size_t at = 1 + rng() % (repeated_position.size() - 1);
      repeated_position[at] = repeated_position[at - 1];
    }
    for (const ByteClasses* classes : {&identity, &coarse, &random}) {
      const std::vector<std::uint32_t>* const orders[] = {&sorted, &late_first, &shuffled, &partial, &repeated_position};
      for (std::size_t o = 0; o < std::size(orders); ++o) {
        const std::vector<std::uint32_t>* order = orders[o];
        const std::string tag = "seed " + std::to_string(seed) + " classes " +
                                std::to_string(classes == &identity ? 0 : classes == &coarse ? 1 : 2) + " order " +
                                std::to_string(o);
        const auto run = [&](bool ordered) {
          try {
            return std::optional(deduplicate_tokens_by_byte_class(tokens, *classes, *order, ordered));
          } catch (const InternalInvariantViolation&) {
            return std::optional<TokenDedup>();
          }
        };
        const std::optional<TokenDedup> fast = run(true), plain = run(false);
        ASSERT_EQ(fast.has_value(), plain.has_value()) << tag;
        if (!fast) continue;
        EXPECT_EQ(fast->representatives, plain->representatives) << tag;
        EXPECT_EQ(fast->representative_positions, plain->representative_positions) << tag;
        EXPECT_EQ(fast->token_to_representative, plain->token_to_representative) << tag;
      }
    }
    // The entry's switch picks the road.
    const TokenDedup entry = deduplicate_tokens_by_byte_class(tokens, coarse, shuffled);
    ScopedEnv reference("QUENLOR_DISABLE_ORDERED_TOKEN_DEDUP", "");
    const TokenDedup plain = deduplicate_tokens_by_byte_class(tokens, coarse, shuffled);
    EXPECT_EQ(entry.representatives, plain.representatives);
    EXPECT_EQ(entry.token_to_representative, plain.token_to_representative);
  }
  EXPECT_GE(repeated, 50u);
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
                            const std::vector<std::uint8_t>& mask, std::string_view label = "p1",
                            const FlatTransitionCache* cache = nullptr) {
  AnalysisRequest r;
  r.partition_label = label;
  r.flat_transition_cache = cache;
  r.tokenizer = &tk;
  r.vocab = &vocab;
  r.disallowed_follows = &g.disallowed;
  r.ignored_terminal = g.ignore;
  r.skip_disallowed_normalization = true;
  r.terminal_mask = mask;
  return r;
}

// The roads a request takes: the general road without a flat table, the
// raw-quotient road with one (the tiny rule admits these vocabularies),
// "p8"'s first-byte road when every token starts with one byte, and for
// tokenizers with epsilon moves the NFA road's views (the relevant
// powerset, the bounded view, adaptive, a powerset too large to keep) in
// both orders ("p0" reads its vocabulary first). With a token-position
// quotient, as the stand-in asks one for "p7" and "p8", the analysis runs
// on the quotient's representatives: flat, or bounded with epsilon moves,
// where a shared first byte factors the states.
struct RoadCase {
  const char* name;
  const char* label;
  bool flat_table;
  bool shared_first_byte;
  bool epsilon = false;
  std::vector<std::pair<const char*, const char*>> env = {};
  bool token_position = false;
};
constexpr std::pair<const char*, const char*> kNoTokenPosition{"QUENLOR_DISABLE_L2P_GLOBAL_TOKEN_POSITION", " 1 "};
const RoadCase kRoads[] = {
    {"general", "p1", false, false},
    {"raw quotient", "p1", true, false},
    {"raw quotient p7", "p7", true, false, false, {kNoTokenPosition}},
    {"p8 first byte", "p8", true, true, false, {kNoTokenPosition}},
    {"token position", "p7", true, false, false, {}, true},
    {"token position without a table", "p8", false, false, false, {}, true},
    {"token position bounded", "p7", false, false, true, {}, true},
    {"token position bounded first byte", "p8", false, true, true, {}, true},
    {"nfa adaptive", "p1", true, false, true},
    {"nfa powerset", "p1", true, false, true, {{"QUENLOR_L2P_NFA_RELEVANT_POWERSET_VIEW", "powerset"}}},
    {"nfa bounded", "p1", true, false, true, {{"QUENLOR_L2P_NFA_RELEVANT_POWERSET_VIEW", "bounded"}}},
    {"nfa adaptive probing", "p1", false, false, true,
     {{"QUENLOR_L2P_NFA_RELEVANT_POWERSET_MIN_BOUNDED_PAIRS", "0"}}},
    {"nfa powerset too large", "p1", false, false, true,
     {{"QUENLOR_L2P_NFA_RELEVANT_POWERSET_MIN_BOUNDED_PAIRS", "0"},
      {"QUENLOR_L2P_NFA_RELEVANT_POWERSET_MAX_STATES", "1"}}},
    // The state limit bounds only the adaptive probe, not the powerset policy.
    {"nfa powerset past its limit", "p1", true, false, true,
     {{"QUENLOR_L2P_NFA_RELEVANT_POWERSET_VIEW", "powerset"}, {"QUENLOR_L2P_NFA_RELEVANT_POWERSET_MAX_STATES", "1"}}},
    {"nfa vocabulary first", "p0", false, false, true},
    {"nfa state first", "p0", false, false, true, {{"QUENLOR_P0_VOCAB_FIRST", "0"}}},
    {"nfa common atom off", "p0", false, false, true, {{"QUENLOR_ENABLE_L2P_COMMON_ATOM_PRECLASS", "0"}}},
    {"prepartition", "p1", true, false, false, {{"QUENLOR_VOCAB_PARTITION_L2P_PRECLASS", "1"}}},
    {"nfa prepartition", "p1", true, false, true, {{"QUENLOR_VOCAB_PARTITION_L2P_PRECLASS", "1"}}},
    {"nfa no pipeline", "p1", false, false, true, {{"QUENLOR_SKIP_L2P_STATE_EQUIV_PIPELINE_PARTITIONS", "p1"}}},
    {"nfa no shared base", "p0", false, false, true, {{"QUENLOR_DISABLE_L2P_LOCAL_SHARED_EQUIV_BASE", ""}}},
    {"nfa staged refinement", "p0", false, false, true,
     {{"QUENLOR_STAGED_VOCAB_STATE_REFINEMENT", "p0"}, {"QUENLOR_STAGED_VOCAB_STATE_REFINEMENT_STRICT_REFERENCE", "1"},
      {"QUENLOR_VOCAB_FIRST_TRANSITION_FACTOR_MAX_WORK_RATIO", "1"}}},
    {"nfa staged refinement off", "p0", false, false, true, {{"QUENLOR_STAGED_VOCAB_STATE_REFINEMENT", "0"}}},
    {"nfa first-byte factoring", "p0", false, false, true,
     {{"QUENLOR_ENABLE_L2P_FIRST_BYTE_VOCAB_FACTOR", "p0"}, {"QUENLOR_L2P_FIRST_BYTE_VOCAB_FACTOR_STRICT_REFERENCE", "1"}}},
};

// Random tokens that all start with "a", of 2 to 6 bytes.
vocab::Vocab first_byte_vocab(std::uint32_t seed, std::uint32_t tokens) {
  const vocab::Vocab base = random_token_vocab(seed, tokens);
  std::vector<std::string> out;
  for (std::size_t k = 0; k < base.entries().size(); ++k) out.push_back("a" + std::string(base.entries().bytes_at(k)));
  return vocab_of_tokens(std::move(out));
}

// Random grammars (maybe an ignore terminal, disallowed pairs, a masked
// terminal), on every road: states of one class read every token alike,
// tokens of one class read alike from every state; the stand-in over the
// classes has the identity build's language; 1 and 4 threads give the same
// maps.
TEST(CombinedEquivalence, ClassesAgreeWithBruteForceReadings) {
  for (const RoadCase& road : kRoads) {
  // The prepartition road classes tokens only.
  const bool tokens_only = std::string_view(road.name).find("prepartition") != std::string_view::npos;
  test_support::ScopedEnvs env;
  for (const auto& [name, value] : road.env) env.set(name, value);
  std::size_t merged_states = 0, merged_tokens = 0, certified_max_length = 0;
  for (std::uint32_t seed = 0; seed < 40; ++seed) {
    RandomTerminalGrammar g = random_terminal_grammar(seed, seed % 3 == 0);
    if (seed % 3 == 2) g.exprs.push_back(Expr::repeat(Expr::u8class(base::U8Set::from_bytes("ab;")), 1, 4 + seed % 7));
    const lexer::Tokenizer tk = naive_test_tokenizer(g.exprs, road.epsilon);
    ASSERT_EQ(tk.has_epsilon_transitions(), road.epsilon);
    const vocab::Vocab vocab = road.shared_first_byte ? first_byte_vocab(seed, 10) : random_token_vocab(seed, 14);
    std::vector<std::uint8_t> mask(g.num_terminals(), 1);
    if (seed % 5 == 2) mask[0] = 0;
    const auto table = std::make_shared<const std::vector<std::uint32_t>>(naive_flat_table(tk));
    FlatTransitionCache cache;
    cache.flat_trans = table;
    AnalysisRequest r = request_for(tk, vocab, g, mask, road.label, road.flat_table ? &cache : nullptr);
    std::optional<GlobalTokenPositionStateViews> positions;
    if (road.token_position) {
      positions = compute_global_token_position_state_views(tk, vocab, std::nullopt);
      ASSERT_TRUE(positions.has_value());
      r.token_position_quotient = &positions->quotient;
    }
    const std::string tag = std::string(road.name) + " seed " + std::to_string(seed);
    SCOPED_TRACE(tag);
    const CombinedEquivalenceAnalysis a = analyze_equivalences_with_group_filter(r);
    if (road.token_position) {
      // The road ran on one state per quotient class.
      EXPECT_EQ(a.initial_states_considered, positions->quotient.map().num_classes()) << tag;
      EXPECT_EQ(a.restricted_observation_reps, a.initial_states_considered) << tag;
      EXPECT_TRUE(a.max_length_skipped) << tag;
    }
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
        ASSERT_EQ(words(s, id), words(rep, id)) << tag << " states " << s << ", " << rep;
      }
    }
    for (vocab::TokenId id : vocab.entries().ids()) {
      const std::uint32_t rep = tokens.representative_original_ids.at(tokens.original_to_internal.at(id));
      for (std::uint32_t s = 0; s < tk.num_states(); ++s) {
        ASSERT_EQ(words(s, id), words(s, rep)) << tag << " tokens " << id << ", " << rep;
      }
    }
    if (road.epsilon) {
      // The vocabulary-only entry: group-form classes as sound, the
      // pipeline skipped below 257 states; a token-position quotient takes
      // its road first, whichever the entry.
      const CombinedEquivalenceAnalysis v = analyze_vocab_equivalences_with_group_filter(r);
      if (road.token_position) {
        EXPECT_EQ(v.id_map.tokenizer_states, states) << tag;
      } else {
        EXPECT_EQ(v.id_map.tokenizer_states.num_classes(), tk.num_states()) << tag;
      }
      EXPECT_TRUE(v.max_length_skipped) << tag;
      for (const std::vector<std::uint32_t>& members : v.id_map.vocab_tokens.internal_to_originals) {
        for (std::uint32_t id : members) {
          for (std::uint32_t s = 0; s < tk.num_states(); ++s) {
            ASSERT_EQ(words(s, id), words(s, members.front())) << tag << " vocabulary-only tokens " << id;
          }
        }
      }
    }
    // Epsilon-free, the restricted pass builds a congruence, so a pass list
    // holding max_length certifies it without running it.
    if (std::string_view(road.name) == "general" && !a.max_length_skipped) {
      ++certified_max_length;
      EXPECT_EQ(a.max_length_state_equiv_ms, 0.0) << tag;
      EXPECT_EQ(a.max_length_reps, a.restricted_observation_reps) << tag;
    }
    merged_states += tk.num_states() - states.num_classes();
    merged_tokens += vocab.size() - tokens.num_classes();

    tbb::task_arena one(1), four(4);
    const CombinedEquivalenceAnalysis single = one.execute([&] { return analyze_equivalences_with_group_filter(r); });
    const CombinedEquivalenceAnalysis wide = four.execute([&] { return analyze_equivalences_with_group_filter(r); });
    EXPECT_EQ(single.id_map.tokenizer_states, wide.id_map.tokenizer_states) << tag;
    EXPECT_EQ(single.id_map.vocab_tokens, wide.id_map.vocab_tokens) << tag;
    // The raw roads never report a max-length skip; "p7" and "p8" there
    // keep every token alone.
    const bool raw_road = road.flat_table && !road.epsilon && !road.token_position;
    if (raw_road && !tokens_only) EXPECT_FALSE(a.max_length_skipped) << tag;
    if (raw_road && road.label != std::string_view("p1")) EXPECT_EQ(tokens.num_classes(), vocab.size()) << tag;

    // The stand-in over these classes against its identity maps; these
    // tokenizers are far below its size gate.
    l2p_reference::Inputs in{road.label, &tk, &vocab, mask, &g.disallowed, g.ignore, false, *table};
    if (road.flat_table) in.flat_table = table;
    std::optional<dwa_merge::LocalIdMapTerminalDwa> classed;
    {
      ScopedEnv analysed("QUENLOR_L2P_REFERENCE_ANALYSIS_MIN_STATES", "0");
      classed = l2p_reference::build(in);
    }
    std::optional<dwa_merge::LocalIdMapTerminalDwa> identity;
    {
      ScopedEnv env("QUENLOR_L2P_REFERENCE_IDENTITY_MAPS", "");
      identity = l2p_reference::build(in);
    }
    ASSERT_EQ(classed.has_value(), identity.has_value()) << tag;
    if (!classed) continue;
    EXPECT_EQ(classed->id_map.tokenizer_states, states) << tag;
    EXPECT_EQ(identity->id_map.tokenizer_states.num_classes(), tk.num_states()) << tag;
    const std::optional<terminal_dwa_equivalence::Mismatch> diff = terminal_dwa_equivalence::compare(*classed, *identity);
    EXPECT_FALSE(diff.has_value()) << tag << ": " << (diff ? diff->display() : "");
    EXPECT_EQ(classed->id_map.vocab_tokens, identity->id_map.vocab_tokens) << tag;
  }
  if (!tokens_only) EXPECT_GT(merged_states, 40u) << road.name;
  if (std::string_view(road.name) == "general") EXPECT_GT(certified_max_length, 5u);
  // The raw road's token-position labels keep every token alone.
  if (road.token_position || (road.label != std::string_view("p7") && road.label != std::string_view("p8"))) {
    EXPECT_GT(merged_tokens, 40u) << road.name;
  }
  }
}

// The token-position road declines, leaving the driver its other roads,
// without a terminal mask, for a quotient over another tokenizer, and for
// a vocabulary that is empty or holds an empty token.
TEST(CombinedEquivalence, TokenPositionRoadDeclines) {
  RandomTerminalGrammar g;
  g.exprs = {Expr::u8seq("ab"), Expr::repeat(Expr::u8class(base::U8Set::from_bytes("ab")), 1, 3)};
  const lexer::Tokenizer tk = naive_test_tokenizer(g.exprs, false);
  const lexer::Tokenizer other = naive_test_tokenizer({Expr::u8seq("abab")}, false);
  ASSERT_NE(other.num_states(), tk.num_states());
  const vocab::Vocab vocab = vocab_of_tokens({"a", "b", "ab", "ba"});
  const std::vector<std::uint8_t> mask(2, 1);
  const auto quotient_of = [](const lexer::Tokenizer& t) {
    return compute_global_token_position_state_views(t, vocab_of_tokens({"a", "b"}), std::nullopt)->quotient;
  };
  const artifact::GlobalScannerStateQuotient own = quotient_of(tk), foreign = quotient_of(other);
  AnalysisRequest r = request_for(tk, vocab, g, mask, "p7");
  r.token_position_quotient = &own;
  const DisallowedFollows none;
  EXPECT_TRUE(try_analyze_equivalences_with_token_position_partition(r, none, 0).has_value());
  AnalysisRequest unmasked = r;
  unmasked.terminal_mask.reset();
  EXPECT_FALSE(try_analyze_equivalences_with_token_position_partition(unmasked, none, 0).has_value());
  AnalysisRequest elsewhere = r;
  elsewhere.token_position_quotient = &foreign;
  EXPECT_FALSE(try_analyze_equivalences_with_token_position_partition(elsewhere, none, 0).has_value());
  for (const std::vector<std::string>& tokens : {std::vector<std::string>{}, std::vector<std::string>{"a", ""}}) {
    const vocab::Vocab odd = vocab_of_tokens(tokens);
    AnalysisRequest q = r;
    q.vocab = &odd;
    EXPECT_FALSE(try_analyze_equivalences_with_token_position_partition(q, none, 0).has_value()) << tokens.size();
    // The driver then answers by its other roads.
    EXPECT_EQ(analyze_equivalences_with_group_filter(q).id_map.tokenizer_states.original_to_internal.size(),
              tk.num_states());
  }
}

// Tokens that all start with one byte, on a tokenizer with epsilon moves:
// states are judged by the state that byte reaches ("ab", "ac", "ad" share
// 'a'); a one-byte token or another first byte keeps the plain analysis.
TEST(CombinedEquivalence, TokenPositionFirstByteFactorization) {
  RandomTerminalGrammar g;
  g.exprs = {Expr::u8seq("ab"), Expr::u8seq("xb"),
             Expr::repeat(Expr::u8class(base::U8Set::from_bytes("abcd")), 1, std::nullopt)};
  const lexer::Tokenizer tk = naive_test_tokenizer(g.exprs, true);
  ASSERT_TRUE(tk.has_epsilon_transitions());
  const std::vector<std::uint8_t> mask(3, 1);
  ScopedEnv timing("QUENLOR_PROFILE_L2P_TIMING", "");
  for (const auto& [tokens, factored] : std::vector<std::pair<std::vector<std::string>, bool>>{
           {{"ab", "ac", "ad"}, true}, {{"ab", "ac", "ad", "a"}, false}, {{"ab", "ac", "ad", "xb"}, false}}) {
    const vocab::Vocab vocab = vocab_of_tokens(tokens);
    const std::optional<GlobalTokenPositionStateViews> positions =
        compute_global_token_position_state_views(tk, vocab, std::nullopt);
    ASSERT_TRUE(positions.has_value());
    AnalysisRequest r = request_for(tk, vocab, g, mask, "p8");
    r.token_position_quotient = &positions->quotient;
    std::optional<CombinedEquivalenceAnalysis> a;
    const std::string text = captured([&] { a = try_analyze_equivalences_with_token_position_partition(r, g.disallowed, 0); });
    ASSERT_TRUE(a.has_value());
    const bool line = text.find("[quenlor/profile][token_boundary_first_byte_factorization] partition=p8 first_byte=97 "
                                "source_states=") != std::string::npos;
    EXPECT_EQ(line, factored) << tokens.size() << "\n" << text;
  }
}

// The vocabulary-only entry keeps the pipeline's states and gives classes
// in group form; the prepartition switch's values choose its road.
TEST(CombinedEquivalence, VocabOnlyEntryAndPrepartitionSwitch) {
  RandomTerminalGrammar g;
  g.exprs = {Expr::u8seq("abc"), Expr::repeat(Expr::u8class(base::U8Set::from_bytes("ab")), 1, std::nullopt)};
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

// The raw-quotient road's size rules and its confirming variant's bounds.
TEST(CombinedEquivalence, RawQuotientSizeRules) {
  struct Case {
    const char* label;
    std::size_t analysis_states, tokenizer_states, tokens;
    std::uint64_t total, longest, present;
    bool eligible;
  };
  const std::vector<Case> cases{
      {"p1", 10, 10, 16, 64, 8, 8, true},     // tiny: 16 tokens, 64 bytes
      {"p1", 10, 10, 17, 64, 8, 8, false},    // one token too many
      {"p1", 10, 10, 16, 65, 10, 8, false},   // one byte too many
      {"p7", 10, 10, 30, 200, 8, 30, true},   // the token-position rule
      {"p8", 10, 10, 48, 256, 8, 30, true},
      {"p8", 10, 10, 49, 256, 10, 30, false},
      {"p77", 10, 10, 30, 200, 8, 30, false},
      {"p1", 10, 10, 100, 401, 20, 20, true},  // max-length rule: 401 > 20 x 20
      {"p1", 10, 10, 100, 400, 20, 20, false},
      {"p1", 9, 10, 100, 401, 20, 20, false},  // the analysis does not cover the tokenizer
      {"p1", 8193, 9000, 100, 401, 20, 20, true},
      {"p1", 10, 10, 100, 401, std::uint64_t{1} << 62, 8, false},  // the bound saturates
  };
  for (const Case& c : cases) {
    EXPECT_EQ(raw_quotient_eligible(c.label, c.analysis_states, c.tokenizer_states, c.tokens, c.total, c.longest,
                                    c.present),
              c.eligible)
        << c.label << " " << c.tokens << " tokens, " << c.total << " bytes";
  }
  {
    ScopedEnv skip("QUENLOR_SKIP_MAX_LENGTH_PARTITIONS", "p1");
    // Read once per process: whichever value came first stays; the tiny
    // rule does not depend on it.
    EXPECT_TRUE(raw_quotient_eligible("p1", 10, 10, 16, 64, 8, 8));
  }
  for (const auto& [states, tokens, large] : std::vector<std::tuple<std::size_t, std::size_t, bool>>{
           {1999, 500, false}, {5000, 199, false}, {2000, 200, true}}) {
    EXPECT_EQ(raw_quotient_problem_is_large(states, tokens), large) << states << " x " << tokens;
  }
}

// Bounded runs over many interchangeable bytes (the shape of length-bounded
// strings): the raw-quotient road merges the tokens the bytes' classes make
// alike and reaches exactly the classes the brute-force readings give, the
// same maps as the general road.
TEST(CombinedEquivalence, RawQuotientRoadOverInterchangeableBytes) {
  const base::U8Set letters = base::U8Set::from_bytes("abcdefghijklmnopqrstuvwxyz");
  for (std::uint32_t seed = 0; seed < 6; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    RandomTerminalGrammar g;
    g.exprs = {Expr::u8seq("\""), Expr::repeat(Expr::u8class(letters), seed % 2, 6 + seed),
               Expr::u8seq(";")};
    if (seed % 3 == 1) {
      const std::uint32_t semicolon = 2;
      g.disallowed[1] = base::BitSet::from_sparse_u32(3, std::span<const std::uint32_t>(&semicolon, 1));
    }
    const lexer::Tokenizer tk = naive_test_tokenizer(g.exprs, false);
    std::mt19937 rng(seed);
    std::vector<std::string> words;
    for (int k = 0; k < 300; ++k) {
      std::string w;
      for (std::uint32_t i = 0, n = 1 + rng() % 5; i < n; ++i) w += "abcdefghijklmnopqrstuvwxyz\";\"\""[rng() % 28];
      words.push_back(w);
    }
    const vocab::Vocab vocab = vocab_of_tokens(std::move(words));
    const std::vector<std::uint8_t> mask(g.num_terminals(), 1);
    const auto table = std::make_shared<const std::vector<std::uint32_t>>(naive_flat_table(tk));
    FlatTransitionCache cache;
    cache.flat_trans = table;
    const CombinedEquivalenceAnalysis raw = analyze_equivalences_with_group_filter(request_for(tk, vocab, g, mask, "p1", &cache));
    const CombinedEquivalenceAnalysis general = analyze_equivalences_with_group_filter(request_for(tk, vocab, g, mask, "p1"));
    EXPECT_EQ(raw.id_map.tokenizer_states, general.id_map.tokenizer_states);
    EXPECT_EQ(raw.id_map.vocab_tokens, general.id_map.vocab_tokens);
    // Brute force: tokens by their readings from every state. Members of a
    // class read alike; without disallowed pairs (whose observations the
    // readings do not all show) tokens that read alike share a class.
    const Readings readings = readings_by_pair(expected_language(tk, vocab, g, mask));
    const auto row_of = [&](vocab::TokenId id) {
      std::vector<std::set<Word>> row;
      for (std::uint32_t s = 0; s < tk.num_states(); ++s) {
        const auto it = readings.find({s, id});
        row.push_back(it == readings.end() ? std::set<Word>{} : it->second);
      }
      return row;
    };
    std::map<std::vector<std::set<Word>>, std::vector<std::uint32_t>> by_readings;
    for (vocab::TokenId id : vocab.entries().ids()) by_readings[row_of(id)].push_back(id);
    const ManyToOneIdMap& tokens = raw.id_map.vocab_tokens;
    for (const std::vector<std::uint32_t>& members : tokens.internal_to_originals) {
      for (std::uint32_t id : members) ASSERT_EQ(row_of(id), row_of(members.front())) << "tokens " << id;
    }
    if (g.disallowed.empty()) EXPECT_EQ(tokens.num_classes(), by_readings.size());
    EXPECT_LT(tokens.num_classes(), vocab.size() / 4);
  }
}

TEST(CombinedEquivalence, ComposeRawQuotientStateMap) {
  ManyToOneIdMap quotient = ManyToOneIdMap::from_original_to_internal_allowing_unmapped({1, 0, MAX, 1}, 2);
  const std::vector<std::uint32_t> exact{0, 0}, reps{1, 0};
  ManyToOneIdMap m = compose_raw_quotient_state_map_impl(quotient, exact, &reps);
  EXPECT_EQ(m.original_to_internal, (std::vector<std::uint32_t>{0, 0, MAX, 0}));
  EXPECT_EQ(m.internal_to_originals, (std::vector<std::vector<std::uint32_t>>{{0, 1, 3}}));
  EXPECT_EQ(m.representative_original_ids, (std::vector<std::uint32_t>{1}));
  // Without representatives a class is represented by its first raw state;
  // internal ids follow the smallest raw state.
  const std::vector<std::uint32_t> apart{0, 1};
  m = compose_raw_quotient_state_map_impl(quotient, apart, nullptr);
  EXPECT_EQ(m.internal_to_originals, (std::vector<std::vector<std::uint32_t>>{{0, 3}, {1}}));
  EXPECT_EQ(m.representative_original_ids, (std::vector<std::uint32_t>{0, 1}));

  const std::vector<std::uint32_t> short_list{0};
  EXPECT_THROW(compose_raw_quotient_state_map_impl(quotient, short_list, nullptr), InternalInvariantViolation);
  const std::vector<std::uint32_t> outside{0, 2};
  EXPECT_THROW(compose_raw_quotient_state_map_impl(quotient, outside, nullptr), InternalInvariantViolation);
  quotient.original_to_internal[2] = 5;
  EXPECT_THROW(compose_raw_quotient_state_map_impl(quotient, exact, nullptr), InternalInvariantViolation);
}

// The NFA road's switches as its profile lines show them: the view
// policy's values (an unknown one stops), the powerset's state limit and the
// pipeline's skip list.
TEST(CombinedEquivalence, NfaRoadSwitches) {
  RandomTerminalGrammar g;
  g.exprs = {Expr::u8seq("ab"), Expr::repeat(Expr::u8class(base::U8Set::from_bytes("ab")), 1, std::nullopt),
             Expr::u8seq(";")};
  const lexer::Tokenizer tk = naive_test_tokenizer(g.exprs, true);
  ASSERT_TRUE(tk.has_epsilon_transitions());
  const vocab::Vocab vocab = vocab_of_tokens({"a", "b", "ab", "ba", "ab;", ";", ";ab", "bbbb"});
  const std::vector<std::uint8_t> mask(g.num_terminals(), 1);
  ScopedEnv profile("QUENLOR_PROFILE_L2P_TIMING", "");
  const auto lines = [&](const char* label) {
    return captured([&] { analyze_equivalences_with_group_filter(request_for(tk, vocab, g, mask, label)); });
  };
  const auto has = [](const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; };
  struct PolicyCase {
    const char* value;  // null: unset
    const char* label;
    const char* shown;  // "policy=... selected=..."
  };
  for (const PolicyCase& c : {PolicyCase{"  ", "p1", "policy=powerset selected=powerset"},
                              {" ON ", "p1", "policy=powerset selected=powerset"},
                              {"Bounded", "p1", "policy=bounded selected=bounded"},
                              {"auto", "p1", "policy=adaptive selected=bounded"},
                              {nullptr, "p1", "policy=adaptive selected=bounded"},
                              {nullptr, "boundary_shard3", "policy=bounded selected=bounded"}}) {
    ScopedEnv env("QUENLOR_L2P_NFA_RELEVANT_POWERSET_VIEW", c.value);
    const std::string text = lines(c.label);
    EXPECT_TRUE(has(text, std::string("[l2p_nfa_analysis_view] partition=") + c.label + " " + c.shown))
        << (c.value ? c.value : "unset") << "\n" << text;
  }
  {
    ScopedEnv env("QUENLOR_L2P_NFA_RELEVANT_POWERSET_VIEW", "bogus");
    try {
      lines("p1");
      ADD_FAILURE() << "an unknown policy must stop";
    } catch (const InternalInvariantViolation& e) {
      EXPECT_TRUE(has(e.what(), "invalid QUENLOR_L2P_NFA_RELEVANT_POWERSET_VIEW=\"bogus\"; expected auto/adaptive, "
                                "powerset/1/true/on, or bounded/0/false/off"))
          << e.what();
    }
  }
  for (const auto& [value, shown] : std::vector<std::pair<const char*, const char*>>{
           {"0", "powerset_max_states=40960"}, {"+100", "powerset_max_states=100"}, {"x", "powerset_max_states=40960"}}) {
    ScopedEnv env("QUENLOR_L2P_NFA_RELEVANT_POWERSET_MAX_STATES", value);
    EXPECT_TRUE(has(lines("p1"), shown)) << value;
  }
  {
    // Tokens by first byte: "a" (a, ab, ab;), "b" (b, ba, bbbb), ";" (;, ;ab).
    ScopedEnv report("QUENLOR_PROFILE_L2P_FIRST_BYTE_VOCAB_FACTOR", "");
    const std::string text = lines("p1");
    EXPECT_TRUE(has(text, "[l2p_first_byte_vocab_factor] partition=p1 tokens=8 states=")) << text;
    EXPECT_TRUE(has(text, "active_buckets=3 ")) << text;
  }
  // "p0" probes the powerset by default: its minimum of pairs is 0.
  EXPECT_TRUE(has(lines("p0"), "[l2p_nfa_analysis_view] partition=p0 policy=adaptive selected=powerset"));
  ScopedEnv skip("QUENLOR_SKIP_L2P_STATE_EQUIV_PIPELINE_PARTITIONS", " p3 , p4 ");
  EXPECT_TRUE(has(lines("p4"), "[l2p_state_pipeline_plan] partition=p4 skip=true passes=[]"));
  EXPECT_TRUE(has(lines("p44"), "[l2p_state_pipeline_plan] partition=p44 skip=false passes=[RestrictedObservation"));
  EXPECT_TRUE(has(lines("boundary_shard3"), "partition=boundary_shard3 skip=true"));
}

// Common-atom preclasses on the NFA road: 10,000 tokens over two digit-run
// terminals fall into 2,000 preclasses; the classes equal those of the
// plain analysis (the strict reference says so) and of the road without
// preclasses.
TEST(CombinedEquivalence, NfaRoadCommonAtomPreclasses) {
  const Expr digits = Expr::repeat(Expr::u8class(base::U8Set::from_bytes("0123456789")), 1, 100);
  RandomTerminalGrammar g;
  g.exprs = {digits, Expr::seq({Expr::u8seq("-"), digits})};
  const lexer::Tokenizer tk = naive_test_tokenizer(g.exprs, true);
  ASSERT_TRUE(tk.has_epsilon_transitions());
  std::vector<std::string> tokens;
  for (std::size_t c = 0; tokens.size() < 10000; c = (c + 1) % 2000) {
    tokens.push_back(std::string(c / 100, '0') + "-" + std::string(1 + c % 100, '0') + "vwxyz"[tokens.size() / 2000]);
  }
  const vocab::Vocab vocab = vocab_of_tokens(tokens);
  const std::vector<std::uint8_t> mask(2, 1);
  const AnalysisRequest r = request_for(tk, vocab, g, mask, "p0");
  ScopedEnv profile("QUENLOR_PROFILE_L2P_TIMING", "");
  ScopedEnv strict("QUENLOR_L2P_COMMON_ATOM_PRECLASS_STRICT_REFERENCE", "1");
  CombinedEquivalenceAnalysis with;
  const std::string text = captured([&] { with = analyze_equivalences_with_group_filter(r); });
  EXPECT_NE(text.find("[l2p_vocab_preclass] partition=p0 kind=common_atom active_terminals=2"), std::string::npos)
      << text;
  EXPECT_NE(text.find("[l2p_vocab_preclass_strict_reference] partition=p0"), std::string::npos);
  EXPECT_NE(text.find("differs=false"), std::string::npos);
  ScopedEnv off("QUENLOR_ENABLE_L2P_COMMON_ATOM_PRECLASS", " false ");
  const CombinedEquivalenceAnalysis without = analyze_equivalences_with_group_filter(r);
  EXPECT_EQ(with.id_map.vocab_tokens, without.id_map.vocab_tokens);
  EXPECT_EQ(with.id_map.tokenizer_states, without.id_map.tokenizer_states);
  EXPECT_LE(with.id_map.vocab_tokens.num_classes(), 2000u);
  ScopedEnv on("QUENLOR_ENABLE_L2P_COMMON_ATOM_PRECLASS", "1");
  ScopedEnv blank("QUENLOR_L2P_COMMON_ATOM_PRECLASS_STRICT_REFERENCE", "1 ");
  const std::string unchecked = captured([&] { analyze_equivalences_with_group_filter(r); });
  EXPECT_NE(unchecked.find("kind=common_atom"), std::string::npos);
  EXPECT_EQ(unchecked.find("strict_reference"), std::string::npos);
}

// The driver's off-only-for-zero rule, and the strict-reference switch a
// baseline build suppresses on its thread.
TEST(CombinedEquivalence, DriverSwitchRules) {
  constexpr const char* kName = "QUENLOR_FORCE_ALL_L2P";
  for (const auto& [value, on] : std::vector<std::pair<const char*, bool>>{
           {"1", true}, {"yes", true}, {" on ", true}, {"", false}, {" 0 ", false}, {"FALSE", false}, {"\t", false}}) {
    ScopedEnv env(kName, value);
    EXPECT_EQ(L2pSettings::read().force_all_l2p, on) << '"' << value << '"';
  }
  {
    ScopedEnv unset(kName, std::nullopt);
    EXPECT_FALSE(L2pSettings::read().force_all_l2p);
  }
  ScopedEnv strict("QUENLOR_L2P_TERMINAL_INTERCHANGEABILITY_STRICT_REFERENCE", "1");
  EXPECT_TRUE(l2p_terminal_interchangeability_strict_reference_enabled());
  {
    TerminalInterchangeabilityStrictReferenceSuppress outer;
    TerminalInterchangeabilityStrictReferenceSuppress inner;
    EXPECT_FALSE(l2p_terminal_interchangeability_strict_reference_enabled());
  }
  EXPECT_TRUE(l2p_terminal_interchangeability_strict_reference_enabled());
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The vocabulary analysis's factor state refinement: its answer narrows the
// states (each position once, first occurrence first); no answer or a
// position past the states stops.
TEST(NfaRoadAccelerations, FactorStateRefinementAnswers) {
  ScopedEnv ratio("QUENLOR_VOCAB_FIRST_TRANSITION_FACTOR_MAX_WORK_RATIO", "1");
  ScopedEnv profile("QUENLOR_PROFILE_COMPILE", "");
  std::size_t fixtures = 0;
  for (std::uint32_t seed = 0; seed < 20; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const RandomTerminalGrammar g = random_terminal_grammar(seed, false);
    const lexer::Tokenizer tk = naive_test_tokenizer(g.exprs, false);
    const TokenizerView view = FlatDfa::from_tokenizer(tk);
    if (view.states.size() < 3) continue;
    std::vector<std::uint64_t> states(view.states.size());
    for (std::uint64_t s = 0; s < states.size(); ++s) states[s] = s;
    std::vector<std::string> tokens;
    const vocab::Vocab vocab = random_token_vocab(seed, 40);
    for (std::size_t k = 0; k < vocab.entries().size(); ++k) tokens.emplace_back(vocab.entries().bytes_at(k));
    std::size_t calls = 0;
    const auto run = [&](std::vector<std::uint32_t> answer) {
      vocab_equiv::VocabEquivalenceInput vin;
      vin.view = &view;
      vin.tokens = tokens;
      vin.analysed_states = states;
      vin.disallowed = &g.disallowed;
      vin.factoring_mode = 2;
      vin.factor_state_refinement = [&](std::span<const std::uint32_t> picked) {
        ++calls;
        EXPECT_FALSE(picked.empty());
        return answer;
      };
      return captured([&] { vocab_equiv::find_vocab_equivalence_classes_with_group_filter_profiled_impl(vin); });
    };
    const std::string text = run({2, 0, 2});
    if (calls == 0) continue;  // no plan: nothing to narrow
    ++fixtures;
    EXPECT_TRUE(contains(text, "[vocab_factor_state_refinement] selected=true input_states=" +
                              std::to_string(states.size()) + " authority_states=2 "))
        << text;
    const auto stops = [&](std::vector<std::uint32_t> answer, const std::string& message) {
      try {
        run(std::move(answer));
        ADD_FAILURE() << "expected a stop: " << message;
      } catch (const InternalInvariantViolation& e) {
        EXPECT_TRUE(contains(e.what(), message)) << e.what();
      }
    };
    stops({}, "factor state refinement returned no authority states");
    const auto n = static_cast<std::uint32_t>(states.size());
    stops({0, n}, "factor state authority position " + std::to_string(n) + " exceeds input state count " +
                      std::to_string(n));
  }
  EXPECT_GT(fixtures, 3u);
}

// The profile lines of the NFA road's analysis of a random grammar with
// epsilon moves, 14 tokens, under partition `label`.
std::string nfa_road_lines(std::uint32_t seed, const char* label) {
  const RandomTerminalGrammar g = random_terminal_grammar(seed, seed % 3 == 0);
  const lexer::Tokenizer tk = naive_test_tokenizer(g.exprs, true);
  const vocab::Vocab vocab = random_token_vocab(seed, 14);
  const std::vector<std::uint8_t> mask(g.num_terminals(), 1);
  ScopedEnv profile("QUENLOR_PROFILE_L2P_TIMING", "");
  return captured([&] { analyze_equivalences_with_group_filter(request_for(tk, vocab, g, mask, label)); });
}

// Staged refinement where its switch names the label (trimmed, "1" or the
// label exactly): the strict reference prints its agreement.
TEST(NfaRoadAccelerations, StagedRefinementLines) {
  ScopedEnv ratio("QUENLOR_VOCAB_FIRST_TRANSITION_FACTOR_MAX_WORK_RATIO", "1");
  ScopedEnv strict("QUENLOR_STAGED_VOCAB_STATE_REFINEMENT_STRICT_REFERENCE", "1");
  std::size_t selected = 0;
  for (std::uint32_t seed = 0; seed < 20; ++seed) {
    for (const char* value : {" p0 ", "p1", "P0"}) {
      ScopedEnv on("QUENLOR_STAGED_VOCAB_STATE_REFINEMENT", value);
      const std::string text = nfa_road_lines(seed, "p0");
      const bool named = std::string_view(value) == " p0 ";
      EXPECT_EQ(contains(text, "[staged_vocab_state_refinement] partition=p0 "), named) << value << "\n" << text;
      if (!named) continue;
      EXPECT_TRUE(contains(text, "[staged_vocab_state_refinement_strict_reference] partition=p0 exact_classes=")) << text;
      EXPECT_TRUE(contains(text, " differs=false")) << text;
      selected += contains(text, "[staged_vocab_state_refinement] partition=p0 selected=true ");
    }
  }
  EXPECT_GT(selected, 3u);
}

// Unset, the staged refinement runs where the vocabulary-first road reads
// every representative, and the maps are those of the road forced either
// way, with or without every first-transition plan taken; a set switch that
// names no label keeps it off.
TEST(NfaRoadAccelerations, StagedRefinementGateKeepsTheMaps) {
  std::size_t gated = 0, planned = 0, always_planned = 0;
  for (const char* ratio : {"", "1"}) {
    test_support::ScopedEnvs env;
    if (*ratio != '\0') env.set("QUENLOR_VOCAB_FIRST_TRANSITION_FACTOR_MAX_WORK_RATIO", ratio);
    for (std::uint32_t seed = 0; seed < 30; ++seed) {
      SCOPED_TRACE(std::string("ratio '") + ratio + "' seed " + std::to_string(seed));
      const RandomTerminalGrammar g = random_terminal_grammar(seed, seed % 3 == 0);
      const lexer::Tokenizer tk = naive_test_tokenizer(g.exprs, true);
      const vocab::Vocab vocab = random_token_vocab(seed, 14 + seed % 5 * 6);
      std::vector<std::uint8_t> mask(g.num_terminals(), 1);
      if (seed % 4 == 1) mask[0] = 0;
      const AnalysisRequest r = request_for(tk, vocab, g, mask, "p0");
      const auto run = [&](const char* value, std::string* lines = nullptr, const char* plan_min_states = nullptr) {
        test_support::ScopedEnvs on;
        on.set("QUENLOR_STAGED_VOCAB_STATE_REFINEMENT", value);
        on.set("QUENLOR_STAGED_VOCAB_PLAN_MIN_STATES", plan_min_states);
        on.set("QUENLOR_PROFILE_L2P_TIMING", "");
        std::optional<CombinedEquivalenceAnalysis> a;
        const std::string text = captured([&] { a = analyze_equivalences_with_group_filter(r); });
        if (lines != nullptr) *lines = text;
        return std::move(*a);
      };
      std::string gate_lines, off_lines;
      const CombinedEquivalenceAnalysis gate = run(nullptr, &gate_lines);
      const CombinedEquivalenceAnalysis off = run("0", &off_lines);
      std::string planned_lines;
      for (const CombinedEquivalenceAnalysis& other : {gate, run("1"), run(nullptr, &planned_lines, "0")}) {
        EXPECT_EQ(other.id_map.tokenizer_states, off.id_map.tokenizer_states);
        EXPECT_EQ(other.id_map.vocab_tokens, off.id_map.vocab_tokens);
      }
      EXPECT_FALSE(contains(off_lines, "[staged_vocab_state_refinement] ")) << off_lines;
      gated += contains(gate_lines, "[staged_vocab_state_refinement] partition=p0 ");
      planned += contains(gate_lines, "[staged_vocab_state_refinement] partition=p0 selected=true ");
      always_planned += contains(planned_lines, "[staged_vocab_state_refinement] partition=p0 selected=true ");
    }
  }
  EXPECT_GT(gated, 20u);
  EXPECT_GT(planned, 3u);
  EXPECT_GT(always_planned, planned);
}

// First-byte factoring where its switch selects the label: the strict
// reference prints its agreement, the selection line its figures; other
// labels never factor.
TEST(NfaRoadAccelerations, FirstByteFactoringLines) {
  ScopedEnv on("QUENLOR_ENABLE_L2P_FIRST_BYTE_VOCAB_FACTOR", "p0");
  ScopedEnv strict("QUENLOR_L2P_FIRST_BYTE_VOCAB_FACTOR_STRICT_REFERENCE", " p0 ");
  std::size_t selected = 0;
  for (std::uint32_t seed = 0; seed < 20; ++seed) {
    const std::string text = nfa_road_lines(seed, "p0");
    if (!contains(text, "[l2p_first_byte_vocab_factor_selected] partition=p0 tokens=")) continue;
    ++selected;
    EXPECT_TRUE(contains(text, "[l2p_first_byte_vocab_factor_strict_reference] partition=p0 exact_classes=")) << text;
    EXPECT_TRUE(contains(text, " differs=false")) << text;
    EXPECT_FALSE(contains(nfa_road_lines(seed, "p1"), "l2p_first_byte_vocab_factor"));
  }
  EXPECT_GT(selected, 3u);
}

}  // namespace
}  // namespace quenlor::terminal_dwa::equivalence_analysis
