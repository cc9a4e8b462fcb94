// Unit-reduction inlining and its parts: budget limits and reasons, the undo
// journal, cell dependencies, run-time predecessors, synthetic subset states,
// the stack-effect conversion, the per-cell unit rewrite and the whole pass.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <set>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "glr/table/optimize/unit_inline.h"
#include "blank_table.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/invariant/testing/scoped_env.h"

namespace quenlor::glr::optimize {
namespace {

using ::quenlor::test_support::ScopedEnv;

using testing::blank_table;

UnitInlineBudget roomy_budget() { return UnitInlineBudget(1'000'000, 1000, 1'000'000, 1000, 1'000'000); }

// ---- budget ----

TEST(UnitInlineBudget, CountLimitsAndDefaults) {
  {
    ScopedEnv cells(kInlineMaxCellsVar, "0");
    ScopedEnv iterations(kInlineMaxIterationsVar, "+7");
    ScopedEnv visits(kInlineMaxStackVisitsVar, " 9");
    ScopedEnv synthetic(kInlineMaxSyntheticStatesVar, "999999999999999999999");
    const UnitInlineBudget b = UnitInlineBudget::from(Settings::read());
    EXPECT_EQ(b.max_cells(), 2'000'000u);
    EXPECT_EQ(b.max_iterations(), 7u);
    EXPECT_EQ(b.max_stack_visits(), 100'000u);
    EXPECT_EQ(b.max_synthetic_states(), 4096u);
    EXPECT_EQ(b.max_work(), kDefaultMaxWork);
  }
  {
    ScopedEnv work(kInlineMaxWorkVar, "+250");
    EXPECT_EQ(UnitInlineBudget::from(Settings::read()).max_work(), 250u);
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

  UnitInlineBudget work(5, 10, 10, 10, 10);
  EXPECT_TRUE(work.charge_work(5));
  EXPECT_FALSE(work.charge_work(1));
  EXPECT_STREQ(inline_abort_text(work.reason()), "work");
  UnitInlineBudget huge(~std::uint64_t{0} - 1, 10, 10, 10, 10);
  EXPECT_TRUE(huge.charge_work(~std::uint64_t{0} - 1));
  EXPECT_FALSE(huge.charge_work(~std::uint64_t{0}));  // saturates, never wraps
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

// ---- predecessors ----

TEST(RuntimePredecessors, PushesReplacementsStackShiftsAndSyntheticMembers) {
  GLRTable t = blank_table(10);
  t.action[0].insert(0, Action::shift(3, false));
  t.goto_[0].insert(0, GotoTarget{3, false});
  t.action[0].insert(1, Action::shift(1, false));
  t.action[1].insert(0, Action::split(std::nullopt, {{0, 1}}, false));  // adds nothing
  t.action[1].insert(1, Action::stack_shifts({{0, {8}}}));             // 8 lies on 1
  // Popping 2 (whose predecessor comes through the replacement chain), then
  // pushing 5 and 6: 5 lies on 2's predecessor, 6 on 5.
  t.action[2].insert(0, Action::stack_shifts({{1, {5, 6}}}));
  // Replacement chain 1 -> 2 -> 3 declared in reverse order.
  t.goto_[2].insert(1, GotoTarget{4, true});
  t.goto_[1].insert(1, GotoTarget{2, true});
  // A synthetic state 7 standing for {1, 4} pushes 9.
  t.action[7].insert(0, Action::shift(9, false));
  std::vector<StateList> members;
  for (std::uint32_t s = 0; s < 10; ++s) members.push_back({s});
  members[7] = {1, 4};
  const std::vector<StateList> p = build_runtime_state_predecessors(t, 7, members);
  EXPECT_EQ(p[3], (StateList{0}));
  EXPECT_EQ(p[1], (StateList{0}));
  EXPECT_EQ(p[2], (StateList{0}));
  EXPECT_EQ(p[4], (StateList{0}));
  EXPECT_EQ(p[9], (StateList{1, 4}));
  EXPECT_EQ(p[8], (StateList{1}));
  EXPECT_EQ(p[5], (StateList{0}));
  EXPECT_EQ(p[6], (StateList{5}));
  EXPECT_TRUE(build_runtime_state_predecessors(blank_table(0), 0, {}).empty());
}

// The plain sweeps over every transition and stack shift, each layer walked
// afresh, until one changes nothing: the fixed point the fast build must give.
std::vector<StateList> reference_predecessors(const GLRTable& table, std::uint32_t num_original,
                                              const std::vector<StateList>& members) {
  const std::uint32_t n = table.num_states;
  std::vector<std::set<std::uint32_t>> preds(n);
  auto transitions = [&](std::uint32_t p, auto&& f) {
    for (auto it = table.action[p].begin(); it != table.action[p].end(); ++it) {
      const Action& a = *(*it).second;
      if (const auto* shift = a.as<action::Shift>()) f(shift->target, shift->replace);
    }
    for (const auto& [nt, target] : table.goto_[p]) f(target.target, target.replace);
  };
  auto stack_shifts = [&](std::uint32_t p, auto&& f) {
    for (auto it = table.action[p].begin(); it != table.action[p].end(); ++it) {
      if (const auto* shifts = (*(*it).second).as<action::StackShifts>()) {
        for (const StackShift& s : shifts->shifts) f(s.pop, s.pushes);
      }
    }
  };
  for (std::uint32_t p = 0; p < n; ++p) {
    transitions(p, [&](std::uint32_t target, bool replace) {
      if (!replace) preds[target].insert(members[p].begin(), members[p].end());
    });
  }
  for (std::uint32_t p = 0; p < num_original; ++p) {
    stack_shifts(p, [&](std::uint32_t, const std::vector<std::uint32_t>& pushes) {
      for (std::size_t i = 1; i < pushes.size(); ++i) {
        preds[pushes[i]].insert(members[pushes[i - 1]].begin(), members[pushes[i - 1]].end());
      }
    });
  }
  for (bool changed = true; changed;) {
    changed = false;
    auto add = [&](std::uint32_t target, const std::set<std::uint32_t>& below) {
      const std::size_t before = preds[target].size();
      preds[target].insert(below.begin(), below.end());
      changed |= preds[target].size() != before;
    };
    for (std::uint32_t p = 0; p < num_original; ++p) {
      const std::set<std::uint32_t> copy = preds[p];
      transitions(p, [&](std::uint32_t target, bool replace) {
        if (replace) add(target, copy);
      });
      stack_shifts(p, [&](std::uint32_t pop, const std::vector<std::uint32_t>& pushes) {
        if (pushes.empty()) return;
        std::set<std::uint32_t> layer(members[p].begin(), members[p].end());
        for (std::uint32_t d = 0; d < pop && !layer.empty(); ++d) {
          std::set<std::uint32_t> next;
          for (std::uint32_t s : layer) next.insert(preds[s].begin(), preds[s].end());
          layer = std::move(next);
        }
        add(pushes[0], layer);
      });
    }
  }
  std::vector<StateList> out(n);
  for (std::uint32_t s = 0; s < n; ++s) out[s].assign(preds[s].begin(), preds[s].end());
  return out;
}

TEST(RuntimePredecessors, RandomTablesMatchThePlainSweeps) {
  std::mt19937 rng(7);
  auto below = [&](std::uint32_t bound) { return static_cast<std::uint32_t>(rng() % bound); };
  for (int round = 0; round < 300; ++round) {
    const std::uint32_t n = 4 + below(20), terminals = 6;
    GLRTable t = blank_table(n, terminals);
    for (std::uint32_t p = 0; p < n; ++p) {
      for (std::uint32_t term = 0; term < terminals; ++term) {
        switch (below(5)) {
          case 0: t.action[p].insert(term, Action::shift(below(n), below(3) == 0)); break;
          case 1: {
            std::vector<StackShift> shifts;
            for (std::uint32_t k = 0, m = 1 + below(3); k < m; ++k) {
              std::vector<std::uint32_t> pushes;
              for (std::uint32_t j = 0, len = 1 + below(3); j < len; ++j) pushes.push_back(below(n));
              shifts.push_back({below(4), std::move(pushes)});
            }
            std::sort(shifts.begin(), shifts.end());
            shifts.erase(std::unique(shifts.begin(), shifts.end()), shifts.end());
            t.action[p].insert(term, Action::stack_shifts(std::move(shifts)));
            break;
          }
          default: break;
        }
      }
      for (std::uint32_t nt = 0; nt < 3; ++nt) {
        if (below(3) == 0) t.goto_[p].insert(nt, GotoTarget{below(n), below(3) == 0});
      }
    }
    std::vector<StateList> members;
    for (std::uint32_t s = 0; s < n; ++s) members.push_back({s});
    const std::uint32_t num_original = n - below(3);
    for (std::uint32_t s = num_original; s < n; ++s) members[s] = {below(num_original), below(num_original)};
    for (StateList& m : members) {
      std::sort(m.begin(), m.end());
      m.erase(std::unique(m.begin(), m.end()), m.end());
    }
    const std::vector<StateList> expected = reference_predecessors(t, num_original, members);
    // A budget that is not spent changes nothing; one that is ends the build
    // with its reason, whatever the lists hold then. Kept layers charge what
    // walking them again would, so both builds stop at the same budgets.
    UnitInlineBudget walked = roomy_budget();
    EXPECT_EQ(build_runtime_state_predecessors(t, num_original, members, &walked, false), expected)
        << "round " << round;
    for (const bool keep : {true, false}) {
      UnitInlineBudget roomy = roomy_budget();
      EXPECT_EQ(build_runtime_state_predecessors(t, num_original, members, &roomy, keep), expected)
          << "round " << round;
      EXPECT_FALSE(roomy.aborted());
      EXPECT_GT(roomy.work(), 0u);
      EXPECT_EQ(roomy.work(), walked.work()) << "round " << round;
      UnitInlineBudget tight(roomy.work() - 1, 1000, 1'000'000, 1000, 1'000'000);
      build_runtime_state_predecessors(t, num_original, members, &tight, keep);
      EXPECT_STREQ(inline_abort_text(tight.reason()), "work") << "round " << round;
    }
  }
}

TEST(StackEffects, StatesAtDepthUniteTheListsOfTheLayerAbove) {
  // Lists short and long beside many states, so that both ways of uniting a
  // layer (sorting its entries, marking them per state) are taken.
  std::mt19937 rng(11);
  for (int round = 0; round < 200; ++round) {
    const std::uint32_t n = 2 + static_cast<std::uint32_t>(rng() % (round % 2 == 0 ? 12 : 400));
    const std::uint32_t longest = 1 + static_cast<std::uint32_t>(rng() % n);
    std::vector<StateList> preds(n);
    for (StateList& list : preds) {
      std::set<std::uint32_t> picked;
      for (std::uint32_t k = 0, m = static_cast<std::uint32_t>(rng() % (longest + 1)); k < m; ++k) {
        picked.insert(static_cast<std::uint32_t>(rng() % n));
      }
      list.assign(picked.begin(), picked.end());
    }
    const std::uint32_t origin = static_cast<std::uint32_t>(rng() % n);
    DepthMemo memo;
    std::set<std::uint32_t> layer{origin};
    for (std::uint32_t depth = 1; depth <= 4; ++depth) {
      std::set<std::uint32_t> next;
      for (std::uint32_t s : layer) next.insert(preds[s].begin(), preds[s].end());
      layer = std::move(next);
      UnitInlineBudget budget = roomy_budget();
      const std::vector<std::uint32_t>* got = states_at_depth(preds, origin, depth, memo, budget);
      if (layer.empty()) {
        EXPECT_EQ(got, nullptr) << "round " << round << " depth " << depth;
        break;
      }
      ASSERT_NE(got, nullptr) << "round " << round << " depth " << depth;
      EXPECT_EQ(*got, std::vector<std::uint32_t>(layer.begin(), layer.end())) << "round " << round << " depth " << depth;
    }
  }
}

// ---- canonicalization and stack_shift_action ----

TEST(StackShiftCanonicalization, LargerGotoRowWinsAtOnePosition) {
  struct Case {
    const char* name;
    std::vector<StackShift> shifts;
    GotoTarget four_on_a;
    std::vector<StackShift> expected;
  };
  const GotoTarget plain{10, false};
  const Case cases[] = {
      {"subset", {{2, {4, 9}}, {2, {7, 9}}}, plain, {{2, {7, 9}}, {2, {7, 9}}}},
      {"replace differs", {{2, {4, 9}}, {2, {7, 9}}}, {10, true}, {{2, {4, 9}}, {2, {7, 9}}}},
      {"top differs", {{2, {9, 4}}, {2, {9, 7}}}, plain, {{2, {9, 4}}, {2, {9, 7}}}},
      {"two positions", {{2, {4, 4}}, {2, {7, 7}}}, plain, {{2, {4, 4}}, {2, {7, 7}}}},
      {"one push", {{2, {4}}, {2, {7}}}, plain, {{2, {4}}, {2, {7}}}},
  };
  for (const Case& c : cases) {
    GLRTable t = blank_table(12);
    t.goto_[4].insert(0, c.four_on_a);
    t.goto_[7].insert(0, GotoTarget{10, false});
    t.goto_[7].insert(1, GotoTarget{11, false});
    std::vector<StackShift> shifts = c.shifts;
    canonicalize_stack_shift_predecessors_by_goto_superset(t, shifts);
    EXPECT_EQ(shifts, c.expected) << c.name;
  }
}

TEST(StackShiftCanonicalization, StackShiftActionForms) {
  EXPECT_EQ(stack_shift_action({{1, {5}}}), Action::shift(5, true));
  EXPECT_EQ(stack_shift_action({{0, {5}}, {0, {5}}}), Action::shift(5, false));
  EXPECT_EQ(stack_shift_action({{2, {5}}}), Action::stack_shifts({{2, {5}}}));
  EXPECT_EQ(stack_shift_action({}), std::nullopt);
}

TEST(StackShiftCanonicalization, TablePassSkipsExceptedTerminalsAndObeysTheSwitch) {
  GLRTable t = blank_table(12);
  t.goto_[4].insert(0, GotoTarget{10, false});
  t.goto_[7].insert(0, GotoTarget{10, false});
  t.goto_[7].insert(1, GotoTarget{11, false});
  const Action cell = Action::stack_shifts({{2, {7, 9}}, {2, {4, 9}}});
  t.action[0].insert(0, cell);
  t.action[0].insert(1, cell);
  base::BitSet excepted(4);
  excepted.set(1);
  {
    ScopedEnv off("QUENLOR_DISABLE_STACK_SHIFT_PREDECESSOR_CANONICALIZATION", " On ");
    GLRTable copy = t;
    canonicalize_stack_shift_predecessors_except(copy, excepted, Settings::read());
    EXPECT_EQ(*copy.action[0].get(0), cell);
  }
  canonicalize_stack_shift_predecessors_except(t, excepted, Settings::read());
  EXPECT_EQ(*t.action[0].get(0), Action::stack_shifts({{2, {7, 9}}}));
  EXPECT_EQ(*t.action[0].get(1), cell);
}

// ---- stack effects ----

// 0 -a-> 1 -b-> 2; state 2 reduces (A, 1) on c; the gotos of A from 1 lead
// to 3, which shifts c to 4.
GLRTable chain_table() {
  GLRTable t = blank_table(6);
  t.action[0].insert(0, Action::shift(1, false));
  t.action[1].insert(1, Action::shift(2, false));
  t.action[2].insert(2, Action::reduce(0, 1));
  t.goto_[1].insert(0, GotoTarget{3, false});
  t.action[3].insert(2, Action::shift(4, false));
  return t;
}

std::vector<StateList> preds_of(const GLRTable& t) {
  std::vector<StateList> members;
  for (std::uint32_t s = 0; s < t.num_states; ++s) members.push_back({s});
  return build_runtime_state_predecessors(t, t.num_states, members);
}

TEST(StackEffects, AttemptOutcomes) {
  StackInlineSettings settings;
  struct Case {
    const char* name;
    std::function<void(GLRTable&)> edit;
    Action action;
    StackInlineOutcome expected;
    std::optional<Action> inlined;
  };
  const Case cases[] = {
      {"chain to a shift", [](GLRTable&) {}, Action::reduce(0, 1), StackInlineOutcome::Inlined,
       Action::stack_shifts({{1, {3, 4}}})},
      {"unit goto only", [](GLRTable& t) { t.action[3].insert(2, Action::skip()); }, Action::reduce(0, 1),
       StackInlineOutcome::TrivialUnitGoto, std::nullopt},
      {"accept on the chain", [](GLRTable& t) { t.action[3].insert(2, Action::split(ShiftTarget{4, false}, {}, true)); },
       Action::reduce(0, 1), StackInlineOutcome::Aborted, std::nullopt},
      {"too deep", [](GLRTable&) {}, Action::reduce(0, 5), StackInlineOutcome::Aborted, std::nullopt},
      {"no goto", [](GLRTable&) {}, Action::reduce(1, 1), StackInlineOutcome::NoEffects, std::nullopt},
      {"not a candidate", [](GLRTable&) {}, Action::shift(1, false), StackInlineOutcome::UnsupportedAction,
       std::nullopt},
      {"pops everything pushed", [](GLRTable& t) { t.action[3].insert(2, Action::stack_shifts({{1, {}}})); },
       Action::reduce(0, 1), StackInlineOutcome::Rejected, std::nullopt},
  };
  for (const Case& c : cases) {
    GLRTable t = chain_table();
    c.edit(t);
    const std::vector<StateList> preds = preds_of(t);
    DepthMemo memo;
    std::vector<ReadRecord> reads;
    UnitInlineBudget budget = roomy_budget();
    const StackInlineAttempt a =
        try_inline_action_to_stack_shifts_detailed(t, preds, 2, 2, c.action, memo, reads, budget, settings);
    EXPECT_EQ(a.outcome, c.expected) << c.name;
    EXPECT_EQ(a.action, c.inlined) << c.name;
  }
}

TEST(StackEffects, DifferingGotosGiveGuardedEffectsAndTheLimitRejects) {
  // State 5 is reached from 1 and from 3; its reduction (A, 1) goes to 2 from
  // 1 and to 4 from 3, each shifting c.
  GLRTable t = blank_table(8);
  t.action[0].insert(0, Action::shift(1, false));
  t.action[0].insert(1, Action::shift(3, false));
  t.action[1].insert(1, Action::shift(5, false));
  t.action[3].insert(0, Action::shift(5, false));
  t.action[5].insert(2, Action::reduce(0, 1));
  t.goto_[1].insert(0, GotoTarget{2, false});
  t.goto_[3].insert(0, GotoTarget{4, false});
  t.action[2].insert(2, Action::shift(6, false));
  t.action[4].insert(2, Action::shift(7, false));
  const std::vector<StateList> preds = preds_of(t);
  auto attempt = [&](const StackInlineSettings& settings) {
    DepthMemo memo;
    std::vector<ReadRecord> reads;
    UnitInlineBudget budget = roomy_budget();
    return try_inline_action_to_stack_shifts_detailed(t, preds, 5, 2, Action::reduce(0, 1), memo, reads, budget,
                                                      settings);
  };
  const StackInlineAttempt a = attempt({});
  ASSERT_EQ(a.outcome, StackInlineOutcome::Inlined);
  EXPECT_EQ(*a.action, Action::guarded_stack_shifts({{{{1, {1}}}, 1, {2, 6}}, {{{1, {3}}}, 1, {4, 7}}}));
  EXPECT_EQ(attempt({true, 1}).outcome, StackInlineOutcome::Rejected);
  t.construction = GlrTableConstruction::ExperimentalCoreMerged;
  EXPECT_EQ(attempt({}).outcome, StackInlineOutcome::Rejected);
}

// An empty reduction whose goto comes back to the same state pushes one more
// entry each round, so no visit key repeats. The effect-depth bound ends the
// search for that cell alone; without it only the visit limit would, and a
// visit limit trips the whole pass.
TEST(StackEffects, EndlessEmptyReductionChainDeclinesAtTheDepthBound) {
  GLRTable t = blank_table(2);
  t.action[0].insert(0, Action::shift(1, false));
  t.action[1].insert(2, Action::reduce(0, 0));
  t.goto_[1].insert(0, GotoTarget{1, false});
  const std::vector<StateList> preds = preds_of(t);
  struct Case {
    std::uint32_t max_depth;
    InlineAbort reason;
    std::uint64_t visits;
  };
  for (const Case& c : {Case{3, InlineAbort::None, 4}, Case{1'000'000, InlineAbort::StackEffectVisits, 3'001}}) {
    DepthMemo memo;
    std::vector<ReadRecord> reads;
    UnitInlineBudget budget(1'000'000, 1000, 1'000'000, 1000, 3'000);
    StackInlineSettings settings;
    settings.max_effect_depth = c.max_depth;
    const StackInlineAttempt a =
        try_inline_action_to_stack_shifts_detailed(t, preds, 1, 2, Action::reduce(0, 0), memo, reads, budget, settings);
    EXPECT_EQ(a.outcome, StackInlineOutcome::Aborted) << c.max_depth;
    EXPECT_EQ(budget.reason(), c.reason) << c.max_depth;
    EXPECT_EQ(budget.stack_effect_visits(), c.visits) << c.max_depth;
  }
}

// E -> E + E on "+": state 4 (E + E) reduces to E, whose goto from 0 is 1
// and from 2 (after "+") is 4 again, which reduces on "+" once more: every
// round pops two entries deeper. The pass still commits and rewrites the
// bounded cells; only that cell keeps its reduction.
TEST(UnitInlinePass, UnboundedChainKeepsItsCellAndThePassCommits) {
  ScopedEnv visits(kInlineMaxStackVisitsVar, "2000");
  auto table = [] {
    GLRTable t = blank_table(6);
    t.action[0].insert(0, Action::shift(3, false));   // x
    t.goto_[0].insert(0, GotoTarget{1, false});       // E
    t.action[1].insert(1, Action::shift(2, false));   // +
    t.action[2].insert(0, Action::shift(3, false));
    t.goto_[2].insert(0, GotoTarget{4, false});
    t.action[3].insert(1, Action::reduce(0, 1));      // E -> x
    t.action[4].insert(1, Action::split(ShiftTarget{2, false}, {{0, 3}}, false));
    return t;
  };
  const base::BitSet none(4);
  {
    GLRTable t = table();
    const UnitInlineOutcome o = collapse_sr_unit_reductions_with_compatible_gotos_except(t, none, Settings::read());
    EXPECT_FALSE(o.aborted) << o.reason.value_or("");
    EXPECT_EQ(*t.action[4].get(1), *table().action[4].get(1));
  }
  {
    ScopedEnv deep(kInlineMaxEffectDepthVar, "1000000");
    GLRTable t = table();
    const UnitInlineOutcome o = collapse_sr_unit_reductions_with_compatible_gotos_except(t, none, Settings::read());
    EXPECT_TRUE(o.aborted);
    EXPECT_EQ(o.reason, std::optional<std::string>("stack_effect_visits"));
  }
}

// ---- synthetic states and per-cell unit inlining ----

TEST(SyntheticStates, InternedMergedAndWithdrawnOnFailure) {
  GLRTable t = blank_table(10);
  t.action[3].insert(0, Action::shift(7, false));
  t.action[5].insert(0, Action::shift(9, false));
  t.action[5].insert(1, Action::reduce(0, 2));
  t.action[3].insert(1, Action::shift(8, false));
  SubsetRegistry reg;
  for (std::uint32_t s = 0; s < 10; ++s) reg.members.push_back({s});
  UnitInlineBudget budget = roomy_budget();
  EXPECT_EQ(ensure_subset_state(t, {3}, reg, budget), 3u);
  const std::optional<std::uint32_t> merged = ensure_subset_state(t, {3, 5}, reg, budget);
  ASSERT_EQ(merged, 10u);
  EXPECT_EQ(ensure_subset_state(t, {3, 5}, reg, budget), 10u);
  EXPECT_EQ(*t.action[10].get(0), Action::shift(11, false));  // the subset state of {7, 9}
  EXPECT_EQ(*t.action[10].get(1), Action::split(ShiftTarget{8, false}, {{0, 2}}, false));
  EXPECT_EQ(budget.synthetic_states(), 2u);
  EXPECT_EQ(t.num_states, 12u);
  EXPECT_EQ(t.advance.size(), 12u);

  // A member holding stack shifts withdraws the state and remembers the set.
  t.action[6].insert(0, Action::stack_shifts({{0, {1}}}));
  EXPECT_EQ(ensure_subset_state(t, {5, 6}, reg, budget), std::nullopt);
  EXPECT_EQ(t.num_states, 12u);
  EXPECT_EQ(reg.members.size(), 12u);
  EXPECT_TRUE(reg.failed.contains(std::vector<std::uint32_t>{5, 6}));
}

TEST(UnitCellInlining, SplitCellsTakeTheDestinationsAction) {
  // Predecessor 0 pushes s = 1 and has goto A -> d = 2; rows of 1 and 2
  // share their gotos.
  struct Case {
    const char* name;
    std::optional<Action> destination;
    UnitRewrite::Kind kind;
    std::optional<Action> result;
  };
  const Case cases[] = {
      {"same shift", Action::shift(9, false), UnitRewrite::Replaced, Action::shift(9, false)},
      {"reduce", Action::reduce(1, 2), UnitRewrite::Replaced, Action::split(ShiftTarget{9, false}, {{1, 2}}, false)},
      {"no action", std::nullopt, UnitRewrite::Unchanged, std::nullopt},
      {"stack shifts", Action::stack_shifts({{0, {1}}}), UnitRewrite::Abort, std::nullopt},
  };
  for (const Case& c : cases) {
    GLRTable t = blank_table(10);
    t.action[0].insert(0, Action::shift(1, false));
    t.goto_[0].insert(0, GotoTarget{2, false});
    if (c.destination) t.action[2].insert(3, *c.destination);
    const Action cell = Action::split(ShiftTarget{9, false}, {{0, 1}}, false);
    t.action[1].insert(3, cell);
    SubsetRegistry reg;
    for (std::uint32_t s = 0; s < 10; ++s) reg.members.push_back({s});
    const std::vector<StateList> preds = preds_of(t);
    std::set<Cell> path;
    UnitInlineDependencies deps;
    UnitInlineBudget budget = roomy_budget();
    const UnitRewrite r =
        try_inline_unit_reductions_for_cell_inner(t, preds, 1, 3, cell, reg, path, {1, 3}, deps, budget);
    EXPECT_EQ(r.kind, c.kind) << c.name;
    EXPECT_EQ(r.action, c.result) << c.name;
    EXPECT_FALSE(budget.aborted()) << c.name;
    // The origin read the destination's cell, whatever came of it.
    EXPECT_EQ(deps.worklist_for_changes({{2, 3}}), (std::vector<Cell>{{1, 3}, {2, 3}})) << c.name;
  }
}

TEST(UnitCellInlining, DestinationNeedsOneCompatibleGoto) {
  GLRTable t = blank_table(6);
  t.action[0].insert(0, Action::shift(1, false));
  t.action[3].insert(0, Action::shift(1, false));
  t.goto_[0].insert(0, GotoTarget{2, false});
  t.goto_[3].insert(0, GotoTarget{2, false});
  EXPECT_EQ(unit_reduce_destination(t, preds_of(t), 1, 0), 2u);
  t.goto_[3].insert(0, GotoTarget{4, false});
  EXPECT_EQ(unit_reduce_destination(t, preds_of(t), 1, 0), std::nullopt);
  t.goto_[3].insert(0, GotoTarget{2, false});
  t.goto_[2].insert(5, GotoTarget{5, false});  // one goto more than state 1
  EXPECT_EQ(unit_reduce_destination(t, preds_of(t), 1, 0), std::nullopt);
}

// ---- the pass ----

TEST(UnitInlinePass, CommitsOrRollsBackWhole) {
  const base::BitSet none(4);
  {
    GLRTable t = chain_table();
    const UnitInlineOutcome o = collapse_sr_unit_reductions_with_compatible_gotos_except(t, none, Settings::read());
    EXPECT_FALSE(o.aborted);
    EXPECT_EQ(o.changed_states, (std::vector<std::uint32_t>{2}));
    EXPECT_EQ(*t.action[2].get(2), Action::stack_shifts({{1, {3, 4}}}));
    EXPECT_EQ(o.iterations, 2u);
  }
  // The iteration limit rolls back whole; the work limit the same way, at the
  // same point on every run.
  struct Limit {
    const char* variable;
    const char* value;
    const char* reason;
  };
  for (const Limit& limit : {Limit{kInlineMaxIterationsVar, "1", "iterations"}, Limit{kInlineMaxWorkVar, "3", "work"}}) {
    SCOPED_TRACE(limit.reason);
    ScopedEnv set(limit.variable, limit.value);
    GLRTable t = chain_table();
    const GLRTable before = t;
    const UnitInlineOutcome o = collapse_sr_unit_reductions_with_compatible_gotos_except(t, none, Settings::read());
    EXPECT_TRUE(o.aborted);
    EXPECT_EQ(o.reason, std::optional<std::string>(limit.reason));
    EXPECT_TRUE(o.changed_states.empty());
    EXPECT_EQ(*t.action[2].get(2), *before.action[2].get(2));
    EXPECT_EQ(t.num_states, before.num_states);
  }
  {
    // An excepted terminal is never rewritten.
    base::BitSet excepted(4);
    excepted.set(2);
    GLRTable t = chain_table();
    const UnitInlineOutcome o = collapse_sr_unit_reductions_with_compatible_gotos_except(t, excepted, Settings::read());
    EXPECT_FALSE(o.aborted);
    EXPECT_TRUE(o.changed_states.empty());
    EXPECT_EQ(*t.action[2].get(2), Action::reduce(0, 1));
    EXPECT_EQ(o.iterations, 1u);
  }
}

// State 1 (pushed by 0) holds shift 7 and the unit reduction (A, 1) on t;
// A leads from 0 to 2, which shifts 9 and accepts on t. The accept stops the
// stack search, so unit inlining merges 2's cell: shifts 7 and 9 need the
// subset state {7, 9}, whose merged row needs {10, 11} in turn.
// The first iteration rewrites 3's reduction into stack shifts whose pushes
// put 1 below 0, and the second must see that: from 1, 0's reduction goes on
// to a shift, so it is inlined; with the lists from before the rewrite it
// would be left as it was.
TEST(UnitInlinePass, LaterIterationsSeeThePredecessorsEarlierStackShiftsAdd) {
  GLRTable t = blank_table(4);
  t.action[0].insert(0, Action::shift(3, false));
  t.action[0].insert(1, Action::reduce(1, 1));
  t.action[0].insert(2, Action::reduce(0, 1));
  t.action[0].insert(3, Action::shift(1, false));
  t.goto_[0].insert(1, GotoTarget{0, false});
  t.action[1].insert(0, Action::shift(3, false));
  t.action[1].insert(1, Action::reduce(0, 1));
  t.action[1].insert(2, Action::shift(1, false));
  t.goto_[1].insert(0, GotoTarget{1, false});
  t.goto_[1].insert(1, GotoTarget{2, false});
  t.action[2].insert(0, Action::shift(3, false));
  t.action[2].insert(3, Action::shift(1, false));
  t.goto_[2].insert(1, GotoTarget{0, false});
  t.action[3].insert(0, Action::reduce(1, 2));
  t.action[3].insert(1, Action::shift(0, false));
  t.action[3].insert(3, Action::shift(3, false));
  t.goto_[3].insert(0, GotoTarget{3, false});
  const UnitInlineOutcome o = collapse_sr_unit_reductions_with_compatible_gotos_except(t, base::BitSet(4), Settings::read());
  ASSERT_FALSE(o.aborted) << o.reason.value_or("");
  EXPECT_EQ(*t.action[3].get(0),
            Action::guarded_stack_shifts({GuardedStackShift{{StackShiftGuard{2, {0, 2}}}, 2, {0, 3}},
                                          GuardedStackShift{{StackShiftGuard{2, {1}}}, 2, {2, 3}}}));
  EXPECT_EQ(*t.action[0].get(2), Action::guarded_stack_shifts({GuardedStackShift{{StackShiftGuard{1, {1}}}, 1, {1, 1}}}));
}

TEST(UnitInlinePass, SyntheticStatesAreKeptOrAllRolledBack) {
  auto table = [] {
    GLRTable t = blank_table(12);
    t.action[0].insert(2, Action::shift(1, false));
    t.goto_[0].insert(0, GotoTarget{2, false});
    t.action[1].insert(0, Action::split(ShiftTarget{7, false}, {{0, 1}}, false));
    t.action[2].insert(0, Action::split(ShiftTarget{9, false}, {}, true));
    t.action[7].insert(1, Action::shift(10, false));
    t.action[9].insert(1, Action::shift(11, false));
    return t;
  };
  const base::BitSet none(4);
  {
    GLRTable t = table();
    const UnitInlineOutcome o = collapse_sr_unit_reductions_with_compatible_gotos_except(t, none, Settings::read());
    EXPECT_FALSE(o.aborted);
    EXPECT_EQ(o.synthetic_states, 2u);
    ASSERT_EQ(t.num_states, 14u);
    EXPECT_EQ(*t.action[1].get(0), Action::split(ShiftTarget{12, false}, {}, true));
    EXPECT_EQ(*t.action[12].get(1), Action::shift(13, false));
    EXPECT_EQ(o.changed_states, (std::vector<std::uint32_t>{1}));
  }
  {
    ScopedEnv one(kInlineMaxSyntheticStatesVar, "1");
    GLRTable t = table();
    const std::vector<std::uint8_t> before = t.to_plain_bytes();
    const UnitInlineOutcome o = collapse_sr_unit_reductions_with_compatible_gotos_except(t, none, Settings::read());
    EXPECT_TRUE(o.aborted);
    EXPECT_EQ(o.reason, std::optional<std::string>("synthetic_states"));
    EXPECT_TRUE(o.changed_states.empty());
    EXPECT_EQ(t.num_states, 12u);
    EXPECT_EQ(t.to_plain_bytes(), before);
  }
}

}  // namespace
}  // namespace quenlor::glr::optimize
