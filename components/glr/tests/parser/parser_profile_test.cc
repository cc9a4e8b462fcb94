// The profiled step: the same successor as the plain step on random tables
// and graphs, the record of the roads it took on hand-made cells, and the
// trace summaries of one action lookup.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "glr/parser/engine.h"
#include "parser_test_util.h"
#include "quenlor/glr/parser/profile.h"

namespace quenlor::glr {
namespace {

using testing::graph_of;
using testing::make_table;
using testing::same_stacks;
using testing::TableCells;
using testing::Values;

TEST(ParserProfile, RandomTablesGiveThePlainSuccessor) {
  testing::RandomTables random(11);
  std::size_t det = 0, nondet = 0, pure = 0;
  for (int round = 0; round < 200; ++round) {
    const auto [table, states, terminals] = random.small_table();
    for (int g = 0; g < 8; ++g) {
      const ParserGss stacks = random.stacks(states);
      for (std::uint32_t t = 0; t <= terminals; ++t) {
        const std::uint32_t terminal = t == terminals ? kEndOfInput : t;
        const auto [out, p] = advance_stacks_profiled(table, stacks, terminal);
        const std::string what = "round " + std::to_string(round) + " graph " + std::to_string(g) + " terminal " +
                                 std::to_string(terminal);
        ASSERT_TRUE(same_stacks(out, advance_stacks(table, stacks, terminal))) << what;
        // The record is consistent with the roads it names.
        EXPECT_LE(p.det_exit_reason, 7u) << what;
        EXPECT_EQ(p.nondet_det_floor_cross_ns, 0u) << what;
        if (p.deterministic_finished) EXPECT_TRUE(p.deterministic_entered && p.det_exit_reason == 1) << what;
        if (p.nondeterministic_entered) EXPECT_FALSE(p.deterministic_finished) << what;
        if (p.nondeterministic_entered && !out.is_empty()) EXPECT_GE(p.n_nondet_waves, 1u) << what;
        EXPECT_GE(p.total_ns, p.det_ns + p.nondet_ns) << what;
        EXPECT_EQ(p.n_floor_crossings, p.n_det_popn_ops) << what;
        EXPECT_FALSE(p.trace.has_value() != advance_trace_enabled()) << what;
        det += p.deterministic_finished;
        nondet += p.nondeterministic_entered;
        pure += p.pure_shift;
      }
    }
  }
  // Every kind of road was met.
  EXPECT_GT(det, 50u);
  EXPECT_GT(nondet, 50u);
  EXPECT_GT(pure, 50u);
}

TEST(ParserProfile, RoadsOnHandMadeCells) {
  // A single-top shift settles the step at once.
  {
    const GLRTable table = make_table({3, 1, {{1, 0, Action::shift(2, false)}}});
    const auto [out, p] = advance_stacks_profiled(table, graph_of({{0, 1}}), 0);
    EXPECT_TRUE(same_stacks(out, graph_of({{0, 1, 2}})));
    EXPECT_TRUE(p.pure_shift);
    EXPECT_FALSE(p.deterministic_entered);
    EXPECT_FALSE(p.nondeterministic_entered);
    EXPECT_EQ(p.det_exit_reason, 0u);
    EXPECT_EQ(p.top_states, 1u);
    EXPECT_EQ(p.vstack_len, 2u);
  }
  // An acceptance stops the flat advance with its state; the general
  // advance then runs (and finds nothing to shift).
  {
    const GLRTable table = make_table({3, 1, {{1, 0, Action::accept()}}});
    const auto [out, p] = advance_stacks_profiled(table, graph_of({{0, 1}}), 0);
    EXPECT_TRUE(out.is_empty());
    EXPECT_TRUE(p.deterministic_entered);
    EXPECT_EQ(p.det_exit_reason, 3u);
    EXPECT_EQ(p.det_exit_state, 1u);
    EXPECT_TRUE(p.nondeterministic_entered);
    EXPECT_FALSE(p.pure_shift);
  }
  // A chain of reductions on one flat stack, then the shift: every lookup
  // and goto counted, the step finished on the flat road.
  {
    const GLRTable table = make_table({6,
                                       1,
                                       {{2, 0, Action::reduce(0, 1)}, {3, 0, Action::reduce(1, 1)},
                                        {4, 0, Action::shift(5, false)}},
                                       {{1, 0, {3, false}}, {1, 1, {4, false}}}});
    const ParserGss input = graph_of({{0, 1, 2}});
    const auto [out, p] = advance_stacks_profiled(table, input, 0);
    EXPECT_TRUE(same_stacks(out, graph_of({{0, 1, 4, 5}})));
    if (p.deterministic_entered) {
      EXPECT_TRUE(p.deterministic_finished);
      EXPECT_EQ(p.det_exit_reason, 1u);
      EXPECT_EQ(p.n_det_action_lookups, 3u);
      EXPECT_EQ(p.n_reduces_above_floor, 2u);
      EXPECT_EQ(p.n_det_goto_lookups, 2u);
    } else {
      EXPECT_GT(p.stack_shift_apply_ns + p.fast_path_ns, 0u);  // a reduce shortcut answered
    }
  }
  // No action at a lone top: the flat advance stops with code 4.
  {
    const GLRTable table = make_table({3, 1, {{2, 0, Action::shift(1, false)}}});
    const auto [out, p] = advance_stacks_profiled(table, graph_of({{0, 1}}), 0);
    EXPECT_TRUE(out.is_empty());
    EXPECT_EQ(p.det_exit_reason, 4u);
    EXPECT_EQ(p.det_exit_state, 1u);
  }
}

TEST(ParserProfile, ReduceSummaryListsEachExposedStateOnce) {
  // Popping two exposes 4 under two stacks and 3 under one; only 4 has a
  // goto on nonterminal 0, and only nonterminal 0 has a display name.
  TableCells cells{6, 1, {{1, 0, Action::split(ShiftTarget{5, true}, {{0, 2}, {1, 1}}, true)}}, {{4, 0, {5, true}}}};
  GLRTable table = make_table(cells);
  table.nonterminal_display_names = {"value"};
  const ParserGss stacks = graph_of({{9, 4, 0, 1}, {4, 2, 1}, {3, 2, 1}});
  const AdvanceTraceReduce r = trace_reduce_summary(table, stacks, 0, 2);
  EXPECT_EQ(r.goto_sources, (std::vector<std::uint32_t>{3, 4}));
  ASSERT_EQ(r.goto_targets.size(), 1u);
  EXPECT_EQ(r.goto_targets[0], (AdvanceTraceGoto{4, 5, true}));
  EXPECT_EQ(r.lhs_name, std::optional<std::string>("value"));
  EXPECT_EQ(trace_reduce_summary(table, stacks, 1, 2).lhs_name, std::nullopt);

  const AdvanceTraceStep step = trace_action_summary(table, 1, stacks, table.action[1].get(0));
  EXPECT_STREQ(step.action_kind, "split-accept");
  EXPECT_EQ(step.shift_target, std::optional<std::uint32_t>(5));
  EXPECT_EQ(step.shift_replace, std::optional<bool>(true));
  ASSERT_EQ(step.reduces.size(), 2u);
  EXPECT_EQ(step.reduces[1].pop_len, 1u);
  EXPECT_EQ(step.reduces[1].goto_sources, (std::vector<std::uint32_t>{0, 2}));
  const AdvanceTraceStep none = trace_action_summary(table, 2, stacks, nullptr);
  EXPECT_STREQ(none.action_kind, "none");
  EXPECT_FALSE(none.shift_target.has_value());
  EXPECT_TRUE(none.reduces.empty());
}

// Run with QUENLOR_PROFILE_ADVANCE_TRACE set (ctest glr.parser_profile_trace).
TEST(ParserProfileTrace, StepsAndWavesAreListed) {
  if (!advance_trace_enabled()) GTEST_SKIP() << "trace switch off";
  // The shared top reduces (traced as the single-top step), the flat
  // advance then looks up the goto target's shift.
  {
    const GLRTable table = make_table({5, 1, {{2, 0, Action::reduce(0, 1)}, {3, 0, Action::shift(4, false)}},
                                       {{1, 0, {3, false}}}});
    const auto [out, p] = advance_stacks_profiled(table, graph_of({{0, 1, 2}}), 0);
    ASSERT_TRUE(p.trace.has_value());
    ASSERT_FALSE(p.trace->det_steps.empty());
    EXPECT_STREQ(p.trace->det_steps.front().action_kind, "reduce");
    EXPECT_EQ(p.trace->det_steps.front().source_state, 2u);
    EXPECT_TRUE(p.trace->nondet_waves.empty());
  }
  // A split at two tops: the general waves list their top states.
  {
    const GLRTable table = make_table({6,
                                       1,
                                       {{1, 0, Action::split(ShiftTarget{5, false}, {{0, 1}}, false)},
                                        {2, 0, Action::split(ShiftTarget{5, false}, {{0, 1}}, false)},
                                        {3, 0, Action::shift(4, false)}},
                                       {{0, 0, {3, false}}}});
    const ParserGss input = graph_of({{0, 1}, {0, 2}});
    const auto [out, p] = advance_stacks_profiled(table, input, 0);
    EXPECT_TRUE(same_stacks(out, advance_stacks(table, input, 0)));
    ASSERT_TRUE(p.trace.has_value());
    if (p.nondeterministic_entered) {
      ASSERT_FALSE(p.trace->nondet_waves.empty());
      EXPECT_EQ(p.trace->nondet_waves[0].wave_index, 0u);
      EXPECT_EQ(p.trace->nondet_waves[0].frontier_states, (std::vector<std::uint32_t>{1, 2}));
      EXPECT_EQ(p.trace->nondet_waves[0].branches.size(), 2u);
      EXPECT_STREQ(p.trace->nondet_waves[0].branches[0].action_kind, "split");
    }
  }
}

}  // namespace
}  // namespace quenlor::glr
