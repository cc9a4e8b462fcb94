// Partition refinement and the minimization entry points: exact blocks where
// the numbering is fixed, state maps, unreachable states, epsilon DFAs, and
// random DFAs checked for language and minimality against table filling.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <random>
#include <set>

#include "automata/lexer/minimize.h"
#include "automata_support.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/settings.h"

namespace quenlor::lexer {
namespace {

using testing::groups;
using testing::make_dfa;

TEST(Partition, FinalizerPartitionAndRefinement) {
  DFA empty(0);
  StatePartition none = partition_by_finalizers(empty);
  EXPECT_TRUE(none.blocks.empty());
  EXPECT_TRUE(hopcroft_refine_partition(empty, none).empty());

  DFA idle = make_dfa(3, 1, {});
  EXPECT_EQ(hopcroft_refine_partition(idle, partition_by_finalizers(idle)), (StateBlocks{{0, 1, 2}}));

  // Distinct finalizers everywhere: singletons stay, ids included.
  DFA distinct = make_dfa(3, 3, {{0, 'a', 1}, {1, 'a', 2}}, {{0, {0}}, {1, {1}}, {2, {2}}});
  EXPECT_EQ(hopcroft_refine_partition(distinct, partition_by_finalizers(distinct)), (StateBlocks{{0}, {1}, {2}}));

  // States 0-3 share a block; a byte into accepting 4 marks exactly half of
  // it. The marked half takes the new id.
  DFA halves = make_dfa(5, 1, {{0, 'a', 4}, {1, 'a', 4}}, {{4, {0}}});
  StatePartition p0 = partition_by_finalizers(halves);
  EXPECT_EQ(p0.blocks, (StateBlocks{{0, 1, 2, 3}, {4}}));
  EXPECT_EQ(p0.state_to_block, (std::vector<std::uint32_t>{0, 0, 0, 0, 1}));
  EXPECT_EQ(hopcroft_refine_partition(halves, p0), (StateBlocks{{2, 3}, {4}, {0, 1}}));
}

TEST(Partition, SplitsAndMerges) {
  struct Case {
    const char* name;
    DFA dfa;
    bool together;  // do states 0 and 2 share a block?
  };
  for (const Case& c : std::vector<Case>{
           // 1 and 3 accept differently, so 0 and 2 part.
           {"targets differ", make_dfa(4, 2, {{0, 'a', 1}, {2, 'a', 3}}, {{1, {0}}, {3, {1}}}), false},
           // Different targets in one final block keep 0 and 2 together.
           {"targets equivalent", make_dfa(4, 1, {{0, 'a', 1}, {2, 'a', 3}}, {{1, {0}}, {3, {0}}}), true},
           // A transition into a dead end is not a missing transition.
           {"dead end versus missing", make_dfa(4, 1, {{0, 'a', 1}, {0, 'b', 3}, {2, 'b', 3}}, {{3, {0}}}), false},
       }) {
    StateBlocks blocks = hopcroft_refine_partition(c.dfa, partition_by_finalizers(c.dfa));
    bool together = false;
    for (const auto& block : blocks) {
      together = together || (std::count(block.begin(), block.end(), 0u) && std::count(block.begin(), block.end(), 2u));
    }
    EXPECT_EQ(together, c.together) << c.name;
  }
}

// 1 to `max_states` states, each byte of `alphabet` leaving a state with
// probability 2/3, one state in `accept_one_in` accepting one of 1-3 groups.
DFA random_dfa(std::mt19937& rng, int max_states, const std::string& alphabet, int accept_one_in) {
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  const auto n = static_cast<std::uint32_t>(pick(1, max_states));
  const auto g = static_cast<std::uint32_t>(pick(1, 3));
  std::vector<testing::Edge> edges;
  for (std::uint32_t s = 0; s < n; ++s) {
    for (char c : alphabet) {
      if (pick(0, 2)) edges.push_back({s, c, static_cast<std::uint32_t>(pick(0, n - 1))});
    }
  }
  std::map<std::uint32_t, std::vector<std::uint32_t>> accepts;
  for (std::uint32_t s = 0; s < n; ++s) {
    if (pick(0, accept_one_in - 1) == 0) accepts[s] = {static_cast<std::uint32_t>(pick(0, g - 1))};
  }
  return make_dfa(n, g, edges, accepts);
}

// Hopcroft refinement as plain vectors rebuilt whole on every split: the
// block ids and orders the linked-list form must reproduce exactly, since
// rebuilds number states by them.
StateBlocks reference_refinement(const DFA& dfa) {
  StatePartition partition = partition_by_finalizers(dfa);
  StateBlocks blocks = std::move(partition.blocks);
  std::vector<std::uint32_t>& block_of = partition.state_to_block;
  const InverseTransitions inverse = InverseTransitions::build(dfa);
  std::deque<std::uint32_t> queue;
  std::vector<bool> in_queue(blocks.size(), true);
  for (std::uint32_t b = 0; b < blocks.size(); ++b) queue.push_back(b);
  while (!queue.empty()) {
    const std::uint32_t splitter = queue.front();
    queue.pop_front();
    in_queue[splitter] = false;
    std::map<std::uint8_t, std::vector<std::uint32_t>> by_byte;
    std::vector<std::uint8_t> byte_order;
    for (std::uint32_t q : blocks[splitter]) {
      inverse.for_each_predecessor(q, [&](std::uint8_t c, std::uint32_t p) {
        if (by_byte[c].empty()) byte_order.push_back(c);
        by_byte[c].push_back(p);
      });
    }
    for (std::uint8_t c : byte_order) {
      std::vector<std::uint32_t> touched;
      std::map<std::uint32_t, std::vector<std::uint32_t>> members;
      std::set<std::uint32_t> marked;
      for (std::uint32_t p : by_byte[c]) {
        if (!marked.insert(p).second) continue;
        if (members[block_of[p]].empty()) touched.push_back(block_of[p]);
        members[block_of[p]].push_back(p);
      }
      for (std::uint32_t b : touched) {
        const std::vector<std::uint32_t>& m = members[b];
        if (blocks[b].size() < 2 || m.size() == blocks[b].size()) continue;
        std::vector<std::uint32_t> unmarked;
        for (std::uint32_t s : blocks[b]) {
          if (!marked.count(s)) unmarked.push_back(s);
        }
        const auto fresh = static_cast<std::uint32_t>(blocks.size());
        std::vector<std::uint32_t> moved = unmarked.size() < m.size() ? unmarked : m;
        blocks[b] = unmarked.size() < m.size() ? m : unmarked;
        for (std::uint32_t s : moved) block_of[s] = fresh;
        blocks.push_back(moved);
        in_queue.push_back(false);
        const std::uint32_t queued = in_queue[b] || moved.size() < blocks[b].size() ? fresh : b;
        in_queue[queued] = true;
        queue.push_back(queued);
      }
    }
  }
  return blocks;
}

TEST(Partition, RefinementMatchesWholeBlockSplits) {
  std::mt19937 rng(5);
  std::vector<DFA> dfas;
  // Chains as long literals give: "aaa...a" splits one state off per step.
  for (std::uint32_t n : {2u, 3u, 40u, 200u}) {
    std::vector<testing::Edge> edges;
    for (std::uint32_t s = 0; s + 1 < n; ++s) edges.push_back({s, s % 3 ? 'a' : 'b', s + 1});
    dfas.push_back(make_dfa(n, 1, edges, {{n - 1, {0}}}));
  }
  for (int round = 0; round < 300; ++round) dfas.push_back(random_dfa(rng, 40, "abcd", 4));
  for (std::size_t i = 0; i < dfas.size(); ++i) {
    EXPECT_EQ(hopcroft_refine_partition(dfas[i], partition_by_finalizers(dfas[i])), reference_refinement(dfas[i]))
        << "dfa " << i;
  }
}

TEST(Partition, PredecessorIndexForms) {
  DFA dfa = make_dfa(4, 1, {{0, 'a', 2}, {0, 'b', 2}, {1, 'a', 2}, {3, 'z', 0}, {2, 'c', 2}});
  InverseTransitions packed = InverseTransitions::build_in_form(dfa.states(), true);
  InverseTransitions wide = InverseTransitions::build_in_form(dfa.states(), false);
  EXPECT_TRUE(InverseTransitions::build(dfa).is_packed());
  EXPECT_FALSE(wide.is_packed());
  EXPECT_EQ(std::vector<std::uint32_t>(packed.offsets().begin(), packed.offsets().end()),
            (std::vector<std::uint32_t>{0, 1, 1, 5, 5}));
  for (std::uint32_t t = 0; t < 4; ++t) {
    std::vector<std::pair<std::uint8_t, std::uint32_t>> a, b;
    packed.for_each_predecessor(t, [&](std::uint8_t c, std::uint32_t s) { a.emplace_back(c, s); });
    wide.for_each_predecessor(t, [&](std::uint8_t c, std::uint32_t s) { b.emplace_back(c, s); });
    EXPECT_EQ(a, b);
    if (t == 2) {
      EXPECT_EQ(a, (std::vector<std::pair<std::uint8_t, std::uint32_t>>{{'a', 0}, {'b', 0}, {'a', 1}, {'c', 2}}));
    }
  }
}

TEST(Partition, Canonicalize) {
  StateBlocks blocks{{5, 3}, {}, {4, 0}, {1}};
  canonicalize_partition_blocks(blocks);
  EXPECT_EQ(blocks, (StateBlocks{{0, 4}, {1}, {3, 5}, {}}));
}

TEST(Minimize, EpsilonDfasComeBackUnmerged) {
  DFA dfa = make_dfa(3, 1, {{0, 'a', 1}, {2, 'a', 1}}, {{1, {0}}}, {{0, 2}});
  EXPECT_EQ(dfa.minimize(), dfa);
  auto [copy, map] = dfa.minimize_with_state_mapping();
  EXPECT_EQ(copy, dfa);
  EXPECT_EQ(map, (StateMap{0, 1, 2}));
  DFA owned = DFA(dfa).minimize_owned_reachable();
  EXPECT_EQ(owned.num_states(), 3u);
  EXPECT_EQ(owned.states()[0].possible_future_group_ids, groups(1, {0}));
  EXPECT_EQ(owned.states()[0].transitions, dfa.states()[0].transitions);
}

TEST(Minimize, MapsAndUnreachableStates) {
  auto [none, empty_map] = DFA(0).minimize_with_state_mapping();
  EXPECT_EQ(none.num_states(), 0u);
  EXPECT_TRUE(empty_map.empty());

  // 1 and 2 are unreachable; 3 and 4 are equivalent accepting states.
  DFA dfa = make_dfa(5, 1, {{0, 'a', 3}, {0, 'b', 4}, {1, 'a', 0}, {2, 'a', 2}}, {{3, {0}}, {4, {0}}});
  auto [min, map] = dfa.minimize_with_state_mapping();
  ASSERT_EQ(min.num_states(), 2u);
  EXPECT_EQ(map, (StateMap{0, REMOVED_STATE, REMOVED_STATE, 1, 1}));
  EXPECT_EQ(min.step(0, 'a'), 1u);
  EXPECT_EQ(min.step(0, 'b'), 1u);
  EXPECT_EQ(min.states()[0].possible_future_group_ids, groups(1, {0}));
  EXPECT_EQ(min.states()[1].possible_future_group_ids, groups(1, {}));
  EXPECT_EQ(min, dfa.minimize());

  // The owned form keeps unreachable states in play.
  DFA owned = DFA(dfa).minimize_owned_reachable();
  EXPECT_EQ(owned.num_states(), 4u);

  DFA removal = dfa;
  const std::uint32_t roots[] = {1};
  EXPECT_EQ(removal.remove_unreachable_states_with_roots_with_mapping(roots),
            (StateMap{0, 1, REMOVED_STATE, 2, 3}));
  EXPECT_EQ(removal.step(1, 'a'), 0u);
  EXPECT_EQ(removal.step(0, 'b'), 3u);
  EXPECT_EQ(compose_mappings(StateMap{2, REMOVED_STATE, 0}, StateMap{5, 6, 7}), (StateMap{7, REMOVED_STATE, 5}));
}

TEST(Minimize, RebuildFromBlocks) {
  DFA dfa = make_dfa(4, 1, {{0, 'a', 1}, {1, 'b', 2}, {3, 'b', 2}, {2, 'c', 3}}, {{2, {0}}});
  dfa.set_group_u8set(0, base::U8Set::from_bytes("abc"));
  // Block order puts state 0 second: it is swapped to the front.
  auto [rebuilt, map] = dfa.rebuild_from_blocks_with_mapping({{1, 3}, {}, {0}, {2}});
  EXPECT_EQ(map, (StateMap{0, 1, 2, 1}));
  EXPECT_EQ(rebuilt.step(0, 'a'), 1u);
  EXPECT_EQ(rebuilt.step(2, 'c'), 1u);
  EXPECT_EQ(rebuilt.group_id_to_u8set()[0], base::U8Set::from_bytes("abc"));

  auto [owned, owned_map] = DFA(dfa).rebuild_owned_from_blocks_with_mapping_impl({{1, 3}, {}, {0}, {2}}, std::nullopt);
  EXPECT_EQ(owned, rebuilt);
  EXPECT_EQ(owned_map, map);

  // With liveness the futures come from the flags, not from a search.
  const bool live[] = {false, false, true, false};
  auto [flagged, flagged_map] =
      DFA(dfa).rebuild_owned_from_blocks_with_mapping_impl({{0}, {1, 3}, {2}}, std::span<const bool>(live));
  EXPECT_EQ(flagged.states()[0].possible_future_group_ids, groups(1, {}));
  EXPECT_EQ(flagged.states()[1].possible_future_group_ids, groups(1, {0}));

  EXPECT_THROW(DFA(dfa).rebuild_owned_from_blocks_with_mapping_impl({{0}, {0}}, std::nullopt),
               InternalInvariantViolation);
}

TEST(Minimize, RandomDfasKeepLanguageAndBecomeMinimal) {
  std::mt19937 rng(11);
  const auto inputs = testing::all_strings("abc", 6);
  for (int round = 0; round < 200; ++round) {
    const DFA dfa = random_dfa(rng, 14, "abc", 3);
    const std::uint32_t n = dfa.num_states();
    const DFA min = dfa.minimize();
    for (const std::string& s : inputs) {
      ASSERT_EQ(testing::dfa_groups(min, s), testing::dfa_groups(dfa, s)) << "round " << round << " input " << s;
      // Missing paths stay missing: the dead state is never made explicit.
      std::uint32_t a = 0, b = 0;
      bool defined_a = true, defined_b = true;
      for (char c : s) {
        if (defined_a) {
          auto t = dfa.step(a, static_cast<std::uint8_t>(c));
          defined_a = t.has_value();
          a = t.value_or(0);
        }
        if (defined_b) {
          auto t = min.step(b, static_cast<std::uint8_t>(c));
          defined_b = t.has_value();
          b = t.value_or(0);
        }
      }
      ASSERT_EQ(defined_a, defined_b) << "round " << round << " input " << s;
    }
    EXPECT_TRUE(testing::indistinguishable_pairs(min).empty()) << "round " << round;
    StateMap map = min.num_states() ? DFA(min).remove_unreachable_states_with_roots_with_mapping(std::vector<std::uint32_t>{0})
                                    : StateMap{};
    for (std::size_t i = 0; i < map.size(); ++i) EXPECT_EQ(map[i], i) << "unreachable state left, round " << round;
    DFA with_futures = min;
    with_futures.recompute_possible_futures();
    EXPECT_EQ(with_futures, min) << "futures not recomputed, round " << round;
    auto [mapped, state_map] = dfa.minimize_with_state_mapping();
    EXPECT_EQ(mapped, min);
    // Every kept state maps to a state with the same finalizers.
    for (std::uint32_t s = 0; s < n; ++s) {
      if (state_map[s] != REMOVED_STATE) {
        EXPECT_EQ(mapped.states()[state_map[s]].finalizers, dfa.states()[s].finalizers);
      }
    }
  }
}

// The consumed minimization gives the copy's result, state numbers included,
// with the chain road on and off: straight chains (any finalizers, one or two
// groups) and shapes one edge away from a chain, which the general road takes.
TEST(Minimize, OwnedEqualsCopyOnChainsAndNearChains) {
  AutomatonSettings chain_on;
  AutomatonSettings chain_off;
  chain_off.chain_minimize_disabled = true;
  std::mt19937 rng(27);
  auto pick = [&](std::uint32_t lo, std::uint32_t hi) { return std::uniform_int_distribution<std::uint32_t>(lo, hi)(rng); };
  auto chain = [&](std::uint32_t n, std::uint32_t g, std::vector<testing::Edge> extra) {
    std::vector<testing::Edge> edges = std::move(extra);
    std::map<std::uint32_t, std::vector<std::uint32_t>> accepts{{n - 1, {g - 1}}};
    for (std::uint32_t s = 0; s + 1 < n; ++s) {
      for (char c : std::string("abc")) {
        if (c == 'a' || pick(0, 1)) edges.push_back({s, c, s + 1});
      }
      if (pick(0, 3) == 0) accepts[s] = {pick(0, g - 1)};
    }
    return testing::make_dfa(n, g, edges, accepts);
  };
  struct Case {
    std::string name;
    DFA dfa;
  };
  std::vector<Case> cases{{"two states", chain(2, 1, {})}, {"three states", chain(3, 1, {})}};
  for (int round = 0; round < 40; ++round) {
    const std::uint32_t n = pick(2, 40);
    const std::uint32_t g = pick(1, 2);
    const std::string at = " n=" + std::to_string(n) + " round " + std::to_string(round);
    cases.push_back({"chain" + at, chain(n, g, {})});
    const std::uint32_t from = pick(0, n - 1);
    cases.push_back({"back edge" + at, chain(n, g, {{from, 'd', pick(0, from)}})});
    cases.push_back({"skip" + at, chain(n, g, {{0, 'd', n - 1}})});
    cases.push_back({"edge from the last state" + at, chain(n, g, {{n - 1, 'd', pick(0, n - 1)}})});
    DFA epsilon = chain(n, g, {});
    epsilon.add_epsilon_transition(0, n - 1);
    cases.push_back({"epsilon" + at, std::move(epsilon)});
    DFA gap = chain(n + 1, g, {});
    gap.states_mut()[pick(0, n - 1)].transitions = CharTransitions();
    cases.push_back({"broken" + at, std::move(gap)});
    // Dead states at the end of a chain stay apart: only the last state has
    // no edges.
    DFA dead_tail = chain(n, g, {});
    dead_tail.clear_finalizers_for_state(n - 1);
    cases.push_back({"dead tail" + at, std::move(dead_tail)});
  }
  for (const Case& c : cases) {
    const DFA expected = c.dfa.minimize();
    EXPECT_EQ(DFA(c.dfa).minimize_owned(chain_on), expected) << c.name;
    EXPECT_EQ(DFA(c.dfa).minimize_owned(chain_off), expected) << c.name;
  }
}

}  // namespace
}  // namespace quenlor::lexer

