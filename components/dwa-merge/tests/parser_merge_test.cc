#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <random>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "merge_fixtures.h"
#include "oneapi/tbb/task_arena.h"
#include "quenlor/invariant/testing/captured_lines.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "quenlor/invariant/testing/thrown_message.h"
#include "quenlor/weight/intern.h"
#include "quenlor/weighted_automata/equivalence.h"

namespace quenlor::dwa_merge {
namespace {

using artifact::MappedArtifact;
using test_support::ScopedEnv;
using weighted_automata::NWA;
using weight::TokenSet;
using V = std::vector<std::uint32_t>;

using testing::w_of;

InternalIdMap one_state_map(std::uint32_t tokens) {
  InternalIdMap m;
  m.tokenizer_states = ManyToOneIdMap::from_original_to_internal_allowing_unmapped({0}, 1);
  V fwd(tokens);
  for (std::uint32_t t = 0; t < tokens; ++t) fwd[t] = t;
  m.vocab_tokens = ManyToOneIdMap::from_original_to_internal_allowing_unmapped(fwd, tokens);
  return m;
}

bool all_reachable(const DWA& dwa) {
  std::vector<bool> seen(dwa.states.size(), false);
  std::deque<std::uint32_t> work{dwa.start_state};
  seen[dwa.start_state] = true;
  while (!work.empty()) {
    auto entries = dwa.states[work.front()].transitions.entries();
    work.pop_front();
    while (auto e = entries.next())
      if (!seen[e->target]) seen[e->target] = true, work.push_back(e->target);
  }
  return std::all_of(seen.begin(), seen.end(), [](bool b) { return b; });
}

// Hands `check` random pairs of general DWAs over one map, with and
// without singleton normalisation, and a label naming the case.
template <typename F>
void for_random_general_pairs(std::uint32_t seeds, const F& check) {
  for (const char* normalize :
       {"QUENLOR_DETERMINIZE_NORMALIZE_SINGLETONS", "QUENLOR_DISABLE_DETERMINIZE_NORMALIZE_SINGLETONS"}) {
    ScopedEnv env(normalize, "");
    for (std::uint32_t seed = 0; seed < seeds; ++seed) {
      std::mt19937 rng(seed);
      const InternalIdMap map = one_state_map(4);
      const DWA f = testing::random_general_dwa(rng, map, seed % 3 == 0);
      const DWA s = testing::random_general_dwa(rng, map, seed % 3 == 0);
      check(f, s, std::string(normalize) + " seed " + std::to_string(seed));
    }
  }
}

// The direct union against the NWA union on random DWAs over one map, with
// and without singleton normalisation; no unreachable state remains.
TEST(DirectTwoDwaUnion, RandomPairsMatchTheExactUnion) {
  for_random_general_pairs(150, [](const DWA& f, const DWA& s, const std::string& label) {
    NWA united;
    std::vector<std::uint32_t> starts = united.union_in_place(f.to_nwa(), {});
    starts = united.union_in_place(s.to_nwa(), starts);
    united.set_start_states(starts);
    const DWA exact = testing::determinized(united);
    const DWA direct = union_two_parser_dwas_direct(f, s);
    auto diff = weighted_automata::find_difference(direct, exact);
    ASSERT_TRUE(diff) << label;
    EXPECT_FALSE(diff.value()) << label;
    EXPECT_TRUE(all_reachable(direct)) << label;
  });
}

TEST(DirectTwoDwaUnion, ResidualsKeepPairsApartAndOneSidedEdgesFollowTheFlag) {
  // Both sides reach their state 1 on labels 0 and 1 with different weights:
  // two product states for the one pair of states.
  DWA f, s;
  f.add_state();
  s.add_state();
  f.add_transition(0, 0, 1, w_of(0, {0}));
  f.add_transition(0, 1, 1, w_of(0, {1}));
  f.set_final_weight(1, w_of(0, {0, 1}));
  s.add_transition(0, 0, 1, w_of(0, {2}));
  s.add_transition(0, 1, 1, w_of(0, {3}));
  s.add_transition(0, 2, 1, w_of(0, {}));  // empty: dropped on that side
  s.set_final_weight(1, w_of(0, {2, 3}));
  {
    ScopedEnv env("QUENLOR_DISABLE_DETERMINIZE_NORMALIZE_SINGLETONS", "");
    const DWA out = union_two_parser_dwas_direct(f, s);
    EXPECT_EQ(out.states.size(), 3u);
    EXPECT_EQ(out.states[out.start_state].transitions.len(), 2u);
    EXPECT_EQ(out.eval_word(std::vector<std::int32_t>{1}), w_of(0, {1, 3}));
  }
  // Label 5 on the first side only: with normalisation the edge enters the
  // first DWA's own state, whose final weight is not cut to the residual.
  DWA g;
  g.add_state();
  g.add_transition(0, 5, 1, w_of(0, {0}));
  g.set_final_weight(1, w_of(0, {0, 1}));
  for (bool normalize : {true, false}) {
    ScopedEnv on("QUENLOR_DETERMINIZE_NORMALIZE_SINGLETONS", normalize ? "" : nullptr);
    ScopedEnv off("QUENLOR_DISABLE_DETERMINIZE_NORMALIZE_SINGLETONS", normalize ? nullptr : "");
    const DWA out = union_two_parser_dwas_direct(g, s);
    const auto& arc = out.states[out.start_state].transitions.view().at(5);
    EXPECT_EQ(arc.weight, w_of(0, {0}));
    EXPECT_EQ(*out.states[arc.target].final_weight, normalize ? w_of(0, {0, 1}) : w_of(0, {0}));
    EXPECT_EQ(out.eval_word(std::vector<std::int32_t>{5}), w_of(0, {0}));
  }
}

DWA chain(std::uint32_t length, std::int32_t label, const Weight& w) {
  DWA dwa;
  for (std::uint32_t i = 1; i < length; ++i) {
    dwa.add_state();
    dwa.add_transition(i - 1, label, i, w);
  }
  dwa.set_final_weight(length - 1, w);
  return dwa;
}

std::string merge_mode(std::vector<MappedArtifact<DWA>> inputs, std::uint32_t max_token) {
  ScopedEnv env("QUENLOR_PROFILE_COMPILE", "");
  const std::string err = test_support::stderr_of([&] { merge_mapped_parser_dwas(std::move(inputs), 1, max_token); });
  const auto at = err.find("mode=");
  return at == std::string::npos ? err : err.substr(at + 5, err.find(' ', at) - at - 5);
}

TEST(ParserFamilyMerge, TwoFamilyModeFollowsSizeAndSwitches) {
  const InternalIdMap map = one_state_map(2);
  auto pair = [&](std::uint32_t each) {
    return std::vector<MappedArtifact<DWA>>{{chain(each, 0, w_of(0, {0})), map}, {chain(each, 1, w_of(0, {1})), map}};
  };
  EXPECT_EQ(merge_mode(pair(8192), 1), "direct_two_dwa");
  EXPECT_EQ(merge_mode(pair(8191), 1), "exact_product");
  {
    ScopedEnv env("QUENLOR_DISABLE_DIRECT_TWO_PARSER_UNION", "");
    EXPECT_EQ(merge_mode(pair(8192), 1), "exact_raw_union");
    EXPECT_EQ(merge_mode(pair(8191), 1), "exact_raw_union");
  }
  {
    // Under normalisation the product would enter the inputs' own states.
    ScopedEnv env("QUENLOR_DETERMINIZE_NORMALIZE_SINGLETONS", "");
    EXPECT_EQ(merge_mode(pair(3), 1), "exact_raw_union");
  }
  {
    ScopedEnv env("QUENLOR_EXPERIMENTAL_DIRECT_TWO_PARSER_UNION", "");
    EXPECT_EQ(merge_mode(pair(3), 1), "direct_two_dwa");
  }
  {
    // An immediate first family is reconciled second but stays the first
    // DWA: with normalisation its one-sided edge enters its own state, which
    // keeps the lowest id.
    ScopedEnv direct("QUENLOR_EXPERIMENTAL_DIRECT_TWO_PARSER_UNION", "");
    ScopedEnv normalize("QUENLOR_DETERMINIZE_NORMALIZE_SINGLETONS", "");
    DWA imm;
    imm.add_state();
    imm.add_transition(0, 7, 1, w_of(0, {1}));
    imm.set_final_weight(1, Weight::all());
    auto out = merge_mapped_parser_dwas({{imm, map}, {chain(3, 0, w_of(0, {0})), map}}, 1, 1);
    EXPECT_EQ(out.artifact.states[out.artifact.start_state].transitions.view().at(7).target, 0u);
  }
  // Three families over disjoint tokens take the product on the unified map.
  InternalIdMap a = map, b = map, c = map;
  a.vocab_tokens = ManyToOneIdMap::from_original_to_internal_allowing_unmapped({0, kUnmapped, kUnmapped}, 1);
  b.vocab_tokens = ManyToOneIdMap::from_original_to_internal_allowing_unmapped({kUnmapped, 0, kUnmapped}, 1);
  c.vocab_tokens = ManyToOneIdMap::from_original_to_internal_allowing_unmapped({kUnmapped, kUnmapped, 0}, 1);
  const Weight w = w_of(0, {0});
  EXPECT_EQ(merge_mode({{chain(3, 0, w), a}, {chain(2, 1, w), b}, {chain(4, 0, w), c}}, 2), "direct_disjoint");
}

// An acyclic DWA of up to 24 states over labels 0..4 and the default
// label, every weight speaking `map`.
DWA random_acyclic_parser_dwa(std::mt19937& rng, const InternalIdMap& map) {
  DWA dwa;
  const std::uint32_t n = 1 + rng() % 24;
  for (std::uint32_t i = 1; i < n; ++i) dwa.add_state();
  for (std::uint32_t s = 0; s + 1 < n; ++s) {
    if (rng() % 3 == 0) dwa.set_final_weight(s, artifact::testing::random_weight(rng, map, true));
    for (std::int32_t label : {0, 1, 2, 3, 4, kParserDefaultLabel}) {
      if (rng() % 3 != 0) continue;
      const Weight w = rng() % 6 == 0 ? Weight::all() : artifact::testing::random_weight(rng, map, true);
      dwa.add_transition(s, label, s + 1 + rng() % (n - s - 1), w);
    }
  }
  dwa.set_final_weight(n - 1, artifact::testing::random_weight(rng, map, true));
  return dwa;
}

// Below the direct union's size the two-family merge runs the exact
// union's subset construction as a product: the same automaton state for
// state (numbering, edges, weights), on one TSID (point contributions) and
// on several, with defaults spelled out; cyclic inputs and the
// determinization's state limit keep the exact union's road and its stop.
TEST(ParserFamilyMerge, ExactProductIsTheExactUnionStateForState) {
  for (std::uint32_t tsids : {1u, 3u}) {
    InternalIdMap map = one_state_map(5);
    std::vector<std::uint32_t> states(tsids);
    for (std::uint32_t t = 0; t < tsids; ++t) states[t] = t;
    map.tokenizer_states = ManyToOneIdMap::from_original_to_internal_allowing_unmapped(states, tsids);
    for (std::uint32_t seed = 0; seed < 200; ++seed) {
      std::mt19937 rng(seed);
      const DWA f = random_acyclic_parser_dwa(rng, map);
      const DWA s = random_acyclic_parser_dwa(rng, map);
      auto merge = [&] { return merge_mapped_parser_dwas({{f, map}, {s, map}}, tsids, 4); };
      ASSERT_EQ(merge_mode({{f, map}, {s, map}}, 4), "exact_product") << seed;
      const auto product = merge();
      ScopedEnv exact("QUENLOR_DISABLE_DIRECT_TWO_PARSER_UNION", "");
      const auto reference = merge();
      ASSERT_EQ(product.artifact.start_state, reference.artifact.start_state) << tsids << " seed " << seed;
      ASSERT_TRUE(product.artifact.states == reference.artifact.states) << tsids << " seed " << seed;
    }
  }
  const InternalIdMap map = one_state_map(2);
  const Weight w = w_of(0, {0});
  {
    // The product reads its inputs in place: an edge of empty weight must
    // read as no edge, as the exact union reads it.
    DWA f = chain(3, 0, w);
    f.add_transition(0, 1, 2, Weight::empty());
    const DWA s = chain(2, 1, w);
    ASSERT_EQ(merge_mode({{f, map}, {s, map}}, 1), "exact_product");
    const auto product = merge_mapped_parser_dwas({{f, map}, {s, map}}, 1, 1);
    ScopedEnv exact("QUENLOR_DISABLE_DIRECT_TWO_PARSER_UNION", "");
    const auto reference = merge_mapped_parser_dwas({{f, map}, {s, map}}, 1, 1);
    EXPECT_EQ(product.artifact.start_state, reference.artifact.start_state);
    EXPECT_TRUE(product.artifact.states == reference.artifact.states);
  }
  DWA cyclic = chain(3, 0, w);
  cyclic.add_transition(2, 1, 0, w);
  auto cyclic_stop = [&](const char* disabled) {
    ScopedEnv road("QUENLOR_DISABLE_DIRECT_TWO_PARSER_UNION", disabled);
    return testing::stop_message([&] { merge_mapped_parser_dwas({{cyclic, map}, {chain(2, 1, w), map}}, 1, 1); });
  };
  EXPECT_NE(cyclic_stop(nullptr), "");
  EXPECT_EQ(cyclic_stop(nullptr), cyclic_stop(""));
  auto stop = [&](const char* disabled) {
    ScopedEnv road("QUENLOR_DISABLE_DIRECT_TWO_PARSER_UNION", disabled);
    ScopedEnv limit("QUENLOR_WEIGHTED_DETERMINIZE_MAX_STATES", "3");
    return test_support::thrown_message<CompilationResourceLimit>(
        [&] { merge_mapped_parser_dwas({{chain(4, 0, w), map}, {chain(2, 1, w), map}}, 1, 1); });
  };
  EXPECT_NE(stop(nullptr), "<no exception>");
  EXPECT_EQ(stop(nullptr), stop(""));
}

// Rows weighed on several threads, wave by wave, number the pairs as the
// one-by-one walk does: the direct union on both singleton settings and
// the two-family merge's exact product give the same automaton state for
// state whatever the wave threshold, and a budget stops them alike.
TEST(ParserFamilyMerge, ParallelProductWavesMatchTheSerialWalk) {
  tbb::task_arena arena(4);
  arena.execute([] {
    auto with_wave = [](const char* wave, const auto& run) {
      ScopedEnv env("QUENLOR_PARSER_UNION_PARALLEL_WAVE", wave);
      return run();
    };
    for_random_general_pairs(60, [&](const DWA& f, const DWA& s, const std::string& label) {
      const auto run = [&] { return union_two_parser_dwas_direct(f, s); };
      const DWA serial = with_wave("1000000", run);
      const DWA parallel = with_wave("1", run);
      EXPECT_EQ(serial.start_state, parallel.start_state) << label;
      EXPECT_TRUE(serial.states == parallel.states) << label;
    });
    InternalIdMap map = one_state_map(5);
    map.tokenizer_states = ManyToOneIdMap::from_original_to_internal_allowing_unmapped({0, 1, 2}, 3);
    for (std::uint32_t seed = 0; seed < 60; ++seed) {
      std::mt19937 rng(seed);
      const DWA f = random_acyclic_parser_dwa(rng, map);
      const DWA s = random_acyclic_parser_dwa(rng, map);
      const auto run = [&] { return merge_mapped_parser_dwas({{f, map}, {s, map}}, 3, 4); };
      const auto serial = with_wave("1000000", run);
      const auto parallel = with_wave("1", run);
      ASSERT_EQ(serial.artifact.start_state, parallel.artifact.start_state) << seed;
      ASSERT_TRUE(serial.artifact.states == parallel.artifact.states) << seed;
    }
    const InternalIdMap one = one_state_map(2);
    const Weight w = w_of(0, {0});
    auto stop = [&](const char* wave) {
      return with_wave(wave, [&] {
        ScopedEnv budget("QUENLOR_DWA_MERGE_MAX_PRODUCT_STATES", "15");
        return test_support::thrown_message<CompilationResourceLimit>(
            [&] { union_two_parser_dwas_direct(chain(6, 0, w), chain(6, 0, w)); });
      });
    };
    EXPECT_NE(stop("1000000"), "<no exception>");
    EXPECT_EQ(stop("1"), stop("1000000"));
  });
}

TEST(ParserFamilyMerge, ProductBudgetsRaiseResourceLimits) {
  ScopedEnv env("QUENLOR_DWA_MERGE_MAX_PRODUCT_STATES", "5");
  const Weight w = w_of(0, {0});
  EXPECT_THROW(union_two_parser_dwas_direct(chain(2, 0, w), chain(2, 1, w)), CompilationResourceLimit);
  EXPECT_NO_THROW(union_two_parser_dwas_direct(chain(2, 0, w), chain(1, 1, w)));
  InternalIdMap a = one_state_map(2), b = one_state_map(2);
  a.vocab_tokens = ManyToOneIdMap::from_original_to_internal_allowing_unmapped({0, kUnmapped}, 1);
  b.vocab_tokens = ManyToOneIdMap::from_original_to_internal_allowing_unmapped({kUnmapped, 0}, 1);
  std::vector<LocalIdMapTerminalDwa> inputs{{a, chain(6, 0, w), {}}, {b, chain(2, 0, w), {}}};
  const auto global = build_unified_global_id_map({&a, &b}, 1, 1);
  EXPECT_THROW(try_merge_disjoint_token_domain_dwas(inputs, global.map, &*global.direct_token_maps, 1),
               CompilationResourceLimit);
}

TEST(ParserFamilyMerge, HandedSettingsDecideOverTheEnvironment) {
  const Weight w = w_of(0, {0});
  const InternalIdMap map = one_state_map(2);
  auto pair = [&] { return std::vector<MappedArtifact<DWA>>{{chain(3, 0, w), map}, {chain(3, 1, w), map}}; };
  Settings tight;
  tight.product_state_budget = 5;
  tight.direct_two_parser_union_forced = true;
  const std::vector<std::pair<const char*, std::function<void(const Settings&)>>> entries{
      {"direct union", [&](const Settings& s) { union_two_parser_dwas_direct(chain(3, 0, w), chain(3, 1, w), s); }},
      {"families", [&](const Settings& s) { merge_mapped_parser_dwas(pair(), 1, 1, s); }},
      {"families with top accept", [&](const Settings& s) { merge_mapped_parser_dwas_with_top_accept(pair(), 1, 1, s); }},
  };
  // Each entry under the value it is handed, the environment saying the
  // opposite: one that read the table again would answer the other way.
  for (const auto& [name, run] : entries) {
    EXPECT_THROW(run(tight), CompilationResourceLimit) << name;
    ScopedEnv budget("QUENLOR_DWA_MERGE_MAX_PRODUCT_STATES", "5");
    ScopedEnv forced("QUENLOR_EXPERIMENTAL_DIRECT_TWO_PARSER_UNION", "1");
    EXPECT_NO_THROW(run(Settings{})) << name;
  }
}

TEST(ParserFamilyMerge, TopAcceptOverlayChoices) {
  const InternalIdMap map = one_state_map(3);
  auto imm = [](std::vector<std::pair<std::int32_t, Weight>> edges) {
    DWA dwa;
    dwa.add_state();
    for (auto& [label, w] : edges) dwa.add_transition(0, label, 1, w);
    dwa.set_final_weight(1, Weight::all());
    return dwa;
  };
  const DWA general = chain(3, 0, w_of(0, {0}));
  // Two immediate families: the first is the overlay, the second the automaton.
  auto two = merge_mapped_parser_dwas_with_top_accept(
      {{imm({{7, w_of(0, {0})}}), map}, {imm({{8, w_of(0, {1})}}), map}}, 1, 2);
  EXPECT_EQ(two.artifact.second.size(), 1u);
  EXPECT_EQ(two.artifact.second.count(7), 1u);
  EXPECT_EQ(two.artifact.first.states.size(), 2u);
  // All immediate among three: the plain merge, no overlay.
  auto all = merge_mapped_parser_dwas_with_top_accept(
      {{imm({{7, w_of(0, {0})}}), map}, {imm({{8, w_of(0, {1})}}), map}, {imm({{9, w_of(0, {2})}}), map}}, 1, 2);
  EXPECT_TRUE(all.artifact.second.empty());
  // Two immediate families sharing a label beside a general one: one entry
  // holding both weights.
  auto mixed = merge_mapped_parser_dwas_with_top_accept(
      {{imm({{7, w_of(0, {0})}}), map}, {general, map}, {imm({{7, w_of(0, {1})}, {9, w_of(0, {2})}}), map}}, 1, 2);
  ASSERT_EQ(mixed.artifact.second.size(), 2u);
  EXPECT_EQ(testing::meaning(mixed.artifact.second.at(7), mixed.id_map, 1), (testing::Pairs{{0, 0}, {0, 1}}));
  EXPECT_EQ(mixed.artifact.first.states.size(), general.states.size());
}

// A stack word read as the runtime reads it: a symbol without an edge of
// its own takes the row's default edge.
Weight read_with_fallback(const DWA& dwa, const std::vector<std::int32_t>& word) {
  Weight w = Weight::all();
  std::uint32_t state = dwa.start_state;
  for (const std::int32_t label : word) {
    const auto& row = dwa.states[state].transitions.view();
    auto it = row.find(label);
    if (it == row.end()) it = row.find(kParserDefaultLabel);
    if (it == row.end()) return Weight::empty();
    w = w.intersection(it->second.weight);
    state = it->second.target;
  }
  const auto& final_weight = dwa.states[state].final_weight;
  return final_weight ? w.intersection(*final_weight) : Weight::empty();
}

// Words over the labels 0..2 the inputs use and 3, which none names.
std::vector<std::vector<std::int32_t>> stack_words() {
  std::vector<std::vector<std::int32_t>> words{{}};
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i].size() == 4) continue;
    for (std::int32_t label = 0; label < 4; ++label) {
      words.push_back(words[i]);
      words.back().push_back(label);
    }
  }
  return words;
}

