// Unit-reduction inlining and its parts: budget limits and reasons, the undo
// journal, cell dependencies, run-time predecessors, synthetic subset states,
// the stack-effect conversion, the per-cell unit rewrite and the whole pass.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "glr/table/optimize/unit_inline.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/invariant/testing/scoped_env.h"

namespace quenlor::glr::optimize {
namespace {

using ::quenlor::test_support::ScopedEnv;

// A table of `n` states over `terminals` terminals with empty rows and
// complete advance rows.
GLRTable blank_table(std::uint32_t n, std::uint32_t terminals = 4) {
  GLRTable t;
  t.num_states = n;
  t.num_terminals = terminals;
  t.action.resize(n);
  t.goto_.resize(n);
  t.advance.assign(n, lexer::BitSet(terminals + 1));
  return t;
}

UnitInlineBudget roomy_budget() { return UnitInlineBudget(1'000'000, 1000, 1'000'000, 1000, 1'000'000); }

// ---- budget ----

TEST(UnitInlineBudget, TimeLimitParsing) {
  struct Case {
    const char* value;
    std::string expected;
  };
  const Case cases[] = {
      {nullptr, "5000"}, {"0", "5000"}, {"abc", "5000"}, {"+", "5000"}, {"-5", "5000"},
      {" 250", "5000"},  {"+250", "250"}, {"250", "250"},
      {"123456789012345678901234567890", "123456789012345678901234567890"},
  };
  for (const Case& c : cases) {
    ScopedEnv env(kInlineMaxMsVar, c.value);
    EXPECT_EQ(u128_to_string(UnitInlineBudget::from_env().max_ms()), c.expected) << (c.value ? c.value : "unset");
  }
}

TEST(UnitInlineBudget, CountLimitsAndDefaults) {
  {
    ScopedEnv cells(kInlineMaxCellsVar, "0");
    ScopedEnv iterations(kInlineMaxIterationsVar, "+7");
    ScopedEnv visits(kInlineMaxStackVisitsVar, " 9");
    ScopedEnv synthetic(kInlineMaxSyntheticStatesVar, "999999999999999999999");
    const UnitInlineBudget b = UnitInlineBudget::from_env();
    EXPECT_EQ(b.max_cells(), 2'000'000u);
    EXPECT_EQ(b.max_iterations(), 7u);
    EXPECT_EQ(b.max_stack_visits(), 100'000u);
    EXPECT_EQ(b.max_synthetic_states(), 4096u);
  }
}

TEST(UnitInlineBudget, ChargesFailPastTheirLimitWithTheirReason) {
  UnitInlineBudget cells(1'000'000, 10, 3, 10, 10);
  EXPECT_TRUE(cells.charge_cell());
  EXPECT_TRUE(cells.charge_cell());
  EXPECT_TRUE(cells.charge_cell());
  EXPECT_FALSE(cells.charge_cell());
  EXPECT_STREQ(inline_abort_text(cells.reason()), "cells");
  // The first reason stays; every later charge that checks it fails.
  EXPECT_FALSE(cells.tick());
  EXPECT_STREQ(inline_abort_text(cells.reason()), "cells");

  UnitInlineBudget iterations(1'000'000, 1, 10, 10, 10);
  EXPECT_TRUE(iterations.charge_iteration());
  EXPECT_FALSE(iterations.charge_iteration());
  EXPECT_STREQ(inline_abort_text(iterations.reason()), "iterations");

  UnitInlineBudget synthetic(1'000'000, 10, 10, 1, 10);
  EXPECT_TRUE(synthetic.charge_synthetic_state());
  EXPECT_FALSE(synthetic.charge_synthetic_state());
  EXPECT_STREQ(inline_abort_text(synthetic.reason()), "synthetic_states");

  UnitInlineBudget visits(1'000'000, 10, 10, 10, 2);
  EXPECT_TRUE(visits.tick());
  EXPECT_TRUE(visits.tick());
  EXPECT_FALSE(visits.tick());
  EXPECT_STREQ(inline_abort_text(visits.reason()), "stack_effect_visits");
  visits.set_reason(InlineAbort::Cells);
  EXPECT_STREQ(inline_abort_text(visits.reason()), "stack_effect_visits");
}

TEST(UnitInlineBudget, WorkerCopiesMergeTheirVisits) {
  UnitInlineBudget shared(1'000'000, 10, 10, 10, 5);
  UnitInlineBudget copy = shared.worker_copy(3);
  EXPECT_EQ(copy.max_stack_visits(), 3u);
  EXPECT_TRUE(copy.tick() && copy.tick() && copy.tick());
  EXPECT_TRUE(copy.charge_synthetic_state());
  shared.merge_worker(copy);
  EXPECT_EQ(shared.stack_effect_visits(), 3u);
  EXPECT_EQ(shared.synthetic_states(), 1u);
  EXPECT_FALSE(shared.aborted());
  shared.merge_worker(copy);
  EXPECT_STREQ(inline_abort_text(shared.reason()), "stack_effect_visits");
}

// ---- journal ----

TEST(UnitInlineUndo, RollbackRestoresCellsRowsAndStateCount) {
  GLRTable table = blank_table(3);
  table.action[1].insert(0, Action::reduce(5, 1));
  table.advance[1].set(0);
  const GLRTable before = table;

  UnitInlineUndo undo(table);
  // A cell changed twice keeps its first content.
  undo.record_cell(table, 1, 0);
  table.action[1].insert(0, Action::shift(2, false));
  undo.record_cell(table, 1, 0);
  table.action[1].insert(0, Action::shift(1, false));
  // A cell that had no action gets one.
  undo.record_cell(table, 2, 3);
  table.action[2].insert(3, Action::accept());
  table.advance[2].set(3);
  // A synthetic state: never journaled, dropped whole.
  table.num_states = 4;
  table.action.emplace_back();
  table.goto_.emplace_back();
  table.advance.emplace_back(5);
  undo.record_cell(table, 3, 0);
  table.action[3].insert(0, Action::shift(0, false));

  EXPECT_EQ(undo.changed_original_states(), (std::vector<std::uint32_t>{1, 2}));
  std::move(undo).rollback(table);
  EXPECT_EQ(table.num_states, 3u);
  EXPECT_EQ(table.action.size(), 3u);
  EXPECT_EQ(table.goto_.size(), 3u);
  EXPECT_EQ(table.advance, before.advance);
  for (std::uint32_t s = 0; s < 3; ++s) EXPECT_EQ(table.action[s].debug_string(), before.action[s].debug_string());
}

TEST(UnitInlineUndo, ChangedOriginalStatesAreSortedAndDistinct) {
  GLRTable table = blank_table(8, 8);
  UnitInlineUndo undo(table);
  for (const Cell& c : {Cell{5, 1}, Cell{2, 7}, Cell{5, 3}}) undo.record_cell(table, c.first, c.second);
  EXPECT_EQ(undo.changed_original_states(), (std::vector<std::uint32_t>{2, 5}));
}

TEST(UnitInlineUndo, StateBeyondTheAdvanceRowsIsAnInvariantViolation) {
  GLRTable table = blank_table(3);
  UnitInlineUndo undo(table);
  table.advance.resize(2);
  EXPECT_THROW(undo.record_cell(table, 2, 0), InternalInvariantViolation);
}

// ---- dependencies ----

TEST(UnitInlineDependencies, WorklistHoldsChangedCellsAndTheirReadersSorted) {
  UnitInlineDependencies deps;
  deps.record_reads({{{7, 1}, {3, 1}}, {{2, 4}, {3, 1}}, {{3, 1}, {3, 1}}, {{9, 9}, {8, 8}}});
  EXPECT_EQ(deps.worklist_for_changes({{3, 1}}), (std::vector<Cell>{{2, 4}, {3, 1}, {7, 1}}));
  // A self-read records nothing: (3, 1) lists only its two readers.
  UnitInlineDependencies self;
  self.record_reads({{{3, 1}, {3, 1}}});
  EXPECT_TRUE(self.empty());
  EXPECT_EQ(deps.worklist_for_changes({{4, 0}, {0, 2}}), (std::vector<Cell>{{0, 2}, {4, 0}}));
}

}  // namespace
}  // namespace quenlor::glr::optimize
