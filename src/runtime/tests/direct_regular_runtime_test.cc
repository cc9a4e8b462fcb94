// The sparse direct-regular runtime: the terminal support against brute
// force over the automaton; the runtime's steps against the general GLR
// step over the row table of the same automaton; its caches; and whole
// constraints that keep the compact table without a template parser, whose
// masks, acceptance and commits must equal the compiled constraint's and
// committing each token's bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "quenlor/constraint.h"
#include "quenlor/glr/parser/step.h"
#include "quenlor/glr/table/glr_table.h"
#include "runtime/artifact/direct_regular_support.h"
#include "runtime/commit/commit.h"
#include "runtime/commit/direct_regular_advance.h"
#include "runtime/constraint/direct_regular/direct_regular_runtime.h"
#include "runtime/constraint/token_queries.h"
#include "runtime/state/constraint_state.h"
#include "runtime/static_mask/tables/direct_regular_acceptance.h"
#include "runtime/static_mask/tables/static_tables.h"
#include "runtime/tests/direct_regular_closure.h"
#include "runtime/tests/mask_ids.h"

namespace quenlor::runtime {
namespace {

using artifact::DirectRegularSmallSupport;
using artifact::DirectRegularSupportNode;
using artifact::DirectRegularTerminalSupport;
using glr::DisallowAlternatives;
using glr::ParserGss;
using grammar::DirectRegularAutomaton;
using grammar::DirectRegularState;

// A random automaton whose epsilon edges go to higher states only (acyclic).
DirectRegularAutomaton random_automaton(std::mt19937& rng, std::uint32_t states, std::uint32_t terminals,
                                        std::uint32_t fanout) {
  DirectRegularAutomaton a;
  a.states.resize(states);
  for (std::uint32_t s = 0; s < states; ++s) {
    DirectRegularState& state = a.states[s];
    state.is_accepting = rng() % 4 == 0;
    const std::uint32_t keys = rng() % (fanout + 1);
    for (std::uint32_t k = 0; k < keys; ++k) {
      auto& targets = state.transitions[rng() % terminals];
      targets.push_back(rng() % states);
      if (rng() % 3 == 0) targets.push_back(rng() % states);
    }
    for (std::uint32_t k = 0; k < 2; ++k) {
      if (s + 1 < states && rng() % 3 == 0) state.epsilons.push_back(s + 1 + rng() % (states - s - 1));
    }
  }
  a.start_states = {0};
  if (states > 2 && rng() % 2 == 0) a.start_states.push_back(states / 2);
  return a;
}

// The closure of an encoded value (0: every start state).
std::set<std::uint32_t> value_closure(const DirectRegularAutomaton& a, std::uint32_t value) {
  return testing::epsilon_closure(a, value == 0 ? a.start_states : std::vector<std::uint32_t>{value - 1});
}

std::set<std::uint32_t> brute_support(const DirectRegularAutomaton& a, std::uint32_t value, std::uint32_t n) {
  std::set<std::uint32_t> out;
  for (std::uint32_t s : value_closure(a, value)) {
    for (const auto& [t, targets] : a.states[s].transitions) {
      if (t < n) out.insert(t);
    }
  }
  return out;
}

std::vector<std::uint32_t> word_members(const std::vector<std::uint64_t>& words) {
  std::vector<std::uint32_t> out;
  for (std::size_t w = 0; w < words.size(); ++w) {
    for (std::uint32_t b = 0; b < 64; ++b) {
      if ((words[w] >> b) & 1) out.push_back(static_cast<std::uint32_t>(w * 64 + b));
    }
  }
  return out;
}

DirectRegularAutomaton one_state(std::map<std::uint32_t, std::vector<std::uint32_t>> transitions) {
  DirectRegularAutomaton a;
  a.states.push_back(DirectRegularState{false, std::move(transitions), {}});
  a.start_states = {0};
  return a;
}

// ---- The terminal support.

TEST(DirectRegularTerminalSupport, Cases) {
  // Levels by terminal count; with one word every root is a leaf.
  struct Level {
    std::size_t n;
    std::uint8_t levels;
  };
  for (const Level& k : {Level{64, 0}, Level{65, 1}, Level{129, 2}}) {
    const auto support = DirectRegularTerminalSupport::build(one_state({{0, {0}}}), k.n);
    EXPECT_EQ(support.levels, k.levels) << k.n;
    EXPECT_EQ(support.nodes[support.roots[0]].kind == DirectRegularSupportNode::Kind::Leaf, k.levels == 0) << k.n;
  }
  {
    // 3 and 70 over 128 terminals: a branch listing both.
    const auto support = DirectRegularTerminalSupport::build(one_state({{3, {0}}, {70, {0}}}), 128);
    const std::uint32_t root = support.roots[0];
    EXPECT_EQ(support.nodes[root].kind, DirectRegularSupportNode::Kind::Branch);
    EXPECT_EQ(support.node_counts[root], 2);
    ASSERT_EQ(support.node_small_support[root].len, 2);
    EXPECT_EQ(support.node_small_support[root].terminals[0], 3);
    EXPECT_EQ(support.node_small_support[root].terminals[1], 70);
  }
  {
    // No transitions: the empty root, and a query writes nothing. Equal
    // keys share a root; a key at or above n is left out.
    DirectRegularAutomaton a;
    a.states = {DirectRegularState{false, {}, {}}, DirectRegularState{false, {{5, {0}}, {9, {1}}}, {}},
                DirectRegularState{true, {{5, {2}}, {9, {0, 1}}, {300, {0}}}, {}}};
    a.start_states = {1};
    const auto support = DirectRegularTerminalSupport::build(a, 130);
    EXPECT_EQ(support.roots[0], support.zero[support.levels]);
    std::vector<std::uint64_t> words(3, 0);
    support.or_state_into(0, words.data(), words.size());
    EXPECT_EQ(words, std::vector<std::uint64_t>(3, 0));
    EXPECT_EQ(support.roots[1], support.roots[2]);
    EXPECT_FALSE(support.contains(2, 300));
    // A start state reads its dense row, cut to the caller's words.
    ASSERT_TRUE(support.dense_state_rows.contains(1));
    std::uint64_t one = 0;
    support.or_state_into(1, &one, 1);
    EXPECT_EQ(one, (std::uint64_t{1} << 5) | (std::uint64_t{1} << 9));
  }
  {
    // Five bits in a leaf, and a branch over three and two: counted, not listed.
    const auto leaf = DirectRegularTerminalSupport::build(one_state({{1, {0}}, {2, {0}}, {3, {0}}, {4, {0}}, {5, {0}}}),
                                                          64);
    EXPECT_EQ(leaf.node_counts[leaf.roots[0]], 5);
    EXPECT_EQ(leaf.node_small_support[leaf.roots[0]].len, DirectRegularSmallSupport::kUnlisted);
    const auto branch = DirectRegularTerminalSupport::build(
        one_state({{1, {0}}, {2, {0}}, {3, {0}}, {64, {0}}, {65, {0}}}), 128);
    EXPECT_EQ(branch.node_counts[branch.roots[0]], 5);
    EXPECT_EQ(branch.node_small_support[branch.roots[0]].len, DirectRegularSmallSupport::kUnlisted);
  }
  {
    // An epsilon cycle, no terminals or no states: the empty support.
    DirectRegularAutomaton cycle;
    cycle.states = {DirectRegularState{false, {{0, {1}}}, {1}}, DirectRegularState{true, {}, {0}}};
    cycle.start_states = {0};
    EXPECT_TRUE(DirectRegularTerminalSupport::build(cycle, 4).empty());
    EXPECT_TRUE(DirectRegularTerminalSupport::build(one_state({{0, {0}}}), 0).empty());
    EXPECT_TRUE(DirectRegularTerminalSupport::build(DirectRegularAutomaton{}, 4).empty());
  }
}

TEST(DirectRegularTerminalSupport, MatchesTheClosuresOnRandomAutomata) {
  std::mt19937 rng(11);
  for (const std::uint32_t n : {3u, 64u, 65u, 200u, 1000u}) {
    for (int round = 0; round < 20; ++round) {
      const DirectRegularAutomaton a = random_automaton(rng, 2 + rng() % 40, n + 3, 4);
      const auto support = DirectRegularTerminalSupport::build(a, n);
      ASSERT_FALSE(support.empty());
      for (std::uint32_t s = 0; s < a.states.size(); ++s) {
        const auto expected = brute_support(a, s + 1, n);
        std::vector<std::uint64_t> words(support.word_count(), 0);
        support.or_state_into(s, words.data(), words.size());
        EXPECT_EQ(word_members(words), std::vector<std::uint32_t>(expected.begin(), expected.end())) << s;
        std::vector<std::uint64_t> listed(support.word_count(), 0);
        support.add_state_to(s, listed);
        EXPECT_EQ(listed, words) << s;
        for (std::uint32_t t = 0; t < n + 3; ++t) EXPECT_EQ(support.contains(s, t), expected.contains(t)) << s;
        EXPECT_LE(support.node_counts[support.roots[s]], expected.size());
      }
    }
  }
}

// ---- The runtime over hand-assembled records (no tokenizer needed).

grammar::GrammarDef automaton_grammar(const DirectRegularAutomaton& a, std::uint32_t terminals) {
  grammar::GrammarDef def;
  for (std::uint32_t t = 0; t < terminals; ++t) def.terminals.push_back(grammar::Terminal::literal(t, "t"));
  def.direct_regular_automaton = a;
  return def;
}

glr::GLRTable compact_table(const DirectRegularAutomaton& a, std::uint32_t terminals) {
  glr::GLRTable table =
      glr::GLRTable::build_with_default_construction(automaton_grammar(a, terminals), glr::GlrTableConstruction::Lalr);
  EXPECT_TRUE(table.action.empty() && table.num_rules == 0);
  return table;
}

glr::GLRTable row_table(const DirectRegularAutomaton& a, std::uint32_t terminals) {
  return glr::GLRTable::build_executable_with_default_construction(automaton_grammar(a, terminals),
                                                                   glr::GlrTableConstruction::Lalr);
}

// A record of the sparse runtime; with `support` its terminal support is
// installed, and with `cached` its vocabulary serves the caches.
Constraint sparse_record(const DirectRegularAutomaton& a, std::uint32_t terminals, bool support, bool cached) {
  Constraint c;
  c.direct_regular_automaton = a;
  c.table.table = compact_table(a, terminals);
  if (cached) c.dynamic_tables.dynamic_mask_vocab = artifact::DynamicMaskVocab().fresh_runtime_instance();
  if (support) install_direct_regular_terminal_support(c);
  return c;
}

// Per stack, the disallowed pairs of each of its alternative records: a
// stack lives while one record lets it, so stacks merged into one with the
// union of their records mean the same as the stacks apart.
using StackSet = std::set<std::pair<std::vector<std::uint32_t>, std::vector<std::pair<std::uint32_t, std::uint32_t>>>>;

StackSet stack_set(const ParserGss& g) {
  StackSet out;
  const auto stacks = g.to_stacks(1 << 20);
  EXPECT_TRUE(stacks.has_value());
  for (const auto& [values, acc] : *stacks) {
    for (const glr::TerminalsDisallowed& record : acc.records()) {
      std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
      pairs.assign(record.pairs().begin(), record.pairs().end());
      out.emplace(values, std::move(pairs));
    }
  }
  return out;
}

std::uintptr_t frontier_key_of(const ParserGss& g) { return reinterpret_cast<std::uintptr_t>(g.top().get()); }

const void* frontier_lower(const ParserGss& g) {
  return g.top()->is_interface() ? g.top()->interface().lower.get() : nullptr;
}

DisallowAlternatives guard(std::uint32_t k) {
  if (k == 0) return DisallowAlternatives();
  return DisallowAlternatives(glr::TerminalsDisallowed::from_pairs({{k, k + 1}}));
}

TEST(DirectRegularRuntime, StepsLikeTheGeneralStepOverTheRowTable) {
  std::mt19937 rng(5);
  std::size_t cached_answers = 0, mixed = 0, kept = 0;
  for (int round = 0; round < 120; ++round) {
    const std::uint32_t terminals = 2 + rng() % 6;
    const DirectRegularAutomaton a = random_automaton(rng, 3 + rng() % 30, terminals, 3);
    const glr::GLRTable rows = row_table(a, terminals);
    const Constraint records[] = {sparse_record(a, terminals, true, true), sparse_record(a, terminals, false, true),
                                  sparse_record(a, terminals, false, false)};
    // Start at the start marker, or at a few states under different guards.
    ParserGss start = ParserGss::from_single_stack({0}, DisallowAlternatives());
    if (round % 3 == 1) {
      std::vector<ParserGss::Stack> stacks;
      for (std::uint32_t k = 0; k < 3; ++k) {
        const auto value = static_cast<std::uint32_t>(1 + rng() % a.states.size());
        stacks.emplace_back(std::vector<std::uint32_t>{value}, guard(k));
      }
      start = ParserGss::from_stacks(stacks);
    }
    for (const Constraint& c : records) {
      ASSERT_TRUE(uses_sparse_direct_regular_runtime(c));
      ParserGss expected = start, got = start;
      for (int step = 0; step < 12 && !expected.is_empty(); ++step) {
        const std::uint32_t t = rng() % terminals;
        const std::optional<ParserGss> cached = direct_regular_cached_advance(c, got, t);
        cached_answers += cached.has_value();
        mixed += !got.uniform_accumulator().has_value();
        ASSERT_EQ(cached.has_value(), got.uniform_accumulator().has_value());
        const ParserGss next = advance_sparse_direct_regular_stacks(c, got, t);
        kept += next.top().get() == got.top().get();
        expected = glr::advance_stacks(rows, expected, t);
        ASSERT_EQ(stack_set(next), stack_set(expected)) << "round " << round << " step " << step;
        got = next;
      }
    }
  }
  EXPECT_GT(cached_answers, 0u);
  EXPECT_GT(mixed, 0u);
  EXPECT_GT(kept, 0u);
}

TEST(DirectRegularRuntime, AdmissionAndAcceptanceMatchTheAutomaton) {
  std::mt19937 rng(7);
  for (int round = 0; round < 60; ++round) {
    const std::uint32_t terminals = 2 + rng() % 130;
    const DirectRegularAutomaton a = random_automaton(rng, 3 + rng() % 30, terminals, 5);
    for (const bool support : {true, false}) {
      const Constraint c = sparse_record(a, terminals, support, true);
      for (int probe = 0; probe < 10; ++probe) {
        std::vector<std::uint32_t> values;
        for (std::uint32_t k = 0; k < 1 + rng() % 4; ++k) values.push_back(rng() % (a.states.size() + 1));
        std::sort(values.begin(), values.end());
        values.erase(std::unique(values.begin(), values.end()), values.end());
        std::vector<ParserGss::Stack> stacks;
        for (std::uint32_t v : values) stacks.emplace_back(std::vector<std::uint32_t>{v}, DisallowAlternatives());
        const ParserGss g = ParserGss::from_stacks(stacks);
        std::set<std::uint32_t> expected;
        bool accepting = false;
        for (std::uint32_t v : values) {
          const auto s = brute_support(a, v, terminals);
          expected.insert(s.begin(), s.end());
          for (std::uint32_t x : value_closure(a, v)) accepting = accepting || a.states[x].is_accepting;
        }
        const std::optional<base::BitSet> admissible = direct_regular_admissible_terminals(c, g);
        ASSERT_TRUE(admissible.has_value());
        const auto members = admissible->to_u32_vec();
        EXPECT_EQ(std::set<std::uint32_t>(members.begin(), members.end()), expected);
        EXPECT_EQ(sparse_direct_regular_gss_is_complete(c, g), std::optional<bool>(accepting));
        // The commit's admission test reads the same answers (the table has no rows to ask).
        for (std::uint32_t t = 0; t < terminals; ++t) {
          ASSERT_EQ(commit::parser_may_advance_on(c, g, t), expected.contains(t)) << "terminal " << t;
        }
        EXPECT_EQ(commit::parser_may_advance_on(c, g, commit::kEndOfInputTerminal), accepting);
      }
    }
  }
}

TEST(DirectRegularRuntime, DeclinesOtherShapes) {
  DirectRegularAutomaton a;
  a.states = {DirectRegularState{false, {{0, {1}}}, {}}, DirectRegularState{true, {{1, {1}}}, {}}};
  a.start_states = {0};
  const Constraint c = sparse_record(a, 2, false, true);
  const ParserGss deep = ParserGss::from_single_stack({1, 2}, DisallowAlternatives());
  EXPECT_FALSE(direct_regular_cached_advance(c, deep, 1).has_value());
  EXPECT_FALSE(direct_regular_admissible_terminals(c, deep).has_value());
  EXPECT_FALSE(sparse_direct_regular_gss_is_complete(c, deep).has_value());
  EXPECT_FALSE(direct_regular_dynamic_frontier(c, deep).has_value());
  // A value past the automaton gives up instead of reading past it.
  const ParserGss past = ParserGss::from_single_stack({9}, DisallowAlternatives());
  EXPECT_FALSE(direct_regular_cached_advance(c, past, 0).has_value());
  EXPECT_FALSE(sparse_direct_regular_gss_is_complete(c, past).has_value());
  // A terminal without targets leaves no stack; one that keeps the
  // frontier keeps its graph.
  const ParserGss one = ParserGss::from_single_stack({2}, DisallowAlternatives());
  const Constraint supported = sparse_record(a, 2, true, true);
  for (const Constraint* r : {&c, &supported}) {
    EXPECT_TRUE(direct_regular_cached_advance(*r, one, 0)->is_empty());
    EXPECT_EQ(stack_set(*direct_regular_cached_advance(*r, one, 1)), stack_set(one));
  }
  // The row table and a missing automaton are not this runtime's.
  Constraint rows = c;
  rows.table.table = row_table(a, 2);
  EXPECT_FALSE(uses_sparse_direct_regular_runtime(rows));
  EXPECT_FALSE(direct_regular_cached_advance(rows, one, 1).has_value());
  Constraint none = c;
  none.direct_regular_automaton.reset();
  EXPECT_FALSE(uses_sparse_direct_regular_runtime(none));
}

TEST(DirectRegularRuntime, FrontierCacheEmptiesPastItsBound) {
  DirectRegularAutomaton a;
  a.states.resize(2000);
  for (std::uint32_t s = 0; s < 2000; ++s) a.states[s].transitions[0] = {(s + 1) % 2000};
  a.start_states = {0};
  const Constraint c = sparse_record(a, 1, false, true);
  const auto& caches = *c.dynamic_tables.dynamic_mask_vocab.direct_regular_caches();
  std::vector<ParserGss> held;
  for (std::uint32_t i = 1; i <= artifact::DirectRegularRuntimeCaches::kEntries; ++i) {
    held.push_back(ParserGss::from_single_stack({i}, DisallowAlternatives()));
    const auto entry = direct_regular_dynamic_frontier(c, held.back());
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->source.top().get(), held.back().top().get());
  }
  EXPECT_EQ(caches.frontier_entries(), artifact::DirectRegularRuntimeCaches::kEntries);
  // A hit answers the cached entry, the graph it was computed for.
  const ParserGss again(held.front().top());
  EXPECT_EQ(direct_regular_dynamic_frontier(c, again)->source.top().get(), held.front().top().get());
  EXPECT_EQ(caches.frontier_entries(), artifact::DirectRegularRuntimeCaches::kEntries);
  held.push_back(ParserGss::from_single_stack({1500}, DisallowAlternatives()));
  ASSERT_TRUE(direct_regular_dynamic_frontier(c, held.back()).has_value());
  EXPECT_EQ(caches.frontier_entries(), 1u);
  // Uncached without an initialized vocabulary.
  const Constraint uncached = sparse_record(a, 1, false, false);
  ASSERT_TRUE(direct_regular_dynamic_frontier(uncached, held.back()).has_value());
  EXPECT_EQ(uncached.dynamic_tables.dynamic_mask_vocab.direct_regular_caches()->frontier_entries(), 0u);
}

TEST(DirectRegularRuntime, HotFrontiersStepLikeTheWalk) {
  // 16,400 states in a ring on terminal 2; the start also fans out to 100
  // states on terminal 0 and loops on terminal 1, so it is the widest and
  // the fan-out is the second frontier.
  constexpr std::uint32_t kStates = 16400;
  DirectRegularAutomaton a;
  a.states.resize(kStates);
  for (std::uint32_t s = 0; s < kStates; ++s) a.states[s].transitions[2] = {(s + 1) % kStates};
  for (std::uint32_t s = 1; s <= 100; ++s) a.states[0].transitions[0].push_back(s);
  a.states[0].transitions[1] = {0};
  a.states[5].is_accepting = true;
  a.start_states = {0};
  Constraint hot = sparse_record(a, 3, true, true);
  ::testing::internal::CaptureStderr();
  hot.dynamic_tables.direct_regular_dynamic_hot_frontiers =
      compute_direct_regular_dynamic_hot_frontiers(hot, /*profile=*/true);
  const std::string line = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(hot.dynamic_tables.direct_regular_dynamic_hot_frontiers.size(), 2u);
  EXPECT_EQ(*hot.dynamic_tables.direct_regular_dynamic_hot_frontiers[0].frontier_states, std::vector<std::uint32_t>{1});
  EXPECT_EQ(hot.dynamic_tables.direct_regular_dynamic_hot_frontiers[1].frontier_states->size(), 100u);
  EXPECT_NE(line.find("[quenlor/profile][dynamic_hot_frontiers] primary_state=1 primary_support=3 primary_work=102 "
                      "summaries=2 widths=[1, 100]"),
            std::string::npos)
      << line;
  // A smaller automaton gets none.
  DirectRegularAutomaton small = a;
  small.states.resize(100);
  small.states[0].transitions[0].resize(50);
  small.states[99].transitions[2] = {0};
  EXPECT_TRUE(compute_direct_regular_dynamic_hot_frontiers(sparse_record(small, 3, true, true)).empty());

  const Constraint plain = sparse_record(a, 3, true, true);
  std::mt19937 rng(17);
  for (int walk = 0; walk < 40; ++walk) {
    ParserGss x = ParserGss::from_single_stack({1}, guard(walk % 2));
    ParserGss y = x;
    for (int step = 0; step < 8 && !x.is_empty(); ++step) {
      const std::uint32_t t = rng() % 3;
      const ParserGss next = *direct_regular_cached_advance(hot, x, t);
      // The loop on the start lands on the hot frontier's own graph.
      if (t == 1 && step == 0) {
        EXPECT_EQ(next.top()->interface().lower.get(),
                  hot.dynamic_tables.direct_regular_dynamic_hot_frontiers[0].empty_acc_frontier.top()->interface().lower.get());
      }
      y = advance_sparse_direct_regular_stacks(plain, y, t);
      ASSERT_EQ(stack_set(next), stack_set(y)) << "walk " << walk << " step " << step;
      EXPECT_EQ(direct_regular_admissible_terminals(hot, next), direct_regular_admissible_terminals(plain, y));
      x = next;
    }
  }
}

TEST(DirectRegularRuntime, WideFrontiersStepLikeTheWalk) {
  // The start fans out to 100 states on terminal 0; each of them loops on
  // terminal 1, passes to the next (round the ring) on terminal 2 and ends
  // on terminal 3: the fan-out is a wide frontier that 1 and 2 keep.
  constexpr std::uint32_t kRing = 100;
  DirectRegularAutomaton a;
  a.states.resize(kRing + 2);
  for (std::uint32_t s = 1; s <= kRing; ++s) {
    a.states[0].transitions[0].push_back(s);
    a.states[s].transitions[1] = {s};
    a.states[s].transitions[2] = {s % kRing + 1};
    a.states[s].transitions[3] = {kRing + 1};
  }
  a.states[kRing + 1].is_accepting = true;
  a.start_states = {0};
  Constraint wide = sparse_record(a, 4, true, true);
  ASSERT_FALSE(wide.retained_table().direct_regular_wide_frontiers.empty());
  auto tables = std::make_shared<static_mask::StaticMaskTables>();
  tables->direct_regular_l1_complete_by_terminal[3] = weight::Weight::all();
  static_mask::install_direct_regular_acceptance(wide, *tables);
  ASSERT_EQ(tables->direct_regular_wide_frontier_acceptance.size(), 1u);
  const auto& entry = tables->direct_regular_wide_frontier_acceptance[0];
  wide.static_tables.static_mask_tables = tables;
  const Constraint plain = sparse_record(a, 4, true, true);

  // The entry's graph and the same frontier under a guard, built apart.
  EXPECT_EQ(direct_regular_wide_frontier_index_for_gss(wide, entry.empty_acc_frontier), std::optional<std::size_t>(0));
  const ParserGss fan = advance_sparse_direct_regular_stacks(plain, ParserGss::from_single_stack({0}, guard(1)), 0);
  EXPECT_EQ(direct_regular_wide_frontier_index_for_gss(wide, fan), std::optional<std::size_t>(0));
  EXPECT_FALSE(direct_regular_wide_frontier_index_for_gss(plain, fan).has_value());
  EXPECT_FALSE(direct_regular_wide_frontier_index_for_gss(wide, ParserGss::from_single_stack({1}, guard(0))));

  std::mt19937 rng(29);
  std::size_t through_entry = 0;
  for (int walk = 0; walk < 40; ++walk) {
    ParserGss x = ParserGss::from_single_stack({0}, guard(walk % 3));
    ParserGss y = x;
    for (int step = 0; step < 10 && !x.is_empty(); ++step) {
      const std::uint32_t t = step == 0 ? 0 : rng() % 4;
      const bool on_entry = direct_regular_wide_frontier_index_for_gss(wide, x).has_value();
      through_entry += on_entry;
      const ParserGss next = advance_sparse_direct_regular_stacks(wide, x, t);
      y = advance_sparse_direct_regular_stacks(plain, y, t);
      ASSERT_EQ(stack_set(next), stack_set(y)) << "walk " << walk << " step " << step;
      ASSERT_EQ(direct_regular_admissible_terminals(wide, next), direct_regular_admissible_terminals(plain, y));
      // The fan-out, and a step that keeps the frontier, land on the entry's own graph.
      if (step == 0 || (on_entry && (t == 1 || t == 2))) {
        EXPECT_EQ(frontier_lower(next), frontier_lower(entry.empty_acc_frontier)) << "walk " << walk;
      }
      x = next;
    }
  }
  EXPECT_GT(through_entry, 40u);

  // The index cache holds its graphs and empties at the insert that finds it full.
  artifact::DirectRegularRuntimeCaches cache;
  const auto frontier = std::make_shared<const std::vector<std::uint32_t>>(std::vector<std::uint32_t>{1, 2});
  const auto other = std::make_shared<const std::vector<std::uint32_t>>(std::vector<std::uint32_t>{1, 2});
  const auto index_at = [&](const ParserGss& g) -> std::optional<std::size_t> {
    const auto hit = cache.find_wide_index(frontier_key_of(g));
    return hit ? std::optional(hit->index) : std::nullopt;
  };
  std::vector<ParserGss> held;
  for (std::uint32_t i = 0; i < artifact::DirectRegularRuntimeCaches::kEntries; ++i) {
    held.push_back(ParserGss::from_single_stack({i + 1}, DisallowAlternatives()));
    cache.insert_wide_index(frontier_key_of(held.back()), held.back(), {i, frontier});
  }
  EXPECT_EQ(cache.wide_index_entries(), artifact::DirectRegularRuntimeCaches::kEntries);
  EXPECT_EQ(index_at(held[7]), std::optional<std::size_t>(7));
  cache.insert_wide_index(frontier_key_of(held[7]), held[7], {99, frontier});  // same frontier: kept
  EXPECT_EQ(index_at(held[7]), std::optional<std::size_t>(7));
  cache.insert_wide_index(frontier_key_of(held[7]), held[7], {98, other});  // another frontier: replaced
  EXPECT_EQ(index_at(held[7]), std::optional<std::size_t>(98));
  EXPECT_EQ(cache.find_wide_index(frontier_key_of(held[7]))->frontier_states.get(), other.get());
  const ParserGss last = ParserGss::from_single_stack({5000}, DisallowAlternatives());
  cache.insert_wide_index(frontier_key_of(last), last, {3, frontier});
  EXPECT_EQ(cache.wide_index_entries(), 1u);
  EXPECT_FALSE(index_at(held[7]).has_value());
}

TEST(DirectRegularRuntime, WideIndexStandsOnlyOnTheFrontierItNamed) {
  // Two wide frontiers: the start fans out to ring A (1..100) on terminal 0,
  // and reaches state 201 on terminal 5, which fans out to ring B
  // (101..200) on terminal 4. Terminal 1 keeps each ring (A loops, B
  // passes on), terminal 3 ends both; nothing in a ring shifts 0, 4 or 5.
  constexpr std::uint32_t kRing = 100, kEnd = 2 * kRing + 1, kFork = kEnd + 1;
  DirectRegularAutomaton a;
  a.states.resize(kFork + 1);
  for (std::uint32_t s = 1; s <= kRing; ++s) {
    a.states[0].transitions[0].push_back(s);
    a.states[kFork].transitions[4].push_back(kRing + s);
    a.states[s].transitions[1] = {s};
    a.states[kRing + s].transitions[1] = {kRing + s % kRing + 1};
    a.states[s].transitions[3] = {kEnd};
    a.states[kRing + s].transitions[3] = {kEnd};
  }
  a.states[0].transitions[5] = {kFork};
  a.states[kEnd].is_accepting = true;
  a.start_states = {0};
  Constraint wide = sparse_record(a, 6, true, true);
  auto tables = std::make_shared<static_mask::StaticMaskTables>();
  static_mask::install_direct_regular_acceptance(wide, *tables);
  ASSERT_EQ(tables->direct_regular_wide_frontier_acceptance.size(), 2u);
  EXPECT_EQ(tables->direct_regular_wide_frontier_lookup.min_width, kRing);
  wide.static_tables.static_mask_tables = tables;
  const Constraint plain = sparse_record(a, 6, true, true);
  const auto& caches = *wide.dynamic_tables.dynamic_mask_vocab.direct_regular_caches();

  // An entry's own graph under any accumulator is found without the cache;
  // a terminal its frontier does not shift is a dead step, not a fallback.
  const ParserGss own = *tables->direct_regular_wide_frontier_acceptance[0].empty_acc_frontier.with_uniform_accumulator(
      guard(2));
  EXPECT_EQ(direct_regular_wide_frontier_index_for_gss(wide, own), std::optional<std::size_t>(0));
  for (const std::uint32_t t : {0u, 4u, 5u}) {
    const std::optional<ParserGss> dead = direct_regular_cached_advance(wide, own, t);
    ASSERT_TRUE(dead.has_value()) << t;
    EXPECT_TRUE(dead->is_empty()) << t;
  }
  EXPECT_EQ(caches.wide_index_entries(), 0u);

  // Ring A built apart shares the entry's interned lower node: found by
  // identity too. Record under that node the index the first tables gave,
  // as a content hit would have.
  const ParserGss ring_a =
      advance_sparse_direct_regular_stacks(plain, ParserGss::from_single_stack({0}, guard(1)), 0);
  ASSERT_EQ(direct_regular_wide_frontier_index_for_gss(wide, ring_a), std::optional<std::size_t>(0));
  EXPECT_EQ(caches.wide_index_entries(), 0u);
  auto& writable = *wide.dynamic_tables.dynamic_mask_vocab.direct_regular_caches();
  writable.insert_wide_index(reinterpret_cast<std::uintptr_t>(frontier_lower(ring_a)), ring_a,
                             {0, tables->direct_regular_wide_frontier_acceptance[0].frontier_states});

  // Tables installed in the other order, with a lookup that does not know
  // the node: the cached index 0 now names ring B, so it must not stand,
  // and every step must still be ring A's.
  auto swapped = std::make_shared<static_mask::StaticMaskTables>();
  swapped->direct_regular_wide_frontier_acceptance = {tables->direct_regular_wide_frontier_acceptance[1],
                                                      tables->direct_regular_wide_frontier_acceptance[0]};
  swapped->direct_regular_wide_frontier_lookup.min_width = kRing;
  wide.static_tables.static_mask_tables = swapped;
  EXPECT_EQ(direct_regular_wide_frontier_index_for_gss(wide, ring_a), std::optional<std::size_t>(1));
  for (std::uint32_t t = 0; t < 6; ++t) {
    const ParserGss next = advance_sparse_direct_regular_stacks(wide, ring_a, t);
    EXPECT_EQ(stack_set(next), stack_set(advance_sparse_direct_regular_stacks(plain, ring_a, t))) << t;
  }
  EXPECT_EQ(direct_regular_admissible_terminals(wide, ring_a), direct_regular_admissible_terminals(plain, ring_a));
  // A lookup left from the old order only misses: content still decides.
  swapped->direct_regular_wide_frontier_lookup = tables->direct_regular_wide_frontier_lookup;
  const ParserGss ring_b = *tables->direct_regular_wide_frontier_acceptance[1].empty_acc_frontier.with_uniform_accumulator(
      guard(0));
  EXPECT_EQ(direct_regular_wide_frontier_index_for_gss(wide, ring_b), std::optional<std::size_t>(0));
  // A graph narrower than every entry is none.
  EXPECT_FALSE(direct_regular_wide_frontier_index_for_gss(
                   wide, advance_sparse_direct_regular_stacks(plain, ParserGss::from_single_stack({0}, guard(0)), 5))
                   .has_value());
}

// ---- Whole constraints without a template parser.

std::string chain_rules(int count) {
  // Mutually recursive right-linear rules, as the right-linear tests write them.
  std::string out;
  for (int i = 0; i < count; ++i) {
    const std::string name = i == 0 ? "start" : "r" + std::to_string(i);
    const auto other = [&](int j) { return j % count == 0 ? std::string("start") : "r" + std::to_string(j % count); };
    out += name + ": \"a\" " + other(i + 1) + " | \"b\" " + other(3 * i + 1) + " | \"c\" | \"d\" \"a\" " + name + "\n";
  }
  return out;
}

// Terminal "a" is a prefix of "ab": a token "a" completes one and is inside
// the other, so its commit must keep both.
std::string prefix_chain() {
  std::string out = "start: r0\n";
  for (int i = 0; i < 40; ++i) {
    const std::string next = "r" + std::to_string(i + 1);
    out += "r" + std::to_string(i) + ": \"a\" " + next + " | \"ab\" " + next + " | \"b\"\n";
  }
  return out + "r40: \"c\"\n";
}

std::string lever_chain() {
  std::string out = "start: r0\n";
  for (int i = 0; i < 40; ++i) out += "r" + std::to_string(i) + ": \"a\" r" + std::to_string(i + 1) + " | \"b\"\n";
  return out + "r40: \"c\"\n";
}

// The compiled constraint with its template parser swapped for `table`.
std::shared_ptr<const Constraint> without_template_parser(const Constraint& compiled, glr::GLRTable table) {
  Constraint c = compiled;
  c.template_parser.reset();
  c.template_dfas_by_terminal.clear();
  c.fast_template_dfas_by_terminal.clear();
  c.template_link_grammar.reset();
  c.table.table = std::move(table);
  c.saved.serialized_artifact_cache.reset();
  c.rebuild_runtime_caches_impl();
  return std::make_shared<const Constraint>(std::move(c));
}

std::vector<std::uint32_t> allowed(const ConstraintState& state) { return test_support::mask_ids(state.mask()); }

std::vector<std::uint32_t> allowed_by_commit(const ConstraintState& state, std::span<const std::uint32_t> ids) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t id : ids) {
    ConstraintState probe = state.clone();
    if (!probe.commit_token(id) && !probe.is_rejected()) out.push_back(id);
  }
  return out;
}