namespace quenlor::lexer {
namespace {

TEST(Partition, ProjectedObservation) {
  EXPECT_TRUE(hopcroft_projected_observation_partition({}, {}).empty());
  // 1 and 3 observe 7; 0 and 2 lead to them by 'a' and stay together,
  // 4 observes 0 like 0 and 2 but has no 'a'.
  DFA dfa = make_dfa(5, 1, {{0, 'a', 1}, {2, 'a', 3}});
  const std::uint8_t observation[] = {0, 7, 0, 7, 0};
  EXPECT_EQ(hopcroft_projected_observation_partition(dfa.states(), observation),
            (std::vector<std::uint32_t>{1, 2, 1, 2, 3}));

  // Against the finalizer refinement on random DFAs, observation = finalizer
  // group (or 255): the same classes, numbered from 1.
  std::mt19937 rng(3);
  for (int round = 0; round < 100; ++round) {
    const DFA random = random_dfa(rng, 20, "ab", 3);
    std::vector<std::uint8_t> obs;
    for (const DFAState& st : random.states()) {
      const auto m = testing::members(st.finalizers);
      obs.push_back(m.empty() ? 255 : static_cast<std::uint8_t>(m.front()));
    }
    const std::vector<std::uint32_t> classes = hopcroft_projected_observation_partition(random.states(), obs);
    const StateBlocks blocks = hopcroft_refine_partition(random, partition_by_finalizers(random));
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      for (std::uint32_t s : blocks[i]) EXPECT_EQ(classes[s], classes[blocks[i].front()]) << "round " << round;
    }
    std::set<std::uint32_t> distinct(classes.begin(), classes.end());
    EXPECT_EQ(distinct.size(), blocks.size()) << "round " << round;
    EXPECT_FALSE(distinct.contains(0u));
  }
}

}  // namespace
}  // namespace quenlor::lexer
