// The parser step against the stack-by-stack reference advance: random
// tables and random stack graphs, a table of hand-made cells for the
// behaviours each action kind must show, the pieces the step is built from,
// and the work budgets.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "glr/parser/engine.h"
#include "parser_test_util.h"
#include "quenlor/invariant/invariant.h"

namespace quenlor::glr {
namespace {

using testing::acc_of;
using testing::graph_of;
using testing::make_table;
using testing::TableCells;
using testing::Values;

std::vector<Values> values_of(const ParserGss& g) {
  std::vector<Values> out;
  for (const auto& [values, acc] : normalized_concrete_stacks(g)) out.push_back(values);
  return out;
}

void expect_same(const ParserGss& result, const ParserGss& expected, const std::string& what) {
  const NormalForm a = normalized_concrete_stacks(result);
  const NormalForm b = normalized_concrete_stacks(expected);
  EXPECT_TRUE(normal_forms_equal(a, b)) << what << "\n result:   " << normal_form_debug_string(a)
                                        << "\n expected: " << normal_form_debug_string(b);
}

TEST(ParserStep, RandomTablesMatchTheReferenceAdvance) {
  testing::RandomTables random(7);
  std::size_t nonempty = 0, compared = 0;
  for (int round = 0; round < 300; ++round) {
    const auto [table, states, terminals] = random.small_table();
    for (int g = 0; g < 8; ++g) {
      const ParserGss stacks = random.stacks(states);
      for (std::uint32_t t = 0; t <= terminals + 1; ++t) {
        const std::uint32_t terminal = t == terminals ? kEndOfInput : t;  // t = terminals + 1: no column
        const ParserGss reference = concrete_reference_advance(table, stacks, terminal);
        const ParserGss result = advance_stacks(table, stacks, terminal);
        const std::string what = "round " + std::to_string(round) + " graph " + std::to_string(g) + " terminal " +
                                 std::to_string(terminal) + " input " +
                                 normal_form_debug_string(normalized_concrete_stacks(stacks));
        expect_same(result, reference, what);
        expect_same(advance_stacks_owned(table, stacks, terminal), reference, what + " (owned)");
        EXPECT_NO_THROW(assert_advance_distributes_over_concrete_paths(table, stacks, terminal, result)) << what;
        // Admission must agree with the successor being empty or not; at the
        // end of input an acceptance admits without a successor.
        const bool admitted = exact_admission_may_advance_on_mode(table, stacks, terminal, false);
        if (terminal == kEndOfInput) {
          EXPECT_TRUE(admitted || reference.is_empty()) << what;
        } else {
          EXPECT_EQ(admitted, !reference.is_empty()) << what;
        }
        // One stack alone is simulated on its flat values: same answers.
        const auto listed = stacks.to_stacks(64);
        for (const auto& [values, acc] : *listed) {
          const ParserGss one = ParserGss::from_single_stack(values, acc);
          for (const bool finishing : {false, true}) {
            EXPECT_EQ(exact_admission_may_advance_on_mode(table, one, terminal, finishing),
                      exact_admission_may_advance_on_graph_mode(table, one, terminal, finishing))
                << what << " finishing " << finishing;
          }
        }
        if (HasFailure()) return;
        nonempty += !reference.is_empty();
        ++compared;
      }
    }
  }
  EXPECT_GT(nonempty, compared / 4);
}

// Deep runs of equal frames that a reduction returning to its own state
// unwinds (taken in one pop past 64 flat values): state 1 reduces symbol 0
// on terminal 0; the frame's state 2 goes back to 1 (pushing or replacing),
// as does the interrupting state 6; 7 has no goto; the bottom 0 goes to 3,
// which shifts 4. Each input is 0, `below`, the frames with `breaker` in
// place of the 2 of the frame `at` from the top (none when `at` is 0),
// `above`, and 1 on top; the values around the frames align the first and
// the last reduction with them.
TEST(ParserStep, ChainsOfEqualFramesMatchTheReference) {
  struct Shape {
    const char* name;
    std::uint32_t pop;
    bool replace;
    Values below, frame, above;  // bottom first
  };
  const std::vector<Shape> shapes = {
      {"push, one value per frame", 2, false, {}, {2}, {5}},
      {"push, two values per frame", 3, false, {}, {5, 2}, {5, 5}},
      {"replace, one value per frame", 1, true, {}, {2}, {}},
      {"replace, two values per frame", 2, true, {5}, {2, 5}, {}},
      {"replace, three values per frame", 3, true, {5, 5}, {2, 5, 5}, {}},
  };
  std::size_t finished_count = 0;
  for (const Shape& shape : shapes) {
    const GLRTable table = make_table(
        {8, 1,
         {{1, 0, Action::reduce(0, shape.pop)}, {3, 0, Action::shift(4, false)}},
         {{0, 0, {3, false}}, {2, 0, {1, shape.replace}}, {6, 0, {1, shape.replace}}}});
    for (const std::size_t frames : {20, 62, 63, 64, 65, 66, 97, 300}) {
      for (const std::size_t at : {0, 1, 2, 31, 33, 64, 150}) {
        for (const std::uint32_t breaker : {6u, 7u}) {
          if (at >= frames) continue;
          Values stack = {0};
          stack.insert(stack.end(), shape.below.begin(), shape.below.end());
          for (std::size_t f = 0; f < frames; ++f) {
            const bool broken = at != 0 && f == frames - at;
            for (std::uint32_t v : shape.frame) stack.push_back(broken && v == 2 ? breaker : v);
          }
          stack.insert(stack.end(), shape.above.begin(), shape.above.end());
          stack.push_back(1);
          const ParserGss input = graph_of({stack});
          const ParserGss reference = concrete_reference_advance(table, input, 0);
          const std::string what = std::string(shape.name) + ", " + std::to_string(frames) + " frames, " +
                                   std::to_string(breaker) + " at " + std::to_string(at);
          // The state 7 breaks the chain for good, the state 6 only the run.
          EXPECT_EQ(reference.is_empty(), at != 0 && breaker == 7) << what;
          ParserGss flat = input;
          const bool finished = advance_deterministically(table, flat, 0);
          EXPECT_EQ(finished, !reference.is_empty()) << what;
          if (finished) expect_same(flat, reference, what);
          expect_same(advance_stacks(table, input, 0), reference, what + " (step)");
          if (HasFailure()) return;
          finished_count += finished;
        }
      }
    }
  }
  EXPECT_GT(finished_count, 100u);
}

// End-of-input answers remembered across edits of one stack (pops and
// pushes near its top, as commits make them) equal fresh answers.
TEST(ParserStep, EndOfInputMemoFollowsEditsOfOneStack) {
  testing::RandomTables random(31);
  std::size_t accepted = 0, asked = 0;
  for (int round = 0; round < 200; ++round) {
    const std::uint32_t states = 4 + random.pick(8);
    const GLRTable table = random.table(states, 1 + random.pick(3), 1 + random.pick(3));
    EndOfInputMemo memo;
    Values stack(1 + random.pick(40));
    for (auto& v : stack) v = random.pick(states);
    for (int edit = 0; edit < 40; ++edit) {
      const std::size_t pops = std::min<std::size_t>(random.pick(4), stack.size() - 1);
      stack.resize(stack.size() - pops);
      for (std::uint32_t k = random.pick(4); k > 0; --k) stack.push_back(random.pick(states));
      const ParserGss one = ParserGss::from_single_stack(stack, DisallowAlternatives());
      const bool fresh = exact_admission_may_advance_on_graph_mode(table, one, kEndOfInput, true);
      ASSERT_EQ(exact_admission_may_advance_on_mode(table, one, kEndOfInput, true, &memo), fresh)
          << "round " << round << " edit " << edit;
      ASSERT_EQ(memo.stack.to_vector(), stack);
      accepted += fresh;
      ++asked;
    }
  }
  EXPECT_GT(accepted, asked / 20);
}

// A cell or two per case, one input graph, the stacks expected after the
// terminal; the reference must agree with the expectation too.
struct CellCase {
  const char* name;
  TableCells table;
  std::vector<Values> input;
  std::uint32_t terminal;
  std::vector<Values> expected;
};

TEST(ParserStep, ActionKindsOnHandMadeCells) {
  const Action shift1 = Action::shift(1, false);
  const std::vector<CellCase> cases = {
      {"shift pushes", {3, 1, {{0, 0, shift1}}}, {{0}}, 0, {{0, 1}}},
      {"replacing shift takes the top's place", {3, 1, {{2, 0, Action::shift(1, true)}}}, {{0, 2}}, 0, {{0, 1}}},
      {"no action anywhere", {3, 1, {{2, 0, shift1}}}, {{0}, {1, 0}}, 0, {}},
      {"terminal beyond the table", {3, 1, {{0, 0, shift1}}}, {{0}}, 7, {}},
      {"accept yields nothing", {2, 1, {{1, kEndOfInput, Action::accept()}}}, {{0, 1}}, kEndOfInput, {}},
      {"skip keeps a branching frontier", {6, 1, {{3, 0, Action::skip()}, {4, 0, Action::shift(5, false)}}},
       {{0, 2, 3}, {1, 3}, {4}}, 0, {{0, 2, 3}, {1, 3}, {4, 5}}},
      {"split shift replaces",
       {3, 1, {{1, 0, Action::split(ShiftTarget{2, true}, {}, false)}}}, {{0, 1}}, 0, {{0, 2}}},
      {"forwarded split shift pushes",
       {3, 1, {{1, 0, Action::split(ShiftTarget{2, true}, {}, false)}}, {}, {{1, 0}}}, {{0, 1}}, 0, {{0, 1, 2}}},
      {"forwarded plain shift still replaces", {3, 1, {{1, 0, Action::shift(2, true)}}, {}, {{1, 0}}}, {{0, 1}}, 0,
       {{0, 2}}},
      {"reduce then shift",
       {4, 1, {{1, 0, Action::reduce(0, 1)}, {2, 0, Action::shift(3, false)}}, {{0, 0, {2, false}}}}, {{0, 1}}, 0,
       {{0, 2, 3}}},
      {"reduce with missing goto", {2, 1, {{1, 0, Action::reduce(0, 1)}}}, {{0, 1}}, 0, {}},
      {"reduce longer than the stack", {4, 1, {{1, 0, Action::reduce(0, 2)}}, {{0, 0, {2, false}}}}, {{1}}, 0, {}},
      {"reduce fanning out over predecessors",
       {6, 1, {{1, 0, Action::reduce(0, 1)}, {4, 0, Action::shift(5, false)}},
        {{0, 0, {4, false}}, {2, 0, {4, true}}, {3, 0, {4, false}}}},
       {{0, 1}, {2, 1}, {3, 1}}, 0, {{0, 4, 5}, {4, 5}, {3, 4, 5}}},
      {"split with shift and two reductions",
       {8, 1,
        {{1, 0, Action::split(ShiftTarget{2, false}, {{0, 1}, {1, 1}}, false)},
         {3, 0, Action::split(std::nullopt, {{2, 1}}, false)},
         {4, 0, Action::shift(5, false)},
         {6, 0, Action::shift(7, false)}},
        {{0, 0, {3, false}}, {0, 1, {4, false}}, {0, 2, {6, false}}}},
       {{0, 1}}, 0, {{0, 1, 2}, {0, 4, 5}, {0, 6, 7}}},
      {"replace shifts", {4, 1, {{1, 0, Action::replace_shifts({2, 3})}}}, {{0, 1}}, 0, {{0, 2}, {0, 3}}},
      {"empty replace shifts", {4, 1, {{1, 0, Action::replace_shifts({})}}}, {{0, 1}}, 0, {}},
      {"stack shifts share their pushed suffix",
       {10, 1, {{1, 0, Action::stack_shifts({{0, {1, 5, 9}}, {0, {2, 9}}})}}}, {{0, 1}}, 0,
       {{0, 1, 1, 5, 9}, {0, 1, 2, 9}}},
      {"stack shift popping the whole stack", {9, 1, {{3, 0, Action::stack_shifts({{2, {8}}})}}}, {{0, 3}}, 0, {{8}}},
      {"stack shift popping past the bottom", {9, 1, {{3, 0, Action::stack_shifts({{3, {8}}})}}}, {{0, 3}}, 0, {}},
      {"empty stack shifts", {9, 1, {{3, 0, Action::stack_shifts({})}}}, {{0, 3}}, 0, {}},
      {"guards select the stacks below",
       {8, 1, {{1, 0, Action::guarded_stack_shifts({{{{1, {4}}}, 1, {7}}, {{{0, {1}}, {2, {2}}}, 2, {6}}})}}},
       {{0, 4, 1}, {2, 5, 1}, {9, 2, 3, 1}}, 0, {{0, 4, 7}, {2, 6}, {9, 2, 6}}},
      {"guard without states never holds",
       {8, 1, {{1, 0, Action::guarded_stack_shifts({{{{0, {}}}, 0, {7}}})}}}, {{0, 1}}, 0, {}},
  };
  for (const CellCase& c : cases) {
    const GLRTable table = make_table(c.table);
    const ParserGss input = graph_of(c.input);
    const ParserGss expected = graph_of(c.expected);
    expect_same(advance_stacks(table, input, c.terminal), expected, c.name);
    expect_same(concrete_reference_advance(table, input, c.terminal), expected, std::string(c.name) + " (reference)");
  }
}

TEST(ParserStep, GuardedEntriesOutOfOrderNeverApply) {
  // Guards must come in non-decreasing depth, and the pop must reach the
  // deepest guard; both the graph road and the yes/no form refuse others.
  const std::vector<GuardedStackShift> decreasing = {{{{1, {4}}, {0, {1}}}, 2, {7}}};
  const std::vector<GuardedStackShift> shallow_pop = {{{{1, {4}}}, 0, {7}}};
  const ParserGss flat = graph_of({{0, 4, 1}});
  const ParserGss branching = graph_of({{0, 4, 1}, {2, 4, 1}, {3}});
  for (const ParserGss& g : {flat, branching}) {
    EXPECT_TRUE(apply_guarded_stack_shifts(g, decreasing, nullptr).is_empty());
    EXPECT_TRUE(apply_guarded_stack_shifts(g, shallow_pop, nullptr).is_empty());
    EXPECT_FALSE(stack_may_apply_guarded_shifts(g, decreasing));
    EXPECT_FALSE(stack_may_apply_guarded_shifts(g, shallow_pop));
  }
}

TEST(ParserStep, AccumulatorsTravelAndJoin) {
  // Two stacks reduce to the same successor: it keeps both records as
  // alternatives, since either parse alone keeps it alive.
  const GLRTable table = make_table(
      {5, 1, {{1, 0, Action::reduce(0, 1)}, {2, 0, Action::reduce(0, 1)}, {3, 0, Action::shift(4, false)}},
       {{0, 0, {3, false}}}});
  const ParserGss input = ParserGss::from_single_stack({0, 1}, acc_of({{1, 2}}))
                              .merge(ParserGss::from_single_stack({0, 2}, acc_of({{3, 4}})));
  const NormalForm out = normalized_concrete_stacks(advance_stacks(table, input, 0));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].first, (Values{0, 3, 4}));
  EXPECT_TRUE(out[0].second == DisallowAlternatives::from_records({acc_of({{1, 2}}), acc_of({{3, 4}})}));
}