// One input's own edge on a symbol must not hide another input's default
// edge for it: on every road the merged DWA gives each word the union of
// what the inputs give it.
TEST(ParserFamilyMerge, DefaultEdgesStayFallbacksOnEveryRoad) {
  const InternalIdMap map = one_state_map(4);
  const auto words = stack_words();
  for (const char* road : {"exact_raw_union", "direct_two_dwa", "three_families"}) {
    ScopedEnv direct("QUENLOR_EXPERIMENTAL_DIRECT_TWO_PARSER_UNION",
                     std::string(road) == "direct_two_dwa" ? "" : nullptr);
    for (std::uint32_t seed = 0; seed < 200; ++seed) {
      std::mt19937 rng(seed);
      std::vector<MappedArtifact<DWA>> inputs;
      for (int i = 0; i < (std::string(road) == "three_families" ? 3 : 2); ++i) {
        // Random weights: a path may narrow an own edge to nothing, and
        // under a default that edge still keeps its symbol from the default.
        DWA dwa = artifact::testing::random_dwa(rng, map, true);
        const auto n = static_cast<std::uint32_t>(dwa.states.size());
        for (std::uint32_t s = 0; s + 1 < n; ++s) {
          if (rng() % 2) {
            dwa.add_transition(s, kParserDefaultLabel, s + 1 + rng() % (n - s - 1),
                               artifact::testing::random_weight(rng, map, true));
          }
        }
        inputs.push_back({std::move(dwa), map});
      }
      std::vector<testing::Pairs> want;
      for (const auto& word : words) {
        testing::Pairs acc;
        for (const auto& in : inputs) acc = testing::unite(acc, testing::meaning(read_with_fallback(in.artifact, word), map, 1));
        want.push_back(std::move(acc));
      }
      const auto merged = merge_mapped_parser_dwas(std::move(inputs), 1, 3);
      for (std::size_t i = 0; i < words.size(); ++i) {
        ASSERT_EQ(testing::meaning(read_with_fallback(merged.artifact, words[i]), merged.id_map, 1), want[i])
            << road << " seed " << seed << " word " << ::testing::PrintToString(words[i]);
      }
    }
  }
}

