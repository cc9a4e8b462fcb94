// The parser NWA against brute force: for every stack reached by random
// parses, each word of a random terminal automaton run through its
// terminals' templates (with the word's weight meet the final weight of the
// state it ends in) must give the answer the composed NWA gives with an
// explicit stack for its pushes, and the answer the PUSH-resolved NWA gives
// read plainly. A stack's answer is the union over its top-first prefixes
// of path weight meet final weight.
#include <gtest/gtest.h>
#include <oneapi/tbb/task_arena.h>

#include <functional>
#include <map>
#include <random>
#include <sstream>

#include "quenlor/finite_automata/determinize.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "quenlor/parser_dwa/parser_nwa.h"
#include "quenlor/parser_dwa/resolve_negatives.h"
#include "quenlor/parser_dwa/switches.h"
#include "quenlor/parser_dwa/templates/characterize.h"
#include "corpus_test_util.h"
#include "nwa_test_util.h"
#include "template_test_util.h"

namespace quenlor::parser_dwa {
namespace {

using ::quenlor::test_support::ScopedEnv;
using templates::testing::Stack;
using testing::random_terminal_automaton;
using testing::run_nwa;
using testing::stack_text;
using testing::W;
using testing::weight_pool;
using weight::TokenSet;
using weighted_automata::NWAState;

constexpr std::int32_t kNwaDefault = resolve_negatives::kDefaultLabel;

bool applies(const templates::Templates& templates, const std::vector<std::uint32_t>& word, const Stack& stack) {
  std::set<Stack> current{stack};
  for (std::uint32_t x : word) {
    auto it = templates.dfas.find(x);
    if (it == templates.dfas.end()) return false;
    std::set<Stack> next;
    for (const Stack& s : current) {
      next.merge(templates::testing::run_template(it->second, s));
    }
    current = std::move(next);
  }
  return !current.empty();
}

Weight brute_force(const TerminalAutomaton& automaton, std::uint32_t terminals,
                   const templates::Templates& templates, const Stack& stack) {
  struct Item {
    std::uint32_t state;
    Weight weight;
    std::vector<std::uint32_t> word;
  };
  Weight answer = Weight::empty();
  std::vector<Item> work;
  for (std::uint32_t s : automaton.start_states()) work.push_back({s, Weight::all(), {}});
  while (!work.empty()) {
    Item item = std::move(work.back());
    work.pop_back();
    auto follow = [&](std::uint32_t t, const Weight& w, std::optional<std::uint32_t> terminal) {
      Item next{t, item.weight.intersection(w), item.word};
      if (terminal) next.word.push_back(*terminal);
      if (!next.weight.is_empty()) work.push_back(std::move(next));
    };
    if (const DWA* d = automaton.as_dwa()) {
      const auto& s = d->states[item.state];
      if (s.final_weight && applies(templates, item.word, stack)) {
        answer = answer.union_with(item.weight.intersection(*s.final_weight));
      }
      for (const auto& [label, arc] : s.transitions.view()) {
        if (static_cast<std::uint32_t>(label) < terminals) follow(arc.target, arc.weight, label);
      }
    } else {
      const auto& s = automaton.as_nwa()->states()[item.state];
      if (s.final_weight && applies(templates, item.word, stack)) {
        answer = answer.union_with(item.weight.intersection(*s.final_weight));
      }
      for (const auto& [label, edges] : s.transitions) {
        if (static_cast<std::uint32_t>(label) >= terminals) continue;
        for (const auto& e : edges) follow(e.target, e.weight, label);
      }
      for (const auto& e : s.epsilons) follow(e.target, e.weight, std::nullopt);
    }
  }
  return answer;
}

const char* const kConstructions[] = {"legacy", "lalr", "core-lac"};

struct NwaSetting {
  const char* name;
  std::vector<std::pair<const char*, const char*>> env;
  bool nondeterministic = false;
};

// The compose with its fragments pending: filled whole it is the NWA the
// whole compose gives; resolved from the starts it fills every state a
// reader from them comes to, and each state it filled is the one the
// resolution of the whole compose leaves.
void expect_pending_resolves_alike(const TerminalAutomaton& automaton, const glr::GLRTable& table,
                                   const templates::Templates& templates, const NwaSetting& setting,
                                   const NWA& whole, int round) {
  const std::string where = std::string(setting.name) + " round " + std::to_string(round);
  auto compose = [&] {
    ::testing::internal::CaptureStderr();
    auto built = build_parser_nwa_with_pending_fragments(automaton, table.num_terminals, templates, &table,
                                                         setting.nondeterministic, nullptr, true, Settings::read(),
                                                         templates::Settings::read());
    ::testing::internal::GetCapturedStderr();
    return built;
  };
  auto filled = compose();
  ASSERT_TRUE(filled) << where;
  filled->pending.fill_all(filled->nwa, round % 2 == 0);
  EXPECT_EQ(testing::dump(filled->nwa), testing::dump(whole)) << where;

  auto lazy = compose();
  NWA reference = whole;
  resolve_negatives::resolve_negative_codes_from_starts(lazy->nwa, true, &lazy->pending);
  resolve_negatives::resolve_negative_codes_from_starts(reference, true);
  const testing::NwaDump got = testing::dump(lazy->nwa), expected = testing::dump(reference);
  ASSERT_EQ(got.size(), expected.size()) << where;
  for (std::uint32_t s = 0; s < got.size(); ++s) {
    if (lazy->pending.filled(s)) EXPECT_EQ(got[s], expected[s]) << where << " state " << s;
  }
  // Resolved, the reached states have no PUSH left.
  const std::vector<char> reached = testing::reached_states(reference);
  for (std::uint32_t s = 0; s < reached.size(); ++s) {
    if (reached[s]) EXPECT_TRUE(lazy->pending.filled(s)) << where << " state " << s;
  }
}

TEST(ParserNwa, MeaningAgreesWithBruteForce) {
  const std::vector<NwaSetting> settings = {
      {"default", {}},
      {"nondeterministic", {}, true},
      {"min terminals 2", {{"QUENLOR_COMPILE_NONDETERMINISTIC_BUNDLE_MIN_TERMINALS", " +2 "}}},
      {"parallel fragments", {{"QUENLOR_EXPERIMENT_PARALLEL_FRAGMENT_ASSEMBLY", "1"}}},
      {"no prebuild", {{"QUENLOR_PROFILE_PARSER_DWA_COMPOSE_DETAIL", "1"}}},
      {"grouped cancellation", {{"QUENLOR_CANCELLATION_SOLVER", "grouped"}}},
      {"whole resolution", {{"QUENLOR_DISABLE_LIVE_RESOLUTION", ""}}},
      {"small bundle switches",
       {{"QUENLOR_EXPERIMENT_SMALL_BUNDLE_FIXED_NWA", "1"}, {"QUENLOR_EXPERIMENT_PARALLEL_BUNDLE_DETERMINIZE", "1"}}},
  };
  std::mt19937 rng(70);
  std::size_t compared = 0, nonempty = 0;
  for (int round = 0; round < 90; ++round) {
    const grammar::GrammarDef grammar = templates::testing::random_grammar(rng);
    const glr::GLRTable table = glr::testing::build_table(grammar, kConstructions[round % 3]);
    templates::CharacterizationMap map;
    try {
      map = templates::characterize_terminals_profiled(table, table.num_terminals).first;
    } catch (const InternalInvariantViolation&) {
      continue;  // a reduction cycle has no finite template
    }
    const templates::Templates templates = templates::Templates::from_characterizations(map);
    const std::set<Stack> stacks = templates::testing::reached_stacks(table, rng, 4);
    const TerminalAutomaton automaton = random_terminal_automaton(rng, table.num_terminals);
    std::vector<Weight> expected;
    for (const Stack& stack : stacks) expected.push_back(brute_force(automaton, table.num_terminals, templates, stack));
    for (const NwaSetting& setting : settings) {
      test_support::ScopedEnvs env;
      for (const auto& [k, v] : setting.env) env.set(k, v);
      tbb::task_arena(4).execute([&] {
        ::testing::internal::CaptureStderr();  // compose detail prints its lines
        auto built = build_parser_nwa_from_terminal_dwa_for_terminal_count(
            automaton, table.num_terminals, templates, &table, setting.nondeterministic, nullptr, true);
        ::testing::internal::GetCapturedStderr();
        NWA resolved = built ? built->nwa : NWA();
        if (built) resolve_negatives::resolve_negative_codes_in_nwa(resolved, true);
        if (built) expect_pending_resolves_alike(automaton, table, templates, setting, built->nwa, round);
        std::size_t i = 0;
        for (const Stack& stack : stacks) {
          const std::string where =
              std::string(setting.name) + " round " + std::to_string(round) + " stack " + stack_text(stack);
          const Weight composed = built ? run_nwa(built->nwa, stack, true) : Weight::empty();
          ASSERT_EQ(composed, expected[i]) << where;
          ASSERT_EQ(built ? run_nwa(resolved, stack, false) : Weight::empty(), expected[i]) << where;
          nonempty += !expected[i].is_empty();
          ++compared;
          ++i;
        }
      });
      if (HasFatalFailure()) return;
    }
  }
  EXPECT_GT(nonempty, compared / 10) << compared << " compared";
}

// An immediate automaton (every token one whole terminal) under a
// row-presence table: the two-state DWA reading the top state answers what
// the NWA road answers.
TEST(ParserNwa, ImmediateDwaAgreesWithTheNwaRoad) {
  std::mt19937 rng(71);
  std::size_t checked = 0;
  for (int round = 0; round < 80; ++round) {
    const grammar::GrammarDef grammar = templates::testing::random_grammar(rng);
    const glr::GLRTable table = glr::testing::build_table(grammar, round % 2 ? "lalr" : "legacy");
    if (table.admission_policy != glr::AdmissionPolicy::RowPresenceExact) continue;
    templates::CharacterizationMap map;
    try {
      map = templates::characterize_terminals_profiled(table, table.num_terminals).first;
    } catch (const InternalInvariantViolation&) {
      continue;
    }
    const templates::Templates templates = templates::Templates::from_characterizations(map);
    const std::vector<Weight> pool = weight_pool(rng);
    DWA dwa;
    for (std::uint32_t x = 0; x < table.num_terminals; ++x) {
      if (rng() % 4 == 0) continue;
      const std::uint32_t t = dwa.add_state();
      const Weight w = pool[rng() % pool.size()];
      dwa.add_transition(0, x, t, w);
      dwa.set_final_weight(t, rng() % 2 ? Weight::all() : w.union_with(pool[rng() % pool.size()]));
    }
    const TerminalAutomaton automaton = TerminalAutomaton::dwa(dwa);
    const auto immediate = try_build_immediate_parser_dwa(automaton, table.num_terminals, table);
    if (dwa.states.size() == 1) {
      EXPECT_FALSE(immediate.has_value());
      continue;
    }
    ASSERT_TRUE(immediate.has_value());
    auto built = build_parser_nwa_from_terminal_dwa_for_terminal_count(automaton, table.num_terminals, templates,
                                                                        &table, false, nullptr, true);
    NWA resolved = built ? built->nwa : NWA();
    if (built) resolve_negatives::resolve_negative_codes_in_nwa(resolved, false);
    for (const Stack& stack : templates::testing::reached_stacks(table, rng, 4)) {
      const std::int32_t top = static_cast<std::int32_t>(stack.back());
      const Weight road = built ? run_nwa(resolved, stack, false) : Weight::empty();
      ASSERT_EQ(immediate->eval_word(std::vector<std::int32_t>{top}), road)
          << "round " << round << " stack " << stack_text(stack);
      ++checked;
    }
  }
  EXPECT_GT(checked, 50u);
}

TEST(ParserNwa, ImmediateCompletionShapes) {
  const Weight a = W(0, 0, 9), b = W(1, 0, 9);
  auto automaton = [&](auto&& edit) {
    DWA d;
    d.add_state();
    d.add_state();
    d.add_transition(0, 0, 1, a);
    d.set_final_weight(1, a);
    d.set_final_weight(2, Weight::all());
    edit(d);
    return TerminalAutomaton::dwa(std::move(d));
  };
  struct Case {
    const char* name;
    std::function<void(DWA&)> edit;
    bool immediate;
  };
  const std::vector<Case> cases = {
      {"plain", [](DWA&) {}, true},
      {"final start", [&](DWA& d) { d.set_final_weight(0, b); }, false},
      {"empty final start", [&](DWA& d) { d.set_final_weight(0, Weight::empty()); }, true},
      {"token spans two terminals", [&](DWA& d) { d.add_transition(1, 1, 2, b); }, false},
      {"empty onward edge", [&](DWA& d) { d.add_transition(1, 1, 2, Weight::empty()); }, true},
      {"only empty start edges", [&](DWA& d) { d.add_transition(0, 0, 1, Weight::empty()); }, false},
      {"edge beyond its final", [&](DWA& d) { d.add_transition(0, 1, 1, b); }, false},
      {"label out of range", [&](DWA& d) { d.add_transition(0, 5, 2, b); }, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(terminal_automaton_is_immediate_completion(automaton(c.edit), 3, false), c.immediate) << c.name;
  }
  EXPECT_FALSE(terminal_automaton_is_immediate_completion(automaton([](DWA&) {}), 3, true));
  EXPECT_FALSE(terminal_automaton_is_immediate_completion(
      TerminalAutomaton::nwa(automaton([](DWA&) {}).as_dwa()->to_nwa()), 3, false));
}

// Two rows acting on the same two terminals share one union; a row acting
// only on a terminal without completion weight gets nothing.
TEST(ParserNwa, CertificateSignatureCache) {
  const auto shift = [](std::uint32_t t) { return glr::Action::shift(t, false); };
  const glr::GLRTable table = glr::testing::make_table(
      {3, 4, {{0, 0, shift(1)}, {0, 1, shift(2)}, {1, 0, shift(1)}, {1, 1, shift(2)}, {2, 3, shift(0)}}, {}, {}});
  DWA d;
  for (int i = 0; i < 3; ++i) d.add_state();
  d.add_transition(0, 0, 1, W(0, 0, 3));
  d.add_transition(0, 1, 2, W(0, 4, 6));
  d.add_transition(0, 2, 3, W(0, 8, 8));
  for (std::uint32_t s = 1; s <= 3; ++s) d.set_final_weight(s, Weight::all());
  const TerminalAutomaton automaton = TerminalAutomaton::dwa(std::move(d));
  ScopedEnv profile("QUENLOR_PROFILE_COMPILE", "1");
  ::testing::internal::CaptureStderr();
  const std::vector<Weight> cached = immediate_acceptance_certificates(automaton, 3, table);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[quenlor/profile][immediate_accept_signature_cache] nonempty_rows=2 part_refs=4 "
                     "distinct_signatures=1 reused_rows=1"),
            std::string::npos)
      << err;
  EXPECT_EQ(cached[0], W(0, 0, 6));
  EXPECT_EQ(cached[1], W(0, 0, 6));
  EXPECT_TRUE(cached[2].is_empty());  // its terminal completes no token
  ScopedEnv off("QUENLOR_DISABLE_IMMEDIATE_ACCEPT_SIGNATURE_CACHE", "");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(immediate_acceptance_certificates(automaton, 3, table), cached);
  EXPECT_EQ(::testing::internal::GetCapturedStderr().find("signature_cache"), std::string::npos);
  glr::GLRTable exact = table;
  exact.admission_policy = glr::AdmissionPolicy::ExactSimulation;
  for (const Weight& w : immediate_acceptance_certificates(automaton, 3, exact)) EXPECT_TRUE(w.is_empty());
}

using testing::dump;
using Dump = testing::NwaDump;

// Templates over stack labels with POP/READ then PUSH words.
templates::Templates word_templates(const std::vector<std::vector<std::vector<std::int32_t>>>& words) {
  std::map<std::uint32_t, templates::DFA> dfas;
  for (std::uint32_t t = 0; t < words.size(); ++t) {
    finite_automata::NFA nfa;
    for (const auto& word : words[t]) {
      std::uint32_t s = 0;
      for (std::int32_t label : word) {
        const std::uint32_t next = nfa.add_state();
        nfa.add_transition(s, label, next);
        s = next;
      }
      nfa.states[s].is_accepting = true;
    }
    dfas.emplace(t, finite_automata::determinize(nfa));
  }
  return templates::Templates::from_terminal_dfas(std::move(dfas));
}

NWA compose(const TerminalAutomaton& automaton, const templates::Templates& templates, bool nondeterministic) {
  std::optional<ParserNwaBuild> built;
  tbb::task_arena(4).execute([&] {
    built = build_parser_nwa_from_terminal_dwa_for_terminal_count(automaton, 5, templates, nullptr, nondeterministic,
                                                                  nullptr, true);
  });
  return built ? built->nwa : NWA();
}

TEST(ParserNwa, CompositionSwitches) {
  constexpr std::int32_t kPush7 = static_cast<std::int32_t>(0x80000007u);
  const templates::Templates templates = word_templates(
      {{{1, kPush7}}, {{2}, {kNwaDefault, 1}}, {{3, kPush7}}, {{7, kPush7, kPush7}}, {{1, 2}}});
  DWA d;
  for (int i = 0; i < 3; ++i) d.add_state();
  for (std::int32_t x = 0; x < 4; ++x) d.add_transition(0, x, 1, W(x, 0, 9));  // a bundle of four
  d.add_transition(1, 4, 2, W(0, 0, 9));                                     // a single terminal
  d.add_transition(2, 4, 3, W(0, 0, 9));                                     // the same bundle, another target
  d.set_final_weight(2, W(0, 1, 5));
  d.set_final_weight(3, Weight::all());
  const TerminalAutomaton automaton = TerminalAutomaton::dwa(std::move(d));
  const Dump deterministic = dump(compose(automaton, templates, false));
  const Dump nondeterministic = dump(compose(automaton, templates, true));
  EXPECT_NE(deterministic, nondeterministic);
  for (const auto& [value, expected] : std::vector<std::pair<const char*, const Dump*>>{
           {"0", &deterministic}, {"1", &deterministic}, {"-3", &deterministic}, {"word", &deterministic},
           {" +4 ", &nondeterministic}, {"5", &deterministic}}) {
    ScopedEnv env("QUENLOR_COMPILE_NONDETERMINISTIC_BUNDLE_MIN_TERMINALS", value);
    EXPECT_EQ(dump(compose(automaton, templates, false)), *expected) << value;
  }
  for (const char* other : {"QUENLOR_EXPERIMENT_PARALLEL_FRAGMENT_ASSEMBLY", "QUENLOR_PROFILE_PARSER_DWA_COMPOSE_DETAIL",
                            "QUENLOR_DISABLE_MACRO_PARALLELISM"}) {
    ScopedEnv env(other, "1");
    EXPECT_EQ(dump(compose(automaton, templates, false)), deterministic) << other;
  }
  // The parallel assembly steps aside for a repeated (bundle, target) pair.
  DWA twice;
  for (int i = 0; i < 2; ++i) twice.add_state();
  twice.add_transition(0, 4, 2, W(0, 0, 9));
  twice.add_transition(1, 4, 2, W(0, 0, 9));
  twice.set_final_weight(2, Weight::all());
  twice.add_transition(0, 0, 1, W(0, 0, 9));
  const TerminalAutomaton shared = TerminalAutomaton::dwa(std::move(twice));
  const Dump sequential = dump(compose(shared, templates, false));
  {
    // Both states reach target 2 through one bundle: one fragment, linked twice.
    ScopedEnv detail("QUENLOR_PROFILE_PARSER_DWA_COMPOSE_DETAIL", "1");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(dump(compose(shared, templates, false)), sequential);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("memo_hits=1 memo_misses=2"), std::string::npos) << err;
  }
  ScopedEnv parallel("QUENLOR_EXPERIMENT_PARALLEL_FRAGMENT_ASSEMBLY", "1");
  ScopedEnv profile("QUENLOR_PROFILE_COMPILE", "1");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(dump(compose(shared, templates, false)), sequential);
  EXPECT_EQ(::testing::internal::GetCapturedStderr().find("parser_parallel_fragment_assembly"), std::string::npos);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(dump(compose(automaton, templates, false)), deterministic);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("parser_parallel_fragment_assembly] fragments=3"),
            std::string::npos);

  // No productive start: nothing, though state 2 is productive.
  DWA dead;
  for (int i = 0; i < 2; ++i) dead.add_state();
  dead.add_transition(0, 4, 1, Weight::empty());
  dead.set_final_weight(2, Weight::all());
  EXPECT_EQ(compose(TerminalAutomaton::dwa(std::move(dead)), templates, false).states().size(), 0u);
}

