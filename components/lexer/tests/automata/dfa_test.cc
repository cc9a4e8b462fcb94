// DFA model: stepping and epsilon closures, singleton closures in both forms,
// the shortest match, which cells each mutator empties, equality and hash.
#include "quenlor/lexer/dfa.h"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "automata_support.h"
#include "quenlor/invariant/invariant.h"

namespace quenlor::lexer {
namespace {

using testing::Edge;
using testing::groups;
using testing::make_dfa;

std::vector<std::uint32_t> v(const StateList& list) { return {list.begin(), list.end()}; }
std::vector<std::uint32_t> v(std::span<const std::uint32_t> list) { return {list.begin(), list.end()}; }

TEST(DfaModel, EmptyDfa) {
  DFA dfa(0);
  EXPECT_FALSE(dfa.step(0, 'a'));
  EXPECT_TRUE(dfa.epsilon_closure({}).empty());
  EXPECT_TRUE(dfa.step_all({}, 'a').empty());
  EXPECT_FALSE(dfa.min_match_byte_len());
  SingletonEpsilonClosures closures = dfa.all_singleton_epsilon_closures();
  EXPECT_TRUE(closures.is_sparse());
  EXPECT_EQ(closures.size(), 0u);
  EXPECT_FALSE(closures.get(0));
  EXPECT_THROW(closures.index(0), InternalInvariantViolation);
  EXPECT_EQ(dfa.derived_stats(), DfaDerivedStats{});
}

TEST(DfaModel, ClosuresAndSteps) {
  // 0 -a-> 1, 0 -a-> (none else); 1 =eps=> 2; 3 -a-> 2; 2 -b-> 4 =eps=> 0.
  DFA dfa = make_dfa(5, 1, {{0, 'a', 1}, {3, 'a', 2}, {2, 'b', 4}}, {}, {{1, 2}, {4, 0}});
  EXPECT_EQ(v(dfa.epsilon_closure(std::vector<std::uint32_t>{3, 1, 1, 9, 3})), (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_EQ(v(dfa.epsilon_closure(std::vector<std::uint32_t>{3, 0, 3})), (std::vector<std::uint32_t>{0, 3}));
  // Two sources reaching 1 and 2 on `a`; both land once, closed and ascending.
  EXPECT_EQ(v(dfa.step_all(std::vector<std::uint32_t>{0, 3}, 'a')), (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(v(dfa.step_all(std::vector<std::uint32_t>{1}, 'b')), (std::vector<std::uint32_t>{0, 4}));
  EXPECT_EQ(v(dfa.step_all(std::vector<std::uint32_t>{0}, 'a')), (std::vector<std::uint32_t>{1, 2}));
  EXPECT_TRUE(dfa.step_all(std::vector<std::uint32_t>{0}, 'z').empty());
  EXPECT_EQ(dfa.step(2, 'b'), 4u);
  EXPECT_FALSE(dfa.step(7, 'b'));
  // Sources out of order, repeated or past the states, and targets shared:
  // the answer is still the sorted distinct closed targets.
  EXPECT_EQ(v(dfa.step_all(std::vector<std::uint32_t>{3, 3, 9}, 'a')), (std::vector<std::uint32_t>{2}));
  EXPECT_EQ(v(dfa.step_all(std::vector<std::uint32_t>{3, 0, 3}, 'a')), (std::vector<std::uint32_t>{1, 2}));
  DFA plain = make_dfa(4, 1, {{0, 'a', 2}, {1, 'a', 2}, {3, 'a', 1}}, {}, {});
  EXPECT_EQ(v(plain.step_all(std::vector<std::uint32_t>{3, 1, 0, 3}, 'a')), (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(v(plain.step_all(std::vector<std::uint32_t>{2, 1, 7}, 'a')), (std::vector<std::uint32_t>{2}));
  EXPECT_TRUE(plain.step_all(std::vector<std::uint32_t>{2, 2}, 'a').empty());
}

TEST(DfaModel, SingletonClosures) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> epsilons;
    bool sparse;
    std::vector<std::vector<std::uint32_t>> closures;
    std::vector<bool> stored;  // sparse form: which states carry an entry
  };
  for (const Case& c : std::vector<Case>{
           {"no edges", {}, true, {{0}, {1}, {2}}, {false, false, false}},
           {"one source, leaf targets", {{1, 0}, {1, 2}}, true, {{0}, {0, 1, 2}, {2}}, {false, true, false}},
           {"chain", {{0, 1}, {1, 2}}, true, {{0, 1, 2}, {1, 2}, {2}}, {true, true, false}},
           {"cycle", {{0, 1}, {1, 0}}, false, {{0, 1}, {0, 1}, {2}}, {}},
           {"diamond", {{0, 1}, {0, 2}, {1, 2}}, true, {{0, 1, 2}, {1, 2}, {2}}, {true, true, false}},
       }) {
    DFA dfa = make_dfa(3, 0, {}, {}, c.epsilons);
    SingletonEpsilonClosures closures = dfa.all_singleton_epsilon_closures();
    EXPECT_EQ(closures.is_sparse(), c.sparse) << c.name;
    for (std::uint32_t s = 0; s < 3; ++s) EXPECT_EQ(v(closures[s]), c.closures[s]) << c.name << " state " << s;
    EXPECT_FALSE(closures.get(3)) << c.name;
    if (const auto* sparse = std::get_if<SingletonEpsilonClosures::Sparse>(&closures.form())) {
      for (std::uint32_t s = 0; s < 3; ++s) EXPECT_EQ(sparse->closures[s].has_value(), c.stored[s]) << c.name;
      EXPECT_EQ(sparse->identity, (std::vector<std::uint32_t>{0, 1, 2}));
    }
  }
}

TEST(DfaModel, MinMatchByteLen) {
  struct Case {
    const char* name;
    DFA dfa;
    std::optional<std::size_t> expected;
  };
  for (const Case& c : std::vector<Case>{
           {"start accepts", make_dfa(1, 1, {}, {{0, {0}}}), 0},
           {"epsilon then byte", make_dfa(3, 1, {{1, 'a', 2}}, {{2, {0}}}, {{0, 1}}), 1},
           {"epsilon is free", make_dfa(3, 1, {{0, 'a', 1}}, {{2, {0}}}, {{1, 2}}), 1},
           {"shortest wins", make_dfa(4, 1, {{0, 'a', 1}, {1, 'b', 2}, {0, 'c', 3}, {3, 'd', 2}, {0, 'e', 2}},
                                      {{2, {0}}}),
            1},
           {"unreachable acceptance", make_dfa(2, 1, {}, {{1, {0}}}), std::nullopt},
       }) {
    EXPECT_EQ(c.dfa.min_match_byte_len(), c.expected) << c.name;
  }
}

// 0 -a-> 1 -b-> 2 -c-> 0 is a cycle, 0 -d-> 3 -e-> 4 a tail; 5 -f-> 0 is
// not reached.
TEST(DfaModel, ReachableFromStartAndLiveAcyclicity) {
  const DFA dfa = make_dfa(6, 1, {{0, 'a', 1}, {1, 'b', 2}, {2, 'c', 0}, {0, 'd', 3}, {3, 'e', 4}, {5, 'f', 0}});
  struct Case {
    const char* name;
    std::uint32_t barred;  // the one state `enter` refuses; 6 refuses none
    std::vector<bool> reached;
    bool acyclic;  // live_part_is_acyclic with the same state refused
  };
  for (const Case& c : std::vector<Case>{
           {"every state may be entered", 6, {true, true, true, true, true, false}, false},
           {"the cycle is cut", 1, {true, false, false, true, true, false}, true},
           {"the start counts though it may not be entered", 0, {true, true, true, true, true, false}, true},
           {"the tail is cut", 3, {true, true, true, false, false, false}, false},
       }) {
    EXPECT_EQ(dfa.reachable_from_start([&](std::uint32_t s) { return s != c.barred; }), c.reached) << c.name;
    const auto id = [&](const DFAState& s) { return static_cast<std::uint32_t>(&s - dfa.states().data()); };
    EXPECT_EQ(dfa.live_part_is_acyclic([&](const DFAState& s) { return id(s) != c.barred; }), c.acyclic) << c.name;
  }
  EXPECT_TRUE(DFA(0).reachable_from_start([](std::uint32_t) { return true; }).empty());
  EXPECT_TRUE(DFA(0).live_part_is_acyclic([](const DFAState&) { return true; }));
}

TEST(DfaModel, MutatorsEmptyTheirCells) {
  DFA dfa = make_dfa(2, 1, {{0, 'a', 1}}, {{1, {0}}});
  auto fill = [](const DFA& d) {
    return std::make_tuple(d.derived_stats(), d.min_match_byte_len(), d.structural_hash());
  };
  auto [stats, len, hash] = fill(dfa);
  EXPECT_FALSE(dfa.has_epsilon_transitions());
  dfa.add_epsilon_transition(0, 1);
  dfa.add_epsilon_transition(0, 1);
  EXPECT_EQ(dfa.states()[0].epsilon_targets.size(), 1u);
  EXPECT_TRUE(dfa.has_epsilon_transitions());  // the stale "no" is gone
  EXPECT_EQ(dfa.min_match_byte_len(), 0u);
  EXPECT_NE(dfa.structural_hash(), hash);

  // Finalizer changes keep the statistics, futures and byte sets keep the
  // shortest match too; each one refreshes the hash.
  DFA before = dfa;
  dfa.clear_finalizers_for_state(1);
  EXPECT_EQ(dfa.min_match_byte_len(), std::nullopt);
  EXPECT_NE(dfa.structural_hash(), before.structural_hash());
  dfa.set_possible_future_group_ids(0, groups(1, {0}));
  dfa.set_group_u8set(0, base::U8Set::from_bytes("a"));
  EXPECT_NE(dfa.structural_hash(), before.structural_hash());
  EXPECT_EQ(dfa.derived_stats().epsilon_transition_count, 1u);

  // Out-of-range ids change nothing.
  DFA same = dfa;
  same.set_group_u8set(5, base::U8Set::all());
  same.add_transition(9, 'a', 0);
  same.overwrite_state_metadata(9, base::BitSet(1), base::BitSet(1));
  base::BitSet old = same.clear_finalizers_for_state(9);
  EXPECT_EQ(old, base::BitSet(0));
  same.ensure_group_capacity(1);
  EXPECT_EQ(same, dfa);
  EXPECT_EQ(same.structural_hash(), dfa.structural_hash());
}

TEST(DfaModel, EnsureGroupCapacityWidensBothSets) {
  DFA dfa(2);
  dfa.overwrite_state_metadata(0, groups(2, {1}), groups(2, {0}));
  dfa.ensure_group_capacity(130);
  EXPECT_EQ(dfa.num_groups(), 130u);
  EXPECT_EQ(dfa.states()[0].finalizers, groups(130, {1}));
  EXPECT_EQ(dfa.states()[0].possible_future_group_ids, groups(130, {0}));
  EXPECT_EQ(dfa.states()[1].finalizers, base::BitSet(130));
  std::uint32_t added = dfa.add_state();
  EXPECT_EQ(added, 2u);
  EXPECT_EQ(dfa.states()[2].finalizers.len(), 130u);
  EXPECT_EQ(dfa.clone_state(0), 3u);
  EXPECT_EQ(dfa.states()[3], dfa.states()[0]);
}

TEST(DfaModel, EqualityAndHash) {
  DFA a = make_dfa(3, 1, {{0, 'x', 1}}, {{1, {0}}}, {{0, 1}, {0, 2}});
  DFA b = make_dfa(3, 1, {{0, 'x', 1}}, {{1, {0}}}, {{0, 2}, {0, 1}});
  EXPECT_NE(a, b);
  DFA c = a;
  EXPECT_EQ(c, a);
  EXPECT_EQ(c.structural_hash(), a.structural_hash());
  DFA moved = std::move(c);
  EXPECT_EQ(moved, a);
  std::ostringstream text;
  text << a;
  EXPECT_EQ(text.str(), "DFA { .. }");
}

TEST(DfaModel, ConcurrentFirstReadersAgree) {
  const std::uint64_t expected = make_dfa(3, 1, {{0, 'a', 1}, {1, 'b', 2}, {2, 'c', 2}}, {{2, {0}}}).structural_hash();
  DFA fresh = make_dfa(3, 1, {{0, 'a', 1}, {1, 'b', 2}, {2, 'c', 2}}, {{2, {0}}});
  std::vector<std::thread> threads;
  std::vector<std::uint64_t> hashes(8);
  std::vector<std::optional<std::size_t>> lens(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      hashes[i] = fresh.structural_hash();
      lens[i] = fresh.min_match_byte_len();
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(hashes[i], expected);
    EXPECT_EQ(lens[i], 2u);
  }
  EXPECT_TRUE(fresh.derived_stats().has_self_loop);
}

}  // namespace
}  // namespace quenlor::lexer
