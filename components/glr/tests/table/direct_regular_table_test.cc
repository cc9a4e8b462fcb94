// Direct-regular tables: exact small rows, declines, merging, the DAG road
// against the closure road, wide-frontier descriptors, the persistent target
// sets, the profile lines, the dispatcher's direct-regular road, and the
// table's language (read directly and run by the parser step) against a
// subset simulation of the automaton on random inputs.
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include "glr/table/build/direct_regular.h"
#include "quenlor/glr/parser/step.h"
#include "quenlor/glr/table/build.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/invariant/testing/captured_lines.h"
#include "quenlor/invariant/testing/scoped_env.h"

namespace quenlor::glr::build {
namespace {

using grammar::DirectRegularAutomaton;
using grammar::DirectRegularState;
using Targets = std::vector<std::uint32_t>;

using ::quenlor::test_support::ScopedEnv;

AnalyzedGrammar grammar_of(DirectRegularAutomaton automaton, std::uint32_t terminals) {
  AnalyzedGrammar g;
  g.num_terminals = terminals;
  g.direct_regular_automaton = std::move(automaton);
  return g;
}

DirectRegularState state(std::map<std::uint32_t, Targets> transitions = {}, Targets epsilons = {},
                         bool accepting = false) {
  return DirectRegularState{accepting, std::move(transitions), std::move(epsilons)};
}

std::vector<std::uint32_t> presence_bits(const base::BitSet& b) {
  std::vector<std::uint32_t> out;
  for (std::uint64_t i = 0; i < b.len(); ++i) {
    if (b.contains(i)) out.push_back(static_cast<std::uint32_t>(i));
  }
  return out;
}

GLRTable build_or_fail(const AnalyzedGrammar& g) {
  std::optional<GLRTable> t = try_build_direct_regular_table(g, Settings::read());
  EXPECT_TRUE(t.has_value());
  return t ? std::move(*t) : GLRTable{};
}

DirectRegularRow row_of(std::vector<std::pair<std::uint32_t, Action>> entries, std::uint32_t terminals) {
  std::vector<std::pair<std::uint32_t, Action>> out;
  base::BitSet presence(terminals + 1);
  WidestTerminal widest;
  for (auto& [k, a] : entries) push_direct_regular_row_entry(out, presence, widest, terminals, k, a);
  return DirectRegularRow{ActionRow::from_sorted_entries(std::move(out)), std::move(presence), widest};
}

TEST(DirectRegularTable, OneAcceptingStateGivesTwoAcceptOnlyRows) {
  const GLRTable t = build_or_fail(grammar_of({{state({}, {}, true)}, {0}}, 3));
  ASSERT_EQ(t.num_states, 2u);
  EXPECT_EQ(t.num_terminals, 3u);
  EXPECT_EQ(t.num_rules, 0u);
  EXPECT_EQ(t.construction, GlrTableConstruction::LegacyRowBisim);
  EXPECT_EQ(t.admission_policy, AdmissionPolicy::RowPresenceExact);
  ASSERT_EQ(t.goto_.size(), 2u);
  for (std::uint32_t s = 0; s < 2; ++s) {
    EXPECT_EQ(t.action[s].entry_count(), 1u);
    ASSERT_NE(t.action[s].get(kEndOfInput), nullptr);
    EXPECT_EQ(*t.action[s].get(kEndOfInput), Action::accept());
    EXPECT_EQ(presence_bits(t.advance[s]), (Targets{3}));
    EXPECT_TRUE(t.goto_[s].empty());
  }
  EXPECT_TRUE(t.direct_regular_wide_frontiers.empty());
}

// Each case is built with the DAG road and, with it switched off, the
// closure road; both must give these rows.
TEST(DirectRegularTable, ActionEncodingOnBothRoads) {
  struct Case {
    const char* name;
    DirectRegularAutomaton automaton;
    std::uint32_t table_state;
    std::uint32_t terminal;
    Action expected;
  };
  const std::vector<Case> cases = {
      {"duplicate targets collapse to one replacing shift",
       {{state({{1, {3, 3}}}), state(), state(), state()}, {0}}, 1, 1, Action::shift(4, true)},
      {"targets from two closure states unite sorted",
       {{state({{0, {5}}}, {1}), state({{0, {2}}}), state(), state(), state(), state()}, {0}}, 1, 0,
       Action::replace_shifts({3, 6})},
      {"start row unites every start state",
       {{state({{0, {5}}}), state({{0, {2}}}), state(), state(), state(), state()}, {1, 0}}, 0, 0,
       Action::replace_shifts({3, 6})},
  };
  for (const bool dag : {true, false}) {
    std::optional<ScopedEnv> off;
    if (!dag) off.emplace("QUENLOR_DISABLE_DIRECT_REGULAR_DAG_ROWS", "");
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (dag ? " (dag)" : " (closure)"));
      const GLRTable t = build_or_fail(grammar_of(c.automaton, 2));
      ASSERT_EQ(t.num_states, c.automaton.states.size() + 1);
      const Action* a = t.action[c.table_state].get(c.terminal);
      ASSERT_NE(a, nullptr);
      EXPECT_EQ(*a, c.expected);
    }
  }
}