// The default spelling by its definition: every tuple of states read
// together, then each state with a default takes the labels of every state
// it shares a tuple with, round after round until nothing grows. Returns the
// number of tuples, or stops at the budget as the spelling does; `rounds`,
// when given, counts the rounds that grew a set.
std::size_t spell_by_rounds(std::vector<DWA>& dwas, std::uint64_t budget, std::size_t* rounds = nullptr) {
  const std::size_t n = dwas.size();
  using Tuple = std::vector<std::uint32_t>;
  constexpr std::uint32_t none = 0xFFFFFFFFu;
  std::set<Tuple> seen;
  std::vector<Tuple> tuples;
  auto visit = [&](const Tuple& t) {
    if (std::count_if(t.begin(), t.end(), [&](std::uint32_t s) { return s != none; }) < 2) return;
    if (!seen.insert(t).second) return;
    if (seen.size() >= budget) throw CompilationResourceLimit("over", {});
    tuples.push_back(t);
  };
  Tuple start;
  for (const DWA& d : dwas) start.push_back(d.start_state);
  visit(start);
  auto row = [&](std::size_t i, std::uint32_t s) -> const weighted_automata::DwaRowMap& {
    return dwas[i].states[s].transitions.view();
  };
  for (std::size_t at = 0; at < tuples.size(); ++at) {
    const Tuple t = tuples[at];
    std::set<std::int32_t> labels;
    for (std::size_t i = 0; i < n; ++i) {
      if (t[i] == none) continue;
      for (const auto& [label, arc] : row(i, t[i])) {
        if (label != kParserDefaultLabel) labels.insert(label);
      }
    }
    labels.insert(kParserDefaultLabel);
    for (const std::int32_t label : labels) {
      Tuple next(n, none);
      for (std::size_t i = 0; i < n; ++i) {
        if (t[i] == none) continue;
        auto it = row(i, t[i]).find(label);
        if (it == row(i, t[i]).end()) it = row(i, t[i]).find(kParserDefaultLabel);
        if (it != row(i, t[i]).end()) next[i] = it->second.target;
      }
      visit(next);
    }
  }
  std::map<std::pair<std::size_t, std::uint32_t>, std::set<std::int32_t>> own;
  auto own_of = [&](std::size_t i, std::uint32_t s) -> std::set<std::int32_t>& {
    auto [it, fresh] = own.try_emplace({i, s});
    if (fresh) {
      for (const auto& [label, arc] : row(i, s)) {
        if (label != kParserDefaultLabel) it->second.insert(label);
      }
    }
    return it->second;
  };
  for (bool changed = true; changed;) {
    changed = false;
    for (const Tuple& t : tuples) {
      std::set<std::int32_t> labels;
      for (std::size_t i = 0; i < n; ++i) {
        if (t[i] != none) labels.insert(own_of(i, t[i]).begin(), own_of(i, t[i]).end());
      }
      for (std::size_t i = 0; i < n; ++i) {
        if (t[i] == none || !row(i, t[i]).contains(kParserDefaultLabel)) continue;
        const std::size_t before = own_of(i, t[i]).size();
        own_of(i, t[i]).insert(labels.begin(), labels.end());
        changed = changed || own_of(i, t[i]).size() != before;
      }
    }
    if (changed && rounds != nullptr) ++*rounds;
  }
  for (const auto& [node, labels] : own) {
    DWA& d = dwas[node.first];
    if (!row(node.first, node.second).contains(kParserDefaultLabel)) continue;
    const weighted_automata::DwaArc arc = row(node.first, node.second).at(kParserDefaultLabel);
    for (const std::int32_t label : labels) {
      if (!row(node.first, node.second).contains(label)) d.add_transition(node.second, label, arc.target, arc.weight);
    }
  }
  return tuples.size();
}

