// Weighted template bundles against a brute-force reading: the weight of a
// label word is the union of the weights of the terminals whose templates
// accept it. Also the subset-union index, the group DFA cache plan and the
// switches of the builders.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "quenlor/finite_automata/determinize.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "quenlor/parser_dwa/templates/compile_bundle.h"
#include "quenlor/weight/intern.h"

namespace quenlor::parser_dwa::templates::compile_bundle {
namespace {

using ::quenlor::test_support::ScopedEnv;
using weight::TokenSet;
using Word = std::vector<std::int32_t>;

const std::vector<std::int32_t> kLabels = {0, 1, 2, push_label(3)};

Weight tsid_tokens(std::uint32_t tsid, std::uint32_t lo, std::uint32_t hi) {
  return Weight::from_token_set_for_tsid(tsid, TokenSet::from_ranges({{lo, hi}}));
}

// A random weight over up to 6 tokenizer states x 40 tokens.
Weight random_weight(std::mt19937& rng) {
  Weight w = Weight::empty();
  const int parts = std::uniform_int_distribution<int>(0, 3)(rng);
  for (int i = 0; i < parts; ++i) {
    const std::uint32_t tsid = rng() % 6, lo = rng() % 40;
    w = w.union_with(tsid_tokens(tsid, lo, std::min<std::uint32_t>(39, lo + rng() % 12)));
  }
  return w;
}

// A random acyclic DFA: state i only moves to states above i.
DFA random_dfa(std::mt19937& rng) {
  const std::size_t n = 1 + rng() % 5;
  DFA dfa;
  dfa.states.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    dfa.states[i].is_accepting = rng() % 3 == 0;
    for (std::int32_t label : kLabels) {
      if (i + 1 < n && rng() % 2 == 0) dfa.add_transition(i, label, i + 1 + rng() % (n - i - 1));
    }
  }
  return dfa;
}

bool accepts(const DFA& dfa, const Word& word) {
  std::uint32_t s = dfa.start_state;
  for (std::int32_t label : word) {
    auto it = dfa.states[s].transitions.find(label);
    if (it == dfa.states[s].transitions.end()) return false;
    s = it->second;
  }
  return dfa.states[s].is_accepting;
}

// The word's weight in a bundle NWA with at most one edge per state and label.
Weight eval_bundle(const NWA& nwa, const Word& word) {
  if (nwa.start_states().size() != 1) ADD_FAILURE() << "bundle with several starts";
  Weight acc = Weight::all();
  std::uint32_t s = nwa.start_states()[0];
  for (std::int32_t label : word) {
    auto it = nwa.states()[s].transitions.find(label);
    if (it == nwa.states()[s].transitions.end()) return Weight::empty();
    if (it->second.size() != 1) ADD_FAILURE() << "bundle state with two edges on one label";
    acc = acc.intersection(it->second[0].weight);
    s = it->second[0].target;
  }
  const auto& f = nwa.states()[s].final_weight;
  return f ? acc.intersection(*f) : Weight::empty();
}

std::vector<Word> words_up_to(std::size_t length) {
  std::vector<Word> out{{}};
  for (std::size_t begin = 0, len = 0; len < length; ++len) {
    const std::size_t end = out.size();
    for (std::size_t i = begin; i < end; ++i) {
      for (std::int32_t label : kLabels) {
        Word w = out[i];
        w.push_back(label);
        out.push_back(std::move(w));
      }
    }
    begin = end;
  }
  return out;
}

Weight brute_force(const Templates& templates, const OutgoingMap& outgoing, const Word& word) {
  Weight out = Weight::empty();
  for (const auto& [t, w] : outgoing) {
    auto it = templates.dfas.find(t);
    if (it != templates.dfas.end() && accepts(it->second, word)) out = out.union_with(w);
  }
  return out;
}

Templates random_templates(std::mt19937& rng, std::uint32_t terminals) {
  std::map<std::uint32_t, DFA> dfas;
  for (std::uint32_t t = 0; t < terminals; ++t) {
    if (rng() % 8 != 0) dfas.emplace(t, random_dfa(rng));  // some terminals have no template
  }
  return Templates::from_terminal_dfas(std::move(dfas));
}

// Weights drawn from a small pool, so equal weights (shared objects) form groups.
OutgoingMap random_outgoing(std::mt19937& rng, std::uint32_t terminals, const std::vector<Weight>& pool) {
  OutgoingMap out;
  for (std::uint32_t t = 0; t < terminals; ++t) {
    if (rng() % 3 != 0) out.emplace(t, rng() % 5 == 0 ? Weight::all() : pool[rng() % pool.size()]);
  }
  return out;
}

struct Switches {
  const char* name;
  std::vector<std::pair<const char*, const char*>> env;
};

TEST(Bundle, MatchesBruteForceUnderEverySwitch) {
  const std::vector<Switches> table = {
      {"default", {}},
      {"fixed key", {{"QUENLOR_EXPERIMENT_SMALL_BUNDLE_FIXED_KEY", ""}}},
      {"subset weights", {{"QUENLOR_EXPERIMENT_SMALL_BUNDLE_SUBSET_WEIGHTS", "x"}}},
      {"parallel", {{"QUENLOR_EXPERIMENT_PARALLEL_BUNDLE_DETERMINIZE", "1"}}},
      {"fixed nwa", {{"QUENLOR_EXPERIMENT_SMALL_BUNDLE_FIXED_NWA", "1"}}},
      {"ungrouped fixed nwa",
       {{"QUENLOR_EXPERIMENT_SMALL_BUNDLE_FIXED_NWA", "1"}, {"QUENLOR_EXPERIMENT_SMALL_BUNDLE_UNGROUPED", "1"}}},
      {"index", {{"QUENLOR_TEMPLATE_BUNDLE_SUBSET_UNION_INDEX", " Yes "}}},
      {"minimize", {{"QUENLOR_MINIMIZE_TEMPLATE_BUNDLES", "1"}, {"QUENLOR_EXPERIMENT_SMALL_BUNDLE_FIXED_NWA", "1"}}},
  };
  const std::vector<Word> words = words_up_to(4);
  std::mt19937 rng(7);
  for (int round = 0; round < 12; ++round) {
    const std::uint32_t terminals = 2 + rng() % 14;  // up to 15: more than 8 groups happen
    const Templates templates = random_templates(rng, terminals);
    std::vector<Weight> pool;
    for (int i = 0; i < 6; ++i) pool.push_back(random_weight(rng));
    std::vector<OutgoingMap> maps;
    for (int i = 0; i < 4; ++i) maps.push_back(random_outgoing(rng, terminals, pool));
    std::vector<const OutgoingMap*> refs;
    for (const OutgoingMap& m : maps) refs.push_back(&m);
    const BundleGroupDfaCachePlan plan = plan_bundle_group_dfa_cache(templates, refs);
    const GroupDfaCache cache = build_bundle_group_dfa_cache_from_plan(templates, plan.groups);
    for (const Switches& sw : table) {
      test_support::ScopedEnvs env;
      for (const auto& [k, v] : sw.env) env.set(k, v);
      for (const OutgoingMap& outgoing : maps) {
        for (const GroupDfaCache* c : {static_cast<const GroupDfaCache*>(nullptr), &cache}) {
          const NWA bundle = build_bundle_with_group_cache(templates, outgoing, c);
          const BundleProfile profiled = build_bundle_profiled(templates, outgoing);
          for (const Word& word : words) {
            const Weight expected = brute_force(templates, outgoing, word);
            ASSERT_EQ(eval_bundle(bundle, word), expected)
                << sw.name << " round " << round << " word " << label_word_text(word);
            ASSERT_EQ(eval_bundle(profiled.nwa, word), expected) << "profiled, round " << round;
          }
        }
      }
    }
  }
}

// The small variants and the index build the very DWA of the default road.
TEST(Bundle, VariantsBuildTheSameDwa) {
  const std::vector<const char*> switches = {
      "QUENLOR_EXPERIMENT_SMALL_BUNDLE_FIXED_KEY", "QUENLOR_EXPERIMENT_SMALL_BUNDLE_SUBSET_WEIGHTS",
      "QUENLOR_EXPERIMENT_PARALLEL_BUNDLE_DETERMINIZE", "QUENLOR_TEMPLATE_BUNDLE_SUBSET_UNION_INDEX"};
  std::mt19937 rng(11);
  for (int round = 0; round < 20; ++round) {
    std::vector<DFA> dfas;
    std::vector<BundleGroup> groups;
    const std::size_t n = 1 + rng() % 8;
    for (std::size_t i = 0; i < n; ++i) dfas.push_back(random_dfa(rng));
    for (std::size_t i = 0; i < n; ++i) groups.push_back({random_weight(rng), BundleGroupDfa::borrowed(dfas[i])});
    const DWA reference = determinize_bundle_groups(groups);
    for (const char* name : switches) {
      ScopedEnv on(name, "1");
      const DWA dwa = determinize_bundle_groups(groups);
      EXPECT_EQ(dwa.states, reference.states) << name << " round " << round;
    }
    const std::optional<NWA> fixed = determinize_bundle_groups_serial_small_fixed_nwa(groups);
    ASSERT_TRUE(fixed.has_value());
    ASSERT_EQ(fixed->states().size(), reference.states.size());
    for (std::size_t q = 0; q < reference.states.size(); ++q) {
      EXPECT_EQ(fixed->states()[q].final_weight, reference.states[q].final_weight);
      std::vector<std::tuple<std::int32_t, std::uint32_t, Weight>> a, b;
      for (const auto& [label, edges] : fixed->states()[q].transitions) {
        ASSERT_EQ(edges.size(), 1u);
        a.emplace_back(label, edges[0].target, edges[0].weight);
      }
      for (const auto& [label, arc] : reference.states[q].transitions.view()) b.emplace_back(label, arc.target, arc.weight);
      EXPECT_EQ(a, b);
    }
  }
}

DFA word_dfa(const std::vector<Word>& words) {
  NFA nfa;
  for (const Word& w : words) {
    std::uint32_t s = nfa.add_state();
    nfa.add_epsilon(0, s);
    for (std::int32_t label : w) {
      const std::uint32_t t = nfa.add_state();
      nfa.add_transition(s, label, t);
      s = t;
    }
    nfa.states[s].is_accepting = true;
  }
  DFA single = finite_automata::determinize(nfa);
  const DFA* one[] = {&single};
  return union_unweighted_dfas(one);
}

TEST(Bundle, GroupsAndShapes) {
  const Weight a = tsid_tokens(0, 0, 3), b = tsid_tokens(1, 5, 5);
  Templates templates = Templates::from_terminal_dfas({{1, word_dfa({{0}})}, {2, word_dfa({{1, 1}})},
                                                       {4, word_dfa({{2}})}, {6, word_dfa({{0, 2}})}});
  // Equal weights from distinct objects share one group; groups follow their smallest terminal.
  const OutgoingMap outgoing = {{6, b}, {4, tsid_tokens(0, 0, 3)}, {2, b}, {1, a}, {3, a}, {5, Weight::empty()}};
  const std::vector<WeightGroup> groups = group_terminals_by_weight(templates, outgoing);
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].terminals, (std::vector<std::uint32_t>{1, 4}));
  EXPECT_EQ(groups[1].terminals, (std::vector<std::uint32_t>{2, 6}));
  const std::vector<BundleGroup> list = build_bundle_group_list(templates, groups, nullptr);
  EXPECT_EQ(list[0].dfa.dfa(), word_dfa({{0}, {2}}));

  // The single-terminal shortcut: the skeleton carrying the edge weight, or nothing accepted.
  const NWA single = build_bundle_with_group_cache(templates, {{2, b}}, nullptr);
  EXPECT_EQ(single.states().size(), templates.skeletons.at(2).states().size());
  EXPECT_EQ(eval_bundle(single, {1, 1}), b);
  for (const OutgoingMap& nothing : {OutgoingMap{{2, Weight::empty()}}, OutgoingMap{{9, a}}}) {
    const NWA n = build_bundle_with_group_cache(templates, nothing, nullptr);
    EXPECT_EQ(n.states().size(), 1u);
    EXPECT_FALSE(n.states()[0].final_weight.has_value());
    EXPECT_TRUE(n.states()[0].transitions.empty());
  }
  // No usable terminal: the empty determinization.
  const NWA none = build_bundle_with_group_cache(templates, {{2, Weight::empty()}, {9, a}}, nullptr);
  EXPECT_EQ(none.states().size(), 1u);
  EXPECT_TRUE(none.states()[0].transitions.empty());
  EXPECT_EQ(determinize_bundle_groups({}).states.size(), 1u);

  // Two groups sharing label 0 at the start: the edge carries both weights.
  const DWA dwa = determinize_bundle_groups(list);
  const auto& row = dwa.states[0].transitions.view();
  EXPECT_EQ(row.at(0).weight, a.union_with(b));
  EXPECT_EQ(row.at(1).weight, b);
  EXPECT_EQ(row.at(2).weight, a);
}