TEST(DirectRegularTable, WidestTerminalPrefersTheLowestIdAmongEqualWidths) {
  DirectRegularAutomaton a{{state({{2, {1, 2, 3}}, {5, {4, 5, 6}}, {7, {1, 2}}}), state(), state(), state(), state(),
                            state(), state()},
                           {0}};
  DirectRegularClosureWorkspace w(a.states.size());
  std::optional<DirectRegularRow> row = direct_regular_closure_row(a, 8, {0}, w, true);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->widest, std::make_pair(std::uint32_t{2}, std::size_t{3}));
  EXPECT_EQ(presence_bits(row->presence), (Targets{2, 5, 7}));

  // After a merge the pair is recomputed, whatever the inputs recorded.
  DirectRegularActionInterner interner;
  DirectRegularRow left = row_of({{4, Action::replace_shifts({1, 2, 3})}}, 8);
  DirectRegularRow right = row_of({{2, Action::replace_shifts({4, 5, 6})}}, 8);
  std::optional<DirectRegularRow> merged = merge_direct_regular_rows(left, right, 8, interner);
  ASSERT_TRUE(merged.has_value());
  EXPECT_EQ(merged->widest, std::make_pair(std::uint32_t{2}, std::size_t{3}));
}

TEST(DirectRegularTable, EpsilonCycleTakesTheClosureRoad) {
  DirectRegularAutomaton a{{state({{0, {2}}}, {1}), state({{1, {2}}}, {0}), state({}, {}, true)}, {0}};
  EXPECT_FALSE(direct_regular_dag_rows(a, 2).has_value());
  DirectRegularAutomaton self_loop{{state({{0, {1}}}), state({}, {1}, true)}, {0}};
  EXPECT_FALSE(direct_regular_dag_rows(self_loop, 2).has_value());
  EXPECT_TRUE(try_build_direct_regular_table(grammar_of(self_loop, 2), Settings::read()).has_value());

  const GLRTable t = build_or_fail(grammar_of(a, 2));
  for (std::uint32_t s : {1u, 2u}) {
    EXPECT_EQ(t.action[s].entry_count(), 2u);
    EXPECT_EQ(*t.action[s].get(0), Action::shift(3, true));
    EXPECT_EQ(*t.action[s].get(1), Action::shift(3, true));
    EXPECT_EQ(presence_bits(t.advance[s]), (Targets{0, 1}));
  }
}

TEST(DirectRegularTable, EpsilonChainRowsAreCopiesOfTheLastRow) {
  DirectRegularAutomaton a{{state({}, {1}), state({}, {2}), state({{0, {0, 2}}, {1, {1}}}, {}, true)}, {0}};
  std::optional<DirectRegularDagRows> rows = direct_regular_dag_rows(a, 2);
  ASSERT_TRUE(rows.has_value());
  for (std::uint32_t s : {0u, 1u}) {
    EXPECT_EQ(rows->state_rows[s].row.debug_string(), rows->state_rows[2].row.debug_string());
    EXPECT_EQ(rows->state_rows[s].presence, rows->state_rows[2].presence);
    EXPECT_EQ(rows->state_rows[s].widest, rows->state_rows[2].widest);
  }
  EXPECT_EQ(rows->start_row.row.debug_string(), rows->state_rows[2].row.debug_string());
}

TEST(DirectRegularTable, BadAutomataDecline) {
  struct Case {
    const char* name;
    std::optional<DirectRegularAutomaton> automaton;
  };
  const std::vector<Case> cases = {
      {"no automaton", std::nullopt},
      {"no states", DirectRegularAutomaton{{}, {0}}},
      {"no start states", DirectRegularAutomaton{{state({}, {}, true)}, {}}},
      {"start state out of range", DirectRegularAutomaton{{state({}, {}, true)}, {1}}},
      {"transition target equal to N", DirectRegularAutomaton{{state({{0, {2}}}), state()}, {0}}},
      {"epsilon target out of range", DirectRegularAutomaton{{state({}, {5}), state()}, {0}}},
      {"terminal not below T, unreachable from the start",
       DirectRegularAutomaton{{state({}, {}, true), state({{2, {0}}})}, {0}}},
  };
  for (const bool dag : {true, false}) {
    std::optional<ScopedEnv> off;
    if (!dag) off.emplace("QUENLOR_DISABLE_DIRECT_REGULAR_DAG_ROWS", "1");
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      AnalyzedGrammar g;
      g.num_terminals = 2;
      g.direct_regular_automaton = c.automaton;
      EXPECT_FALSE(try_build_direct_regular_table(g, Settings::read()).has_value());
    }
  }
}