// The spelling against its definition on random inputs with cycles through
// defaults, for two and three inputs: the same edges on every state, and at
// the product budget's edge (the tuple count, one below it, and tiny
// budgets) the same stop.
TEST(ParserFamilyMerge, DefaultSpellingIsTheFixedPointOfItsRule) {
  const InternalIdMap map = one_state_map(4);
  for (std::size_t inputs : {2u, 3u}) {
    for (std::uint32_t seed = 0; seed < 300; ++seed) {
      std::mt19937 rng(seed);
      std::vector<DWA> dwas;
      for (std::size_t k = 0; k < inputs; ++k) {
        DWA dwa = artifact::testing::random_dwa(rng, map, true);
        const auto n = static_cast<std::uint32_t>(dwa.states.size());
        for (std::uint32_t s = 0; s < n; ++s) {
          if (rng() % 2) dwa.add_transition(s, 3 + static_cast<std::int32_t>(rng() % 3), rng() % n, w_of(0, {1}));
          if (rng() % 2) dwa.add_transition(s, kParserDefaultLabel, rng() % n, artifact::testing::random_weight(rng, map, true));
        }
        dwas.push_back(std::move(dwa));
      }
      std::vector<DWA> want = dwas;
      const std::size_t tuples = spell_by_rounds(want, std::numeric_limits<std::uint64_t>::max());
      const std::string at = std::to_string(inputs) + " inputs, seed " + std::to_string(seed);
      for (const std::uint64_t budget : {std::uint64_t{tuples} + 1, std::uint64_t{tuples}, std::uint64_t{1}, std::uint64_t{2}}) {
        Settings settings = Settings::read();
        settings.product_state_budget = budget;
        std::vector<DWA> got = dwas;
        std::vector<DWA*> refs;
        for (DWA& d : got) refs.push_back(&d);
        const bool any_default = std::any_of(dwas.begin(), dwas.end(), [](const DWA& d) {
          return std::any_of(d.states.begin(), d.states.end(),
                             [](const auto& st) { return st.transitions.view().contains(kParserDefaultLabel); });
        });
        std::vector<DWA> by_rounds = dwas;
        const bool stops = any_default && test_support::thrown_message<CompilationResourceLimit>([&] {
                             spell_by_rounds(by_rounds, budget);
                           }) != "<no exception>";
        const std::string stop =
            test_support::thrown_message<CompilationResourceLimit>([&] { spell_out_defaults_read_together(refs, settings); });
        ASSERT_EQ(stop != "<no exception>", stops) << at << " budget " << budget;
        if (stops) {
          EXPECT_NE(stop.find("QUENLOR_DWA_MERGE_MAX_PRODUCT_STATES"), std::string::npos) << stop;
          continue;
        }
        for (std::size_t k = 0; k < inputs; ++k) {
          ASSERT_TRUE(got[k].states == (any_default ? want : dwas)[k].states) << at << " input " << k;
        }
      }
    }
  }
}

