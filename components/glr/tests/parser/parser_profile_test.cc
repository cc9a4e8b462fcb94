// The profiled step: the same successor as the plain step on random tables
// and graphs, the record of the roads it took on hand-made cells, and the
// trace summaries of one action lookup.
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "glr/parser/engine.h"
#include "parser_test_util.h"
#include "quenlor/glr/parser/profile.h"
#include "quenlor/invariant/invariant.h"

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

namespace quenlor::glr {
namespace {

using testing::N;
using testing::T;

// One advance: its successor or its refusal, and the steps its waves
// charged.
struct Stepped {
  std::optional<ParserGss> out;
  std::string error;
  std::uint64_t wave_steps = 0;
};

template <typename Step>
Stepped stepped(Step&& step) {
  Stepped s;
  const std::uint64_t before = parser_work_counters().wave_steps;
  try {
    s.out = step();
  } catch (const Abort& e) {
    s.error = e.message();
  }
  s.wave_steps = parser_work_counters().wave_steps - before;
  return s;
}

// Under one accumulator a stack set has one canonical lower node.
bool same_graph(const ParserGss& a, const ParserGss& b) {
  if (a.is_empty() || b.is_empty()) return a.is_empty() == b.is_empty();
  if (a.top()->is_interface() && b.top()->is_interface()) {
    return a.top()->interface().lower == b.top()->interface().lower &&
           a.top()->interface().acc == b.top()->interface().acc;
  }
  return same_stacks(a, b);
}

// Terminal 3 stands for a lexeme of 1 to kRun "b"s (BIG: /b{1,kRun}/): read
// over a run of "b"s as a lexer reads it, it leaves stacks of every height
// under each level of the run, which makes the run's levels branch.
constexpr std::size_t kRun = 10;

// Ambiguous grammars over "bcx" and BIG whose advances run a wave per
// level of a deep stack (s s x beside b s c and b s), and random ones of
// that kind.
std::vector<std::pair<std::string, testing::TestGrammar>> deep_wave_grammars(std::uint32_t random_count) {
  using Alt = std::vector<grammar::Symbol>;
  const Alt open_close = {T(0), N(0), T(1)}, open = {T(0), N(0)}, pair_x = {N(0), N(0), T(2)}, unit = {T(0)},
            big = {T(3)};
  std::vector<std::pair<std::string, std::vector<Alt>>> sets = {
      {"catalan", {open_close, open, pair_x, big}},
      {"catalan_b", {open_close, open, pair_x, unit}},
      {"three_tops", {open_close, open, pair_x, {N(0), N(0), N(0), T(1)}, big}},
      // s s reduces stacks of every height: later waves meet stacks run
      // before.
      {"doubling", {{N(0), N(0)}, open_close, open, big}},
  };
  const std::vector<Alt> extra = {pair_x, {N(0), N(0), T(1)}, {N(0), T(2), N(0)}, {N(0), N(0), N(0), T(2)},
                                  {T(0), N(0), T(2)}, {N(0), N(0)}, {T(0), T(0), N(0)}};
  std::mt19937 rng(7);
  for (std::uint32_t r = 0; r < random_count; ++r) {
    std::vector<Alt> alts = {open_close, open};
    if (rng() % 3 != 0) alts.push_back(big);
    if (alts.size() == 2 || rng() % 3 == 0) alts.push_back(unit);
    for (const Alt& a : extra) {
      if (rng() % 3 == 0) alts.push_back(a);
    }
    sets.emplace_back("random" + std::to_string(r), alts);
  }
  std::vector<std::pair<std::string, testing::TestGrammar>> out;
  for (auto& [name, alts] : sets) {
    std::vector<grammar::Rule> rules;
    for (Alt& a : alts) rules.push_back({0, std::move(a)});
    // start: s, as a grammar's own start rule reads it.
    rules.push_back({1, {N(0)}});
    testing::TestGrammar g = testing::test_grammar(std::move(rules), "bcxB");
    g.def.start = 1;
    out.emplace_back(name, std::move(g));
  }
  return out;
}

// Walks of a run of "b"s, then others, every advance run by the plain step
// and by the profiled one, which runs the wave loop one wave at a time:
// each prefix on "c", "x" and the end of input, and a "b" as the union of
// the "b" from the prefix and of BIG from each of the last kRun points of
// the run. Counts the refusals met.
void compare_walks(std::size_t depth, std::size_t& refused) {
  for (const auto& [name, g] : deep_wave_grammars(8)) {
    for (const char* construction : {"legacy", "lalr", "core-lac"}) {
      const GLRTable table = testing::build_table(g.def, construction);
      std::mt19937 rng(depth + table.num_states);
      std::vector<ParserGss> run = {ParserGss::from_single_stack({0}, TerminalsDisallowed())};
      for (std::size_t d = 0; d < depth; ++d) {
        bool failed = false;
        const auto advance = [&](const ParserGss& stacks, std::uint32_t terminal) {
          const std::string what = name + " " + construction + " step " + std::to_string(d) + " terminal " +
                                   std::to_string(terminal);
          const Stepped plain = stepped([&] { return advance_stacks(table, stacks, terminal); });
          const Stepped loop = stepped([&] { return advance_stacks_profiled(table, stacks, terminal).first; });
          EXPECT_EQ(plain.error, loop.error) << what;
          EXPECT_EQ(plain.wave_steps, loop.wave_steps) << what;
          refused += !plain.error.empty();
          if (!plain.out || !loop.out) return ParserGss();
          if (!same_graph(*plain.out, *loop.out)) {
            ADD_FAILURE() << what;
            failed = true;
          }
          return *plain.out;
        };
        const ParserGss& stacks = run.back();
        std::vector<ParserGss> next(3);
        for (std::uint32_t t = 1; t < 3; ++t) next[t] = advance(stacks, t);
        advance(stacks, kEndOfInput);
        const ParserGss alone = advance(stacks, 0);
        next[0] = alone;
        // A one-byte BIG is the literal "b". Each lexeme's stacks are also
        // advanced on their own, as a lexer that keeps them apart does.
        for (std::size_t k = 2; k <= kRun && k <= run.size(); ++k) {
          const ParserGss piece = advance(run[run.size() - k], 3);
          for (std::uint32_t t = 1; t < 3; ++t) advance(piece, t);
          merge_into(next[0], piece);
        }
        for (std::uint32_t t = 1; t < 3; ++t) advance(alone, t);
        if (failed) return;
        std::vector<std::uint32_t> live;
        for (std::uint32_t t = 0; t < 3; ++t) {
          if (!next[t].is_empty()) live.push_back(t);
        }
        if (live.empty()) break;
        // A deep run first, then mostly closers.
        const bool deep = d < depth / 2 || rng() % 4 == 0;
        const std::uint32_t t = !next[0].is_empty() && deep ? 0 : live[rng() % live.size()];
        if (t != 0) run.clear();
        run.push_back(next[t]);
      }
    }
  }
}

// The plain step unites a reduction chain's waves at once; a level left
// out shows in the successor's node, a wave not charged or run twice in
// the waves charged.
TEST(ParserProfile, DeepAmbiguousWalksGiveTheLoopsSuccessorAndSteps) {
  std::size_t refused = 0;
  compare_walks(90, refused);
  EXPECT_EQ(refused, 0u);
}

// Run by ctest with a lowered budget (see parser.cmake): waves united at
// once that reach the budget's end refuse where the loop refuses.
TEST(ParserWaveBudgetLimits, RefuseWhereTheLoopRefuses) {
  if (std::getenv("QUENLOR_GLR_MAX_ADVANCE_STEPS") == nullptr) GTEST_SKIP() << "budgets not lowered";
  std::size_t refused = 0;
  compare_walks(60, refused);
  EXPECT_GT(refused, 0u);
}

}  // namespace
}  // namespace quenlor::glr