TEST(DirectRegularRows, MergeCases) {
  struct Case {
    const char* name;
    Action left;
    Action right;
    std::optional<Action> expected;  // nothing: the merge fails
  };
  const std::vector<Case> cases = {
      {"two single shifts", Action::shift(3, true), Action::shift(5, true), Action::replace_shifts({3, 5})},
      {"equal single shifts", Action::shift(3, true), Action::shift(3, true), Action::shift(3, true)},
      {"list and shift", Action::replace_shifts({2, 4}), Action::shift(3, true), Action::replace_shifts({2, 3, 4})},
      {"list inside list", Action::replace_shifts({2, 4}), Action::replace_shifts({2, 3, 4}),
       Action::replace_shifts({2, 3, 4})},
      {"pushing shift conflicts", Action::shift(3, false), Action::shift(4, true), std::nullopt},
      {"equal pushing shifts stay", Action::shift(3, false), Action::shift(3, false), Action::shift(3, false)},
      {"reduce conflicts", Action::reduce(1, 2), Action::shift(4, true), std::nullopt},
      {"accepts", Action::accept(), Action::accept(), Action::accept()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DirectRegularActionInterner interner;
    const std::uint32_t key = c.left.kind() == Action::kAccept ? kEndOfInput : 1;
    std::optional<DirectRegularRow> merged =
        merge_direct_regular_rows(row_of({{key, c.left}}, 4), row_of({{key, c.right}}, 4), 4, interner);
    ASSERT_EQ(merged.has_value(), c.expected.has_value());
    if (!merged) continue;
    ASSERT_NE(merged->row.get(key), nullptr);
    EXPECT_EQ(*merged->row.get(key), *c.expected);
  }
}

TEST(DirectRegularRows, MergeKeepsTheLeftSharedListAndKeyOrder) {
  DirectRegularActionInterner mine;
  DirectRegularActionInterner other;
  mine.scratch = {2, 4};
  other.scratch = {2, 4};
  const Action left = *mine.action_from_sorted_scratch();
  const Action right = *other.action_from_sorted_scratch();
  mine.scratch = {2, 4};
  EXPECT_EQ(mine.action_from_sorted_scratch()->as<action::ReplaceShifts>()->states,
            left.as<action::ReplaceShifts>()->states);
  EXPECT_NE(left.as<action::ReplaceShifts>()->states, right.as<action::ReplaceShifts>()->states);
  std::optional<DirectRegularRow> merged = merge_direct_regular_rows(
      row_of({{0, Action::shift(1, true)}, {3, left}}, 4),
      row_of({{2, Action::shift(7, true)}, {3, right}, {kEndOfInput, Action::accept()}}, 4), 4, mine);
  ASSERT_TRUE(merged.has_value());
  EXPECT_EQ(merged->row.get(3)->as<action::ReplaceShifts>()->states, left.as<action::ReplaceShifts>()->states);
  std::vector<std::uint32_t> keys;
  for (auto it = merged->row.begin(); it != merged->row.end(); ++it) keys.push_back((*it).first);
  EXPECT_EQ(keys, (Targets{0, 2, 3, kEndOfInput}));
  EXPECT_EQ(presence_bits(merged->presence), (Targets{0, 2, 3, 4}));
}

TEST(DirectRegularRows, RowFormFollowsTheEntryCount) {
  for (const std::uint32_t count : {8u, 9u}) {
    std::vector<std::pair<std::uint32_t, Action>> left;
    std::vector<std::pair<std::uint32_t, Action>> right;
    for (std::uint32_t k = 0; k < count; ++k) (k % 2 ? left : right).emplace_back(k, Action::shift(k + 1, true));
    DirectRegularActionInterner interner;
    std::optional<DirectRegularRow> merged =
        merge_direct_regular_rows(row_of(left, 16), row_of(right, 16), 16, interner);
    ASSERT_TRUE(merged.has_value());
    ASSERT_NE(merged->row.sparse(), nullptr);
    EXPECT_EQ(merged->row.sparse()->form(),
              count == 8 ? ActionRow::Sparse::Form::Inline : ActionRow::Sparse::Form::Sorted);
  }
}

TEST(DirectRegularRows, InternReplaceTargetsChecksItsRange) {
  DirectRegularClosureWorkspace w(4);
  w.pairs = {{0, 1}, {0, 3}};
  EXPECT_EQ(*w.intern_replace_targets(0, 2), (Targets{1, 3}));
  EXPECT_EQ(w.intern_replace_targets(0, 2), w.intern_replace_targets(0, 2));
  EXPECT_THROW(w.intern_replace_targets(1, 3), InternalInvariantViolation);
  EXPECT_THROW(w.intern_replace_targets(2, 1), InternalInvariantViolation);
}

TEST(DirectRegularFrontiers, DescriptorPerActionKind) {
  ActionRow row = ActionRow::from_sorted_entries({
      {0, Action::shift(4, false)},
      {1, Action::stack_shifts({{1, {9}}, {1, {3}}, {1, {9}}})},
      {2, Action::stack_shifts({{1, {9, 3}}})},
      {3, Action::replace_shifts({2, 8})},
      {4, Action::reduce(0, 1)},
  });
  using D = DirectRegularWideFrontierDescriptor;
  EXPECT_EQ(direct_regular_wide_frontier_descriptor(5, 0, row), (D{5, 0, {4}}));
  EXPECT_EQ(direct_regular_wide_frontier_descriptor(5, 1, row), (D{5, 1, {3, 9}}));
  EXPECT_FALSE(direct_regular_wide_frontier_descriptor(5, 2, row).has_value());
  EXPECT_EQ(direct_regular_wide_frontier_descriptor(5, 3, row), (D{5, 3, {2, 8}}));
  EXPECT_FALSE(direct_regular_wide_frontier_descriptor(5, 4, row).has_value());
  EXPECT_FALSE(direct_regular_wide_frontier_descriptor(5, 7, row).has_value());
}

// Automaton states 0..2 carry frontiers of widths 70, 80 and 80 over the
// states 3..82; the start state 83 has no transitions.
TEST(DirectRegularFrontiers, WidestRowsGetDescriptorsFromSixtyFourOn) {
  auto automaton_with = [](std::vector<std::size_t> widths) {
    DirectRegularAutomaton a;
    const std::size_t pool = 80;
    for (std::size_t i = 0; i < widths.size(); ++i) {
      Targets targets;
      for (std::size_t k = 0; k < widths[i]; ++k) targets.push_back(static_cast<std::uint32_t>(widths.size() + k));
      a.states.push_back(state({{static_cast<std::uint32_t>(i % 2), targets}}));
    }
    for (std::size_t k = 0; k < pool + 1; ++k) a.states.push_back(state({}, {}, true));
    a.start_states = {static_cast<std::uint32_t>(a.states.size() - 1)};
    return a;
  };
  const GLRTable t = build_or_fail(grammar_of(automaton_with({70, 80, 80}), 2));
  ASSERT_EQ(t.direct_regular_wide_frontiers.size(), 2u);
  Targets expected;
  for (std::uint32_t k = 0; k < 80; ++k) expected.push_back(3 + k + 1);
  EXPECT_EQ(t.direct_regular_wide_frontiers[0], (DirectRegularWideFrontierDescriptor{2, 1, expected}));
  EXPECT_EQ(t.direct_regular_wide_frontiers[1], (DirectRegularWideFrontierDescriptor{3, 0, expected}));

  EXPECT_TRUE(build_or_fail(grammar_of(automaton_with({63, 40}), 2)).direct_regular_wide_frontiers.empty());
  EXPECT_EQ(build_or_fail(grammar_of(automaton_with({64, 40}), 2)).direct_regular_wide_frontiers.size(), 1u);
}

TEST(PersistentTargetSets, LevelsAndEmptyRoots) {
  for (const auto& [n, levels] : std::vector<std::pair<std::size_t, std::uint32_t>>{
           {0, 0}, {64, 0}, {65, 1}, {128, 1}, {129, 2}, {257, 3}}) {
    DirectRegularPersistentTargetSets sets(n);
    EXPECT_EQ(sets.levels(), levels) << n;
    EXPECT_EQ(sets.empty_root(0), 0u);
    EXPECT_TRUE(sets.materialize(sets.empty_root(levels)).empty());
  }
}

TEST(PersistentTargetSets, UnionShortcutsLeaveTheMemoAlone) {
  DirectRegularPersistentTargetSets sets(64);
  const std::uint32_t a = sets.intern_leaf(0b1010);
  EXPECT_EQ(sets.set_union(0, a, a), a);
  EXPECT_EQ(sets.set_union(0, a, sets.empty_root(0)), a);
  EXPECT_EQ(sets.set_union(0, sets.empty_root(0), a), a);
  EXPECT_EQ(sets.memo_size(0), 0u);
  EXPECT_EQ(sets.intern_leaf(0b1010), a);
}

TEST(PersistentTargetSets, LevelMismatchIsAnInvariantStop) {
  DirectRegularPersistentTargetSets sets(200);
  const std::uint32_t x = sets.intern_leaf(1);
  const std::uint32_t y = sets.intern_leaf(2);
  try {
    sets.set_union(1, x, y);
    FAIL();
  } catch (const InternalInvariantViolation& e) {
    EXPECT_EQ(e.message(), "internal error: entered unreachable code: persistent target node level mismatch");
  }
  const std::uint32_t branch = sets.intern_branch(1, x, y);
  EXPECT_THROW(sets.set_union(0, branch, x), InternalInvariantViolation);
}

// Sets built from random members, united, compared with std::set unions;
// equal sets must have equal ids.
TEST(PersistentTargetSets, UnionsAgreeWithOrderedSets) {
  std::mt19937 rng(7);
  for (const std::size_t n : {std::size_t{64}, std::size_t{65}, std::size_t{300}}) {
    DirectRegularPersistentTargetSets sets(n);
    const std::uint32_t top = sets.levels();
    // A singleton as a chain of branches over its word.
    auto singleton = [&](std::uint32_t member) {
      std::uint32_t node = sets.intern_leaf(std::uint64_t{1} << (member % 64));
      const std::uint32_t word = member / 64;
      for (std::uint32_t k = 1; k <= top; ++k) {
        const bool right = (word >> (k - 1)) & 1;
        node = right ? sets.intern_branch(k, sets.empty_root(k - 1), node)
                     : sets.intern_branch(k, node, sets.empty_root(k - 1));
      }
      return node;
    };
    std::vector<std::pair<std::uint32_t, std::set<std::uint32_t>>> built;
    for (int round = 0; round < 60; ++round) {
      std::uint32_t id = sets.empty_root(top);
      std::set<std::uint32_t> reference;
      const int size = static_cast<int>(rng() % 6);
      for (int i = 0; i < size; ++i) {
        const auto m = static_cast<std::uint32_t>(rng() % n);
        id = sets.set_union(top, id, singleton(m));
        reference.insert(m);
      }
      if (!built.empty()) {
        const auto& other = built[rng() % built.size()];
        id = sets.set_union(top, id, other.first);
        reference.insert(other.second.begin(), other.second.end());
      }
      EXPECT_EQ(sets.materialize(id), Targets(reference.begin(), reference.end()));
      EXPECT_EQ(sets.nodes()[id].count, reference.size());
      for (const auto& [other_id, other_set] : built) EXPECT_EQ(other_id == id, other_set == reference);
      built.emplace_back(id, reference);
    }
  }
}

// The automaton's language by subset simulation over epsilon closures.
bool nfa_accepts(const DirectRegularAutomaton& a, const std::vector<std::uint32_t>& input) {
  auto close = [&](std::set<std::uint32_t> s) {
    std::vector<std::uint32_t> stack(s.begin(), s.end());
    while (!stack.empty()) {
      const std::uint32_t x = stack.back();
      stack.pop_back();
      for (std::uint32_t e : a.states[x].epsilons) {
        if (s.insert(e).second) stack.push_back(e);
      }
    }
    return s;
  };
  std::set<std::uint32_t> current = close({a.start_states.begin(), a.start_states.end()});
  for (std::uint32_t t : input) {
    std::set<std::uint32_t> next;
    for (std::uint32_t s : current) {
      auto it = a.states[s].transitions.find(t);
      if (it != a.states[s].transitions.end()) next.insert(it->second.begin(), it->second.end());
    }
    current = close(std::move(next));
  }
  for (std::uint32_t s : current) {
    if (a.states[s].is_accepting) return true;
  }
  return false;
}

// The table run as the parser runs it: each shift replaces the one-state
// stack, so the set of current table states is the frontier.
std::set<std::uint32_t> table_frontier(const GLRTable& t, const std::vector<std::uint32_t>& input) {
  std::set<std::uint32_t> current{0};
  for (std::uint32_t term : input) {
    std::set<std::uint32_t> next;
    for (std::uint32_t s : current) {
      const Action* a = t.action[s].get(term);
      if (a == nullptr) continue;
      if (const auto* sh = a->as<action::Shift>()) next.insert(sh->target);
      if (const auto* r = a->as<action::ReplaceShifts>()) next.insert(r->list().begin(), r->list().end());
    }
    current = std::move(next);
  }
  return current;
}

bool table_accepts(const GLRTable& t, const std::vector<std::uint32_t>& input) {
  for (std::uint32_t s : table_frontier(t, input)) {
    if (t.action[s].get(kEndOfInput) != nullptr) return true;
  }
  return false;
}

DirectRegularAutomaton random_automaton(std::mt19937& rng, bool acyclic_epsilons, std::uint32_t terminals) {
  DirectRegularAutomaton a;
  const std::uint32_t n = 2 + rng() % 10;
  for (std::uint32_t s = 0; s < n; ++s) {
    DirectRegularState st;
    st.is_accepting = rng() % 4 == 0;
    const std::uint32_t edges = rng() % 4;
    for (std::uint32_t i = 0; i < edges; ++i) st.transitions[rng() % terminals].push_back(rng() % n);
    const std::uint32_t eps = rng() % 3;
    for (std::uint32_t i = 0; i < eps; ++i) {
      if (acyclic_epsilons) {
        if (s + 1 < n) st.epsilons.push_back(s + 1 + rng() % (n - s - 1));
      } else {
        st.epsilons.push_back(rng() % n);
      }
    }
    a.states.push_back(std::move(st));
  }
  const std::uint32_t starts = 1 + rng() % 2;
  for (std::uint32_t i = 0; i < starts; ++i) a.start_states.push_back(rng() % n);
  return a;
}

TEST(DirectRegularTable, RoadsAgreeAndTablesRecognizeTheAutomatonsLanguage) {
  std::mt19937 rng(29);
  const std::uint32_t terminals = 3;
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    const DirectRegularAutomaton a = random_automaton(rng, round % 2 == 0, terminals);
    const AnalyzedGrammar g = grammar_of(a, terminals);
    const GLRTable dag = build_or_fail(g);
    GLRTable closure;
    {
      ScopedEnv off("QUENLOR_DISABLE_DIRECT_REGULAR_DAG_ROWS", "");
      tbb::global_control one(tbb::global_control::max_allowed_parallelism, round % 3 == 0 ? 1 : 4);
      closure = build_or_fail(g);
    }
    EXPECT_EQ(dag.to_plain_bytes(), closure.to_plain_bytes());
    if (round % 2 == 0) {
      std::optional<DirectRegularDagRows> rows = direct_regular_dag_rows(a, terminals);
      ASSERT_TRUE(rows.has_value());
      DirectRegularClosureWorkspace w(a.states.size());
      for (std::uint32_t s = 0; s < a.states.size(); ++s) {
        std::optional<DirectRegularRow> c = direct_regular_closure_row(a, terminals, {s}, w, true);
        ASSERT_TRUE(c.has_value());
        EXPECT_EQ(rows->state_rows[s].widest, c->widest);
        EXPECT_EQ(rows->state_rows[s].presence, c->presence);
      }
    }
    for (std::size_t len = 0; len <= 5; ++len) {
      for (int trial = 0; trial < 6; ++trial) {
        std::vector<std::uint32_t> input(len);
        for (std::uint32_t& t : input) t = rng() % terminals;
        EXPECT_EQ(table_accepts(dag, input), nfa_accepts(a, input));
      }
    }
  }
}

