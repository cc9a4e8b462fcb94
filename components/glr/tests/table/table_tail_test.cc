// The passes after unit-reduction inlining: the incremental row merge over
// the changed states and the recognizer suffix quotient of legacy tables.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "glr/table/optimize/optimize.h"
#include "blank_table.h"
#include "quenlor/invariant/testing/captured_lines.h"
#include "quenlor/invariant/testing/scoped_env.h"

namespace quenlor::glr::optimize {
namespace {

using ::quenlor::test_support::ScopedEnv;

using testing::blank_table;

// ---- incremental row merge ----

// 0 shifts a to 1 and b to 3; 1 shifts c to 2 and 3 shifts c to 4; 2 and 4
// reduce on end of input with different rules, so nothing is equal yet.
GLRTable two_chains() {
  GLRTable t = blank_table(5);
  t.action[0].insert(0, Action::shift(1, false));
  t.action[0].insert(1, Action::shift(3, false));
  t.action[1].insert(2, Action::shift(2, false));
  t.action[3].insert(2, Action::shift(4, false));
  t.action[2].insert(kEndOfInput, Action::reduce(0, 2));
  t.action[4].insert(kEndOfInput, Action::reduce(1, 2));
  t.forwarded_shifts.insert({2, 3});
  t.forwarded_shifts.insert({4, 3});
  t.rebuild_advance_rows_from_actions();
  return t;
}

TEST(IncrementalRowMerge, NothingToDoLeavesTheTableAlone) {
  struct Case {
    const char* name;
    std::uint32_t states;
    std::vector<std::uint32_t> dirty;
  };
  const Case cases[] = {
      {"empty list", 5, {}},
      {"id beyond the states beside valid ones", 5, {1, 5}},
      {"one state", 1, {0}},
      {"no equal rows", 5, {2, 4, 2}},
  };
  for (const Case& c : cases) {
    GLRTable t = c.states == 1 ? blank_table(1) : two_chains();
    const GLRTable before = t;
    EXPECT_FALSE(merge_identical_rows_from_dirty(t, c.dirty, Settings::read())) << c.name;
    EXPECT_EQ(t.to_plain_bytes(), before.to_plain_bytes()) << c.name;
  }
}

TEST(IncrementalRowMerge, ChangedStatesMergeAndTheirPredecessorsFollow) {
  // State 4 now reduces like state 2: 4 merges into 2, then 3 (a predecessor
  // of 4) equals 1 and merges in the next iteration.
  GLRTable t = two_chains();
  t.action[4].insert(kEndOfInput, Action::reduce(0, 2));
  ScopedEnv detail("QUENLOR_PROFILE_GLR_ROW_MERGE_DETAIL", "1");
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(merge_identical_rows_from_dirty(t, {4, 4}, Settings::read()));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(test_support::contains_all(err, {
      "[quenlor/profile][row_merge_incremental_setup] states=5 dirty=2 ",
      "iteration=1 representatives=5 active=1 comparisons=1 merged_groups=1 ",
      "iteration=2 representatives=4 active=1 comparisons=1 merged_groups=1 ",
      "merged_groups=0 ",
      "[quenlor/profile][row_merge_incremental_apply] states_before=5 states_after=3 "}));
  ASSERT_EQ(t.num_states, 3u);
  EXPECT_EQ(*t.action[0].get(0), Action::shift(1, false));
  EXPECT_EQ(*t.action[0].get(1), Action::shift(1, false));
  EXPECT_EQ(*t.action[1].get(2), Action::shift(2, false));
  EXPECT_EQ(*t.action[2].get(kEndOfInput), Action::reduce(0, 2));
  EXPECT_EQ(t.advance.size(), 3u);
  // Both forwarded shifts land on the same state and collapse into one.
  EXPECT_EQ(t.forwarded_shifts.size(), 1u);
  EXPECT_TRUE(t.forwarded_shifts.contains({2, 3}));
}

TEST(IncrementalRowMerge, GuardStatesAreTargetsAndAdvanceRowsMayBeAbsent) {
  // State 0 guards on 4 and pushes 4; once 4 merges into 2 the guarded
  // shift names 2. Without advance rows the merge ignores them.
  GLRTable t = two_chains();
  t.action[4].insert(kEndOfInput, Action::reduce(0, 2));
  t.action[0].insert(3, Action::guarded_stack_shifts({{{{1, {4}}}, 1, {4}}}));
  t.advance.clear();
  ASSERT_TRUE(merge_identical_rows_from_dirty(t, {4}, Settings::read()));
  EXPECT_EQ(t.num_states, 3u);
  EXPECT_EQ(*t.action[0].get(3), Action::guarded_stack_shifts({{{{1, {2}}}, 1, {2}}}));
  EXPECT_TRUE(t.advance.empty());
}

// ---- recognizer suffix quotient ----

// State 0 on a holds two stack shifts (pop 1, [1, 2]) and (pop 1, [3, 4]);
// 2 and 4 shift b to 5, and 5 accepts at the end. The same pair of
// alternatives also sits in state 6 (reached from 0 on c).
GLRTable suffix_table() {
  GLRTable t = blank_table(7);
  t.action[0].insert(0, Action::stack_shifts({{1, {1, 2}}, {1, {3, 4}}}));
  t.action[0].insert(2, Action::shift(6, false));
  t.action[6].insert(0, Action::stack_shifts({{1, {1, 2}}, {1, {3, 4}}}));
  t.action[2].insert(1, Action::shift(5, false));
  t.action[4].insert(1, Action::shift(5, false));
  t.action[5].insert(kEndOfInput, Action::accept());
  t.rebuild_advance_rows_from_actions();
  return t;
}

TEST(SuffixQuotient, AlternativesBecomeOneSuffixState) {
  const base::BitSet none(4);
  GLRTable t = suffix_table();
  quotient_recognizer_stack_suffixes_except(t, none, Settings::read());
  t.validate_structure("test");
  // Both cells push the same suffix state in place of the state below; its
  // row shifts b to 5 from either alternative.
  const Action* a = t.action[0].get(0);
  ASSERT_NE(a, nullptr);
  const auto* shift = a->as<action::Shift>();
  ASSERT_NE(shift, nullptr) << a->debug_string();
  EXPECT_TRUE(shift->replace);
  EXPECT_EQ(*t.action[t.action[0].get(2)->as<action::Shift>()->target].get(0), *a);
  const std::uint32_t q = shift->target;
  ASSERT_NE(t.action[q].get(1), nullptr);
  const std::uint32_t accepting = t.action[q].get(1)->as<action::Shift>()->target;
  EXPECT_EQ(*t.action[accepting].get(kEndOfInput), Action::accept());
}

TEST(SuffixQuotient, CellsThatStayOrAreLeftAlone) {
  struct Case {
    const char* name;
    std::function<void(GLRTable&)> edit;
    const char* variable;
    const char* value;
    bool unchanged;
  };
  const Case cases[] = {
      {"switch on", [](GLRTable&) {}, "QUENLOR_DISABLE_RECOGNIZER_SUFFIX_QUOTIENT", "On", true},
      {"switch set but empty", [](GLRTable&) {}, "QUENLOR_DISABLE_RECOGNIZER_SUFFIX_QUOTIENT", "", false},
      // Two pop counts give two groups: the cells keep two stack shifts.
      {"two groups",
       [](GLRTable& t) {
         t.action[0].insert(0, Action::stack_shifts({{1, {1, 2}}, {2, {3, 4}}}));
         t.action[6].insert(0, Action::stack_shifts({{1, {1, 2}}, {2, {3, 4}}}));
       },
       nullptr, nullptr, true},
      // On b one alternative pops everything it pushed and the other shifts:
      // the suffix row would keep two unguarded stack shifts, so the suffix
      // state is rolled back and the cells keep their alternatives.
      {"suffix row keeps alternatives", [](GLRTable& t) { t.action[2].insert(1, Action::stack_shifts({{2, {}}})); },
       nullptr, nullptr, true},
      // The same with the two unguarded shifts beside a guarded one: the
      // suffix alternatives on b are too wide to quotient, so the row would
      // hold (pop 1, [1, 2, 5]) and (pop 1, [3, 4, 5]) unguarded.
      {"suffix row keeps alternatives beside a guarded shift",
       [](GLRTable& t) {
         t.action[4].insert(1, Action::guarded_stack_shifts({{{}, 0, {5}}, {{{2, {0}}}, 2, {6}}}));
       },
       "QUENLOR_RECOGNIZER_SUFFIX_QUOTIENT_MAX_WIDTH", "2", true},
      // Each reduction of 5 pops one entry more than it pushes, so the
      // simulation of [1, 2] on b sinks one guard deeper per step without
      // repeating a frame; the effect-depth limit ends it.
      {"simulation sinking without end",
       [](GLRTable& t) {
         t.action[2].insert(1, Action::reduce(0, 3));
         t.action[5].insert(1, Action::reduce(0, 2));
         t.goto_[5].insert(0, GotoTarget{5, false});
       },
       nullptr, nullptr, true},
      {"alternative too wide", [](GLRTable&) {}, "QUENLOR_RECOGNIZER_SUFFIX_QUOTIENT_MAX_WIDTH", "1", true},
      {"too many alternatives", [](GLRTable&) {}, "QUENLOR_RECOGNIZER_SUFFIX_QUOTIENT_MAX_ALTS", "1", true},
      // A reduction chain that comes back to the same frame fails the build.
      {"cycle in the simulation",
       [](GLRTable& t) {
         t.action[2].insert(1, Action::split(std::nullopt, {{0, 0}}, false));
         t.goto_[2].insert(0, GotoTarget{2, true});
       },
       nullptr, nullptr, true},
  };
  for (const Case& c : cases) {
    std::optional<ScopedEnv> env;
    if (c.variable) env.emplace(c.variable, c.value);
    GLRTable t = suffix_table();
    c.edit(t);
    const GLRTable before = t;
    quotient_recognizer_stack_suffixes_except(t, base::BitSet(4), Settings::read());
    if (c.unchanged) {
      EXPECT_EQ(t.to_plain_bytes(), before.to_plain_bytes()) << c.name;
    } else {
      EXPECT_NE(t.to_plain_bytes(), before.to_plain_bytes()) << c.name;
    }
  }
  // Excepted terminals are never rewritten.
  base::BitSet excepted(4);
  excepted.set(0);
  GLRTable t = suffix_table();
  const GLRTable before = t;
  quotient_recognizer_stack_suffixes_except(t, excepted, Settings::read());
  EXPECT_EQ(t.to_plain_bytes(), before.to_plain_bytes());
}

TEST(SuffixQuotient, ShiftOnlySplitBecomesAShift) {
  GLRTable t = blank_table(3);
  t.action[0].insert(0, Action::split(ShiftTarget{1, false}, {}, false));
  t.action[0].insert(1, Action::split(ShiftTarget{2, false}, {{0, 1}}, false));
  t.action[1].insert(kEndOfInput, Action::accept());
  t.action[2].insert(kEndOfInput, Action::accept());
  t.rebuild_advance_rows_from_actions();
  quotient_recognizer_stack_suffixes_except(t, base::BitSet(4), Settings::read());
  EXPECT_EQ(*t.action[0].get(0), Action::shift(1, false));
  EXPECT_EQ(t.action[0].get(1)->kind(), Action::kSplit);
}

}  // namespace
}  // namespace quenlor::glr::optimize