TEST(ParserNwa, StateLimit) {
  const templates::Templates templates = word_templates({{{1}}});
  DWA d;
  d.add_state();
  d.add_transition(0, 0, 1, Weight::all());
  d.set_final_weight(1, Weight::all());
  ScopedEnv limit(kParserNwaMaxStatesVariable, "2");
  EXPECT_THROW(compose(TerminalAutomaton::dwa(std::move(d)), templates, false), CompilationResourceLimit);
}

TEST(ParserNwa, RedirectingAppends) {
  NWA parser(std::vector<NWAState>(2), {0});
  NWA fragment(std::vector<NWAState>(3), {2, 0});
  fragment.add_transition(0, 4, 1, W(0, 0, 3));
  fragment.set_final_weight(1, Weight::empty());
  fragment.set_final_weight(2, W(0, 1, 1));
  EXPECT_EQ(append_bundle_redirecting_finals(parser, fragment, 1), (std::vector<std::uint32_t>{4, 2}));
  EXPECT_EQ(parser.states().size(), 5u);
  EXPECT_FALSE(parser.states()[3].final_weight.has_value());
  EXPECT_TRUE(parser.states()[3].epsilons.empty());  // an empty final leaves no trace
  EXPECT_EQ(parser.states()[4].epsilons.size(), 1u);
  EXPECT_EQ(parser.states()[2].transitions.at(4)[0].target, 3u);
  const Weight w = W(2, 0, 0);
  EXPECT_EQ(append_weighted_template_redirecting_finals(parser, fragment, w, 0), (std::vector<std::uint32_t>{7, 5}));
  EXPECT_EQ(parser.states()[6].epsilons[0].target, 0u);  // the empty placeholder still redirects, with w
  EXPECT_EQ(parser.states()[6].epsilons[0].weight, w);
  EXPECT_EQ(parser.states()[5].transitions.at(4)[0].weight, w);
}

}  // namespace
}  // namespace quenlor::parser_dwa