TEST(DirectRegularTable, ClosureStampsWrap) {
  DirectRegularAutomaton a{{state({{0, {1}}}, {1}), state({{1, {0}}}, {}, true)}, {0}};
  DirectRegularClosureWorkspace w(2);
  const std::optional<DirectRegularRow> fresh = direct_regular_closure_row(a, 2, {0}, w, true);
  w.stamp = 0xFFFFFFFFu;
  std::fill(w.stamps.begin(), w.stamps.end(), 1u);  // would look visited after a plain wrap to 1
  const std::optional<DirectRegularRow> wrapped = direct_regular_closure_row(a, 2, {0}, w, true);
  ASSERT_TRUE(fresh && wrapped);
  EXPECT_EQ(w.stamp, 1u);
  EXPECT_EQ(fresh->row.debug_string(), wrapped->row.debug_string());
}

TEST(DirectRegularTable, ProfileLines) {
  ScopedEnv profile("QUENLOR_PROFILE_COMPILE", "0");
  DirectRegularAutomaton a{{state({{0, {1, 2}}}, {1, 1}), state({}, {2}, true), state({}, {2})}, {0}};
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(try_build_direct_regular_table(grammar_of(a, 1), Settings::read()).has_value());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(test_support::contains_all(err, {
      "[quenlor/profile][direct_regular_topology] states=3 start_states=1 accepting=1 "
      "epsilon_edges=4 epsilon_forward=3 epsilon_backward=0 epsilon_self=1 epsilon_outdegree_zero=0 "
      "epsilon_outdegree_one=2 epsilon_outdegree_many=1 max_epsilon_outdegree=2 terminal_edges=1 "
      "terminal_targets=2 epsilon_topological_states=2 epsilon_dag=false\n",
      // Rows: the start and state 0 hold ReplaceShifts([2, 3]) and Accept,
      // state 1 Accept only, state 2 nothing.
      "[quenlor/profile][direct_regular_table_shape] rows=4 action_entries=5 shift_targets=4 "
      "stack_shift_actions=0 accept_actions=3 max_frontier=2\n",
      "[quenlor/profile][direct_regular_table_detail] automaton_states=3 table_states=4 rows_ms="}));

  // With profiling on, a bad epsilon target declines before any line.
  DirectRegularAutomaton bad{{state({}, {4})}, {0}};
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(try_build_direct_regular_table(grammar_of(bad, 1), Settings::read()).has_value());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}


