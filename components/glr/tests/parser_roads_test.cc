// The cheap roads of the parser step against the general waves and the
// stack-by-stack reference: a table of the shapes where each road takes a
// step, declines or rejects, and random tables with stacks that share their
// lower values, on which every road must deliver (a road that only declines
// proves nothing).
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "glr/parser/engine.h"
#include "parser_test_util.h"

namespace quenlor::glr {
namespace {

using testing::make_table;
using testing::TableCells;
using testing::Values;

// With `two_accs`, every stack twice, under two accumulators: a branch root
// (one accumulator gives an Interface root, whose single top is flat).
ParserGss graph_of(const std::vector<Values>& stacks, bool two_accs = false) {
  std::vector<ParserGss::Stack> a, b;
  for (const Values& v : stacks) {
    a.emplace_back(v, TerminalsDisallowed());
    b.emplace_back(v, testing::acc_of({{1, 1}}));
  }
  const ParserGss one = ParserGss::from_stacks(a);
  return two_accs ? one.merge(ParserGss::from_stacks(b)) : one;
}

bool same_stacks(const ParserGss& a, const ParserGss& b) {
  return normal_forms_equal(normalized_concrete_stacks(a), normalized_concrete_stacks(b));
}

using Shortcut = std::optional<ParserGss> (*)(const GLRTable&, const ParserGss&, std::uint32_t);

enum class Outcome { Declines, Empty, Steps };

struct RoadCase {
  const char* name;
  Shortcut road;
  TableCells table;
  std::vector<Values> input;
  Outcome outcome;
  bool two_accs = false;
};

TEST(ParserRoads, ShortcutShapes) {
  const Shortcut pure = advance_pure_frontier_shifts;
  const Shortcut mixed = try_advance_mixed_top_replace_wave;
  const Shortcut pop1 = try_advance_single_top_pop1_reduce_frontier;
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
  const std::vector<RoadCase> cases = {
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
    const ParserGss input = graph_of(c.input, c.two_accs);
    const std::optional<ParserGss> out = c.road(table, input, 0);
    ASSERT_EQ(out.has_value(), c.outcome != Outcome::Declines);
    if (!out) continue;
    EXPECT_EQ(out->is_empty(), c.outcome == Outcome::Empty);
    EXPECT_TRUE(same_stacks(*out, advance_nondeterministically(table, input, 0)));
    EXPECT_TRUE(same_stacks(*out, concrete_reference_advance(table, input, 0)));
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
      {"different pops", Action::stack_shifts({{1, {3}}, {2, {3}}}), false},
      {"an entry pushing nothing", Action::stack_shifts({{1, {3}}, {1, {}}}), false},
      {"replace targets, repeated", Action::replace_shifts({7, 3, 7}), true},
      {"replace targets, increasing", Action::replace_shifts({3, 7}), true},
  };
  // Top run 6 6 1 over a floor with 0 and 2 below it, and an empty stack
  // there: the flat view holds three values.
  const ParserGss input = graph_of({{6, 6, 1}, {0, 6, 6, 1}, {2, 2, 6, 6, 1}});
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
  EXPECT_FALSE(try_advance_mixed_top_replace_wave(sixteen, graph_of(input), 0));
  input.pop_back();
  const auto fifteen = try_advance_mixed_top_replace_wave(sixteen, graph_of(input), 0);
  ASSERT_TRUE(fifteen);
  EXPECT_TRUE(same_stacks(*fifteen, concrete_reference_advance(sixteen, graph_of(input), 0)));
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
  return graph_of(stacks, random.coin(50));
}

TEST(ParserRoads, EveryRoadDeliversOnRandomTables) {
  testing::RandomTables random(1234);
  const auto before = parser_road_hits();
  for (int round = 0; round < 400; ++round) {
    const std::uint32_t states = 4 + random.pick(6);
    const std::uint32_t terminals = 1 + random.pick(2);
    const GLRTable table = random.table(states, terminals, 1 + random.pick(3));
    for (int g = 0; g < 12; ++g) {
      const ParserGss stacks = g % 2 ? crowded_stacks(random, states) : random.stacks(states);
      for (std::uint32_t t = 0; t < terminals; ++t) {
        const ParserGss result = advance_stacks(table, stacks, t);
        ASSERT_TRUE(same_stacks(result, concrete_reference_advance(table, stacks, t)))
            << "round " << round << " graph " << g << " terminal " << t << " input "
            << normal_form_debug_string(normalized_concrete_stacks(stacks));
      }
    }
  }
  const auto after = parser_road_hits();
  for (std::size_t road = 0; road < after.size(); ++road) {
    EXPECT_GT(after[road], before[road]) << advance_road_name(static_cast<AdvanceRoad>(road));
  }
}

TEST(ParserRoads, DeepStacksTakeTheShortcuts) {
  // 10,000 values below two tops that shift.
  Values deep(10'000, 0);
  const GLRTable shifts = make_table({6, 1, {{1, 0, Action::shift(4, false)}, {2, 0, Action::shift(5, true)}}});
  Values a = deep, b = deep;
  a.push_back(1);
  b.push_back(2);
  const ParserGss two_tops = graph_of({a, b});
  const auto shifted = advance_pure_frontier_shifts(shifts, two_tops, 0);
  ASSERT_TRUE(shifted);
  EXPECT_TRUE(same_stacks(*shifted, concrete_reference_advance(shifts, two_tops, 0)));
}

}  // namespace
}  // namespace quenlor::glr