TEST(Bundle, ProfileRecord) {
  Templates templates = Templates::from_terminal_dfas({{1, word_dfa({{0}})}, {2, word_dfa({{1, 1}})},
                                                       {3, word_dfa({{0, 2}})}});
  const Weight a = tsid_tokens(0, 0, 3), b = tsid_tokens(1, 5, 5);
  const BundleProfile single = build_bundle_profiled(templates, {{2, b}});
  EXPECT_TRUE(single.single_terminal_shortcut);
  EXPECT_FALSE(single.minimize_skipped);
  EXPECT_EQ(single.weight_groups, 0u);
  EXPECT_EQ(single.result_nwa_states, single.nwa.states().size());
  for (const auto& [value, skipped] :
       std::vector<std::pair<const char*, bool>>{{nullptr, true}, {" 1", true}, {"true", true}, {"1", false}}) {
    ScopedEnv env("QUENLOR_MINIMIZE_TEMPLATE_BUNDLES", value);
    const BundleProfile p = build_bundle_profiled(templates, {{1, a}, {2, b}, {3, a}});
    EXPECT_EQ(p.minimize_skipped, skipped) << (value ? value : "unset");
    EXPECT_EQ(p.weight_groups, 2u);
    EXPECT_EQ(p.grouped_terminals, 3u);
    EXPECT_EQ(p.union_groups, 1u);
    EXPECT_EQ(p.single_terminal_groups, 1u);
    EXPECT_EQ(p.largest_group, 2u);
    EXPECT_EQ(p.slowest_union_terminals, 2u);
    if (skipped) EXPECT_EQ(p.determinize.det_states, p.result_dwa_states);
    if (skipped) EXPECT_EQ(p.determinize.det_transitions, p.result_dwa_transitions);
    EXPECT_LE(p.result_dwa_states, p.determinize.det_states);
    EXPECT_EQ(p.determinize.det_edge_cache_hits + p.determinize.det_edge_cache_misses, p.determinize.det_labels);
  }
  // One group: minimization is not run, but the switch still clears the flag.
  ScopedEnv on("QUENLOR_MINIMIZE_TEMPLATE_BUNDLES", "1");
  EXPECT_FALSE(build_bundle_profiled(templates, {{1, a}, {3, a}}).minimize_skipped);
}