TEST(DirectRegularDispatch, AutomatonGrammarsTakeTheDirectRegularTable) {
  grammar::GrammarDef def;
  for (std::uint32_t t = 0; t < 2; ++t) def.terminals.push_back(grammar::Terminal::literal(t, std::string(1, 'a' + t)));
  def.direct_regular_automaton = DirectRegularAutomaton{{state({{0, {0, 1}}}), state({{1, {1}}}, {}, true)}, {0}};
  ScopedEnv profile("QUENLOR_PROFILE_COMPILE_SUMMARY", "");
  // The default entry builds rows only with the compact table switched off.
  ScopedEnv rows("QUENLOR_DISABLE_STATIC_DIRECT_REGULAR_COMPACT_TABLE", "1");
  for (const bool executable : {true, false}) {
    ::testing::internal::CaptureStderr();
    const GLRTable t = executable ? GLRTable::build_executable_with_default_construction(
                                        def, GlrTableConstruction::ExperimentalCoreMerged)
                                  : GLRTable::build_with_default_construction(def, GlrTableConstruction::Lalr);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(t.num_states, 3u);
    EXPECT_EQ(t.num_rules, 0u);
    EXPECT_EQ(*t.action[1].get(0), Action::replace_shifts({1, 2}));
    EXPECT_TRUE(test_support::contains_all(err, {
        "[quenlor/profile][glr_table] construction=DirectRegular construction_ms=",
        " pre_merge_states=3 post_merge_states=3 direct_regular=true\n"}));
  }
}

