// Component append under global group ids, and the group decisions and
// projection between groups.
#include <gtest/gtest.h>

#include <cstdlib>

#include <tbb/task_arena.h>

#include "automata_support.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "quenlor/invariant/testing/violation_text.h"
#include "quenlor/lexer/dfa.h"

namespace quenlor::lexer {
namespace {

using testing::groups;
using testing::make_dfa;

using test_support::violation_text;

// Two states over two local groups: 0 -a-> 1, 1 =eps=> 0; state 1 accepts
// local group 1 and has future {0}.
DFA component_dfa() {
  DFA c = make_dfa(2, 2, {{0, 'a', 1}}, {{1, {1}}}, {{1, 0}});
  c.set_possible_future_group_ids(1, groups(2, {0}));
  c.set_group_u8set(0, base::U8Set::from_bytes("x"));
  c.set_group_u8set(1, base::U8Set::from_bytes("y"));
  return c;
}

TEST(ComponentAppend, RebasesStatesAndGroups) {
  for (bool owned : {true, false}) {
    DFA target(3);
    target.ensure_group_capacity(4);
    EXPECT_EQ(target.transition_count(), 0u);
    const std::vector<std::uint64_t> table{3, 0};
    const std::uint32_t offset = owned ? target.append_rebased_component(component_dfa(), table)
                                       : target.append_rebased_component_ref(component_dfa(), table);
    EXPECT_EQ(offset, 3u);
    ASSERT_EQ(target.num_states(), 5u);
    EXPECT_EQ(target.step(3, 'a'), 4u);
    EXPECT_EQ(target.states()[4].epsilon_targets, (std::vector<std::uint32_t>{3}));
    EXPECT_EQ(target.states()[4].finalizers, groups(4, {0}));
    EXPECT_EQ(target.states()[4].possible_future_group_ids, groups(4, {3}));
    EXPECT_EQ(target.group_id_to_u8set()[3], base::U8Set::from_bytes("x"));
    EXPECT_EQ(target.group_id_to_u8set()[0], base::U8Set::from_bytes("y"));
    EXPECT_EQ(target.transition_count(), 1u);  // the append emptied the cached statistics
  }
}

TEST(ComponentAppend, GroupTables) {
  // Identity table on a target of the same group count keeps the sets bit
  // for bit, even a domain length the table does not describe.
  DFA odd = component_dfa();
  odd.overwrite_state_metadata(0, groups(7, {5}), groups(7, {6}));
  DFA target(0);
  target.ensure_group_capacity(2);
  EXPECT_EQ(target.append_rebased_component_ref(odd, std::vector<std::uint64_t>{0, 1}), 0u);
  EXPECT_EQ(target.states()[0].finalizers, groups(7, {5}));

  // The same table on a wider target is not an identity: sets are rebuilt.
  DFA wide(0);
  wide.ensure_group_capacity(3);
  wide.append_rebased_component_ref(component_dfa(), std::vector<std::uint64_t>{0, 1});
  EXPECT_EQ(wide.states()[1].finalizers, groups(3, {1}));

  // Two local groups on one global: the later byte set stays, members merge.
  DFA merged_source = component_dfa();
  merged_source.overwrite_state_metadata(1, groups(2, {0, 1}), base::BitSet(2));
  DFA merged(1);
  merged.ensure_group_capacity(1);
  merged.append_rebased_component(merged_source, std::vector<std::uint64_t>{0, 0});
  EXPECT_EQ(merged.group_id_to_u8set()[0], base::U8Set::from_bytes("y"));
  EXPECT_EQ(merged.states()[2].finalizers, groups(1, {0}));

  // A component without states still writes its byte sets.
  DFA empty(0);
  empty.ensure_group_capacity(1);
  empty.set_group_u8set(0, base::U8Set::from_bytes("q"));
  DFA host(2);
  host.ensure_group_capacity(1);
  EXPECT_EQ(host.append_rebased_component(empty, std::vector<std::uint64_t>{0}), 2u);
  EXPECT_EQ(host.num_states(), 2u);
  EXPECT_EQ(host.group_id_to_u8set()[0], base::U8Set::from_bytes("q"));
}

TEST(ComponentAppend, Failures) {
  DFA target(1);
  target.ensure_group_capacity(2);
  EXPECT_EQ(violation_text([&] { target.append_rebased_component_ref(component_dfa(), std::vector<std::uint64_t>{0}); }),
            "assertion `left == right` failed: one global group ID is required per component group\n"
            "  left: 2\n right: 1");
  EXPECT_EQ(target.group_id_to_u8set()[0], base::U8Set());  // nothing written before the check

  EXPECT_EQ(violation_text([&] { target.append_rebased_component_ref(component_dfa(), std::vector<std::uint64_t>{1, 2}); }),
            "global lexer group ID is out of range");
  EXPECT_EQ(target.group_id_to_u8set()[1], base::U8Set::from_bytes("x"));  // the entry before was already written

  DFA far = make_dfa(1, 0, {});
  far.states_mut()[0].transitions.insert('a', 0xFFFFFFF0u);
  DFA host(0x20);
  EXPECT_EQ(violation_text([&] { host.append_rebased_component_ref(far, {}); }),
            "lexer DFA transition target overflow");
  DFA far_eps(1);
  far_eps.states_mut()[0].epsilon_targets.push_back(0xFFFFFFF0u);
  EXPECT_EQ(violation_text([&] { host.append_rebased_component(far_eps, {}); }), "lexer DFA epsilon target overflow");
}

TEST(ComponentAppend, ParallelRebaseMatchesSerial) {
  // A 5000-state chain with epsilon back edges and a remapped group table.
  DFA big(5000);
  big.ensure_group_capacity(2);
  for (std::uint32_t s = 0; s + 1 < 5000; ++s) {
    big.add_transition(s, static_cast<std::uint8_t>(s % 251), s + 1);
    if (s % 7 == 0) big.add_epsilon_transition(s + 1, s / 2);
    big.overwrite_state_metadata(s, groups(2, {s % 2}), groups(2, {(s + 1) % 2}));
  }
  auto run = [&](bool owned) {
    DFA target(3);
    target.ensure_group_capacity(3);
    const std::vector<std::uint64_t> table{2, 0};
    if (owned) {
      target.append_rebased_component(big, table);
    } else {
      target.append_rebased_component_ref(big, table);
    }
    return target;
  };
  tbb::task_arena arena(4);
  DFA parallel_owned, parallel_ref, serial_owned, serial_ref, empty_switch;
  arena.execute([&] {
    parallel_owned = run(true);
    parallel_ref = run(false);
    {
      const test_support::ScopedEnv serial("QUENLOR_SERIAL_APPEND_REBASE", "1");
      serial_owned = run(true);
      serial_ref = run(false);
    }
    const test_support::ScopedEnv empty("QUENLOR_SERIAL_APPEND_REBASE", "");
    empty_switch = run(false);
  });
  EXPECT_EQ(parallel_owned, serial_owned);
  EXPECT_EQ(parallel_ref, serial_ref);
  EXPECT_EQ(parallel_owned, parallel_ref);
  EXPECT_EQ(empty_switch, serial_ref);
  EXPECT_EQ(parallel_owned.step(3, 0), 4u);
  EXPECT_EQ(parallel_owned.states()[4].finalizers, groups(3, {0}));
}

// ---- Group decisions and projection

// Each case on a one-state DFA whose state accepts `accepted`.
TEST(GroupDecisions, ExclusionsAndIntersections) {
  enum class Op { Exclude, Intersect };
  struct Case {
    const char* name;
    Op op;
    std::vector<std::uint32_t> accepted;
    GroupRelation relation;
    std::vector<std::uint32_t> expected;
  };
  for (const Case& c : std::vector<Case>{
           {"excluded alone keeps", Op::Exclude, {0}, {{0, {1}}}, {0}},
           {"excluder wins", Op::Exclude, {0, 1}, {{0, {1}}}, {1}},
           {"chain, all three", Op::Exclude, {0, 1, 2}, {{0, {1}}, {1, {2}}}, {2}},
           {"chain, two", Op::Exclude, {0, 1}, {{0, {1}}, {1, {2}}}, {1}},
           {"self exclusion alone", Op::Exclude, {3}, {{3, {3}}}, {3}},
           {"self exclusion with company", Op::Exclude, {3, 4}, {{3, {3}}}, {4}},
           {"id beyond domain", Op::Exclude, {0, 1}, {{0, {70}}}, {0, 1}},
           {"missing partner", Op::Intersect, {0}, {{0, {1}}}, {}},
           {"partner present", Op::Intersect, {0, 1}, {{0, {1}}}, {0, 1}},
           {"empty set keeps", Op::Intersect, {0}, {{0, {}}}, {0}},
           {"member beyond domain", Op::Intersect, {0}, {{0, {9}}}, {}},
           // Decisions read the set from before any clearing: A keeps because
           // B accepts here, although B itself is cleared for lack of C.
           {"chain", Op::Intersect, {0, 1}, {{0, {1}}, {1, {2}}}, {0}},
       }) {
    DFA dfa(1);
    dfa.ensure_group_capacity(5);
    dfa.overwrite_state_metadata(0, base::BitSet::from_sparse_u32(5, c.accepted), base::BitSet(5));
    if (c.op == Op::Exclude) {
      EXPECT_EQ(dfa.apply_group_exclusions(c.relation), c.expected != c.accepted) << c.name;
    } else {
      dfa.apply_group_intersections(c.relation);
    }
    EXPECT_EQ(testing::members(dfa.states()[0].finalizers), c.expected) << c.name;
  }
}

TEST(GroupDecisions, NoChangeKeepsCells) {
  DFA dfa = make_dfa(2, 3, {{0, 'a', 1}}, {{1, {0}}});
  const std::uint64_t hash = dfa.structural_hash();
  EXPECT_FALSE(dfa.apply_group_exclusions({{2, {1}}}));
  EXPECT_FALSE(dfa.apply_group_intersections({{2, {1}}}));
  EXPECT_EQ(dfa.structural_hash(), hash);
}

TEST(GroupProjection, InPlaceEqualsCopy) {
  DFA dfa = make_dfa(3, 130, {{0, 'a', 1}, {1, 'b', 2}}, {{1, {0, 64, 65, 129}}, {2, {3}}}, {{2, 0}});
  dfa.set_possible_future_group_ids(0, groups(130, {0, 3, 70, 129}));
  for (std::uint32_t g = 0; g < 130; ++g) dfa.set_group_u8set(g, base::U8Set::from_range(g, g));
  for (std::uint32_t n : {130u, 65u, 64u, 0u}) {
    DFA copy = dfa.project_groups(n);
    DFA in_place = dfa;
    in_place.project_groups_in_place(n);
    EXPECT_EQ(copy, in_place) << n;
    EXPECT_EQ(copy.num_groups(), n);
    EXPECT_EQ(copy.states()[1].finalizers, base::BitSet::from_sparse_u32(n, std::vector<std::uint32_t>{0, 64, 65, 129})) << n;
    EXPECT_EQ(copy.states()[0].transitions, dfa.states()[0].transitions);
    EXPECT_EQ(copy.states()[2].epsilon_targets, dfa.states()[2].epsilon_targets);
  }
  EXPECT_EQ(dfa.project_groups(130), dfa);
  DFA sixty_five = dfa.project_groups(65);
  EXPECT_EQ(sixty_five.states()[1].finalizers.words().size(), 2u);
  EXPECT_EQ(sixty_five.states()[1].finalizers.words()[1], 1u);  // only group 64 of the second word

  EXPECT_EQ(violation_text([&] { dfa.project_groups_in_place(131); }),
            "assertion failed: num_groups <= self.num_groups()");
  DFA narrow = dfa;
  narrow.states_mut()[0].finalizers = base::BitSet(10);
  EXPECT_EQ(violation_text([&] { narrow.project_groups_in_place(20); }), "BitSet::truncate cannot grow the domain");
}

TEST(GroupProjection, Bitsets) {
  EXPECT_EQ(project_bitset(groups(128, {3, 70}), 64), groups(64, {3}));
  EXPECT_EQ(project_bitset(groups(128, {3, 70}), 64).words().size(), 1u);
  base::BitSet wide = resized_bitset(groups(4, {3}), 130);
  EXPECT_EQ(wide, groups(130, {3}));
  EXPECT_EQ(wide.words().size(), 3u);
}

}  // namespace
}  // namespace quenlor::lexer

