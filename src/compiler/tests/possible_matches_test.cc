// Possible matches against a brute-force reference: for every query state
// and token, the demanded terminals that reading the token's bytes from the
// state's closure can accept after one byte or more. Every road, every
// equivalence mode and both result builders must give exactly that.
#include "compiler/possible_matches/possible_matches.h"

#include <gtest/gtest.h>
#include <oneapi/tbb/task_arena.h>

#include <map>
#include <random>
#include <set>

#include "compiler/possible_matches/collector.h"
#include "compiler/possible_matches/partition_vocab.h"
#include "compiler/possible_matches/result_builder.h"
#include "quenlor/invariant/testing/violation_text.h"
#include "quenlor/vocab/content_digest.h"
#include "quenlor/invariant/invariant.h"
#include "test_env.h"

namespace quenlor::compiler::possible_matches {
namespace {

using testing::ScopedEnv;
using base::BitSet;
using lexer::DFA;
using lexer::Tokenizer;
constexpr std::uint32_t kNone = 0xFFFFFFFFu;

enum class Shape { plain, epsilon, dispatch, dispatch_epsilon };

// Random tokenizers over bytes a..d: plain DFAs, DFAs with epsilon edges,
// and a start state whose epsilon edges dispatch into roots whose
// components read bytes only (scalar dispatch) or have epsilon edges too.
Tokenizer random_tokenizer(std::mt19937& rng, Shape shape, std::uint32_t terminals) {
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  const auto n = static_cast<std::uint32_t>(pick(3, 8));
  DFA dfa(n);
  dfa.ensure_group_capacity(terminals);
  const bool dispatch = shape == Shape::dispatch || shape == Shape::dispatch_epsilon;
  const std::uint32_t first = dispatch ? 1 : 0;
  for (std::uint32_t s = first; s < n; ++s) {
    for (char c : {'a', 'b', 'c', 'd'}) {
      if (pick(0, 3) != 0) dfa.add_transition(s, static_cast<std::uint8_t>(c), static_cast<std::uint32_t>(pick(first, n - 1)));
    }
    std::vector<std::uint32_t> accepts;
    for (std::uint32_t t = 0; t < terminals; ++t) {
      if (pick(0, 3) == 0) accepts.push_back(t);
    }
    dfa.overwrite_state_metadata(s, BitSet::from_sparse_u32(terminals, accepts), BitSet(terminals));
  }
  if (shape == Shape::epsilon) {
    for (int k = pick(1, 3); k > 0; --k) {
      dfa.add_epsilon_transition(static_cast<std::uint32_t>(pick(0, n - 1)), static_cast<std::uint32_t>(pick(0, n - 1)));
    }
  }
  if (dispatch) {
    for (std::uint32_t r = 1; r < std::min<std::uint32_t>(n, 4); ++r) dfa.add_epsilon_transition(0, r);
  }
  if (shape == Shape::dispatch_epsilon) {
    dfa.add_epsilon_transition(static_cast<std::uint32_t>(pick(1, n - 1)), static_cast<std::uint32_t>(pick(1, n - 1)));
  }
  dfa.recompute_possible_futures();
  return Tokenizer::from_parts(std::move(dfa), terminals, nullptr);
}

// A bounded repeat: state i reads a, b or c into i + 1; terminal 0 is
// matched from state 3 on, terminal 1 only by the last state. Tokens shorter
// than the distance to the end read alike from many counters.
Tokenizer counter_tokenizer(std::uint32_t n) {
  DFA dfa(n);
  dfa.ensure_group_capacity(2);
  for (std::uint32_t s = 0; s < n; ++s) {
    if (s + 1 < n) {
      for (char c : {'a', 'b', 'c'}) dfa.add_transition(s, static_cast<std::uint8_t>(c), s + 1);
    }
    std::vector<std::uint32_t> accepts;
    if (s >= 3) accepts.push_back(0);
    if (s + 1 == n) accepts.push_back(1);
    dfa.overwrite_state_metadata(s, BitSet::from_sparse_u32(2, accepts), BitSet(2));
  }
  dfa.recompute_possible_futures();
  return Tokenizer::from_parts(std::move(dfa), 2, nullptr);
}

// Gapped ids, one jump above 65,536, some ids sharing bytes.
vocab::Vocab random_vocab(std::mt19937& rng, int count, int letters = 3) {
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  std::vector<std::pair<vocab::TokenId, std::string>> pairs;
  std::uint32_t id = 0;
  std::vector<std::string> seen;
  for (int i = 0; i < count; ++i) {
    id += static_cast<std::uint32_t>(pick(1, 3));
    if (id < 65536 && pick(0, 20) == 0) id += 70000;
    std::string bytes;
    if (!seen.empty() && pick(0, 8) == 0) {
      bytes = seen[static_cast<std::size_t>(pick(0, static_cast<int>(seen.size()) - 1))];
    } else {
      for (int k = pick(1, 5); k > 0; --k) bytes.push_back(static_cast<char>('a' + pick(0, letters - 1)));
    }
    seen.push_back(bytes);
    pairs.emplace_back(id, bytes);
  }
  return vocab::Vocab::create(std::move(pairs));
}

std::set<std::uint32_t> brute(const Tokenizer& tokenizer, std::uint32_t state, std::string_view bytes) {
  std::set<std::uint32_t> out;
  lexer::StateList cur = tokenizer.epsilon_closure_states(std::span<const std::uint32_t>(&state, 1));
  for (char c : bytes) {
    cur = tokenizer.step_all(cur, static_cast<std::uint8_t>(c));
    if (cur.empty()) break;
    for (std::uint32_t s : cur) {
      for (std::uint32_t t : tokenizer.matched_terminals_slice(s)) out.insert(t);
    }
  }
  return out;
}

// The result must equal the reference on every (state, token, terminal).
void expect_matches_brute(const Tokenizer& tokenizer, const vocab::Vocab& vocab,
                          const ConstraintPossibleMatchesComputation& got, const std::string& label) {
  const DelayedTerminalDemand demand = delayed_terminal_demand(tokenizer);
  const auto& states = got.possible_matches.id_map.tokenizer_states.original_to_internal;
  const auto& tokens = got.possible_matches.id_map.vocab_tokens.original_to_internal;
  ASSERT_TRUE(got.has_possible_matches) << label;
  for (const auto& [t, w] : got.possible_matches.artifact) EXPECT_TRUE(demand.terminals.contains(t)) << label;
  // Per terminal and state class, the class's token set.
  std::map<std::pair<std::uint64_t, std::uint32_t>, weight::SharedTokenSet> sets;
  for (const auto& [t, w] : got.possible_matches.artifact) {
    for (std::uint32_t c = 0; c < got.possible_matches.id_map.num_tsids(); ++c) sets[{t, c}] = w.shared_tokens_for_tsid(c);
  }
  for (std::uint32_t s = 0; s < tokenizer.num_states(); ++s) {
    const std::uint32_t c = s < states.size() ? states[s] : kNone;
    ASSERT_EQ(c != kNone, demand.query[s]) << label << " state " << s;
    if (c == kNone) continue;
    vocab.for_each([&](vocab::TokenId id, std::string_view bytes) {
      ASSERT_LT(id, tokens.size()) << label;
      const std::uint32_t k = tokens[id];
      ASSERT_NE(k, kNone) << label << " id " << id;
      const std::set<std::uint32_t> want = brute(tokenizer, s, bytes);
      for (std::uint64_t t : demand.terminals.iter_ones()) {
        const auto it = sets.find({t, c});
        const bool has = it != sets.end() && it->second && it->second->contains(k);
        EXPECT_EQ(has, want.contains(static_cast<std::uint32_t>(t)))
            << label << " state " << s << " token " << id << " '" << bytes << "' terminal " << t;
      }
    });
  }
}

// Bytes that lead every state to the same place share a class.
std::vector<std::uint8_t> byte_classes_of(const Tokenizer& tokenizer) {
  std::map<std::vector<std::uint32_t>, std::uint8_t> ids;
  std::vector<std::uint8_t> out(256);
  for (int b = 0; b < 256; ++b) {
    std::vector<std::uint32_t> column;
    for (std::uint32_t s = 0; s < tokenizer.num_states(); ++s) {
      column.push_back(tokenizer.get_transition(s, static_cast<std::uint8_t>(b)));
    }
    out[b] = ids.try_emplace(column, static_cast<std::uint8_t>(ids.size())).first->second;
  }
  return out;
}

const char* shape_name(Shape shape) {
  const char* names[] = {"plain", "epsilon", "dispatch", "dispatch_epsilon"};
  return names[static_cast<int>(shape)];
}

// Every road on one tokenizer and vocabulary, then the entry under each
// equivalence mode.
void check_all_roads(const Tokenizer& tokenizer, const vocab::Vocab& vocab, const std::string& base) {
  const bool raw_walk = !tokenizer.has_epsilon_transitions() || tokenizer.has_scalar_deterministic_dispatch();
  auto [artifacts, profile] = runtime::artifact::get_ordered_vocab_trie_artifacts_for_vocab(vocab);
  for (PmStrategy road : {PmStrategy::batched_demand, PmStrategy::nfa_powerset, PmStrategy::sparse_root,
                          PmStrategy::general}) {
    if (!raw_walk && (road == PmStrategy::batched_demand || road == PmStrategy::general)) continue;
    if (delayed_terminal_demand(tokenizer).terminals.is_empty()) continue;
    // The powerset view is walked by the grouped walk (checked against
    // the collector in strict mode, with and without future pruning) or
    // by the collector.
    struct ViewSetting {
      const char* batched;
      const char* prune;
      const char* strict;
    };
    const bool powerset = road == PmStrategy::nfa_powerset;
    for (const ViewSetting& v : {ViewSetting{nullptr, nullptr, "1"}, ViewSetting{"TRUE ", "no", "1"},
                                 ViewSetting{"0", nullptr, nullptr}}) {
      ScopedEnv batched("QUENLOR_PM_POWERSET_BATCHED_DEMAND", v.batched);
      ScopedEnv prune("QUENLOR_PM_POWERSET_FUTURE_DEMAND_PRUNE", v.prune);
      ScopedEnv strict("QUENLOR_PM_POWERSET_BATCHED_STRICT_REFERENCE", v.strict);
      ConstraintPossibleMatchesComputation got;
      // Byte classes let the view step one byte per class.
      const ByteClasses classes = powerset && v.strict == nullptr ? ByteClasses(byte_classes_of(tokenizer)) : std::nullopt;
      compute_constraint_possible_matches_with_artifacts(got, tokenizer, vocab.size(), artifacts, profile,
                                                         std::nullopt, classes, PossibleMatchesSettings::read(), road);
      expect_matches_brute(tokenizer, vocab, got,
                           base + " " + pm_strategy_name(road) + " view batched=" + (v.batched ? v.batched : "-"));
      if (!powerset) break;
    }
  }
  for (const char* equiv : {static_cast<const char*>(nullptr), "1"}) {
    for (const char* naive : {static_cast<const char*>(nullptr), "true"}) {
      ScopedEnv e("QUENLOR_PM_VOCAB_EQUIV", equiv);
      ScopedEnv n("QUENLOR_PM_VOCAB_EQUIV_NAIVE", naive);
      // The label-sweep builder on one combination.
      ScopedEnv legacy("QUENLOR_PM_USE_LEGACY_PMV", equiv != nullptr && naive != nullptr ? "TRUE" : nullptr);
      const ConstraintPossibleMatchesComputation got =
          compute_constraint_possible_matches_for_vocab_impl(tokenizer, vocab, false, std::nullopt, PossibleMatchesSettings::read());
      if (delayed_terminal_demand(tokenizer).terminals.is_empty()) {
        EXPECT_TRUE(got.has_possible_matches);
        EXPECT_TRUE(got.possible_matches.artifact.empty());
        continue;
      }
      expect_matches_brute(tokenizer, vocab, got,
                           base + " equiv=" + (equiv ? equiv : "-") + " naive=" + (naive ? naive : "-"));
    }
  }
  // The fast mode's driver observes more than the walk: each of its classes
  // lies inside one walk class, and equal bytes share a class.
  if (!tokenizer.has_epsilon_transitions()) {
    const auto [walk, walk_mode] = compute_pm_vocab_equivalence_map(tokenizer, artifacts, true);
    const auto [fast, mode] = compute_pm_vocab_equivalence_map(tokenizer, artifacts, false);
    EXPECT_EQ(mode, PmVocabEquivMode::fast) << base;
    for (const std::vector<std::uint32_t>& ids : fast.internal_to_originals) {
      for (std::uint32_t id : ids) {
        EXPECT_EQ(walk.original_to_internal[id], walk.original_to_internal[ids.front()]) << base << " id " << id;
        EXPECT_EQ(fast.original_to_internal[id], fast.original_to_internal[ids.front()]) << base;
      }
    }
  }
}

TEST(PossibleMatches, EveryRoadAndEquivalenceModeMatchesBruteForce) {
  ScopedEnv validate("QUENLOR_VALIDATE_GROUP_PMV", "1");
  std::mt19937 rng(74);
  for (int round = 0; round < 80; ++round) {
    const Shape shape = static_cast<Shape>(round % 4);
    const Tokenizer tokenizer = random_tokenizer(rng, shape, 2 + round % 4);
    const vocab::Vocab vocab = random_vocab(rng, 10 + round);
    check_all_roads(tokenizer, vocab, std::string(shape_name(shape)) + " round " + std::to_string(round));
  }
  // Wide demand masks (more than 128 terminals) and a 32k vocabulary.
  for (int round = 0; round < 3; ++round) {
    const Shape shape = static_cast<Shape>(round);
    check_all_roads(random_tokenizer(rng, shape, 140), random_vocab(rng, 60),
                    std::string(shape_name(shape)) + " wide " + std::to_string(round));
  }
  // Counters that short tokens cannot tell apart share their walks.
  for (std::uint32_t n : {4u, 9u, 20u}) check_all_roads(counter_tokenizer(n), random_vocab(rng, 40), "counter");
  for (int round = 0; round < 2; ++round) {
    const Shape shape = round == 0 ? Shape::plain : Shape::dispatch;
    check_all_roads(random_tokenizer(rng, shape, 4), random_vocab(rng, 32000),
                    std::string(shape_name(shape)) + " 32k " + std::to_string(round));
  }
}

// The sparse root's classes as running every token of the tree from each
// root's closure gives them: each root's canonical map, classes numbered in
// order of first sight over the roots.
ClassAssignment reference_sparse_root(const Tokenizer& tokenizer, const std::vector<std::uint32_t>& roots,
                                      const vocab::VocabPrefixTree& tree) {
  std::vector<std::pair<std::uint32_t, std::string>> entries;
  std::vector<const vocab::VocabPrefixTreeNode*> stack{&tree.root};
  while (!stack.empty()) {
    const vocab::VocabPrefixTreeNode* node = stack.back();
    stack.pop_back();
    if (node->has_token) entries.emplace_back(static_cast<std::uint32_t>(node->token_id), node->prefix);
    for (const vocab::VocabPrefixTreeNode& child : node->children) stack.push_back(&child);
  }
  ClassAssignment out;
  out.state_classes.assign(tokenizer.num_states(), kNone);
  for (std::uint32_t q : roots) {
    const lexer::StateList start = tokenizer.epsilon_closure_states(std::span<const std::uint32_t>(&q, 1));
    std::map<std::uint32_t, std::vector<RankRange>> ranks;
    auto credit = [&](const lexer::StateList& states, std::uint32_t id) {
      for (std::uint32_t s : states) {
        for (std::uint32_t t : tokenizer.matched_terminals_slice(s)) ranks[t].push_back({id, id});
      }
    };
    for (const auto& [id, bytes] : entries) {
      if (bytes.empty()) credit(start, id);
      lexer::StateList cur = start;
      for (char c : bytes) {
        cur = tokenizer.step_all(cur, static_cast<std::uint8_t>(c));
        if (cur.empty()) break;
        credit(cur, id);
      }
    }
    const IntervalMap map = canonical_interval_map({ranks.begin(), ranks.end()});
    std::uint32_t c = 0;
    while (c < out.class_maps.size() && *out.class_maps[c] != *map) ++c;
    if (c == out.class_maps.size()) out.class_maps.push_back(map);
    out.state_classes[q] = c;
  }
  return out;
}

TEST(PossibleMatches, SparseRootClassesEqualTokenByTokenReference) {
  std::mt19937 rng(128);
  auto check = [&](const Tokenizer& tokenizer, const vocab::Vocab& vocab, const std::string& label) {
    const DelayedTerminalDemand demand = delayed_terminal_demand(tokenizer);
    auto [artifacts, profile] = runtime::artifact::get_ordered_vocab_trie_artifacts_for_vocab(vocab);
    const std::vector<std::uint32_t> roots = pm_query_states(tokenizer, demand);
    const ClassAssignment want = reference_sparse_root(tokenizer, roots, artifacts.prefix_tree());
    // With the classes of each node's height and with the root's alone.
    for (const bool height_classes : {true, false}) {
      std::optional<ScopedEnv> off;
      if (!height_classes) off.emplace("QUENLOR_DISABLE_PM_HEIGHT_CLASSES", "");
      const std::optional<ClassAssignment> got =
          run_pm_strategy(tokenizer, demand, roots, artifacts.prefix_tree(), PmStrategy::sparse_root, std::nullopt,
                          PossibleMatchesSettings::read());
      ASSERT_TRUE(got) << label;
      EXPECT_EQ(got->state_classes, want.state_classes) << label << " " << height_classes;
      ASSERT_EQ(got->class_maps.size(), want.class_maps.size()) << label;
      for (std::size_t c = 0; c < want.class_maps.size(); ++c) {
        EXPECT_EQ(*got->class_maps[c], *want.class_maps[c]) << label << " " << height_classes;
      }
    }
  };
  for (int round = 0; round < 60; ++round) {
    const Shape shape = static_cast<Shape>(round % 4);
    check(random_tokenizer(rng, shape, 2 + round % 5), random_vocab(rng, 20 + 3 * round, 3 + round % 2),
          std::string(shape_name(shape)) + " round " + std::to_string(round));
  }
  // Counters that short tokens read alike share their walks.
  for (std::uint32_t n : {4u, 12u, 40u}) check(counter_tokenizer(n), random_vocab(rng, 200), "counter");
}

IntervalMap map_of(std::vector<TerminalRangeGroup> groups) {
  return std::make_shared<const std::vector<TerminalRangeGroup>>(std::move(groups));
}

void expect_same_classes(const ClassAssignment& got, const ClassAssignment& want, const std::string& label) {
  EXPECT_EQ(got.state_classes, want.state_classes) << label;
  ASSERT_EQ(got.class_maps.size(), want.class_maps.size()) << label;
  for (std::size_t c = 0; c < want.class_maps.size(); ++c) EXPECT_EQ(*got.class_maps[c], *want.class_maps[c]) << label;
}

// Every road reads the mask trie's arrays as it reads the prefix tree: the
// same classes and maps, on vocabularies with an empty string, bytes 0x00
// and 0xFF, labels past the trie's 65,535-byte pieces (split into chains)
// and none at all; the powerset view under its batched, pruned and
// collector settings.
TEST(PossibleMatches, MaskTrieWalkEqualsPrefixTreeWalk) {
  std::mt19937 rng(2026);
  const std::string longest(140'000, 'a');
  std::vector<vocab::Vocab> vocabs;
  vocabs.push_back(vocab::Vocab::create({}));
  vocabs.push_back(vocab::Vocab::create({{0, ""}}));
  vocabs.push_back(vocab::Vocab::create(
      {{0, ""}, {1, std::string("\0a", 2)}, {2, "\xff"}, {3, "a\xff"}, {5, "ab"}, {6, "abcd"}, {7, "b"}}));
  vocabs.push_back(vocab::Vocab::create({{0, "a"}, {1, "ab"}, {2, longest.substr(0, 70'000)}, {3, longest},
                                         {4, longest + "b"}, {5, "b" + longest.substr(0, 66'000) + "c"}}));
  for (int k = 0; k < 6; ++k) vocabs.push_back(random_vocab(rng, 15 + 40 * k, 3 + k % 2));
  vocabs.push_back(random_vocab(rng, 5000));
  int round = 0;
  for (const vocab::Vocab& vocab : vocabs) {
    auto [artifacts, profile] = runtime::artifact::get_ordered_vocab_trie_artifacts_for_vocab(vocab);
    const runtime::artifact::SharedDynamicMaskVocab prepared = runtime::artifact::prepared_runtime_dynamic_vocab(artifacts);
    const MaskTrieWalk trie{*prepared->trie(), [&]() -> const vocab::VocabPrefixTree& { return artifacts.prefix_tree(); }};
    for (int t = 0; t < 8; ++t, ++round) {
      const Shape shape = static_cast<Shape>(round % 4);
      const Tokenizer tokenizer = t < 7 ? random_tokenizer(rng, shape, 2 + round % 5) : counter_tokenizer(9 + t);
      const DelayedTerminalDemand demand = delayed_terminal_demand(tokenizer);
      if (demand.terminals.is_empty()) continue;
      const std::vector<std::uint32_t> roots = pm_query_states(tokenizer, demand);
      const bool raw_walk = !tokenizer.has_epsilon_transitions() || tokenizer.has_scalar_deterministic_dispatch();
      for (const PmStrategy road : {PmStrategy::batched_demand, PmStrategy::nfa_powerset, PmStrategy::sparse_root,
                                    PmStrategy::general}) {
        if (!raw_walk && (road == PmStrategy::batched_demand || road == PmStrategy::general)) continue;
        for (const char* batched : {static_cast<const char*>(nullptr), "0"}) {
          for (const char* prune : {static_cast<const char*>(nullptr), "0"}) {
            ScopedEnv b("QUENLOR_PM_POWERSET_BATCHED_DEMAND", batched);
            ScopedEnv p("QUENLOR_PM_POWERSET_FUTURE_DEMAND_PRUNE", prune);
            const PossibleMatchesSettings settings = PossibleMatchesSettings::read();
            const std::string label = std::string(shape_name(shape)) + " round " + std::to_string(round) + " " +
                                      pm_strategy_name(road) + (batched ? " unbatched" : "") + (prune ? " unpruned" : "");
            const std::optional<ClassAssignment> want =
                run_pm_strategy(tokenizer, demand, roots, artifacts.prefix_tree(), road, std::nullopt, settings);
            const std::optional<ClassAssignment> got =
                run_pm_strategy(tokenizer, demand, roots, trie, road, std::nullopt, settings);
            ASSERT_EQ(got.has_value(), want.has_value()) << label;
            if (want) expect_same_classes(*got, *want, label);
            expect_same_classes(
                collect_possible_match_classes(tokenizer, demand, trie, road, std::nullopt, settings),
                collect_possible_match_classes(tokenizer, demand, artifacts.prefix_tree(), road, std::nullopt, settings),
                label + " collected");
            if (road != PmStrategy::nfa_powerset) break;
          }
          if (road != PmStrategy::nfa_powerset) break;
        }
      }
    }
  }
}

TEST(PossibleMatches, ResultBuilderCases) {
  const TokenGroups three = {{0}, {1, 4}, {2}};
  struct Case {
    const char* name;
    std::vector<IntervalMap> maps;
    std::vector<std::uint32_t> states;
    TokenGroups groups;
    std::uint64_t vocab_size;
    std::vector<std::uint32_t> want_original_to_internal;
    std::size_t want_weights;
  };
  const Case cases[] = {
      {"no ranks", {map_of({{{1}, {{0, 3}}}})}, {0}, {}, 3, {kNone, kNone, kNone}, 0},
      {"no used class", {map_of({{{1}, {{0, 3}}}})}, {kNone}, three, 5, {0, 0, 0, kNone, 0}, 0},
      // Ranks 0..2 answer A, B, A.
      {"A B A", {map_of({{{1}, {{0, 0}, {2, 2}}}, {{2}, {{1, 1}}}})}, {0}, three, 5, {0, 1, 0, kNone, 1}, 2},
      // A range starting past the last rank is ignored; one ending past it
      // is cut.
      {"ranges past the end", {map_of({{{1}, {{1, 90}}}, {{2}, {{7, 9}}}})}, {0}, three, 5, {0, 1, 1, kNone, 1}, 1},
      // Two groups of one class give rank 1 the label once.
      {"overlapping groups", {map_of({{{1}, {{0, 1}}}, {{1, 2}, {{1, 2}}}})}, {0, 0}, three, 5, {0, 1, 1, kNone, 1}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PossibleMatchBuild got = build_possible_match_vocab_and_weights_from_interval_maps(c.maps, c.states, c.groups,
                                                                                            c.vocab_size, PossibleMatchesSettings::read());
    EXPECT_EQ(got.vocab.original_to_internal, c.want_original_to_internal);
    EXPECT_EQ(got.weights.size(), c.want_weights);
    validate_group_pmv_outputs(got, build_legacy_possible_match_vocab_and_weights_from_interval_maps(
                                        c.maps, c.states, c.groups, c.vocab_size));
    // The id -> rank array gives the same build; one of another length is
    // not read.
    std::vector<std::uint32_t> ranks(c.vocab_size, kNone);
    for (std::size_t r = 0; r < c.groups.size(); ++r) {
      for (std::uint32_t id : c.groups[r]) {
        if (id < ranks.size()) ranks[id] = static_cast<std::uint32_t>(r);
      }
    }
    const auto settings = PossibleMatchesSettings::read();
    validate_group_pmv_outputs(build_possible_match_vocab_and_weights_from_interval_maps(
                                   c.maps, c.states, c.groups, c.vocab_size, settings, ranks),
                               got);
    ranks.push_back(0);
    validate_group_pmv_outputs(build_possible_match_vocab_and_weights_from_interval_maps(
                                   c.maps, c.states, c.groups, c.vocab_size, settings, ranks),
                               got);
  }
  // The cross-check names the first difference.
  {
    const std::vector<IntervalMap> maps = {map_of({{{1}, {{0, 0}, {2, 2}}}, {{2}, {{1, 1}}}})};
    const PossibleMatchBuild a = build_possible_match_vocab_and_weights_from_interval_maps(maps, {0}, three, 5, PossibleMatchesSettings::read());
    PossibleMatchBuild b = a;
    b.vocab.original_to_internal[4] = 0;
    const std::string thrown = test_support::violation_text([&] { validate_group_pmv_outputs(a, b); });
    EXPECT_NE(thrown.find("group PMV validation failed: original_to_internal mismatch at Some((4, 1, 0))"),
              std::string::npos)
        << thrown;
    b = a;
    b.weights.erase(2);
    EXPECT_THROW(validate_group_pmv_outputs(a, b), InternalInvariantViolation);
  }
  // 128 internal tokens take the bitmask path, 129 the list path (the
  // legacy builder always takes the list path): same weights.
  for (std::uint32_t tokens : {128u, 129u}) {
    TokenGroups::Builder built;
    std::vector<TerminalRangeGroup> map;
    for (std::uint32_t r = 0; r < tokens; ++r) {
      built.push_back(std::vector<std::uint32_t>{r});
      std::vector<std::uint32_t> terminals;
      for (std::uint32_t b = 0; b < 8; ++b) {
        if ((r >> b) & 1) terminals.push_back(b);
      }
      if (!terminals.empty()) map.push_back({terminals, {{r, r}}});
    }
    const std::vector<IntervalMap> maps = {map_of(map)};
    const TokenGroups groups = std::move(built).finish();
    const PossibleMatchBuild got = build_possible_match_vocab_and_weights_from_interval_maps(maps, {0}, groups, tokens, PossibleMatchesSettings::read());
    EXPECT_EQ(got.vocab.internal_to_originals.size(), tokens);
    validate_group_pmv_outputs(
        got, build_legacy_possible_match_vocab_and_weights_from_interval_maps(maps, {0}, groups, tokens));
  }
}

// A plain tokenizer: 0 -a-> 1 accepting `t`, 1 -a-> 1; 0 -b-> 2 accepting
// nothing. Terminal `t` is demanded (state 1 matches and continues it).
Tokenizer two_way(std::uint32_t terminals, std::uint32_t t) {
  DFA dfa(3);
  dfa.ensure_group_capacity(terminals);
  dfa.add_transition(0, 'a', 1);
  dfa.add_transition(1, 'a', 1);
  dfa.add_transition(0, 'b', 2);
  dfa.overwrite_state_metadata(1, BitSet::from_sparse_u32(terminals, std::vector<std::uint32_t>{t}), BitSet(terminals));
  dfa.recompute_possible_futures();
  return Tokenizer::from_parts(std::move(dfa), terminals, nullptr);
}

TEST(PossibleMatches, EntryCases) {
  const vocab::Vocab vocab = vocab::Vocab::create({{0, "a"}, {3, "b"}, {5, "a"}, {6, "ab"}});
  {
    // Nothing demanded: the empty completion whatever the switches say.
    DFA dfa(2);
    dfa.ensure_group_capacity(1);
    dfa.add_transition(0, 'a', 1);
    dfa.overwrite_state_metadata(1, BitSet::from_sparse_u32(1, std::vector<std::uint32_t>{0}), BitSet(1));
    dfa.recompute_possible_futures();
    const Tokenizer none = Tokenizer::from_parts(std::move(dfa), 1, nullptr);
    ScopedEnv e("QUENLOR_PM_VOCAB_EQUIV", "1");
    const ConstraintPossibleMatchesComputation got =
        compute_constraint_possible_matches_for_vocab_impl(none, vocab, false, std::nullopt, PossibleMatchesSettings::read());
    EXPECT_TRUE(got.has_possible_matches);
    EXPECT_EQ(got.possible_matches.id_map.tokenizer_states.num_classes(), 0u);
    EXPECT_EQ(got.possible_matches.id_map.vocab_tokens.num_classes(), 0u);
    EXPECT_TRUE(got.possible_matches.artifact.empty());
    EXPECT_FALSE(got.strategy);
  }
  const Tokenizer tokenizer = two_way(2, 1);
  {
    const ConstraintPossibleMatchesComputation got =
        compute_constraint_possible_matches_for_vocab_impl(tokenizer, vocab, true, std::nullopt, PossibleMatchesSettings::read());
    EXPECT_FALSE(got.has_possible_matches);
    EXPECT_EQ(got.possible_matches.id_map.vocab_tokens.num_classes(), 0u);
    EXPECT_TRUE(got.possible_matches.artifact.empty());
  }
  for (const char* equiv : {static_cast<const char*>(nullptr), "", " FALSE ", "off"}) {
    ScopedEnv e("QUENLOR_PM_VOCAB_EQUIV", equiv);
    const ConstraintPossibleMatchesComputation got =
        compute_constraint_possible_matches_for_vocab_impl(tokenizer, vocab, false, std::nullopt, PossibleMatchesSettings::read());
    expect_matches_brute(tokenizer, vocab, got, equiv ? equiv : "unset");
    // Equal bytes, one internal token.
    const auto& tokens = got.possible_matches.id_map.vocab_tokens.original_to_internal;
    EXPECT_EQ(tokens[0], tokens[5]);
    EXPECT_NE(tokens[0], tokens[3]);
  }
  {
    // Tokens that differ only on terminal 129 must stay apart in every
    // equivalence mode.
    ScopedEnv e("QUENLOR_PM_VOCAB_EQUIV", "1");
    ScopedEnv n("QUENLOR_PM_VOCAB_EQUIV_NAIVE", "1");
    const Tokenizer wide = two_way(130, 129);
    const ConstraintPossibleMatchesComputation got =
        compute_constraint_possible_matches_for_vocab_impl(wide, vocab, false, std::nullopt, PossibleMatchesSettings::read());
    expect_matches_brute(wide, vocab, got, "130 terminals");
    auto [artifacts, profile] = runtime::artifact::get_ordered_vocab_trie_artifacts_for_vocab(vocab);
    const auto [map, mode] = compute_pm_vocab_equivalence_map(wide, artifacts, true);
    EXPECT_EQ(mode, PmVocabEquivMode::naive);
    EXPECT_NE(map.original_to_internal[0], map.original_to_internal[3]);
  }
}

TEST(PossibleMatches, StrategyChoice) {
  std::mt19937 rng(7);
  const Tokenizer plain = two_way(2, 1);
  const DelayedTerminalDemand demand = delayed_terminal_demand(plain);
  struct Limit {
    const char* value;
    std::uint64_t want;
  };
  for (const Limit& l : {Limit{"+20", 20}, Limit{"20 ", 16}, Limit{"", 16}, Limit{"0", 0}}) {
    ScopedEnv e("QUENLOR_PM_SPARSE_ROOT_MAX_TERMINALS", l.value);
    EXPECT_EQ(PossibleMatchesSettings::read().sparse_root_max_terminals, l.want) << l.value;
  }
  struct Case {
    const char* batched;
    const char* sparse;
    const char* max_states;
    PmStrategy want;
  };
  const Case cases[] = {
      {nullptr, nullptr, nullptr, PmStrategy::batched_demand},  // the raw walk takes the grouped road
      {"0", nullptr, nullptr, PmStrategy::sparse_root},
      {"1", nullptr, nullptr, PmStrategy::batched_demand},
      {" false", nullptr, nullptr, PmStrategy::batched_demand},  // untrimmed: not off
      {"0", "1", "0", PmStrategy::general},                   // the limit still applies
      {"0", "false", nullptr, PmStrategy::general},
      {"0", "FALSE", nullptr, PmStrategy::general},
      {"0", " false", nullptr, PmStrategy::sparse_root},  // untrimmed: not off
  };
  for (const Case& c : cases) {
    ScopedEnv b("QUENLOR_PM_BATCHED_DEMAND_COLLECT", c.batched);
    ScopedEnv s("QUENLOR_PM_SPARSE_ROOT_COLLECT", c.sparse);
    ScopedEnv m("QUENLOR_PM_SPARSE_ROOT_MAX_STATES", c.max_states);
    EXPECT_EQ(choose_pm_strategy(plain, demand, 1, PossibleMatchesSettings::read()), c.want);
  }
  // An epsilon tokenizer without scalar dispatch takes the sparse root,
  // whatever its size, when the powerset road is switched off.
  Tokenizer eps;
  do {
    eps = random_tokenizer(rng, Shape::epsilon, 3);
  } while (!eps.has_epsilon_transitions() || eps.has_scalar_deterministic_dispatch() ||
           delayed_terminal_demand(eps).terminals.is_empty());
  for (const char* v : {"0", " false"}) {
    ScopedEnv p("QUENLOR_PM_NFA_POWERSET_COLLECT", v);
    ScopedEnv m("QUENLOR_PM_SPARSE_ROOT_MAX_STATES", "0");
    EXPECT_EQ(choose_pm_strategy(eps, delayed_terminal_demand(eps), 100000, PossibleMatchesSettings::read()), PmStrategy::sparse_root);
  }
  EXPECT_EQ(choose_pm_strategy(eps, delayed_terminal_demand(eps), 1, PossibleMatchesSettings::read()), PmStrategy::nfa_powerset);
  // 129 demanded terminals: the choice passes the batched road by; run
  // directly, it refuses.
  DFA dfa(2);
  dfa.ensure_group_capacity(129);
  dfa.add_transition(0, 'a', 1);
  dfa.add_transition(1, 'a', 1);
  dfa.overwrite_state_metadata(1, BitSet::all(129), BitSet(129));
  dfa.recompute_possible_futures();
  const Tokenizer many = Tokenizer::from_parts(std::move(dfa), 129, nullptr);
  const DelayedTerminalDemand wide = delayed_terminal_demand(many);
  ASSERT_EQ(wide.terminals.count_ones(), 129u);
  ScopedEnv b("QUENLOR_PM_BATCHED_DEMAND_COLLECT", "1");
  EXPECT_EQ(choose_pm_strategy(many, wide, 1, PossibleMatchesSettings::read()), PmStrategy::general);
  const vocab::Vocab vocab = vocab::Vocab::create({{0, "a"}, {1, "aa"}});
  auto [artifacts, profile] = runtime::artifact::get_ordered_vocab_trie_artifacts_for_vocab(vocab);
  EXPECT_THROW(run_pm_strategy(many, wide, pm_query_states(many, wide), artifacts.prefix_tree(),
                               PmStrategy::batched_demand, std::nullopt, PossibleMatchesSettings::read()),
               InternalInvariantViolation);
  ConstraintPossibleMatchesComputation got;
  compute_constraint_possible_matches_with_artifacts(got, many, vocab.size(), artifacts, profile, std::nullopt,
                                                     std::nullopt, PossibleMatchesSettings::read());
  expect_matches_brute(many, vocab, got, "129 terminals");
}

TEST(PossibleMatches, PartitionVocabulary) {
  const vocab::Vocab vocab = vocab::Vocab::create({{0, "a"}, {1, "b"}, {3, "a"}, {4, "c"}, {6, "ab"}});
  // Classes 0 and 2 spell "a": one rank holding both member lists.
  auto partition = [] {
    return artifact::ManyToOneIdMap::from_original_to_internal_with_representatives(
        {0, 1, kNone, 2, 0, kNone, 3}, 4, {0, 1, 3, 6});
  };
  for (bool materialize : {true, false}) {
    auto got = runtime_dynamic_vocab_for_partition(vocab, partition(), materialize, false);
    ASSERT_TRUE(got) << got.error();
    EXPECT_TRUE(got->grammar_quotiented());
    EXPECT_EQ(got->source_vocab_digest(), vocab::vocab_content_digest(vocab));
    // The full vocabulary's slice tables without its master slice.
    const runtime::artifact::DynamicMaskVocab full = runtime::artifact::runtime_dynamic_vocab_for_vocab(vocab);
    ASSERT_EQ(full.llg_slice_leftovers().size(), 4u);
    const std::vector<std::uint32_t> inherited = {full.llg_slice_leftovers()[0]->cache_id,
                                                  full.llg_slice_leftovers()[1]->cache_id,
                                                  full.llg_slice_leftovers()[3]->cache_id};
    ASSERT_EQ(got->llg_slice_leftovers().size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(got->llg_slice_leftovers()[i]->cache_id, inherited[i]);
    EXPECT_EQ(got->llg_slice_leftovers()[0], full.llg_slice_leftovers()[0]);
    EXPECT_EQ(got->llg_master_max_safe_chars(), 2);
    EXPECT_EQ(got->llg_master_admitted_words().size(), full.llg_master_admitted_words().size());
    if (materialize) {
      // Ranks "a", "ab", "b".
      const auto& offsets = got->canonical_original_token_offsets();
      const auto& tokens = got->canonical_original_tokens();
      EXPECT_EQ(std::vector<std::uint32_t>(offsets.begin(), offsets.end()), (std::vector<std::uint32_t>{0, 3, 4, 5}));
      EXPECT_EQ(std::vector<std::uint32_t>(tokens.begin(), tokens.end()), (std::vector<std::uint32_t>{0, 3, 4, 6, 1}));
    }
  }
  artifact::ManyToOneIdMap uneven = partition();
  uneven.representative_original_ids.pop_back();
  EXPECT_EQ(runtime_dynamic_vocab_for_partition(vocab, uneven, true, false).error(),
            "vocabulary partition has inconsistent class metadata");
  artifact::ManyToOneIdMap absent = partition();
  absent.representative_original_ids[1] = 2;
  EXPECT_EQ(runtime_dynamic_vocab_for_partition(vocab, absent, true, false).error(),
            "vocabulary partition representative 2 is absent from the vocabulary");
}

// The collector's classes and maps are the same whether children are built
// in parallel or not, and on any number of threads.
TEST(PossibleMatches, CollectorIndependentOfThreads) {
  std::mt19937 rng(1);
  ScopedEnv min_active("QUENLOR_PM_PARALLEL_MIN_ACTIVE_STATES", "0");
  for (int round = 0; round < 12; ++round) {
    const Tokenizer tokenizer = random_tokenizer(rng, round % 2 ? Shape::plain : Shape::dispatch, 3);
    // Six letters, so that nodes have the four children a parallel build needs.
    const vocab::Vocab vocab = random_vocab(rng, 400, 6);
    auto [artifacts, profile] = runtime::artifact::get_ordered_vocab_trie_artifacts_for_vocab(vocab);
    const CollectorTables tables = CollectorTables::from_tokenizer(tokenizer);
    std::vector<std::uint32_t> roots;
    for (std::uint32_t s = 0; s < tokenizer.num_states(); ++s) roots.push_back(s);
    auto run = [&](int threads, const char* depth) {
      ScopedEnv d("QUENLOR_PM_ROOT_PARALLEL_DEPTH", depth);
      tbb::task_arena arena(threads);
      return arena.execute([&] { return collect_interval_trie_classes(tables, artifacts.prefix_tree(), roots, PossibleMatchesSettings::read()); });
    };
    const ClassAssignment serial = run(1, "0");
    for (const auto& [threads, depth] : {std::pair{4, "2"}, std::pair{4, "+3"}, std::pair{2, "1"}}) {
      const ClassAssignment other = run(threads, depth);
      ASSERT_EQ(other.state_classes, serial.state_classes) << round << " " << threads << " " << depth;
      ASSERT_EQ(other.class_maps.size(), serial.class_maps.size());
      for (std::size_t c = 0; c < serial.class_maps.size(); ++c) EXPECT_EQ(*other.class_maps[c], *serial.class_maps[c]);
    }
    if (delayed_terminal_demand(tokenizer).terminals.is_empty()) continue;
    tbb::task_arena arena(4);
    arena.execute([&] {
      ConstraintPossibleMatchesComputation got;
      compute_constraint_possible_matches_with_artifacts(got, tokenizer, vocab.size(), artifacts, profile, std::nullopt,
                                                         std::nullopt, PossibleMatchesSettings::read(), PmStrategy::general);
      expect_matches_brute(tokenizer, vocab, got, "parallel collector " + std::to_string(round));
    });
  }
  struct Setting {
    const char* value;
    std::uint8_t want;
  };
  for (const Setting& s : {Setting{"+3", 3}, Setting{"-1", 2}, Setting{"256", 2}, Setting{"2x", 2}, Setting{"", 2},
                           Setting{"0", 0}}) {
    ScopedEnv d("QUENLOR_PM_ROOT_PARALLEL_DEPTH", s.value);
    EXPECT_EQ(PossibleMatchesSettings::read().root_parallel_depth, s.want) << s.value;
  }
}

// Sparse rows give the dense rows' classes and maps: on random tokenizers,
// on counters read by long tokens (one-byte edges, long edges over a few
// bytes, which take the narrow table, and long edges over more than 32
// bytes, which do not), serially and in parallel.
TEST(PossibleMatches, CollectorSparseRowsEqualDenseRows) {
  std::mt19937 rng(92);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  auto with_long_tokens = [&](int count, int letters, int max_len) {
    std::vector<std::pair<vocab::TokenId, std::string>> pairs;
    for (int b = 0; b < 256; ++b) pairs.emplace_back(b, std::string(1, static_cast<char>(b)));
    for (int i = 0; i < count; ++i) {
      std::string bytes;
      for (int k = pick(2, max_len); k > 0; --k) bytes.push_back(static_cast<char>('a' + pick(0, letters - 1)));
      pairs.emplace_back(300 + i, bytes);
    }
    return vocab::Vocab::create(std::move(pairs));
  };
  auto check = [&](const Tokenizer& tokenizer, const vocab::Vocab& vocab, const std::string& label) {
    auto [artifacts, profile] = runtime::artifact::get_ordered_vocab_trie_artifacts_for_vocab(vocab);
    const CollectorTables tables = CollectorTables::from_tokenizer(tokenizer);
    std::vector<std::uint32_t> roots;
    for (std::uint32_t s = 0; s < tokenizer.num_states(); ++s) roots.push_back(s);
    ScopedEnv min_active("QUENLOR_PM_PARALLEL_MIN_ACTIVE_STATES", "0");
    auto run = [&](const char* dense, int threads) {
      ScopedEnv d("QUENLOR_DISABLE_PM_COLLECTOR_SPARSE_ROWS", dense);
      tbb::task_arena arena(threads);
      return arena.execute([&] { return collect_interval_trie_classes(tables, artifacts.prefix_tree(), roots, PossibleMatchesSettings::read()); });
    };
    const ClassAssignment want = run("1", 1);
    for (int threads : {1, 4}) {
      const ClassAssignment got = run(nullptr, threads);
      ASSERT_EQ(got.state_classes, want.state_classes) << label << " threads " << threads;
      ASSERT_EQ(got.class_maps.size(), want.class_maps.size()) << label;
      for (std::size_t c = 0; c < want.class_maps.size(); ++c) EXPECT_EQ(*got.class_maps[c], *want.class_maps[c]) << label;
    }
  };
  for (int round = 0; round < 24; ++round) {
    const Shape shape = round % 2 ? Shape::plain : Shape::dispatch;
    check(random_tokenizer(rng, shape, 2 + round % 3), round % 3 ? random_vocab(rng, 300, 4) : with_long_tokens(40, 4, 30),
          std::string(shape_name(shape)) + " round " + std::to_string(round));
  }
  for (std::uint32_t n : {5u, 60u, 300u}) {
    check(counter_tokenizer(n), with_long_tokens(30, 3, 400), "counter " + std::to_string(n));
    check(counter_tokenizer(n), with_long_tokens(30, 40, 400), "counter wide " + std::to_string(n));
  }
}

TEST(PossibleMatches, SingleTerminalCompletion) {
  const weight::Weight w = weight::Weight::from_token_set_for_tsid(0, weight::TokenSet::from_ranges({{2, 4}}));
  auto dwa_with = [&](std::vector<std::int32_t> labels) {
    weighted_automata::DWA dwa;
    const std::uint32_t end = dwa.add_state();
    for (std::int32_t label : labels) dwa.add_transition(0, label, end, w);
    return terminal_dwa::MappedTerminalAutomaton{weighted_automata::TerminalAutomaton::dwa(std::move(dwa)), {}};
  };
  ConstraintPossibleMatchesComputation skipped;
  skipped.possible_matches.id_map.vocab_tokens =
      artifact::ManyToOneIdMap::from_original_to_internal_allowing_unmapped({kNone, kNone}, 0);
  terminal_dwa::TerminalDwaFamilies one;
  one.l1 = dwa_with({7});
  one.l1->id_map.vocab_tokens = artifact::ManyToOneIdMap::from_original_to_internal_allowing_unmapped({0, 0}, 1);
  const auto got = complete_single_use_terminal_possible_matches_from_l1(one, skipped);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->has_possible_matches);
  EXPECT_EQ(got->possible_matches.id_map.vocab_tokens, one.l1->id_map.vocab_tokens);
  ASSERT_EQ(got->possible_matches.artifact.size(), 1u);
  EXPECT_EQ(got->possible_matches.artifact.at(7), w);

  terminal_dwa::TerminalDwaFamilies two_edges;
  two_edges.l1 = dwa_with({7, 8});
  terminal_dwa::TerminalDwaFamilies negative;
  negative.l1 = dwa_with({-3});
  terminal_dwa::TerminalDwaFamilies with_l2p = one;
  with_l2p.l2p = dwa_with({7});
  terminal_dwa::TerminalDwaFamilies with_split = one;
  with_split.split_l1 = dwa_with({7});
  for (const auto* families : {&two_edges, &negative, &with_l2p, &with_split}) {
    EXPECT_FALSE(complete_single_use_terminal_possible_matches_from_l1(*families, skipped));
  }
  ConstraintPossibleMatchesComputation complete = skipped;
  complete.has_possible_matches = true;
  EXPECT_FALSE(complete_single_use_terminal_possible_matches_from_l1(one, complete));
}

}  // namespace
}  // namespace quenlor::compiler::possible_matches
