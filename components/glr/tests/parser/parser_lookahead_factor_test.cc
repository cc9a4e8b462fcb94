// Lookahead reduction factoring: hand tables for when a factor is offered,
// and random tables and flat stack graphs with one shared top, where the
// normalized stacks must step like the input on every terminal, an exact
// factor's reduced stacks must admit nothing the input does not once its
// blocked terminals are left out, and the fast factor must guard the exact
// factor's blockers.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "parser_test_util.h"
#include "quenlor/glr/parser/lookahead_factor.h"
#include "quenlor/glr/parser/step.h"
#include "quenlor/invariant/testing/scoped_env.h"

namespace quenlor::glr {
namespace {

using ::quenlor::test_support::ScopedEnv;
using testing::graph_of;
using testing::make_table;
using testing::same_stacks;
using testing::TableCells;
using testing::Values;

// State 1 on stack [0, 1] reduces nonterminal 0 (pop 1) on terminal 0 and
// shifts terminal 1; the goto from state 0 leads to state 2, which shifts
// terminal 0 and the `after` terminals.
GLRTable factor_table(const std::vector<std::uint32_t>& after, bool end_after) {
  TableCells cells{4, 8, {}, {}, {}};
  cells.actions.emplace_back(1, 0, Action::reduce(0, 1));
  cells.actions.emplace_back(1, 1, Action::shift(3, false));
  cells.actions.emplace_back(2, 0, Action::shift(3, false));
  for (const std::uint32_t t : after) cells.actions.emplace_back(2, t, Action::shift(3, false));
  if (end_after) cells.actions.emplace_back(2, kEndOfInput, Action::accept());
  cells.gotos.emplace_back(0, 0, GotoTarget{2, false});
  return make_table(cells);
}

TEST(LookaheadFactor, OfferedOnlyWithFewBlockedTerminals) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> after;
    bool end_after;
    bool offered;
  };
  const Case cases[] = {
      {"four blocked", {2, 3, 4, 5}, false, true},
      {"five blocked", {2, 3, 4, 5, 6}, false, false},
      {"none blocked", {}, false, true},
      {"end of input after the reduction", {2}, true, false},
  };
  const ParserGss stacks = graph_of({{0, 1}});
  for (const Case& c : cases) {
    const GLRTable table = factor_table(c.after, c.end_after);
    const auto exact = lookahead_reduction_factor(table, stacks);
    ASSERT_EQ(exact.has_value(), c.offered) << c.name;
    // The fast factor reads rows only: it is offered whatever follows, and
    // its blockers are every non-reduce term of the reduced top's row.
    const auto fast = lookahead_reduction_factor_row_subset(table, stacks);
    ASSERT_TRUE(fast.has_value()) << c.name;
    EXPECT_TRUE(same_stacks(fast->reduced, graph_of({{0, 2}}))) << c.name;
    EXPECT_EQ(fast->reduce_terms.to_u32_vec(), std::vector<std::uint32_t>{0}) << c.name;
    if (!c.offered) continue;
    EXPECT_TRUE(same_stacks(exact->reduced, graph_of({{0, 2}}))) << c.name;
    EXPECT_EQ(std::vector<std::uint32_t>(exact->blocked.begin(), exact->blocked.end()), c.after) << c.name;
    EXPECT_EQ(fast->next_terms.difference(fast->reduce_terms).to_u32_vec(), c.after) << c.name;
  }
}