// Larger inputs, most states with a default that may point anywhere, so
// that chains and cycles of defaults link many tuples and the rounds take
// several passes to settle (the one pass must not depend on that order):
// the same edges, and a budget reached partway through the tuple walk stops
// both alike and leaves the inputs as they came.
TEST(ParserFamilyMerge, DefaultSpellingMatchesTheRoundsWhereTheyTakeMany) {
  std::size_t most_rounds = 0;
  for (std::uint32_t seed = 0; seed < 4000; ++seed) {
    std::mt19937 rng(seed);
    std::vector<DWA> dwas(2 + seed % 2);
    for (DWA& dwa : dwas) {
      const std::uint32_t k = 4 + rng() % 11;
      for (std::uint32_t s = 1; s < k; ++s) dwa.add_state();
      for (std::uint32_t s = 0; s < k; ++s) {
        for (std::uint32_t e = rng() % 3; e > 0; --e) {
          const auto label = static_cast<std::int32_t>(rng() % 8);
          if (!dwa.states[s].transitions.view().contains(label)) dwa.add_transition(s, label, rng() % k, w_of(0, {1}));
        }
        if (rng() % 10 < 7) dwa.add_transition(s, kParserDefaultLabel, rng() % k, w_of(0, {2}));
      }
    }
    std::vector<DWA> want = dwas;
    std::size_t rounds = 0;
    const std::size_t tuples = spell_by_rounds(want, std::numeric_limits<std::uint64_t>::max(), &rounds);
    most_rounds = std::max(most_rounds, rounds);
    const std::string at = "seed " + std::to_string(seed);
    for (const std::uint64_t budget : {std::uint64_t{tuples} + 1, std::uint64_t{tuples}, std::uint64_t{tuples / 2 + 1}}) {
      Settings settings = Settings::read();
      settings.product_state_budget = budget;
      std::vector<DWA> got = dwas;
      std::vector<DWA*> refs;
      for (DWA& d : got) refs.push_back(&d);
      std::vector<DWA> by_rounds = dwas;
      const std::string want_stop =
          test_support::thrown_message<CompilationResourceLimit>([&] { spell_by_rounds(by_rounds, budget); });
      const std::string stop =
          test_support::thrown_message<CompilationResourceLimit>([&] { spell_out_defaults_read_together(refs, settings); });
      const bool any_default = std::any_of(dwas.begin(), dwas.end(), [](const DWA& d) {
        return std::any_of(d.states.begin(), d.states.end(),
                           [](const auto& st) { return st.transitions.view().contains(kParserDefaultLabel); });
      });
      ASSERT_EQ(stop != "<no exception>", any_default && want_stop != "<no exception>") << at << " budget " << budget;
      if (stop != "<no exception>") {
        EXPECT_NE(stop.find("parser-family default spelling would exceed"), std::string::npos) << at << ": " << stop;
      }
      for (std::size_t i = 0; i < dwas.size(); ++i) {
        const DWA& expected = stop == "<no exception>" && any_default ? want[i] : dwas[i];
        ASSERT_TRUE(got[i].states == expected.states) << at << " budget " << budget << " input " << i;
      }
    }
  }
  // The inputs do reach shapes the rounds settle only slowly.
  EXPECT_GE(most_rounds, 4u);
}