TEST(DirectRegularDispatch, OverridesAndDeclinesTakeTheRules) {
  // Rules S -> a, plus an automaton for "b" that the override or a decline
  // must ignore.
  grammar::GrammarDef def;
  for (std::uint32_t t = 0; t < 2; ++t) def.terminals.push_back(grammar::Terminal::literal(t, std::string(1, 'a' + t)));
  def.rules = {grammar::Rule{0, {grammar::Symbol::terminal(0)}}};
  AnalyzedGrammar with_rules = AnalyzedGrammar::from_grammar_def(def);
  with_rules.direct_regular_automaton = DirectRegularAutomaton{{state({{1, {1}}}), state({}, {}, true)}, {0}};
  {
    ScopedEnv override("QUENLOR_GLR_TABLE_CONSTRUCTION", " LALR ");
    const GLRTable t = build_table_with_direct_regular_policy(with_rules, GlrTableConstruction::LegacyRowBisim, false);
    EXPECT_EQ(t.construction, GlrTableConstruction::Lalr);
    EXPECT_NE(t.num_rules, 0u);

    AnalyzedGrammar automaton_only = grammar_of(*with_rules.direct_regular_automaton, 2);
    try {
      build_table_with_direct_regular_policy(automaton_only, GlrTableConstruction::Lalr, false);
      FAIL();
    } catch (const InternalInvariantViolation& e) {
      EXPECT_EQ(e.message(),
                "QUENLOR_GLR_TABLE_CONSTRUCTION requested an LR table builder, but this grammar has only a "
                "direct-regular representation and no CFG rules");
    }
  }
  // A target equal to N declines; the rules build the table.
  with_rules.direct_regular_automaton->states[0].transitions[1] = {2};
  const GLRTable t = build_table_with_direct_regular_policy(with_rules, GlrTableConstruction::LegacyRowBisim, false);
  EXPECT_NE(t.num_rules, 0u);
}

TEST(DirectRegularDispatch, ParserStepRunsTheTable) {
  std::mt19937 rng(31);
  const std::uint32_t terminals = 3;
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    const DirectRegularAutomaton a = random_automaton(rng, round % 2 == 0, terminals);
    const GLRTable t = build_table_with_direct_regular_policy(grammar_of(a, terminals),
                                                              GlrTableConstruction::LegacyRowBisim, false);
    for (int trial = 0; trial < 8; ++trial) {
      std::vector<std::uint32_t> input;
      ParserGss stacks = ParserGss::from_single_stack({0}, TerminalsDisallowed());
      for (std::size_t len = 0; len <= 5; ++len) {
        EXPECT_EQ(stacks_finished(t, stacks), nfa_accepts(a, input));
        for (std::uint32_t term = 0; term < terminals; ++term) {
          std::vector<std::uint32_t> longer = input;
          longer.push_back(term);
          EXPECT_EQ(stack_may_advance_on(t, stacks, term), !table_frontier(t, longer).empty());
        }
        const std::uint32_t next = rng() % terminals;
        if (!stack_may_advance_on(t, stacks, next)) break;
        stacks = advance_stacks(t, stacks, next);
        input.push_back(next);
      }
    }
  }
}

}  // namespace
}  // namespace quenlor::glr::build