TEST(ParserStep, Utilities) {
  const ParserGss base = graph_of({{1}});
  EXPECT_EQ(values_of(push_states(base, std::vector<std::uint32_t>{4, 7})), (std::vector<Values>{{1, 4, 7}}));
  EXPECT_EQ(push_states(base, {}).top(), base.top());
  ParserGss target;
  merge_into(target, base);
  EXPECT_EQ(target.top(), base.top());
  merge_into(target, ParserGss());
  EXPECT_EQ(target.top(), base.top());
  // Popping exactly: stacks shorter than the pop drop out, even one short.
  const ParserGss mixed = graph_of({{1, 2, 3}, {4, 5}, {6}, {}});
  EXPECT_EQ(values_of(pop_exactly(mixed, 2)), (std::vector<Values>{{}, {1}}));
  EXPECT_EQ(values_of(pop_exactly(mixed, 0)), values_of(mixed));
  EXPECT_TRUE(pop_exactly(mixed, 4).is_empty());
}

TEST(ParserStep, ReferenceHelpers) {
  EXPECT_EQ(apply_concrete_stack_effect(Values{0, 3}, 2, Values{8}), (Values{8}));
  EXPECT_EQ(apply_concrete_stack_effect(Values{0, 3}, 3, Values{8}), std::nullopt);
  ConcretePathMap map;
  EXPECT_TRUE(merge_concrete_path_accumulator(map, {1, 2}, acc_of({{1, 1}})));
  EXPECT_FALSE(merge_concrete_path_accumulator(map, {1, 2}, acc_of({{1, 1}})));
  EXPECT_TRUE(merge_concrete_path_accumulator(map, {1, 2}, acc_of({{2, 2}})));
  EXPECT_FALSE(merge_concrete_path_accumulator(map, {1, 2}, acc_of({{1, 1}, {2, 2}})))
      << "a record holding a kept one adds nothing";
  // Equal stacks with different accumulators are one normal-form entry.
  const ParserGss twice = ParserGss::from_single_stack({5}, acc_of({{1, 1}}))
                              .merge(ParserGss::from_single_stack({5}, acc_of({{2, 2}})));
  const NormalForm form = normalized_concrete_stacks(twice);
  ASSERT_EQ(form.size(), 1u);
  EXPECT_TRUE(form[0].second == DisallowAlternatives::from_records({acc_of({{1, 1}}), acc_of({{2, 2}})}));
  // A reduction of a stack no longer than its pop does nothing.
  std::deque<ConcreteStack> queue;
  ConcretePathMap seen;
  const GLRTable table = make_table({3, 1, {}, {{0, 0, {2, false}}}});
  enqueue_concrete_reduction(table.goto_, Values{1}, {}, 0, 1, seen, queue);
  EXPECT_TRUE(queue.empty());
  enqueue_concrete_reduction(table.goto_, Values{0, 1}, {}, 0, 1, seen, queue);
  enqueue_concrete_reduction(table.goto_, Values{0, 1}, {}, 0, 1, seen, queue);
  EXPECT_EQ(queue.size(), 1u);
}