namespace quenlor::lexer {
namespace {

// One group; 0 -a-> 1 -b-> 2 with 2 accepting, an epsilon edge 1 => 0 and
// the byte set `bytes`.
DFA single_group(const char* bytes, std::uint32_t extra_states) {
  DFA c = make_dfa(3 + extra_states, 1, {{0, 'a', 1}, {1, 'b', 2}}, {{2, {0}}}, {{1, 0}});
  c.set_possible_future_group_ids(0, groups(1, {0}));
  c.set_group_u8set(0, base::U8Set::from_bytes(bytes));
  return c;
}

TEST(ComponentBatchAppend, MatchesOneByOneAppends) {
  std::vector<DFA> parts;
  for (std::uint32_t k = 0; k < 40; ++k) parts.push_back(single_group(k % 2 ? "ab" : "b", k % 5));
  parts.push_back(DFA::from_parts({}, {base::U8Set::from_bytes("z")}));  // no states
  std::vector<std::pair<const DFA*, std::uint64_t>> batch;
  for (std::size_t k = 0; k < parts.size(); ++k) batch.emplace_back(&parts[k], (k * 7) % 3);

  DFA target = make_dfa(2, 3, {{0, 'q', 1}});
  DFA expected = target;
  std::vector<std::uint32_t> expected_offsets;
  for (const auto& [part, group] : batch) {
    const std::uint64_t table[] = {group};
    expected_offsets.push_back(expected.append_rebased_component_ref(*part, table));
  }
  for (int threads : {1, 4}) {
    tbb::task_arena arena(threads);
    DFA batched = target;
    auto offsets = arena.execute([&] { return batched.append_rebased_single_group_component_refs_batch(batch); });
    ASSERT_TRUE(offsets);
    EXPECT_EQ(*offsets, expected_offsets);
    EXPECT_EQ(batched, expected);
  }
  EXPECT_EQ(expected_offsets.front(), 2u);
  EXPECT_EQ(expected_offsets[1], 5u);

  // A state whose sets have domain length 0 gets empty sets over all groups.
  DFA bare = DFA::from_parts(std::vector<DFAState>(1), {base::U8Set()});
  DFA into = make_dfa(0, 3, {});
  const std::pair<const DFA*, std::uint64_t> one[] = {{&bare, 1}};
  ASSERT_EQ(into.append_rebased_single_group_component_refs_batch(one), (std::vector<std::uint32_t>{0}));
  EXPECT_EQ(into.states()[0].finalizers, groups(3, {}));
  EXPECT_EQ(into.states()[0].possible_future_group_ids, groups(3, {}));
}

TEST(ComponentBatchAppend, Refusals) {
  const DFA good = single_group("a", 0);
  const DFA two_groups = make_dfa(1, 2, {});
  DFA target = make_dfa(1, 2, {});
  EXPECT_EQ(target.append_rebased_single_group_component_refs_batch({}), (std::vector<std::uint32_t>{}));
  for (const auto& batch : std::vector<std::vector<std::pair<const DFA*, std::uint64_t>>>{
           {{&good, 0}, {&two_groups, 1}},
           {{&good, 0}, {&good, 2}},
       }) {
    DFA copy = target;
    EXPECT_FALSE(copy.append_rebased_single_group_component_refs_batch(batch));
    EXPECT_EQ(copy.num_states(), 1u);
  }
}

}  // namespace
}  // namespace quenlor::lexer
