// The parser DWA against the resolved parser NWA: on random grammars and
// terminal automata, every stage read over every stack that random parses
// reach (top first; union over prefixes of path weight meet final weight)
// answers what the NWA answers. Before the fallback determinization a
// default edge is taken on top of a symbol's explicit edge; afterwards only
// by symbols without one.
#include <gtest/gtest.h>
#include <oneapi/tbb/task_arena.h>

#include <map>
#include <regex>
#include <set>
#include <random>

#include "quenlor/invariant/invariant.h"
#include "quenlor/invariant/testing/captured_lines.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "quenlor/parser_dwa/parser_dwa.h"
#include "quenlor/parser_dwa/resolve_negatives.h"
#include "quenlor/parser_dwa/templates/characterize.h"
#include "quenlor/terminal_dwa/partitions.h"
#include "quenlor/terminal_dwa/testing/naive_readings.h"
#include "quenlor/weighted_automata/equivalence.h"
#include "corpus_test_util.h"
#include "dwa_read_util.h"
#include "nwa_test_util.h"
#include "template_test_util.h"

namespace quenlor::parser_dwa {
namespace {

using ::quenlor::test_support::ScopedEnv;
using templates::testing::Stack;
using testing::random_terminal_automaton;
using testing::read_stack;
using testing::run_nwa;
using testing::stack_text;
using testing::W;
using weighted_automata::DwaArc;
constexpr std::int32_t kDefault = kParserDefaultLabel;
using Kind = PossibleOutgoingIds::Kind;

struct Case {
  int round;
  glr::GLRTable table;
  templates::Templates templates;
  TerminalAutomaton automaton;
  NWA resolved;  // empty when the NWA build returns nothing
  std::vector<Stack> stacks;
  std::vector<Weight> expected;
};

// The parser-NWA corpus: random grammars under the three constructions with
// a random terminal automaton each.
const std::vector<Case>& corpus() {
  static const std::vector<Case> cases = [] {
    const char* const constructions[] = {"legacy", "lalr", "core-lac"};
    std::vector<Case> out;
    std::mt19937 rng(71);
    for (int round = 0; round < 300; ++round) {
      const grammar::GrammarDef grammar = templates::testing::random_grammar(rng);
      glr::GLRTable table = glr::testing::build_table(grammar, constructions[round % 3]);
      templates::CharacterizationMap map;
      try {
        map = templates::characterize_terminals_profiled(table, table.num_terminals).first;
      } catch (const InternalInvariantViolation&) {
        continue;  // a reduction cycle has no finite template
      }
      const auto stacks = templates::testing::reached_stacks(table, rng, 4);
      TerminalAutomaton automaton = random_terminal_automaton(rng, table.num_terminals);
      Case c{round,         std::move(table), templates::Templates::from_characterizations(map), std::move(automaton),
             NWA(),         {stacks.begin(), stacks.end()}, {}};
      auto built = build_parser_nwa_from_terminal_dwa_for_terminal_count(c.automaton, c.table.num_terminals,
                                                                          c.templates, &c.table, false, nullptr, false);
      if (built) {
        c.resolved = std::move(built->nwa);
        resolve_negatives::resolve_negative_codes_in_nwa(c.resolved, false);
      }
      for (const Stack& s : c.stacks) c.expected.push_back(run_nwa(c.resolved, s, false));
      out.push_back(std::move(c));
    }
    return out;
  }();
  return cases;
}

DWA build(const Case& c, bool epsilon_free) {
  return build_parser_dwa_from_terminal_dwa_with_precomputed_templates(c.table, c.table.num_terminals, c.automaton,
                                                                       c.templates, epsilon_free);
}

bool same_dwa(const DWA& a, const DWA& b) { return a.start_state == b.start_state && a.states == b.states; }

struct Setting {
  const char* name;
  std::vector<std::pair<const char*, const char*>> env;
  int threads;
};

// The main check, under every road the switches choose.
TEST(ParserDwa, DriverKeepsTheLanguageOnEveryRoad) {
  const std::vector<Setting> settings = {
      {"default, 1 thread", {}, 1},
      {"default, 4 threads", {}, 4},
      {"eager unions", {{"QUENLOR_DISABLE_PARSER_SUPPORT_DEFER_EDGE_UNIONS", "1"}}, 4},
      {"deferred unions", {{"QUENLOR_PARSER_SUPPORT_DEFER_EDGE_UNIONS", "1"}}, 4},
      {"normalized supports",
       {{"QUENLOR_PARSER_SUPPORT_NORMALIZE_SINGLETONS", "1"}, {"QUENLOR_PARSER_SUPPORT_NORMALIZE_SUBSETS", "1"}},
       4},
      {"plain supports", {{"QUENLOR_DISABLE_PARSER_SUPPORT_NORMALIZE_SINGLETONS", "1"}}, 1},
      {"parallel frontier",
       {{"QUENLOR_PARSER_SUPPORT_PARALLEL_MIN_NWA_STATES", "0"},
        {"QUENLOR_PARSER_SUPPORT_PARALLEL_MIN_FRONTIER", "2"},
        {"QUENLOR_PARSER_SUPPORT_PARALLEL_WAVE", "3"}},
       4},
      {"parallel frontier, 1 thread", {{"QUENLOR_PARSER_SUPPORT_PARALLEL_MIN_NWA_STATES", "0"}}, 1},
      {"fixed fallback ids, parallel finals and global subtraction",
       {{"QUENLOR_FALLBACK_FIXED_SINGLETON_MIN_STATES", "0"},
        {"QUENLOR_PARSER_FINAL_PARALLEL_MIN_SIGNATURES", "0"},
        {"QUENLOR_PARSER_FINAL_PARALLEL_MIN_COMPONENTS", "0"},
        {"QUENLOR_FINAL_SUBTRACTION_GLOBAL_CACHE_MIN_STATES", "0"}},
       4},
      {"minimized", {{"QUENLOR_SKIP_PARSER_DWA_MINIMIZE", "0"}}, 4},
      {"validations",
       {{"QUENLOR_PARSER_SUPPORT_DEFER_EDGE_UNIONS", "1"},
        {"QUENLOR_PARSER_SUPPORT_NORMALIZE_SINGLETONS", "1"},
        {"QUENLOR_PARSER_SUPPORT_NORMALIZE_SUBSETS", "1"},
        {"QUENLOR_VALIDATE_PARSER_SUPPORT_NORMALIZE_SINGLETONS", "1"},
        {"QUENLOR_VALIDATE_PARSER_SUPPORT_NORMALIZE_SUBSETS", "1"},
        {"QUENLOR_VALIDATE_PARSER_SUPPORT_DEFER_EDGE_UNIONS", "1"},
        {"QUENLOR_VALIDATE_PARALLEL_FINAL_SUBTRACTION", "1"},
        {"QUENLOR_VALIDATE_FALLBACK_SINGLETON_NORMALIZATION", "1"},
        {"QUENLOR_VALIDATE_INTERNED_FINAL_GROUPS", "1"},
        {"QUENLOR_PARSER_FINAL_PARALLEL_MIN_SIGNATURES", "0"}},
       4},
  };
  std::size_t compared = 0, nonempty = 0;
  for (const Setting& setting : settings) {
    test_support::ScopedEnvs env;
    for (const auto& [k, v] : setting.env) env.set(k, v);
    tbb::task_arena(setting.threads).execute([&] {
      for (const Case& c : corpus()) {
        for (bool epsilon_free : {false, true}) {
          ::testing::internal::CaptureStderr();  // validation lines
          const DWA dwa = build(c, epsilon_free);
          ::testing::internal::GetCapturedStderr();
          for (std::size_t i = 0; i < c.stacks.size(); ++i) {
            ASSERT_EQ(read_stack(dwa, c.stacks[i], false), c.expected[i])
                << setting.name << " round " << c.round << " epsilon_free " << epsilon_free << " stack "
                << stack_text(c.stacks[i]);
            nonempty += !c.expected[i].is_empty();
            ++compared;
          }
        }
      }
    });
    if (HasFatalFailure()) return;
  }
  EXPECT_GT(nonempty, compared / 10) << compared << " compared";
  std::size_t states = 0, largest = 0;
  for (const Case& c : corpus()) {
    states += c.resolved.states().size();
    largest = std::max(largest, c.resolved.states().size());
  }
  std::printf("%zu cases, %zu stack answers, %zu NWA states, largest %zu\n", corpus().size(), compared, states,
              largest);
}

// Each stage on its own, read with the default semantics of its place.
TEST(ParserDwa, StagesKeepTheLanguage) {
  tbb::task_arena(4).execute([&] {
    for (const Case& c : corpus()) {
      if (c.resolved.states().empty()) continue;
      const std::uint32_t symbols = c.table.num_states;
      auto eager = determinize_with_supports_mode(c.resolved, symbols, false, false, false);
      const auto deferred = determinize_with_supports_mode(c.resolved, symbols, true, false, false);
      const auto normalized = determinize_with_supports_mode(c.resolved, symbols, true, true, true);
      ASSERT_EQ(eager.supports, deferred.supports) << "round " << c.round;
      ASSERT_EQ(eager.dwa.states.size(), eager.supports.size());
      ASSERT_FALSE(*weighted_automata::find_difference(eager.dwa, deferred.dwa)) << "round " << c.round;
      ASSERT_FALSE(*weighted_automata::find_difference(eager.dwa, normalized.dwa)) << "round " << c.round;
      {
        ScopedEnv on("QUENLOR_PARSER_SUPPORT_PARALLEL_MIN_NWA_STATES", "0");
        ScopedEnv frontier("QUENLOR_PARSER_SUPPORT_PARALLEL_MIN_FRONTIER", "2");
        const auto waves = determinize_with_supports_mode(c.resolved, symbols, true, true, false);
        const auto again = determinize_with_supports_mode(c.resolved, symbols, true, true, false);
        ASSERT_FALSE(*weighted_automata::find_difference(eager.dwa, waves.dwa)) << "round " << c.round;
        ASSERT_TRUE(same_dwa(waves.dwa, again.dwa)) << "round " << c.round;
        ASSERT_EQ(waves.supports, again.supports);
      }
      DWA& dwa = eager.dwa;
      auto check = [&](const DWA& d, bool on_top, const char* stage) {
        for (std::size_t i = 0; i < c.stacks.size(); ++i) {
          ASSERT_EQ(read_stack(d, c.stacks[i], on_top), c.expected[i])
              << stage << " round " << c.round << " stack " << stack_text(c.stacks[i]);
        }
      };
      check(dwa, true, "supports");
      const auto possible = build_possible_outgoing_ids_by_state(c.resolved, eager.supports, symbols);
      optimize_parser_dwa_defaults_mode(dwa, possible, symbols, true);
      check(dwa, true, "defaults");
      subtract_final_weights_from_outgoing_dwa_impl(dwa, true);
      check(dwa, true, "subtraction");
      const DWA plain = determinize_parser_dwa_with_fallbacks(dwa, possible, symbols, false);
      const DWA normal = determinize_parser_dwa_with_fallbacks(dwa, possible, symbols, true);
      DWA fixed;
      {
        ScopedEnv min("QUENLOR_FALLBACK_FIXED_SINGLETON_MIN_STATES", "0");
        ScopedEnv frontier("QUENLOR_FALLBACK_PARALLEL_MIN_FRONTIER", "2");
        ScopedEnv wave("QUENLOR_FALLBACK_PARALLEL_WAVE", "3");
        fixed = determinize_parser_dwa_with_fallbacks(dwa, possible, symbols, true);
      }
      ASSERT_FALSE(*weighted_automata::find_difference(plain, normal)) << "round " << c.round;
      ASSERT_FALSE(*weighted_automata::find_difference(plain, fixed)) << "round " << c.round;
      EXPECT_EQ(fixed.start_state, dwa.start_state);
      check(normal, false, "fallback");
      check(fixed, false, "fixed fallback");
      if (HasFatalFailure()) return;
    }
  });
}

TEST(ParserDwa, Reproducible) {
  tbb::task_arena(4).execute([&] {
    for (const Case& c : corpus()) {
      ScopedEnv defer("QUENLOR_PARSER_SUPPORT_DEFER_EDGE_UNIONS", "1");
      ScopedEnv subsets("QUENLOR_PARSER_SUPPORT_NORMALIZE_SUBSETS", "1");
      ASSERT_TRUE(same_dwa(build(c, true), build(c, true))) << "round " << c.round;
    }
  });
}

TEST(ParserDwa, StateLimit) {
  const Case* big = nullptr;
  for (const Case& c : corpus()) {
    if (c.resolved.states().size() > 8 && (!big || c.resolved.states().size() > big->resolved.states().size())) {
      big = &c;
    }
  }
  ASSERT_NE(big, nullptr);
  ScopedEnv limit(kParserDwaMaxStatesVariable, "2");
  EXPECT_THROW(determinize_with_supports_mode(big->resolved, big->table.num_states, false, false, false),
               CompilationResourceLimit);
}

std::size_t transition_count(const DWA& d) {
  std::size_t n = 0;
  for (const auto& s : d.states) n += s.transitions.view().size();
  return n;
}

// Both determinizations stop one transition over the bound and pass at it, on
// every road that builds their rows (eager, deferred, waves; serial and
// parallel fallback rows).
TEST(ParserDwa, TransitionLimit) {
  auto expect_bound = [](std::size_t at, auto build) {
    {
      ScopedEnv limit(kParserDwaMaxTransitionsVariable, std::to_string(at - 1));
      try {
        build();
        ADD_FAILURE() << "no refusal one below " << at;
      } catch (const CompilationResourceLimit& e) {
        EXPECT_NE(std::string(e.what()).find("transitions (QUENLOR_PARSER_DWA_MAX_TRANSITIONS)"), std::string::npos)
            << e.what();
      }
    }
    ScopedEnv limit(kParserDwaMaxTransitionsVariable, std::to_string(at));
    build();
  };
  tbb::task_arena(4).execute([&] {
    for (const Case& c : corpus()) {
      if (c.resolved.states().size() < 8) continue;
      const std::uint32_t symbols = c.table.num_states;
      auto eager = determinize_with_supports_mode(c.resolved, symbols, false, false, false);
      const std::size_t built = transition_count(eager.dwa);
      if (built < 2) continue;
      expect_bound(built, [&] { determinize_with_supports_mode(c.resolved, symbols, false, false, false); });
      expect_bound(built, [&] { determinize_with_supports_mode(c.resolved, symbols, true, false, false); });
      {
        ScopedEnv on("QUENLOR_PARSER_SUPPORT_PARALLEL_MIN_NWA_STATES", "0");
        ScopedEnv frontier("QUENLOR_PARSER_SUPPORT_PARALLEL_MIN_FRONTIER", "2");
        expect_bound(built, [&] { determinize_with_supports_mode(c.resolved, symbols, true, true, false); });
      }
      DWA& dwa = eager.dwa;
      const auto possible = build_possible_outgoing_ids_by_state(c.resolved, eager.supports, symbols);
      optimize_parser_dwa_defaults_mode(dwa, possible, symbols, true);
      subtract_final_weights_from_outgoing_dwa_impl(dwa, true);
      for (bool normalize : {false, true}) {
        const std::size_t out = transition_count(determinize_parser_dwa_with_fallbacks(dwa, possible, symbols, normalize));
        if (out < 2) continue;
        expect_bound(out, [&] { determinize_parser_dwa_with_fallbacks(dwa, possible, symbols, normalize); });
      }
      ScopedEnv min("QUENLOR_FALLBACK_FIXED_SINGLETON_MIN_STATES", "0");
      ScopedEnv frontier("QUENLOR_FALLBACK_PARALLEL_MIN_FRONTIER", "2");
      ScopedEnv wave("QUENLOR_FALLBACK_PARALLEL_WAVE", "3");
      const std::size_t fixed = transition_count(determinize_parser_dwa_with_fallbacks(dwa, possible, symbols, true));
      if (fixed >= 2) expect_bound(fixed, [&] { determinize_parser_dwa_with_fallbacks(dwa, possible, symbols, true); });
      if (HasFailure()) return;
    }
  });
}

// ---- Single stages on small fixtures ---------------------------------------------

NWA nwa_of(std::vector<std::vector<std::int32_t>> labels_per_state) {
  std::vector<weighted_automata::NWAState> states(labels_per_state.size() + 1);
  for (std::size_t s = 0; s < labels_per_state.size(); ++s) {
    for (std::int32_t l : labels_per_state[s]) {
      states[s].transitions[l].push_back({static_cast<std::uint32_t>(labels_per_state.size()), Weight::all()});
    }
  }
  return NWA(std::move(states), {0});
}

TEST(ParserDwa, PossibleOutgoingIds) {
  // States: 0 {5, 2, default}, 1 {5, 2}, 2 {1}, 3 {0, 2}, 4 PUSH only, 5 {} (the shared target).
  const NWA nwa = nwa_of({{5, 2, kDefault}, {5, 2}, {1}, {0, 2}, {-3}});
  const PossibleOutgoingIds all = PossibleOutgoingIds::all(), empty = PossibleOutgoingIds::empty();
  const struct {
    std::vector<std::uint32_t> support;
    std::uint32_t n;
    PossibleOutgoingIds want;
  } cases[] = {
      {{0}, 3, all},
      {{1}, 8, {Kind::kSet, {2, 5}}},
      {{2, 3}, 3, all},
      {{2}, 3, {Kind::kSet, {1}}},
      {{3}, 3, {Kind::kSet, {0, 2}}},
      {{}, 3, empty},
      {{4}, 3, empty},
      {{5}, 3, empty},
      {{9}, 3, empty},
      {{4, 5, 9}, 3, empty},
      {{1, 4}, 3, {Kind::kSet, {2}}},
      {{1, 2}, 3, {Kind::kSet, {1, 2}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(build_possible_outgoing_ids_by_state(nwa, {c.support}, c.n)[0], c.want)
        << ::testing::PrintToString(c.support) << " n=" << c.n;
  }
}

Weight A() { return W(0, 0, 9); }
Weight B() { return W(0, 10, 19); }
Weight C() { return W(0, 20, 29); }

TEST(ParserDwa, DefaultEdges) {
  const PossibleOutgoingIds set35{Kind::kSet, {3, 5}};
  {  // {a, b} and {b, c} to one target: default {b}, explicit {a} and {c}.
    DWA d;
    d.add_state();
    d.add_transition(0, 3, 1, A().union_with(B()));
    d.add_transition(0, 5, 1, B().union_with(C()));
    optimize_parser_dwa_defaults_mode(d, {set35}, 8, true);
    const auto& row = d.states[0].transitions.view();
    ASSERT_EQ(row.size(), 3u);
    EXPECT_EQ(row.at(kDefault), (DwaArc{1, B()}));
    EXPECT_EQ(row.at(3), (DwaArc{1, A()}));
    EXPECT_EQ(row.at(5), (DwaArc{1, C()}));
  }
  {  // Equal weights leave the default alone; a one-id state or a partial row stays.
    for (const auto& [possible, labels, edges_left] :
         std::vector<std::tuple<PossibleOutgoingIds, std::vector<std::int32_t>, std::size_t>>{
             {set35, {3, 5}, 1}, {PossibleOutgoingIds::all(), {0, 1, 2}, 1}, {set35, {3}, 1},
             {{Kind::kSet, {3}}, {3}, 1}, {PossibleOutgoingIds::all(), {0, 1}, 2}}) {
      DWA d;
      d.add_state();
      for (std::int32_t l : labels) d.add_transition(0, l, 1, A());
      optimize_parser_dwa_defaults_mode(d, {possible}, 3 + 5 * (possible.kind == Kind::kSet), true);
      const auto& row = d.states[0].transitions.view();
      EXPECT_EQ(row.size(), edges_left) << ::testing::PrintToString(labels);
      if (labels.size() > 1 && edges_left == 1) EXPECT_EQ(row.at(kDefault), (DwaArc{1, A()}));
    }
  }
  {  // A default to another target stays the only default.
    DWA d;
    d.add_state();
    d.add_state();
    d.add_transition(0, 3, 1, A());
    d.add_transition(0, 5, 1, A());
    d.add_transition(0, kDefault, 2, B());
    optimize_parser_dwa_defaults_mode(d, {set35}, 8, true);
    EXPECT_EQ(d.states[0].transitions.view().at(kDefault), (DwaArc{2, B()}));
    EXPECT_EQ(d.states[0].transitions.view().size(), 3u);
  }
  for (bool hoist : {false, true}) {  // Finals reached by a default move into the source.
    DWA d;
    d.add_state();
    d.add_transition(0, kDefault, 1, A().union_with(B()));
    d.add_transition(0, 4, 1, C());
    d.set_final_weight(1, B());
    optimize_parser_dwa_defaults_mode(d, {}, 8, hoist);
    if (hoist) {
      EXPECT_EQ(d.states[0].final_weight, B());
      EXPECT_EQ(d.states[0].transitions.view().at(kDefault).weight, A());
    } else {
      EXPECT_FALSE(d.states[0].final_weight.has_value());
      EXPECT_EQ(d.states[0].transitions.view().at(kDefault).weight, A().union_with(B()));
    }
  }
  {  // A full default keeps its weight (full minus a part stays full) and the pass ends.
    DWA d;
    d.add_state();
    d.add_transition(0, kDefault, 1, Weight::all());
    d.set_final_weight(1, B());
    optimize_parser_dwa_defaults_mode(d, {}, 8, true);
    EXPECT_EQ(d.states[0].final_weight, B());
    EXPECT_EQ(d.states[0].transitions.view().at(kDefault).weight, Weight::all());
  }
}

TEST(ParserDwa, FinalSubtraction) {
  // A chain of n states, each final on B with edges {a, b} and {b}: every
  // road gives {a} and no second edge.
  auto chain = [](std::uint32_t n, const Weight& final_weight) {
    DWA d;
    for (std::uint32_t i = 1; i < n; ++i) d.add_state();
    for (std::uint32_t i = 0; i + 1 < n; ++i) {
      d.add_transition(i, 1, i + 1, A().union_with(B()));
      d.add_transition(i, 2, i + 1, B());
      d.set_final_weight(i, final_weight);
    }
    return d;
  };
  ScopedEnv no_threshold("QUENLOR_FINAL_SUBTRACTION_GLOBAL_CACHE_MIN_STATES", std::nullopt);
  const DWA reference = [&] {
    DWA d = chain(16384, B());
    subtract_final_weights_from_outgoing_dwa_impl(d, false);
    return d;
  }();
  EXPECT_EQ(reference.states[7].transitions.view().size(), 1u);
  EXPECT_EQ(reference.states[7].transitions.view().at(1).weight, A());
  tbb::task_arena(4).execute([&] {
    for (std::uint32_t n : {16384u, 16383u}) {  // global pair road, per-chunk road
      DWA d = chain(n, B());
      subtract_final_weights_from_outgoing_dwa_impl(d, true);
      for (std::uint32_t i = 0; i + 1 < n; ++i) ASSERT_EQ(d.states[i], reference.states[i]) << n << " " << i;
      subtract_final_weights_from_outgoing_dwa_impl(d, true);  // a second run changes nothing
      EXPECT_EQ(d.states[5], reference.states[5]);
    }
  });
  DWA full = chain(4, Weight::all());
  subtract_final_weights_from_outgoing_dwa_impl(full, false);
  EXPECT_EQ(full.num_transitions(), 0u);
  DWA empty = chain(4, Weight::empty());
  subtract_final_weights_from_outgoing_dwa_impl(empty, false);
  EXPECT_EQ(empty.num_transitions(), 6u);
}

TEST(ParserDwa, CollapseAndTrim) {
  {  // Old 0, 2, 5 survive as 0, 1, 2; empty edges are neither followed nor kept.
    DWA d;
    for (int i = 0; i < 5; ++i) d.add_state();
    d.add_transition(0, 1, 2, A());
    d.add_transition(0, 2, 3, Weight::empty());
    d.add_transition(2, 1, 5, A());
    d.add_transition(2, 2, 3, Weight::empty());
    d.add_transition(4, 1, 1, A());
    d.set_final_weight(5, B());
    d.start_state = 0;
    trim_unreachable_dwa(d);
    ASSERT_EQ(d.states.size(), 3u);
    EXPECT_EQ(d.states[0].transitions.view().size(), 1u);
    EXPECT_EQ(d.states[0].transitions.view().at(1), (DwaArc{1, A()}));
    EXPECT_EQ(d.states[1].transitions.view().at(1), (DwaArc{2, A()}));
    EXPECT_EQ(d.states[2].final_weight, B());
  }
  {  // Two leaves F1, F2 reached by w1, w2 become one sink reached by w1 & F1, w2 & F2.
    DWA d;
    d.add_state();
    d.add_state();
    d.add_transition(0, 1, 1, A().union_with(B()));
    d.add_transition(0, 2, 2, B().union_with(C()));
    d.add_transition(0, 3, 2, A());  // disjoint from F2: removed, still touched
    d.set_final_weight(1, A());
    d.set_final_weight(2, C());
    EXPECT_EQ(collapse_final_leaf_targets(d), 3u);
    ASSERT_EQ(d.states.size(), 4u);
    EXPECT_EQ(d.states[3].final_weight, Weight::all());
    const auto& row = d.states[0].transitions.view();
    EXPECT_EQ(row.size(), 2u);
    EXPECT_EQ(row.at(1), (DwaArc{3, A()}));
    EXPECT_EQ(row.at(2), (DwaArc{3, C()}));
    trim_unreachable_dwa(d);
    EXPECT_EQ(d.states.size(), 2u);
  }
  {  // No final leaf, or one no edge reaches: unchanged.
    DWA d;
    d.add_state();
    d.add_transition(0, 1, 1, A());
    d.add_transition(1, 1, 0, A());
    DWA copy = d;
    EXPECT_EQ(collapse_final_leaf_targets(d), 0u);
    EXPECT_TRUE(same_dwa(d, copy));
    DWA lone;
    lone.set_final_weight(0, A());
    EXPECT_EQ(collapse_final_leaf_targets(lone), 0u);
    EXPECT_EQ(lone.states.size(), 1u);
  }
}

TEST(ParserDwa, FallbackDefaults) {
  // Input 0: default -> 1 {a, b}, symbol 2 -> 2 {b}; 1 and 2 final.
  // Symbol 2 must also see the default's pairs; symbol 0 (possible) too.
  DWA d;
  d.add_state();
  d.add_state();
  d.add_transition(0, kDefault, 1, A().union_with(B()));
  d.add_transition(0, 2, 2, B());
  d.set_final_weight(1, Weight::all());
  d.set_final_weight(2, Weight::all());
  for (const auto& [possible, explicit_symbols] :
       std::vector<std::pair<std::vector<PossibleOutgoingIds>, std::size_t>>{
           {{}, 1}, {{{Kind::kSet, {0, 2}}}, 2}, {{PossibleOutgoingIds::all()}, 1}}) {
    for (bool normalize : {false, true}) {
      const DWA out = determinize_parser_dwa_with_fallbacks(d, possible, 4, normalize);
      const auto& row = out.states[out.start_state].transitions.view();
      EXPECT_EQ(row.size(), explicit_symbols + 1);
      EXPECT_EQ(read_stack(out, {2}, false), A().union_with(B()));
      EXPECT_EQ(read_stack(out, {3}, false), A().union_with(B()));
      EXPECT_EQ(read_stack(out, {0}, false), A().union_with(B()));
    }
  }
  DWA lone;
  lone.set_final_weight(0, C());
  const DWA out = determinize_parser_dwa_with_fallbacks(lone, {}, 4, true);
  ASSERT_EQ(out.states.size(), 1u);
  EXPECT_EQ(out.states[0].final_weight, C());
}

// Random acyclic DWAs over 4 symbols whose default edges apply on top,
// with every symbol possible everywhere: default edges without hoisting,
// final subtraction and the fallback determinization keep every stack's
// answer exactly.
TEST(ParserDwa, RandomDefaultRowsAgainstBruteForce) {
  std::mt19937 rng(72);
  const std::vector<Weight> pool = {A(), B(), C(), A().union_with(B()), B().union_with(C()), Weight::all()};
  std::vector<Stack> stacks = {{}};
  for (std::size_t i = 0; i < stacks.size() && stacks[i].size() < 4; ++i) {
    for (std::uint32_t x = 0; x < 4; ++x) {
      Stack longer = stacks[i];
      longer.push_back(x);
      stacks.push_back(std::move(longer));
    }
  }
  for (int round = 0; round < 300; ++round) {
    const std::uint32_t n = 2 + rng() % 6;
    DWA d;
    for (std::uint32_t i = 1; i < n; ++i) d.add_state();
    for (std::uint32_t s = 0; s < n; ++s) {
      if (rng() % 3 == 0) d.set_final_weight(s, pool[rng() % pool.size()]);
      if (s + 1 == n) continue;
      const std::uint32_t common = s + 1 + rng() % (n - s - 1);  // rows often share one target
      for (std::int32_t label : {0, 1, 2, 3, kDefault}) {
        if (rng() % 3 == 0) continue;
        const std::uint32_t t = rng() % 2 ? common : s + 1 + rng() % (n - s - 1);
        d.add_transition(s, label, t, pool[rng() % pool.size()]);
      }
    }
    std::vector<Weight> expected;
    for (const Stack& stack : stacks) expected.push_back(read_stack(d, stack, true));
    const std::vector<PossibleOutgoingIds> possible(n, PossibleOutgoingIds::all());
    DWA rewritten = d;
    optimize_parser_dwa_defaults_mode(rewritten, possible, 4, false);
    subtract_final_weights_from_outgoing_dwa_impl(rewritten, false);
    for (const auto& [normalize, fixed] : {std::pair(false, false), std::pair(true, false), std::pair(true, true)}) {
      ScopedEnv min("QUENLOR_FALLBACK_FIXED_SINGLETON_MIN_STATES", fixed ? "0" : "16384");
      ScopedEnv frontier("QUENLOR_FALLBACK_PARALLEL_MIN_FRONTIER", "2");  // row waves with fixed ids
      for (const DWA* input : {&d, &rewritten}) {
        const DWA out = determinize_parser_dwa_with_fallbacks(*input, possible, 4, normalize);
        for (std::size_t i = 0; i < stacks.size(); ++i) {
          if (input == &rewritten) {
            ASSERT_EQ(read_stack(*input, stacks[i], true), expected[i]) << "round " << round;
          }
          ASSERT_EQ(read_stack(out, stacks[i], false), expected[i])
              << "round " << round << " normalize " << normalize << " fixed " << fixed << " rewritten "
              << (input == &rewritten) << " stack " << stack_text(stacks[i]);
        }
      }
    }
  }
}

TEST(ParserDwa, GuaranteedReads) {
  DWA d;
  for (int i = 0; i < 3; ++i) d.add_state();
  d.add_transition(0, 3, 1, A());
  d.add_transition(0, 7, 2, B());
  d.add_transition(0, 5, 2, C());   // not within its certificate
  d.add_transition(0, 9, 2, A());   // at the symbol count
  d.add_transition(0, -4, 2, A());  // PUSH label
  std::vector<Weight> certificates(10, A().union_with(B()));
  certificates[5] = A();
  EXPECT_EQ(rewrite_guaranteed_reads(d, 9, certificates), 2u);
  ASSERT_EQ(d.states.size(), 5u);
  const auto& row = d.states[0].transitions.view();
  EXPECT_EQ(row.at(3), (DwaArc{4, A()}));
  EXPECT_EQ(row.at(7), (DwaArc{4, B()}));
  EXPECT_EQ(row.at(5).target, 2u);
  EXPECT_EQ(row.at(9).target, 2u);
  EXPECT_EQ(row.at(-4).target, 2u);
  EXPECT_EQ(d.states[4].final_weight, A().union_with(B()));
  EXPECT_EQ(rewrite_guaranteed_reads(d, 9, std::vector<Weight>(10, Weight::empty())), 0u);
}

TEST(ParserDwa, DriverProfileLines) {
  ScopedEnv profile("QUENLOR_PROFILE_COMPILE", "1");
  // A family whose NWA has no productive start: one empty state, short line.
  bool seen_empty = false;
  for (const Case& c : corpus()) {
    if (!c.resolved.states().empty()) continue;
    seen_empty = true;
    ::testing::internal::CaptureStderr();
    const DWA dwa = build(c, true);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(dwa.states.size(), 1u);
    EXPECT_EQ(dwa.num_transitions(), 0u);
    EXPECT_FALSE(dwa.states[0].final_weight.has_value());
    EXPECT_TRUE(test_support::contains_all(err, {"parser_nwa_built=false", "minimize_skipped=false"}));
    break;
  }
  EXPECT_TRUE(seen_empty);
  for (const Case& c : corpus()) {
    if (c.resolved.states().empty()) continue;
    ::testing::internal::CaptureStderr();
    build(c, false);
    const std::string err = ::testing::internal::GetCapturedStderr();
    for (const char* key : {"parser_nwa_states=", "guaranteed_read_rewrites=0 ", "minimize_skipped=true",
                            "support_determinize_ms=", "fallback_determinize_ms=", "total_ms="}) {
      EXPECT_NE(err.find(key), std::string::npos) << key << " in " << err;
    }
    break;
  }
}

TEST(ParserDwa, Switches) {
  const std::optional<std::string> unset;
  for (const auto& [value, skip] : std::vector<std::pair<std::optional<std::string>, bool>>{
           {unset, true}, {"no", true}, {"off", true}, {"0", false}, {" false ", false}, {"FALSE", false}, {"", false}}) {
    ScopedEnv e("QUENLOR_SKIP_PARSER_DWA_MINIMIZE", value);
    EXPECT_EQ(Settings::read().should_skip_parser_dwa_minimization, skip) << value.value_or("<unset>");
  }
  for (const auto& [value, on] : std::vector<std::pair<std::optional<std::string>, bool>>{
           {unset, true}, {"yes", true}, {"on", true}, {"2", true}, {"", false}, {"  ", false}, {"0", false},
           {"No", false}, {"OFF", false}, {" false ", false}}) {
    ScopedEnv e("QUENLOR_BOUNDARY_POSSIBLE_SET_CACHE", value);
    EXPECT_EQ(finite_programs::Settings::read().possible_set_cache_enabled, on) << value.value_or("<unset>");
  }
  {
    ScopedEnv e("QUENLOR_PARSER_FINAL_PARALLEL_MIN_SIGNATURES", unset);
    EXPECT_EQ(Settings::read().parser_final_parallel_min_signatures(8), 128u);
    EXPECT_EQ(Settings::read().parser_final_parallel_min_signatures(40), 160u);
    EXPECT_EQ(Settings::read().parser_final_parallel_min_signatures(64), 192u);
  }
  for (const auto& [value, want] : std::vector<std::pair<std::string, std::uint64_t>>{
           {"+64", 64}, {"-1", 512}, {"", 512}, {"x", 512}}) {
    ScopedEnv e("QUENLOR_PARSER_FINAL_PARALLEL_MIN_COMPONENTS", value);
    EXPECT_EQ(Settings::read().parser_final_parallel_min_components, want) << value;
  }
  // The resolution's fill asks the switch by the template stage's rule.
  for (const auto& [value, off] : std::vector<std::pair<std::optional<std::string>, bool>>{
           {unset, false}, {"1", true}, {"nope", true}, {" off ", false}, {"", false}, {"No", false}}) {
    ScopedEnv e("QUENLOR_DISABLE_MACRO_PARALLELISM", value);
    EXPECT_EQ(Settings::read().resolve.macro_parallelism_disabled, off) << value.value_or("<unset>");
    EXPECT_EQ(templates::Settings::read().macro_parallelism_disabled, off) << value.value_or("<unset>");
  }
  {
    ScopedEnv e("QUENLOR_PARSER_SUPPORT_DEFER_EDGE_UNIONS", "1");
    const Settings settings = Settings::read();
    tbb::task_arena(1).execute([&] { EXPECT_FALSE(parser_support_defer_edge_unions_enabled(100000, settings)); });
    tbb::task_arena(2).execute([&] { EXPECT_TRUE(parser_support_defer_edge_unions_enabled(1, settings)); });
  }
}


// ---- Profile lines --------------------------------------------------------------

// The key names of the first line tagged `tag`, space separated, or "absent".
std::string keys_of(const std::string& err, const std::string& tag) {
  const std::size_t at = err.find("[quenlor/profile][" + tag + "]");
  if (at == std::string::npos) return "absent";
  const std::string line = err.substr(at, err.find('\n', at) - at);
  std::string keys;
  for (std::size_t eq = line.find('='); eq != std::string::npos; eq = line.find('=', eq + 1)) {
    const std::size_t start = line.rfind(' ', eq) + 1;
    keys += (keys.empty() ? "" : " ") + line.substr(start, eq - start);
  }
  return keys;
}

const char kSupportFastKeys[] =
    "nwa_states dwa_states waves wave_states component_refs component_rows component_row_edges "
    "component_cache_entries labels label_contribs singleton_no_epsilon closure_hits parallel_closure_hits "
    "closure_misses subset_hits parallel_subset_hits subset_misses component_key_ms component_compute_ms "
    "state_aggregate_ms serial_scan_ms label_process_ms deferred_union_ms transition_materialize_ms final_weights_ms";
const char kFinalGroupKeys[] = "signatures total_components unique_components intern_ms";
const char kFallbackFastKeys[] = "input_states output_states output_transitions parallel_waves parallel_rows total_ms";
const char kDetailKeys[] =
    "name states_processed outgoing_transitions_scanned intersection_calls nonempty_intersections "
    "target_contribution_pushes target_contribution_merges target_contrib_len_before_sum "
    "target_contrib_len_after_sum target_contrib_len_before_max target_contrib_len_after_max "
    "subset_key_constructions subset_intern_hits subset_intern_misses closure_cache_hits closure_cache_misses "
    "intersection_scan_ms label_processing_ms final_weight_states final_weight_entries final_weight_entries_max "
    "final_weight_signature_distinct final_weight_signature_hit_potential fallback_labels_expanded "
    "fallback_contrib_entries_duplicated";
const char kFineKeys[] =
    "name labels_processed label_contribs_sum label_contribs_max contribution_sort_ms edge_weight_union_ms "
    "closure_key_ms closure_lookup_ms local_epsilon_closure_miss_ms post_closure_subset_key_ms "
    "subset_map_lookup_ms add_transition_ms final_grouping_ms final_path_union_ms final_intersection_ms "
    "final_output_union_ms union_cache_hits union_cache_misses union_cache_key_len_sum union_cache_key_len_max "
    "union_cache_ms";
const char kComponentsKeys[] =
    "component_entries unique_component_pairs pair_reuse unique_component_transition_scans actual_transition_scans";
const char kSubtractionKeys[] =
    "states states_with_final calls unique_pairs pair_reuse unique_final_weights unique_edge_weights";

// The number after `key=` on the first line tagged `tag`.
double value_of(const std::string& err, const std::string& tag, const std::string& key) {
  const std::size_t at = err.find("[quenlor/profile][" + tag + "]");
  const std::size_t k = err.find(" " + key + "=", at);
  if (at == std::string::npos || k == std::string::npos || k > err.find('\n', at)) return -1;
  return std::stod(err.substr(k + key.size() + 2));
}

// Each line appears under its switch only, with its keys; the detail
// profile replaces the fast lines and turns waves off.
TEST(ParserDwa, ProfileLinesUnderTheirSwitches) {
  const Case* c = nullptr;
  for (const Case& k : corpus()) {
    std::size_t finals = 0;
    for (const auto& s : k.resolved.states()) finals += s.final_weight.has_value();
    if (finals > 0 && k.resolved.states().size() > 20 &&
        (c == nullptr || k.resolved.states().size() > c->resolved.states().size())) {
      c = &k;
    }
  }
  ASSERT_NE(c, nullptr);
  const std::string absent = "absent";
  const struct {
    const char* name;
    std::vector<std::pair<const char*, const char*>> env;
    std::map<std::string, std::string> keys;  // tag -> its keys, or "absent"
  } cases[] = {
      {"nothing",
       {},
       {{"parser_support_fast", absent}, {"parser_final_group_intern", absent}, {"fallback_fast", absent},
        {"parser_dwa_determinize_detail", absent}, {"final_subtraction_detail", absent}}},
      {"compile profile",
       {{"QUENLOR_PROFILE_COMPILE", "1"}},
       {{"parser_support_fast", kSupportFastKeys}, {"parser_final_group_intern", kFinalGroupKeys},
        {"fallback_fast", kFallbackFastKeys}, {"parser_dwa_determinize_detail", absent},
        {"parser_support_components", absent}, {"final_subtraction_detail", absent}}},
      {"summary profile with waves",
       {{"QUENLOR_PROFILE_COMPILE_SUMMARY", ""},
        {"QUENLOR_PARSER_SUPPORT_PARALLEL_MIN_NWA_STATES", "0"},
        {"QUENLOR_PARSER_SUPPORT_PARALLEL_MIN_FRONTIER", "2"},
        {"QUENLOR_PARSER_SUPPORT_COMPONENT_CACHE_MIN_NWA_STATES", "0"}},
       {{"parser_support_fast", kSupportFastKeys}, {"fallback_fast", kFallbackFastKeys}}},
      {"detail and compile profile",
       {{"QUENLOR_PROFILE_COMPILE", "1"},
        {"QUENLOR_PROFILE_PARSER_DWA_DETERMINIZE_DETAIL", " YES "},
        {"QUENLOR_PARSER_SUPPORT_PARALLEL_MIN_NWA_STATES", "0"},
        {"QUENLOR_PARSER_SUPPORT_COMPONENT_CACHE_MIN_NWA_STATES", "0"}},
       {{"parser_support_fast", absent}, {"fallback_fast", absent}, {"parser_final_group_intern", kFinalGroupKeys},
        {"parser_dwa_determinize_detail", kDetailKeys}, {"parser_dwa_determinize_fine", kFineKeys},
        {"parser_support_components", kComponentsKeys}}},
      {"detail needs a true word",
       {{"QUENLOR_PROFILE_PARSER_DWA_DETERMINIZE_DETAIL", "2"}},
       {{"parser_dwa_determinize_detail", absent}}},
      {"detail needs a true word (2)",
       {{"QUENLOR_PROFILE_PARSER_DWA_DETERMINIZE_DETAIL", "enabled"}},
       {{"parser_dwa_determinize_detail", absent}}},
      {"subtraction detail",
       {{"QUENLOR_PROFILE_FINAL_SUBTRACTION_DETAIL", ""}},
       {{"final_subtraction_detail", kSubtractionKeys}, {"parser_support_fast", absent}}},
  };
  for (const auto& k : cases) {
    test_support::ScopedEnvs env;
    for (const auto& [name, value] : k.env) env.set(name, value);
    std::string err;
    tbb::task_arena(4).execute([&] {
      ::testing::internal::CaptureStderr();
      build(*c, true);
      err = ::testing::internal::GetCapturedStderr();
    });
    for (const auto& [tag, keys] : k.keys) EXPECT_EQ(keys_of(err, tag), keys) << k.name << ": " << tag << "\n" << err;
    if (keys_of(err, "parser_support_fast") != absent) {
      // Every state but the start is an interning miss; waves only on their road.
      EXPECT_EQ(value_of(err, "parser_support_fast", "subset_misses") + 1,
                value_of(err, "parser_support_fast", "dwa_states"))
          << err;
      EXPECT_EQ(value_of(err, "parser_support_fast", "nwa_states"), c->resolved.states().size());
      const bool waves = value_of(err, "parser_support_fast", "waves") > 0;
      EXPECT_EQ(waves, std::string(k.name) == "summary profile with waves") << k.name;
      if (waves) EXPECT_GT(value_of(err, "parser_support_fast", "component_rows"), 0) << err;
    }
    if (keys_of(err, "parser_dwa_determinize_detail") != absent) {
      EXPECT_TRUE(test_support::contains_all(err, {
          "parser_dwa_determinize_detail] name=support ",
          "parser_dwa_determinize_fine] name=fallback "}));
      EXPECT_GT(value_of(err, "parser_dwa_determinize_detail", "states_processed"), 0) << err;
      EXPECT_EQ(value_of(err, "parser_dwa_determinize_detail", "outgoing_transitions_scanned"),
                value_of(err, "parser_support_components", "actual_transition_scans"));
    }
  }
}

TEST(ParserDwa, FinalSubtractionDetailCounts) {
  const Weight ab = A().union_with(B()), b = B();
  DWA d;
  d.add_state();
  d.add_state();
  d.add_transition(0, 1, 1, ab);
  d.add_transition(0, 2, 1, b);
  d.add_transition(1, 1, 2, ab);
  d.add_transition(2, 1, 0, A());
  d.set_final_weight(0, b);
  d.set_final_weight(1, b);
  ScopedEnv on("QUENLOR_PROFILE_FINAL_SUBTRACTION_DETAIL", "0");  // presence
  ::testing::internal::CaptureStderr();
  subtract_final_weights_from_outgoing_dwa_impl(d, false);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[quenlor/profile][final_subtraction_detail] states=3 states_with_final=2 calls=3 unique_pairs=2 "
            "pair_reuse=1 unique_final_weights=1 unique_edge_weights=2\n");
  EXPECT_EQ(d.num_transitions(), 3u);  // the b edge goes, the {a, b} edges keep a
}

// ---- Caches and threads -------------------------------------------------------------

// The per-state slots (closures, dense singletons) of an NWA spanning many
// slot pages, the far ones reached only late: the same DWA and supports as
// the hashed closure and singletons.
TEST(ParserDwa, PagedSlotsOfALargeNwa) {
  // A labelled chain with forks and epsilon jumps a page or more ahead:
  // supports stay small while the walk crosses every page.
  weighted_automata::NWA nwa;
  constexpr std::uint32_t kStates = 3000;
  for (std::uint32_t s = 0; s < kStates; ++s) nwa.add_state();
  const Weight wide = W(0, 0, 39), narrow = W(0, 0, 20);
  for (std::uint32_t s = 0; s + 2 < kStates; ++s) {
    const auto label = static_cast<std::int32_t>(s % 4);
    nwa.add_transition(s, label, s + 1, s % 7 == 0 ? narrow : wide);
    if (s % 3 == 0) nwa.add_transition(s, label, s + 2, narrow);
    if (s % 50 == 0 && s + 250 < kStates) nwa.add_epsilon(s, s + 250, wide);
    if (s % 11 == 0) nwa.set_final_weight(s, narrow);
  }
  nwa.set_final_weight(kStates - 1, wide);
  nwa.set_start_states({0});
  const auto reference = [&] {
    ScopedEnv map("QUENLOR_DISABLE_FLAT_CANONICAL_EPSILON_CLOSURE", "1");
    ScopedEnv hashed("QUENLOR_DISABLE_PARSER_SINGLETON_DENSE_CACHE", "1");
    return determinize_with_supports_mode(nwa, 8, false, false, false);
  }();
  ASSERT_GT(reference.dwa.states.size(), 100u);
  for (const char* dense_min : {"0", "100000"}) {
    ScopedEnv dense("QUENLOR_PARSER_SINGLETON_DENSE_MIN_NWA_STATES", dense_min);
    const auto got = determinize_with_supports_mode(nwa, 8, false, false, false);
    EXPECT_TRUE(same_dwa(got.dwa, reference.dwa)) << "dense from " << dense_min;
    EXPECT_EQ(got.supports, reference.supports) << "dense from " << dense_min;
  }
}

// The component cache, the dense singleton slots, the epsilon-closure forms
// and the union-key order only share work: same DWA, state numbers and
// supports, in every mode, with and without waves.
TEST(ParserDwa, CachesLeaveTheDwaUnchanged) {
  const std::vector<std::vector<std::pair<const char*, const char*>>> variants = {
      {{"QUENLOR_PARSER_SUPPORT_COMPONENT_CACHE_MIN_NWA_STATES", "0"}},
      {{"QUENLOR_PARSER_SINGLETON_DENSE_MIN_NWA_STATES", "0"}},
      {{"QUENLOR_PARSER_SUPPORT_COMPONENT_CACHE_MIN_NWA_STATES", "+0"},
       {"QUENLOR_PARSER_SINGLETON_DENSE_MIN_NWA_STATES", "0"},
       {"QUENLOR_DISABLE_PARSER_EPSILON_CLOSURE_WEIGHT_CACHE", "1"},
       {"QUENLOR_DISABLE_FLAT_CANONICAL_EPSILON_CLOSURE", "no"},
       {"QUENLOR_DISABLE_ORDERED_UNION_CACHE_KEY", "1"}},
  };
  struct Road {
    const char* name;
    int threads;
    bool waves;
  };
  std::size_t checked = 0;
  for (const Road& road : {Road{"serial", 1, false}, Road{"waves", 4, true}}) {
    test_support::ScopedEnvs wave_switches;
    if (road.waves) {
      wave_switches.set("QUENLOR_PARSER_SUPPORT_PARALLEL_MIN_NWA_STATES", "0");
      wave_switches.set("QUENLOR_PARSER_SUPPORT_PARALLEL_MIN_FRONTIER", "2");
      wave_switches.set("QUENLOR_PARSER_SUPPORT_PARALLEL_WAVE", "3");
    }
    tbb::task_arena(road.threads).execute([&] {
      for (const Case& c : corpus()) {
        if (c.resolved.states().empty()) continue;
        const std::uint32_t symbols = c.table.num_states;
        for (bool defer : {false, true}) {
          for (bool singletons : {false, true}) {
            const auto base = determinize_with_supports_mode(c.resolved, symbols, defer, singletons, false);
            if (road.waves) {  // waves renumber states but keep the language
              ScopedEnv off("QUENLOR_DISABLE_PARSER_SUPPORT_PARALLEL_FRONTIER", "1");
              const auto serial = determinize_with_supports_mode(c.resolved, symbols, defer, singletons, false);
              ASSERT_FALSE(*weighted_automata::find_difference(base.dwa, serial.dwa)) << "round " << c.round;
            }
            auto compare = [&](const char* what) {
              const auto got = determinize_with_supports_mode(c.resolved, symbols, defer, singletons, false);
              ASSERT_TRUE(same_dwa(got.dwa, base.dwa)) << road.name << " " << what << " round " << c.round;
              ASSERT_EQ(got.supports, base.supports) << road.name << " " << what << " round " << c.round;
              ++checked;
            };
            for (const auto& variant : variants) {
              test_support::ScopedEnvs env;
              for (const auto& [k, v] : variant) env.set(k, v);
              compare(variant[0].first);
              if (HasFatalFailure()) return;
            }
            if (!road.waves) {
              ScopedEnv on("QUENLOR_PROFILE_PARSER_DWA_DETERMINIZE_DETAIL", "on");
              ::testing::internal::CaptureStderr();
              compare("detail profile");
              ::testing::internal::GetCapturedStderr();
              if (HasFatalFailure()) return;
            }
          }
        }
      }
    });
    if (HasFatalFailure()) return;
  }
  EXPECT_GT(checked, 1000u);
}

// Possible outgoing ids against the union of the members' labels, on a
// pool of four (parallel maps) and of one.
TEST(ParserDwa, ParallelPossibleOutgoingIdsAgainstBruteForce) {
  std::mt19937 rng(5);
  constexpr std::uint32_t n = 6;
  std::vector<std::vector<std::int32_t>> labels(300);
  for (auto& l : labels) {
    for (int k = rng() % 4; k > 0; --k) {
      const auto r = static_cast<std::int32_t>(rng() % 20);  // symbols, PUSH labels, default, out of range
      l.push_back(r < 12 ? r % static_cast<std::int32_t>(n) : r < 17 ? -1 - r : r == 17 ? kDefault : 40);
    }
  }
  const NWA nwa = nwa_of(labels);
  std::vector<std::vector<std::uint32_t>> supports(3000);
  for (auto& s : supports) {
    for (int k = rng() % 4; k > 0; --k) s.push_back(rng() % 310);  // some beyond the NWA
    std::sort(s.begin(), s.end());
    s.erase(std::unique(s.begin(), s.end()), s.end());
  }
  auto brute = [&](const std::vector<std::uint32_t>& support) {
    std::set<std::uint32_t> ids;
    for (std::uint32_t m : support) {
      if (m >= nwa.states().size()) continue;
      for (const auto& [label, edges] : nwa.states()[m].transitions) {
        if (label == kDefault) return PossibleOutgoingIds::all();
        if (label >= 0 && static_cast<std::uint32_t>(label) < n) ids.insert(label);
      }
    }
    if (ids.empty()) return PossibleOutgoingIds::empty();
    if (ids.size() == n) return PossibleOutgoingIds::all();
    return PossibleOutgoingIds{Kind::kSet, {ids.begin(), ids.end()}};
  };
  ScopedEnv min("QUENLOR_POSSIBLE_OUTGOING_PARALLEL_MIN_NWA_STATES", " +0 ");
  for (int threads : {4, 1}) {
    std::vector<PossibleOutgoingIds> got;
    tbb::task_arena(threads).execute([&] { got = build_possible_outgoing_ids_by_state(nwa, supports, n); });
    ASSERT_EQ(got.size(), supports.size());
    for (std::size_t i = 0; i < supports.size(); ++i) ASSERT_EQ(got[i], brute(supports[i])) << threads << " " << i;
  }
}

// The supports determinization (no normalization, no deferred unions) on a
// pool of `threads`.
DWA supports_dwa_on(const NWA& nwa, std::uint32_t symbols, int threads) {
  DeterminizedDwaWithSupports out;
  tbb::task_arena(threads).execute([&] { out = determinize_with_supports_mode(nwa, symbols, false, false, false); });
  return out.dwa;
}
std::optional<Weight> final_of(const Weight& w) { return w.is_empty() ? std::nullopt : std::optional<Weight>(w); }
// The final weight of the state the start's `label` leads to.
std::optional<Weight> final_after(const DWA& dwa, std::uint32_t label) {
  return dwa.states[dwa.states[0].transitions.view().at(static_cast<std::int32_t>(label)).target].final_weight;
}

// Many final records (parallel signatures, components and groups) give the
// DWA of a one-thread pool; each final is w meet F of its one member.
TEST(ParserDwa, ParallelFinalWeightsMatchOneThread) {
  constexpr std::uint32_t n = 5000;
  const Weight p[] = {A(), A().union_with(B()), B().union_with(C()), W(1, 0, 5), Weight::all()};
  const Weight f[] = {B(), A().union_with(C()), W(1, 3, 9), C()};
  std::vector<weighted_automata::NWAState> states(n + 1);
  for (std::uint32_t j = 0; j < n; ++j) {
    states[0].transitions[static_cast<std::int32_t>(j)].push_back({j + 1, p[j % 5]});
    states[j + 1].final_weight = f[j % 4];
  }
  const NWA nwa(std::move(states), {0});
  ScopedEnv validate("QUENLOR_VALIDATE_INTERNED_FINAL_GROUPS", "1");
  auto run = [&](int threads) { return supports_dwa_on(nwa, n, threads); };
  const DWA one = run(1);
  ASSERT_EQ(one.states.size(), n + 1);
  for (std::uint32_t j = 0; j < n; ++j) {
    ASSERT_EQ(final_after(one, j), final_of(p[j % 5].intersection(f[j % 4]))) << j;
  }
  {
    ScopedEnv signatures("QUENLOR_PARSER_FINAL_PARALLEL_MIN_SIGNATURES", "0");
    ScopedEnv components("QUENLOR_PARSER_FINAL_PARALLEL_MIN_COMPONENTS", "0");
    EXPECT_TRUE(same_dwa(run(4), one));
  }
  ScopedEnv serial("QUENLOR_DISABLE_PARSER_FINAL_PARALLEL_SIGNATURES", "1");
  EXPECT_TRUE(same_dwa(run(4), one));
}

// Supports of up to four final members, some of them sharing a final weight
// object or a support weight: each final is the union of w meet F over the
// members, with hundreds of groups on one thread and on the pool.
TEST(ParserDwa, FinalWeightsOfManyMembersAreTheirUnion) {
  constexpr std::uint32_t labels = 900, finals = 16;
  // Finals t and t + 4 share their F's identity.
  const Weight f[] = {B(), A().union_with(C()), W(1, 3, 9), C().union_with(W(1, 0, 2))};
  std::vector<Weight> p;
  for (std::uint32_t k = 0; k < 40; ++k) p.push_back(W(k % 2, k % 20, 20 + k % 13).union_with(W(1, 30 - k % 7, 39)));
  std::vector<weighted_automata::NWAState> states(1 + finals);
  std::vector<Weight> want(labels, Weight::empty());
  std::mt19937 rng(7);
  for (std::uint32_t j = 0; j < labels; ++j) {
    // Two edges may meet at one final: their weights unite first.
    std::map<std::uint32_t, Weight> into;
    for (std::uint32_t i = 0; i <= j % 4; ++i) {
      const std::uint32_t t = 1 + rng() % finals;
      const Weight& w = p[rng() % p.size()];
      states[0].transitions[static_cast<std::int32_t>(j)].push_back({t, w});
      auto [it, fresh] = into.try_emplace(t, w);
      if (!fresh) it->second = it->second.union_with(w);
    }
    for (const auto& [t, w] : into) want[j] = want[j].union_with(w.intersection(f[t % 4]));
  }
  for (std::uint32_t t = 1; t <= finals; ++t) states[t].final_weight = f[t % 4];
  const NWA nwa(std::move(states), {0});
  ScopedEnv validate("QUENLOR_VALIDATE_INTERNED_FINAL_GROUPS", "1");
  auto run = [&](int threads) { return supports_dwa_on(nwa, labels, threads); };
  const DWA one = run(1);
  for (std::uint32_t j = 0; j < labels; ++j) ASSERT_EQ(final_after(one, j), final_of(want[j])) << j;
  EXPECT_TRUE(same_dwa(run(4), one));
}

// Without waves the driver's parallel steps (deferred unions, possible
// outgoing ids, final weights, subtraction) change no state number.
TEST(ParserDwa, DriverSameOnEveryPoolSize) {
  ScopedEnv no_waves("QUENLOR_DISABLE_PARSER_SUPPORT_PARALLEL_FRONTIER", "1");
  ScopedEnv no_rows("QUENLOR_DISABLE_FALLBACK_PARALLEL_SINGLETON_ROWS", "1");
  ScopedEnv defer("QUENLOR_PARSER_SUPPORT_DEFER_EDGE_UNIONS", "1");
  ScopedEnv possible("QUENLOR_POSSIBLE_OUTGOING_PARALLEL_MIN_NWA_STATES", "0");
  ScopedEnv signatures("QUENLOR_PARSER_FINAL_PARALLEL_MIN_SIGNATURES", "0");
  ScopedEnv components("QUENLOR_PARSER_FINAL_PARALLEL_MIN_COMPONENTS", "0");
  ScopedEnv subtraction("QUENLOR_FINAL_SUBTRACTION_GLOBAL_CACHE_MIN_STATES", "0");
  ScopedEnv fixed("QUENLOR_FALLBACK_FIXED_SINGLETON_MIN_STATES", "0");
  for (const Case& c : corpus()) {
    DWA one, four;
    tbb::task_arena(1).execute([&] { one = build(c, true); });
    tbb::task_arena(4).execute([&] { four = build(c, true); });
    ASSERT_TRUE(same_dwa(one, four)) << "round " << c.round;
  }
}

// The table-free entry builds the same NWA; with nondeterministic bundles
// its resolution still answers as the table build does.
TEST(ParserDwa, NoTableEntry) {
  std::size_t built = 0;
  for (const Case& c : corpus()) {
    const auto plain = build_parser_nwa_from_terminal_dwa_with_precomputed_templates_for_terminal_count_no_table(
        c.automaton, c.table.num_terminals, c.templates, false);
    auto bundles = build_parser_nwa_from_terminal_dwa_with_precomputed_templates_for_terminal_count_no_table(
        c.automaton, c.table.num_terminals, c.templates, true);
    ASSERT_EQ(plain.has_value(), !c.resolved.states().empty()) << "round " << c.round;
    ASSERT_EQ(bundles.has_value(), plain.has_value()) << "round " << c.round;
    if (!plain) continue;
    ++built;
    NWA resolved = *plain;
    resolve_negatives::resolve_negative_codes_in_nwa(resolved, false);
    EXPECT_EQ(testing::dump(resolved), testing::dump(c.resolved)) << "round " << c.round;
    resolve_negatives::resolve_negative_codes_in_nwa(*bundles, false);
    for (std::size_t i = 0; i < c.stacks.size(); ++i) {
      ASSERT_EQ(run_nwa(*bundles, c.stacks[i], false), c.expected[i])
          << "round " << c.round << " stack " << stack_text(c.stacks[i]);
    }
  }
  EXPECT_GT(built, 100u);
}


// The start state reads the top, where any parser state can stand: tops 0
// and 2 reading into one target must not make top 1, which no terminal of
// the family can follow, take their default edge. A merged table widens
// every state.
TEST(ParserDwa, WidenedPossibleIdsKeepUnreadTopsOut) {
  std::vector<weighted_automata::NWAState> states(3);
  states[0].transitions[0].push_back({2, A()});
  states[0].transitions[2].push_back({2, A()});
  states[1].transitions[1].push_back({2, A()});
  states[2].final_weight = Weight::all();
  const NWA nwa(std::move(states), {0});
  const auto determinized = determinize_with_supports_mode(nwa, 3, false, false, false);
  const auto raw = build_possible_outgoing_ids_by_state(nwa, determinized.supports, 3);
  ASSERT_EQ(raw[0], (PossibleOutgoingIds{Kind::kSet, {0, 2}}));
  DWA collapsed = determinized.dwa;
  optimize_parser_dwa_defaults_mode(collapsed, raw, 3, true);
  EXPECT_EQ(read_stack(collapsed, {1}, true), A());  // what widening prevents
  for (const auto construction : {glr::GlrTableConstruction::LegacyRowBisim, glr::GlrTableConstruction::Lalr}) {
    auto widened = raw;
    widen_possible_outgoing_ids(widened, 0, construction);
    EXPECT_EQ(widened[0], PossibleOutgoingIds::all());
    for (std::size_t s = 1; s < widened.size(); ++s) {
      EXPECT_EQ(widened[s], construction == glr::GlrTableConstruction::Lalr ? PossibleOutgoingIds::all() : raw[s]);
    }
    DWA dwa = determinized.dwa;
    optimize_parser_dwa_defaults_mode(dwa, widened, 3, true);
    EXPECT_EQ(read_stack(dwa, {1}, true), Weight::empty());
    EXPECT_EQ(read_stack(dwa, {2}, true), A());
  }
}

// ---- Terminal DWAs of the lane ------------------------------------------------------

// The members of one vocabulary partition, built by the terminal-DWA lane
// from a random lexical grammar and vocabulary, as terminal automata of a
// corpus grammar: the driver answers what their resolved NWAs answer, on
// the roads that differ most.
TEST(ParserDwa, DriverKeepsTheLanguageOfLaneTerminalDwas) {
  namespace td = terminal_dwa;
  const std::vector<Setting> settings = {
      {"default, 4 threads", {}, 4},
      {"eager, 1 thread", {{"QUENLOR_DISABLE_PARSER_SUPPORT_DEFER_EDGE_UNIONS", "1"}}, 1},
      {"waves with every cache",
       {{"QUENLOR_PARSER_SUPPORT_PARALLEL_MIN_NWA_STATES", "0"},
        {"QUENLOR_PARSER_SUPPORT_PARALLEL_MIN_FRONTIER", "2"},
        {"QUENLOR_PARSER_SUPPORT_COMPONENT_CACHE_MIN_NWA_STATES", "0"},
        {"QUENLOR_PARSER_SINGLETON_DENSE_MIN_NWA_STATES", "0"},
        {"QUENLOR_POSSIBLE_OUTGOING_PARALLEL_MIN_NWA_STATES", "0"},
        {"QUENLOR_FALLBACK_FIXED_SINGLETON_MIN_STATES", "0"},
        {"QUENLOR_FALLBACK_PARALLEL_MIN_FRONTIER", "2"}},
       4},
      {"validations, minimized",
       {{"QUENLOR_PARSER_SUPPORT_DEFER_EDGE_UNIONS", "1"},
        {"QUENLOR_PARSER_SUPPORT_NORMALIZE_SINGLETONS", "1"},
        {"QUENLOR_PARSER_SUPPORT_NORMALIZE_SUBSETS", "1"},
        {"QUENLOR_VALIDATE_PARSER_SUPPORT_DEFER_EDGE_UNIONS", "1"},
        {"QUENLOR_VALIDATE_PARALLEL_FINAL_SUBTRACTION", "1"},
        {"QUENLOR_VALIDATE_FALLBACK_SINGLETON_NORMALIZATION", "1"},
        {"QUENLOR_VALIDATE_INTERNED_FINAL_GROUPS", "1"},
        {"QUENLOR_SKIP_PARSER_DWA_MINIMIZE", "0"}},
       4},
  };
  struct Lane {
    const Case* c;
    TerminalAutomaton automaton;
    bool epsilon_free;
    std::vector<Weight> expected;
  };
  std::vector<Lane> lanes;
  std::size_t nonempty = 0, compared = 0;
  for (const Case& c : corpus()) {
    if (c.round % 2 != 0) continue;
    const std::uint32_t seed = 1000 + c.round;
    const td::testing::RandomTerminalGrammar g = td::testing::random_terminal_grammar(seed, seed % 3 == 0);
    const bool epsilon = seed % 4 == 1;
    const lexer::Tokenizer tokenizer = td::testing::naive_test_tokenizer(g.exprs, epsilon);
    const std::vector<std::uint32_t> flat = td::testing::naive_flat_table(tokenizer);
    const vocab::Vocab vocab = td::testing::random_token_vocab(seed, 48);
    td::PartitionBuildInputs in;
    in.label = "p1";
    in.tokenizer = &tokenizer;
    in.vocab = &vocab;
    in.num_terminals = g.num_terminals();
    in.disallowed = std::make_shared<const td::DisallowedFollows>(g.disallowed);
    in.l2p_disallowed = in.disallowed.get();
    in.ignore = g.ignore;
    in.flat = flat;
    auto built = td::build_partition_id_map_and_terminal_dwa(in);
    if (!built) continue;
    for (auto* member : {&built->l1, &built->l2p, &built->split_l1}) {
      if (!member->has_value()) continue;
      Lane lane{&c, TerminalAutomaton::dwa((*member)->dwa), !epsilon, {}};
      auto nwa = build_parser_nwa_from_terminal_dwa_for_terminal_count(lane.automaton, c.table.num_terminals,
                                                                      c.templates, &c.table, false, nullptr, false);
      NWA resolved;
      if (nwa) {
        resolved = std::move(nwa->nwa);
        resolve_negatives::resolve_negative_codes_in_nwa(resolved, false);
      }
      for (const Stack& s : c.stacks) lane.expected.push_back(run_nwa(resolved, s, false));
      lanes.push_back(std::move(lane));
    }
  }
  for (const Setting& setting : settings) {
    test_support::ScopedEnvs env;
    for (const auto& [k, v] : setting.env) env.set(k, v);
    tbb::task_arena(setting.threads).execute([&] {
      for (const Lane& lane : lanes) {
        const Case& c = *lane.c;
        ::testing::internal::CaptureStderr();
        const DWA dwa = build_parser_dwa_from_terminal_dwa_with_precomputed_templates(
            c.table, c.table.num_terminals, lane.automaton, c.templates, lane.epsilon_free);
        ::testing::internal::GetCapturedStderr();
        for (std::size_t i = 0; i < c.stacks.size(); ++i) {
          ASSERT_EQ(read_stack(dwa, c.stacks[i], false), lane.expected[i])
              << setting.name << " round " << c.round << " stack " << stack_text(c.stacks[i]);
          nonempty += !lane.expected[i].is_empty();
          ++compared;
        }
      }
    });
    if (HasFatalFailure()) return;
  }
  EXPECT_GT(lanes.size(), 100u);
  EXPECT_GT(nonempty, compared / 20) << compared << " compared";
  std::printf("%zu lane automata, %zu stack answers, %zu non-empty\n", lanes.size(), compared, nonempty);
}

// The stack-predicate normalization (no table: every state may read every
// label) answers what the resolved NWA answers, minimised or not, with or
// without default edges.
TEST(ParserDwa, StackPredicateNormalizationKeepsTheLanguage) {
  std::size_t checked = 0;
  for (const char* minimize : {"1", "0"}) {
    ScopedEnv skip("QUENLOR_SKIP_PARSER_DWA_MINIMIZE", minimize);
    for (std::optional<const char*> defaults : {std::optional<const char*>(), std::optional<const char*>("0")}) {
      ScopedEnv no_defaults("QUENLOR_EXPERIMENT_LAZY_DIRECT_DISABLE_DEFAULT_OPT",
                            defaults ? std::optional<std::string>(*defaults) : std::nullopt);
      for (const Case& c : corpus()) {
        if (c.resolved.states().empty()) continue;
        const DWA dwa = normalize_weighted_stack_predicate_for_symbol_count(c.table.num_states, c.resolved);
        for (std::size_t i = 0; i < c.stacks.size(); ++i) {
          ASSERT_EQ(read_stack(dwa, c.stacks[i], false), c.expected[i])
              << "round " << c.round << " stack " << stack_text(c.stacks[i]) << " minimize " << minimize;
        }
        ++checked;
      }
    }
  }
  EXPECT_GT(checked, 400u);
}

// The stack-predicate normalization's profile line: minimisation skipped
// by default with equal pre and post figures, run under "0"; nothing
// without the profile switches.
TEST(ParserDwa, StackPredicateNormalizationSwitches) {
  static const std::regex line(
      R"(\[quenlor/profile\]\[normalize_weighted_parser_stack_nwa\] nwa_states=(\d+) pre_minimize_states=(\d+) )"
      R"(pre_minimize_transitions=(\d+) post_states=(\d+) post_transitions=(\d+) minimize_skipped=(true|false) )"
      R"(determinize_ms=\d+\.\d{3} possible_ms=\d+\.\d{3} default_ms=\d+\.\d{3} subtract_ms=\d+\.\d{3} )"
      R"(fallback_ms=\d+\.\d{3} minimize_ms=\d+\.\d{3} total_ms=\d+\.\d{3}\n)");
  std::size_t checked = 0;
  for (const Case& c : corpus()) {
    if (c.resolved.states().empty()) continue;
    ++checked;
    for (const char* minimize : {static_cast<const char*>(nullptr), "0"}) {
      ScopedEnv skip("QUENLOR_SKIP_PARSER_DWA_MINIMIZE", minimize);
      ScopedEnv profile("QUENLOR_PROFILE_COMPILE", "");
      ::testing::internal::CaptureStderr();
      (void)normalize_weighted_stack_predicate_for_symbol_count(c.table.num_states, c.resolved);
      const std::string err = ::testing::internal::GetCapturedStderr();
      std::smatch m;
      ASSERT_TRUE(std::regex_search(err, m, line)) << err;
      EXPECT_EQ(m[1].str(), std::to_string(c.resolved.states().size()));
      EXPECT_EQ(m[6].str(), minimize ? "false" : "true");
      if (!minimize) {
        EXPECT_EQ(m[2].str(), m[4].str());
        EXPECT_EQ(m[3].str(), m[5].str());
      }
    }
    ::testing::internal::CaptureStderr();
    (void)normalize_weighted_stack_predicate_for_symbol_count(c.table.num_states, c.resolved);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    if (checked == 40) break;
  }
  EXPECT_EQ(checked, 40u);
}

}  // namespace
}  // namespace quenlor::parser_dwa