// The two-family merge with the blocking walk forced (`walk` "") or not,
// under a product budget when given: the automaton, or the limit's text.
std::pair<std::optional<DWA>, std::string> merge_walking(const std::vector<MappedArtifact<DWA>>& inputs,
                                                         const char* walk, const char* budget) {
  ScopedEnv forced("QUENLOR_DWA_MERGE_FULL_BLOCKING_WALK", walk);
  ScopedEnv limit("QUENLOR_DWA_MERGE_MAX_PRODUCT_STATES", budget);
  std::optional<DWA> out;
  const std::string error = test_support::thrown_message<CompilationResourceLimit>(
      [&] { out = merge_mapped_parser_dwas(inputs, 1, 3).artifact; });
  return {std::move(out), error};
}

// Forcing the walk changes neither the automaton, state for state, nor
// (with `budgets`) where a budget on the merged states' edge stops it;
// `walked` gets the walked automaton.
void expect_walk_changes_nothing(const std::vector<MappedArtifact<DWA>>& inputs, std::uint32_t seed, bool budgets,
                                 DWA& walked) {
  auto [plain, plain_error] = merge_walking(inputs, nullptr, nullptr);
  auto [forced, forced_error] = merge_walking(inputs, "", nullptr);
  ASSERT_TRUE(plain && forced) << seed << plain_error << forced_error;
  ASSERT_EQ(plain->start_state, forced->start_state) << seed;
  ASSERT_TRUE(plain->states == forced->states) << seed;
  walked = std::move(*forced);
  if (!budgets) return;
  for (std::size_t budget : {plain->states.size() - 1, plain->states.size(), plain->states.size() + 1}) {
    if (budget == 0) continue;
    const std::string b = std::to_string(budget);
    const auto [a, a_error] = merge_walking(inputs, nullptr, b.c_str());
    const auto [w, w_error] = merge_walking(inputs, "", b.c_str());
    ASSERT_EQ(a_error, w_error) << seed << " budget " << budget;
    ASSERT_EQ(a.has_value(), w.has_value()) << seed << " budget " << budget;
    if (a) ASSERT_TRUE(a->states == w->states) << seed << " budget " << budget;
  }
}