namespace quenlor::glr::build {
namespace {

GLRTable compact_or_fail(const AnalyzedGrammar& g) {
  std::optional<GLRTable> t = try_build_compact_direct_regular_table(g, Settings::read());
  EXPECT_TRUE(t.has_value());
  return t ? std::move(*t) : GLRTable{};
}

Targets range_of(std::uint32_t from, std::uint32_t count) {
  Targets out(count);
  for (std::uint32_t i = 0; i < count; ++i) out[i] = from + i;
  return out;
}

// States [0, n) with no edges; the caller adds the ones a case needs.
DirectRegularAutomaton blank_automaton(std::uint32_t n, Targets starts = {0}) {
  DirectRegularAutomaton a;
  a.states.assign(n, state());
  a.start_states = std::move(starts);
  return a;
}

std::string compact_profile_line(const AnalyzedGrammar& g) {
  ScopedEnv profile("QUENLOR_PROFILE_COMPILE", "");
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(try_build_compact_direct_regular_table(g, Settings::read()).has_value());
  return ::testing::internal::GetCapturedStderr();
}

TEST(CompactDirectRegularTable, MatchesTheRowTablesPresenceAndFrontiers) {
  std::mt19937 rng(111);
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    const std::uint32_t terminals = 3;
    DirectRegularAutomaton a = random_automaton(rng, true, terminals);
    if (round % 3 == 0) {
      // A wide terminal: enough targets for frontiers of 64 and more.
      const std::uint32_t n = static_cast<std::uint32_t>(a.states.size());
      for (std::uint32_t k = 0; k < 80; ++k) a.states.push_back(state());
      a.states[rng() % n].transitions[1] = range_of(n, 40 + rng() % 40);
      a.states[rng() % n].transitions[1].push_back(n + 79);
      a.states[rng() % n].transitions[2] = range_of(n, 64 + rng() % 16);
    }
    const AnalyzedGrammar g = grammar_of(a, terminals);
    const GLRTable rows = build_or_fail(g);
    const GLRTable compact = compact_or_fail(g);
    EXPECT_TRUE(compact.action.empty());
    EXPECT_EQ(compact.num_states, rows.num_states);
    EXPECT_EQ(compact.num_rules, 0u);
    EXPECT_EQ(compact.goto_.size(), rows.num_states);
    EXPECT_EQ(compact.advance, rows.advance);
    for (const DirectRegularWideFrontierDescriptor& d : compact.direct_regular_wide_frontiers) {
      EXPECT_GE(d.target_states.size(), kWideFrontierThreshold);
      std::set<std::uint32_t> frontier;
      if (const Action* act = rows.action[d.source_state].get(d.terminal)) {
        if (const auto* r = act->as<action::ReplaceShifts>()) frontier.insert(r->list().begin(), r->list().end());
      }
      EXPECT_EQ(d.target_states, Targets(frontier.begin(), frontier.end()));
    }
    if (round % 3 == 0) EXPECT_FALSE(compact.direct_regular_wide_frontiers.empty());
  }
}

TEST(CompactDirectRegularTable, DeclinesAndEdgeCases) {
  // Epsilon cycle: the compact builder declines, the default entry falls
  // back to the row table.
  DirectRegularAutomaton cycle{{state({{0, {1}}}, {1}), state({}, {0}, true)}, {0}};
  EXPECT_FALSE(try_build_compact_direct_regular_table(grammar_of(cycle, 1), Settings::read()).has_value());
  const GLRTable fallback =
      build_table_with_direct_regular_policy(grammar_of(cycle, 1), GlrTableConstruction::LegacyRowBisim, true);
  EXPECT_EQ(fallback.action.size(), 3u);

  // Bad ids decline.
  for (const DirectRegularAutomaton& bad :
       {DirectRegularAutomaton{{state({}, {1})}, {0}}, DirectRegularAutomaton{{state({{0, {1}}})}, {0}},
        DirectRegularAutomaton{{state({{2, {0}}})}, {0}}, DirectRegularAutomaton{{state()}, {1}},
        DirectRegularAutomaton{{state()}, {}}, DirectRegularAutomaton{{}, {0}}}) {
    EXPECT_FALSE(try_build_compact_direct_regular_table(grammar_of(bad, 2), Settings::read()).has_value());
  }

  // A key whose target list is empty still sets its presence bit.
  const GLRTable empty_key = compact_or_fail(grammar_of({{state({{1, {}}}, {}, true)}, {0}}, 2));
  EXPECT_EQ(presence_bits(empty_key.advance[1]), (Targets{1, 2}));
  EXPECT_EQ(presence_bits(empty_key.advance[0]), (Targets{1, 2}));
}

TEST(CompactDirectRegularTable, WideFrontierSelection) {
  struct Case {
    const char* name;
    std::uint32_t width;         // targets of state 0 on terminal 0
    std::uint32_t other;         // targets of state 1 on terminal 0
    std::size_t maximum;         // maximum_frontier of the profile line
    std::size_t descriptors;
  };
  for (const Case& c : {Case{"63 of 64 targets", 63, 1, 63, 0}, Case{"64", 64, 1, 64, 1},
                        Case{"below the count threshold", 40, 20, 0, 0}}) {
    SCOPED_TRACE(c.name);
    DirectRegularAutomaton a = blank_automaton(200);
    a.states[0].transitions[0] = range_of(100, c.width);
    a.states[1].transitions[0] = range_of(150, c.other);
    const AnalyzedGrammar g = grammar_of(a, 2);
    const GLRTable t = compact_or_fail(g);
    // Width 64: state 0 (table 1) and the start (table 0) reach the same
    // set; the start's recording keeps the first source.
    EXPECT_EQ(t.direct_regular_wide_frontiers.size(), c.descriptors);
    const std::string line = compact_profile_line(g);
    EXPECT_NE(line.find("[quenlor/profile][direct_regular_compact_table] states=201 support_words=201 "
                        "wide_candidate_terminals=" +
                        std::to_string(c.width + c.other >= 64 ? 1 : 0) +
                        " maximum_frontier=" + std::to_string(c.maximum) +
                        " wide_frontiers=" + std::to_string(t.direct_regular_wide_frontiers.size()) + " "),
              std::string::npos)
        << line;
    if (!t.direct_regular_wide_frontiers.empty()) {
      const DirectRegularWideFrontierDescriptor& d = t.direct_regular_wide_frontiers[0];
      EXPECT_EQ(d.source_state, 1u);
      EXPECT_EQ(d.terminal, 0u);
      EXPECT_EQ(d.target_states, range_of(101, 64));
    }
  }

  // One set of 100 on terminal 5 from states 1 and 2 and on terminal 7 from
  // state 3: one descriptor, with the state finished first (table state 2).
  DirectRegularAutomaton shared = blank_automaton(300, {2});
  for (std::uint32_t s : {1u, 2u}) shared.states[s].transitions[5] = range_of(200, 100);
  shared.states[3].transitions[7] = range_of(200, 100);
  const GLRTable one = compact_or_fail(grammar_of(shared, 8));
  ASSERT_EQ(one.direct_regular_wide_frontiers.size(), 1u);
  EXPECT_EQ(one.direct_regular_wide_frontiers[0].source_state, 2u);
  EXPECT_EQ(one.direct_regular_wide_frontiers[0].terminal, 5u);

  // A larger set met later empties the map (state 0's 64); the sets of
  // size 90 keep their first source: state 2 (table 3) on terminals 0 and
  // 1, reached again by state 5 through an epsilon, and the start on
  // terminal 2, which only the union of two start states reaches. They come
  // out by source, then terminal.
  DirectRegularAutomaton grow = blank_automaton(400, {5, 7, 8});
  grow.states[0].transitions[0] = range_of(300, 64);
  grow.states[2].transitions[0] = range_of(200, 90);
  grow.states[2].transitions[1] = range_of(100, 90);
  grow.states[7].transitions[2] = range_of(0, 45);
  grow.states[8].transitions[2] = range_of(45, 45);
  grow.states[5].epsilons = {2};
  const GLRTable sorted = compact_or_fail(grammar_of(grow, 3));
  std::vector<std::pair<std::uint32_t, std::uint32_t>> origins;
  for (const auto& d : sorted.direct_regular_wide_frontiers) origins.emplace_back(d.source_state, d.terminal);
  EXPECT_EQ(origins, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0, 2}, {3, 0}, {3, 1}}));
  EXPECT_EQ(sorted.direct_regular_wide_frontiers[0].target_states, range_of(1, 90));
}