// A table whose reduction never ends: state 1 reduces into itself.
GLRTable looping_table() {
  return make_table({2, 1, {{1, 0, Action::reduce(0, 1)}}, {{0, 0, {1, false}}}});
}

// Run by ctest with lowered budgets (see parser.cmake).
TEST(ParserLimits, BrokenTablesHitTheBudgets) {
  if (std::getenv("QUENLOR_GLR_MAX_ADVANCE_STEPS") == nullptr) GTEST_SKIP() << "budgets not lowered";
  const GLRTable table = looping_table();
  const std::uint64_t before = parser_work_counters().advance_steps;
  try {
    advance_stacks(table, graph_of({{0, 1}}), 0);
    ADD_FAILURE() << "no limit raised";
  } catch (const CompilationResourceLimit& e) {
    EXPECT_EQ(e.message(), "parser advance exceeded QUENLOR_GLR_MAX_ADVANCE_STEPS=1000");
  }
  // The same loop on a branching graph goes round the wave loop.
  try {
    advance_stacks(table, graph_of({{0, 1}, {0, 0, 1}}), 0);
    ADD_FAILURE() << "no limit raised";
  } catch (const CompilationResourceLimit& e) {
    EXPECT_EQ(e.message(), "parser advance exceeded QUENLOR_GLR_MAX_ADVANCE_STEPS=1000");
  }
  EXPECT_GT(parser_work_counters().advance_steps, before + 1000);
  // A reduction of nothing pushes forever: every reduced graph is new.
  GLRTable growing = make_table({2, 1, {{1, 0, Action::reduce(0, 0)}}, {{1, 0, {1, false}}}});
  growing.admission_policy = AdmissionPolicy::ExactSimulation;
  try {
    stack_may_advance_on(growing, graph_of({{0, 1}}), 0);
    ADD_FAILURE() << "no limit raised";
  } catch (const CompilationResourceLimit& e) {
    EXPECT_EQ(e.message(), "parser admission exceeded QUENLOR_GLR_MAX_ADMISSION_STEPS=1000");
  }
}