TEST(Bundle, NineGroupsSkipTheSmallVariants) {
  std::vector<DFA> dfas;
  for (std::int32_t i = 0; i < 9; ++i) dfas.push_back(word_dfa({{i}}));
  std::vector<BundleGroup> groups;
  for (std::uint32_t i = 0; i < 9; ++i) groups.push_back({tsid_tokens(i, 0, 0), BundleGroupDfa::borrowed(dfas[i])});
  EXPECT_FALSE(determinize_bundle_groups_serial_small_fixed_nwa(groups).has_value());
  ScopedEnv on("QUENLOR_EXPERIMENT_SMALL_BUNDLE_FIXED_KEY", "1");
  const DWA dwa = determinize_bundle_groups(groups);  // a 2^9 subset table would not be built
  EXPECT_EQ(dwa.states.size(), 10u);
}

TEST(Bundle, CachePlanCountsRepeatedLists) {
  Templates templates = Templates::from_terminal_dfas({{1, word_dfa({{0}})}, {2, word_dfa({{1}})},
                                                       {3, word_dfa({{2}})}, {4, word_dfa({{0, 0}})}});
  const Weight a = tsid_tokens(0, 1, 2), b = tsid_tokens(3, 1, 2);
  const OutgoingMap m1 = {{1, a}, {2, a}, {3, b}, {4, b}}, m2 = {{1, b}, {2, b}, {3, a}}, m3 = {{1, a}, {2, a}};
  const std::vector<const OutgoingMap*> maps = {&m1, &m2, &m3};
  const BundleGroupDfaCachePlan plan = plan_bundle_group_dfa_cache(templates, maps);
  EXPECT_EQ(plan.groups, (std::vector<std::vector<std::uint32_t>>{{1, 2}}));  // [3, 4] occurs once
  EXPECT_EQ(plan.multi_group_occurrences, 4u);
  EXPECT_EQ(plan.repeated_groups, 1u);
  EXPECT_EQ(plan.repeated_occurrences, 3u);
  EXPECT_EQ(plan.repeated_terminal_occurrences, 6u);
  EXPECT_EQ(plan.max_repeated_group_terminals, 2u);
  for (const char* serial : {static_cast<const char*>(nullptr), "1"}) {
    ScopedEnv env("QUENLOR_DISABLE_MACRO_PARALLELISM", serial);
    const GroupDfaCache cache = build_bundle_group_dfa_cache_from_plan(templates, plan.groups);
    const std::vector<BundleGroup> list =
        build_bundle_group_list(templates, group_terminals_by_weight(templates, m1), &cache);
    EXPECT_TRUE(list[0].dfa.is_shared());
    EXPECT_FALSE(list[1].dfa.is_shared());
    EXPECT_EQ(list[0].dfa.dfa(), word_dfa({{0}, {1}}));
  }
}