TEST(CompactDirectRegularTable, DispatcherRoads) {
  grammar::GrammarDef def;
  for (std::uint32_t t = 0; t < 2; ++t) def.terminals.push_back(grammar::Terminal::literal(t, std::string(1, 'a' + t)));
  def.direct_regular_automaton = DirectRegularAutomaton{{state({{0, {0, 1}}}), state({{1, {1}}}, {}, true)}, {0}};
  ScopedEnv profile("QUENLOR_PROFILE_COMPILE", "");
  ::testing::internal::CaptureStderr();
  const GLRTable compact = GLRTable::build_with_default_construction(def, GlrTableConstruction::Lalr);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(compact.action.empty());
  EXPECT_EQ(compact.num_states, 3u);
  const std::size_t detail = err.find("[quenlor/profile][direct_regular_compact_table] states=3 support_words=3 "
                                      "wide_candidate_terminals=0 maximum_frontier=0 wide_frontiers=0 ");
  const std::size_t summary = err.find("[quenlor/profile][glr_table] construction=DirectRegularCompact construction_ms=");
  EXPECT_NE(detail, std::string::npos) << err;
  EXPECT_NE(summary, std::string::npos) << err;
  EXPECT_LT(detail, summary);
  EXPECT_NE(err.find(" pre_merge_states=3 post_merge_states=3 direct_regular=true\n", summary), std::string::npos);

  EXPECT_FALSE(GLRTable::build_executable_with_default_construction(def, GlrTableConstruction::Lalr).action.empty());
  for (const char* value : {"1", " TRUE "}) {
    ScopedEnv off("QUENLOR_DISABLE_STATIC_DIRECT_REGULAR_COMPACT_TABLE", value);
    EXPECT_FALSE(GLRTable::build_with_default_construction(def, GlrTableConstruction::Lalr).action.empty());
  }
  ScopedEnv not_off("QUENLOR_DISABLE_STATIC_DIRECT_REGULAR_COMPACT_TABLE", "0");
  EXPECT_TRUE(GLRTable::build_with_default_construction(def, GlrTableConstruction::Lalr).action.empty());
}

}  // namespace
}  // namespace quenlor::glr::build
