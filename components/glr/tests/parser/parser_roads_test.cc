// The cheap roads of the parser step against the general waves and the
// stack-by-stack reference: a table of the shapes where each road takes a
// step, declines or rejects, and random tables with stacks that share their
// lower values, on which every road must deliver (a road that only declines
// proves nothing).
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "glr/parser/engine.h"
#include "quenlor/glr/settings.h"
#include "parser_test_util.h"
#include "quenlor/invariant/invariant.h"

namespace quenlor::glr {
namespace {

using testing::make_table;
using testing::same_stacks;
using testing::TableCells;
using testing::Values;

// With `two_accs`, every stack twice, under two accumulators: a branch root
// (one accumulator gives an Interface root, whose single top is flat).
ParserGss graph_of_stacks(const std::vector<Values>& stacks, bool two_accs = false) {
  std::vector<ParserGss::Stack> a, b;
  for (const Values& v : stacks) {
    a.emplace_back(v, TerminalsDisallowed());
    b.emplace_back(v, testing::acc_of({{1, 1}}));
  }
  const ParserGss one = ParserGss::from_stacks(a);
  return two_accs ? one.merge(ParserGss::from_stacks(b)) : one;
}

// The stacks under one accumulator, left under a branch root once a sibling
// of another accumulator is pruned away (pruning does not promote): one
// accumulator and maybe one shared top, yet no flat view. Commits leave such
// graphs.
ParserGss pruned_graph_of(const std::vector<Values>& kept, const Values& sibling = {99}) {
  const DisallowAlternatives dropped(testing::acc_of({{9, 9}}));
  std::vector<ParserGss::Stack> stacks = {{sibling, dropped}};
  for (const Values& v : kept) stacks.emplace_back(v, DisallowAlternatives(TerminalsDisallowed()));
  return ParserGss::from_stacks(stacks).apply_and_prune_no_promote(
      [&](const DisallowAlternatives& a) -> std::optional<DisallowAlternatives> {
    if (a == dropped) return std::nullopt;
    return a;
  });
}

using Shortcut = FrontierShortcut*;

enum class Outcome { Declines, Empty, Steps };

struct RoadCase {
  const char* name;
  Shortcut road;
  TableCells table;
  std::vector<Values> input;
  Outcome outcome;
  bool two_accs = false;
  bool pruned = false;  // pruned_graph_of: one accumulator under a branch root
};

TEST(ParserRoads, ShortcutShapes) {
  const Shortcut pure = advance_pure_frontier_shifts;
  const Shortcut mixed = try_advance_mixed_top_replace_wave;
  const Shortcut pop1 = try_advance_single_top_pop1_reduce_frontier;
  const Shortcut bounded = try_advance_bounded_concrete_paths;
  const Shortcut collapse = try_collapse_small_reduce_fanout;
  // State 1 reduces one symbol; predecessor 0 pushes 3 (which shifts 4),
  // predecessor 2 is replaced by 5 (which replaces itself by 6), 7 has no
  // goto; 8 pushes 9, which has a split.
  const TableCells pop1_cells{10, 1,
                              {{1, 0, Action::reduce(0, 1)}, {3, 0, Action::shift(4, false)},
                               {5, 0, Action::replace_shifts({6})},
                               {9, 0, Action::split(ShiftTarget{4, false}, {{0, 1}}, false)}},
                              {{0, 0, {3, false}}, {2, 0, {5, true}}, {8, 0, {9, false}}}};
  TableCells pop1_split_top = pop1_cells;
  pop1_split_top.actions[0] = {1, 0, Action::split(std::nullopt, {{0, 1}}, false)};
  TableCells many_predecessors{40, 1, {{1, 0, Action::reduce(0, 1)}, {3, 0, Action::shift(4, false)}}, {}};
  std::vector<Values> seventeen;
  for (std::uint32_t p = 10; p < 27; ++p) {
    many_predecessors.gotos.emplace_back(p, 0, GotoTarget{3, false});
    seventeen.push_back({p, 1});
  }
  std::vector<Values> sixteen(seventeen.begin(), seventeen.end() - 1);
  // State 1 reduces one symbol; the goto from 0 or 2 leads to 3, which
  // replaces its top by 4 on terminal 0; state 5 shifts 6.
  const TableCells mixed_cells{7, 1,
                               {{1, 0, Action::reduce(0, 1)}, {3, 0, Action::replace_shifts({4})},
                                {5, 0, Action::shift(6, false)}},
                               {{0, 0, {3, false}}, {2, 0, {3, false}}}};
  TableCells replacing_goto = mixed_cells;
  replacing_goto.gotos = {{0, 0, {3, true}}};
  TableCells dying = mixed_cells;
  dying.actions = {{1, 0, Action::reduce(0, 1)}, {5, 0, Action::reduce(0, 1)}};
  dying.gotos = {};
  TableCells forwarded = mixed_cells;
  forwarded.actions[1] = {3, 0, Action::shift(4, true)};
  forwarded.forwarded = {{3, 0}};
  // State 1 reduces one symbol; the goto from 0 pushes 3, which shifts 4;
  // 5 has two guarded entries, of which both apply to [0, 5] and one to [2, 5].
  const TableCells bounded_cells{8, 1,
                                 {{1, 0, Action::reduce(0, 1)}, {3, 0, Action::shift(4, false)},
                                  {5, 0, Action::guarded_stack_shifts({{{{1, {0, 2}}}, 1, {6}}, {{{1, {0}}}, 2, {7}}})}},
                                 {{0, 0, {3, false}}}};
  TableCells looping = bounded_cells;
  looping.gotos = {{0, 0, {1, false}}};  // reduces forever
  // State 1 reduces A popping two; the gotos of 10 to 18 replace their
  // predecessor by 3, which shifts 4; 19's goto pushes 5, which shifts 6; 20's
  // goto 7 splits.
  TableCells fanout_cells{30, 1,
                          {{1, 0, Action::reduce(0, 2)}, {3, 0, Action::shift(4, false)},
                           {5, 0, Action::shift(6, false)},
                           {7, 0, Action::split(ShiftTarget{4, false}, {{0, 1}}, false)}},
                          {{19, 0, {5, false}}, {20, 0, {7, false}}}};
  auto fanout = [](std::initializer_list<std::uint32_t> predecessors) {
    std::vector<Values> out;
    for (std::uint32_t p : predecessors) out.push_back({0, p, 2, 1});
    return out;
  };
  for (std::uint32_t p = 10; p <= 18; ++p) fanout_cells.gotos.emplace_back(p, 0, GotoTarget{3, true});
  std::vector<Values> five_tops = {{0, 1}, {0, 3}, {0, 5}, {0, 6}, {0, 7}};
  Values deep_stack(64, 0);
  deep_stack.back() = 1;
  std::vector<Values> deep = {deep_stack, {2, 1}};
  deep.front().insert(deep.front().begin(), 0);
  const std::vector<RoadCase> cases = {
      {"bounded: reduce, goto, shift; guarded entry", bounded, bounded_cells, {{0, 1}, {2, 0, 1}, {2, 5}, {1, 3}},
       Outcome::Steps},
      {"bounded: equal results under two accumulators", bounded, bounded_cells, {{0, 1}, {2, 0, 1}}, Outcome::Steps,
       true},
      {"bounded: every stack dies", bounded, bounded_cells, {{2, 1}, {4, 1}}, Outcome::Empty},
      {"bounded: nothing reduces", bounded, bounded_cells, {{0, 3}, {2, 3}}, Outcome::Declines},
      {"bounded: five tops", bounded, bounded_cells, five_tops, Outcome::Declines},
      {"bounded: 65 values", bounded, bounded_cells, deep, Outcome::Declines},
      {"bounded: a reduction pops the whole stack", bounded, bounded_cells, {{1}, {0, 1}}, Outcome::Declines},
      {"bounded: two guarded entries apply", bounded, bounded_cells, {{0, 5}, {0, 1}}, Outcome::Declines},
      {"bounded: seventeen reductions", bounded, looping, {{0, 1}, {2, 0, 1}}, Outcome::Declines},
      // Pruned: the shared top is no flat run, and the branches are single
      // stacks that end alike.
      {"collapse: two branches end alike", collapse, fanout_cells, fanout({10, 11}), Outcome::Steps, false, true},
      {"collapse: eight branches", collapse, fanout_cells, fanout({10, 11, 12, 13, 14, 15, 16, 17}), Outcome::Steps,
       false, true},
      {"collapse: nine branches", collapse, fanout_cells, fanout({10, 11, 12, 13, 14, 15, 16, 17, 18}),
       Outcome::Declines, false, true},
      {"collapse: one branch", collapse, fanout_cells, fanout({10}), Outcome::Declines, false, true},
      {"collapse: unequal results", collapse, fanout_cells, fanout({10, 19}), Outcome::Declines, false, true},
      {"collapse: a branch stops at a split", collapse, fanout_cells, fanout({10, 20}), Outcome::Declines, false,
       true},
      {"collapse: branches of two stacks each", collapse, fanout_cells, fanout({10, 11}), Outcome::Declines, true},
      {"collapse: a flat top run", collapse, fanout_cells, fanout({10, 11}), Outcome::Declines},
      {"pure: every top shifts", pure,
       {6, 1, {{1, 0, Action::shift(4, false)}, {2, 0, Action::replace_shifts({5})}, {3, 0, Action::stack_shifts({{1, {5}}})}}},
       {{0, 1}, {0, 2}, {3}, {0, 0, 3}}, Outcome::Steps},
      {"pure: one top named, the other dies", pure, {6, 1, {{1, 0, Action::shift(4, true)}}}, {{0, 1}, {0, 2}},
       Outcome::Steps},
      {"pure: one top", pure, {6, 1, {{1, 0, Action::shift(4, false)}}}, {{0, 1}, {2, 1}}, Outcome::Declines},
      {"pure: a top reduces", pure, mixed_cells, {{0, 1}, {0, 5}}, Outcome::Declines},
      {"pure: no top has an action", pure, {6, 1, {}}, {{0, 1}, {0, 2}}, Outcome::Declines},
      {"mixed: shift and reduce-then-replace", mixed, mixed_cells, {{0, 1}, {2, 0, 1}, {0, 5}}, Outcome::Steps},
      {"mixed: over a branch root", mixed, mixed_cells, {{0, 1}, {2, 0, 1}, {0, 5}}, Outcome::Steps, true},
      {"mixed: no top reduces", mixed, mixed_cells, {{0, 5}, {0, 3}}, Outcome::Declines},
      {"mixed: several predecessors", mixed, mixed_cells, {{0, 1}, {2, 1}, {0, 5}}, Outcome::Declines},
      {"mixed: reduced stack one value high", mixed, mixed_cells, {{1}, {0, 5}}, Outcome::Declines},
      {"mixed: replacing goto", mixed, replacing_goto, {{0, 1}, {0, 5}}, Outcome::Declines},
      {"mixed: forwarded replacing shift", mixed, forwarded, {{0, 1}, {0, 5}}, Outcome::Declines},
      {"mixed: every reducing top dies", mixed, dying, {{0, 1}, {0, 5}}, Outcome::Empty},
      {"pop1: push and replace gotos, one predecessor dies", pop1, pop1_cells, {{0, 1}, {2, 2, 1}, {7, 1}, {1}},
       Outcome::Steps},
      // Every surviving predecessor is 2, whose goto 5 replaces it and
      // replaces itself by 6: one rewrite below the top.
      {"pop1: predecessors rewritten in place", pop1, pop1_cells, {{7, 2, 1}, {8, 2, 1}, {2, 1}, {6, 1}, {1}},
       Outcome::Steps},
      {"pop1: over a branch root", pop1, pop1_cells, {{0, 1}, {2, 2, 1}}, Outcome::Steps, true},
      {"pop1: a split reducing one symbol", pop1, pop1_split_top, {{0, 1}, {2, 1}}, Outcome::Steps},
      {"pop1: goto target with a split", pop1, pop1_cells, {{0, 1}, {8, 1}}, Outcome::Declines},
      {"pop1: no predecessor has a goto", pop1, pop1_cells, {{7, 1}, {6, 1}}, Outcome::Empty},
      {"pop1: flat run deeper than the top", pop1, pop1_cells, {{0, 1}}, Outcome::Declines},
      {"pop1: sixteen predecessors", pop1, many_predecessors, sixteen, Outcome::Steps},
      {"pop1: seventeen predecessors", pop1, many_predecessors, seventeen, Outcome::Declines},
  };
  for (const RoadCase& c : cases) {
    SCOPED_TRACE(c.name);
    const GLRTable table = make_table(c.table);
    const ParserGss input = c.pruned ? pruned_graph_of(c.input) : graph_of_stacks(c.input, c.two_accs);
    const std::optional<ParserGss> out = c.road(table, input, 0);
    ASSERT_EQ(out.has_value(), c.outcome != Outcome::Declines);
    if (!out) continue;
    EXPECT_EQ(out->is_empty(), c.outcome == Outcome::Empty);
    EXPECT_TRUE(same_stacks(*out, advance_nondeterministically(table, input, 0)));
    EXPECT_TRUE(same_stacks(*out, concrete_reference_advance(table, input, 0)));
  }
}

// A chain of `reductions` reductions of nothing, each goto replacing the
// reducing state by the next, then a shift; the top stays shared throughout.
TableCells reduction_chain(std::uint32_t reductions) {
  TableCells cells{reductions + 3, 1, {}, {}};
  for (std::uint32_t k = 1; k <= reductions; ++k) {
    cells.actions.emplace_back(k, 0, Action::reduce(0, 0));
    cells.gotos.emplace_back(k, 0, GotoTarget{k + 1, true});
  }
  cells.actions.emplace_back(reductions + 1, 0, Action::shift(reductions + 2, false));
  return cells;
}

// The uniform reduction chain, the lone stack-shifting top, and the wave
// shapes of the general advance, each with the road it is counted on.
TEST(ParserRoads, WaveShapes) {
  const Shortcut uniform = try_advance_uniform_deterministic_frontier;
  const Shortcut lone = try_advance_single_active_pop1_stackshift_wave;
  const Shortcut single_reduce = try_advance_single_active_pop1_reduce_wave;
  const Shortcut common_base = try_advance_pop1_common_base_reduce_wave;
  const Shortcut mixed = try_advance_mixed_top_pop1_shift_reduce_wave;
  const Shortcut shift_waves = try_advance_pop1_stackshift_shift_wave;
  const Shortcut reduce_plus_wave = try_advance_pop1_reduce_plus_stackshift_wave;
  // 1 reduces A (0) over 0, whose goto 3 shifts 4; 2 has no action.
  const TableCells one_reduce{8, 1, {{1, 0, Action::reduce(0, 1)}, {3, 0, Action::shift(4, false)}},
                              {{0, 0, {3, false}}}};
  TableCells goto_split = one_reduce;
  goto_split.actions[1] = {3, 0, Action::split(ShiftTarget{4, false}, {{0, 1}}, false)};
  // 1 reduces A, 2 reduces B over 0: A's goto 3 replaces itself by 4, B's
  // goto 5 pushes 6.
  const TableCells two_reduce{8, 1,
                              {{1, 0, Action::reduce(0, 1)}, {2, 0, Action::reduce(1, 1)},
                               {3, 0, Action::replace_shifts({4})}, {5, 0, Action::shift(6, false)}},
                              {{0, 0, {3, false}}, {0, 1, {5, false}}}};
  TableCells goto_dead = two_reduce;
  goto_dead.actions.pop_back();
  TableCells all_gotos_missing = two_reduce;
  all_gotos_missing.gotos.clear();
  const TableCells lone_cells{8, 1, {{1, 0, Action::stack_shifts({{1, {4, 5}}, {1, {6}}})}}};
  TableCells lone_two = lone_cells;
  lone_two.actions.emplace_back(2, 0, Action::shift(7, false));
  const TableCells lone_pop2{8, 1, {{1, 0, Action::stack_shifts({{2, {4}}})}}};
  const TableCells shift_and_stack_shift{8, 1,
                                         {{1, 0, Action::shift(4, false)}, {2, 0, Action::stack_shifts({{1, {5, 6}}})}}};
  const TableCells two_shifts{8, 1, {{1, 0, Action::shift(4, false)}, {2, 0, Action::shift(5, true)}}};
  const TableCells general_stack_shift{8, 1,
                                       {{1, 0, Action::stack_shifts({{2, {5}}})}, {2, 0, Action::shift(4, false)}}};
  const TableCells reduce_plus{8, 1,
                               {{1, 0, Action::reduce(0, 1)}, {2, 0, Action::stack_shifts({{2, {5}}})},
                                {3, 0, Action::shift(4, false)}},
                               {{0, 0, {3, false}}}};
  // 17 tops whose stack shifts end in 7 (two groups by the value below it).
  TableCells seventeen_cells{40, 1, {}};
  std::vector<Values> seventeen;
  for (std::uint32_t s = 10; s < 27; ++s) {
    seventeen_cells.actions.emplace_back(s, 0, Action::stack_shifts({{1, {s % 2 ? 8u : 9u, 7}}}));
    seventeen.push_back({0, s});
  }
  const Shortcut guarded = try_advance_pop1_reduce_guarded_stackshift_wave;
  // 1 reduces A over 0 into 3, which shifts 4; 2 and 5 hold guarded shifts
  // that apply over 0.
  const TableCells guarded_cells{8, 1,
                                 {{1, 0, Action::reduce(0, 1)}, {3, 0, Action::shift(4, false)},
                                  {2, 0, Action::guarded_stack_shifts({{{{1, {0}}}, 2, {6}}})},
                                  {5, 0, Action::guarded_stack_shifts({{{{1, {0}}}, 1, {7}}})}},
                                 {{0, 0, {3, false}}}};
  // 1 reduces A over 0 into 3, which replaces itself by 4; 2 holds guarded
  // shifts popping the pair: each (0, top) pair becomes a run at once.
  const TableCells pair_cells{10, 1,
                              {{1, 0, Action::reduce(0, 1)}, {3, 0, Action::replace_shifts({4})},
                               {2, 0, Action::guarded_stack_shifts({{{{1, {0}}}, 2, {6, 7}}})}},
                              {{0, 0, {3, true}}}};
  // The guard looks at the value under 0 as well.
  TableCells pair_deep_guard = pair_cells;
  pair_deep_guard.actions[2] = {2, 0, Action::guarded_stack_shifts({{{{1, {0}}, {2, {8}}}, 2, {6}}})};
  // Two holding entries push different runs; the goto of 0 pushes.
  TableCells pair_two_runs = pair_cells;
  pair_two_runs.actions[2] = {2, 0, Action::guarded_stack_shifts({{{{1, {0}}}, 2, {6}}, {{}, 2, {7}}})};
  TableCells pair_pushing_goto = pair_cells;
  std::get<2>(pair_pushing_goto.gotos[0]) = GotoTarget{3, false};
  // 1 reduces A over 0 into 3, which shifts 4; 2 shifts 5; 6 splits with
  // an acceptance.
  TableCells mixed_cells = one_reduce;
  mixed_cells.actions.push_back({2, 0, Action::shift(5, false)});
  mixed_cells.actions.push_back({6, 0, Action::split(std::nullopt, {{0, 1}}, true)});
  // 1 and 2 reduce A and B, whose gotos over 0 lead back to 1 and 2.
  TableCells round_trip{8, 1, {}, {{0, 0, {1, false}}, {0, 1, {2, false}}}};
  for (std::uint32_t s : {1u, 2u}) round_trip.actions.push_back({s, 0, Action::split(std::nullopt, {{0, 1}, {1, 1}}, false)});
  const std::vector<std::pair<RoadCase, std::optional<AdvanceRoad>>> cases = {
      {{"mixed: a shift beside a reduce over a branching floor", mixed, mixed_cells, {{7, 0, 1}, {6, 0, 1}, {5, 2}},
        Outcome::Steps},
       AdvanceRoad::MixedTopPop1ShiftReduceWave},
      {{"mixed: a reduce over the common base", mixed, mixed_cells, {{7, 0, 1}, {7, 0, 2}}, Outcome::Steps, true},
       AdvanceRoad::MixedTopPop1ShiftReduceWave},
      {{"mixed: shifts alone", mixed, two_shifts, {{0, 1}, {3, 0, 2}}, Outcome::Steps},
       AdvanceRoad::MixedTopPop1ShiftReduceWave},
      {{"mixed: a split with an acceptance", mixed, mixed_cells, {{0, 1}, {0, 6}}, Outcome::Declines}, {}},
      {{"mixed: back to the same tops", mixed, round_trip, {{0, 1}, {0, 2}}, Outcome::Declines}, {}},
      {{"mixed: stack shifts without a reduce", mixed, general_stack_shift, {{3, 0, 1}, {3, 0, 2}},
        Outcome::Declines},
       {}},
      {{"guarded: reduce beside guarded shifts", guarded, guarded_cells, {{0, 1}, {0, 2}, {3, 2}, {0, 5}},
        Outcome::Steps},
       AdvanceRoad::Pop1ReduceGuardedStackShiftWave},
      {{"guarded: a guarded top on the bottom", guarded, guarded_cells, {{0, 1}, {2}}, Outcome::Steps}, {}},
      {{"guarded: pairs rewritten into runs", guarded, pair_cells, {{8, 0, 1}, {9, 0, 2}, {9, 5, 2}}, Outcome::Steps},
       AdvanceRoad::PredecessorSequenceRewrite},
      {{"guarded: a guard under the predecessor", guarded, pair_deep_guard, {{8, 0, 1}, {8, 0, 2}, {9, 5, 1}},
        Outcome::Steps},
       AdvanceRoad::PredecessorSequenceRewrite},
      {{"guarded: every pair dies", guarded, pair_deep_guard, {{9, 5, 1}, {9, 0, 2}}, Outcome::Empty},
       AdvanceRoad::PredecessorSequenceRewrite},
      {{"guarded: a guard under a branching predecessor", guarded, pair_deep_guard, {{8, 0, 1}, {8, 0, 2}, {9, 0, 2}},
        Outcome::Steps},
       {}},
      {{"guarded: two runs for one pair", guarded, pair_two_runs, {{8, 0, 1}, {8, 0, 2}}, Outcome::Steps}, {}},
      {{"guarded: a pushing goto", guarded, pair_pushing_goto, {{8, 0, 1}, {8, 0, 2}}, Outcome::Steps}, {}},
      {{"guarded: no reduction", guarded, guarded_cells, {{0, 2}, {0, 5}}, Outcome::Declines}, {}},
      {{"uniform: 15 reductions, then a shift", uniform, reduction_chain(15), {{0, 1}, {2, 1}}, Outcome::Steps},
       AdvanceRoad::UniformDeterministicFrontier},
      {{"uniform: 16 reductions", uniform, reduction_chain(16), {{0, 1}, {2, 1}}, Outcome::Declines}, {}},
      {{"uniform: popped stacks end in two states", uniform, one_reduce, {{0, 1}, {2, 1}}, Outcome::Declines}, {}},
      {{"uniform: goto target without an action", uniform, goto_dead, {{0, 2}, {3, 0, 2}}, Outcome::Empty}, {}},
      {{"uniform: no goto", uniform, one_reduce, {{2, 1}, {3, 2, 1}}, Outcome::Empty}, {}},
      {{"lone: push runs below the acting top", lone, lone_cells, {{0, 1}, {3, 1}, {0, 2}}, Outcome::Steps},
       AdvanceRoad::SingleActivePop1StackShiftWave},
      {{"lone: acting top on the bottom", lone, lone_cells, {{1}, {0, 2}}, Outcome::Steps}, {}},
      {{"lone: two acting tops", lone, lone_two, {{0, 1}, {0, 2}}, Outcome::Declines}, {}},
      {{"lone: a stack shift popping two", lone, lone_pop2, {{0, 0, 1}, {0, 2}}, Outcome::Declines}, {}},
      {{"wave: one top", single_reduce, one_reduce, {{0, 1}, {2, 0, 1}}, Outcome::Declines}, {}},
      {{"wave: lone reduce", single_reduce, one_reduce, {{0, 1}, {0, 2}}, Outcome::Steps},
       AdvanceRoad::SingleActivePop1ReduceWave},
      {{"wave: lone reduce over a branching floor", single_reduce, one_reduce, {{5, 0, 1}, {6, 0, 1}, {0, 2}},
        Outcome::Steps},
       AdvanceRoad::SingleActivePop1ReduceWave},
      {{"wave: lone reduce stopping at a split", single_reduce, goto_split, {{0, 1}, {0, 2}}, Outcome::Declines}, {}},
      {{"wave: common base, single push and a branch", common_base, two_reduce, {{3, 0, 1}, {3, 0, 2}}, Outcome::Steps},
       AdvanceRoad::Pop1CommonBaseReduceWave},
      {{"wave: common base under two accumulators", common_base, two_reduce, {{0, 1}, {0, 2}}, Outcome::Steps, true}, {}},
      {{"wave: common base, goto target without an action", common_base, goto_dead, {{0, 1}, {0, 2}}, Outcome::Declines},
       {}},
      {{"wave: common base, no goto at all", common_base, all_gotos_missing, {{0, 1}, {0, 2}}, Outcome::Declines}, {}},
      {{"wave: top stack effects", shift_waves, shift_and_stack_shift, {{0, 1}, {3, 1}, {0, 2}}, Outcome::Steps},
       AdvanceRoad::Pop1StackShiftShiftWave},
      {{"wave: shifts alone", shift_waves, two_shifts, {{0, 1}, {3, 0, 2}}, Outcome::Steps},
       AdvanceRoad::SingleAltPop1CommonSuffixWave},
      {{"wave: 17 effects grouped by the last push", shift_waves, seventeen_cells, seventeen, Outcome::Steps},
       AdvanceRoad::SingleAltPop1CommonSuffixWave},
      {{"wave: a general stack shift on the base", shift_waves, general_stack_shift, {{3, 0, 1}, {3, 0, 2}},
        Outcome::Steps},
       AdvanceRoad::Pop1StackShiftShiftWave},
      {{"wave: reduce beside a stack shift", reduce_plus_wave, reduce_plus, {{0, 1}, {0, 2}}, Outcome::Steps},
       AdvanceRoad::Pop1ReducePlusStackShiftWave},
      {{"wave: reduce beside a stack shift, base by popping", reduce_plus_wave, reduce_plus, {{0, 1}, {0, 2}}, Outcome::Steps,
        true},
       AdvanceRoad::Pop1ReducePlusStackShiftWave},
      {{"wave: reduce beside a top without an action", reduce_plus_wave, reduce_plus, {{0, 1}, {0, 2}, {0, 6}},
        Outcome::Declines},
       {}},
  };
  for (const auto& [c, road] : cases) {
    SCOPED_TRACE(c.name);
    const GLRTable table = make_table(c.table);
    const ParserGss input = graph_of_stacks(c.input, c.two_accs);
    const auto before = parser_road_hits();
    const std::optional<ParserGss> out = c.road(table, input, 0);
    const auto after = parser_road_hits();
    ASSERT_EQ(out.has_value(), c.outcome != Outcome::Declines);
    if (road) EXPECT_GT(after[static_cast<std::size_t>(*road)], before[static_cast<std::size_t>(*road)]);
    if (!out) continue;
    EXPECT_EQ(out->is_empty(), c.outcome == Outcome::Empty);
    EXPECT_TRUE(same_stacks(*out, concrete_reference_advance(table, input, 0)))
        << normal_form_debug_string(normalized_concrete_stacks(*out)) << " vs "
        << normal_form_debug_string(normalized_concrete_stacks(concrete_reference_advance(table, input, 0)));
  }
}

// Stack-shift actions on a flat top run (with a branching floor below it)
// against the reference: which lists the flat road takes is seen on the
// road counter.
TEST(ParserRoads, StackShiftsOnAFlatTop) {
  struct FlatCase {
    const char* name;
    Action action;
    bool flat;
  };
  const std::vector<FlatCase> cases = {
      {"one push each, increasing", Action::stack_shifts({{1, {3}}, {1, {7}}, {1, {9}}}), true},
      {"one push each, repeated", Action::stack_shifts({{1, {7}}, {1, {3}}, {1, {7}}}), true},
      {"sequences sharing a top", Action::stack_shifts({{2, {1, 5, 9}}, {2, {2, 9}}}), true},
      {"pop of the whole flat run", Action::stack_shifts({{3, {4}}}), true},
      {"pop past the flat run", Action::stack_shifts({{4, {4}}}), false},
      {"different pops", Action::stack_shifts({{1, {3}}, {2, {3}}, {3, {5, 3}}}), true},
      {"an entry pushing nothing", Action::stack_shifts({{1, {3}}, {1, {}}}), true},
      {"pop past the run in one entry only", Action::stack_shifts({{1, {3}}, {4, {3}}}), false},
      {"replace targets, repeated", Action::replace_shifts({7, 3, 7}), true},
      {"replace targets, increasing", Action::replace_shifts({3, 7}), true},
  };
  // Top run 6 6 1 over a floor with 0 and 2 below it, and an empty stack
  // there: the flat view holds three values.
  const ParserGss input = graph_of_stacks({{6, 6, 1}, {0, 6, 6, 1}, {2, 2, 6, 6, 1}});
  ASSERT_TRUE(input.try_virtual_stack());
  for (const FlatCase& c : cases) {
    SCOPED_TRACE(c.name);
    const GLRTable table = make_table({10, 1, {{1, 0, c.action}}});
    const auto before = parser_road_hits()[static_cast<std::size_t>(AdvanceRoad::FlatStackShifts)];
    // The core step: the switched-on checks would count their own roads.
    const ParserGss out = advance_stacks_core(table, input, 0);
    const auto after = parser_road_hits()[static_cast<std::size_t>(AdvanceRoad::FlatStackShifts)];
    EXPECT_EQ(after != before, c.flat);
    EXPECT_TRUE(same_stacks(out, concrete_reference_advance(table, input, 0)));
  }
}

TEST(ParserRoads, MixedWaveHoldsSixteenEntries) {
  // Sixteen shifting tops fit; a reducing seventeenth makes the batch too long.
  TableCells cells{40, 1, {{1, 0, Action::reduce(0, 1)}, {3, 0, Action::replace_shifts({4})}}, {{0, 0, {3, false}}}};
  std::vector<Values> input = {{0, 1}};
  for (std::uint32_t s = 10; s < 26; ++s) {
    cells.actions.emplace_back(s, 0, Action::shift(5, false));
    input.push_back({0, s});
  }
  const GLRTable sixteen = make_table(cells);
  EXPECT_FALSE(try_advance_mixed_top_replace_wave(sixteen, graph_of_stacks(input), 0));
  input.pop_back();
  const auto fifteen = try_advance_mixed_top_replace_wave(sixteen, graph_of_stacks(input), 0);
  ASSERT_TRUE(fifteen);
  EXPECT_TRUE(same_stacks(*fifteen, concrete_reference_advance(sixteen, graph_of_stacks(input), 0)));
}

// Each top advancing by its own terminal, against the general step of the
// stacks of each top on that terminal.
TEST(ParserRoads, DisjointTopTerminals) {
  using Pairs = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  // Terminal 0: 1 reduces (goto from 0 pushes 3), 3 shifts 4, 6 accepts on
  // the end of input. Terminal 1: 3 replaces itself by 5, 2 skips, 7 splits
  // into reductions only.
  const GLRTable table = make_table({8, 2,
                                     {{1, 0, Action::reduce(0, 1)}, {3, 0, Action::shift(4, false)},
                                      {3, 1, Action::replace_shifts({5})}, {2, 1, Action::skip()},
                                      {6, kEndOfInput, Action::accept()}, {7, 1, Action::split(std::nullopt, {{0, 1}}, false)},
                                      {6, 1, Action::accept()}},
                                     {{0, 0, {3, false}}}});
  auto expected = [&](const ParserGss& stacks, const Pairs& pairs) {
    ParserGss out;
    for (const auto& [state, terminal] : pairs) {
      merge_into(out, concrete_reference_advance(table, stacks.isolate(state), terminal));
    }
    return out;
  };
  struct Case {
    const char* name;
    std::vector<Values> input;
    Pairs pairs;
    bool advances;   // the advance delivers
    std::uint8_t may;  // 0 no, 1 yes, 2 undecided
  };
  const std::vector<Case> cases = {
      {"reduce then shift, replace, skip", {{0, 1}, {2, 0, 3}, {2}}, {{1, 0}, {3, 1}, {2, 1}}, true, 1},
      {"a top without a pair drops out", {{0, 1}, {0, 3}}, {{1, 0}, {2, 1}}, true, 1},
      {"nothing reduces", {{0, 3}, {2}}, {{3, 1}, {2, 1}}, false, 1},
      {"repeated state", {{0, 1}}, {{1, 0}, {1, 1}}, false, 1},
      {"one pair", {{0, 1}}, {{1, 0}}, false, 1},
      {"split that only reduces", {{0, 7}, {0, 1}}, {{7, 1}, {1, 1}}, false, 2},
      {"accept on the end of input", {{0, 6}}, {{6, kEndOfInput}}, false, 1},
      {"accept on a terminal", {{0, 6}}, {{6, 1}}, false, 0},
      {"no action", {{0, 4}, {0, 5}}, {{4, 0}, {5, 0}}, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ParserGss input = graph_of_stacks(c.input, true);
    const auto out = advance_stacks_disjoint_top_terminals_bounded(table, input, c.pairs);
    ASSERT_EQ(out.has_value(), c.advances);
    if (out) EXPECT_TRUE(same_stacks(*out, expected(input, c.pairs)));
    const std::uint8_t may = stack_may_advance_disjoint_top_terminals_bounded(table, input, c.pairs);
    EXPECT_EQ(may, c.may);
    if (may != 2) {
      // Exactly: some stack has a successor, or accepts at the end of input.
      bool any = false;
      for (const auto& [state, terminal] : c.pairs) {
        const ParserGss mine = input.isolate(state);
        any = any || (terminal == kEndOfInput ? stacks_finished(table, mine)
                                              : !concrete_reference_advance(table, mine, terminal).is_empty());
      }
      EXPECT_EQ(may == 1, any);
    }
  }
  // Bounds: 65 values, or nine pairs, leave both undecided.
  Values deep(65, 0);
  deep.back() = 1;
  EXPECT_FALSE(advance_stacks_disjoint_top_terminals_bounded(table, graph_of_stacks({deep, {0, 3}}), Pairs{{1, 0}, {3, 0}}));
  EXPECT_EQ(stack_may_advance_disjoint_top_terminals_bounded(table, graph_of_stacks({deep}), Pairs{{1, 0}}), 2);
  Pairs nine;
  for (std::uint32_t s = 0; s < 9; ++s) nine.emplace_back(s, 0);
  EXPECT_EQ(stack_may_advance_disjoint_top_terminals_bounded(table, graph_of_stacks({{0, 1}}), nine), 2);
}

// Each stack of `input` with every entry `applies` to it popped and pushed:
// the brute-force reference of the stack-effect roads.
template <typename Entries, typename Applies>
ParserGss effects_by_stacks(const ParserGss& input, const Entries& entries, Applies&& applies) {
  std::vector<ParserGss::Stack> out;
  const auto stacks = input.to_stacks(1000);
  for (const auto& [values, acc] : *stacks) {
    for (const auto& e : entries) {
      if (e.pop > values.size() || !applies(e, values)) continue;
      Values next(values.begin(), values.end() - e.pop);
      next.insert(next.end(), e.pushes.begin(), e.pushes.end());
      out.emplace_back(next, acc);
    }
  }
  return ParserGss::from_stacks(out);
}

// Guarded shifts on each road of the ladder against a stack-by-stack
// application of the entries; the road taken is read on its counter.
TEST(ParserRoads, GuardedShiftLadder) {
  using Entries = std::vector<GuardedStackShift>;
  auto by_stacks = [](const ParserGss& input, const Entries& entries) {
    return effects_by_stacks(input, entries, [](const GuardedStackShift& e, const Values& values) {
      return guarded_entry_holds(e, [&](std::uint32_t depth) -> std::optional<std::uint32_t> {
        if (depth >= values.size()) return std::nullopt;
        return values[values.size() - 1 - depth];
      });
    });
  };
  struct Case {
    const char* name;
    std::vector<Values> input;
    Entries entries;
    std::optional<AdvanceRoad> road;  // none: the general road
    bool two_accs = false;
  };
  const std::vector<Case> cases = {
      {"flat: whole stack visible", {{0, 2, 5}}, {{{{1, {2}}}, 1, {6}}, {{{2, {0}}}, 3, {}}, {{{0, {4}}}, 0, {7}}},
       AdvanceRoad::GuardedFlat},
      {"flat: guards within the top run", {{7, 0, 2, 5}, {8, 0, 2, 5}}, {{{{1, {2}}}, 2, {6, 4}}, {{{1, {3}}}, 1, {6}}},
       AdvanceRoad::GuardedFlat},
      {"flat: out-of-order guards never apply", {{0, 2, 5}}, {{{{1, {2}}, {0, {5}}}, 2, {6}}, {{{1, {2}}}, 0, {6}}},
       AdvanceRoad::GuardedFlat},
      {"remap: predecessors below the run", {{7, 0, 5}, {8, 2, 5}, {9, 3, 5}},
       {{{{1, {0, 2}}}, 2, {6}}, {{{1, {3}}, {2, {9}}}, 2, {4}}}, AdvanceRoad::GuardedPredecessorRemap},
      {"remap: a predecessor at the bottom", {{0, 5}, {8, 2, 5}}, {{{{1, {0, 2}}}, 2, {6}}},
       AdvanceRoad::GuardedPredecessorRemap},
      {"remap: a guard under a predecessor at the bottom", {{0, 5}, {8, 0, 5}, {9, 2, 5}},
       {{{{1, {0, 2}}, {2, {8, 9}}}, 2, {6}}}, AdvanceRoad::GuardedBoundedPaths},
      {"remap: no predecessor matches", {{7, 0, 5}, {8, 2, 5}}, {{{{1, {4}}}, 2, {6}}},
       AdvanceRoad::GuardedPredecessorRemap},
      {"remap abandoned: guard deeper than the predecessor", {{7, 0, 5}, {8, 2, 5}}, {{{{1, {0}}, {3, {1}}}, 2, {6}}},
       AdvanceRoad::GuardedBoundedPaths},
      {"bounded: several tops", {{0, 5}, {2, 6}, {1, 0, 6}}, {{{{1, {0, 2}}}, 1, {3}}, {{{0, {6}}, {2, {1}}}, 3, {4}}},
       AdvanceRoad::GuardedBoundedPaths},
      {"bounded: an empty stack", {{}, {0, 5}, {2, 6}}, {{{}, 0, {3}}}, AdvanceRoad::GuardedBoundedPaths},
      // Stacks [0, 5] and [2, 6] under different accumulators.
      {"bounded: results under two accumulators", {}, {{{{0, {5, 6}}}, 1, {3}}}, std::nullopt, true},
      {"bounded: one accumulator's stacks survive", {}, {{{{0, {5}}}, 1, {3}}}, AdvanceRoad::GuardedBoundedPaths, true},
  };
  const ParserGss two_accs = ParserGss::from_stacks(
      std::vector<ParserGss::Stack>{{{0, 5}, TerminalsDisallowed()}, {{2, 6}, testing::acc_of({{1, 1}})}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ParserGss input = c.two_accs ? two_accs : graph_of_stacks(c.input);
    const auto before = parser_road_hits();
    const auto fast = apply_guarded_stack_shifts_fast(input, c.entries, nullptr);
    const auto after = parser_road_hits();
    EXPECT_EQ(fast.has_value(), c.road.has_value());
    if (c.road) EXPECT_GT(after[static_cast<std::size_t>(*c.road)], before[static_cast<std::size_t>(*c.road)]);
    const ParserGss expected = by_stacks(input, c.entries);
    EXPECT_TRUE(same_stacks(apply_guarded_stack_shifts(input, c.entries, nullptr), expected));
    if (fast) EXPECT_TRUE(same_stacks(*fast, expected));
  }
}

// The bounded-path road's caps: 17 stacks, 33 entries, 9 guards, 65 values.
TEST(ParserRoads, GuardedBoundedPathCaps) {
  auto graph = [](std::size_t stacks, std::size_t depth) {
    std::vector<Values> out;
    for (std::uint32_t i = 0; i < stacks; ++i) {
      Values v(depth, 1);
      v.front() = 100 + i;
      v.back() = 5 + i % 2;  // two tops: no flat run
      out.push_back(v);
    }
    return graph_of_stacks(out);
  };
  const GuardedStackShift plain{{{0, {5, 6}}}, 1, {3}};
  GuardedStackShift nine_guards = plain;
  for (std::uint32_t g = 1; g < 9; ++g) nine_guards.guards.push_back({1, {1}});
  struct Case {
    const char* name;
    ParserGss input;
    std::vector<GuardedStackShift> entries;
    bool taken;
  };
  const std::vector<Case> cases = {
      {"16 stacks", graph(16, 3), {plain}, true},
      {"17 stacks", graph(17, 3), {plain}, false},
      {"32 entries", graph(2, 3), std::vector<GuardedStackShift>(32, plain), true},
      {"33 entries", graph(2, 3), std::vector<GuardedStackShift>(33, plain), false},
      {"9 guards", graph(2, 3), {nine_guards}, false},
      {"64 values", graph(2, 64), {plain}, true},
      {"65 values", graph(2, 65), {plain}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(apply_guarded_stack_shifts_fast(c.input, c.entries, nullptr).has_value(), c.taken);
  }
}

// Top stack effects against applying each effect to each stack.
TEST(ParserRoads, TopStackEffects) {
  using Effects = std::vector<TopStackEffect>;
  const Values s = {9}, abc = {1, 2, 3}, seven = {7}, none = {};
  auto by_stacks = [](const ParserGss& input, const Effects& effects) {
    return effects_by_stacks(input, effects, [](const TopStackEffect& e, const Values& values) {
      return !values.empty() && values.back() == e.top;
    });
  };
  struct Case {
    const char* name;
    std::vector<Values> input;
    Effects effects;
    bool applies;
  };
  const std::vector<Case> cases = {
      {"replace one top", {{0, 5}, {2, 6}, {3, 3, 5}}, {{5, 1, s}}, true},
      {"push a run over a top", {{0, 5}, {2, 6}}, {{5, 0, abc}, {6, 1, abc}}, true},
      {"two effects on one top, one merged result", {{0, 5}, {2, 6}, {}}, {{5, 0, s}, {5, 0, s}, {6, 1, seven}}, true},
      {"no effect names a top", {{0, 5}, {2, 6}}, {{4, 0, s}}, true},
      {"one flat run", {{0, 5}}, {{5, 0, s}}, false},
      {"pop 2", {{0, 5}, {2, 6}}, {{5, 2, s}}, false},
      {"empty pushes", {{0, 5}, {2, 6}}, {{5, 0, none}}, false},
      {"no effect", {{0, 5}, {2, 6}}, {}, false},
      {"17 effects", {{0, 5}, {2, 6}}, Effects(17, {5, 0, s}), false},
  };
  for (const Case& c : cases) {
    for (bool two_accs : {false, true}) {  // true: every other stack under a second accumulator
      SCOPED_TRACE(::testing::Message() << c.name << (two_accs ? ", two accumulators" : ""));
      std::vector<ParserGss::Stack> stacks;
      for (std::size_t i = 0; i < c.input.size(); ++i) {
        stacks.emplace_back(c.input[i], two_accs && i % 2 ? testing::acc_of({{1, 1}}) : TerminalsDisallowed());
      }
      const ParserGss input = ParserGss::from_stacks(stacks);
      const auto out = try_apply_top_stack_effects(input, c.effects);
      const bool flat_declines = !c.applies || (input.top()->is_interface() && input.top()->interface().lower->is_segment());
      ASSERT_EQ(out.has_value(), !flat_declines);
      if (out) EXPECT_TRUE(same_stacks(*out, by_stacks(input, c.effects)));
    }
  }
}

// Stacks over a few states, with lower values drawn from a smaller set so
// that predecessors coincide and fan-outs meet again.
ParserGss crowded_stacks(testing::RandomTables& random, std::uint32_t states) {
  std::vector<Values> stacks;
  const std::uint32_t top = random.pick(states);
  const bool shared_top = random.coin(40);
  for (std::uint32_t i = 1 + random.pick(5); i > 0; --i) {
    Values values(1 + random.pick(4));
    for (auto& v : values) v = random.pick(3);
    values.back() = shared_top ? top : random.pick(states);
    stacks.push_back(std::move(values));
  }
  return graph_of_stacks(stacks, random.coin(50));
}

// Several tops over one shared run: the frontiers of the wave shapes.
ParserGss stacks_on_one_base(testing::RandomTables& random, std::uint32_t states) {
  Values base(random.pick(4));
  for (auto& v : base) v = random.pick(3);
  std::vector<Values> stacks;
  for (std::uint32_t i = 2 + random.pick(3); i > 0; --i) {
    stacks.push_back(base);
    stacks.back().push_back(random.pick(states));
  }
  return graph_of_stacks(stacks, random.coin(30));
}

// One stack left under branch nodes once its sibling of another accumulator
// is pruned away: the graph has no flat view.
ParserGss lone_pruned_stack(const Values& kept, std::uint32_t states) {
  Values other = kept;
  other.back() = (other.back() + 1) % states;
  return pruned_graph_of({kept}, other);
}

// Stacks [f, p, top] or [f, p, x, top] over one floor value f with distinct
// predecessors p, pruned, where `top` reduces on terminal 0 when some state
// does: reductions that fan out from a shared top without a flat view.
ParserGss random_fanout_stacks(testing::RandomTables& random, const GLRTable& table, std::uint32_t states) {
  std::vector<std::uint32_t> reducing;
  for (std::uint32_t s = 0; s < states; ++s) {
    const Action* action = action_of(table, s, 0);
    if (action != nullptr && action->kind() == Action::kReduce) reducing.push_back(s);
  }
  const std::uint32_t top = reducing.empty() ? random.pick(states) : reducing[random.pick(reducing.size())];
  const std::uint32_t floor = random.pick(3);
  std::vector<Values> stacks = {{floor, top}};
  for (std::uint32_t p : random.sorted_states(states, 4)) {
    stacks.push_back(random.coin(30) ? Values{floor, p, random.pick(states), top} : Values{floor, p, top});
  }
  return pruned_graph_of(stacks);
}

// Sometimes close to the 64-value bound of the one-stack roads, so that
// pushes carry the result past it.
ParserGss random_lone_pruned_stack(testing::RandomTables& random, std::uint32_t states) {
  Values kept(random.coin(30) ? 60 + random.pick(5) : 1 + random.pick(5));
  for (auto& v : kept) v = random.pick(states);
  return lone_pruned_stack(kept, states);
}

// Whether a process switch has turned the road off.
bool road_switched_off(AdvanceRoad road) {
  return (road == AdvanceRoad::SingleStackStackShifts && step_settings().stack_effect_to_stacks_fallback_disabled) ||
         (road == AdvanceRoad::GuardedSingleStack && step_settings().guarded_stack_to_stacks_fallback_disabled);
}

TEST(ParserRoads, LoneStacksWithoutAFlatView) {
  const GLRTable table = make_table(
      {12, 2,
       {{2, 0, Action::stack_shifts({{1, {5, 6}}, {3, {7}}, {4, {8}}, {1, {5, 6}}})},
        {2, 1,
         Action::guarded_stack_shifts({{{{0, {2}}}, 0, {5, 6}},
                                       {{{1, {1}}}, 1, {9}},
                                       {{{1, {1}}, {0, {2}}}, 1, {10}},  // guards out of depth order
                                       {{{1, {1}}}, 0, {11}}})}}});  // pop above its deepest guard
  struct Case {
    const char* name;
    Values stack;
    std::uint32_t terminal;
    AdvanceRoad road;
  };
  Values deep(62, 3);
  deep.insert(deep.end(), {1, 2});
  const std::vector<Case> cases = {
      {"stack shifts: one pops past the bottom, two give one stack", {0, 1, 2}, 0, AdvanceRoad::SingleStackStackShifts},
      {"guarded: results past the bounded-path depth", deep, 1, AdvanceRoad::GuardedSingleStack},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ParserGss input = lone_pruned_stack(c.stack, 12);
    ASSERT_FALSE(input.try_virtual_stack());
    const auto before = parser_road_hits()[static_cast<std::size_t>(c.road)];
    const ParserGss out = advance_stacks(table, input, c.terminal);
    if (!road_switched_off(c.road)) EXPECT_GT(parser_road_hits()[static_cast<std::size_t>(c.road)], before);
    EXPECT_TRUE(same_stacks(out, concrete_reference_advance(table, input, c.terminal)))
        << normal_form_debug_string(normalized_concrete_stacks(out));
  }
  // The bounds: no entry gives the empty graph; a depth bound below the
  // stack, or a graph of two stacks, gives none.
  const ParserGss one = lone_pruned_stack({4}, 12);
  EXPECT_TRUE(apply_stack_shifts_to_single_stack(one, {}, 64)->is_empty());
  EXPECT_FALSE(apply_stack_shifts_to_single_stack(one, {}, 0));
  EXPECT_FALSE(apply_guarded_stack_shifts_to_single_stack(graph_of_stacks({{0, 1}, {0, 2}}), {}, 64));
}

TEST(ParserRoads, EveryRoadDeliversOnRandomTables) {
  testing::RandomTables random(1234);
  testing::RandomTables fanouts(99);  // its own stream: the graphs above keep theirs
  const Shortcut waves[] = {try_collapse_small_reduce_fanout,
                            try_advance_single_active_pop1_reduce_wave,
                            try_advance_pop1_common_base_reduce_wave,
                            try_advance_mixed_top_pop1_shift_reduce_wave,
                            try_advance_pop1_stackshift_shift_wave,
                            try_advance_pop1_reduce_plus_stackshift_wave,
                            try_advance_single_alt_pop1_common_suffix_stackshift_wave};
  const auto before = parser_road_hits();
  for (int round = 0; round < 400; ++round) {
    const std::uint32_t states = 4 + random.pick(6);
    const std::uint32_t terminals = 1 + random.pick(2);
    // Every other table reduces by one symbol at most, as the wave shapes do.
    random.max_reduce_pop = round % 2 ? 1 : 3;
    const GLRTable table = random.table(states, terminals, 1 + random.pick(3));
    for (int g = 0; g < 20; ++g) {
      const ParserGss stacks = g >= 13      ? random_fanout_stacks(fanouts, table, states)
                               : g == 12    ? random_lone_pruned_stack(random, states)
                               : g % 3 == 0 ? random.stacks(states)
                               : g % 3 == 1 ? crowded_stacks(random, states)
                                            : stacks_on_one_base(random, states);
      for (std::uint32_t t = 0; t < terminals; ++t) {
        const ParserGss expected = concrete_reference_advance(table, stacks, t);
        // The general waves alone as well: the dispatch would take most
        // frontiers of the wave shapes on its own roads first.
        for (bool general : {false, true}) {
          const ParserGss result =
              general ? advance_nondeterministically(table, stacks, t) : advance_stacks(table, stacks, t);
          ASSERT_TRUE(same_stacks(result, expected))
              << "round " << round << " graph " << g << " terminal " << t << (general ? " general" : "")
              << " input " << normal_form_debug_string(normalized_concrete_stacks(stacks));
        }
        // Each wave shape and shortcut alone, whatever the roads before it
        // would take.
        for (const Shortcut wave : waves) {
          if (const auto out = wave(table, stacks, t)) {
            ASSERT_TRUE(same_stacks(*out, expected))
                << "round " << round << " graph " << g << " terminal " << t << " input "
                << normal_form_debug_string(normalized_concrete_stacks(stacks));
          }
        }
      }
    }
  }
  const auto after = parser_road_hits();
  for (std::size_t road = 0; road < after.size(); ++road) {
    if (road_switched_off(static_cast<AdvanceRoad>(road))) continue;
    EXPECT_GT(after[road], before[road]) << advance_road_name(static_cast<AdvanceRoad>(road));
  }
}

// The dispatch tries its roads in a fixed order. Each case is a step that
// two roads can both take alone (checked): the step must be counted on the
// earlier one and never reach the later one.
TEST(ParserRoads, DispatchTriesTheRoadsInOrder) {
  using enum AdvanceRoad;
  struct Case {
    const char* name;
    TableCells table;
    std::vector<Values> input;
    bool pruned;  // else one accumulator
    AdvanceRoad first;
    Shortcut later;  // null: the general waves
    AdvanceRoad later_road;
  };
  // 1 reduces A popping one; the goto of 0 and 2 pushes 3, of 10 and 11
  // replaces them by 3, and 3 shifts 4. 5 shifts 6.
  const TableCells cells{20, 1,
                         {{1, 0, Action::reduce(0, 1)}, {3, 0, Action::shift(4, false)},
                          {5, 0, Action::shift(6, false)}},
                         {{0, 0, {3, false}}, {2, 0, {3, false}}, {10, 0, {3, true}}, {11, 0, {3, true}}}};
  TableCells pop_two = cells;
  pop_two.actions[0] = {1, 0, Action::reduce(0, 2)};
  // 12 holds guarded stack shifts that apply over 0; in `replacing`, 3
  // replaces itself by 14 at once (the reduce-then-replace shape).
  TableCells guarded = cells;
  guarded.actions.push_back({12, 0, Action::guarded_stack_shifts({{{{1, {0}}}, 1, {6}}})});
  TableCells replacing = cells;
  replacing.actions[1] = {3, 0, Action::shift(14, true)};
  const std::vector<Case> cases = {
      {"uniform chain before the one-symbol frontier", cells, {{0, 1}, {2, 0, 1}}, true,
       UniformDeterministicFrontier, try_advance_single_top_pop1_reduce_frontier, SingleTopPop1ReduceFrontier},
      {"bounded paths before the one-symbol frontier", cells, {{0, 1}, {2, 1}}, true, BoundedConcretePaths,
       try_advance_single_top_pop1_reduce_frontier, SingleTopPop1ReduceFrontier},
      // [1] alone pops its whole stack, which the bounded paths leave to
      // the general road.
      {"one-symbol frontier before the fan-out collapse", cells, {{10, 1}, {11, 1}, {1}}, true,
       SingleTopPop1ReduceFrontier, try_collapse_small_reduce_fanout, SmallReduceFanout},
      {"fan-out collapse before the general waves", pop_two, {{0, 10, 2, 1}, {0, 11, 2, 1}}, true, SmallReduceFanout,
       nullptr, Nondeterministic},
      {"mixed replace wave before the bounded paths", replacing, {{0, 1}, {0, 5}}, false, MixedTopReplaceWave,
       try_advance_bounded_concrete_paths, BoundedConcretePaths},
      {"guarded wave before the bounded paths", guarded, {{0, 1}, {0, 12}, {2, 12}}, false,
       Pop1ReduceGuardedStackShiftWave, try_advance_bounded_concrete_paths, BoundedConcretePaths},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const GLRTable table = make_table(c.table);
    const ParserGss input = c.pruned ? pruned_graph_of(c.input) : graph_of_stacks(c.input);
    const ParserGss expected = concrete_reference_advance(table, input, 0);
    if (c.later != nullptr) {
      const auto alone = c.later(table, input, 0);
      ASSERT_TRUE(alone.has_value());
      EXPECT_TRUE(same_stacks(*alone, expected));
    }
    // The dispatch alone: the switched-on checks would count roads of
    // their own.
    const auto before = parser_road_hits();
    const ParserGss out = advance_stacks_core(table, input, 0);
    const auto after = parser_road_hits();
    EXPECT_TRUE(same_stacks(out, expected));
    auto gained = [&](AdvanceRoad road) {
      return after[static_cast<std::size_t>(road)] - before[static_cast<std::size_t>(road)];
    };
    EXPECT_EQ(gained(c.first), 1u);
    EXPECT_EQ(gained(c.later_road), 0u);
  }
}

// The loops of the one-stack roads count against the advance budget: an
// action of 1,001 stack shifts spends 1,001 steps on a lone stack, past the
// limit the budget tests lower to 1,000.
TEST(ParserLimits, OneStackEffectsCountTheirEntries) {
  std::vector<StackShift> shifts;
  for (std::uint32_t k = 0; k < 1001; ++k) shifts.push_back(StackShift{1, {3 + k % 5}});
  const GLRTable table = make_table({12, 1, {{2, 0, Action::stack_shifts(shifts)}}});
  const ParserGss input = lone_pruned_stack({0, 1, 2}, 12);
  ASSERT_FALSE(input.try_virtual_stack());
  if (std::getenv("QUENLOR_GLR_MAX_ADVANCE_STEPS") != nullptr) {
    EXPECT_THROW(apply_stack_shifts_to_single_stack(input, shifts, 64), CompilationResourceLimit);
    return;
  }
  const std::uint64_t before = parser_work_counters().advance_steps;
  const auto out = apply_stack_shifts_to_single_stack(input, shifts, 64);
  ASSERT_TRUE(out);
  EXPECT_GE(parser_work_counters().advance_steps, before + 1001);
  EXPECT_TRUE(same_stacks(*out, concrete_reference_advance(table, input, 0)));
}

TEST(ParserRoads, DeepStacksTakeTheShortcuts) {
  // 10,000 values below two tops that shift.
  Values deep(10'000, 0);
  const GLRTable shifts = make_table({6, 1, {{1, 0, Action::shift(4, false)}, {2, 0, Action::shift(5, true)}}});
  Values a = deep, b = deep;
  a.push_back(1);
  b.push_back(2);
  const ParserGss two_tops = graph_of_stacks({a, b});
  const auto shifted = advance_pure_frontier_shifts(shifts, two_tops, 0);
  ASSERT_TRUE(shifted);
  EXPECT_TRUE(same_stacks(*shifted, concrete_reference_advance(shifts, two_tops, 0)));
}

// The wave shapes, the reduction chain and the fan-out collapse over 10,000
// values: every stack shares the deep run, so each road works at the top
// only.
TEST(ParserRoads, DeepStacksTakeTheWaveShapes) {
  const Values deep(10'000, 0);
  auto over_deep = [&](std::vector<Values> tops) {
    for (Values& v : tops) v.insert(v.begin(), deep.begin(), deep.end());
    return graph_of_stacks(tops);
  };
  // 1 reduces A, 2 reduces B over 0: A's goto 3 replaces itself by 4, B's
  // goto 5 pushes 6; 7 holds stack shifts, 8 shifts.
  const GLRTable table = make_table({10, 1,
                                     {{1, 0, Action::reduce(0, 1)}, {2, 0, Action::reduce(1, 1)},
                                      {3, 0, Action::replace_shifts({4})}, {5, 0, Action::shift(6, false)},
                                      {7, 0, Action::stack_shifts({{1, {4, 5}}, {1, {6}}})}, {8, 0, Action::shift(9, true)}},
                                     {{0, 0, {3, false}}, {0, 1, {5, false}}}});
  struct Case {
    const char* name;
    Shortcut road;
    std::vector<Values> tops;
  };
  const std::vector<Case> cases = {
      {"single-active reduce", try_advance_single_active_pop1_reduce_wave, {{1}, {9}}},
      {"common-base reduce", try_advance_pop1_common_base_reduce_wave, {{1}, {2}}},
      {"mixed shift-reduce", try_advance_mixed_top_pop1_shift_reduce_wave, {{1}, {8}}},
      {"stack-shift/shift", try_advance_pop1_stackshift_shift_wave, {{7}, {8}}},
      {"reduce-plus-stack-shift", try_advance_pop1_reduce_plus_stackshift_wave, {{2}, {7}}},
      {"lone stack-shifting top", try_advance_single_active_pop1_stackshift_wave, {{7}, {9}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ParserGss input = over_deep(c.tops);
    const auto out = c.road(table, input, 0);
    ASSERT_TRUE(out.has_value());
    EXPECT_TRUE(same_stacks(*out, concrete_reference_advance(table, input, 0)));
  }
  // Fifteen reductions of a top shared over a branching deep floor.
  const GLRTable chain = make_table(reduction_chain(15));
  const ParserGss input = over_deep({{2, 1}, {3, 1}});
  const auto out = try_advance_uniform_deterministic_frontier(chain, input, 0);
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(same_stacks(*out, concrete_reference_advance(chain, input, 0)));
  // A reduction of two fanning out over two predecessors on a pruned deep
  // floor; both gotos replace their predecessor by 3, which shifts 4.
  const GLRTable fanout = make_table({8, 1, {{1, 0, Action::reduce(0, 2)}, {3, 0, Action::shift(4, false)}},
                                      {{5, 0, {3, true}}, {6, 0, {3, true}}}});
  std::vector<Values> fanned = {{5, 2, 1}, {6, 2, 1}};
  for (Values& v : fanned) v.insert(v.begin(), deep.begin(), deep.end());
  const ParserGss pruned = pruned_graph_of(fanned);
  const auto collapsed = try_collapse_small_reduce_fanout(fanout, pruned, 0);
  ASSERT_TRUE(collapsed.has_value());
  EXPECT_TRUE(same_stacks(*collapsed, concrete_reference_advance(fanout, pruned, 0)));
}

}  // namespace
}  // namespace quenlor::glr