GroupSet set_of(std::size_t n, std::initializer_list<std::uint32_t> members) {
  GroupSet s = GroupSet::over(n);
  for (std::uint32_t g : members) s.insert(g);
  return s;
}

TEST(SubsetUnion, CacheAndIndex) {
  std::vector<Weight> weights;
  for (std::uint32_t i = 0; i < 16; ++i) weights.push_back(tsid_tokens(i % 5, i, i + 2));
  SubsetUnionCache cache;
  EXPECT_EQ(cached_subset_union(cache, set_of(16, {3}), weights, 16, nullptr, nullptr), weights[3]);
  EXPECT_EQ(cached_subset_union(cache, set_of(16, {}), weights, 16, nullptr, nullptr), Weight::empty());
  EXPECT_TRUE(cache.empty());
  const Weight u = cached_subset_union(cache, set_of(16, {1, 6}), weights, 16, nullptr, nullptr);
  EXPECT_EQ(u, weights[1].union_with(weights[6]));
  cache.begin()->second = Weight::all();  // a second ask is answered by the cache
  EXPECT_EQ(cached_subset_union(cache, set_of(16, {1, 6}), weights, 16, nullptr, nullptr), Weight::all());

  const SubsetUnionIndex index(weights, 16);
  EXPECT_EQ(index.leaf_base, 16u);
  GroupSet all = GroupSet::over(16), every_other = GroupSet::over(16);
  for (std::uint32_t g = 0; g < 16; ++g) {
    all.insert(g);
    if (g % 2 == 0) every_other.insert(g);
  }
  EXPECT_EQ(index.parts(all).size(), 1u);  // tree entry 1
  EXPECT_EQ(index.parts(every_other).size(), 2u);  // one per block of 8
  for (const GroupSet* s : {&all, &every_other}) {
    std::vector<Weight> members;
    for (std::uint32_t g : s->members) members.push_back(weights[g]);
    SubsetUnionCache fresh;
    EXPECT_EQ(cached_subset_union(fresh, *s, weights, 16, &index, nullptr), Weight::union_all(members));
  }
  const SubsetUnionIndex one(absl::MakeConstSpan(weights).first(1), 1);
  EXPECT_EQ(one.range_tree.size(), 2u);
  EXPECT_EQ(one.range_tree[1], weights[0]);

  for (const auto& [value, on] : std::vector<std::pair<const char*, bool>>{
           {" Yes ", true}, {"on", true}, {"2", false}, {"enabled", false}, {nullptr, false}}) {
    ScopedEnv env("QUENLOR_TEMPLATE_BUNDLE_SUBSET_UNION_INDEX", value);
    EXPECT_EQ(Settings::read().template_bundle_subset_union_index_enabled, on) << (value ? value : "unset");
  }
}

// Single-state weights are united through their token sets.
TEST(SubsetUnion, SingleStateEntries) {
  const std::vector<Weight> weights = {tsid_tokens(2, 0, 3), tsid_tokens(2, 8, 9), tsid_tokens(4, 1, 1)};
  SingleStateEntries entries;
  for (const Weight& w : weights) entries.push_back(*w.single_tsid_shared_entry());
  SubsetUnionCache cache;
  EXPECT_EQ(cached_subset_union(cache, set_of(3, {0, 1, 2}), weights, 3, nullptr, &entries),
            Weight::union_all(weights));
}

}  // namespace
}  // namespace quenlor::parser_dwa::templates::compile_bundle