// The direct union leaves out the blocking walk when no input edge was
// dropped; with the walk forced it gives the same automaton state for
// state, and stops alike at a budget on the merged states' edge. Inputs
// with full weights drop nothing; random weights spend some paths.
TEST(ParserFamilyMerge, LeftOutBlockingWalkWouldFindNothing) {
  const InternalIdMap map = one_state_map(4);
  ScopedEnv direct("QUENLOR_EXPERIMENTAL_DIRECT_TWO_PARSER_UNION", "");
  ScopedEnv normalize("QUENLOR_DETERMINIZE_NORMALIZE_SINGLETONS", "");
  std::size_t blocked = 0;
  for (std::uint32_t seed = 0; seed < 400; ++seed) {
    std::mt19937 rng(seed);
    const bool full = seed % 2 == 0;
    std::vector<MappedArtifact<DWA>> inputs;
    for (int i = 0; i < 2; ++i) {
      DWA dwa = artifact::testing::random_dwa(rng, map, true);
      const auto n = static_cast<std::uint32_t>(dwa.states.size());
      for (std::uint32_t s = 0; s + 1 < n; ++s) {
        if (rng() % 2) dwa.add_transition(s, kParserDefaultLabel, s + 1 + rng() % (n - s - 1), Weight::all());
      }
      // Full weights drop nothing; non-empty random weights spend paths
      // without dropping an input edge.
      for (auto& st : dwa.states) {
        if (st.transitions.len() == 0) continue;
        for (auto& [label, arc] : st.transitions.write()) {
          arc.weight = full ? Weight::all() : testing::random_nonempty_weight(rng, map);
        }
      }
      dwa.invalidate_graph_caches();
      inputs.push_back({std::move(dwa), map});
    }
    DWA walked;
    ASSERT_NO_FATAL_FAILURE(expect_walk_changes_nothing(inputs, seed, true, walked));
    const std::size_t inputs_states = inputs[0].artifact.states.size() + inputs[1].artifact.states.size();
    blocked += walked.states.size() > inputs_states && !walked.states.back().final_weight &&
               walked.states.back().transitions.len() == 0;
  }
  // Some random-weight cases do need the walk's dead state.
  EXPECT_GT(blocked, 0u);
  // Every input state and the one pair stay reachable, so the merged states
  // meet the budget exactly where the product's count does.
  DWA f, g;
  f.add_state();
  f.add_transition(0, 0, 1, Weight::all());
  f.add_transition(1, 0, 0, Weight::all());
  f.add_transition(1, kParserDefaultLabel, 0, Weight::all());
  g.add_state();
  g.add_transition(0, 1, 1, Weight::all());
  g.add_transition(1, 1, 0, Weight::all());
  for (const char* walk : {static_cast<const char*>(nullptr), ""}) {
    ScopedEnv forced("QUENLOR_DWA_MERGE_FULL_BLOCKING_WALK", walk);
    ScopedEnv limit("QUENLOR_DWA_MERGE_MAX_PRODUCT_STATES", "5");
    EXPECT_EQ(test_support::thrown_message<CompilationResourceLimit>(
                  [&] { merge_mapped_parser_dwas({{f, map}, {g, map}}, 1, 3); }),
              "parser-family blocking edges would exceed 5 states (raise QUENLOR_DWA_MERGE_MAX_PRODUCT_STATES to "
              "allow more)");
  }
}