// A deep right recursion unwound in one pop spends the budget of the walk
// that takes its reductions one by one: the same inputs fit, the same refuse,
// and a refusal inside the run charges the counters up to the failing step.
TEST(ParserLimits, ChainsOfEqualFramesSpendTheWalksBudget) {
  if (std::getenv("QUENLOR_GLR_MAX_ADVANCE_STEPS") == nullptr) GTEST_SKIP() << "budgets not lowered";
  // State 1 reduces one value on terminal 0; the frame 2 goes back to 1 in
  // its place; the bottom 0 goes to 3, which shifts 4. `frames` frames take
  // frames + 1 reductions.
  const GLRTable table = make_table(
      {5, 1, {{1, 0, Action::reduce(0, 1)}, {3, 0, Action::shift(4, false)}}, {{0, 0, {3, false}}, {2, 0, {1, true}}}});
  for (const std::size_t frames : {998, 999, 1000, 1001, 1200}) {
    Values stack(frames + 2, 2);
    stack.front() = 0;
    stack.back() = 1;
    for (const bool step : {false, true}) {
      const std::string what = std::to_string(frames) + " frames" + (step ? " (step)" : "");
      const std::uint64_t before = parser_work_counters().advance_steps;
      try {
        ParserGss flat = graph_of({stack});
        if (step) {
          advance_stacks(table, flat, 0);
        } else {
          EXPECT_TRUE(advance_deterministically(table, flat, 0)) << what;
        }
        EXPECT_LE(frames + 1, 1000u) << what << ": no limit raised";
      } catch (const CompilationResourceLimit& e) {
        EXPECT_GT(frames + 1, 1000u) << what;
        EXPECT_EQ(e.message(), "parser advance exceeded QUENLOR_GLR_MAX_ADVANCE_STEPS=1000") << what;
      }
      EXPECT_EQ(parser_work_counters().advance_steps - before, std::min<std::uint64_t>(frames + 1, 1001)) << what;
    }
  }
  // A reduction of nothing that goes back to its own state grows the flat
  // stack by one value each time: no run to take, and no look for one.
  const GLRTable growing = make_table({2, 1, {{1, 0, Action::reduce(0, 0)}}, {{1, 0, {1, false}}}});
  ParserGss flat = graph_of({{0, 1}});
  const std::uint64_t limit = std::strtoull(std::getenv("QUENLOR_GLR_MAX_ADVANCE_STEPS"), nullptr, 10);
  const std::uint64_t before = parser_work_counters().advance_steps;
  EXPECT_THROW(advance_deterministically(growing, flat, 0), CompilationResourceLimit);
  EXPECT_EQ(parser_work_counters().advance_steps - before, limit + 1);
}

}  // namespace
}  // namespace quenlor::glr