TEST(DirectRegularRuntime, ConstraintsWithoutATemplateParserCommitAndMask) {
  struct Case {
    const char* name;
    std::string source;
    std::vector<std::pair<std::uint32_t, std::string>> tokens;
  };
  const std::vector<Case> cases = {
      {"40-rule chain", lever_chain(), {{0, "a"}, {1, "b"}, {2, "c"}, {3, "aa"}, {4, "ab"}, {5, "ac"}}},
      {"full", chain_rules(40),
       {{0, "a"}, {1, "b"}, {2, "c"}, {3, "d"}, {4, "ab"}, {5, "ca"}, {6, "bc"}, {7, "abc"}, {8, "da"}, {9, "cc"}}},
      {"terminal inside a token", prefix_chain(), {{0, "a"}, {1, "b"}, {2, "c"}, {3, "ab"}, {4, "aa"}, {5, "ba"}}},
  };
  std::mt19937 rng(3);
  for (const Case& k : cases) {
    const Vocab vocab = Vocab::create(k.tokens);
    BuildOptions options;
    options.optimization = Optimization::Auto;
    options.end_tokens = {40};
    Result<Constraint> compiled = Grammar(GrammarSourceKind::Lark, k.source).compile_with(vocab, options);
    ASSERT_TRUE(compiled.has_value()) << k.name << ": " << compiled.error().display();
    ASSERT_TRUE(compiled->template_parser && compiled->direct_regular_automaton) << k.name;
    const auto reference = std::make_shared<const Constraint>(std::move(*compiled));
    const DirectRegularAutomaton& a = *reference->direct_regular_automaton;
    const std::uint32_t terminals = reference->template_parser->terminal_count;
    const auto compact = without_template_parser(*reference, compact_table(a, terminals));
    const auto rows = without_template_parser(*reference, row_table(a, terminals));
    ASSERT_TRUE(uses_sparse_direct_regular_runtime(*compact)) << k.name;
    ASSERT_FALSE(uses_sparse_direct_regular_runtime(*rows)) << k.name;
    std::vector<std::uint32_t> ids;
    for (const auto& [id, bytes] : k.tokens) ids.push_back(id);
    ids.push_back(40);
    for (int walk = 0; walk < 12; ++walk) {
      ConstraintState states[] = {start(reference), start(compact), start(rows)};
      for (int step = 0; step < 16; ++step) {
        const std::vector<std::uint32_t> expected = allowed(states[0]);
        for (const ConstraintState& s : states) {
          ASSERT_EQ(allowed(s), expected) << k.name << " walk " << walk << " step " << step;
          ASSERT_EQ(allowed_by_commit(s, ids), expected) << k.name << " walk " << walk << " step " << step;
          ASSERT_EQ(s.is_accepting(), states[0].is_accepting()) << k.name;
          ASSERT_EQ(s.forced(), states[0].forced()) << k.name;
        }
        std::vector<std::uint32_t> body;
        for (std::uint32_t id : expected) {
          if (id != 40) body.push_back(id);
        }
        // Now and then a token outside the mask, which every road rejects.
        const bool reject = rng() % 8 == 0 || body.empty();
        const std::uint32_t token = reject ? ids[rng() % (ids.size() - 1)] : body[rng() % body.size()];
        bool first_failed = false;
        for (std::size_t i = 0; i < std::size(states); ++i) {
          const bool failed = states[i].commit_token(token).has_value();
          if (i == 0) first_failed = failed;
          ASSERT_EQ(failed, first_failed) << k.name << " token " << token;
        }
        if (first_failed) break;
      }
    }
  }
}

}  // namespace
}  // namespace quenlor::runtime