enum class EdgeWeights { kFull, kNonEmpty, kAny };

// Up to six states over labels 0..4 and the default, with cycles,
// self-loops and defaults pointing anywhere; kAny weights are sometimes
// empty.
DWA random_cyclic_dwa(std::mt19937& rng, const InternalIdMap& map, EdgeWeights kind) {
  DWA dwa;
  const std::uint32_t n = 1 + rng() % 6;
  for (std::uint32_t i = 1; i < n; ++i) dwa.add_state();
  auto weight = [&] {
    if (kind == EdgeWeights::kFull) return Weight::all();
    if (kind == EdgeWeights::kNonEmpty) return testing::random_nonempty_weight(rng, map);
    return rng() % 6 == 0 ? Weight::empty() : testing::random_nonempty_weight(rng, map);
  };
  for (std::uint32_t s = 0; s < n; ++s) {
    if (rng() % 3 == 0) dwa.set_final_weight(s, weight());
    for (std::int32_t label = 0; label < 5; ++label) {
      if (rng() % 2) dwa.add_transition(s, label, rng() % n, weight());
    }
    if (rng() % 2) dwa.add_transition(s, kParserDefaultLabel, rng() % n, weight());
  }
  return dwa;
}

// Leaving out the walk changes nothing on shapes the case above lacks:
// cycles and self-loops, defaults pointing back, more labels, edges of
// empty weight (which the drop must report), and an immediate input (which
// takes the forced-common pairing).
TEST(ParserFamilyMerge, LeftOutBlockingWalkOnCyclesAndDrops) {
  const InternalIdMap map = one_state_map(4);
  ScopedEnv direct("QUENLOR_EXPERIMENTAL_DIRECT_TWO_PARSER_UNION", "");
  ScopedEnv normalize("QUENLOR_DETERMINIZE_NORMALIZE_SINGLETONS", "");
  for (std::uint32_t seed = 0; seed < 1500; ++seed) {
    std::mt19937 rng(seed);
    const auto kind = static_cast<EdgeWeights>(seed % 3);
    std::vector<MappedArtifact<DWA>> inputs;
    for (std::size_t i = 0; i < 2; ++i) {
      DWA dwa = seed % 5 == 0 && i == 0 ? testing::random_immediate_dwa(rng, map, kind == EdgeWeights::kFull)
                                        : random_cyclic_dwa(rng, map, kind);
      inputs.push_back({std::move(dwa), map});
    }
    DWA walked;
    ASSERT_NO_FATAL_FAILURE(expect_walk_changes_nothing(inputs, seed, seed % 8 == 0, walked));
  }
}

// The product names a pair by its weights' identities first; equal weights
// in other objects, as a loaded artifact holds, still name the same pair.
TEST(ParserFamilyMerge, DirectUnionPairsEqualWeightsOfOtherObjects) {
  const InternalIdMap map = one_state_map(4);
  ScopedEnv normalize("QUENLOR_DETERMINIZE_NORMALIZE_SINGLETONS", "");
  auto twin = [](const Weight& w) {
    return w.is_full() || w.is_empty() ? w : weight::finalize_weight_map_artifact_local(*w.shared_map());
  };
  std::size_t twins = 0;
  for (std::uint32_t seed = 0; seed < 600; ++seed) {
    std::mt19937 rng(seed);
    const auto kind = seed % 2 ? EdgeWeights::kNonEmpty : EdgeWeights::kAny;
    DWA f = random_cyclic_dwa(rng, map, kind);
    DWA s = random_cyclic_dwa(rng, map, kind);
    spell_out_defaults_read_together({&f, &s}, Settings::read());
    // Every other weight of the copies in an object of its own.
    DWA f2 = f, s2 = s;
    for (DWA* d : {&f2, &s2}) {
      for (auto& st : d->states) {
        if (st.final_weight && rng() % 2) st.final_weight = twin(*st.final_weight);
        if (st.transitions.len() == 0) continue;
        for (auto& [label, arc] : st.transitions.write()) {
          if (rng() % 2 == 0) continue;
          Weight other = twin(arc.weight);
          twins += other.ptr_key() != arc.weight.ptr_key();
          arc.weight = std::move(other);
        }
      }
      d->invalidate_graph_caches();
    }
    const DWA plain = union_two_parser_dwas_direct(f, s);
    const DWA twinned = union_two_parser_dwas_direct(f2, s2);
    ASSERT_EQ(plain.start_state, twinned.start_state) << seed;
    ASSERT_TRUE(plain.states == twinned.states) << seed;
  }
  EXPECT_GT(twins, 0u);
}

// Label-keyed acceptance maps unite with their default entries as fallbacks.
TEST(ParserFamilyMerge, DefaultEntriesOfAcceptanceMapsStayFallbacks) {
  auto unite = [](Weight& into, const Weight& w) { into = into.union_with(w); };
  std::map<std::int32_t, Weight> into{{1, w_of(0, {1})}, {kParserDefaultLabel, w_of(0, {0})}};
  unite_with_default_fallback(into, {{2, w_of(0, {2})}}, unite);
  EXPECT_EQ(into, (std::map<std::int32_t, Weight>{
                      {1, w_of(0, {1})}, {2, w_of(0, {0, 2})}, {kParserDefaultLabel, w_of(0, {0})}}));
  unite_with_default_fallback(into, {{1, w_of(0, {3})}, {kParserDefaultLabel, w_of(0, {3})}}, unite);
  EXPECT_EQ(into, (std::map<std::int32_t, Weight>{
                      {1, w_of(0, {1, 3})}, {2, w_of(0, {0, 2, 3})}, {kParserDefaultLabel, w_of(0, {0, 3})}}));
}

}  // namespace
}  // namespace quenlor::dwa_merge