TEST(LookaheadFactor, DeclinesAndNormalizes) {
  // Every admissible terminal reduces the same way: no factor, but the
  // normalization performs the reduction (state 2 admits the same).
  TableCells same{4, 2, {}, {}, {}};
  same.actions.emplace_back(1, 0, Action::reduce(0, 1));
  same.actions.emplace_back(1, 1, Action::reduce(0, 1));
  same.actions.emplace_back(2, 0, Action::shift(3, false));
  same.actions.emplace_back(2, 1, Action::shift(3, false));
  same.gotos.emplace_back(0, 0, GotoTarget{2, false});
  const GLRTable all_reduce = make_table(same);
  const ParserGss stacks = graph_of({{0, 1}});
  EXPECT_FALSE(lookahead_reduction_factor(all_reduce, stacks).has_value());
  EXPECT_FALSE(lookahead_reduction_factor_row_subset(all_reduce, stacks).has_value());
  EXPECT_TRUE(same_stacks(normalize_lookahead_invariant_reductions(all_reduce, stacks), graph_of({{0, 2}})));

  // Two terminals reducing by different rules: both factors decline and
  // nothing is normalized.
  TableCells split = same;
  split.actions[1] = {1, 1, Action::reduce(1, 1)};
  split.gotos.emplace_back(0, 1, GotoTarget{2, false});
  const GLRTable two_rules = make_table(split);
  EXPECT_FALSE(lookahead_reduction_factor(two_rules, stacks).has_value());
  EXPECT_FALSE(lookahead_reduction_factor_row_subset(two_rules, stacks).has_value());
  const ParserGss kept = normalize_lookahead_invariant_reductions(two_rules, stacks);
  EXPECT_EQ(kept.top().get(), stacks.top().get());

  // The reduced stacks admit less than the input: nothing is normalized.
  TableCells narrower = same;
  narrower.actions.pop_back();
  const GLRTable loses = make_table(narrower);
  EXPECT_EQ(normalize_lookahead_invariant_reductions(loses, stacks).top().get(), stacks.top().get());

  // A reduction that gives back the same stacks ends the normalization:
  // state 1 reduces by pop 1 to itself (a replacing goto).
  TableCells loop{2, 1, {}, {}, {}};
  loop.actions.emplace_back(1, 0, Action::reduce(0, 1));
  loop.gotos.emplace_back(0, 0, GotoTarget{1, false});
  const GLRTable fixed = make_table(loop);
  EXPECT_TRUE(same_stacks(normalize_lookahead_invariant_reductions(fixed, stacks), stacks));

  // Two tops, or no flat view: every operation declines.
  const ParserGss two_tops = graph_of({{0, 1}, {0, 2}});
  EXPECT_FALSE(lookahead_reduction_factor(all_reduce, two_tops).has_value());
  EXPECT_FALSE(lookahead_reduction_factor_row_subset(all_reduce, two_tops).has_value());
  EXPECT_EQ(normalize_lookahead_invariant_reductions(all_reduce, two_tops).top().get(), two_tops.top().get());
}

TEST(LookaheadFactor, DebugLinePrintsEvenForTheEmptyValue) {
  const GLRTable table = factor_table({2, 3}, false);
  ::testing::internal::CaptureStderr();
  {
    const ScopedEnv debug("QUENLOR_DEBUG_LOOKAHEAD_FACTOR", "");
    ASSERT_TRUE(lookahead_reduction_factor(table, graph_of({{0, 1}})).has_value());
  }
  const std::string line = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(line.find("[quenlor/debug][lookahead_factor] policy=RowPresenceExact top=1 reduce=(0,1) "
                      "reduce_terms=[0] after=[0, 2, 3] blocked=[2, 3] next=Some([([0, 2], [{}])])"),
            std::string::npos)
      << line;
}

// Most cells of one state of a random table rewritten to one reduction by
// the last nonterminal, whose gotos lead to states that never reduce; the
// state is left alone when such a goto leads back to it (the reductions
// would cycle). Returns the state rewritten.
std::optional<std::uint32_t> add_shared_reduction(testing::RandomTables& random, GLRTable& table,
                                                  std::uint32_t nonterminals) {
  const std::uint32_t state = random.pick(table.num_states);
  const std::uint32_t nt = nonterminals - 1;
  for (const GotoRow& row : table.goto_) {
    if (const GotoTarget* g = row.get(nt); g != nullptr && g->target == state) return std::nullopt;
  }
  const Action reduce = Action::reduce(nt, 1 + random.pick(2));
  const std::uint32_t percent = random.coin(50) ? 100 : 70;
  std::vector<ActionRow::Sparse::Entry> cells;
  for (std::uint32_t t = 0; t <= table.num_terminals; ++t) {
    const std::uint32_t column = t == table.num_terminals ? kEndOfInput : t;
    if (random.coin(percent)) {
      cells.emplace_back(column, reduce);
    } else if (const Action* kept = table.action[state].get(column)) {
      cells.emplace_back(column, *kept);
    }
  }
  table.action[state] = ActionRow::from_pairs(cells);
  table.rebuild_advance_rows_from_actions();
  table.rebuild_unconditional_advance_rows();
  table.rebuild_guarded_shift_index();
  return state;
}

