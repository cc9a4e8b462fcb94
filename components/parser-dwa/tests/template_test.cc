// Template automata: NFA shapes, determinized languages, the template
// quotient, the direct-regular road, the language comparisons and the
// switch readers.
#include <gtest/gtest.h>

#include <cstdlib>

#include "parser_test_util.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "quenlor/parser_dwa/switches.h"
#include "quenlor/parser_dwa/templates/compile_dfa.h"
#include "template_test_util.h"

namespace quenlor::parser_dwa::templates {
namespace {

using glr::Action;
using glr::testing::make_table;
using ::quenlor::test_support::ScopedEnv;
using Word = std::vector<std::int32_t>;

using testing::kAnyStack;
using testing::P;
using testing::S;

// Every word of an acyclic DFA.
std::set<Word> language(const DFA& dfa) {
  std::set<Word> words;
  std::vector<std::pair<finite_automata::StateId, Word>> work{{dfa.start_state, {}}};
  while (!work.empty()) {
    auto [q, w] = std::move(work.back());
    work.pop_back();
    if (dfa.states[q].is_accepting) words.insert(w);
    for (const auto& [label, target] : dfa.states[q].transitions) {
      Word next = w;
      next.push_back(label);
      work.emplace_back(target, std::move(next));
    }
  }
  return words;
}

std::size_t edges_labelled(const NFA& nfa, std::int32_t label) {
  std::size_t n = 0;
  for (const auto& s : nfa.states) {
    if (auto it = s.transitions.find(label); it != s.transitions.end()) n += it->second.size();
  }
  return n;
}

TEST(TemplateDfa, Shapes) {
  struct Case {
    const char* name;
    TerminalCharacterization c;
    std::set<Word> words;
  };
  const std::vector<Case> cases = {
      {"no record", {}, {}},
      {"empty escape", {{{{}, {}}}, {}, {}, {}, {}}, {{}}},
      {"shared push suffix",
       {{{{S(1)}, {4, 2}}, {{S(3)}, {5, 2}}, {{S(6)}, {4, 2}}}, {}, {}, {}, {}},
       {{1, P(4), P(2)}, {3, P(5), P(2)}, {6, P(4), P(2)}}},
      {"states matcher", {{{{StackMatcher::of_states({4, 9})}, {7}}}, {}, {}, {}, {}}, {{4, P(7)}, {9, P(7)}}},
      {"symbol beside any",
       {{{{S(4)}, {1}}, {{kAnyStack}, {2}}}, {}, {}, {}, {}},
       {{4, P(1)}, {kAnyStateLabel, P(2)}}},
      {"reduce, continuation and re-reduction",
       {{},
        {{{S(2), kAnyStack}, 10}, {{S(3)}, 10}},
        {{10, {S(0)}, {0, 5}}, {11, {S(8), kAnyStack}, {6}}},
        {{10, {S(1)}, 11}},
        {10, 11}},
       {{2, kAnyStateLabel, 0, P(0), P(5)},
        {3, 0, P(0), P(5)},
        {2, kAnyStateLabel, 1, 8, kAnyStateLabel, P(6)},
        {3, 1, 8, kAnyStateLabel, P(6)}}},
      {"nonterminal without a state is skipped", {{}, {{{S(2)}, 10}}, {{10, {S(0)}, {0}}}, {}, {}}, {}},
  };
  for (const Case& c : cases) {
    for (bool skip : {false, true}) {
      const auto [dfa, sample] = compile_template_dfa_with_profile(c.c, skip);
      EXPECT_EQ(language(dfa), c.words) << c.name << (skip ? " unminimized" : "");
      if (skip) {
        EXPECT_EQ(sample.minimize_ms, 0);
        EXPECT_EQ(sample.premin_dfa_states, sample.dfa_states);
      }
    }
  }
  // Escapes [4, 2] and [5, 2] share the one PUSH 2 edge; two parallel edges for States.
  const NFA shared = build_template_nfa(cases[2].c);
  EXPECT_EQ(edges_labelled(shared, P(2)), 1u);
  EXPECT_EQ(edges_labelled(shared, P(4)), 1u);
  const NFA parallel = build_template_nfa(cases[3].c);
  EXPECT_EQ(parallel.states[0].transitions.at(4), parallel.states[0].transitions.at(9));
}

TEST(TemplateDfa, ReducePathsShareTheirAnyChain) {
  TerminalCharacterization c;
  c.reduces = {{{kAnyStack, kAnyStack}, 7}, {{S(1), kAnyStack, kAnyStack}, 7}, {{S(2), kAnyStack}, 7}};
  c.nt_escapes = {{7, {S(0)}, {}}};
  c.all_nts = {7};
  const NFA nfa = build_template_nfa(c);
  // Start, the nonterminal, accept, the two-state any chain, one middle
  // state of the plain [Any, Any] path.
  EXPECT_EQ(nfa.states.size(), 6u);
  EXPECT_EQ(edges_labelled(nfa, kAnyStateLabel), 4u);
}

// An escape repeated (same source, pop and pushes) adds no second edge; the
// same pushes from another pop or another source end in the one chain.
TEST(TemplateDfa, RepeatedEscapesAddNothingAndSharePushChains) {
  TerminalCharacterization c;
  c.escapes = {{{S(1)}, {4, 2}}, {{S(1)}, {4, 2}}, {{S(3)}, {4, 2}}, {{S(1)}, {2}}};
  c.nt_escapes = {{7, {S(1)}, {4, 2}}, {7, {S(1)}, {4, 2}}};
  c.all_nts = {7};
  const NFA nfa = build_template_nfa(c);
  // Start, the nonterminal, accept, PUSH 2 into accept, PUSH 4 into that.
  ASSERT_EQ(nfa.states.size(), 5u);
  EXPECT_EQ(nfa.states[0].transitions.at(1), (finite_automata::StateList{4, 3}));
  EXPECT_EQ(nfa.states[0].transitions.at(3), (finite_automata::StateList{4}));
  EXPECT_EQ(nfa.states[1].transitions.at(1), (finite_automata::StateList{4}));
  EXPECT_EQ(edges_labelled(nfa, P(2)), 1u);
  EXPECT_EQ(edges_labelled(nfa, P(4)), 1u);
}

TEST(TemplateDfa, GroupsCompileOncePerCharacterization) {
  TerminalCharacterization a, b;
  a.escapes = {{{S(1)}, {1, 2}}};
  b.escapes = {{{S(1)}, {3}}};
  const std::map<std::uint32_t, TerminalCharacterization> map = {{3, a}, {5, b}, {7, a}};
  const CharacterizationGroups groups = compile_characterization_groups(map, true);
  ASSERT_EQ(groups.compiled.size(), 2u);
  EXPECT_EQ(groups.compiled[0].terminals, (std::vector<std::uint32_t>{3, 7}));  // a < b
  EXPECT_EQ(groups.profile.template_quotient_hits, 1u);
  EXPECT_EQ(groups.profile.max_characterization_multiplicity, 2u);

  ScopedEnv validate("QUENLOR_VALIDATE_TEMPLATE_QUOTIENT", "on");
  const auto [templates, profile] = Templates::from_characterizations_profiled(map);
  EXPECT_EQ(templates.dfas.at(3), templates.dfas.at(7));
  EXPECT_EQ(templates.skeletons.size(), 3u);
  EXPECT_EQ(profile.covered_terminals, 3u);
  EXPECT_EQ(profile.compiled_characterizations, 2u);
  EXPECT_EQ(Templates::dfas_from_characterizations(map), templates.dfas);
  EXPECT_TRUE(Templates::from_characterizations({}).dfas.empty());
  EXPECT_TRUE(Templates::from_terminal_dfas({}).skeletons.empty());

  const NWA skeleton = dfa_to_nwa_skeleton(templates.dfas.at(5));
  EXPECT_EQ(skeleton.start_states(), std::vector<std::uint32_t>{templates.dfas.at(5).start_state});
  EXPECT_FALSE(skeleton.transition_count_cached());
}

TEST(TemplateDfa, DirectRegularRoad) {
  using glr::testing::TableCells;
  const auto table = make_table({5, 3,
                                 {{1, 0, Action::shift(2, true)},
                                  {3, 0, Action::stack_shifts({{1, {2}}, {1, {2}}})},
                                  {2, 1, Action::shift(4, true)},
                                  {2, 7, Action::reduce(0, 1)}},
                                 {},
                                 {}});
  const auto templates = Templates::from_direct_regular_table(table, 3);
  ASSERT_TRUE(templates.has_value());
  const DFA& zero = templates->dfas.at(0);
  EXPECT_EQ(zero.states.size(), 3u);
  EXPECT_EQ(language(zero), (std::set<Word>{{1, 2 + INT32_MIN}, {3, 2 + INT32_MIN}}));
  EXPECT_EQ(language(templates->dfas.at(2)), std::set<Word>{});
  EXPECT_EQ(templates->skeletons.size(), 3u);

  for (const Action& bad : {Action::shift(2, false), Action::stack_shifts({{2, {2}}}),
                            Action::stack_shifts({{1, {2, 3}}}), Action::reduce(0, 1)}) {
    EXPECT_FALSE(Templates::from_direct_regular_table(make_table({3, 1, {{1, 0, bad}}, {}, {}}), 1).has_value())
        << bad.debug_string();
  }
}

DFA dfa_of(std::vector<Word> words) {
  DFA dfa;
  for (const Word& w : words) {
    finite_automata::StateId q = dfa.start_state;
    for (std::int32_t label : w) {
      auto it = dfa.states[q].transitions.find(label);
      if (it == dfa.states[q].transitions.end()) {
        const auto next = dfa.add_state();
        dfa.add_transition(q, label, next);
        q = next;
      } else {
        q = it->second;
      }
    }
    dfa.states[q].is_accepting = true;
  }
  return dfa;
}

TEST(LanguageMismatch, Witnesses) {
  EXPECT_EQ(find_dfa_language_mismatch(dfa_of({{5}}), dfa_of({{kAnyStateLabel}})), Word{5});
  EXPECT_EQ(find_dfa_language_mismatch(dfa_of({{}}), dfa_of({{1}})), Word{});
  EXPECT_EQ(find_dfa_language_mismatch(dfa_of({{1, 2}, {3}}), dfa_of({{3}, {1, 2}})), std::nullopt);
  // Same language, an extra dead state on one side.
  DFA padded = dfa_of({{1, 2}});
  padded.add_transition(0, 9, padded.add_state());
  EXPECT_EQ(find_dfa_language_mismatch(dfa_of({{1, 2}}), padded), std::nullopt);
  // PUSH labels come first among words of one length.
  EXPECT_EQ(find_dfa_language_mismatch(dfa_of({{1}, {P(0)}}), DFA()), Word{P(0)});
  EXPECT_EQ(label_word_text({3, 7, P(5)}), "[3, 7, -2147483643]");

  NFA epsilon;
  epsilon.add_epsilon(0, epsilon.add_state());
  epsilon.states[1].is_accepting = true;
  EXPECT_EQ(find_nfa_dfa_language_mismatch(epsilon, DFA()), Word{});
  NFA two;
  two.add_transition(0, 4, two.add_state());
  two.add_transition(0, 4, two.add_state());
  two.add_transition(2, P(1), two.add_state());
  two.states[1].is_accepting = two.states[3].is_accepting = true;
  EXPECT_EQ(find_nfa_dfa_language_mismatch(two, dfa_of({{4}, {4, P(1)}})), std::nullopt);
  EXPECT_EQ(find_nfa_dfa_language_mismatch(two, dfa_of({{4}})), (Word{4, P(1)}));
}

TEST(TemplateSwitches, Readers) {
  const char* kName = "QUENLOR_SKIP_TEMPLATE_MINIMIZE";
  const std::vector<std::pair<const char*, std::optional<bool>>> cases = {
      {" TRUE ", true}, {"Off", false}, {"", false}, {"   ", false}, {"\u00a0no\u00a0", false},
      {"nope", true},   {"2", true},    {"FALSE", false}, {nullptr, std::nullopt}};
  for (const auto& [value, expected] : cases) {
    ScopedEnv set(kName, value);
    EXPECT_EQ(Settings::read().template_minimize_skipped, expected.value_or(false)) << (value ? value : "unset");
  }
  struct Commit {
    const char* enable;
    const char* disable;
    bool on;
  };
  for (const Commit& c : {Commit{"1", "0", true}, Commit{"1", "1", false}, Commit{nullptr, "1", false},
                          Commit{nullptr, nullptr, false}, Commit{"yes", nullptr, true}}) {
    ScopedEnv enable("QUENLOR_ENABLE_COMMIT_TEMPLATE_DFAS", c.enable);
    ScopedEnv disable("QUENLOR_DISABLE_COMMIT_TEMPLATE_DFAS", c.disable);
    EXPECT_EQ(commit_template_dfas_enabled(), c.on) << (c.enable ? c.enable : "-") << (c.disable ? c.disable : "-");
  }
}

TEST(TemplateSwitches, MacroTimingLine) {
  EXPECT_EQ(macro_item_timings_line("x", {4.0, 1.0, 3.0, 2.0}),
            "[quenlor/profile][macro_fanout] label=x count=4 total_work_ms=10.000 max_item_ms=4.000 mean_ms=2.500 "
            "p50_ms=2.500 p90_ms=4.000 ideal_parallelism=2.50");
  EXPECT_EQ(macro_item_timings_line("x", {5.0}),
            "[quenlor/profile][macro_fanout] label=x count=1 total_work_ms=5.000 max_item_ms=5.000 mean_ms=5.000 "
            "p50_ms=5.000 p90_ms=5.000 ideal_parallelism=1.00");
  EXPECT_NE(macro_item_timings_line("x", {0.0, 0.0}).find("ideal_parallelism=0.00"), std::string::npos);

  ScopedEnv profile("QUENLOR_PROFILE_COMPILE", "");
  {
    ScopedEnv parallel("QUENLOR_DISABLE_MACRO_PARALLELISM", nullptr);
    ::testing::internal::CaptureStderr();
    report_macro_item_timings(Settings::read(), "x", {1.0});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  }
  ScopedEnv serial("QUENLOR_DISABLE_MACRO_PARALLELISM", "1");
  ::testing::internal::CaptureStderr();
  const Settings settings = Settings::read();
  report_macro_item_timings(settings, "x", {});
  report_macro_item_timings(settings, "x", {1.0});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), macro_item_timings_line("x", {1.0}) + "\n");
}

}  // namespace
}  // namespace quenlor::parser_dwa::templates