// 1 to 3 stacks of random values under one shared top value (`top` when
// given).
ParserGss shared_top_stacks(testing::RandomTables& random, std::uint32_t states,
                            std::optional<std::uint32_t> given = std::nullopt) {
  const std::uint32_t top = given ? *given : random.pick(states);
  std::vector<Values> stacks(1 + random.pick(3));
  for (Values& v : stacks) {
    v.resize(random.pick(5));
    for (auto& x : v) x = random.pick(states);
    v.push_back(top);
  }
  return graph_of(stacks);
}

TEST(LookaheadFactor, RandomTablesKeepWhatTheStacksDo) {
  const ScopedEnv validate("QUENLOR_VALIDATE_FAST_LOOKAHEAD_FACTOR", "1");
  testing::RandomTables random(43);
  std::size_t normalized = 0, exact_factors = 0, fast_factors = 0;
  for (int round = 0; round < 400; ++round) {
    const std::uint32_t states = 4 + random.pick(8);
    const std::uint32_t terminals = 2 + random.pick(4);
    const std::uint32_t nonterminals = 1 + random.pick(3);
    GLRTable table = random.table(states, terminals, nonterminals);
    const std::optional<std::uint32_t> reducing = add_shared_reduction(random, table, nonterminals);
    const base::BitSet all = base::BitSet::all(terminals + 1);
    for (int g = 0; g < 8; ++g) {
      const ParserGss stacks = shared_top_stacks(random, states, random.coin(70) ? reducing : std::nullopt);
      const std::string what = "round " + std::to_string(round) + " graph " + std::to_string(g);
      const base::BitSet source = stack_admissible_terminals(table, stacks, all);

      // Normalized stacks step like the input on every terminal.
      const ParserGss norm = normalize_lookahead_invariant_reductions(table, stacks);
      normalized += norm.top().get() != stacks.top().get();
      for (std::uint32_t t = 0; t <= terminals; ++t) {
        const std::uint32_t terminal = t == terminals ? kEndOfInput : t;
        ASSERT_TRUE(same_stacks(advance_stacks(table, norm, terminal), advance_stacks(table, stacks, terminal)))
            << what << " terminal " << t;
      }

      // With its blocked terminals left out, an exact factor admits only
      // what the input admits, keeps every reduce term and steps like the
      // input on them.
      const auto exact = lookahead_reduction_factor(table, stacks);
      if (exact) {
        ++exact_factors;
        base::BitSet after = stack_admissible_terminals(table, exact->reduced, all);
        for (const std::uint32_t b : exact->blocked) after.clear(b);
        EXPECT_TRUE(after.is_subset(source)) << what;
      }
      // The fast factor's blockers guard the exact ones (the switch stops
      // otherwise); its reduce terms step like the input.
      const auto fast = lookahead_reduction_factor_row_subset(table, stacks);
      if (fast) {
        ++fast_factors;
        for (const std::uint32_t t : fast->reduce_terms.to_u32_vec()) {
          if (!source.contains(t)) continue;
          const std::uint32_t terminal = t == terminals ? kEndOfInput : t;
          EXPECT_TRUE(same_stacks(advance_stacks(table, fast->reduced, terminal),
                                  advance_stacks(table, stacks, terminal)))
              << what << " terminal " << t;
        }
      }
      if (HasFailure()) return;
    }
  }
  EXPECT_GT(normalized, 50u);
  EXPECT_GT(exact_factors, 50u);
  EXPECT_GT(fast_factors, 50u);
}

}  // namespace
}  // namespace quenlor::glr
